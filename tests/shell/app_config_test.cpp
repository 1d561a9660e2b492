// The compiled-in configuration: the policy text, the allowed facility calls and where a
// call of the page goes, the window, and the table of embedded files the build produced.
#include "shell/app_config.h"

#include <openssl/evp.h>

#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "shell/bridge.h"
#include "shell/icon_art.h"
#include "shell/schemes.h"
#include "shell/shell.h"

namespace tarvels::shell {
namespace {

TEST(AppConfig, PolicyIsBuiltExactlyWithEveryScriptHash) {
    // Hash sources are handed over with their single quotes already in place; build_csp inserts
    // them as they are.
    const std::string_view one[] = {"'sha256-abc='"};
    EXPECT_EQ(build_csp(one),
              "default-src 'self'; img-src 'self' asset: data:; style-src 'self' "
              "'unsafe-inline'; font-src 'self'; script-src 'self' 'sha256-abc='; connect-src "
              "'self' ipc: http://ipc.localhost; object-src 'none'; frame-src 'none'; "
              "base-uri 'none'; form-action 'none'");
    // Several hashes follow 'self' in the given order, one space apart.
    const std::string_view two[] = {"'sha256-a='", "'sha256-b='"};
    EXPECT_NE(build_csp(two).find("script-src 'self' 'sha256-a=' 'sha256-b='; connect-src"),
              std::string::npos);
    // With no hashes the directive must close right after 'self', without a stray space before the
    // semicolon.
    EXPECT_NE(build_csp({}).find("; script-src 'self'; connect-src"), std::string::npos);
}

TEST(AppConfig, NinetyEightAllowedCallsBySevenFacilities) {
    auto calls = allowed_facility_calls();
    ASSERT_EQ(calls.size(), 98u);
    // The size check alone would accept a repeated entry standing in for a lost one; the set rules
    // that out.
    std::set<std::string_view> unique(calls.begin(), calls.end());
    EXPECT_EQ(unique.size(), 98u);
    std::map<std::string, int> per_facility;
    for (std::string_view c : calls) {
        ASSERT_TRUE(c.starts_with("plugin:")) << c;
        auto bar = c.find('|');
        ASSERT_NE(bar, std::string_view::npos) << c;
        // The prefix "plugin:" is 7 characters long. In "plugin:dialog|open" the bar is at index
        // 13, so substr(7, 6) gives "dialog".
        ++per_facility[std::string(c.substr(7, bar - 7))];
    }
    // The whole map is compared, so a new facility fails the test, and so does a call moved from
    // one facility to another, although the sum stays 98.
    EXPECT_EQ(per_facility, (std::map<std::string, int>{{"app", 8},
                                                        {"dialog", 2},
                                                        {"event", 4},
                                                        {"image", 5},
                                                        {"menu", 22},
                                                        {"path", 8},
                                                        {"resources", 1},
                                                        {"tray", 12},
                                                        {"webview", 4},
                                                        {"window", 32}}));
    // Spot checks by name: the counts would not notice one dialog call swapped for another.
    for (std::string_view c :
         {"plugin:dialog|message", "plugin:dialog|ask", "plugin:dialog|confirm",
          "plugin:opener|open_url", "plugin:shell|open", "plugin:fs|read_file"}) {
        EXPECT_FALSE(unique.contains(c)) << c;
    }
}

TEST(AppConfig, CallsRouteByNameWindowAndList) {
    // Built without embedded files, since routing depends on the call's name, the window and the
    // list.
    AppContext ctx = build_app_context({});
    struct Case {
        const char* name;
        const char* window;
        Route route;
    };
    // A name without the plugin: prefix goes to the dispatcher even if no such command exists.
    // Prefixed names must match exactly: a trailing space or a capital D turns an accepted call
    // into a refused one. The same dialog call that main may make is refused from another window.
    // NotAvailable is kept apart from Refused, which is the answer for names the list test shows
    // to be absent, such as plugin:dialog|message.
    const Case cases[] = {
        {"refresh_discovery", "main", Route::Command},
        {"no_such_command", "main", Route::Command},  // the dispatcher answers not found
        {"plugin:dialog|open", "main", Route::Facility},
        {"plugin:dialog|save", "main", Route::Facility},
        {"plugin:event|listen", "main", Route::Facility},
        {"plugin:event|unlisten", "main", Route::Facility},
        {"plugin:window|minimize", "main", Route::Facility},
        {"plugin:window|close", "main", Route::Facility},
        {"plugin:window|start_dragging", "main", Route::Facility},
        {"plugin:window|title", "main", Route::NotAvailable},
        {"plugin:event|emit", "main", Route::NotAvailable},
        {"plugin:app|version", "main", Route::NotAvailable},
        {"plugin:dialog|message", "main", Route::Refused},
        {"plugin:opener|open_url", "main", Route::Refused},
        {"plugin:dialog|open ", "main", Route::Refused},
        {"plugin:Dialog|open", "main", Route::Refused},
        {"plugin:dialog|open", "other", Route::Refused},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(route_call(ctx, c.name, c.window), c.route) << c.name << " in " << c.window;
    }
    // The refusal text must name the call, so that the page's developer can see which one was
    // turned down.
    EXPECT_NE(refused_call_text("plugin:dialog|message").find("plugin:dialog|message"),
              std::string::npos);
}

TEST(AppConfig, IdentityWindowScopeAndIcon) {
    AppContext ctx = build_app_context({});
    EXPECT_EQ(ctx.identity.identifier, "dev.brannoq.tarvels");
    EXPECT_EQ(ctx.identity.version, "0.1.0");
    EXPECT_EQ(ctx.identity.product_name, "Tarvels");
    const WindowConfig& w = ctx.window;
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.title, "Tarvels");
    EXPECT_EQ(w.page, "index.html");
    EXPECT_EQ(w.width, 400);
    EXPECT_EQ(w.height, 500);
    // The flags are joined, so a failure here or on the next line says that one of them is wrong
    // but not which.
    EXPECT_TRUE(w.centered && w.visible && w.focused && w.minimizable && w.closable);
    EXPECT_FALSE(w.resizable || w.maximizable || w.decorations || w.fullscreen);
    EXPECT_EQ(ctx.asset_scope, "$APPDATA/covers/**");

    // 32 by 32 pixels at 4 bytes each make 4096. The check is fatal because the lambda below
    // indexes without bounds checks.
    ASSERT_EQ(ctx.window_icon.size(), 4096u);
    // Rows run one after another and alpha is the last of a pixel's four bytes: (16, 16) is byte
    // (16 * 32 + 16) * 4 + 3 = 2115.
    auto alpha = [&](int x, int y) { return ctx.window_icon[(y * 32 + x) * 4 + 3]; };
    EXPECT_EQ(alpha(0, 0), 0);      // rounded corner
    EXPECT_EQ(alpha(16, 16), 255);  // body
    EXPECT_EQ(draw_app_icon(256).size(), 256u * 256u * 4u);
}

// Computes the digest independently of the build, in the encoding that policy hashes use. A
// SHA-256 digest of 32 bytes becomes 44 characters; EVP_EncodeBlock also writes a terminating
// zero, which its return value leaves out, and both fit the buffer easily.
std::string sha256_base64(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    unsigned char b64[128];
    int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
    return std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
}

// The table the build made from the real front end.
TEST(EmbeddedFiles, ThePageItsScriptsAndTheirPolicyHashes) {
    AppContext ctx = build_app_context(embedded_assets());
    SchemeResponse index = serve_app_file(ctx, "/");
    ASSERT_EQ(index.status, 200);
    EXPECT_EQ(index.mime, "text/html");
    // The root path is another name for the index page and must serve the same bytes.
    EXPECT_EQ(serve_app_file(ctx, "/index.html").body, index.body);
    // Matches the bare tag; a script tag with attributes, such as src, does not trip it.
    EXPECT_EQ(index.body.find("<script>"), std::string::npos) << "no inline script";

    std::set<std::string> hashes;
    for (std::string_view h : ctx.assets.script_hash_sources) hashes.emplace(h);
    int scripts = 0;
    for (const EmbeddedFile& f : ctx.assets.files) {
        SchemeResponse r = serve_app_file(ctx, f.path);
        ASSERT_EQ(r.status, 200) << f.path;
        // What is served must have the full size recorded for the file.
        EXPECT_EQ(r.body.size(), f.plain_size);
        if (f.path.ends_with(".js")) {
            ++scripts;
            EXPECT_EQ(r.mime, "text/javascript");
            // Each script has to be named in the index page itself; one reached only from another
            // script would fail here.
            EXPECT_NE(index.body.find(std::string(f.path)), std::string::npos) << f.path;
            // The same quoted form that build_csp takes, so it can be looked up both in the table
            // and in the finished policy.
            std::string source = "'sha256-" + sha256_base64(r.body) + "'";
            EXPECT_TRUE(hashes.contains(source)) << source;
            EXPECT_NE(ctx.csp.find(source), std::string::npos);
        }
    }
    // Guards against an empty table, with which the loop above would check nothing.
    EXPECT_GE(scripts, 1);
    // Every script's hash was found above, so equal counts mean that no hash is left over from a
    // file that is gone. Two scripts with identical content would share a hash and fail here.
    EXPECT_EQ(hashes.size(), static_cast<std::size_t>(scripts));
    EXPECT_EQ(serve_app_file(ctx, "/missing.js").status, 404);
    // %zz is not a valid percent escape; it must be answered as not found, like an unknown path.
    EXPECT_EQ(serve_app_file(ctx, "/%zz").status, 404);
}

}  // namespace
}  // namespace tarvels::shell
