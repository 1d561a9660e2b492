// The dispatcher arms of the launch side: `preview_launch`, the companion commands
// (`add_companion`, `list_companions`, `delete_companion`) and `diagnostics`.
#pragma once

#include "commands/dispatcher.h"

namespace tarvels::commands {

InvokeReply invoke_preview_launch(const InvokeCall& call);
InvokeReply invoke_add_companion(const InvokeCall& call);
InvokeReply invoke_list_companions(const InvokeCall& call);
InvokeReply invoke_delete_companion(const InvokeCall& call);
InvokeReply invoke_diagnostics(const InvokeCall& call);

// Their table entries, for the program's table.
CommandTable launch_commands();

}  // namespace tarvels::commands
