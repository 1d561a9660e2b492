// The dialogs' options and answers, read and completed without a window.
#include "shell/dialog_options.h"

#include <filesystem>

#include "commands/dispatcher.h"
#include "platform/platform.h"

namespace tarvels::shell {

using Json = nlohmann::ordered_json;

// Goes through the keys the page sent rather than the known options, so whatever is absent keeps
// the default set in DialogOptions. The first bad value ends the read, and a half-filled result is
// never returned.
std::expected<DialogOptions, std::string> read_dialog_options(std::string_view call,
                                                              const Json& args) {
    // Each refusal goes through here, so its text is always built from the same call name and the
    // argument name `options`.
    auto bad = [&](std::string_view what) {
        return std::unexpected(commands::invalid_args_text(call, "options", what));
    };
    DialogOptions o;
    const Json* options = commands::detail::find_arg(args, "options");
    if (options == nullptr || options->is_null()) return o;
    if (!options->is_object()) return bad("expected an object");
    for (auto it = options->begin(); it != options->end(); ++it) {
        const std::string& key = it.key();
        const Json& v = it.value();
        if (v.is_null()) continue;
        if (key == "title") {
            if (!v.is_string()) return bad("`title` must be a string");
            o.title = v.get<std::string>();
        } else if (key == "defaultPath") {
            if (!v.is_string()) return bad("`defaultPath` must be a string");
            o.default_path = v.get<std::string>();
        } else if (key == "directory" || key == "multiple") {
            // Both flags share one type check; the key then picks the field to write.
            if (!v.is_boolean()) return bad("`" + key + "` must be a boolean");
            (key == "directory" ? o.directory : o.multiple) = v.get<bool>();
        } else if (key == "filters") {
            if (!v.is_array()) return bad("`filters` must be an array");
            for (const Json& f : v) {
                // The order matters: f is const, and the json library's const operator[] must not
                // be given a missing key, so contains comes before each lookup.
                if (!f.is_object() || !f.contains("name") || !f["name"].is_string() ||
                    !f.contains("extensions") || !f["extensions"].is_array()) {
                    return bad("a filter needs a `name` and a list of `extensions`");
                }
                // An empty extension list is accepted; with_filter_extension tests for it before
                // it takes the first entry.
                DialogOptions::Filter filter{f["name"].get<std::string>(), {}};
                for (const Json& e : f["extensions"]) {
                    if (!e.is_string()) return bad("an extension must be a string");
                    filter.extensions.push_back(e.get<std::string>());
                }
                o.filters.push_back(std::move(filter));
            }
        }
    }
    return o;
}

// Works byte by byte, so digits and the bytes of a non-ASCII letter are copied as they are: "7z"
// gives "*.7[zZ]".
std::string case_insensitive_pattern(std::string_view extension) {
    std::string pattern = "*.";
    for (char c : extension) {
        const bool lower = c >= 'a' && c <= 'z';
        const bool upper = c >= 'A' && c <= 'Z';
        if (!lower && !upper) {
            pattern += c;
            continue;
        }
        // The two ASCII cases lie 32 apart: 'e' (101) minus 32 is 'E' (69). The lower case is
        // written first whichever case came in.
        const char offset = 'a' - 'A';
        pattern += '[';
        pattern += lower ? c : static_cast<char>(c + offset);
        pattern += lower ? static_cast<char>(c - offset) : c;
        pattern += ']';
    }
    return pattern;
}

// With the single filter ["json"], "/tmp/run" becomes "/tmp/run.json". With several filters
// nothing here tells which one the user had picked, so the name is left alone.
std::string with_filter_extension(const std::string& chosen, const DialogOptions& options) {
    if (options.filters.size() != 1 || options.filters[0].extensions.empty()) return chosen;
    const std::filesystem::path p(chosen);
    // A path ending in a slash has no file name to complete. Whatever follows a later dot counts
    // as an extension, so "run.v2" stays as typed.
    if (!p.has_filename() || p.has_extension()) return chosen;
    return chosen + "." + options.filters[0].extensions[0];
}

bool path_taken(const std::string& path) {
    auto kind = platform::os().entry_kind(path);
    // The failed probe is tested first, because kind holds no value to compare in that case.
    return !kind || *kind != platform::EntryKind::Missing;
}

}  // namespace tarvels::shell
