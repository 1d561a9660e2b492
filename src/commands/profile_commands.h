// The dispatcher arms of the profile commands: `create_profile`, `update_profile`,
// `duplicate_profile` and `delete_profile`.
#pragma once

#include "commands/dispatcher.h"

namespace tarvels::commands {

InvokeReply invoke_create_profile(const InvokeCall& call);
InvokeReply invoke_update_profile(const InvokeCall& call);
InvokeReply invoke_duplicate_profile(const InvokeCall& call);
InvokeReply invoke_delete_profile(const InvokeCall& call);

// Their table entries, for the program's table.
CommandTable profile_commands();

}  // namespace tarvels::commands
