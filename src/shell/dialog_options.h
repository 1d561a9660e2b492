// The open and save dialogs without any window: their options as the page sends them,
// the filter patterns GTK is given, and the completion of a name typed into a save
// dialog. The GTK code in shell.cpp only shows what these functions decide.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvels::shell {

// The options of an open or save dialog, as the page sends them.
struct DialogOptions {
    std::string title;
    std::optional<std::string> default_path;
    bool directory = false;
    bool multiple = false;
    struct Filter {
        std::string name;
        std::vector<std::string> extensions;
    };
    std::vector<Filter> filters;
};

// Reads `args.options` of the dialog call `call`; absent or null options are the
// defaults, a null option keeps its default, unknown keys are ignored. Refused with the
// text the page receives.
std::expected<DialogOptions, std::string> read_dialog_options(std::string_view call,
                                                              const nlohmann::ordered_json& args);

// "exe" -> "*.[eE][xX][eE]": GTK's file-name patterns are case-sensitive. Only ASCII
// letters gain their other case.
std::string case_insensitive_pattern(std::string_view extension);

// Windows' save dialog gives a name typed without an extension the extension of its only
// filter; GTK's does not, and the export would then refuse the name. Any other name
// comes back unchanged.
std::string with_filter_extension(const std::string& chosen, const DialogOptions& options);

// Anything at the path, a link included; a path that cannot be probed counts as taken, so
// that the user is asked rather than a file replaced unseen.
bool path_taken(const std::string& path);

}  // namespace tarvels::shell
