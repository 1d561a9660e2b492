// The dispatcher arms of the cache commands. Each body works on its own copy of the
// application state, as every command body does.
#include "commands/cache_commands.h"

#include <array>

#include "cache/cache_inspection.h"
#include "cache/quarantine.h"

namespace tarvels::commands {

// Connects five command names to the functions of the cache module. Each wrapper gives run_command
// the name and a body, plus an argument reader where the body takes more than the state, and
// passes the outcome through map_command_error. cache_commands() lists the wrappers so that the
// dispatcher can find them by name.
InvokeReply invoke_inspect_cache(const InvokeCall& call) {
    return run_command(call, "inspect_cache", [](const AppState& state) {
        return map_command_error(cache::inspect_cache(state));
    });
}

InvokeReply invoke_quarantine_cache(const InvokeCall& call) {
    return run_command(
        call, "quarantine_cache",
        [](const AppState& state, std::string category) {
            // The clock argument is left out, so the entry is stamped by the default,
            // system_clock_now.
            return map_command_error(cache::quarantine_cache(state, category));
        },
        text("category"));
}

InvokeReply invoke_list_quarantine(const InvokeCall& call) {
    return run_command(call, "list_quarantine", [](const AppState& state) {
        return map_command_error(cache::list_quarantine(state));
    });
}

InvokeReply invoke_restore_quarantine(const InvokeCall& call) {
    return run_command(
        call, "restore_quarantine",
        [](const AppState& state, std::string id) {
            return map_command_error(cache::restore_quarantined(state, id));
        },
        text("id"));
}

InvokeReply invoke_delete_quarantine(const InvokeCall& call) {
    return run_command(
        call, "delete_quarantine",
        [](const AppState& state, std::string id) {
            return map_command_error(cache::delete_quarantined(state, id));
        },
        text("id"));
}

// The name in the table is the one invoke_handler compares with the call; the wrapper repeats it
// as separate text, so a rename must change both.
CommandTable cache_commands() {
    // Static, so the entries outlive the call even if the returned table only refers to them.
    static constexpr std::array<CommandEntry, 5> kEntries = {{
        {"inspect_cache", invoke_inspect_cache},
        {"quarantine_cache", invoke_quarantine_cache},
        {"list_quarantine", invoke_list_quarantine},
        {"restore_quarantine", invoke_restore_quarantine},
        {"delete_quarantine", invoke_delete_quarantine},
    }};
    return kEntries;
}

}  // namespace tarvels::commands
