// The visual-pack step of an apply.
#include "visual_packs/visual_pack_step.h"

#include "lib/atomic_write.h"
#include "platform/platform.h"
#include "settings/discovery.h"
#include "settings/settings.h"
#include "visual_packs/junctions/junction_recovery.h"
#include "visual_packs/junctions/junction_switch.h"
#include "visual_packs/junctions/native_migration.h"
#include "visual_packs/visual_pack_registry.h"

namespace tarvels {

Result<std::string> apply_visual_pack_step(const AppState& state, std::string_view profile_id,
                                           std::string_view pack_id) {
    auto settings = load_settings(state.database);
    if (!settings) return fail(settings.error());
    if (!settings->fivem_data_directory) {
        return fail(AppError::validation(kFiveMDataNotConfigured));
    }
    if (!settings->visual_pack_root) return fail(AppError::validation(kPackRootNotConfigured));
    // Before anything is made: a folder that is no FiveM folder is refused here.
    auto app = fivem_application_directory(*settings->fivem_data_directory);
    if (!app) return fail(app.error());
    const std::filesystem::path& fivem_app = *app;
    const std::filesystem::path native_root = *settings->visual_pack_root / kNativeFolderName;

    // Durably: the user's folders move into it, and the native pack's row names it.
    if (Status made = create_dirs_durably(native_root); !made) return fail(made.error());
    auto native = ensure_native_pack(state.database, native_root);
    if (!native) return fail(native.error());
    auto pack = get_visual_pack(state.database, pack_id);
    if (!pack) return fail(pack.error());

    auto needed = native_migration_needed(fivem_app);
    if (!needed) return fail(needed.error());
    if (*needed) {
        auto adoption = adopt_native_folders(state, profile_id, fivem_app, native->root_path);
        if (!adoption) return fail(adoption.error());
        // Kept at once: the user's folders never go back through an apply's restore.
        auto kept = complete_junction_transaction(state, adoption->id);
        if (!kept) return fail(kept.error());
    }

    auto switched = switch_junctions(state, profile_id, fivem_app, pack->root_path);
    if (!switched) return fail(switched.error());
    return switched->id;
}

}  // namespace tarvels
