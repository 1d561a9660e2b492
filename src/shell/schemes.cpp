// Serving the embedded page and the cover files.
#include "shell/schemes.h"

#include <brotli/decode.h>

#include "platform/path_rules.h"
#include "platform/platform.h"

namespace tarvels::shell {
namespace {

// Covers are small pictures; anything far larger is not one.
constexpr std::uint64_t kMaxCoverBytes = 64ull << 20;

// Meant for 403 and 404 only: any status but 404 gets the text "forbidden".
SchemeResponse error_response(int status) {
    return {status, "text/plain", status == 404 ? "not found" : "forbidden"};
}

// Goes by the extension alone, in either case, and never looks at the content. Shell::finish sends
// "nosniff" with it, so this type is the one that counts.
std::string_view image_mime(const std::filesystem::path& file) {
    std::string ext = file.extension().string();
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (ext == ".webp") return "image/webp";
    if (ext == ".png") return "image/png";
    if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
    return "application/octet-stream";
}

// Returns -1 for a character that is no hex digit, which percent_decode takes as a malformed
// sequence.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Decodes in one pass and never reads its own output again: "%2541" gives "%41", not "A". A '+'
// stays a '+'.
std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must exist: "%41" at i = 0 passes (2 < 3), "%4" is refused (2 >= 2).
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = hex_value(text[i + 1]);
        int lo = hex_value(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        // Skips the two digits; the loop's own step skips the '%'.
        i += 2;
    }
    return out;
}

// The decoded path is only a key into the embedded table; no file on disk is opened.
SchemeResponse serve_app_file(const AppContext& ctx, std::string_view request_path) {
    auto decoded = percent_decode(request_path);
    if (!decoded) return error_response(404);
    std::string path = decoded->empty() || *decoded == "/" ? "/index.html" : *decoded;
    const EmbeddedFile* file = ctx.find_asset(path);
    if (file == nullptr) return error_response(404);

    SchemeResponse r;
    r.mime = std::string(file->mime);
    // The decoder writes into this buffer and does not grow it, so it needs its full length
    // beforehand. `size` goes in as the capacity and comes back as the number of bytes written.
    r.body.resize(file->plain_size);
    std::size_t size = file->plain_size;
    auto result = BrotliDecoderDecompress(
        file->brotli.size(), reinterpret_cast<const std::uint8_t*>(file->brotli.data()), &size,
        reinterpret_cast<std::uint8_t*>(r.body.data()));
    // The table is built with the plain sizes, so anything else is a broken build.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != file->plain_size) {
        return error_response(404);
    }
    return r;
}

// Decodes the path, resolves it, checks that it lies in the folder, then reads it, in that order.
// Each failure gives the same 403, so the page cannot tell a missing file from one outside the
// folder.
SchemeResponse serve_cover_file(const std::filesystem::path& covers_root,
                                std::string_view request_path) {
    auto decoded = percent_decode(request_path);
    // A zero byte would end the name early in a C call, which would then see another path than the
    // one checked here.
    if (!decoded || decoded->find('\0') != std::string::npos) return error_response(403);
    // "/%2Fhome%2F…" decodes to "//home/…"; "/home/…" written plainly is accepted too.
    std::string text = std::move(*decoded);
    if (text.starts_with("//")) text.erase(0, 1);
    std::filesystem::path requested(text);
    auto& os = platform::os();
    if (!os.is_absolute(requested)) return error_response(403);

    // The check below needs the resolved path: the text alone could start with the covers folder
    // and still lead out through ".." or a link.
    auto real = os.canonical(requested);
    if (!real) return error_response(403);
    // Inside the covers folder and not the folder itself.
    auto relative = platform::path_relative_to(*real, covers_root);
    if (!relative || relative->empty()) return error_response(403);

    // Reads the resolved path, the one just checked, not the requested one. The size is compared
    // again so that no larger body is served, whatever the read does at its limit.
    auto bytes = os.read_regular_file(*real, kMaxCoverBytes, /*no_follow=*/true);
    if (!bytes || bytes->size() > kMaxCoverBytes) return error_response(403);
    return {200, std::string(image_mime(*real)), std::move(*bytes)};
}

std::string asset_url(const std::filesystem::path& file) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "asset://localhost/";
    // The unsigned type matters for bytes above 127: 0xC3 must give the indexes 12 and 3 ("%C3"),
    // where a signed char would shift to a negative one.
    for (unsigned char c : file.native()) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '_' || c == '.' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace tarvels::shell
