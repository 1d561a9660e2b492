tarvels_module(diagnostics diagnostics)
target_link_libraries(tarvels_diagnostics PUBLIC tarvels_launch tarvels_settings
                      tarvels_transactions tarvels_lib tarvels_platform)
tarvels_tests(diagnostics diagnostics tarvels_diagnostics tarvels_profiles
              $<TARGET_NAME_IF_EXISTS:tarvels_commands>)

# FiveM in the tests is the platform tests' compiled sleeper, copied as FiveM.exe.
if(TARGET diagnostics_tests)
    add_dependencies(diagnostics_tests platform_sleeper)
    target_compile_definitions(diagnostics_tests
                               PRIVATE TARVELS_SLEEPER="$<TARGET_FILE:platform_sleeper>")
endif()
