tarvels_module(profiles profiles)
target_link_libraries(tarvels_profiles PUBLIC tarvels_server_targets tarvels_transactions
                      tarvels_db tarvels_lib tarvels_support ICU::uc)
# The command tests go through the program's dispatcher.
tarvels_tests(profiles profiles tarvels_profiles tarvels_commands)
