// The test build's hooks: WebDriver automation of the app's own view, and a script of
// dialog answers that end-to-end tests write in place of clicking a native chooser.
#include "shell/test_hooks.h"

#include <cstddef>
#include <fstream>
#include <string>

#include "platform/platform.h"
#include "shell/app_config.h"

namespace tarvels::shell::test_hooks {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kDialogAnswersVariable = "TARVELS_TEST_DIALOG_ANSWERS";
constexpr const char* kInstanceVariable = "TARVELS_TEST_INSTANCE";
// Far more than any test writes; the script is read again for each dialog.
constexpr std::uint64_t kScriptLimit = 1 << 20;

// Lines of the script already given: one program, one script.
std::size_t answers_used = 0;

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Tarvels");
    webkit_application_info_set_version(info, 0, 1, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer v) -> WebKitWebView* {
                         return *static_cast<WebKitWebView* const*>(v);
                     }),
                     view);
}

// The dialog as a test sees it in the script's ".asked" file.
Json asked_dialog(std::string_view call, const DialogOptions& options) {
    Json asked = {
        {"call", call},
        {"title", options.title},
        {"defaultPath", options.default_path ? Json(*options.default_path) : Json(nullptr)},
        {"directory", options.directory},
        {"multiple", options.multiple},
        {"filters", Json::array()}};
    for (const auto& f : options.filters) {
        asked["filters"].push_back({{"name", f.name}, {"extensions", f.extensions}});
    }
    return asked;
}

// One line of the script per dialog shown, in order (an empty line cancels); each dialog
// is also written as one line of JSON to the script's ".asked" file. No line left:
// cancelled.
std::optional<std::string> scripted_answer(const std::string& script, const Json& asked) {
    // Kept off the platform, which has no append: the record is the test's, not the
    // program's data.
    std::ofstream(script + ".asked", std::ios::app)
        << asked.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
    const std::size_t wanted = answers_used++;
    auto text = platform::os().read_regular_file(script, kScriptLimit, false);
    if (!text) return std::nullopt;
    std::size_t start = 0;
    for (std::size_t index = 0; start < text->size(); ++index) {
        std::size_t end = text->find('\n', start);
        if (end == std::string::npos) end = text->size();
        if (index == wanted) return text->substr(start, end - start);
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace

bool automation_requested(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--automation") return true;
    }
    return false;
}

void allow_automation(WebKitWebContext* context, WebKitWebView* const* view) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started),
                     const_cast<WebKitWebView**>(view));
}

std::optional<Json> scripted_dialog(std::string_view call, const DialogOptions& options) {
    const auto script = platform::os().env(kDialogAnswersVariable);
    if (!script) return std::nullopt;
    // The line is the answer as it is: a save dialog's completion and replace question
    // are the native dialog's, tested through it.
    std::optional<std::string> line = scripted_answer(*script, asked_dialog(call, options));
    if (!line || line->empty()) return Json(nullptr);
    if (options.multiple && call != kDialogSave) return Json::array({*line});
    return Json(*line);
}

std::string instance_name(std::string_view identity) {
    auto name = platform::os().env(kInstanceVariable);
    if (name && !name->empty()) return *name;
    return std::string(identity);
}

}  // namespace tarvels::shell::test_hooks
