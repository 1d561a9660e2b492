# Fuzz targets over the readers of outside input. Each target is one source file with a
# libFuzzer entry point, built two ways:
# - with the tests, linked with a small replay main and run by CTest over its committed
#   corpus (tests/fuzz/corpus/<target>), so that every input that ever failed stays a test;
# - with TARVELS_FUZZ (scripts/fuzz), for AFL++: the whole build instrumented by g++'s
#   -fsanitize-coverage=trace-pc, which afl_trace_pc.c turns into AFL++'s coverage map, and
#   linked with what TARVELS_FUZZ_DRIVER lists (AFL++'s runtime and its libFuzzer-compatible
#   driver).
option(TARVELS_FUZZ "Build the fuzz targets for a fuzzer (scripts/fuzz)" OFF)
set(TARVELS_FUZZ_DRIVER "" CACHE STRING "AFL++ runtime and driver to link with (a list)")

set(_fuzz ${CMAKE_SOURCE_DIR}/tests/fuzz)
set(TARVELS_FUZZ_TARGETS
    archive_import tarvels_archives
    archive_manifest tarvels_archives
    cover_import tarvels_covers
    citizenfx_ini tarvels_citizenfx
    json_records tarvels_settings,tarvels_profiles,tarvels_companions,tarvels_archives
    server_target tarvels_server_targets
    windows_path tarvels_support)

if(TARVELS_FUZZ AND NOT TARVELS_FUZZ_DRIVER)
    message(FATAL_ERROR "TARVELS_FUZZ needs TARVELS_FUZZ_DRIVER")
endif()
# Instrumented libraries link only into programs that carry the bridge.
if(TARVELS_FUZZ AND (TARVELS_BUILD_TESTS OR TARVELS_BUILD_SHELL OR TARVELS_BUILD_BENCH))
    message(FATAL_ERROR "TARVELS_FUZZ builds the fuzz targets alone: turn TARVELS_BUILD_TESTS, "
                        "TARVELS_BUILD_SHELL and TARVELS_BUILD_BENCH off")
endif()

if(TARVELS_FUZZ)
    # Every library of the program is instrumented.
    get_property(_all DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(_t ${_all})
        get_target_property(_type ${_t} TYPE)
        if(_type STREQUAL "STATIC_LIBRARY")
            target_compile_options(${_t} PRIVATE -fsanitize-coverage=trace-pc)
        endif()
    endforeach()
endif()

while(TARVELS_FUZZ_TARGETS)
    list(POP_FRONT TARVELS_FUZZ_TARGETS _name _libs)
    string(REPLACE "," ";" _libs "${_libs}")
    if(TARVELS_BUILD_TESTS)
        add_executable(fuzz_${_name}_replay ${_fuzz}/${_name}_fuzz.cpp ${_fuzz}/replay_main.cpp)
        target_link_libraries(fuzz_${_name}_replay PRIVATE ${_libs})
        add_test(NAME fuzz_${_name}_corpus
                 COMMAND fuzz_${_name}_replay ${_fuzz}/corpus/${_name})
    endif()
    if(TARVELS_FUZZ)
        add_executable(fuzz_${_name} ${_fuzz}/${_name}_fuzz.cpp ${_fuzz}/afl_trace_pc.c)
        target_link_libraries(fuzz_${_name} PRIVATE ${_libs} ${TARVELS_FUZZ_DRIVER})
        # The bridge in afl_trace_pc.c keeps itself out of the instrumentation.
        target_compile_options(fuzz_${_name} PRIVATE -fsanitize-coverage=trace-pc)
        set_target_properties(fuzz_${_name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                                                       ${CMAKE_BINARY_DIR}/fuzz)
    endif()
endwhile()

# The seeds that come from the program itself (run by hand: make_fuzz_seeds <corpus>).
if(TARVELS_BUILD_TESTS AND TARGET tarvels_covers)
    add_executable(make_fuzz_seeds ${_fuzz}/make_seeds.cpp
                   ${CMAKE_SOURCE_DIR}/tests/covers/picture_fixtures.cpp)
    target_include_directories(make_fuzz_seeds PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(make_fuzz_seeds PRIVATE tarvels_archives tarvels_covers)
endif()
