// The dispatcher arms of the archive commands. Each body works on its own copy of the
// application state, as every command body does.
#include "commands/archive_commands.h"

#include <array>

#include "archives/profile_archive.h"

namespace tarvels::commands {

InvokeReply invoke_export_profile(const InvokeCall& call) {
    return run_command(
        call, "export_profile",
        [](const AppState& state, std::string profile_id, std::filesystem::path destination) {
            return map_command_error(
                archives::write_profile_archive(state, profile_id, destination));
        },
        text("profileId"), commands::path("destination"));
}

InvokeReply invoke_import_profile(const InvokeCall& call) {
    return run_command(
        call, "import_profile",
        [](const AppState& state, std::filesystem::path source) {
            return map_command_error(archives::read_profile_archive(state, source));
        },
        commands::path("source"));
}

CommandTable archive_commands() {
    static constexpr std::array<CommandEntry, 2> kEntries = {{
        {"export_profile", invoke_export_profile},
        {"import_profile", invoke_import_profile},
    }};
    return kEntries;
}

}  // namespace tarvels::commands
