// The settings record: its JSON form, its one database row, and the save command's body.
#include "settings/settings.h"

#include <array>
#include <utility>

#include "lib/path_safety.h"
#include "platform/platform.h"
#include "settings/discovery.h"
#include "support/json.h"

namespace tarvels {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The key names of the JSON form, in the order that settings_json writes them. RecordReader gets
// this list along with the value, and read_settings asks for fields by these same names, so a key
// that is renamed or added must change here, in settings_json and in read_settings together.
constexpr std::array<std::string_view, 7> kFields = {
    "setupComplete",  "fivemExecutable", "fivemDataDirectory", "gtaDirectory",
    "visualPackRoot", "language",        "cachePolicy",
};

// An unset path becomes null, so its key stays in the object. A set path goes in as its native
// text with no encoding check, which is why a path that is not valid UTF-8 fails only later, when
// the object is written as text.
Json path_json(const std::optional<fs::path>& p) {
    if (!p) return nullptr;
    return p->native();
}

// Only a null optional gives an unset path. An empty string gives a set path that is empty, which
// replace_checked then hands to its check instead of skipping.
std::optional<fs::path> as_path(std::optional<std::string> text) {
    if (!text) return std::nullopt;
    return fs::path(std::move(*text));
}

// Replaces a set path by what `check` returns; an unset one stays unset.
template <class Check>
Status replace_checked(std::optional<fs::path>& field, Check check) {
    if (!field) return {};
    auto checked = check(*field);
    if (!checked) return fail(checked.error());
    // Assigned only after the check has succeeded, so a refused path leaves the field as it was.
    field = std::move(*checked);
    return {};
}

// Has the same shape as the check_ functions of discovery, so that replace_checked can take it. A
// relative path, a path whose kind cannot be read and a path that is not a folder all get the same
// message.
Result<fs::path> check_visual_pack_root(const fs::path& path) {
    auto& os = platform::os();
    auto kind = os.follow_kind(path);
    // `kind` is tested before it is dereferenced, since a failed lookup holds no value. The lookup
    // follows links, so a link to a folder counts as a folder here.
    if (!os.is_absolute(path) || !kind || *kind != platform::EntryKind::Directory) {
        return fail(AppError::validation(kLocalFolderMissing));
    }
    // The path that ends up in the record is the one returned here, not the one the user chose.
    return validate_approved_root(path);
}

}  // namespace

AppSettings default_settings() {
    return AppSettings{};
}

nlohmann::ordered_json settings_json(const AppSettings& s) {
    return Json{{"setupComplete", s.setup_complete},
                {"fivemExecutable", path_json(s.fivem_executable)},
                {"fivemDataDirectory", path_json(s.fivem_data_directory)},
                {"gtaDirectory", path_json(s.gta_directory)},
                {"visualPackRoot", path_json(s.visual_pack_root)},
                {"language", s.language},
                {"cachePolicy", s.cache_policy}};
}

nlohmann::ordered_json to_reply_json(const AppSettings& settings) {
    return settings_json(settings);
}

std::expected<std::string, std::string> settings_text(const AppSettings& settings) {
    // Writing the text is the step that can fail, for a path that is not valid UTF-8; building the
    // object does not check it.
    return dump_compact(settings_json(settings));
}

std::expected<AppSettings, std::string> read_settings(const nlohmann::ordered_json& value) {
    RecordReader r(value, kFields);
    AppSettings s;
    // Field order, so that the first missing required key is the one reported.
    s.setup_complete = r.boolean("setupComplete");
    s.fivem_executable = as_path(r.optional_string("fivemExecutable"));
    s.fivem_data_directory = as_path(r.optional_string("fivemDataDirectory"));
    s.gta_directory = as_path(r.optional_string("gtaDirectory"));
    s.visual_pack_root = as_path(r.optional_string("visualPackRoot"));
    // No check of the allowed values here: a stored "de" is read without error and refused only
    // when persist_settings gets it.
    s.language = r.string("language");
    s.cache_policy = r.string("cachePolicy");
    // The reader keeps its error while the fields above are filled, so one test at the end is
    // enough. Until it passes, the values in `s` must not be used.
    if (!r.ok()) return std::unexpected(r.error());
    return s;
}

std::expected<AppSettings, std::string> parse_settings(std::string_view text) {
    auto value = parse_strict(text);
    if (!value) return std::unexpected(value.error());
    return read_settings(*value);
}

Result<AppSettings> load_settings(const DatabaseFile& database) {
    auto connection = database.connect();
    if (!connection) return fail(connection.error());
    // The connection is a local of this function and lives just long enough for the one read.
    return load_settings(*connection);
}

Result<AppSettings> load_settings(Connection& connection) {
    auto text = connection.query_one("SELECT value_json FROM app_settings WHERE key = 'settings'",
                                     [](Statement& row) { return row.column_text(0); });
    // Two layers to unwrap: the outer result tells whether the query worked, the inner optional
    // whether a row was found. A failed query must not fall through to the defaults, or a database
    // error would look like a first start.
    if (!text) return fail(text.error());
    if (!*text) return default_settings();
    auto settings = parse_settings(**text);
    if (!settings) {
        // Unreadable text is reported and not replaced by the defaults, so the row stays as it is
        // until a save overwrites it.
        return fail(AppError::serialization("stored settings: " + settings.error()));
    }
    return std::move(*settings);
}

// Stores the text as given, without parsing it; persist_settings does the checks before it calls
// this.
Status store_settings(const DatabaseFile& database, std::string_view json_text,
                      const Clock& clock) {
    auto connection = database.connect();
    if (!connection) return fail(connection.error());
    const std::string now = now_rfc3339(clock);
    // The key is constant, so the first save inserts the row and later ones take the conflict
    // branch, which replaces both the text and the time.
    auto done = connection->execute(
        "INSERT INTO app_settings(key, value_json, updated_at)\n"
        "VALUES ('settings', ?1, ?2)\n"
        "ON CONFLICT(key) DO UPDATE SET\n"
        "value_json = excluded.value_json,\n"
        "updated_at = excluded.updated_at",
        json_text, now);
    if (!done) return fail(done.error());
    return {};
}

Result<AppSettings> persist_settings(const DatabaseFile& database, const AppSettings& settings,
                                     const Clock& clock) {
    // An exact comparison: "FR" or an empty text is refused.
    if (settings.language != "fr" && settings.language != "en") {
        return fail(AppError::validation(kLanguageInvalid));
    }
    if (settings.cache_policy != "never" && settings.cache_policy != "prompt_if_large" &&
        settings.cache_policy != "prompt_before_launch") {
        return fail(AppError::validation(kCachePolicyUnknown));
    }
    // The text is complete before the database is touched, so a path that cannot be written as
    // JSON leaves the stored row unchanged.
    auto text = settings_text(settings);
    if (!text) return fail(AppError::serialization("settings: " + text.error()));
    if (auto stored = store_settings(database, *text, clock); !stored) {
        return fail(stored.error());
    }
    return settings;
}

// `settings` is taken by value and serves as the working copy: the checks rewrite its paths, and
// the caller sees the canonical forms only in the returned record.
Result<AppSettings> save_settings(const AppState& state, AppSettings settings, const Clock& clock) {
    // The paths are checked before the language and the cache policy, in field order.
    if (auto ok = replace_checked(settings.fivem_executable, check_fivem_executable); !ok) {
        return fail(ok.error());
    }
    if (auto ok = replace_checked(settings.fivem_data_directory, check_fivem_data_directory); !ok) {
        return fail(ok.error());
    }
    if (auto ok = replace_checked(settings.gta_directory, check_gta_directory); !ok) {
        return fail(ok.error());
    }
    if (auto ok = replace_checked(settings.visual_pack_root, check_visual_pack_root); !ok) {
        return fail(ok.error());
    }
    // Tests presence only, since any path still set here has passed its check. With setup_complete
    // true and gta_directory unset the save is refused; with setup_complete false all three may be
    // unset. The visual pack folder is never required.
    if (settings.setup_complete &&
        (!settings.fivem_executable || !settings.fivem_data_directory || !settings.gta_directory)) {
        return fail(AppError::validation(kSetupPathsRequired));
    }
    return persist_settings(state.database, settings, clock);
}

}  // namespace tarvels
