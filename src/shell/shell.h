// The desktop program: one GTK window with one WebKit view showing the embedded page, the
// bridge between the page and the command dispatcher, and the shell's own facilities
// (dialogs, window buttons, events). Everything below it is free of GTK and WebKit.
#pragma once

#include "shell/app_config.h"

namespace tarvels::shell {

// The build's table of embedded page files (generated at build time).
EmbeddedAssets embedded_assets();

// Runs the program and returns its exit status: claims the single instance (a second
// copy hands over and returns 0 at once), builds the window from the configuration,
// starts loading the page, runs the setup step and then the main loop until the window
// closes.
int run(int argc, char** argv);

}  // namespace tarvels::shell
