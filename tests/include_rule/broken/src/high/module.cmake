tarvels_module(high high)
target_link_libraries(tarvels_high PUBLIC tarvels_low)
