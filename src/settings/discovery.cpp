// Discovery of the standard FiveM and game folders, and the three game-path checks.
#include "settings/discovery.h"

#include <string_view>
#include <utility>

#include "lib/path_safety.h"
#include "platform/platform.h"
#include "support/path_text.h"

namespace tarvels {
namespace {

namespace fs = std::filesystem;
using platform::EntryKind;

// Existence with links followed. A probe that fails (no permission, a loop) counts as
// absent: the checks then say "not found" instead of guessing.
bool has_kind(const fs::path& p, EntryKind wanted) {
    auto kind = platform::os().follow_kind(p);
    return kind && *kind == wanted;
}
bool is_file(const fs::path& p) {
    return has_kind(p, EntryKind::RegularFile);
}
bool is_folder(const fs::path& p) {
    return has_kind(p, EntryKind::Directory);
}

bool is_absolute(const fs::path& p) {
    return platform::os().is_absolute(p);
}
bool is_network_form(const fs::path& p) {
    // Any form other than Local counts as a network form, so a value added to PathForm is refused
    // until it is allowed here.
    return platform::os().path_form(p) != platform::PathForm::Local;
}

// Byte comparison folding only the ASCII letters, as the names are written on Windows.
bool equals_ascii_ci(std::string_view a, std::string_view b) {
    // Equal lengths are also what keeps b[i] inside `b` in the loop below.
    if (a.size() != b.size()) return false;
    // Bytes are taken as unsigned and those outside A to Z pass unchanged, so an accented letter
    // matches only the very same bytes.
    auto fold = [](unsigned char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
    };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

bool named_fivem_exe(const fs::path& p) {
    // Only the last component is compared. A path that ends in a separator has an empty file name
    // and does not match.
    return equals_ascii_ci(p.filename().native(), "fivem.exe");
}

bool named_gta_exe(const fs::path& p) {
    // Copied, because filename() returns a temporary and a view of it would dangle by the second
    // comparison.
    const std::string name = p.filename().native();
    return equals_ascii_ci(name, "gta5.exe") || equals_ascii_ci(name, "playgtav.exe");
}

nlohmann::ordered_json path_json(const std::optional<fs::path>& p) {
    // The text is for the reply only: bytes that are no valid text may be replaced in it, so it
    // must not be turned back into a path.
    if (!p) return nullptr;
    return path_text_lossy(*p);
}

}  // namespace

// The message is derived from `valid`, so an item built here cannot contradict itself.
DiscoveryItem discovery_item(std::string kind, std::filesystem::path path, bool valid,
                             std::string source) {
    return DiscoveryItem{std::move(kind), std::move(path), valid, std::move(source),
                         valid ? kDetected : kNotFound};
}

// Candidates are listed even when nothing is there, with valid false. An unset variable adds no
// item at all: without ProgramFiles the gta list is empty, with it the list has exactly three
// items.
DiscoveryReport refresh_discovery() {
    DiscoveryReport report;
    auto& os = platform::os();
    if (auto local = os.windows_env("LOCALAPPDATA")) {
        const fs::path folder = fs::path(*local) / "FiveM";
        const fs::path exe = folder / "FiveM.exe";
        report.fivem.push_back(discovery_item("fivem", exe, is_file(exe), "LOCALAPPDATA"));
        // The item names the FiveM folder; its FiveM.app is what proves the install.
        report.citizenfx.push_back(discovery_item(
            "fivem_data", folder, is_folder(folder / kFivemAppFolderName), "LOCALAPPDATA"));
    }
    if (auto programs = os.windows_env("ProgramFiles")) {
        const fs::path base(*programs);
        // The loop does not stop at the first hit, so two installed copies are both reported, in
        // this fixed order.
        for (const fs::path& folder :
             {base / "Rockstar Games" / "Grand Theft Auto V", base / "Epic Games" / "GTAV",
              base / "Steam" / "steamapps" / "common" / "Grand Theft Auto V"}) {
            report.gta.push_back(
                discovery_item("gta", folder, is_file(folder / "GTA5.exe"), "standard_path"));
        }
    }
    return report;
}

nlohmann::ordered_json to_reply_json(const DiscoveryItem& item) {
    return nlohmann::ordered_json{{"kind", item.kind},
                                  {"path", path_json(item.path)},
                                  {"valid", item.valid},
                                  {"source", item.source},
                                  {"message", item.message}};
}

nlohmann::ordered_json to_reply_json(const DiscoveryReport& report) {
    // An empty list becomes [] rather than null, so each of the three keys holds an array.
    auto list = [](const std::vector<DiscoveryItem>& items) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const DiscoveryItem& item : items) out.push_back(to_reply_json(item));
        return out;
    };
    return nlohmann::ordered_json{{"supportedPlatform", report.supported_platform},
                                  {"fivem", list(report.fivem)},
                                  {"gta", list(report.gta)},
                                  {"citizenfx", list(report.citizenfx)}};
}

Result<std::filesystem::path> check_fivem_executable(const std::filesystem::path& path) {
    // The absolute test comes first and cuts the probe short, so a relative path is never looked
    // up against the working directory.
    if (!is_absolute(path) || !is_file(path)) return fail(AppError::validation(kFivemExeNotFound));
    if (is_network_form(path)) return fail(AppError::path(kPathNetwork));
    // Judges the name as entered, before links are resolved: a link FiveM.exe to launcher.exe
    // passes here and is refused by the second name check below.
    if (!named_fivem_exe(path)) return fail(AppError::validation(kFivemExeWrongName));
    auto canonical = validate_approved_root(path);
    if (!canonical) return canonical;
    // A FiveM.exe that is a link to a file of another name would be stored under that
    // name, and the same check before each launch would then refuse the stored path.
    if (!named_fivem_exe(*canonical)) return fail(AppError::validation(kFivemExeWrongName));
    return canonical;
}

Result<std::filesystem::path> check_fivem_data_directory(const std::filesystem::path& path) {
    if (!is_absolute(path) || !is_folder(path)) return fail(AppError::validation(kFolderNotFound));
    if (is_network_form(path)) return fail(AppError::path(kPathNetwork));
    // Called only for its refusal. The folder it finds is dropped and the entered one is returned,
    // so callers that need the application folder must ask again.
    if (auto app = fivem_application_directory(path); !app) return fail(app.error());
    return validate_approved_root(path);
}

Result<std::filesystem::path> fivem_application_directory(const std::filesystem::path& setting) {
    // Exact names: the file system's own case rules decide.
    fs::path app = setting / kFivemAppFolderName;
    // The subfolder wins over the markers. With FiveM.app inside, the setting "FiveM" gives
    // "FiveM/FiveM.app"; a setting that is itself the application folder, holding "data" or
    // CitizenFX.ini, is returned unchanged.
    if (is_folder(app)) return app;
    if (is_folder(setting / "data") || is_file(setting / "CitizenFX.ini")) return setting;
    return fail(AppError::validation(kFivemMarkersMissing));
}

Result<std::filesystem::path> check_gta_directory(const std::filesystem::path& path) {
    fs::path folder = path;
    // Accepts the game's program as well as its folder, and reduces the program to its folder. A
    // path that does not exist skips this block, so a mistyped "GTA5.exe" is reported as a missing
    // folder.
    if (is_file(path)) {
        if (!is_absolute(path)) return fail(AppError::validation(kGtaExeNotFound));
        if (is_network_form(path)) return fail(AppError::path(kPathNetwork));
        if (!named_gta_exe(path)) return fail(AppError::validation(kGtaExeWrongName));
        folder = path.parent_path();
        if (folder.empty()) return fail(AppError::validation(kGtaExeFolderMissing));
    }
    if (!is_absolute(folder) || !is_folder(folder)) {
        return fail(AppError::validation(kFolderNotFound));
    }
    // Needed again for a path entered as a folder, which has not been through the block above.
    if (is_network_form(folder)) return fail(AppError::path(kPathNetwork));
    // These names are probed as spelled, so the file system's case rules apply, unlike in
    // named_gta_exe. Either program is enough here, while refresh_discovery looks for GTA5.exe
    // alone.
    if (!is_file(folder / "GTA5.exe") && !is_file(folder / "PlayGTAV.exe")) {
        return fail(AppError::validation(kGtaFolderWithoutExe));
    }
    return validate_approved_root(folder);
}

}  // namespace tarvels
