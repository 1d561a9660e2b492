// FiveM detection over the platform's process list.
#include "launch/fivem_process.h"

#include "launch/executable_path.h"
#include "platform/platform.h"

namespace tarvels {
namespace {

bool equals_ascii_folded(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

}  // namespace

bool is_fivem_process_name(std::string_view name) {
    // Bytes that are not UTF-8 would become U+FFFD in a text form and could never equal an
    // ASCII name, so the raw bytes are compared directly.
    return equals_ascii_folded(name, "fivem") || equals_ascii_folded(name, "fivem.exe");
}

bool is_fivem_running(const std::optional<std::filesystem::path>& expected_executable,
                      const std::optional<LaunchedProcess>& launched) {
    for (const platform::ProcessInfo& process : platform::os().processes()) {
        if (!is_fivem_process_name(process.name)) continue;
        if (!expected_executable) return true;
        if (process.executable && same_executable_path(*process.executable, *expected_executable)) {
            return true;
        }
        if (launched && process.pid > 0 &&
            static_cast<std::uint32_t>(process.pid) == launched->pid &&
            process.started == launched->started) {
            return true;
        }
    }
    return false;
}

std::optional<LaunchedProcess> running_process(std::uint32_t pid) {
    for (const platform::ProcessInfo& process : platform::os().processes()) {
        if (process.pid <= 0 || static_cast<std::uint32_t>(process.pid) != pid) continue;
        if (!process.started) return std::nullopt;
        return LaunchedProcess{pid, *process.started};
    }
    return std::nullopt;
}

}  // namespace tarvels
