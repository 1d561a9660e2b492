tarvels_module(junctions visual_packs/junctions)
target_link_libraries(tarvels_junctions PUBLIC tarvels_transactions tarvels_settings tarvels_db
                      tarvels_lib tarvels_support tarvels_platform)
tarvels_tests(junctions junctions tarvels_junctions)
