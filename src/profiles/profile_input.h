// What a user edits in a profile (`ProfileInput`): how it is read from a command's JSON,
// the checks every creation and edit runs first, and the slug, a short lower-case ASCII
// name derived from the profile's name and unique among profiles.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/database.h"
#include "lib/error.h"
#include "profiles/profile.h"

namespace tarvels {

inline constexpr const char* kNameLength = "Le nom doit contenir entre 1 et 64 caractères.";
inline constexpr const char* kNameForbiddenCharacter = "Le nom contient un caractère interdit.";
inline constexpr const char* kPureModeInvalid = "Le pure mode doit être 0, 1 ou 2.";
inline constexpr const char* kGameBuildInvalid = "Le numéro de build FiveM est invalide.";
inline constexpr const char* kNoUniqueSlug = "Impossible de créer un identifiant unique.";

inline constexpr std::size_t kMaxNameCharacters = 64;

struct ProfileInput {
    std::string name;
    // None (null in JSON): a creation stores no notes, an edit keeps the stored ones. The
    // page has no notes field, so its edits must not wipe notes that an import wrote.
    std::optional<std::string> notes;
    std::optional<std::string> server_label;
    std::optional<std::string> server_target;
    std::optional<std::uint8_t> pure_mode;
    std::optional<std::uint32_t> game_build;
    RestorePolicy restore_policy = RestorePolicy::AskAfterExit;
    bool favorite = false;

    bool operator==(const ProfileInput&) const = default;
};

// Reads the record from a JSON object (or the array of its eight values by position):
// name, notes, restorePolicy and favorite required (notes may be null); serverLabel,
// serverTarget, pureMode and gameBuild may be absent or null. The error is an English text
// for the shell's rejection.
std::expected<ProfileInput, std::string> read_profile_input(const nlohmann::ordered_json& value);

// Refuses, first failure wins: a trimmed name empty or longer than 64 characters; a
// control character in it; one of \ / * : ? " < > | in it; a pure mode above 2; a game
// build outside 1000..99999.
Status validate_profile_input(const ProfileInput& input);

// `base` followed by `suffix` (" — copie", " — importé"), the name a duplicate or an import
// gives its new profile. The directional overrides, embeddings and isolates that the base
// leaves open are closed before the suffix (bidi_closers), so that the suffix reads as
// written. When that name would be longer than kMaxNameCharacters once trimmed as
// validate_profile_input trims it, the base is trimmed and cut short at a grapheme
// boundary, with the white space the cut leaves at its end dropped, just enough for the
// cut base, its closing marks and the suffix to fit; a name that fits is returned as
// joined, closing marks aside.
std::string name_with_suffix(std::string_view base, std::string_view suffix);

// One output character per character of the text's full lower-case mapping: ASCII letters
// and digits as they are, anything else "-".
std::string slugify(std::string_view text);
// slugify with the hyphen runs collapsed and trimmed; "profil-" and 8 hexadecimal digits
// when nothing is left.
std::string profile_slug_base(std::string_view name);
// The base, or the base followed by -1 … -9999, whichever no profile holds first.
Result<std::string> unique_profile_slug(const DatabaseFile& database, std::string_view base);
// The same on an open connection (inside the caller's SQL transaction).
Result<std::string> unique_profile_slug(Connection& connection, std::string_view base);

}  // namespace tarvels
