tarvels_module(citizenfx adapters/citizenfx)
target_link_libraries(tarvels_citizenfx PUBLIC tarvels_components tarvels_settings
                      tarvels_snapshots tarvels_db tarvels_lib tarvels_support)
# The tests also drive the command arms (in the commands library) and the main road below
# the page: a profile created, its CitizenFX.ini captured, planned, applied, rolled back.
tarvels_tests(citizenfx adapters tarvels_citizenfx tarvels_commands
              $<TARGET_NAME_IF_EXISTS:tarvels_profiles> tarvels_transactions)
