// The dispatcher arms of the settings commands: `save_settings` and `refresh_discovery`.
#pragma once

#include "commands/dispatcher.h"

namespace tarvels::commands {

InvokeReply invoke_save_settings(const InvokeCall& call);
InvokeReply invoke_refresh_discovery(const InvokeCall& call);

// Their table entries, for the program's table.
CommandTable settings_commands();

}  // namespace tarvels::commands
