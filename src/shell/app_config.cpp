// The fixed values of the application context.
#include "shell/app_config.h"

#include <algorithm>
#include <array>

#include "shell/icon_art.h"

namespace tarvels::shell {
namespace {

// Facility calls, as "plugin:" + facility + "|" + call. `shell_version` is the query of
// the shell's own version.
constexpr std::array<std::string_view, 98> kAllowedCalls = {
    // app (8)
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|supports_multiple_windows",
    "plugin:app|version",
    "plugin:app|shell_version",
    // dialog (2)
    "plugin:dialog|open",
    "plugin:dialog|save",
    // event (4)
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    // image (5)
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    // menu (22)
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    // path (8)
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    // resources (1)
    "plugin:resources|close",
    // tray (12)
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    // webview (4)
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    // window (32)
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|close",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|minimize",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|set_focus",
    "plugin:window|start_dragging",
    "plugin:window|theme",
    "plugin:window|title",
};

}  // namespace

// Each hash source must bring its own single quotes, because it is added as it stands after a
// space. With the one source 'sha256-X' the directive reads: script-src 'self' 'sha256-X'. With no
// sources it stays at 'self', so inline scripts remain blocked.
std::string build_csp(std::span<const std::string_view> script_hash_sources) {
    std::string script_src = "'self'";
    for (std::string_view h : script_hash_sources) {
        script_src += ' ';
        script_src += h;
    }
    // script_src is copied into the table, so the loop above has to finish first. The size must
    // equal the number of entries: a larger one would leave empty pairs at the end, and the loop
    // below would write them into the policy as stray separators.
    const std::array<std::pair<std::string_view, std::string>, 10> directives = {{
        {"default-src", "'self'"},
        {"img-src", "'self' asset: data:"},
        {"style-src", "'self' 'unsafe-inline'"},
        {"font-src", "'self'"},
        {"script-src", script_src},
        // The origin of the local IPC endpoint: plain HTTP on a loopback host name.
        {"connect-src", "'self' ipc: http://ipc.localhost"},
        {"object-src", "'none'"},
        {"frame-src", "'none'"},
        {"base-uri", "'none'"},
        {"form-action", "'none'"},
    }};
    std::string csp;
    for (const auto& [name, sources] : directives) {
        // The separator goes before each directive except the first, so the policy begins with
        // default-src and has no trailing semicolon.
        if (!csp.empty()) csp += "; ";
        csp += name;
        csp += ' ';
        csp += sources;
    }
    return csp;
}

// A view of the constant table, valid for the whole run. It shows the built-in list, not the copy
// in an AppContext, which call_allowed searches.
std::span<const std::string_view> allowed_facility_calls() {
    return kAllowedCalls;
}

// The label is tested first, so a window other than `main` is refused whatever the call. The name
// must then match an entry exactly, case included: "plugin:app|name" passes, while
// "plugin:app|Name" and "plugin:app" do not.
bool AppContext::call_allowed(std::string_view name, std::string_view window_label) const {
    if (window_label != "main") return false;
    // Searches the context's own list, so changing allowed_calls on one context changes the answer
    // for that context alone.
    return std::find(allowed_calls.begin(), allowed_calls.end(), name) != allowed_calls.end();
}

// The comparison is exact and includes the leading slash: a table entry "/index.html" is not found
// as "index.html". The caller must therefore pass the path in the table's form, with no query
// part.
const EmbeddedFile* AppContext::find_asset(std::string_view path) const {
    for (const EmbeddedFile& f : assets.files) {
        // Points into the build's table, not to a copy, so the pointer is good as long as that
        // table is. If two entries shared a path, the first would win.
        if (f.path == path) return &f;
    }
    return nullptr;
}

// The context owns its policy text and its list of calls, but `assets` and `window_icon` are
// spans: the tables and pixels behind them must outlive it.
AppContext build_app_context(EmbeddedAssets assets) {
    AppContext ctx;
    // Computed once from the hash sources. Putting other assets into the context later would leave
    // the old hashes in the policy, and the new scripts would not be covered by it.
    ctx.csp = build_csp(assets.script_hash_sources);
    ctx.assets = assets;
    ctx.window_icon = window_icon_rgba();
    // Copies the views but not the characters, which are string literals and stay valid for the
    // whole run.
    ctx.allowed_calls.assign(kAllowedCalls.begin(), kAllowedCalls.end());
    return ctx;
}

}  // namespace tarvels::shell
