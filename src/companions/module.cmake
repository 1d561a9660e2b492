tarvels_module(companions companions)
# The launch's rule for comparing executable paths tells a companion that already runs.
target_link_libraries(tarvels_companions PUBLIC tarvels_launch tarvels_db tarvels_lib
                      tarvels_platform tarvels_support)
tarvels_tests(companions companions tarvels_companions tarvels_profiles
              $<TARGET_NAME_IF_EXISTS:tarvels_commands>)

# Companions in the tests are the platform tests' compiled sleeper under an .exe name, and
# Windows companions run under the platform tests' stand-in for Wine.
if(TARGET companions_tests)
    add_dependencies(companions_tests platform_sleeper platform_fake_wine)
    target_compile_definitions(companions_tests
                               PRIVATE TARVELS_SLEEPER="$<TARGET_FILE:platform_sleeper>"
                                       TARVELS_FAKE_WINE="$<TARGET_FILE:platform_fake_wine>")
endif()
