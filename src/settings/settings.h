// The user's settings: one record stored as one compact JSON text in the `app_settings`
// table, read afresh by every operation that needs an installation path.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/app_state.h"
#include "db/database.h"
#include "lib/error.h"
#include "support/time.h"

namespace tarvels {

inline constexpr const char* kLanguageInvalid = "La langue doit être « fr » ou « en ».";
inline constexpr const char* kCachePolicyUnknown = "La politique de cache est inconnue.";
inline constexpr const char* kLocalFolderMissing = "Le dossier local est introuvable.";
inline constexpr const char* kSetupPathsRequired =
    "FiveM, ses données et GTA V doivent être confirmés.";

// Field order is the key order of the JSON form.
struct AppSettings {
    bool setup_complete = false;
    std::optional<std::filesystem::path> fivem_executable;
    std::optional<std::filesystem::path> fivem_data_directory;
    std::optional<std::filesystem::path> gta_directory;
    std::optional<std::filesystem::path> visual_pack_root;
    // Any text when read; only "fr" and "en" are stored.
    std::string language = "fr";
    // Any text when read; only "never", "prompt_if_large", "prompt_before_launch" are stored.
    std::string cache_policy = "prompt_if_large";

    bool operator==(const AppSettings&) const = default;
};

AppSettings default_settings();

// The JSON object with all seven keys in order, an absent path as null. Path bytes are
// copied as they are: writing the object fails for a path that is not valid UTF-8.
nlohmann::ordered_json settings_json(const AppSettings& settings);
// The reply form of the commands (the dispatcher finds it next to the type).
nlohmann::ordered_json to_reply_json(const AppSettings& settings);
// The compact JSON text; the writer's error for a path that is not valid UTF-8.
std::expected<std::string, std::string> settings_text(const AppSettings& settings);

// Reads the record from a parsed value (an object by key, or an array of the seven values
// in field order). The error is the reader's English text ("missing field `language`").
std::expected<AppSettings, std::string> read_settings(const nlohmann::ordered_json& value);
// Parses the stored text strictly (no duplicate key, nothing after the value) and reads it.
std::expected<AppSettings, std::string> parse_settings(std::string_view text);

// The stored record, or the defaults when no row exists (nothing is written then).
// Database when the query fails, Serialization when the stored text is unreadable.
Result<AppSettings> load_settings(const DatabaseFile& database);
// The same read on the caller's connection (and inside its SQL transaction, if any).
Result<AppSettings> load_settings(Connection& connection);
// Inserts or replaces the one settings row, stamped with the clock's time.
Status store_settings(const DatabaseFile& database, std::string_view json_text,
                      const Clock& clock = system_clock_now);
// Checks the language and the cache policy, writes and stores the record; returns it as
// given (not read back).
Result<AppSettings> persist_settings(const DatabaseFile& database, const AppSettings& settings,
                                     const Clock& clock = system_clock_now);

// The command body: every set path is checked and replaced by its canonical form, a
// completed setup needs the three game paths, then the record is stored. Nothing is
// stored when any step fails.
Result<AppSettings> save_settings(const AppState& state, AppSettings settings,
                                  const Clock& clock = system_clock_now);

}  // namespace tarvels
