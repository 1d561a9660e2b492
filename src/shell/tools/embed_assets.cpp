// Build tool: turns the front end's build output into the C++ table of embedded files.
// Each file is compressed with the `brotli` program; each script's SHA-256 becomes a
// hash source of the page's content-security policy.
// It runs at build time, outside the program, so it uses the standard library's files.
//
//     embed_assets <dist folder> <output .cpp> <brotli program>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    if (!in.good() && !in.eof()) throw std::runtime_error("cannot read " + p.string());
    return s.str();
}

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

std::string brotli(const std::string& program, const fs::path& file) {
    std::string cmd = shell_quote(program) + " --quality=11 --stdout -- " + shell_quote(file);
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run " + program);
    std::string out;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    if (::pclose(pipe) != 0) throw std::runtime_error("brotli failed on " + file.string());
    return out;
}

std::string sha256_base64(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("sha256 failed");
    }
    unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    int out = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
    return std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(out));
}

std::string mime_of(const fs::path& p) {
    std::string ext = p.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // A module script served under any other type leaves the window blank.
    if (ext == ".js" || ext == ".mjs") return "text/javascript";
    if (ext == ".html") return "text/html";
    if (ext == ".css") return "text/css";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".png") return "image/png";
    if (ext == ".webp") return "image/webp";
    if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
    if (ext == ".ico") return "image/x-icon";
    if (ext == ".json") return "application/json";
    if (ext == ".woff2") return "font/woff2";
    if (ext == ".woff") return "font/woff";
    return "application/octet-stream";
}

std::string c_literal(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size() * 4 + bytes.size() / 16);
    static const char* kDigits = "01234567";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % 40 == 0) out += i == 0 ? "\"" : "\"\n    \"";
        auto c = static_cast<unsigned char>(bytes[i]);
        out += '\\';
        out += kDigits[(c >> 6) & 7];
        out += kDigits[(c >> 3) & 7];
        out += kDigits[c & 7];
    }
    if (bytes.empty()) out += '"';
    out += '"';
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: embed_assets <dist folder> <output .cpp> <brotli program>\n";
        return 2;
    }
    try {
        const fs::path dist = argv[1];
        const fs::path output = argv[2];
        const std::string program = argv[3];

        std::vector<fs::path> files;
        for (const auto& e : fs::recursive_directory_iterator(dist)) {
            if (e.is_regular_file()) files.push_back(e.path());
        }
        std::sort(files.begin(), files.end());
        if (std::find(files.begin(), files.end(), dist / "index.html") == files.end()) {
            throw std::runtime_error("no index.html in " + dist.string());
        }

        std::ostringstream data, table, hashes;
        std::size_t n = 0;
        std::size_t scripts = 0;
        for (const auto& f : files) {
            std::string plain = read_all(f);
            std::string packed = brotli(program, f);
            std::string url = "/" + fs::relative(f, dist).generic_string();
            std::string mime = mime_of(f);
            data << "constexpr char kFile" << n << "[] =\n    " << c_literal(packed) << ";\n";
            table << "    {\"" << url << "\", \"" << mime << "\", std::string_view(kFile" << n
                  << ", " << packed.size() << "), " << plain.size() << "},\n";
            if (mime == "text/javascript") {
                hashes << "    \"'sha256-" << sha256_base64(plain) << "'\",\n";
                ++scripts;
            }
            ++n;
        }

        std::ofstream out(output, std::ios::binary | std::ios::trunc);
        out << "// Generated from the front end's build output by embed_assets. Do not edit.\n"
            << "#include \"shell/shell.h\"\n\n#include <string_view>\n\n"
            << "namespace tarvels::shell {\nnamespace {\n\n"
            << data.str() << "\nconst EmbeddedFile kFiles[] = {\n"
            << table.str() << "};\n\n";
        if (scripts > 0) {
            out << "const std::string_view kScriptHashes[] = {\n" << hashes.str() << "};\n\n";
        }
        out << "}  // namespace\n\nEmbeddedAssets embedded_assets() {\n"
            << "    return {kFiles, " << (scripts > 0 ? "kScriptHashes" : "{}") << "};\n}\n\n"
            << "}  // namespace tarvels::shell\n";
        out.close();
        if (!out) throw std::runtime_error("cannot write " + output.string());
    } catch (const std::exception& e) {
        std::cerr << "embed_assets: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
