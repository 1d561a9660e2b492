tarvels_module(visual_packs visual_packs)
target_link_libraries(tarvels_visual_packs PUBLIC tarvels_junctions tarvels_components
                      tarvels_settings tarvels_db tarvels_lib tarvels_support)
# The command tests go through the program's dispatcher, which lives in the commands library.
tarvels_tests(visual_packs visual_packs tarvels_visual_packs tarvels_commands)
