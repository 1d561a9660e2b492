tarvels_module(archives archives)
target_link_libraries(tarvels_archives PUBLIC tarvels_components tarvels_snapshots tarvels_db
    tarvels_lib tarvels_support tarvels_platform PkgConfig::LIBZIP
    tarvels_profiles)
tarvels_tests(archives archives tarvels_archives $<TARGET_NAME_IF_EXISTS:tarvels_commands>)

# The benchmark's transfer tool (bench/archive_bench.sh runs it).
if(TARVELS_BUILD_BENCH)
    add_executable(archive_transfer ${CMAKE_SOURCE_DIR}/bench/archive_transfer.cpp)
    target_link_libraries(archive_transfer PRIVATE tarvels_archives)
endif()
