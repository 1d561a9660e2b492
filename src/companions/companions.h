// Companion applications: other programs a profile starts together with FiveM. Kept in the
// table `companion_apps`; registered, listed and deleted by the page's commands, and started
// by the launch by their behaviour. Started companions are detached: the program keeps no
// handle to them, never waits for them and never stops them.
//
// Threads: the main thread (commands and the launch). Every query opens its own connection.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/database.h"
#include "lib/error.h"

namespace tarvels {

inline constexpr const char* kCompanionExecutableNotFound =
    "L\u2019exécutable compagnon est introuvable.";
inline constexpr const char* kCompanionNotExe =
    "L\u2019application compagnon doit être un fichier .exe.";
inline constexpr const char* kCompanionArgumentsInvalid =
    "Les arguments de l\u2019application compagnon sont invalides.";
inline constexpr const char* kCompanionWorkingDirectoryNotFound =
    "Le dossier de travail compagnon est introuvable.";
inline constexpr const char* kCompanionProfileNotFound = "Profil introuvable.";
inline constexpr const char* kCompanionNotReadBack = "Application introuvable.";
inline constexpr const char* kCompanionNotFound = "Application compagnon introuvable.";
inline constexpr const char* kCompanionStartFailed =
    "Une application compagnon n\u2019a pas pu démarrer.";

inline constexpr std::size_t kMaxCompanionArguments = 32;
inline constexpr std::size_t kMaxCompanionArgumentBytes = 1024;

// When a companion is started with FiveM.
enum class CompanionBehavior { StartIfNotRunning, AlwaysStartNewInstance, DoNotStart };

// "start_if_not_running", "always_start_new_instance", "do_not_start".
std::string_view companion_behavior_text(CompanionBehavior behavior);
// The stored text: the last two exact texts give their value, anything else
// StartIfNotRunning.
CompanionBehavior parse_stored_companion_behavior(std::string_view text);

// The `input` of add_companion.
struct CompanionInput {
    std::filesystem::path executable_path;
    std::vector<std::string> arguments;
    std::optional<std::filesystem::path> working_directory;
    CompanionBehavior behavior = CompanionBehavior::StartIfNotRunning;

    bool operator==(const CompanionInput&) const = default;
};

// Reads {"executablePath", "arguments", "workingDirectory", "behavior"} (or the array of the
// four values in that order); workingDirectory may be null or absent, the behaviour must be
// one of its three texts. The error is an English text for the shell's rejection.
std::expected<CompanionInput, std::string> read_companion_input(
    const nlohmann::ordered_json& value);

struct CompanionApp {
    std::string id;
    std::string profile_id;
    std::filesystem::path executable_path;  // canonical
    std::vector<std::string> arguments;
    std::optional<std::filesystem::path> working_directory;  // canonical
    CompanionBehavior behavior = CompanionBehavior::StartIfNotRunning;

    bool operator==(const CompanionApp&) const = default;
};

// {"id", "profileId", "executablePath", "arguments", "workingDirectory", "behavior"} in that
// order. Path bytes are copied as they are (stored paths are UTF-8 text).
nlohmann::ordered_json companion_app_json(const CompanionApp& app);
inline nlohmann::ordered_json to_reply_json(const CompanionApp& app) {
    return companion_app_json(app);
}
nlohmann::ordered_json to_reply_json(const std::vector<CompanionApp>& apps);

// The body of add_companion. Checks, first failure wins: an absolute path of an existing
// file (links followed), the extension "exe" in any case, at most 32 arguments of at most
// 1024 bytes without NUL, an existing absolute working folder when one is given, an
// existing profile. Then stores the canonical paths and returns the row as read back.
Result<CompanionApp> register_companion(const DatabaseFile& database, std::string_view profile_id,
                                        const CompanionInput& input);

// The profile's companions ordered by their stored executable path (byte order); an unknown
// profile has none. A stored argument list that is not a JSON array of texts fails the
// whole listing (Database).
Result<std::vector<CompanionApp>> select_companions(const DatabaseFile& database,
                                                    std::string_view profile_id);

// Deletes the companion with this id under this profile; Validation kCompanionNotFound when
// no such row exists (also when the id belongs to another profile).
Status delete_companion_row(const DatabaseFile& database, std::string_view companion_id,
                            std::string_view profile_id);

// What a start of the companions did.
struct CompanionsStarted {
    // Every companion started, in start order, also those started before a failure: they
    // keep running (the program never stops a companion), so the caller must hear of them.
    std::vector<std::uint32_t> process_ids;
    // The listing's error, or Process kCompanionStartFailed for the first start that failed.
    Status status;
};

// Starts the profile's companions in listing order by their behaviour: "do_not_start" never;
// "start_if_not_running" unless a running process has the same executable (a fresh process
// list for each such companion); "always_start_new_instance" always. The first start that
// fails ends the call; the companions after it are not started.
CompanionsStarted start_companions(const DatabaseFile& database, std::string_view profile_id);

}  // namespace tarvels
