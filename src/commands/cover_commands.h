// The dispatcher arms of the cover commands: `import_cover` and `resolve_cover`.
#pragma once

#include "commands/dispatcher.h"

namespace tarvels::commands {

InvokeReply invoke_import_cover(const InvokeCall& call);
InvokeReply invoke_resolve_cover(const InvokeCall& call);

// Their table entries, for the program's table.
CommandTable cover_commands();

}  // namespace tarvels::commands
