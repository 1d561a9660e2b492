tarvels_module(commands commands)
# Command bodies live in their modules; a module that does not exist yet links nothing.
target_link_libraries(tarvels_commands PUBLIC tarvels_lib tarvels_db
    $<TARGET_NAME_IF_EXISTS:tarvels_settings>
    $<TARGET_NAME_IF_EXISTS:tarvels_profiles>
    $<TARGET_NAME_IF_EXISTS:tarvels_launch>
    $<TARGET_NAME_IF_EXISTS:tarvels_components>
    $<TARGET_NAME_IF_EXISTS:tarvels_citizenfx>
    $<TARGET_NAME_IF_EXISTS:tarvels_snapshots>
    $<TARGET_NAME_IF_EXISTS:tarvels_transactions>
    $<TARGET_NAME_IF_EXISTS:tarvels_covers>
    $<TARGET_NAME_IF_EXISTS:tarvels_archives>
    $<TARGET_NAME_IF_EXISTS:tarvels_cache>
    $<TARGET_NAME_IF_EXISTS:tarvels_sessions>
    $<TARGET_NAME_IF_EXISTS:tarvels_companions>
    $<TARGET_NAME_IF_EXISTS:tarvels_diagnostics>
    $<TARGET_NAME_IF_EXISTS:tarvels_visual_packs>
    $<TARGET_NAME_IF_EXISTS:tarvels_junctions>
    $<TARGET_NAME_IF_EXISTS:tarvels_apply>)
tarvels_tests(commands commands tarvels_commands)
