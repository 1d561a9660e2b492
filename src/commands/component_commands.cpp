// The dispatcher arms of the component commands. Each body works on its own copy of the
// application state, as every command body does.
#include "commands/component_commands.h"

#include <array>

#include "adapters/citizenfx/capture.h"
#include "components/components.h"

namespace tarvels::commands {

// Connects three command names to the component functions. The listing and the toggle receive only
// the database, while the capture gets the whole state. component_commands() lists the wrappers
// for lookup by name.
InvokeReply invoke_list_components(const InvokeCall& call) {
    return run_command(
        call, "list_components",
        [](const AppState& state, std::string profile_id) {
            return map_command_error(list_profile_components(state.database, profile_id));
        },
        text("profileId"));
}

InvokeReply invoke_set_component_enabled(const InvokeCall& call) {
    return run_command(
        call, "set_component_enabled",
        [](const AppState& state, std::string profile_id, std::string kind, bool enabled) {
            return map_command_error(toggle_component(state.database, profile_id, kind, enabled));
        },
        text("profileId"), text("kind"), boolean("enabled"));
}

InvokeReply invoke_capture_citizenfx(const InvokeCall& call) {
    return run_command(
        call, "capture_citizenfx",
        [](const AppState& state, std::string profile_id, std::filesystem::path path) {
            return map_command_error(capture_citizenfx(state, profile_id, path));
        },
        text("profileId"), commands::path("path"));
}

// Lookup takes the first entry whose name matches, so the order matters only if a name occurs
// twice.
CommandTable component_commands() {
    // The array size is written by hand: a new entry needs a larger count, or the initialiser does
    // not compile.
    static constexpr std::array<CommandEntry, 3> kEntries = {{
        {"list_components", invoke_list_components},
        {"set_component_enabled", invoke_set_component_enabled},
        {"capture_citizenfx", invoke_capture_citizenfx},
    }};
    return kEntries;
}

}  // namespace tarvels::commands
