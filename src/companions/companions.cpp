// Companion rows and their start. The checks of a registration run before anything is
// written; the start compares executables by the same rule as the FiveM detection.
#include "companions/companions.h"

#include <algorithm>
#include <array>
#include <utility>

#include "db/sqlite.h"
#include "launch/executable_path.h"
#include "platform/platform.h"
#include "support/json.h"
#include "support/log.h"
#include "support/path_text.h"
#include "support/uuid.h"

namespace tarvels {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Registers, lists, deletes and starts the companion programs of a profile, kept as rows of
// `companion_apps`. Page input is read by `read_companion_input`, checked and stored by
// `register_companion`, and comes back through `select_companions`, which both the listing and
// `start_companions` rely on. Functions that use the database open their own connection, so none
// is shared between them. This table links behavior texts to enum values for reading input and for
// writing rows and replies; its first entry is also the fallback text.
constexpr std::array<std::pair<std::string_view, CompanionBehavior>, 3> kBehaviors = {{
    {"start_if_not_running", CompanionBehavior::StartIfNotRunning},
    {"always_start_new_instance", CompanionBehavior::AlwaysStartNewInstance},
    {"do_not_start", CompanionBehavior::DoNotStart},
}};

// Relative paths are refused because their meaning would depend on the program's current
// directory.
bool is_existing(const fs::path& path, platform::EntryKind wanted) {
    const platform::Platform& os = platform::os();
    if (!os.is_absolute(path)) return false;
    // An unreadable entry (a NUL in the path, a failed stat) counts as missing.
    platform::SysResult<platform::EntryKind> kind = os.follow_kind(path);
    return kind && *kind == wanted;
}

// Exactly ".exe" with ASCII case folded.
bool has_exe_extension(const fs::path& path) {
    // For "tool.EXE" this is ".EXE", which passes; "tool.exe.bak" gives ".bak" and fails. A file
    // named just ".exe" has an empty extension, by the rules of `std::filesystem`, and fails as
    // well.
    const std::string extension = path.extension().native();
    // The length check also keeps the loop's indices 1 to 3 within the string.
    if (extension.size() != 4 || extension[0] != '.') return false;
    static constexpr std::string_view kExe = "exe";
    for (std::size_t i = 0; i < 3; ++i) {
        char c = extension[i + 1];
        // Folded by hand so that the locale plays no part and bytes above 127, which may be
        // negative as `char`, are simply compared unchanged.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kExe[i]) return false;
    }
    return true;
}

// Both limits are inclusive and the second counts bytes, not characters: "é" in UTF-8 counts as
// two. An empty list and empty arguments are accepted.
bool arguments_acceptable(const std::vector<std::string>& arguments) {
    if (arguments.size() > kMaxCompanionArguments) return false;
    for (const std::string& argument : arguments) {
        if (argument.size() > kMaxCompanionArgumentBytes) return false;
        // Process arguments are NUL-terminated strings, so a NUL inside one would cut it short at
        // the start of the program.
        if (argument.find('\0') != std::string::npos) return false;
    }
    return true;
}

// The canonical path as the text that is stored: Io when it cannot be resolved, or when
// its bytes are not UTF-8 (a lossy form would name another file).
Result<std::string> canonical_text(const fs::path& path) {
    platform::SysResult<fs::path> canonical = platform::os().canonical(path);
    if (!canonical) return fail(io_error(canonical.error()));
    std::optional<std::string> text = path_text_strict(*canonical);
    if (!text) {
        return fail(
            AppError::io("canonical path is not valid UTF-8: " + path_text_lossy(*canonical)));
    }
    return std::move(*text);
}

Result<bool> profile_row_exists(const DatabaseFile& database, std::string_view profile_id) {
    Result<Connection> connection = database.connect();
    if (!connection) return fail(connection.error());
    // `EXISTS` yields one row holding 0 or 1 even when the profile is absent, so an unknown id is
    // a normal `false` and not an error.
    auto exists = connection->query_one(
        "SELECT EXISTS(SELECT 1 FROM profiles WHERE id = ?1)",
        [](Statement& row) { return row.column_bool(0); }, std::string(profile_id));
    if (!exists) return fail(exists.error());
    return exists->value_or(false);
}

Result<std::vector<std::string>> parse_stored_arguments(const std::string& text) {
    auto parsed = parse_strict(text);
    // `parsed` is tested first, so a failed parse is not dereferenced. The stored text "[]"
    // passes, since `all_of` holds for an empty array, and gives no arguments.
    const bool is_text_array = parsed && parsed->is_array() &&
                               std::all_of(parsed->begin(), parsed->end(),
                                           [](const Json& item) { return item.is_string(); });
    if (!is_text_array) {
        return fail(
            AppError::database("stored companion arguments are not a JSON array of "
                               "texts"));
    }
    std::vector<std::string> arguments;
    arguments.reserve(parsed->size());
    // `get_ref` throws on a value of another type; the check above has ruled that out.
    for (const Json& item : *parsed) arguments.push_back(item.get_ref<const std::string&>());
    return arguments;
}

// The column numbers follow the `SELECT` list in `select_companions`; changing the order there
// means changing it here.
Result<CompanionApp> companion_from_row(const Statement& row) {
    CompanionApp app;
    auto id = row.column_text(0);
    if (!id) return fail(id.error());
    auto profile_id = row.column_text(1);
    if (!profile_id) return fail(profile_id.error());
    auto executable = row.column_text(2);
    if (!executable) return fail(executable.error());
    auto arguments_json = row.column_text(3);
    if (!arguments_json) return fail(arguments_json.error());
    // Two levels: the outer result tells whether the column could be read, the inner optional is
    // empty when no working directory is stored.
    auto working_directory = row.column_optional_text(4);
    if (!working_directory) return fail(working_directory.error());
    auto behavior = row.column_text(5);
    if (!behavior) return fail(behavior.error());
    auto arguments = parse_stored_arguments(*arguments_json);
    if (!arguments) return fail(arguments.error());

    app.id = std::move(*id);
    app.profile_id = std::move(*profile_id);
    app.executable_path = fs::path(std::move(*executable));
    app.arguments = std::move(*arguments);
    if (*working_directory) app.working_directory = fs::path(std::move(**working_directory));
    app.behavior = parse_stored_companion_behavior(*behavior);
    return app;
}

// A running process whose known executable is the companion's.
bool already_running(const fs::path& executable) {
    // A process whose executable is not known is skipped, so a companion running only as such a
    // process counts as not running and will be started.
    for (const platform::ProcessInfo& process : platform::os().processes()) {
        if (process.executable && same_executable_path(*process.executable, executable)) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string_view companion_behavior_text(CompanionBehavior behavior) {
    for (const auto& [text, value] : kBehaviors) {
        if (value == behavior) return text;
    }
    // Reached only for an enum value that the table lacks; it keeps the text one that can be read
    // back.
    return kBehaviors[0].first;
}

// An unknown stored text does not make the row unreadable: "on_login", for example, becomes
// `StartIfNotRunning`. The texts are repeated here apart from `kBehaviors`, so a new behavior
// needs a branch here as well as a table entry, or it would be read back as the default.
CompanionBehavior parse_stored_companion_behavior(std::string_view text) {
    if (text == "do_not_start") return CompanionBehavior::DoNotStart;
    if (text == "always_start_new_instance") return CompanionBehavior::AlwaysStartNewInstance;
    return CompanionBehavior::StartIfNotRunning;
}

std::expected<CompanionInput, std::string> read_companion_input(const Json& value) {
    RecordReader r(value, {"executablePath", "arguments", "workingDirectory", "behavior"});
    CompanionInput input;
    input.executable_path = fs::path(r.string("executablePath"));
    input.arguments = r.string_array("arguments");
    if (std::optional<std::string> folder = r.optional_string("workingDirectory")) {
        input.working_directory = fs::path(std::move(*folder));
    }
    input.behavior = r.enumeration("behavior", kBehaviors);
    // The reads above are not checked one by one; `input` may be used only once the reader reports
    // that all went well.
    if (!r.ok()) return std::unexpected(r.error());
    return input;
}

Json companion_app_json(const CompanionApp& app) {
    Json out = Json::object();
    out["id"] = app.id;
    out["profileId"] = app.profile_id;
    out["executablePath"] = app.executable_path.native();
    out["arguments"] = app.arguments;
    // The key is present even without a folder, with null as its value, so the page receives the
    // same set of keys for all companions.
    out["workingDirectory"] =
        app.working_directory ? Json(app.working_directory->native()) : Json(nullptr);
    out["behavior"] = companion_behavior_text(app.behavior);
    return out;
}

// The dispatcher's template finds this overload through the namespace of the element type
// `CompanionApp`, so it has to stay in the same namespace as that type.
Json to_reply_json(const std::vector<CompanionApp>& apps) {
    Json out = Json::array();
    for (const CompanionApp& app : apps) out.push_back(companion_app_json(app));
    return out;
}

// The first failing check decides the message: a missing file that also lacks the ".exe" ending is
// reported as not found. The profile is looked up last, so bad input is refused without opening
// the database.
Result<CompanionApp> register_companion(const DatabaseFile& database, std::string_view profile_id,
                                        const CompanionInput& input) {
    if (!is_existing(input.executable_path, platform::EntryKind::RegularFile)) {
        return fail(AppError::validation(kCompanionExecutableNotFound));
    }
    if (!has_exe_extension(input.executable_path)) {
        return fail(AppError::validation(kCompanionNotExe));
    }
    if (!arguments_acceptable(input.arguments)) {
        return fail(AppError::validation(kCompanionArgumentsInvalid));
    }
    if (input.working_directory &&
        !is_existing(*input.working_directory, platform::EntryKind::Directory)) {
        return fail(AppError::validation(kCompanionWorkingDirectoryNotFound));
    }
    Result<bool> exists = profile_row_exists(database, profile_id);
    if (!exists) return fail(exists.error());
    if (!*exists) return fail(AppError::validation(kCompanionProfileNotFound));

    // Made here and not by the database, so that the new row can be recognised when it is read
    // back below.
    const std::string id = new_uuid_v7();
    // The checks ran on the path as given, but the resolved one is stored; for a symbolic link,
    // that is its target. It follows that the row can show a path different from the one the page
    // sent.
    Result<std::string> executable = canonical_text(input.executable_path);
    if (!executable) return fail(executable.error());
    std::optional<std::string> working_directory;
    if (input.working_directory) {
        Result<std::string> folder = canonical_text(*input.working_directory);
        if (!folder) return fail(folder.error());
        working_directory = std::move(*folder);
    }
    // The list is kept in one text column: the arguments -a and "b c" become ["-a","b c"], so
    // spaces need no quoting rule. `parse_stored_arguments` is the reverse step.
    auto arguments_json = dump_compact(Json(input.arguments));
    if (!arguments_json) return fail(AppError::serialization(arguments_json.error()));

    {
        // The enclosing block ends this connection's life before `select_companions` opens its
        // own.
        Result<Connection> connection = database.connect();
        if (!connection) return fail(connection.error());
        Result<int> inserted = connection->execute(
            "INSERT INTO companion_apps (id, profile_id, executable_path, arguments_json, "
            "working_directory, behavior) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
            id, std::string(profile_id), *executable, *arguments_json, working_directory,
            std::string(companion_behavior_text(input.behavior)));
        if (!inserted) return fail(inserted.error());
    }

    Result<std::vector<CompanionApp>> apps = select_companions(database, profile_id);
    if (!apps) return fail(apps.error());
    // The list is ordered by executable path, so the new row may be anywhere in it, and the same
    // program may be registered twice; only the id identifies it.
    for (CompanionApp& app : *apps) {
        if (app.id == id) return std::move(app);
    }
    return fail(AppError::validation(kCompanionNotReadBack));
}

Result<std::vector<CompanionApp>> select_companions(const DatabaseFile& database,
                                                    std::string_view profile_id) {
    Result<Connection> connection = database.connect();
    if (!connection) return fail(connection.error());
    std::vector<CompanionApp> apps;
    // This order is also the order in which `start_companions` starts the programs. Rows with the
    // same executable have no fixed order among themselves.
    Status listed = connection->for_each_row(
        "SELECT id, profile_id, executable_path, arguments_json, working_directory, behavior "
        "FROM companion_apps WHERE profile_id = ?1 ORDER BY executable_path",
        [&](Statement& row) -> Status {
            Result<CompanionApp> app = companion_from_row(row);
            if (!app) return fail(app.error());
            apps.push_back(std::move(*app));
            return {};
        },
        std::string(profile_id));
    if (!listed) return fail(listed.error());
    return apps;
}

Status delete_companion_row(const DatabaseFile& database, std::string_view companion_id,
                            std::string_view profile_id) {
    Result<Connection> connection = database.connect();
    if (!connection) return fail(connection.error());
    Result<int> deleted =
        connection->execute("DELETE FROM companion_apps WHERE id = ?1 AND profile_id = ?2",
                            std::string(companion_id), std::string(profile_id));
    if (!deleted) return fail(deleted.error());
    // Both ids must match, so a companion of another profile is left alone and reported as not
    // found, just like an id that does not exist.
    if (*deleted != 1) return fail(AppError::validation(kCompanionNotFound));
    return {};
}

// Starts the companions one after another and stops at the first failure. `process_ids` is filled
// even then: if the second of three fails, it holds the first one's id, the third is not tried,
// and the first keeps running. Callers therefore need to look at both `status` and `process_ids`.
CompanionsStarted start_companions(const DatabaseFile& database, std::string_view profile_id) {
    CompanionsStarted started;
    Result<std::vector<CompanionApp>> apps = select_companions(database, profile_id);
    if (!apps) {
        started.status = fail(apps.error());
        return started;
    }
    for (const CompanionApp& app : *apps) {
        if (app.behavior == CompanionBehavior::DoNotStart) continue;
        // The process list is read again for each such companion, so it reflects the moment just
        // before that start; the other behaviors skip the scan altogether.
        if (app.behavior == CompanionBehavior::StartIfNotRunning &&
            already_running(app.executable_path)) {
            continue;
        }
        platform::SysResult<pid_t> pid = platform::os().spawn_detached(
            app.executable_path, app.arguments, app.working_directory);
        if (!pid) {
            // The system's own error text goes only to the log; the caller receives the fixed
            // message.
            log_warn("companion start failed",
                     {{"companion", app.id}, {"error", pid.error().text()}});
            started.status = fail(AppError::process(kCompanionStartFailed));
            return started;
        }
        started.process_ids.push_back(static_cast<std::uint32_t>(*pid));
    }
    return started;
}

}  // namespace tarvels
