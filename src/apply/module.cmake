tarvels_module(apply apply)
target_link_libraries(tarvels_apply PUBLIC tarvels_visual_packs tarvels_junctions tarvels_launch
                      tarvels_sessions tarvels_companions tarvels_transactions tarvels_profiles
                      tarvels_components tarvels_settings tarvels_db tarvels_lib tarvels_support
                      tarvels_platform Threads::Threads)
# The command tests go through the program's dispatcher, in the commands library; the
# fixtures capture a real CitizenFX.ini.
tarvels_tests(apply apply tarvels_apply tarvels_commands tarvels_citizenfx)

# FiveM in the tests is the platform tests' compiled sleeper, copied as FiveM.exe.
if(TARGET apply_tests)
    add_dependencies(apply_tests platform_sleeper)
    target_compile_definitions(apply_tests PRIVATE TARVELS_SLEEPER="$<TARGET_FILE:platform_sleeper>")
endif()

# The benchmark program is declared by the top-level glob after the modules are read; give
# it this library once it exists.
function(_tarvels_link_bootstrap_bench)
    if(TARGET bootstrap_bench)
        target_link_libraries(bootstrap_bench PRIVATE tarvels_apply)
    endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _tarvels_link_bootstrap_bench)
