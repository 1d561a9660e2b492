// Profile input: the JSON reader, the validation (in its fixed order, since only the first
// refusal is shown) and the slugs.
#include "profiles/profile_input.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <array>
#include <utility>
#include <vector>

#include "db/sqlite.h"
#include "lib/restore_policy.h"
#include "support/json.h"
#include "support/unicode.h"
#include "support/uuid.h"

namespace tarvels {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 8> kInputFields = {
    "name",     "notes",     "serverLabel",   "serverTarget",
    "pureMode", "gameBuild", "restorePolicy", "favorite"};

constexpr int kMaxSlugSuffix = 9999;

constexpr const char* kSlugTakenSql = "SELECT EXISTS(SELECT 1 FROM profiles WHERE slug = ?1)";

// Calls `on_char` with each code point; an ill-formed sequence reads as U+FFFD.
template <class F>
void for_each_code_point(std::string_view text, F&& on_char) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        on_char(c < 0 ? UChar32{0xFFFD} : c);
    }
}

// The characters that Windows refuses in file names.
bool is_forbidden_in_name(UChar32 c) {
    switch (c) {
        case '\\':
        case '/':
        case '*':
        case ':':
        case '?':
        case '"':
        case '<':
        case '>':
        case '|':
            return true;
        default:
            return false;
    }
}

bool is_ascii_alnum(UChar32 c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::expected<ProfileInput, std::string> read_profile_input(const Json& value) {
    if (!value.is_object() && !value.is_array()) {
        return std::unexpected("invalid type: " + std::string(json_type_name(value)) +
                               ", expected struct ProfileInput");
    }
    RecordReader r(value, kInputFields);
    ProfileInput input;
    input.name = r.string("name");
    // Present, but null is allowed: value() refuses an absent key, optional_string the type.
    r.value("notes");
    input.notes = r.optional_string("notes");
    input.server_label = r.optional_string("serverLabel");
    input.server_target = r.optional_string("serverTarget");
    input.pure_mode = r.optional_integer<std::uint8_t>("pureMode");
    input.game_build = r.optional_integer<std::uint32_t>("gameBuild");
    // An unknown policy text is refused naming the accepted ones.
    if (const Json& policy = r.value("restorePolicy"); r.ok() && policy.is_string()) {
        const auto& text = policy.get_ref<const std::string&>();
        if (!restore_policy_named(text)) {
            std::string expected;
            for (const auto& [name, _] : kRestorePolicies) {
                expected += (expected.empty() ? "`" : ", `") + std::string(name) + "`";
            }
            r.refuse("restorePolicy",
                     "unknown variant `" + text + "`, expected one of " + expected);
        }
    }
    input.restore_policy = r.enumeration("restorePolicy", kRestorePolicies);
    input.favorite = r.boolean("favorite");
    if (!r.ok()) return std::unexpected(r.error());
    return input;
}

Status validate_profile_input(const ProfileInput& input) {
    const std::string name = trim_white_space(input.name);
    const std::size_t length = code_point_count(name);
    if (length == 0 || length > kMaxNameCharacters) return fail(AppError::validation(kNameLength));

    // Text that is not UTF-8 cannot come through JSON; refuse it rather than store it.
    bool forbidden = !is_valid_utf8(name);
    for_each_code_point(name, [&](UChar32 c) {
        forbidden = forbidden || is_control_code_point(static_cast<char32_t>(c));
    });
    for_each_code_point(name, [&](UChar32 c) { forbidden = forbidden || is_forbidden_in_name(c); });
    if (forbidden) return fail(AppError::validation(kNameForbiddenCharacter));

    if (input.pure_mode && *input.pure_mode > 2)
        return fail(AppError::validation(kPureModeInvalid));
    if (input.game_build && (*input.game_build < 1000 || *input.game_build > 99999)) {
        return fail(AppError::validation(kGameBuildInvalid));
    }
    return {};
}

std::string name_with_suffix(std::string_view base, std::string_view suffix) {
    // Text that is not UTF-8 is left for the validation to refuse.
    if (!is_valid_utf8(base) || !is_valid_utf8(suffix)) {
        return std::string(base) + std::string(suffix);
    }
    // The suffix is ours: it must not land inside an override or isolate that the base
    // leaves open (an open U+202E would show " — copie" reversed), so what is still open is
    // closed before it.
    const auto closed = [](std::string kept) { return kept + bidi_closers(kept); };
    std::string whole = closed(std::string(base)) + std::string(suffix);
    if (code_point_count(trim_white_space(whole)) <= kMaxNameCharacters) return whole;

    const std::size_t suffix_length = code_point_count(suffix);
    const std::size_t room =
        suffix_length < kMaxNameCharacters ? kMaxNameCharacters - suffix_length : 0;
    const std::string trimmed = trim_white_space(base);
    // The closing marks count too: cut shorter until the kept part and its marks fit.
    for (std::size_t cut = room;; --cut) {
        std::string kept = closed(trim_white_space(grapheme_prefix(trimmed, cut)));
        if (code_point_count(kept) <= room || cut == 0) return kept + std::string(suffix);
    }
}

std::string slugify(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for_each_code_point(text, [&](UChar32 c) {
        UChar source[2];
        std::int32_t source_length = 0;
        U16_APPEND_UNSAFE(source, source_length, c);
        // The full mapping of one character, without context and in the root locale (no
        // Turkish or Lithuanian rules); U+0130 gives "i" and a combining dot.
        UChar lower[8];
        UErrorCode status = U_ZERO_ERROR;
        const std::int32_t lower_length =
            u_strToLower(lower, 8, source, source_length, "", &status);
        if (U_FAILURE(status)) {
            out += '-';
            return;
        }
        for (std::int32_t i = 0; i < lower_length;) {
            UChar32 m;
            U16_NEXT(lower, i, lower_length, m);
            out += is_ascii_alnum(m) ? static_cast<char>(m) : '-';
        }
    });
    return out;
}

std::string profile_slug_base(std::string_view name) {
    const std::string slug = slugify(name);
    std::string base;
    std::size_t start = 0;
    while (start <= slug.size()) {
        std::size_t dash = slug.find('-', start);
        if (dash == std::string::npos) dash = slug.size();
        if (dash > start) {
            if (!base.empty()) base += '-';
            base.append(slug, start, dash - start);
        }
        start = dash + 1;
    }
    if (!base.empty()) return base;
    // Nothing of the name has an ASCII form: the top of a fresh time-ordered id stands in.
    return "profil-" + new_uuid_v7().substr(0, 8);
}

Result<std::string> unique_profile_slug(Connection& connection, std::string_view base) {
    Result<Statement> taken = connection.prepare(kSlugTakenSql);
    if (!taken) return fail(taken.error());
    for (int n = 0; n <= kMaxSlugSuffix; ++n) {
        std::string candidate(base);
        if (n > 0) candidate += "-" + std::to_string(n);
        taken->reset();
        if (Status bound = taken->bind(1, candidate); !bound) return fail(bound.error());
        auto exists = taken->first_row([](Statement& row) { return row.column_bool(0); });
        if (!exists) return fail(exists.error());
        if (!exists->value_or(true)) return candidate;
    }
    return fail(AppError::validation(kNoUniqueSlug));
}

Result<std::string> unique_profile_slug(const DatabaseFile& database, std::string_view base) {
    Result<Connection> connection = database.connect();
    if (!connection) return fail(connection.error());
    return unique_profile_slug(*connection, base);
}

}  // namespace tarvels
