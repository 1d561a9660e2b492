// What every fuzz target shares: the libFuzzer entry point's signature and a property check
// that aborts (a finding for the fuzzer, a failure for the replay) whatever the build type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace tarvels::fuzz {

[[noreturn]] inline void property_failed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, what);
    std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace tarvels::fuzz

// Not assert(): it must hold in release builds too.
#define FUZZ_CHECK(condition) \
    ((condition) ? (void)0 : ::tarvels::fuzz::property_failed(#condition, __FILE__, __LINE__))
