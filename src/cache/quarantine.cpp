// Quarantine, restore and deletion of FiveM cache folders. Moves are renames that never
// replace anything (a cache on another volume fails, it is never copied); probes start
// with lstat; removals walk bottom-up with unlink and rmdir, so a link is removed as the
// link itself and never followed.
#include "cache/quarantine.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cache/cache_inspection.h"
#include "platform/path_rules.h"
#include "platform/platform.h"
#include "settings/settings.h"
#include "support/log.h"
#include "support/path_text.h"
#include "support/uuid.h"

namespace tarvels::cache {
namespace {

namespace fs = std::filesystem;
using platform::EntryKind;

constexpr const char* kPayloadName = "payload";

// Ids come back from the page in any standard UUID form, but the URN only with its
// lower-case prefix.
bool is_quarantine_id(std::string_view text) {
    if (!parse_uuid(text)) return false;
    constexpr std::string_view kUrnPrefix = "urn:uuid:";
    if (text.size() == kUrnPrefix.size() + 36) return text.starts_with(kUrnPrefix);
    return true;
}

// The folder that holds the stored path, or nullopt for a path without one (empty, a root,
// a bare name). A trailing separator does not make the path its own parent.
std::optional<fs::path> entry_folder_of(const fs::path& stored) {
    fs::path p = stored;
    while (p.has_relative_path() && !p.has_filename()) p = p.parent_path();
    if (!p.has_relative_path()) return std::nullopt;
    fs::path parent = p.parent_path();
    if (parent.empty()) return std::nullopt;
    return parent;
}

// Removes a tree bottom-up without following any link: a link or any other non-folder is
// unlinked, a folder emptied and then removed with rmdir. A folder swapped for a link
// meanwhile makes its listing or its rmdir fail. Stops at the first failure; what was not
// reached stays.
platform::SysStatus remove_tree(const fs::path& root) {
    platform::Platform& os = platform::os();
    auto kind = os.entry_kind(root);
    if (!kind) return std::unexpected(kind.error());
    if (*kind == EntryKind::Missing) {
        return std::unexpected(platform::SysError{"lstat", root.string(), ENOENT});
    }
    if (*kind != EntryKind::Directory) return os.remove_file(root);

    struct Level {
        fs::path dir;
        std::vector<std::string> names;
    };
    auto names = os.list_dir(root);
    if (!names) return std::unexpected(names.error());
    std::vector<Level> levels;
    levels.push_back(Level{root, std::move(*names)});
    while (!levels.empty()) {
        if (levels.back().names.empty()) {
            if (auto removed = os.remove_empty_dir(levels.back().dir); !removed) return removed;
            levels.pop_back();
            continue;
        }
        fs::path child = levels.back().dir / levels.back().names.back();
        levels.back().names.pop_back();
        auto child_kind = os.entry_kind(child);
        if (!child_kind) return std::unexpected(child_kind.error());
        if (*child_kind == EntryKind::Missing) continue;  // gone meanwhile
        if (*child_kind == EntryKind::Directory) {
            auto child_names = os.list_dir(child);
            if (!child_names) return std::unexpected(child_names.error());
            levels.push_back(Level{std::move(child), std::move(*child_names)});
        } else if (auto removed = os.remove_file(child); !removed) {
            return removed;
        }
    }
    return {};
}

// Puts a moved cache folder back after a later step failed. Nothing here is reported to
// the caller, whose error is the failed step's; a payload that cannot go back stays in its
// entry folder (without a row) and is named in the log.
void undo_move(const fs::path& payload, const fs::path& source, const fs::path& entry_folder) {
    if (auto back = platform::os().move_no_replace(payload, source); !back) {
        log_warn("cache quarantine undo left the cache in the quarantine",
                 {{"payload", payload}, {"source", source}, {"error", back.error().text()}});
        return;
    }
    if (auto removed = remove_tree(entry_folder); !removed) {
        log_warn("cache quarantine undo could not remove the entry folder",
                 {{"folder", entry_folder}, {"error", removed.error().text()}});
    }
}

// Flushes each folder in turn, so that the moves and creations in them outlive a power loss
// before a row records them: a row naming a payload the disk did not keep could never be
// restored.
platform::SysStatus flush_folders(std::initializer_list<fs::path> folders) {
    for (const fs::path& folder : folders) {
        if (auto synced = platform::os().sync_dir(folder); !synced) return synced;
    }
    return {};
}

// The stored original folder was canonical when the cache was taken from it, so a parent
// that no longer canonicalises to itself has a link on the way: the payload would move
// through it. The row decides where a cache goes back, not the settings, so a cache taken
// from an earlier FiveM folder returns there. A missing parent is Io, as the move's would be.
Status check_original_parent(const fs::path& original) {
    const fs::path parent = original.parent_path();
    auto canonical = platform::os().canonical(parent);
    if (!canonical) return fail(io_error(canonical.error()));
    if (*canonical != parent) return fail(AppError::path(kCacheLinkRefused));
    return {};
}

// Rejects ids that are not UUIDs, unknown ids and entries that are no longer active.
Result<QuarantineEntry> load_active_entry(const AppState& state, std::string_view id,
                                          const char* not_active) {
    if (!is_quarantine_id(id)) return fail(AppError::validation(kQuarantineInvalidId));
    auto entry = load_quarantine_entry(state, id);
    if (!entry) return fail(entry.error());
    if (entry->restored_at || entry->deleted_at) return fail(AppError::validation(not_active));
    return entry;
}

}  // namespace

Result<QuarantineEntry> quarantine_category(const AppState& state, const fs::path& setting,
                                            std::string_view category, const Clock& clock) {
    platform::Platform& os = platform::os();
    auto app = cache_application_folder(setting);
    if (!app) return fail(app.error());
    const CacheCategoryDef* def = find_cache_category(category);
    if (def == nullptr) return fail(AppError::validation(kQuarantineUnknownCategory));
    const fs::path source = category_folder(*app, *def);
    auto followed = os.follow_kind(source);
    if (!followed || *followed != EntryKind::Directory) {
        return fail(AppError::validation(kQuarantineNothingToMove));
    }
    // Refuses a source that is a link, and any link or special entry inside it.
    auto size = cache_tree_size(source);
    if (!size) return fail(size.error());

    const std::string id = new_uuid_v7();
    const fs::path entry_folder = state.paths.quarantine / id;
    const fs::path payload = entry_folder / kPayloadName;
    // The restore moves the payload back to the stored text: a path that the text could
    // not hold exactly would send the cache somewhere else.
    std::optional<std::string> source_text = path_text_strict(source);
    std::optional<std::string> payload_text = path_text_strict(payload);
    if (!source_text || !payload_text) {
        return fail(AppError::io("cache or quarantine path is not valid UTF-8", EILSEQ));
    }

    if (auto made = os.create_dirs(state.paths.quarantine); !made) {
        return fail(io_error(made.error()));
    }
    if (auto made = os.create_dir_exclusive(entry_folder); !made) {
        return fail(io_error(made.error()));
    }
    // The entry folder is made durable before the cache moves into it: a move flushed into
    // a folder that a power loss then takes would take the cache along.
    if (auto flushed = flush_folders({state.paths.quarantine}); !flushed) {
        (void)os.remove_empty_dir(entry_folder);
        return fail(io_error(flushed.error()));
    }
    if (auto moved = os.move_no_replace(source, payload); !moved) {
        if (auto removed = remove_tree(entry_folder); !removed) {
            log_warn("cache quarantine could not remove its entry folder",
                     {{"folder", entry_folder}, {"error", removed.error().text()}});
        }
        return fail(io_error(moved.error()));
    }
    // FiveM expects its folder to be there.
    if (auto made = os.create_dirs(source); !made) {
        undo_move(payload, source, entry_folder);
        return fail(io_error(made.error()));
    }
    if (auto flushed = flush_folders({entry_folder, source.parent_path()}); !flushed) {
        (void)os.remove_empty_dir(source);
        undo_move(payload, source, entry_folder);
        return fail(io_error(flushed.error()));
    }
    NewQuarantineRow row{
        id,
        std::string(category),
        *std::move(source_text),
        *std::move(payload_text),
        static_cast<std::int64_t>(std::min<std::uint64_t>(
            *size, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))),
        now_rfc3339(clock),
    };
    if (auto inserted = insert_quarantine_row(state.database, row); !inserted) {
        (void)os.remove_empty_dir(source);  // fails, and so keeps it, once FiveM wrote into it
        undo_move(payload, source, entry_folder);
        return fail(inserted.error());
    }
    return load_quarantine_entry(state, id);
}

Result<QuarantineEntry> load_quarantine_entry(const AppState& state, std::string_view id) {
    auto rows = list_quarantine_rows(state.database);
    if (!rows) return fail(rows.error());
    for (QuarantineEntry& row : *rows) {
        if (row.id == id) return std::move(row);
    }
    return fail(AppError::validation(kQuarantineNotFound));
}

Status check_quarantine_path(const fs::path& quarantine_folder, const fs::path& stored) {
    platform::Platform& os = platform::os();
    auto root = os.canonical(quarantine_folder);
    if (!root) return fail(io_error(root.error()));
    std::optional<fs::path> parent = entry_folder_of(stored);
    if (!parent) return fail(AppError::path(kQuarantineInvalidPath));
    auto canonical_parent = os.canonical(*parent);
    if (!canonical_parent) return fail(io_error(canonical_parent.error()));
    // Strictly inside: an entry folder equal to the quarantine folder would make a
    // deletion take every other entry with it.
    std::optional<fs::path> relative = platform::path_relative_to(*canonical_parent, *root);
    if (!relative || relative->empty()) return fail(AppError::path(kQuarantineOutside));
    return {};
}

Result<QuarantineEntry> restore_quarantined(const AppState& state, std::string_view id,
                                            const Clock& clock) {
    platform::Platform& os = platform::os();
    auto entry = load_active_entry(state, id, kQuarantineNotRestorable);
    if (!entry) return fail(entry.error());
    auto paths = quarantine_paths_by_id(state.database, id);
    if (!paths) return fail(paths.error());
    const fs::path payload(paths->quarantine_path);
    const fs::path original(paths->original_path);
    if (auto inside = check_quarantine_path(state.paths.quarantine, payload); !inside) {
        return fail(inside.error());
    }
    // The payload must still be a plain folder with no link or special entry in it.
    if (auto size = cache_tree_size(payload); !size) return fail(size.error());
    if (auto way = check_original_parent(original); !way) return fail(way.error());

    auto followed = os.follow_kind(original);
    if (followed && *followed != EntryKind::Missing) {
        if (auto plain = require_plain_directory(original); !plain) return fail(plain.error());
        {
            auto listing = os.open_dir(original);
            if (!listing) return fail(io_error(listing.error()));
            auto first = (*listing)->next();
            if (!first) return fail(io_error(first.error()));
            // FiveM wrote a new cache meanwhile: never overwrite it.
            if (*first) return fail(AppError::recovery(kQuarantineCacheRecreated));
        }
        if (auto removed = os.remove_empty_dir(original); !removed) {
            return fail(io_error(removed.error()));
        }
    }
    if (auto moved = os.move_no_replace(payload, original); !moved) {
        return fail(io_error(moved.error()));
    }
    if (auto flushed = flush_folders({original.parent_path(), payload.parent_path()}); !flushed) {
        return fail(io_error(flushed.error()));
    }
    if (auto marked = mark_quarantine_restored(state.database, id, now_rfc3339(clock)); !marked) {
        return fail(marked.error());
    }
    return load_quarantine_entry(state, id);
}

Result<QuarantineEntry> delete_quarantined(const AppState& state, std::string_view id,
                                           const Clock& clock) {
    auto entry = load_active_entry(state, id, kQuarantineAlreadyFinal);
    if (!entry) return fail(entry.error());
    auto paths = quarantine_paths_by_id(state.database, id);
    if (!paths) return fail(paths.error());
    const fs::path payload(paths->quarantine_path);
    if (auto inside = check_quarantine_path(state.paths.quarantine, payload); !inside) {
        return fail(inside.error());
    }
    // A payload removed by hand leaves nothing to delete; the entry is still finalised.
    auto followed = platform::os().follow_kind(payload);
    if (followed && *followed != EntryKind::Missing) {
        if (auto size = cache_tree_size(payload); !size) return fail(size.error());
        if (auto removed = remove_tree(*entry_folder_of(payload)); !removed) {
            return fail(io_error(removed.error()));
        }
    }
    if (auto marked = mark_quarantine_deleted(state.database, id, now_rfc3339(clock)); !marked) {
        return fail(marked.error());
    }
    return load_quarantine_entry(state, id);
}

Result<QuarantineEntry> quarantine_cache(const AppState& state, std::string_view category,
                                         const Clock& clock) {
    auto settings = load_settings(state.database);
    if (!settings) return fail(settings.error());
    if (!settings->fivem_data_directory) {
        return fail(AppError::validation(kCacheDataFolderRequired));
    }
    return quarantine_category(state, *settings->fivem_data_directory, category, clock);
}

Result<std::vector<QuarantineEntry>> list_quarantine(const AppState& state) {
    return list_quarantine_rows(state.database);
}

}  // namespace tarvels::cache
