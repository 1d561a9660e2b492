tarvels_module(lib lib)
target_link_libraries(tarvels_lib PUBLIC tarvels_platform tarvels_support OpenSSL::Crypto)
tarvels_tests(lib lib tarvels_lib)
