# The desktop program: the parts without a window (tested without a display; the page
# channel needs GLib's main loop, not GTK), the GTK + WebKitGTK shell, the embedded front
# end, the icons and the executable build/<dir>/tarvels.
if(NOT TARVELS_BUILD_SHELL)
    return()
endif()

pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(GDK_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)
find_program(TARVELS_BROTLI brotli REQUIRED)
find_program(TARVELS_NPM npm REQUIRED)

set(_shell ${CMAKE_SOURCE_DIR}/src/shell)

add_library(tarvels_shell_core STATIC
    ${_shell}/app_config.cpp ${_shell}/bridge.cpp ${_shell}/dialog_options.cpp
    ${_shell}/icon_art.cpp ${_shell}/page_channel.cpp ${_shell}/schemes.cpp
    ${_shell}/single_instance.cpp ${_shell}/startup.cpp)
target_include_directories(tarvels_shell_core PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(tarvels_shell_core PUBLIC tarvels_commands tarvels_db tarvels_lib
                      tarvels_platform tarvels_support PkgConfig::BROTLIDEC PkgConfig::GLIB)

# The test hooks, or their inert stand-ins in a release build.
if(TARVELS_TEST_HOOKS)
    set(_hooks ${_shell}/test_hooks.cpp)
else()
    set(_hooks ${_shell}/no_test_hooks.cpp)
endif()
add_library(tarvels_shell STATIC ${_shell}/shell.cpp ${_shell}/page_view.cpp ${_hooks})
target_link_libraries(tarvels_shell PUBLIC tarvels_shell_core PkgConfig::GTK3
                      PkgConfig::WEBKITGTK)
if(TARVELS_TEST_HOOKS)
    target_compile_definitions(tarvels_shell PRIVATE TARVELS_TEST_HOOKS=1)
endif()

# The front end: `vite build` into the build folder, then every file Brotli-compressed
# into a generated table with the scripts' policy hashes.
set(_web ${CMAKE_SOURCE_DIR}/web)
set(_dist ${CMAKE_BINARY_DIR}/web-dist)
set(_web_stamp ${CMAKE_BINARY_DIR}/web-dist.stamp)
file(GLOB_RECURSE _web_inputs CONFIGURE_DEPENDS ${_web}/src/* ${_web}/public/*)
add_custom_command(
    OUTPUT ${_web_stamp}
    COMMAND ${_shell}/build_web.sh ${_web} ${_dist}
    COMMAND ${CMAKE_COMMAND} -E touch ${_web_stamp}
    DEPENDS ${_web_inputs} ${_web}/index.html ${_web}/package.json ${_web}/package-lock.json
            ${_web}/vite.config.ts ${_web}/tsconfig.json ${_shell}/build_web.sh
    COMMENT "Building the front end"
    VERBATIM)

add_executable(tarvels_embed_assets ${_shell}/tools/embed_assets.cpp)
target_link_libraries(tarvels_embed_assets PRIVATE OpenSSL::Crypto)
set(_embedded ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)
add_custom_command(
    OUTPUT ${_embedded}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND tarvels_embed_assets ${_dist} ${_embedded} ${TARVELS_BROTLI}
    DEPENDS ${_web_stamp} tarvels_embed_assets
    COMMENT "Embedding the front end"
    VERBATIM)

add_executable(tarvels ${_shell}/main.cpp ${_embedded})
target_link_libraries(tarvels PRIVATE tarvels_shell)
set_target_properties(tarvels PROPERTIES OUTPUT_NAME tarvels
                                         RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# Icons for the desktop (the freedesktop counterpart of the Windows icon resource).
add_executable(tarvels_make_icons ${_shell}/tools/make_icons.cpp ${_shell}/icon_art.cpp)
target_include_directories(tarvels_make_icons PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(tarvels_make_icons PRIVATE PkgConfig::GDK_PIXBUF)
set(_icons ${CMAKE_BINARY_DIR}/icons)
add_custom_command(
    OUTPUT ${_icons}/hicolor/256x256/apps/dev.brannoq.tarvels.png
    COMMAND tarvels_make_icons ${_icons} dev.brannoq.tarvels
    DEPENDS tarvels_make_icons
    VERBATIM)
add_custom_target(tarvels_icons ALL DEPENDS ${_icons}/hicolor/256x256/apps/dev.brannoq.tarvels.png)

include(GNUInstallDirs)
install(TARGETS tarvels RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${_shell}/dev.brannoq.tarvels.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(DIRECTORY ${_icons}/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)

if(TARVELS_BUILD_TESTS)
    tarvels_tests(shell shell tarvels_shell_core)
    if(TARGET shell_tests)
        # The second-start test runs the real program.
        add_dependencies(shell_tests tarvels)
        # The table the build made, checked against its own policy hashes.
        target_sources(shell_tests PRIVATE ${_embedded})
        target_compile_definitions(shell_tests PRIVATE
                                   TARVELS_EXECUTABLE="$<TARGET_FILE:tarvels>")
        if(TARVELS_TEST_HOOKS)
            target_compile_definitions(shell_tests PRIVATE TARVELS_TEST_HOOKS=1)
        endif()
    endif()
    # The shell's hold on its web view, in a real GTK window on a display of the test's own
    # (Xvfb). GTK, fontconfig and WebKit keep their allocations to the end of the process:
    # no leak check there.
    add_executable(shell_window_tests ${CMAKE_SOURCE_DIR}/tests/shell_window/page_view_test.cpp)
    target_link_libraries(shell_window_tests PRIVATE tarvels_shell tarvels_testing
                          GTest::gtest_main)
    gtest_discover_tests(shell_window_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0"
                                    TIMEOUT ${TARVELS_TEST_TIMEOUT})
endif()
