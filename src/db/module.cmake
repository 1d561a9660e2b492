tarvels_module(db db)
target_link_libraries(tarvels_db PUBLIC tarvels_lib SQLite::SQLite3)
tarvels_tests(db db tarvels_db)
