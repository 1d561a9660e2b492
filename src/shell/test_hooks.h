// What a test build adds to the shell, and nothing else: WebDriver automation and
// scripted answers that stand in for the native dialogs. The build links test_hooks.cpp
// with TARVELS_TEST_HOOKS and the inert stand-ins of no_test_hooks.cpp without it, so a
// release program has neither. Main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/dialog_options.h"

namespace tarvels::shell::test_hooks {

// True when the command line asks for WebDriver automation (--automation); always false
// without the hooks.
bool automation_requested(int argc, char** argv);

// Lets a WebDriver session drive the view that `*view` holds once the session starts.
// `view` must outlive `context`. Does nothing without the hooks.
void allow_automation(WebKitWebContext* context, WebKitWebView* const* view);

// The answer a script gives for the dialog `call` with `options`, taken as it is (no
// extension added, no replace question), when $TARVELS_TEST_DIALOG_ANSWERS names one;
// nullopt when the native dialog is to be shown (always, without the hooks).
std::optional<nlohmann::ordered_json> scripted_dialog(std::string_view call,
                                                      const DialogOptions& options);

// The single-instance name: $TARVELS_TEST_INSTANCE when set and not empty, so that a
// test never meets the copy the user runs; `identity` otherwise (always, without the hooks).
std::string instance_name(std::string_view identity);

}  // namespace tarvels::shell::test_hooks
