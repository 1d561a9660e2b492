// The dispatcher arms of the archive commands: `export_profile` and `import_profile`.
#pragma once

#include "commands/dispatcher.h"

namespace tarvels::commands {

InvokeReply invoke_export_profile(const InvokeCall& call);
InvokeReply invoke_import_profile(const InvokeCall& call);

// Their table entries, for the program's table.
CommandTable archive_commands();

}  // namespace tarvels::commands
