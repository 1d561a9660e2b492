// The application state that every command borrows: the data folder's paths and the
// database file. One exists per process, owned by the shell from the end of start-up.
#pragma once

#include "db/database.h"
#include "lib/app_paths.h"

namespace tarvels {

struct AppState {
    AppPaths paths;
    DatabaseFile database;
};

AppState clone_app_state(const AppState& state);

}  // namespace tarvels
