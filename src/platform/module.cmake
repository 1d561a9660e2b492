file(GLOB _platform_posix CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/posix/*.cpp)
tarvels_module(platform platform ${_platform_posix})
target_link_libraries(tarvels_platform PUBLIC tarvels_support)
tarvels_tests(platform platform tarvels_platform)

# A real compiled program for the process tests, copied under the names they need.
if(TARGET platform_tests)
    add_executable(platform_sleeper ${CMAKE_SOURCE_DIR}/tests/platform/helpers/sleeper.cpp)
    add_dependencies(platform_tests platform_sleeper)
    target_compile_definitions(platform_tests
                               PRIVATE TARVELS_SLEEPER="$<TARGET_FILE:platform_sleeper>")
endif()
