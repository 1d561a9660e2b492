// Server-target normalisation and the URL parser under it.
//
// Properties: a normalised target normalises to itself with the same kind (the stored text
// is what the next edit reads back); a URL's serialisation parses to the same
// serialisation.
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "server_targets/server_target.h"
#include "support/unicode.h"
#include "support/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarvels;
    const std::string_view text = fuzz::as_text(data, size);

    if (auto url = parse_url(text)) {
        const std::string href = url->href();
        auto again = parse_url(href);
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(again->href() == href);
    }

    auto target = normalize_server_target(text);
    if (!target) {
        FUZZ_CHECK(!to_error_payload(target.error()).message.empty());
        return 0;
    }
    FUZZ_CHECK(is_valid_utf8(text));
    if (target->kind == ServerTargetKind::None) {
        FUZZ_CHECK(target->normalized.empty() && target->original.empty());
        return 0;
    }
    FUZZ_CHECK(!target->normalized.empty());
    FUZZ_CHECK(target->original == trim_white_space(text));
    auto again = normalize_server_target(target->normalized);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->kind == target->kind);
    FUZZ_CHECK(again->normalized == target->normalized);
    return 0;
}
