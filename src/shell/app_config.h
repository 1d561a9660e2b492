// The compiled-in application configuration: identity, the one window, the page's
// content-security policy, the asset scope, the embedded page files and the list of the
// shell's own facility calls that the page may make. Built from fixed values only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvels::shell {

// One file of the front end's build output, compressed with Brotli at build time.
struct EmbeddedFile {
    std::string_view path;  // "/index.html", "/assets/index-…js"
    std::string_view mime;  // "text/javascript" for scripts, or the window stays blank
    std::string_view brotli;
    std::size_t plain_size = 0;
};

// The build's table of embedded files, with the hash source of every script file
// ("'sha256-…'"), computed over the bytes as the page loads them.
struct EmbeddedAssets {
    std::span<const EmbeddedFile> files;
    std::span<const std::string_view> script_hash_sources;
};

struct Identity {
    std::string_view product_name = "Tarvels";
    std::string_view version = "0.1.0";
    std::string_view identifier = "dev.brannoq.tarvels";
    std::string_view package_name = "tarvels";
    std::string_view authors = "Brannoq";
    std::string_view description = "Safe local FiveM profile switcher";
};

struct WindowConfig {
    std::string_view label = "main";
    std::string_view page = "index.html";
    std::string_view title = "Tarvels";
    int width = 400;  // inner size, logical pixels
    int height = 500;
    bool centered = true;
    bool resizable = false;
    bool maximizable = false;
    bool minimizable = true;
    bool closable = true;
    bool decorations = false;
    bool shadow = true;
    bool visible = true;
    bool focused = true;
    bool focusable = true;
    bool drag_and_drop = true;
    bool fullscreen = false;
    bool maximized = false;
    bool transparent = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
    bool skip_taskbar = false;
    bool javascript = true;
    bool autofill = true;
    bool zoom_hotkeys = false;
    bool browser_extensions = false;
    bool incognito = false;
    bool https_scheme = false;
};

// Where the page is served from, and what the shell serves besides it.
inline constexpr std::string_view kAppOrigin = "tarvels://localhost";
inline constexpr std::string_view kAppBaseUri = "tarvels://localhost/";
// "$APPDATA" stands for the data folder, "**" for any depth below.
inline constexpr std::string_view kAssetScope = "$APPDATA/covers/**";

struct BuildSettings {
    std::string_view dev_url = "http://localhost:1430";
    std::string_view frontend_dist = "../dist";
    std::vector<std::string_view> icon_files = {"icons/32x32.png", "icons/128x128.png",
                                                "icons/128x128@2x.png", "icons/icon.icns",
                                                "icons/icon.ico"};
};

inline constexpr int kWindowIconSize = 32;

struct AppContext {
    Identity identity;
    WindowConfig window;
    std::string csp;
    std::string_view asset_scope = kAssetScope;
    BuildSettings build;
    EmbeddedAssets assets;
    // 32 by 32 RGBA, row by row (4,096 bytes).
    std::span<const std::uint8_t> window_icon;
    // "plugin:<facility>|<call>", each granted to the window `main` only.
    std::vector<std::string_view> allowed_calls;

    // True when the page in window `window_label` may make the facility call `name`.
    bool call_allowed(std::string_view name, std::string_view window_label) const;
    // The embedded file at `path`, or nullptr.
    const EmbeddedFile* find_asset(std::string_view path) const;
};

// The policy: the directives in their fixed order joined by "; ", with every script hash
// source after 'self' in script-src.
std::string build_csp(std::span<const std::string_view> script_hash_sources);

// The ninety-eight facility calls the page may make.
std::span<const std::string_view> allowed_facility_calls();

// The seven of them the page makes, which the shell carries out; every other allowed
// call is answered as not available here.
inline constexpr std::string_view kDialogOpen = "plugin:dialog|open";
inline constexpr std::string_view kDialogSave = "plugin:dialog|save";
inline constexpr std::string_view kEventListen = "plugin:event|listen";
inline constexpr std::string_view kEventUnlisten = "plugin:event|unlisten";
inline constexpr std::string_view kWindowMinimize = "plugin:window|minimize";
inline constexpr std::string_view kWindowClose = "plugin:window|close";
inline constexpr std::string_view kWindowStartDragging = "plugin:window|start_dragging";

AppContext build_app_context(EmbeddedAssets assets);

}  // namespace tarvels::shell
