// The dispatcher arms of the cache commands: `inspect_cache`, `quarantine_cache`,
// `list_quarantine`, `restore_quarantine` and `delete_quarantine`.
#pragma once

#include "commands/dispatcher.h"

namespace tarvels::commands {

InvokeReply invoke_inspect_cache(const InvokeCall& call);
InvokeReply invoke_quarantine_cache(const InvokeCall& call);
InvokeReply invoke_list_quarantine(const InvokeCall& call);
InvokeReply invoke_restore_quarantine(const InvokeCall& call);
InvokeReply invoke_delete_quarantine(const InvokeCall& call);

// Their table entries, for the program's table.
CommandTable cache_commands();

}  // namespace tarvels::commands
