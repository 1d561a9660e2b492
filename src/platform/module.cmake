file(GLOB _platform_posix CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/posix/*.cpp)
tarvels_module(platform platform ${_platform_posix})
target_link_libraries(tarvels_platform PUBLIC tarvels_support)
tarvels_tests(platform platform tarvels_platform)

# Real compiled programs for the process tests, copied under the names they need: a
# sleeper that stands in for the game, and a stand-in for Wine's loader, built as
# fake-wine/wine64 beside the program so that the end-to-end tests find it too.
if(TARGET platform_tests)
    add_executable(platform_sleeper ${CMAKE_SOURCE_DIR}/tests/platform/helpers/sleeper.cpp)
    add_executable(platform_fake_wine ${CMAKE_SOURCE_DIR}/tests/platform/helpers/fake_wine.cpp)
    target_link_libraries(platform_fake_wine PRIVATE nlohmann_json::nlohmann_json)
    set_target_properties(platform_fake_wine PROPERTIES OUTPUT_NAME wine64
                          RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fake-wine)
    add_dependencies(platform_tests platform_sleeper platform_fake_wine)
    target_compile_definitions(platform_tests
                               PRIVATE TARVELS_SLEEPER="$<TARGET_FILE:platform_sleeper>"
                                       TARVELS_FAKE_WINE="$<TARGET_FILE:platform_fake_wine>")
endif()

# The power-loss sweeps run the program's operations end to end over the power-loss
# platform, so they link every module (through the commands library).
tarvels_tests(power_loss power_loss tarvels_commands tarvels_citizenfx)
if(TARGET power_loss_tests)
    target_sources(power_loss_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/covers/picture_fixtures.cpp)
endif()
