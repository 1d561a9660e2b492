file(GLOB _platform_posix CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/posix/*.cpp)
tarvels_module(platform platform ${_platform_posix})
target_link_libraries(tarvels_platform PUBLIC tarvels_support)
tarvels_tests(platform platform tarvels_platform)
