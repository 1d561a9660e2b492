// Cache inspection: the category table, the link and special-entry checks, and the size
// walk. The walk takes each entry's status from its listing, so every entry costs one
// status read that never follows a link and no file is opened.
#include "cache/cache_inspection.h"

#include <cerrno>
#include <limits>

#include "cache/tree_walker.h"
#include "platform/platform.h"
#include "settings/discovery.h"
#include "settings/settings.h"

namespace tarvels::cache {
namespace {

namespace fs = std::filesystem;
using platform::EntryKind;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

// The Windows meaning of each kind: a link has the name-surrogate bit, a FIFO, socket or
// device node stands for any other reparse point.
Status refuse_link_or_reparse(EntryKind kind) {
    switch (kind) {
        case EntryKind::AbsoluteLink:
        case EntryKind::RelativeLink:
            return fail(AppError::path(kCacheLinkRefused));
        case EntryKind::Other:
            return fail(AppError::path(kCacheReparseRefused));
        default:
            return {};
    }
}

// lstat, with a missing entry as the failed read it is.
Result<EntryKind> read_status(const fs::path& p) {
    auto kind = platform::os().entry_kind(p);
    if (!kind) return fail(io_error(kind.error()));
    if (*kind == EntryKind::Missing) {
        return fail(io_error(platform::SysError{"lstat", p.string(), ENOENT}));
    }
    return *kind;
}

}  // namespace

const CacheCategoryDef* find_cache_category(std::string_view id) {
    for (const CacheCategoryDef& c : kCacheCategories) {
        if (c.id == id) return &c;
    }
    return nullptr;
}

fs::path category_folder(const fs::path& app_folder, const CacheCategoryDef& category) {
    fs::path out = app_folder;
    for (std::string_view part : category.folder) out /= part;
    return out;
}

nlohmann::ordered_json to_reply_json(const CacheCategory& category) {
    return {{"id", category.id},
            {"label", category.label},
            {"sizeBytes", category.size_bytes},
            {"exists", category.exists}};
}

nlohmann::ordered_json to_reply_json(const CacheInspection& inspection) {
    nlohmann::ordered_json categories = nlohmann::ordered_json::array();
    for (const CacheCategory& c : inspection.categories) categories.push_back(to_reply_json(c));
    return {{"totalSizeBytes", inspection.total_size_bytes}, {"categories", categories}};
}

Result<fs::path> cache_application_folder(const fs::path& setting) {
    platform::Platform& os = platform::os();
    if (!os.is_absolute(setting)) return fail(AppError::validation(kCacheDataFolderMissing));
    auto followed = os.follow_kind(setting);
    if (!followed || *followed != EntryKind::Directory) {
        return fail(AppError::validation(kCacheDataFolderMissing));
    }
    // Each folder on the way, the setting included: a junction at any of them would take a
    // quarantine's move, and the row that records it, somewhere else.
    if (auto plain = reject_link_or_reparse(setting); !plain) return fail(plain.error());
    auto app = fivem_application_directory(setting);
    if (!app) return fail(app.error());
    if (*app != setting) {
        if (auto plain = reject_link_or_reparse(*app); !plain) return fail(plain.error());
    }
    const fs::path data = *app / kFivemDataFolderName;
    auto data_kind = os.entry_kind(data);
    if (!data_kind || *data_kind != EntryKind::Missing) {
        if (auto plain = reject_link_or_reparse(data); !plain) return fail(plain.error());
    }
    auto canonical = os.canonical(*app);
    if (!canonical) return fail(io_error(canonical.error()));
    return *canonical;
}

Status reject_link_or_reparse(const fs::path& p) {
    auto kind = read_status(p);
    if (!kind) return fail(kind.error());
    return refuse_link_or_reparse(*kind);
}

Status require_plain_directory(const fs::path& p) {
    auto kind = read_status(p);
    if (!kind) return fail(kind.error());
    if (*kind != EntryKind::Directory) return fail(AppError::path(kCacheUnmanagedTarget));
    return reject_link_or_reparse(p);
}

Result<std::uint64_t> cache_tree_size(const fs::path& root) {
    if (auto plain = require_plain_directory(root); !plain) return fail(plain.error());
    TreeWalker walker(root);
    std::uint64_t total = 0;
    for (;;) {
        auto entry = walker.next();
        if (!entry) return fail(io_error(entry.error()));
        if (!*entry) return total;
        if (auto plain = refuse_link_or_reparse((*entry)->kind); !plain) {
            return fail(plain.error());
        }
        if ((*entry)->kind == EntryKind::RegularFile) {
            total = saturating_add(total, (*entry)->size);
        }
    }
}

Result<CacheInspection> inspect_categories(const fs::path& setting) {
    auto app = cache_application_folder(setting);
    if (!app) return fail(app.error());
    CacheInspection out;
    for (const CacheCategoryDef& def : kCacheCategories) {
        const fs::path folder = category_folder(*app, def);
        CacheCategory category{std::string(def.id), std::string(def.label), 0, false};
        // A dangling link reads as missing here; one that resolves is refused by the walk.
        auto followed = platform::os().follow_kind(folder);
        if (followed && *followed != EntryKind::Missing) {
            auto size = cache_tree_size(folder);
            if (!size) return fail(size.error());
            category.size_bytes = *size;
        }
        category.exists = followed && *followed == EntryKind::Directory;
        out.total_size_bytes = saturating_add(out.total_size_bytes, category.size_bytes);
        out.categories.push_back(std::move(category));
    }
    return out;
}

Result<CacheInspection> inspect_cache(const AppState& state) {
    auto settings = load_settings(state.database);
    if (!settings) return fail(settings.error());
    if (!settings->fivem_data_directory) {
        return fail(AppError::validation(kCacheDataFolderRequired));
    }
    return inspect_categories(*settings->fivem_data_directory);
}

}  // namespace tarvels::cache
