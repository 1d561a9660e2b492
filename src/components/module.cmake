tarvels_module(components components)
target_link_libraries(tarvels_components PUBLIC tarvels_snapshots tarvels_db tarvels_lib
                      tarvels_support)
tarvels_tests(components components tarvels_components)
