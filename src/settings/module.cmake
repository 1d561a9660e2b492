tarvels_module(settings settings)
target_link_libraries(tarvels_settings PUBLIC tarvels_db tarvels_lib)
# The tests also drive the two dispatcher arms, which live in the commands library.
tarvels_tests(settings settings tarvels_settings tarvels_commands)
