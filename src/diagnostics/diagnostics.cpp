// Assembling the diagnostics report from the settings, the transactions and the process
// list.
#include "diagnostics/diagnostics.h"

#include <filesystem>
#include <optional>

#include "launch/fivem_process.h"
#include "lib/path_safety.h"
#include "platform/platform.h"
#include "settings/discovery.h"
#include "settings/settings.h"
#include "transactions/engine.h"
#include "transactions/recovery.h"

namespace tarvels {
namespace {

namespace fs = std::filesystem;

// A set path that passes `check`; the check's error and canonical path are not needed.
template <class Check>
bool passes(const std::optional<fs::path>& path, Check check) {
    // The path is tested first, so the check never runs on an unset one.
    return path && check(*path).has_value();
}

// Absolute, then an existing directory (links followed), then an acceptable approved root.
bool visual_pack_root_usable(const std::optional<fs::path>& root) {
    if (!root) return false;
    const platform::Platform& os = platform::os();
    // A relative path would depend on the current directory, so it is refused before the disk is
    // asked.
    if (!os.is_absolute(*root)) return false;
    platform::SysResult<platform::EntryKind> kind = os.follow_kind(*root);
    // A kind that cannot be read, as for a missing folder, counts as unusable and is not reported
    // as an error.
    if (!kind || *kind != platform::EntryKind::Directory) return false;
    return validate_approved_root(*root).has_value();
}

}  // namespace

nlohmann::ordered_json diagnostics_json(const Diagnostics& report) {
    // ordered_json keeps the order of insertion, so the order of these assignments is the order of
    // the keys in the output. A plain nlohmann::json would sort them by name.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["platformSupported"] = report.platform_supported;
    out["fivemExecutableValid"] = report.fivem_executable_valid;
    out["fivemDataValid"] = report.fivem_data_valid;
    out["gtaDirectoryValid"] = report.gta_directory_valid;
    out["visualPackRootValid"] = report.visual_pack_root_valid;
    out["pendingRecovery"] = report.pending_recovery;
    out["fivemRunning"] = report.fivem_running;
    out["messages"] = report.messages;
    return out;
}

Result<Diagnostics> collect_diagnostics(const AppState& state) {
    Result<AppSettings> settings = load_settings(state.database);
    if (!settings) return fail(settings.error());

    Diagnostics report;
    // Each flag is worked out on its own, so one bad path does not hide the state of the others.
    report.fivem_executable_valid = passes(settings->fivem_executable, check_fivem_executable);
    report.fivem_data_valid = passes(settings->fivem_data_directory, check_fivem_data_directory);
    report.gta_directory_valid = passes(settings->gta_directory, check_gta_directory);
    report.visual_pack_root_valid = visual_pack_root_usable(settings->visual_pack_root);

    const TransactionManager manager =
        new_transaction_manager(clone_app_paths(state.paths), state.database.path());
    Result<std::vector<RecoveryItem>> unfinished = list_unfinished_transactions(manager);
    // Returning the error keeps an unreadable list from looking like a count of 0, which would
    // mean that no recovery is needed.
    if (!unfinished) return fail(unfinished.error());
    report.pending_recovery = unfinished->size();

    // The order of these tests fixes the order of the messages. With a valid executable, no data
    // folder and two unfinished transactions, the list holds the data message, then the recovery
    // one. The GTA directory and the visual pack root only set their flags and add no message.
    if (!report.fivem_executable_valid) report.messages.emplace_back(kDiagnosticFivemExecutable);
    if (!report.fivem_data_valid) report.messages.emplace_back(kDiagnosticFivemData);
    if (report.pending_recovery > 0) report.messages.emplace_back(kDiagnosticRecovery);

    // Without a configured FiveM.exe any FiveM process counts.
    report.fivem_running = is_fivem_running(settings->fivem_executable);
    return report;
}

}  // namespace tarvels
