// The setup step.
#include "shell/startup.h"

#include "db/database.h"
#include "platform/platform.h"

namespace tarvels::shell {

// Turns an identity name into the paths, open database and running log that the shell starts with.
// Each step feeds the next: the paths built under the roaming folder locate both the database and
// the logs. A failure comes back as a kind with either `error` or `text` filled in, and
// setup_failure_message chooses which of the two to read by that kind.
std::expected<SetupResult, SetupFailure> run_setup(std::string_view identity) {
    auto roaming = platform::os().roaming_app_data();
    if (!roaming) {
        return std::unexpected(SetupFailure{
            SetupFailure::Kind::DataFolder, std::nullopt,
            "the roaming application-data folder cannot be resolved (neither XDG_DATA_HOME "
            "nor HOME is usable)"});
    }
    auto paths = build_app_paths(*roaming / identity);
    if (!paths) {
        return std::unexpected(SetupFailure{SetupFailure::Kind::App, paths.error(), {}});
    }
    auto database = open_database(paths->database);
    if (!database) {
        return std::unexpected(SetupFailure{SetupFailure::Kind::App, database.error(), {}});
    }
    auto log = start_daily_log(paths->logs, kLogPrefix);
    if (!log) {
        return std::unexpected(SetupFailure{SetupFailure::Kind::Log, std::nullopt, log.error()});
    }
    // A default logger already in place (a test that ran setup before) is kept.
    (void)install_default_logger(log->logger());
    // `paths` is moved from only here, since opening the database and starting the log both still
    // read it.
    return SetupResult{std::move(*log), AppState{std::move(*paths), std::move(*database)}};
}

std::string setup_failure_message(const SetupFailure& failure) {
    switch (failure.kind) {
        case SetupFailure::Kind::App:
            // Dereferences `error` without a check, so a failure of kind App must carry one.
            return "Tarvels could not start: " + display_text(*failure.error);
        case SetupFailure::Kind::DataFolder:
            return "Tarvels could not start: " + failure.text;
        case SetupFailure::Kind::Log:
            return "Tarvels could not start its log: " + failure.text;
    }
    return "Tarvels could not start";
}

}  // namespace tarvels::shell
