tarvels_module(sessions sessions)
target_link_libraries(tarvels_sessions PUBLIC tarvels_db tarvels_lib tarvels_support)
# The tests open real profile and transaction rows for the foreign keys.
tarvels_tests(sessions sessions tarvels_sessions tarvels_profiles)
