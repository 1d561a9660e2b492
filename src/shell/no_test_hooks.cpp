// The release build's test hooks: none. WebDriver cannot attach and every dialog is the
// native one.
#include "shell/test_hooks.h"

namespace tarvels::shell::test_hooks {

bool automation_requested(int, char**) {
    return false;
}

void allow_automation(WebKitWebContext*, WebKitWebView* const*) {}

std::optional<nlohmann::ordered_json> scripted_dialog(std::string_view, const DialogOptions&) {
    return std::nullopt;
}

std::string instance_name(std::string_view identity) {
    return std::string(identity);
}

}  // namespace tarvels::shell::test_hooks
