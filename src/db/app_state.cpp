// The application state's copy.
#include "db/app_state.h"

namespace tarvels {

AppState clone_app_state(const AppState& state) {
    return state;
}

}  // namespace tarvels
