// The dispatcher arms of the visual-pack commands. Each body works on its own copy of the
// application state, as every command body does.
#include "commands/visual_pack_commands.h"

#include <array>

#include "visual_packs/visual_pack_registry.h"

namespace tarvels::commands {

// Connects the visual-pack calls of the page to the registry functions, which receive only the
// database from the application state. `run_command` reads the arguments in the order listed after
// the body, and a missing or mistyped one rejects the call before the registry is reached. Errors
// from the registry pass through `map_command_error` to become the rejection payload.
InvokeReply invoke_list_visual_packs(const InvokeCall& call) {
    return run_command(call, "list_visual_packs", [](const AppState& state) {
        return map_command_error(select_visual_packs(state.database));
    });
}

InvokeReply invoke_create_visual_pack(const InvokeCall& call) {
    return run_command(
        call, "create_visual_pack",
        [](const AppState& state, std::string name, std::filesystem::path root) {
            // The last argument is fixed here and not read from the call, so the page has no way
            // to set it.
            return map_command_error(register_visual_pack(state.database, name, root, false));
        },
        text("name"), commands::path("rootPath"));
}

InvokeReply invoke_delete_visual_pack(const InvokeCall& call) {
    return run_command(
        call, "delete_visual_pack",
        [](const AppState& state, std::string pack_id) {
            return map_command_error(remove_visual_pack(state.database, pack_id));
        },
        text("packId"));
}

InvokeReply invoke_assign_visual_pack(const InvokeCall& call) {
    return run_command(
        call, "assign_visual_pack",
        [](const AppState& state, std::string profile_id, std::string pack_id) {
            // Both ids are required strings; a call with `packId` absent is rejected and does not
            // clear the assignment.
            return map_command_error(set_profile_visual_pack(state.database, profile_id, pack_id));
        },
        text("profileId"), text("packId"));
}

CommandTable visual_pack_commands() {
    // Static because the returned span points into this array.
    static constexpr std::array<CommandEntry, 4> kEntries = {{
        {"list_visual_packs", invoke_list_visual_packs},
        {"create_visual_pack", invoke_create_visual_pack},
        {"delete_visual_pack", invoke_delete_visual_pack},
        {"assign_visual_pack", invoke_assign_visual_pack},
    }};
    return kEntries;
}

}  // namespace tarvels::commands
