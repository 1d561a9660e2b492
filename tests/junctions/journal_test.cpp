// The junction journal: its exact bytes, the strict reader, the save step and the rows.
#include "visual_packs/junctions/junction_journal.h"

#include <errno.h>

#include <gtest/gtest.h>

#include "junction_fixture.h"
#include "testing/doubles/fault_injection.h"

namespace tarvels {
namespace {

using jtest::err;
using jtest::ok;
using jtest::Scene;
namespace fs = std::filesystem;

// The two operations take different shapes: the first keeps the defaults, a missing previous state
// and every flag false, while the second carries a junction with its target and two true flags.
// All values are fixed, so each call gives an equal journal and tests can call it again instead of
// sharing one. A change here needs the same change in kSampleBytes and in the texts passed to
// edited().
JunctionJournal sample() {
    JunctionJournal j;
    j.journal_kind = "junction";
    j.id = "01900000-0000-7000-8000-000000000001";
    j.profile_id = "p1";
    j.status = TransactionStatus::Prepared;
    j.started_at = "2026-01-02T03:04:05+00:00";
    j.updated_at = j.started_at;
    j.current_step = "prepared";
    JunctionOperation mods;
    mods.link = "/f/FiveM.app/mods";
    // In memory this holds one backslash and two plain quotes. In the JSON those three are
    // escaped, while the accented letter stays as it is.
    mods.target = "/packs/Cinématique \\ \"x\"/mods";
    JunctionOperation plugins;
    plugins.link = "/f/FiveM.app/plugins";
    plugins.target = "/packs/a/plugins";
    plugins.previous = JunctionState::junction("/packs/old/plugins");
    plugins.applied = true;
    plugins.moved_to_target = true;
    j.operations = {mods, plugins};
    return j;
}

// A raw string, so the backslashes below are JSON's own escapes. Key order, two-space indents and
// the lack of a line break after the last brace are all part of the comparison. A missing state
// has no target key at all, rather than a null one.
constexpr std::string_view kSampleBytes = R"({
  "schemaVersion": 1,
  "journalKind": "junction",
  "id": "01900000-0000-7000-8000-000000000001",
  "profileId": "p1",
  "status": "prepared",
  "startedAt": "2026-01-02T03:04:05+00:00",
  "updatedAt": "2026-01-02T03:04:05+00:00",
  "currentStep": "prepared",
  "operations": [
    {
      "link": "/f/FiveM.app/mods",
      "target": "/packs/Cinématique \\ \"x\"/mods",
      "previous": {
        "kind": "missing"
      },
      "applied": false,
      "restored": false,
      "movedToTarget": false
    },
    {
      "link": "/f/FiveM.app/plugins",
      "target": "/packs/a/plugins",
      "previous": {
        "kind": "junction",
        "target": "/packs/old/plugins"
      },
      "applied": true,
      "restored": false,
      "movedToTarget": true
    }
  ]
})";

TEST(JunctionJournalForm, WritesTheExactBytesAndReadsThemBack) {
    testing::TempDir tmp;
    const fs::path path = junction_journal_path(tmp / "recovery", sample().id);
    EXPECT_EQ(path, tmp / "recovery" / "transactions" / sample().id / "journal.json");
    // No folder is made beforehand, so the write has to cope with a transaction folder that does
    // not exist yet.
    ok(write_junction_journal(path, sample()));
    EXPECT_EQ(testing::read_file(path), kSampleBytes);
    EXPECT_EQ(ok(read_junction_journal(path)), sample());

    JunctionJournal empty = sample();
    empty.operations.clear();
    const std::string bytes = ok(serialize_junction_journal(empty));
    // An empty list stays on one line as [], with no line break between the brackets.
    EXPECT_TRUE(bytes.ends_with("\"currentStep\": \"prepared\",\n  \"operations\": []\n}"))
        << bytes;
}

TEST(JunctionJournalForm, APathWithoutUnicodeFormWritesNothing) {
    testing::TempDir tmp;
    JunctionJournal j = sample();
    // The byte 0xFF never occurs in UTF-8, so this path has no JSON text. It sits in the previous
    // state of the second operation, which shows that nested paths are checked too, and before any
    // file appears.
    j.operations[1].previous.target = "/packs/\xff/plugins";
    const fs::path path = tmp / "journal.json";
    EXPECT_EQ(err(write_junction_journal(path, j)).kind, ErrorKind::Serialization);
    EXPECT_FALSE(fs::exists(path));
}

// Replaces the first occurrence of `from` in the sample's bytes.
std::string edited(std::string_view from, std::string_view to) {
    std::string s(kSampleBytes);
    // Only the first match changes. A flag such as "applied": false is therefore edited in the
    // first operation, and the second keeps its own.
    const auto at = s.find(from);
    // Without this throw, a search text that no longer matches would leave the sample whole, and a
    // case expecting a successful read would pass without testing anything.
    if (at == std::string::npos) throw std::runtime_error("fixture text not found");
    return s.replace(at, from.size(), to);
}

// Unknown keys are ignored at every level, but a known key given twice is refused. Required keys
// must be present with the right type; movedToTarget alone may be absent, though not null. After
// the closing brace only white space may follow.
TEST(JunctionJournalReader, FollowsTheRecordRules) {
    struct Case {
        std::string name;
        std::string text;
        bool reads;
    };
    // Edits that drop the last key of an object also take the comma before it, so the text stays
    // valid JSON and a refusal comes from the missing key. For schemaVersion, 7 is read although
    // the sample has 1, while 4294967296 is one more than 32 unsigned bits can hold.
    const std::vector<Case> cases = {
        {"as written", std::string(kSampleBytes), true},
        {"line breaks after", std::string(kSampleBytes) + "\r\n\n \t", true},
        {"second value after", std::string(kSampleBytes) + "{}", false},
        {"text after", std::string(kSampleBytes) + " x", false},
        {"movedToTarget absent", edited(",\n      \"movedToTarget\": false", ""), true},
        {"movedToTarget null", edited("\"movedToTarget\": false", "\"movedToTarget\": null"),
         false},
        {"restored absent", edited("\"restored\": false,", ""), false},
        {"extra keys everywhere",
         edited("\"schemaVersion\": 1,", "\"schemaVersion\": 1, \"x\": [1, {\"y\": null}],"), true},
        {"extra key in operation", edited("\"applied\": false,", "\"applied\": false, \"z\": 1,"),
         true},
        {"extra key in state", edited("\"kind\": \"missing\"", "\"kind\": \"missing\", \"w\": 2"),
         true},
        {"status twice",
         edited("\"status\": \"prepared\",", "\"status\": \"prepared\", \"status\": \"applied\","),
         false},
        {"missing with null target",
         edited("\"kind\": \"missing\"", "\"target\": null, \"kind\": \"missing\""), true},
        {"missing with a text target",
         edited("\"kind\": \"missing\"", "\"kind\": \"missing\", \"target\": \"/x\""), false},
        {"junction without target", edited(",\n        \"target\": \"/packs/old/plugins\"", ""),
         false},
        {"status none of ours", edited("\"status\": \"prepared\"", "\"status\": \"Prepared\""),
         true},
        {"status not text", edited("\"status\": \"prepared\"", "\"status\": 1"), false},
        {"unknown state kind", edited("\"kind\": \"missing\"", "\"kind\": \"Missing\""), false},
        {"profileId null", edited("\"profileId\": \"p1\"", "\"profileId\": null"), false},
        {"currentStep absent", edited("\"currentStep\": \"prepared\",", ""), false},
        {"schemaVersion 7", edited("\"schemaVersion\": 1", "\"schemaVersion\": 7"), true},
        {"schemaVersion negative", edited("\"schemaVersion\": 1", "\"schemaVersion\": -1"), false},
        {"schemaVersion float", edited("\"schemaVersion\": 1", "\"schemaVersion\": 1.0"), false},
        {"schemaVersion over 32 bits",
         edited("\"schemaVersion\": 1", "\"schemaVersion\": 4294967296"), false},
        {"flag as text", edited("\"applied\": false", "\"applied\": \"false\""), false},
        {"byte-order mark", "\xEF\xBB\xBF" + std::string(kSampleBytes), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = parse_junction_journal(c.text);
        EXPECT_EQ(read.has_value(), c.reads) << (read ? "" : debug_text(read.error()));
        // Whatever the reason for a refusal, its kind is the same, so callers can tell bad content
        // from a file that could not be read.
        if (!read) {
            EXPECT_EQ(read.error().kind, ErrorKind::Serialization);
        }
    }
    // The table only shows that these texts are read; here the values are checked. An absent
    // movedToTarget becomes false, and a null target on a missing state equals a plain missing
    // state.
    const JunctionJournal j =
        ok(parse_junction_journal(edited(",\n      \"movedToTarget\": false", "")));
    EXPECT_FALSE(j.operations[0].moved_to_target);
    EXPECT_EQ(ok(parse_junction_journal(
                     edited("\"kind\": \"missing\"", "\"target\": null, \"kind\": \"missing\"")))
                  .operations[0]
                  .previous,
              JunctionState::missing());

    // A status text none of ours is read as no status, and no status is ever written.
    const JunctionJournal unknown =
        ok(parse_junction_journal(edited("\"status\": \"prepared\"", "\"status\": \"Prepared\"")));
    // Such a journal can be read and inspected but not saved again, since serialising it fails.
    EXPECT_EQ(unknown.status, std::nullopt);
    EXPECT_EQ(err(serialize_junction_journal(unknown)).kind, ErrorKind::Serialization);
}

TEST(JunctionJournalReader, AnUnreadableFileIsAnIoError) {
    testing::TempDir tmp;
    EXPECT_EQ(err(read_junction_journal(tmp / "none.json")).kind, ErrorKind::Io);
}

TEST(JunctionJournalRows, RecordInsertsPreparedRowAndPlannedOperations) {
    Scene s;
    JunctionJournal j = sample();
    // The second operation also has applied set, yet its row below must say "planned": neither
    // status is copied from the journal.
    j.status = TransactionStatus::Applied;  // the row is always inserted "prepared"
    j.current_step = "verified";
    j.updated_at = "2026-01-02T03:04:06+00:00";
    const fs::path path = s.journal_path(j.id);
    // No journal file is written here; the path is only stored in the row.
    ok(record_junction_transaction(s.state.database.path(), j, path));

    const auto row = s.row(j.id).value();
    EXPECT_EQ(row.profile_id, "p1");
    EXPECT_EQ(row.status, "prepared");
    EXPECT_EQ(row.current_step, "verified");
    EXPECT_EQ(row.started_at, j.started_at);
    EXPECT_EQ(row.updated_at, j.updated_at);
    // Empty although the journal says Applied, in keeping with a row that starts as prepared.
    EXPECT_EQ(row.completed_at, std::nullopt);
    EXPECT_EQ(row.journal_path, path.string());

    const auto ops = s.operation_rows(j.id);
    ASSERT_EQ(ops.size(), 2u);
    for (std::size_t i = 0; i < ops.size(); ++i) {
        EXPECT_EQ(ops[i].position, static_cast<std::int64_t>(i));
        EXPECT_EQ(ops[i].operation_kind, "replace_junction");
        EXPECT_EQ(ops[i].source_redacted, "visual_pack");
        EXPECT_TRUE(ops[i].hashes_null);
        EXPECT_EQ(ops[i].status, "planned");
        // Operation rows take the journal's updated_at, here one second later than started_at, so
        // a mix-up of the two would show.
        EXPECT_EQ(ops[i].updated_at, j.updated_at);
    }
    EXPECT_EQ(ops[0].target_redacted, "mods");
    EXPECT_EQ(ops[1].target_redacted, "plugins");
}

TEST(JunctionJournalRows, AFailedOperationRowLeavesNoRowAtAll) {
    Scene s;
    // In SQLite, ABORT undoes only the statement that failed and keeps earlier ones of the same
    // transaction. The transaction row disappears only if the whole recording is rolled back.
    s.exec(
        "CREATE TRIGGER refuse_ops BEFORE INSERT ON transaction_operations "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    const JunctionJournal j = sample();
    EXPECT_EQ(
        err(record_junction_transaction(s.state.database.path(), j, s.journal_path(j.id))).kind,
        ErrorKind::Database);
    EXPECT_FALSE(s.row(j.id).has_value());
}

TEST(JunctionJournalRows, RedactedTargetIsTheLinkNameOrJunction) {
    EXPECT_EQ(redacted_junction_target("/a/FiveM.app/mods"), "mods");
    EXPECT_EQ(redacted_junction_target("/a/FiveM.app/plugins"), "plugins");
    // Bytes that are not UTF-8, and paths without a last component, fall back to the fixed word.
    EXPECT_EQ(redacted_junction_target("/a/\xff\xfe"), "junction");
    EXPECT_EQ(redacted_junction_target("/"), "junction");
    EXPECT_EQ(redacted_junction_target(""), "junction");
}

TEST(JunctionJournalSave, StampsWritesThenMirrorsTheRow) {
    Scene s;
    JunctionJournal j = sample();
    const fs::path path = s.journal_path(j.id);
    ok(write_junction_journal(path, j));
    ok(record_junction_transaction(s.state.database.path(), j, path));

    j.status = TransactionStatus::Applying;
    j.current_step = "switching_junctions";
    ok(save_junction_journal(s.state, j, path));
    // The save puts its time into the caller's journal, not just into the file. The sample's start
    // is a fixed past moment, so a clock reading differs from it.
    EXPECT_NE(j.updated_at, j.started_at);
    EXPECT_EQ(s.journal(j.id), j);
    s.expect_row_mirrors(j);
    EXPECT_EQ(s.row(j.id)->completed_at, std::nullopt);

    j.status = TransactionStatus::RolledBack;
    j.current_step = "rolled_back";
    ok(save_junction_journal(s.state, j, path));
    // RolledBack ends the transaction, so completed_at is filled, with the same stamp as
    // updated_at. Applying above left it empty.
    EXPECT_EQ(s.row(j.id)->completed_at, j.updated_at);

    // A journal that cannot be written leaves the row as it was.
    const auto before = s.row(j.id);
    platform::FaultInjectingPlatform fip(platform::native());
    platform::ScopedPlatform scoped(fip);
    // The journal file is put in place by a replace, so failing the first one stops the save
    // before the row is touched.
    fip.fail_nth(platform::Op::ReplaceFile, 1, EIO);
    j.status = TransactionStatus::Applying;
    EXPECT_EQ(err(save_junction_journal(s.state, j, path)).kind, ErrorKind::Io);
    EXPECT_EQ(s.row(j.id)->status, before->status);
    // Compared with the row read earlier, not with j, whose fields may already have changed in
    // memory.
    EXPECT_EQ(s.row(j.id)->updated_at, before->updated_at);
    // The failed replace leaves the former file whole and readable.
    EXPECT_EQ(s.journal(j.id).status, TransactionStatus::RolledBack);
}

}  // namespace
}  // namespace tarvels
