// The dispatcher arms of the settings commands. The `settings` argument is read with the
// record's own strict reader, so an unreadable object is rejected before the body runs.
#include "commands/settings_commands.h"

#include <array>

#include "settings/discovery.h"
#include "settings/settings.h"

namespace tarvels::commands {
namespace {

ArgRead<AppSettings> read_settings_arg(const Json& value) {
    return read_settings(value);
}

}  // namespace

InvokeReply invoke_save_settings(const InvokeCall& call) {
    return run_command(
        call, "save_settings",
        [](const AppState& state, AppSettings settings) {
            return map_command_error(save_settings(state, std::move(settings)));
        },
        record("settings", read_settings_arg));
}

InvokeReply invoke_refresh_discovery(const InvokeCall& call) {
    return run_command(call, "refresh_discovery", [] { return refresh_discovery(); });
}

CommandTable settings_commands() {
    static constexpr std::array<CommandEntry, 2> kEntries = {{
        {"save_settings", invoke_save_settings},
        {"refresh_discovery", invoke_refresh_discovery},
    }};
    return kEntries;
}

}  // namespace tarvels::commands
