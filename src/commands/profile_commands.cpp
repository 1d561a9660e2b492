// The dispatcher arms of the profile commands. Each body works on its own copy of the
// application state, as every command body does; the reply is the profile read back with
// its derived status (null for a deletion).
#include "commands/profile_commands.h"

#include <array>

#include "profiles/profile.h"
#include "profiles/profile_input.h"
#include "profiles/profile_store.h"

namespace tarvels::commands {
namespace {

Arg<ProfileInput> profile_input(std::string_view key) {
    return record(key, read_profile_input);
}

}  // namespace

InvokeReply invoke_create_profile(const InvokeCall& call) {
    return run_command(
        call, "create_profile",
        [](const AppState& state, ProfileInput input) {
            return map_command_error(insert_profile(state.database, input));
        },
        profile_input("input"));
}

InvokeReply invoke_update_profile(const InvokeCall& call) {
    return run_command(
        call, "update_profile",
        [](const AppState& state, std::string profile_id, ProfileInput input) {
            return map_command_error(edit_profile(state.database, profile_id, input));
        },
        text("profileId"), profile_input("input"));
}

InvokeReply invoke_duplicate_profile(const InvokeCall& call) {
    return run_command(
        call, "duplicate_profile",
        [](const AppState& state, std::string profile_id) {
            return map_command_error(copy_profile(state.database, profile_id));
        },
        text("profileId"));
}

InvokeReply invoke_delete_profile(const InvokeCall& call) {
    return run_command(
        call, "delete_profile",
        [](const AppState& state, std::string profile_id) {
            return map_command_error(remove_profile(state.database, profile_id));
        },
        text("profileId"));
}

CommandTable profile_commands() {
    static constexpr std::array<CommandEntry, 4> kEntries = {{
        {"create_profile", invoke_create_profile},
        {"update_profile", invoke_update_profile},
        {"duplicate_profile", invoke_duplicate_profile},
        {"delete_profile", invoke_delete_profile},
    }};
    return kEntries;
}

}  // namespace tarvels::commands
