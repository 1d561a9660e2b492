// The dispatcher arms of the component commands: `list_components`,
// `set_component_enabled` and `capture_citizenfx`.
#pragma once

#include "commands/dispatcher.h"

namespace tarvels::commands {

InvokeReply invoke_list_components(const InvokeCall& call);
InvokeReply invoke_set_component_enabled(const InvokeCall& call);
InvokeReply invoke_capture_citizenfx(const InvokeCall& call);

// Their table entries, for the program's table.
CommandTable component_commands();

}  // namespace tarvels::commands
