// Profile-archive import past the ZIP layer: the input is a manifest, optionally followed by
// a line "--object--" and the CitizenFX object's bytes, wrapped here in a valid archive
// (raw mutations rarely keep the ZIP checksums right). Every "@HASH@" in the manifest
// becomes the object's SHA-256, which a fuzzer cannot compute, so that imports get past the
// hash check and on to the object.
#include <string>
#include <string_view>
#include <vector>

#include "archive_harness.h"
#include "archives/zip_writer.h"

namespace {

constexpr std::string_view kObjectSeparator = "\n--object--\n";
constexpr std::string_view kHashPlaceholder = "@HASH@";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarvels;
    static fuzz::ArchiveImportHarness harness;
    const std::string_view input = fuzz::as_text(data, size);

    const std::size_t cut = input.find(kObjectSeparator);
    std::string manifest(input.substr(0, cut));
    const bool has_object = cut != std::string_view::npos;
    const std::string_view object =
        has_object ? input.substr(cut + kObjectSeparator.size()) : std::string_view{};
    const std::string hash = sha256_hex(object);
    for (std::size_t at = manifest.find(kHashPlaceholder); at != std::string::npos;
         at = manifest.find(kHashPlaceholder, at + hash.size())) {
        manifest.replace(at, kHashPlaceholder.size(), hash);
    }

    const std::string object_name = std::string(archives::kObjectEntryPrefix) + hash;
    std::vector<archives::ZipEntryToWrite> entries{{archives::kManifestEntryName, manifest}};
    if (has_object) entries.push_back({object_name, object});
    auto archive = archives::write_zip_archive(entries);
    FUZZ_CHECK(archive.has_value());
    harness.import(*archive);
    return 0;
}
