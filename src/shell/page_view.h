// The page channel's hold on the web view: what the channel sends runs in the view's page,
// and from the view's destruction on, the channel is detached (no event of a game that
// ends while the window closes, no chooser's answer, reaches a view that has gone).
#pragma once

#include <webkit2/webkit2.h>

#include "shell/page_channel.h"

namespace tarvels::shell {

// `channel` must outlive `view`. Main thread only.
void connect_page_channel(PageChannel& channel, WebKitWebView* view);

}  // namespace tarvels::shell
