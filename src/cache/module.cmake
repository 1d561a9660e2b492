tarvels_module(cache cache)
target_link_libraries(tarvels_cache PUBLIC tarvels_settings tarvels_db tarvels_lib
                      tarvels_platform tarvels_support)
# The command tests go through the program's dispatcher.
tarvels_tests(cache cache tarvels_cache tarvels_commands)
