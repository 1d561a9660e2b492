// The dispatcher arms of the visual-pack commands: `list_visual_packs`,
// `create_visual_pack`, `delete_visual_pack` and `assign_visual_pack`.
#pragma once

#include "commands/dispatcher.h"

namespace tarvels::commands {

InvokeReply invoke_list_visual_packs(const InvokeCall& call);
InvokeReply invoke_create_visual_pack(const InvokeCall& call);
InvokeReply invoke_delete_visual_pack(const InvokeCall& call);
InvokeReply invoke_assign_visual_pack(const InvokeCall& call);

// Their table entries, for the program's table.
CommandTable visual_pack_commands();

}  // namespace tarvels::commands
