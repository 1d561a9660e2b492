tarvels_module(transactions transactions)
target_link_libraries(tarvels_transactions PUBLIC tarvels_snapshots tarvels_db tarvels_lib)
tarvels_tests(transactions transactions tarvels_transactions)

# The benchmark program is declared by the top-level glob after the modules are read; give
# it this library once it exists.
function(_tarvels_link_transactions_bench)
    if(TARGET transactions_bench)
        target_link_libraries(transactions_bench PRIVATE tarvels_transactions)
    endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _tarvels_link_transactions_bench)

# The large-file memory benchmark's tool (bench/large_file_bench.sh runs it).
if(TARVELS_BUILD_BENCH)
    add_executable(large_file_transfer ${CMAKE_SOURCE_DIR}/bench/large_file_transfer.cpp)
    target_link_libraries(large_file_transfer PRIVATE tarvels_transactions)
endif()
