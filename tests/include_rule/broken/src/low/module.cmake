tarvels_module(low low)
target_link_libraries(tarvels_low PUBLIC tarvels_support)
