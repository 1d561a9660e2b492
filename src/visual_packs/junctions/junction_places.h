// The record of the places the junction engine changed: every link it made in FiveM's
// folder (as that folder was then) and every target folder it linked or moved a folder
// into. It is what tells a journal of ours from one that names someone else's folders, and
// which dangling links are ours, without reading the journals: one row per distinct place,
// so it follows the packs and FiveM folders ever used, not the number of switches.
//
// Written under the mutation lock before the journal that names the places (a crash between
// the two leaves an extra row, never a journal whose places are not recorded). A database
// that already held junction transactions when the record came in is filled once from
// their journals, on the first read.
//
// Threads: any thread; each call opens its own connection.
#pragma once

#include <filesystem>
#include <vector>

#include "db/app_state.h"
#include "lib/error.h"
#include "visual_packs/junctions/junction_journal.h"

namespace tarvels {

struct JunctionPlaces {
    std::vector<std::filesystem::path> links;    // each link made, as the journal names it
    std::vector<std::filesystem::path> targets;  // each target folder, as the journal names it
};

// Adds the links and targets of `operations` that are not recorded yet, in one SQLite
// transaction. Database on failure (nothing added then).
Status record_junction_places(const std::filesystem::path& database,
                              const std::vector<JunctionOperation>& operations);

// The whole record. On the first read after the record came in, the junction journals
// already on disk are read once and their places added (a journal that cannot be read adds
// none), in the same transaction that clears the mark. Database on failure.
Result<JunctionPlaces> load_junction_places(const AppState& state);

}  // namespace tarvels
