// Links the program made in FiveM's folder, recognised even after their target folder was
// deleted, and the native pack's root that a restore falls back to. A junction into a
// deleted pack folder probes as missing, yet its entry still occupies the link's place:
// creating anything there fails. Such a link is ours when it is absolute and points into
// the configured visual-pack root or into the root of a registered pack (the native one
// included), or at a folder the engine recorded as a junction's target (junction_places.h:
// a pack removed from the list and then deleted); only then may the engine clear it.
//
// Threads: any thread; reads the settings and the `visual_packs` rows on its own
// connection. clear_dangling_managed_link is a change and runs under the mutation lock.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "db/app_state.h"
#include "lib/error.h"

namespace tarvels {

struct ManagedRoots {
    // The configured visual-pack root and every registered pack's root.
    std::vector<std::filesystem::path> roots;
    // Every registered pack's root, the native one included.
    std::vector<std::filesystem::path> packs;
    // The root of the native pack, when it is registered.
    std::optional<std::filesystem::path> native;
    // Every target folder the engine recorded (junction_places.h).
    std::vector<std::filesystem::path> made;
    // Every link the engine recorded, in FiveM's folder as it was then.
    std::vector<std::filesystem::path> links;
};

// Reads the settings, the registered packs and the record of the places the engine changed;
// no journal (but the record's one-time fill). Settings that cannot be read add no root.
// Database on failure.
Result<ManagedRoots> load_managed_roots(const AppState& state);

// The same, read on first use only: most switches and restores never meet a dangling link
// nor a deleted pack folder. Lives within one operation.
class LazyManagedRoots {
  public:
    explicit LazyManagedRoots(const AppState& state) : state_(state) {}
    Result<const ManagedRoots*> get();

  private:
    const AppState& state_;
    std::optional<ManagedRoots> roots_;
};

// Something is at `link` (its own metadata reads), but it is a link that does not resolve.
bool is_dangling_link(const std::filesystem::path& link);

// A dangling absolute link whose stored target lies inside one of the roots (component by
// component on the raw path) or is one of the recorded targets.
bool is_dangling_managed_link(const std::filesystem::path& link, const ManagedRoots& roots);

// Whether a link to `target` was one of ours: `target` lies inside a registered pack's root
// or is a folder the engine recorded as a junction's target. A folder merely inside the configured
// visual-pack root is not enough: the user may keep links of their own there.
bool is_our_link_target(const std::filesystem::path& target, const ManagedRoots& roots);

// Clears our dangling link at `link` (only the name goes: there is no folder behind it).
// True when nothing is left there (also when there was nothing); false when something else
// is there, which stays. The roots' read errors; Junction with the system's text when the
// link cannot be removed.
Result<bool> clear_dangling_managed_link(const std::filesystem::path& link,
                                         LazyManagedRoots& roots);

}  // namespace tarvels
