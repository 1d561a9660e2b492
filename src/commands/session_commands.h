// The dispatcher arms of applying, launching and sessions: `apply_profile`,
// `launch_profile`, `resolve_session`, the recovery commands (`list_recovery`,
// `recover_transaction`, `keep_transaction`) and `bootstrap`.
#pragma once

#include "apply/watcher.h"
#include "commands/dispatcher.h"

namespace tarvels::commands {

InvokeReply invoke_apply_profile(const InvokeCall& call);
InvokeReply invoke_launch_profile(const InvokeCall& call);
InvokeReply invoke_resolve_session(const InvokeCall& call);
InvokeReply invoke_list_recovery(const InvokeCall& call);
InvokeReply invoke_recover_transaction(const InvokeCall& call);
InvokeReply invoke_keep_transaction(const InvokeCall& call);
InvokeReply invoke_bootstrap(const InvokeCall& call);

// The watcher's way to the page: emits through the shell's handle, which must outlive it
// (the shell's handle lives as long as the program).
SessionEventSink event_sink_for(AppHandle& app);

// Their table entries, for the program's table.
CommandTable session_commands();

}  // namespace tarvels::commands
