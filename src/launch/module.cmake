tarvels_module(launch launch)
# The preview reads the profile and the settings; profiles use the server targets of this
# library in turn, a cycle that CMake resolves for static libraries.
target_link_libraries(tarvels_launch PUBLIC tarvels_lib tarvels_support tarvels_platform
                      tarvels_db tarvels_profiles tarvels_settings ICU::uc)
tarvels_tests(launch launch tarvels_launch tarvels_profiles
              $<TARGET_NAME_IF_EXISTS:tarvels_commands>)

# FiveM in the detection tests is the platform tests' compiled sleeper, copied as FiveM.exe.
if(TARGET launch_tests)
    add_dependencies(launch_tests platform_sleeper)
    target_compile_definitions(launch_tests
                               PRIVATE TARVELS_SLEEPER="$<TARGET_FILE:platform_sleeper>")
endif()
