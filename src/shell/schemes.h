// What the two URI schemes answer, without any window: the page's own files from the
// embedded table (tarvels://localhost/…) and cover files from the data folder's covers
// folder (asset://localhost/<percent-encoded absolute path>).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app_config.h"

namespace tarvels::shell {

struct SchemeResponse {
    int status = 200;  // 200, 403 or 404
    std::string mime;
    std::string body;
};

// Decodes %XX sequences; nullopt for a malformed sequence.
std::optional<std::string> percent_decode(std::string_view text);

// The page's file for a request path ("/" is "/index.html"), decompressed.
SchemeResponse serve_app_file(const AppContext& ctx, std::string_view request_path);

// The file named by an asset request path, served only when its real path lies inside
// `covers_root` (canonical). Everything else, links leading out included, is a 403.
SchemeResponse serve_cover_file(const std::filesystem::path& covers_root,
                                std::string_view request_path);

// The address the page uses for a local file.
std::string asset_url(const std::filesystem::path& file);

}  // namespace tarvels::shell
