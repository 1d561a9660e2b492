tarvels_module(support support)
target_link_libraries(tarvels_support PUBLIC nlohmann_json::nlohmann_json ICU::uc ICU::i18n
                      Threads::Threads)
tarvels_tests(support support tarvels_support)
