tarvels_module(launch launch)
target_link_libraries(tarvels_launch PUBLIC tarvels_server_targets tarvels_settings tarvels_lib
                      tarvels_support tarvels_platform ICU::uc)
# The preview of a stored profile is built in the apply library.
tarvels_tests(launch launch tarvels_launch tarvels_apply tarvels_profiles
              $<TARGET_NAME_IF_EXISTS:tarvels_commands>)

# FiveM in the detection tests is the platform tests' compiled sleeper, copied as FiveM.exe.
if(TARGET launch_tests)
    add_dependencies(launch_tests platform_sleeper)
    target_compile_definitions(launch_tests
                               PRIVATE TARVELS_SLEEPER="$<TARGET_FILE:platform_sleeper>")
endif()
