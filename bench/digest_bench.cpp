// Throughput of sha256_hex and the cost of one durable write_atomic. Compare with
// `openssl speed -evp sha256 -bytes 16384` on the same machine.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "lib/atomic_write.h"
#include "lib/digest.h"

namespace {

// The input is built once outside the timed loop, and DoNotOptimize keeps the unused digest from
// being optimised away.
void BM_Sha256Hex(benchmark::State& state) {
    const std::string data(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state) benchmark::DoNotOptimize(tarvels::sha256_hex(data));
    // Total bytes hashed, from which the library derives the throughput.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256Hex)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

void BM_WriteAtomic64KiB(benchmark::State& state) {
    // mkdtemp writes the final name over the X's, so the string must be modifiable.
    std::string dir = (std::filesystem::temp_directory_path() / "tarvels-bench-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const std::string data(64 << 10, 'y');
    const auto target = std::filesystem::path(dir) / "file.bin";
    // The target stays the same, so after the first pass each write replaces an existing file.
    // Creating and removing the folder stay outside the timing.
    for (auto _ : state) {
        if (!tarvels::write_atomic(target, data)) state.SkipWithError("write_atomic failed");
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriteAtomic64KiB)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
