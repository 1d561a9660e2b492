// The page channel's hold on the web view.
#include "shell/page_view.h"

#include <string>

namespace tarvels::shell {
namespace {

// Runs a function body in the view's page with text arguments (delivered intact, whatever
// they hold).
void run_in_page(WebKitWebView* view, std::string_view body, const PageArgs& args) {
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    for (const auto& [name, text] : args) {
        g_variant_dict_insert(&dict, name.c_str(), "s", text.c_str());
    }
    std::string function(body);
    webkit_web_view_call_async_javascript_function(view, function.c_str(), -1,
                                                   g_variant_dict_end(&dict), nullptr, nullptr,
                                                   nullptr, nullptr, nullptr);
}

}  // namespace

void connect_page_channel(PageChannel& channel, WebKitWebView* view) {
    channel.attach(
        [view](std::string_view body, const PageArgs& args) { run_in_page(view, body, args); });
    g_signal_connect_swapped(view, "destroy", G_CALLBACK(+[](PageChannel* c) { c->detach(); }),
                             &channel);
}

}  // namespace tarvels::shell
