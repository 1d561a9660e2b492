// Session, keep and rollback of junction transactions.
#include "visual_packs/junctions/junction_recovery.h"

#include <errno.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/path_safety.h"
#include "platform/path_rules.h"
#include "platform/platform.h"
#include "settings/discovery.h"
#include "settings/settings.h"
#include "support/log.h"
#include "support/uuid.h"
#include "transactions/engine.h"
#include "transactions/journal.h"
#include "transactions/mutation_lock.h"
#include "transactions/records.h"
#include "transactions/status.h"
#include "visual_packs/junctions/junction_primitives.h"
#include "visual_packs/junctions/junction_switch.h"
#include "visual_packs/junctions/managed_links.h"

namespace tarvels {
namespace {

using platform::EntryKind;

struct Loaded {
    JunctionJournal journal;
    std::filesystem::path path;
};

// Only the id form the engine writes can name a journal; any other text names none, so it
// never becomes a path.
Result<Loaded> load_journal(const AppState& state, std::string_view id) {
    if (!parse_uuid(id)) {
        return fail(AppError::io("no junction journal for id " + std::string(id), ENOENT));
    }
    Loaded loaded;
    loaded.path = junction_journal_path(state.paths.recovery, id);
    auto journal = read_junction_journal(loaded.path);
    if (!journal) return fail(journal.error());
    loaded.journal = std::move(*journal);
    return loaded;
}

Result<JunctionJournal> move_status(const AppState& state, std::string_view id,
                                    bool (*accepted)(const JunctionJournal&), const char* refusal,
                                    TransactionStatus next, const char* step) {
    auto scope = enter_mutation_scope();
    if (!scope) return fail(scope.error());
    auto loaded = load_journal(state, id);
    if (!loaded) return fail(loaded.error());
    JunctionJournal& journal = loaded->journal;
    if (journal.id != id || journal.schema_version != 1 || !accepted(journal)) {
        return fail(AppError::transaction(refusal));
    }
    journal.status = next;
    journal.current_step = step;
    if (Status s = save_junction_journal(state, journal, loaded->path); !s) return fail(s.error());
    return journal;
}

// Whether the entry at `p` exists at all (its own metadata can be read).
bool entry_present(const std::filesystem::path& p) {
    auto kind = platform::os().entry_kind(p);
    return kind && *kind != EntryKind::Missing;
}

bool is_real_directory(const std::filesystem::path& p) {
    auto kind = platform::os().entry_kind(p);
    return kind && *kind == EntryKind::Directory;
}

// What a rollback needs beyond the journal: the roots that tell the program's own dangling
// links, and the native pack.
using RestoreContext = LazyManagedRoots;

// Whether `state` is the junction that `op` made. A target that cannot be resolved (its
// pack folder deleted) is not where the link points, since a junction state resolves.
bool holds_operation_junction(const JunctionOperation& op, const JunctionState& state) {
    if (state.kind != JunctionStateKind::Junction) return false;
    auto target = platform::os().canonical(op.target);
    return target && paths_equal_ignore_case(state.target, *target);
}

bool folder_exists(const std::filesystem::path& p) {
    auto kind = platform::os().follow_kind(p);
    return kind && *kind == EntryKind::Directory;
}

// Where putting back a previous link points: its recorded target while that folder exists.
// When it is gone and the link was one of ours (into a pack, since deleted), it cannot come
// back; the native pack's folder of the same name takes its place, so that FiveM finds the
// user's own content rather than nothing, and nothing is put back when the native pack has
// none (nullopt). Anyone else's link goes back as it was, pointing where it did: the user's
// own link to a drive not plugged in is theirs to keep.
Result<std::optional<std::filesystem::path>> previous_junction_target(const JunctionOperation& op,
                                                                      RestoreContext& ctx) {
    using Target = std::optional<std::filesystem::path>;
    if (folder_exists(op.previous.target)) return Target(op.previous.target);
    auto roots = ctx.get();
    if (!roots) return fail(roots.error());
    if (!is_our_link_target(op.previous.target, **roots)) return Target(op.previous.target);
    if (!(*roots)->native) return Target();
    std::filesystem::path native = *(*roots)->native / op.link.filename();
    if (folder_exists(native)) return Target(std::move(native));
    return Target();
}

// Whether `link` is a link that does not resolve and whose stored text is `target`.
bool is_dangling_link_to(const std::filesystem::path& link, const std::filesystem::path& target) {
    if (!is_dangling_link(link)) return false;
    auto text = platform::os().read_link(link);
    return text && *text == target;
}

// Whether the link already holds what undoing `op` puts back: an interruption between the
// undo and the save of its flag leaves exactly that, and it is nothing to overwrite.
Result<bool> holds_restored_state(const JunctionOperation& op, const JunctionState& state,
                                  RestoreContext& ctx) {
    if (op.moved_to_target) {
        const bool real_folder = state.kind == JunctionStateKind::EmptyDirectory ||
                                 state.kind == JunctionStateKind::NonEmptyDirectory;
        return real_folder && !entry_present(op.target);
    }
    switch (op.previous.kind) {
        case JunctionStateKind::Junction: {
            auto back = previous_junction_target(op, ctx);
            if (!back) return fail(back.error());
            if (!*back) return false;
            if (state.kind == JunctionStateKind::Missing) {
                return !folder_exists(**back) && is_dangling_link_to(op.link, **back);
            }
            if (state.kind != JunctionStateKind::Junction) return false;
            auto canonical = platform::os().canonical(**back);
            return canonical && paths_equal_ignore_case(state.target, *canonical);
        }
        case JunctionStateKind::EmptyDirectory:
            return state.kind == JunctionStateKind::EmptyDirectory;
        default:
            return false;
    }
}

// Makes the recorded previous state again at a link that holds nothing.
Status put_back_previous(const JunctionOperation& op, RestoreContext& ctx) {
    switch (op.previous.kind) {
        case JunctionStateKind::Missing:
            return {};
        case JunctionStateKind::Junction: {
            auto back = previous_junction_target(op, ctx);
            if (!back) return fail(back.error());
            if (!*back) return {};
            if (folder_exists(**back)) return make_junction(**back, op.link);
            // The user's link as it was, still pointing at a folder that is not there.
            if (auto made = platform::os().make_junction(**back, op.link); !made) {
                return fail(io_error(made.error()));
            }
            return {};
        }
        case JunctionStateKind::EmptyDirectory:
            if (auto made = platform::os().create_dir_exclusive(op.link); !made) {
                return fail(io_error(made.error()));
            }
            return {};
        default:
            return fail(AppError::recovery(kPreviousStateNotRestorable));
    }
}

// Moves a migrated folder back to its place, which must be free.
Status move_folder_back(const JunctionOperation& op) {
    if (entry_present(op.link)) return fail(AppError::recovery(kNativeFolderRecreated));
    if (auto moved = platform::os().move_no_replace(op.target, op.link); !moved) {
        return fail(io_error(moved.error()));
    }
    return {};
}

// Undoes one operation flagged as changed; one found already undone is left as it is.
Status undo_operation(const JunctionOperation& op, RestoreContext& ctx) {
    auto state = probe_junction_state(op.link);
    if (!state) return fail(state.error());
    if (state->kind == JunctionStateKind::Missing) {
        auto restored = holds_restored_state(op, *state, ctx);
        if (!restored) return fail(restored.error());
        if (*restored) return {};
        auto cleared = clear_dangling_managed_link(op.link, ctx);
        if (!cleared) return fail(cleared.error());
        // Someone else's link where a migrated folder goes back: the move refuses below.
        if (!*cleared && !op.moved_to_target) {
            return fail(AppError::recovery(kJunctionChangedAfterCrash));
        }
    } else {
        if (!holds_operation_junction(op, *state)) {
            auto restored = holds_restored_state(op, *state, ctx);
            if (!restored) return fail(restored.error());
            if (*restored) return {};
            return fail(AppError::recovery(kJunctionChangedAfterCrash));
        }
        // Read what the put-back needs before the junction goes, so that a failed read
        // never leaves the link empty.
        if (op.previous.kind == JunctionStateKind::Junction) {
            if (auto roots = ctx.get(); !roots) return fail(roots.error());
        }
        if (Status s = remove_managed_junction(op.link); !s) return s;
    }
    if (op.moved_to_target) return move_folder_back(op);
    return put_back_previous(op, ctx);
}

// The operation an interruption caught between its first change and the save of its flag.
// Undoes only what the disk proves was done; true when it undid something.
Result<bool> undo_interrupted(const JunctionJournal& journal, const JunctionOperation& op,
                              RestoreContext& ctx) {
    if (journal.journal_kind == kJournalKindAdoption) {
        // The one change before the first flag is the move of the real folder. The plan
        // found nothing at the target, so a real folder there is the moved one.
        if (!is_real_directory(op.target)) return false;
        if (Status s = move_folder_back(op); !s) return fail(s.error());
        return true;
    }
    auto state = probe_junction_state(op.link);
    if (!state) return fail(state.error());
    auto restored = holds_restored_state(op, *state, ctx);
    if (!restored) return fail(restored.error());
    if (*restored) return false;
    if (state->kind == JunctionStateKind::Missing) {
        auto cleared = clear_dangling_managed_link(op.link, ctx);
        if (!cleared) return fail(cleared.error());
        if (!*cleared) {
            // Someone else's dangling link stands for nothing, as a missing previous state.
            if (op.previous.kind == JunctionStateKind::Missing) return false;
            return fail(AppError::recovery(kJunctionChangedAfterCrash));
        }
        if (op.previous.kind == JunctionStateKind::Missing) return true;
        if (Status s = put_back_previous(op, ctx); !s) return fail(s.error());
        return true;
    }
    if (!holds_operation_junction(op, *state)) {
        // The previous state still in place has been taken for done above; anything else
        // at the link was not left by the switch.
        if (*state == op.previous) return false;
        return fail(AppError::recovery(kJunctionChangedAfterCrash));
    }
    if (Status s = remove_managed_junction(op.link); !s) return fail(s.error());
    if (Status s = put_back_previous(op, ctx); !s) return fail(s.error());
    return true;
}

// Why putting back `op`'s previous state (or moving its folder back) would fail once the
// link is free; nothing when it can be done.
Result<const char*> put_back_refusal(const JunctionOperation& op, RestoreContext& ctx) {
    if (op.moved_to_target) {
        // Only the folder the migration moved goes back, never a link put in its place.
        return is_real_directory(op.target) ? nullptr : kPreviousStateNotRestorable;
    }
    switch (op.previous.kind) {
        case JunctionStateKind::Missing:
        case JunctionStateKind::EmptyDirectory:
            return nullptr;
        case JunctionStateKind::Junction: {
            // The target is only read here: the roots it needs must be readable.
            auto back = previous_junction_target(op, ctx);
            if (!back) return fail(back.error());
            return nullptr;
        }
        default:
            return kPreviousStateNotRestorable;
    }
}

// The fixed sentence of undo_refusal once every place can be read.
Result<const char*> undo_refusal_sentence(const JunctionJournal& journal,
                                          const JunctionOperation& op, bool half_done,
                                          RestoreContext& ctx) {
    if (half_done && journal.journal_kind == kJournalKindAdoption) {
        // Nothing moved yet: nothing to undo. Else the folder goes back to a free place.
        if (!is_real_directory(op.target)) return nullptr;
        if (!folder_exists(op.link.parent_path())) return kJunctionFolderGone;
        return entry_present(op.link) ? kNativeFolderRecreated : nullptr;
    }
    // FiveM's folder moved or gone: nothing can be put back in it, nor its change flushed.
    // A folder that became a link (moved to another drive) is followed, as FiveM follows it.
    if (!folder_exists(op.link.parent_path())) return kJunctionFolderGone;
    auto state = probe_junction_state(op.link);
    if (!state) return kJunctionUnreadable;
    auto restored = holds_restored_state(op, *state, ctx);
    if (!restored) return fail(restored.error());
    if (*restored) return nullptr;
    if (state->kind == JunctionStateKind::Missing) {
        if (entry_present(op.link)) {
            // A dangling link: ours is cleared, anyone else's stays.
            auto roots = ctx.get();
            if (!roots) return fail(roots.error());
            if (!is_dangling_managed_link(op.link, **roots)) {
                // Someone else's dangling link stands for nothing, as a missing previous
                // state, when the switch had not yet made its junction.
                if (half_done) {
                    return op.previous.kind == JunctionStateKind::Missing
                               ? nullptr
                               : kJunctionChangedAfterCrash;
                }
                // Where a migrated folder goes back, the move refuses.
                return op.moved_to_target ? kNativeFolderRecreated : kJunctionChangedAfterCrash;
            }
        }
    } else if (!holds_operation_junction(op, *state)) {
        // The switch had not changed this link yet.
        if (half_done && *state == op.previous) return nullptr;
        return kJunctionChangedAfterCrash;
    }
    return put_back_refusal(op, ctx);
}

// A sentence head and the cause of a failed read: "<head><cause><tail>".
std::string with_cause(const char* head, const AppError& cause, const char* tail) {
    return std::string(head) + read_failure_cause(cause) + tail;
}

// What cannot be looked at among the places the restore of `op` reads: FiveM's folder, the
// link itself and the pack folder it leads to (or a migrated folder's place). Each is a
// blocker with its cause, since the undo would otherwise take an entry it cannot see for
// one that is not there. Nothing when every place can be looked at (or is plainly absent).
std::optional<std::string> unreadable_place(const JunctionOperation& op) {
    auto& os = platform::os();
    auto failed = [&](const std::filesystem::path& p) -> std::optional<AppError> {
        auto kind = os.entry_kind(p);
        if (kind || kind.error().err == ENOENT || kind.error().err == ENOTDIR) return std::nullopt;
        return io_error(kind.error());
    };
    if (auto e = failed(op.link.parent_path())) {
        return with_cause(kFiveMFolderUnreadableHead, *e, kPlaceUnreadableTail);
    }
    if (auto e = failed(op.link)) {
        return with_cause(kLinkUnreadableHead, *e, kLinkUnreadableTail);
    }
    if (auto e = failed(op.target)) {
        return with_cause(kPackFolderUnreadableHead, *e, kPlaceUnreadableTail);
    }
    return std::nullopt;
}

// Why the restore would stop at `op`, judged as undo_operation (or, for the operation an
// interruption caught half done, undo_interrupted) acts on what is at the link now; nothing
// when the undo can go on or has nothing to do. Changes nothing. A place that cannot be read
// stops it (unreadable_place); only a failed read of the roots (the database) is an error.
Result<std::optional<std::string>> undo_refusal(const JunctionJournal& journal,
                                                const JunctionOperation& op, bool half_done,
                                                RestoreContext& ctx) {
    using Refusal = std::optional<std::string>;
    if (auto unreadable = unreadable_place(op)) return Refusal(std::move(*unreadable));
    auto sentence = undo_refusal_sentence(journal, op, half_done, ctx);
    if (!sentence) return fail(sentence.error());
    if (*sentence == nullptr) return Refusal();
    return Refusal(std::string(*sentence));
}

// The operation an interruption may have caught half done: the first one not flagged, when
// the journal says the transaction was cut short. Operations run in order and each is
// flagged once done, so the ones after it never started.
std::optional<std::size_t> half_done_operation(const JunctionJournal& journal) {
    const bool interrupted = !journal.status || may_be_half_done(*journal.status);
    if (!interrupted) return std::nullopt;
    for (std::size_t i = 0; i < journal.operations.size(); ++i) {
        const JunctionOperation& op = journal.operations[i];
        if (!op.applied && !op.moved_to_target && !op.restored) return i;
    }
    return std::nullopt;
}

// " Lien concerné : mods."
std::string link_named(const JunctionOperation& op) {
    return std::string(kConflictLinkOne) + redacted_junction_target(op.link) + ".";
}

// What follows the sentences of a restore that stopped: that nothing was put back, or which
// links were, so the user knows what keeping the transaction keeps.
std::string stopped_restore_tail(const JunctionJournal& journal) {
    std::string undone;
    for (const JunctionOperation& op : journal.operations) {
        if (!op.restored) continue;
        undone += (undone.empty() ? "" : ", ") + redacted_junction_target(op.link);
    }
    if (undone.empty()) return kRestoredNothingTail;
    return std::string(kRestoredSomeHead) + undone + kRestoredSomeTail;
}

// The sentence a restore answers for an undo that failed at a link: its own refusal, or,
// for a failed change of the disk, that the link could not be put back.
std::string undo_failure_sentence(const AppError& error) {
    for (const char* sentence : {kJunctionChangedAfterCrash, kNativeFolderRecreated,
                                 kPreviousStateNotRestorable, kJunctionFolderGone}) {
        if (error == AppError::recovery(sentence)) return sentence;
    }
    return kJunctionUndoFailed;
}

// Lets the user keep the transaction as the disk holds it. A journal without a status of
// ours is never written back; should the write fail, the next restore records it again.
void record_restore_conflict(const AppState& state, JunctionJournal& journal,
                             const std::filesystem::path& path) {
    if (!journal.status) return;
    journal.current_step = kStepRestoreConflict;
    if (Status s = save_junction_journal(state, journal, path); !s) {
        log_warn("junction restore conflict could not be recorded",
                 {{"transaction", journal.id}, {"error", debug_text(s.error())}});
    }
}

// The rollback, telling which operation's undo failed (not set when a journal save did).
Status restore_operations(const AppState& state, JunctionJournal& journal,
                          const std::filesystem::path& path, std::optional<std::size_t>& failed) {
    // A status none of ours (a damaged file) says nothing of how far the transaction got:
    // it is taken as interrupted, so that an operation it caught half done is undone as far
    // as the disk proves, never passed over.
    const std::optional<std::size_t> half_done = half_done_operation(journal);
    journal.status = TransactionStatus::Restoring;
    journal.current_step = kStepRestoring;
    if (Status s = save_junction_journal(state, journal, path); !s) return s;

    RestoreContext ctx(state);
    for (std::size_t i = journal.operations.size(); i-- > 0;) {
        JunctionOperation& op = journal.operations[i];
        if (op.restored) continue;
        if (op.applied || op.moved_to_target) {
            if (Status s = undo_operation(op, ctx); !s) {
                failed = i;
                return s;
            }
        } else {
            if (half_done != i) continue;
            auto undone = undo_interrupted(journal, op, ctx);
            if (!undone) {
                failed = i;
                return fail(undone.error());
            }
            if (!*undone) continue;
        }
        // What was undone must outlive a power loss before the journal says so.
        Status flushed = flush_parent(op.link);
        if (flushed && op.moved_to_target) flushed = flush_parent(op.target);
        if (!flushed) {
            failed = i;
            return flushed;
        }
        op.restored = true;
        if (Status s = save_junction_journal(state, journal, path); !s) return s;
    }

    journal.status = TransactionStatus::RolledBack;
    journal.current_step = kStepRolledBack;
    return save_junction_journal(state, journal, path);
}

// What vouches for a journal's paths: the places the engine recorded when it acted, and the
// live places it would use now (FiveM's application folder as the settings find it, the
// pack roots), each as it resolves.
struct OwnPaths {
    // Where FiveM's `mods` and `plugins` may be now, resolved. One folder when the settings
    // find it; when they do not (FiveM's folder moved away), the two places the rule looks
    // at. None when the settings cannot be read: they vouch for nothing then.
    std::vector<std::filesystem::path> fivem_apps;
    // The configured visual-pack root and every registered pack's root, resolved.
    std::vector<std::filesystem::path> pack_roots;
    // The links and targets the engine recorded (junction_places.h), as it wrote them.
    std::vector<std::filesystem::path> links;
    std::vector<std::filesystem::path> targets;
};

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    auto rest = platform::path_relative_to(a, b);
    return rest && rest->empty();
}

// Strictly inside: a root itself is never a junction's target.
bool strictly_inside(const std::filesystem::path& p, const std::filesystem::path& root) {
    auto rest = platform::path_relative_to(p, root);
    return rest && !rest->empty();
}

bool plain_absolute(const std::filesystem::path& p) {
    return platform::os().is_absolute(p) && check_path_syntax(p).has_value();
}

bool absent(const platform::SysError& e) {
    return e.err == ENOENT || e.err == ENOTDIR;
}

// Where `p` leads: its parent resolved by the platform's canonical form as far as it exists
// (every link in it followed), then the part that does not exist, then its own name, which
// is what the engine acts on (the link itself, or the folder it moves) and is not followed.
// nullopt when the parent goes through a link that does not resolve: where it leads cannot
// be told. A read error is returned.
platform::SysResult<std::optional<std::filesystem::path>> leads_to(const std::filesystem::path& p) {
    using Leads = std::optional<std::filesystem::path>;
    auto& os = platform::os();
    std::filesystem::path prefix = p.parent_path();
    std::filesystem::path rest = p.filename();
    for (;;) {
        auto resolved = os.canonical(prefix);
        if (resolved) return Leads(*resolved / rest);
        if (!absent(resolved.error())) return std::unexpected(resolved.error());
        auto kind = os.entry_kind(prefix);
        if (kind && (*kind == EntryKind::AbsoluteLink || *kind == EntryKind::RelativeLink)) {
            return Leads();
        }
        if (!prefix.has_relative_path()) return Leads(p);
        rest = prefix.filename() / rest;
        prefix = prefix.parent_path();
    }
}

// A root as it resolves now; as stored when it does not exist.
std::filesystem::path resolved_root(const std::filesystem::path& root) {
    auto canonical = platform::os().canonical(root);
    return canonical ? *canonical : root.lexically_normal();
}

Result<OwnPaths> load_own_paths(const AppState& state) {
    OwnPaths out;
    auto settings = load_settings(state.database);
    if (!settings) {
        log_warn("settings unreadable: only recorded junction places are trusted",
                 {{"error", debug_text(settings.error())}});
    } else if (settings->fivem_data_directory) {
        const std::filesystem::path& setting = *settings->fivem_data_directory;
        if (auto app = fivem_application_directory(setting)) {
            out.fivem_apps.push_back(resolved_root(*app));
        } else {
            for (const std::filesystem::path& place : {setting / "FiveM.app", setting}) {
                out.fivem_apps.push_back(resolved_root(place));
            }
        }
    }
    auto roots = load_managed_roots(state);
    if (!roots) return fail(roots.error());
    for (const std::filesystem::path& root : roots->roots) {
        out.pack_roots.push_back(resolved_root(root));
    }
    out.links = std::move(roots->links);
    out.targets = std::move(roots->made);
    return out;
}

bool listed(const std::vector<std::filesystem::path>& places, const std::filesystem::path& p) {
    return std::any_of(places.begin(), places.end(),
                       [&](const auto& place) { return same_path(p, place); });
}

// Whether the journal's `path` is ours: a place the engine recorded that still leads where
// it did, or a place that leads where the engine would act now (`live`).
Result<bool> vouched(const std::filesystem::path& path,
                     const std::vector<std::filesystem::path>& recorded,
                     const std::function<bool(const std::filesystem::path&)>& live) {
    if (!plain_absolute(path)) return false;
    auto leads = leads_to(path);
    if (!leads) return fail(io_error(leads.error()));
    if (!*leads) return false;
    if (listed(recorded, path) && same_path(**leads, path)) return true;
    return live(**leads);
}

Result<std::optional<std::string>> foreign_path_in(const JunctionJournal& journal,
                                                   const OwnPaths& own) {
    using Foreign = std::optional<std::string>;
    for (const JunctionOperation& op : journal.operations) {
        const std::filesystem::path name = op.link.filename();
        const bool fivem_name =
            std::any_of(std::begin(kVisualFolderNames), std::end(kVisualFolderNames),
                        [&](const char* n) { return name == n; });
        // FiveM follows its folder when it became a link (moved to another drive): so does
        // the restore.
        auto link = vouched(op.link, own.links, [&](const std::filesystem::path& leads) {
            return listed(own.fivem_apps, leads.parent_path());
        });
        if (!link) return fail(link.error());
        if (!fivem_name || !*link) {
            return Foreign("link " + op.link.string() + " is not FiveM's own mods or plugins");
        }
        // The target is what a migration moves back into FiveM's folder, and what a switch
        // proves the link holds before removing it: only a pack folder of ours, judged where
        // it leads (a link inside the pack root may lead anywhere).
        auto target = vouched(op.target, own.targets, [&](const std::filesystem::path& leads) {
            return std::any_of(own.pack_roots.begin(), own.pack_roots.end(),
                               [&](const auto& root) { return strictly_inside(leads, root); });
        });
        if (!target) return fail(target.error());
        if (!*target)
            return Foreign("target " + op.target.string() + " is not a pack folder of ours");
        // A previous link is only ever made again at FiveM's own entry, pointing where it
        // did: the user's may point anywhere (a drive not plugged in), nothing is created or
        // moved there. The engine only ever records an absolute one.
        if (op.previous.kind == JunctionStateKind::Junction &&
            !plain_absolute(op.previous.target)) {
            return Foreign("previous target " + op.previous.target.string() +
                           " is not a plain absolute path");
        }
    }
    return Foreign();
}

}  // namespace

bool describes_its_changes(const JunctionJournal& journal) {
    if (journal.operations.empty()) return false;
    // Only a rollback flags an operation undone, and it says "restoring" before the first
    // flag; a status none of ours may stand for that too.
    if (journal.status && *journal.status != TransactionStatus::Restoring) {
        for (const JunctionOperation& op : journal.operations) {
            if (op.restored) return false;
        }
    }
    if (!journal.status || !is_keepable(*journal.status)) return true;
    const bool adoption = journal.journal_kind == kJournalKindAdoption;
    for (const JunctionOperation& op : journal.operations) {
        if (!op.applied || (adoption && !op.moved_to_target)) return false;
    }
    return true;
}

Result<JunctionJournal> begin_junction_session(const AppState& state, std::string_view id) {
    return move_status(
        state, id,
        [](const JunctionJournal& j) {
            return j.journal_kind == kJournalKindSwitch && j.status == TransactionStatus::Applied;
        },
        kJunctionSessionRefused, TransactionStatus::SessionActive, kStepSessionActive);
}

Result<JunctionJournal> complete_junction_transaction(const AppState& state, std::string_view id) {
    auto scope = enter_mutation_scope();
    if (!scope) return fail(scope.error());
    auto loaded = load_journal(state, id);
    if (!loaded) return fail(loaded.error());
    if (loaded->journal.id != id) return fail(AppError::transaction(kJunctionCompleteRefused));
    return complete_junction_transaction(state, std::move(loaded->journal));
}

namespace {

// A restore cut between taking a link away and putting back what was there before leaves
// nothing at that link: neither what the switch made nor the previous state, a state nobody
// chose, and FiveM would run without that folder for as long as the kept transaction stands.
// Keeping the transaction first finishes that one step (the previous state, or the migrated
// folder moved back), under the lock, when it can be done; anything else at the link, or a
// step that cannot be finished, is kept as it stands. Flags each finished operation restored,
// for the caller's save.
Status finish_cut_undo(const AppState& state, JunctionJournal& journal) {
    if (journal.status != TransactionStatus::Restoring) return {};
    std::vector<std::size_t> cut;
    for (std::size_t i = 0; i < journal.operations.size(); ++i) {
        const JunctionOperation& op = journal.operations[i];
        if (op.restored || !(op.applied || op.moved_to_target)) continue;
        // Only a link seen to hold nothing: one that cannot be looked at is kept as it is.
        auto at_link = platform::os().entry_kind(op.link);
        if (!at_link || *at_link != platform::EntryKind::Missing || unreadable_place(op)) continue;
        if (op.moved_to_target ? !is_real_directory(op.target)
                               : op.previous.kind == JunctionStateKind::Missing) {
            continue;
        }
        cut.push_back(i);
    }
    if (cut.empty()) return {};

    const auto lock_path = mutation_lock_path(state.paths.recovery);
    if (Status s = remove_leftover_lock(lock_path); !s) return s;
    auto lock = acquire_mutation_lock(lock_path);
    if (!lock) return fail(lock.error());
    const DatabaseKeepAlive keep_alive(state.database.path());
    RestoreContext ctx(state);
    Status finished;
    for (std::size_t i : cut) {
        JunctionOperation& op = journal.operations[i];
        if (!folder_exists(op.link.parent_path())) continue;
        auto refusal = put_back_refusal(op, ctx);
        if (!refusal) {
            finished = fail(refusal.error());
            break;
        }
        if (*refusal != nullptr) continue;
        finished = op.moved_to_target ? move_folder_back(op) : put_back_previous(op, ctx);
        if (finished) finished = flush_parent(op.link);
        if (finished && op.moved_to_target) finished = flush_parent(op.target);
        if (!finished) break;
        op.restored = true;
    }
    lock->release();
    return finished;
}

// The keep, with the caller's proof when it made one.
Result<JunctionJournal> complete_with(const AppState& state, JunctionJournal journal,
                                      const RestoreProof* proof) {
    auto scope = enter_mutation_scope();
    if (!scope) return fail(scope.error());
    // The id names the journal's file: only the form the engine writes may.
    if (!parse_uuid(journal.id)) return fail(AppError::transaction(kJunctionCompleteRefused));
    const std::filesystem::path path = junction_journal_path(state.paths.recovery, journal.id);
    if (journal.schema_version != 1 || !is_junction_kind(journal.journal_kind) || !journal.status ||
        is_finished(*journal.status)) {
        return fail(AppError::transaction(kJunctionCompleteRefused));
    }
    // A restore that stopped, or one that would stop now, leaves the disk to be kept as it
    // is, whatever status the transaction was left at. Nothing else unfinished is kept: its
    // restore can still put everything back.
    bool keepable = is_keepable(*journal.status) || journal.current_step == kStepRestoreConflict;
    if (!keepable && proof != nullptr) {
        keepable = proof->blocked();
    } else if (!keepable && describes_its_changes(journal)) {
        auto foreign = foreign_junction_paths(state, journal);
        if (!foreign) return fail(foreign.error());
        if (*foreign) return fail(AppError::transaction(kJunctionCompleteRefused));
        auto blockers = junction_restore_blockers(state, journal);
        if (!blockers) return fail(blockers.error());
        keepable = !blockers->empty();
    }
    if (!keepable) return fail(AppError::transaction(kJunctionCompleteRefused));
    if (Status s = finish_cut_undo(state, journal); !s) return fail(s.error());
    journal.status = TransactionStatus::Completed;
    journal.current_step = kStepCompleted;
    if (Status s = save_junction_journal(state, journal, path); !s) return fail(s.error());
    return journal;
}

}  // namespace

Result<JunctionJournal> complete_junction_transaction(const AppState& state,
                                                      JunctionJournal journal) {
    return complete_with(state, std::move(journal), nullptr);
}

Result<JunctionJournal> complete_junction_transaction(const AppState& state,
                                                      JunctionJournal journal,
                                                      const RestoreProof& proof) {
    return complete_with(state, std::move(journal), &proof);
}

namespace {

// The restore itself, under the caller's lock. All or nothing: a link that cannot be undone
// stops it before any other is touched, since half the links put back would mix two states
// that were never on disk together. A stop, before the undo or met during it, is recorded
// (restore_conflict) and answered with the link and the way on.
Status restore_proven(const AppState& state, JunctionJournal& journal,
                      const std::filesystem::path& path, const RestoreProof* proof) {
    // The caller's proof, made just now under the scope it still holds, is not made again.
    std::vector<std::string> blockers;
    if (proof != nullptr) {
        blockers = proof->blockers;
    } else {
        auto proven = junction_restore_blockers(state, journal);
        if (!proven) return fail(proven.error());
        blockers = std::move(*proven);
    }
    if (!blockers.empty()) {
        record_restore_conflict(state, journal, path);
        return fail(restore_blocked_error(blockers, kRestoredNothingTail));
    }
    std::optional<std::size_t> failed;
    Status restored = restore_operations(state, journal, path, failed);
    if (restored || !failed) return restored;
    // Met after the proof (the link changed meanwhile, or a change of the disk failed): the
    // link is named, what was already put back is said, and the user may keep.
    log_warn("junction restore stopped",
             {{"transaction", journal.id}, {"error", debug_text(restored.error())}});
    const std::string message = undo_failure_sentence(restored.error()) +
                                link_named(journal.operations[*failed]) +
                                stopped_restore_tail(journal);
    record_restore_conflict(state, journal, path);
    return fail(AppError::recovery(message, kSuggestKeepAfterConflict));
}

}  // namespace

Result<JunctionJournal> recover_junction_transaction(const AppState& state, std::string_view id) {
    // Held from the first read to the lock's removal: no other thread of this process can
    // take, remove or give up the lock file meanwhile.
    auto scope = enter_mutation_scope();
    if (!scope) return fail(scope.error());
    auto loaded = load_journal(state, id);
    if (!loaded) return fail(loaded.error());
    if (loaded->journal.id != id) return fail(AppError::recovery(kJunctionJournalInvalid));
    return recover_junction_transaction(state, std::move(loaded->journal));
}

namespace {

// The restore, with the caller's proof when it made one.
Result<JunctionJournal> recover_with(const AppState& state, JunctionJournal journal,
                                     const RestoreProof* proof) {
    auto scope = enter_mutation_scope();
    if (!scope) return fail(scope.error());
    // The id names the journal's file: only the form the engine writes may.
    if (!parse_uuid(journal.id)) return fail(AppError::recovery(kJunctionJournalInvalid));
    const std::filesystem::path path = junction_journal_path(state.paths.recovery, journal.id);
    if (journal.schema_version != 1 || !is_junction_kind(journal.journal_kind)) {
        return fail(AppError::recovery(kJunctionJournalInvalid));
    }

    if (journal.status && is_finished(*journal.status)) {
        // Kept or already rolled back: the user's decision stands, nothing is undone again.
        // As for a file transaction, the journal is returned as read and its row brought in
        // line with it, since a failed or interrupted row write leaves the row one step
        // behind; the row only ever moves on to what the journal already says.
        if (Status s = update_transaction_status(state.database.path(), journal.id, *journal.status,
                                                 journal.updated_at, journal.current_step);
            !s) {
            return fail(s.error());
        }
        return journal;
    }

    // Nothing is touched for a journal that does not say what was changed, nor for one that
    // names a place the engine never links or moves: a restore would write there.
    if (!describes_its_changes(journal)) return fail(AppError::recovery(kJunctionJournalInvalid));
    auto foreign = foreign_junction_paths(state, journal);
    if (!foreign) return fail(foreign.error());
    if (*foreign) {
        log_warn("junction journal names a path that is not ours",
                 {{"transaction", journal.id}, {"reason", **foreign}});
        return fail(AppError::recovery(kJunctionJournalInvalid));
    }

    // A live guard of this process, or another process that may still hold the file, owns
    // it: it is no leftover.
    const auto lock_path = mutation_lock_path(state.paths.recovery);
    if (Status s = remove_leftover_lock(lock_path); !s) return fail(s.error());
    auto lock = acquire_mutation_lock(lock_path);
    if (!lock) return fail(lock.error());
    const DatabaseKeepAlive keep_alive(state.database.path());
    Status restored = restore_proven(state, journal, path, proof);
    lock->release();
    if (!restored) return fail(restored.error());
    return journal;
}

}  // namespace

Result<JunctionJournal> recover_junction_transaction(const AppState& state,
                                                     JunctionJournal journal) {
    return recover_with(state, std::move(journal), nullptr);
}

Result<JunctionJournal> recover_junction_transaction(const AppState& state, JunctionJournal journal,
                                                     const RestoreProof& proof) {
    return recover_with(state, std::move(journal), &proof);
}

Status restore_junctions(const AppState& state, JunctionJournal& journal,
                         const std::filesystem::path& path) {
    std::optional<std::size_t> failed;
    return restore_operations(state, journal, path, failed);
}

Status undo_failed_attempt(const AppState& state, JunctionJournal& journal,
                           const std::filesystem::path& path,
                           std::optional<std::size_t> made_here) {
    if (made_here && *made_here < journal.operations.size()) {
        const JunctionOperation& op = journal.operations[*made_here];
        auto found = probe_junction_state(op.link);
        if (!found) return fail(found.error());
        if (found->kind == JunctionStateKind::Junction) {
            if (Status s = remove_managed_junction(op.link); !s) return s;
        }
    }
    return restore_junctions(state, journal, path);
}

Result<std::vector<std::string>> junction_restore_blockers(const AppState& state,
                                                           const JunctionJournal& journal) {
    RestoreContext ctx(state);
    const std::optional<std::size_t> half_done = half_done_operation(journal);
    std::vector<std::string> out;
    // Every link the restore would visit, not only up to the first it could undo: the user
    // is told everything that stands in the way at once.
    for (std::size_t i = journal.operations.size(); i-- > 0;) {
        const JunctionOperation& op = journal.operations[i];
        if (op.restored) continue;
        const bool changed = op.applied || op.moved_to_target;
        if (!changed && half_done != i) continue;
        auto refusal = undo_refusal(journal, op, !changed, ctx);
        if (!refusal) return fail(refusal.error());
        if (*refusal) out.push_back(**refusal + link_named(op));
    }
    // In the operations' order, as the links are planned: "mods" before "plugins".
    std::reverse(out.begin(), out.end());
    return out;
}

Result<std::optional<std::string>> foreign_junction_paths(const AppState& state,
                                                          const JunctionJournal& journal) {
    auto own = load_own_paths(state);
    if (!own) return fail(own.error());
    return foreign_path_in(journal, *own);
}

}  // namespace tarvels
