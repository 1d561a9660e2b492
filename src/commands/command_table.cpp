// The program's command table: the entries of every command whose body exists, gathered
// from the modules' own lists. A name missing here is answered with the shell's not-found
// text. A new command is one wrapper (invoke_ + its name) and one entry in its module's
// list; a new module's list is added to kParts.
#include <vector>

#include "commands/archive_commands.h"
#include "commands/cache_commands.h"
#include "commands/component_commands.h"
#include "commands/cover_commands.h"
#include "commands/dispatcher.h"
#include "commands/launch_commands.h"
#include "commands/profile_commands.h"
#include "commands/session_commands.h"
#include "commands/settings_commands.h"
#include "commands/visual_pack_commands.h"

namespace tarvels::commands {
namespace {

using Part = CommandTable (*)();
constexpr Part kParts[] = {
    settings_commands, component_commands, profile_commands,     archive_commands, cover_commands,
    cache_commands,    launch_commands,    visual_pack_commands, session_commands,
};

const std::vector<CommandEntry>& all_commands() {
    static const std::vector<CommandEntry> table = [] {
        std::vector<CommandEntry> out;
        for (Part part : kParts) {
            CommandTable entries = part();
            out.insert(out.end(), entries.begin(), entries.end());
        }
        return out;
    }();
    return table;
}

}  // namespace

CommandTable program_commands() {
    return all_commands();
}

}  // namespace tarvels::commands
