// The dispatcher arms of the launch side. Each body works on its own copy of the
// application state, as every command body does.
#include "commands/launch_commands.h"

#include <array>

#include "apply/profile_preview.h"
#include "companions/companions.h"
#include "diagnostics/diagnostics.h"

namespace tarvels::commands {

// Connects the launch-side calls of the page to the functions that do the work. A call enters
// through the table returned at the end, and its wrapper hands `run_command` a body plus the
// readers for its arguments. The readers fill the body's parameters by position, so both lists
// must keep the same order. The body's result then goes through `map_command_error`, which gives
// `run_command` the error type it can turn into a rejection.
InvokeReply invoke_preview_launch(const InvokeCall& call) {
    return run_command(
        call, "preview_launch",
        [](const AppState& state, std::string profile_id) {
            return map_command_error(preview_launch(state, profile_id));
        },
        text("profileId"));
}

InvokeReply invoke_add_companion(const InvokeCall& call) {
    return run_command(
        call, "add_companion",
        [](const AppState& state, std::string profile_id, CompanionInput input) {
            // `input` was already read by `read_companion_input`, so a malformed record is
            // rejected before this point; what remains are the checks against the disk and the
            // database.
            return map_command_error(register_companion(state.database, profile_id, input));
        },
        text("profileId"), record("input", read_companion_input));
}

InvokeReply invoke_list_companions(const InvokeCall& call) {
    return run_command(
        call, "list_companions",
        [](const AppState& state, std::string profile_id) {
            return map_command_error(select_companions(state.database, profile_id));
        },
        text("profileId"));
}

InvokeReply invoke_delete_companion(const InvokeCall& call) {
    return run_command(
        call, "delete_companion",
        [](const AppState& state, std::string profile_id, std::string id) {
            // The companion's id goes first here although the page's arguments are read profile
            // first. Both are strings, so swapping them would still compile and would simply match
            // no row.
            return map_command_error(delete_companion_row(state.database, id, profile_id));
        },
        text("profileId"), text("id"));
}

InvokeReply invoke_diagnostics(const InvokeCall& call) {
    return run_command(call, "diagnostics", [](const AppState& state) {
        return map_command_error(collect_diagnostics(state));
    });
}

CommandTable launch_commands() {
    // Static storage is required: the returned `CommandTable` is a span that only points at these
    // entries.
    static constexpr std::array<CommandEntry, 5> kEntries = {{
        {"preview_launch", invoke_preview_launch},
        {"add_companion", invoke_add_companion},
        {"list_companions", invoke_list_companions},
        {"delete_companion", invoke_delete_companion},
        {"diagnostics", invoke_diagnostics},
    }};
    return kEntries;
}

}  // namespace tarvels::commands
