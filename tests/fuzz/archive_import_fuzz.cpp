// Profile-archive import over raw bytes: the file as it would come from a stranger.
#include "archive_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static tarvels::fuzz::ArchiveImportHarness harness;
    harness.import(tarvels::fuzz::as_text(data, size));
    return 0;
}
