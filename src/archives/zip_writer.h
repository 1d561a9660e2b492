// Writes a profile archive's ZIP container into memory. Every entry gets the same fixed
// options, so exporting an unchanged profile twice gives identical entries: Deflate,
// modified 1980-01-01 00:00:00 (the earliest time the format holds), Unix mode 0600, no
// encryption, no ZIP64 and no alignment padding.
//
// The archive is built in memory (the entries of a profile archive are small: a manifest
// and at most one object of 2 MiB) so that the caller writes it to disk in one synced
// write through the platform layer.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "lib/error.h"

namespace tarvels::archives {

struct ZipEntryToWrite {
    std::string_view name;
    std::string_view bytes;  // must stay valid for the call
};

// The whole archive, entries in the given order. A failure of the ZIP layer is an Import
// error whose message is the ZIP layer's own text.
Result<std::string> write_zip_archive(std::span<const ZipEntryToWrite> entries);

}  // namespace tarvels::archives
