// The record of the places the junction engine changed: written before the journal that
// names them, one row per distinct place however many switches use it, and filled once from
// the journals a database written before the record already holds.
#include <string>

#include <gtest/gtest.h>

#include "junction_fixture.h"
#include "visual_packs/junctions/junction_places.h"
#include "visual_packs/junctions/junction_recovery.h"
#include "visual_packs/junctions/junction_switch.h"
#include "visual_packs/junctions/managed_links.h"

namespace tarvels::jtest {
namespace {

std::int64_t place_rows(const Scene& s) {
    Connection c = s.connect();
    return ok(c.query_one("SELECT count(*) FROM junction_places",
                          [](Statement& row) { return row.column_int64(0); }))
        .value_or(-1);
}

// Counts the reads of junction or file journals through the platform while it lives.
struct JournalReads {
    platform::FaultInjectingPlatform fip{platform::native()};
    platform::ScopedPlatform scoped{fip};
    int reads = 0;
    JournalReads() {
        fip.before(platform::Op::ReadRegularFile, [this](platform::Op, const fs::path& p, int) {
            if (p.filename() == "journal.json") ++reads;
        });
    }
};

TEST(JunctionPlaces, RecordedBeforeTheJournalOncePerPlace) {
    Scene s;
    const fs::path a = s.pack("A");
    const fs::path b = s.pack("B");
    // The record as the first change of the journal's folder finds it.
    std::int64_t at_journal = -1;
    {
        platform::FaultInjectingPlatform fip(platform::native());
        platform::ScopedPlatform scoped(fip);
        fip.before_each_change([&](platform::Op, const fs::path& p, int) {
            const std::string text = p.string();
            if (at_journal < 0 && text.find("/transactions/") != std::string::npos) {
                at_journal = place_rows(s);
            }
        });
        ok(switch_junctions(s.state, s.profile, s.fivem_app, a));
    }
    EXPECT_EQ(at_journal, 4);  // mods and plugins, A's two folders

    for (int i = 0; i < 6; ++i)
        ok(switch_junctions(s.state, s.profile, s.fivem_app, i % 2 ? a : b));
    const JunctionPlaces places = ok(load_junction_places(s.state));
    EXPECT_EQ(places.links.size(), 2u);
    EXPECT_EQ(places.targets.size(), 4u);
    EXPECT_EQ(place_rows(s), 6);
}

// A database of a version before the record: the first read fills it from the journals on
// disk, once; a journal that cannot be read adds nothing and stops nothing.
TEST(JunctionPlaces, FilledOnceFromTheJournalsWrittenBefore) {
    Scene s;
    const fs::path a = s.pack("A");
    const fs::path b = s.pack("B");
    const fs::path c = s.pack("C");
    ok(switch_junctions(s.state, s.profile, s.fivem_app, a));
    const JunctionJournal to_b = ok(switch_junctions(s.state, s.profile, s.fivem_app, b));
    const JunctionJournal to_c = ok(switch_junctions(s.state, s.profile, s.fivem_app, c));
    testing::write_file(s.journal_path(to_c.id), "{ torn");
    s.exec("DELETE FROM junction_places");
    s.exec("INSERT INTO junction_places_unfilled (pending) VALUES (1)");

    {
        JournalReads counted;
        const ManagedRoots roots = ok(load_managed_roots(s.state));
        EXPECT_EQ(counted.reads, 3);
        EXPECT_EQ(roots.made.size(), 4u);  // A's and B's folders, not C's
        EXPECT_EQ(roots.links.size(), 2u);
    }
    {
        JournalReads counted;
        ok(load_managed_roots(s.state));
        EXPECT_EQ(counted.reads, 0);
    }
    EXPECT_FALSE(ok(foreign_junction_paths(s.state, to_b)).has_value());
}

}  // namespace
}  // namespace tarvels::jtest
