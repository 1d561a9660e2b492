tarvels_module(covers covers)
pkg_check_modules(COVER_CODECS REQUIRED IMPORTED_TARGET libpng libjpeg libwebp)
target_link_libraries(tarvels_covers PUBLIC tarvels_lib tarvels_db tarvels_profiles
                      PkgConfig::COVER_CODECS)
# The resampler's inner loops are worth the vectoriser even in builds that debug the rest.
# A precompiled header is only valid with the flags it was made with, so this file parses
# its headers itself (g++ 12 crashes on the shared one at another -O).
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/fill_crop.cpp
                            PROPERTIES COMPILE_OPTIONS -O3 SKIP_PRECOMPILE_HEADERS ON)
tarvels_tests(covers covers tarvels_covers $<TARGET_NAME_IF_EXISTS:tarvels_commands>)

# The benchmark's import tool (bench/cover_bench.sh runs it).
if(TARVELS_BUILD_BENCH)
    add_executable(cover_import ${CMAKE_SOURCE_DIR}/bench/cover_import.cpp)
    target_link_libraries(cover_import PRIVATE tarvels_covers)
endif()
