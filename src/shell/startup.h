// The setup step of start-up, without any window: resolve the data folder, create its
// folders, open and migrate the database, start the daily log and make it the default.
// The shell runs it on the main thread after creating the window and before serving any
// call of the page.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/app_state.h"
#include "lib/app_paths.h"
#include "lib/error.h"
#include "support/log.h"

namespace tarvels::shell {

inline constexpr std::string_view kLogPrefix = "tarvels.log";

// What setup places in the managed state: the log writer's guard first, then the state.
struct SetupResult {
    LogGuard log;
    AppState state;
};

struct SetupFailure {
    enum class Kind {
        DataFolder,  // the roaming application-data folder cannot be resolved
        App,         // a folder of the layout or the database: `error`
        Log,         // the log writer could not start: end at once with `text`
    };
    Kind kind;
    std::optional<AppError> error;
    std::string text;
};

// Runs the steps in order; the first failure ends it. Folders created before a failure
// stay in place.
std::expected<SetupResult, SetupFailure> run_setup(std::string_view identity = kAppIdentity);

// The message the program ends with after a failed setup: the start-up failure text with
// the error's English display text, or the logging facility's own message.
std::string setup_failure_message(const SetupFailure& failure);

}  // namespace tarvels::shell
