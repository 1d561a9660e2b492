tarvels_module(launch launch)
target_link_libraries(tarvels_launch PUBLIC tarvels_lib tarvels_support)
tarvels_tests(launch launch tarvels_launch)
