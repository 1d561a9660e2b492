// The journal's exact bytes, its reading rules and the status texts.
#include "transactions/journal.h"

#include <gtest/gtest.h>

#include "testing/doubles/fault_injection.h"
#include "txn_fixture.h"

namespace tarvels {
namespace {

using testing::read_file;
using testing::write_file;
using txntest::err;
using txntest::ok;

// The last group of this id, 4a5b6c7d8e9f, appears nowhere else in the sample: the snapshot and
// operation ids share its front part but end in zeros and a digit. The "another id" row relies on
// that to hit the journal's own id, changing only the final f to F, so ids are compared with
// regard to case.
const std::string kId = "0193b6f4-8c2a-7d3e-9f10-4a5b6c7d8e9f";
// Two different fillers of 64 characters, so that a hash written under the wrong key shows up in
// the byte comparison.
const std::string kA(64, 'a');
const std::string kB(64, 'b');

// The journal that the golden bytes and nearly all edited texts start from. No profile id is set,
// which is why the expected text has a null there. Changing a value here means changing the golden
// string and checking that the texts passed to edited() still occur.
TransactionJournal sample() {
    TransactionJournal j;
    j.id = kId;
    j.status = TransactionStatus::Applying;
    j.started_at = "2026-12-14T08:05:03+00:00";
    j.updated_at = "2026-12-14T08:05:03.5+00:00";
    j.current_step = "applying";
    j.recovery_snapshot_id = "0193b6f4-8c2a-7d3e-9f10-000000000001";
    // Filled by position, so the order of the operation's fields matters: source, before, after
    // and backup hash take kA, kB, kA, kB, and swapping two neighbours breaks the golden test. The
    // first row has every optional hash and backslashes to escape; the second has none of those
    // hashes and quotes in its name.
    j.operations = {
        {"0193b6f4-8c2a-7d3e-9f10-000000000002", 0, "C:\\Games\\FiveM.app", "CitizenFX.ini", kA, kB,
         kA, kB, true, OperationStatus::Applied, "2026-12-14T08:05:03.25+00:00"},
        {"0193b6f4-8c2a-7d3e-9f10-000000000003", 1, "/fivem", "dir/new \"x\".ini", kA, std::nullopt,
         std::nullopt, std::nullopt, false, OperationStatus::Planned, "2026-12-14T08:05:03+00:00"},
    };
    return j;
}

TEST(Journal, GoldenBytes) {
    // Key order, two-space indentation and explicit nulls are all part of the format, and no
    // newline follows the last brace. Escapes are doubled once for JSON and once for C++: one
    // backslash in the sample's path is two in the file and four here.
    const std::string expected =
        "{\n"
        "  \"schemaVersion\": 1,\n"
        "  \"id\": \"0193b6f4-8c2a-7d3e-9f10-4a5b6c7d8e9f\",\n"
        "  \"profileId\": null,\n"
        "  \"status\": \"applying\",\n"
        "  \"startedAt\": \"2026-12-14T08:05:03+00:00\",\n"
        "  \"updatedAt\": \"2026-12-14T08:05:03.5+00:00\",\n"
        "  \"currentStep\": \"applying\",\n"
        "  \"recoverySnapshotId\": \"0193b6f4-8c2a-7d3e-9f10-000000000001\",\n"
        "  \"operations\": [\n"
        "    {\n"
        "      \"id\": \"0193b6f4-8c2a-7d3e-9f10-000000000002\",\n"
        "      \"position\": 0,\n"
        "      \"targetRoot\": \"C:\\\\Games\\\\FiveM.app\",\n"
        "      \"targetRelative\": \"CitizenFX.ini\",\n"
        "      \"sourceObjectHash\": \"" +
        kA +
        "\",\n"
        "      \"hashBefore\": \"" +
        kB +
        "\",\n"
        "      \"hashAfter\": \"" +
        kA +
        "\",\n"
        "      \"backupObjectHash\": \"" +
        kB +
        "\",\n"
        "      \"existedBefore\": true,\n"
        "      \"status\": \"applied\",\n"
        "      \"updatedAt\": \"2026-12-14T08:05:03.25+00:00\"\n"
        "    },\n"
        "    {\n"
        "      \"id\": \"0193b6f4-8c2a-7d3e-9f10-000000000003\",\n"
        "      \"position\": 1,\n"
        "      \"targetRoot\": \"/fivem\",\n"
        "      \"targetRelative\": \"dir/new \\\"x\\\".ini\",\n"
        "      \"sourceObjectHash\": \"" +
        kA +
        "\",\n"
        "      \"hashBefore\": null,\n"
        "      \"hashAfter\": null,\n"
        "      \"backupObjectHash\": null,\n"
        "      \"existedBefore\": false,\n"
        "      \"status\": \"planned\",\n"
        "      \"updatedAt\": \"2026-12-14T08:05:03+00:00\"\n"
        "    }\n"
        "  ]\n"
        "}";
    txntest::EngineFolder d;
    const auto path = journal_file_path(d.paths.recovery, kId);
    EXPECT_EQ(path, d.paths.recovery / "transactions" / kId / "journal.json");
    ok(write_journal(path, sample()));
    EXPECT_EQ(read_file(path), expected);
    // The same file must also read back to an equal journal, so nothing is lost in writing,
    // including the absent hashes and the fractional seconds.
    EXPECT_EQ(d.journal(kId), sample());

    // An empty list stays on one line as [] instead of opening and closing on separate lines, and
    // it reads back as an empty list, not as a missing key.
    TransactionJournal empty = sample();
    empty.operations.clear();
    EXPECT_TRUE(ok(serialize_journal(empty)).ends_with("\"operations\": []\n}"));
    EXPECT_EQ(ok(parse_journal(ok(serialize_journal(empty)))), empty);
}

// The sample's bytes with the first occurrence of `from` replaced.
std::string edited(std::string_view from, std::string_view to) {
    // Only the first match changes, so the order of keys picks the target: "id" in quotes is the
    // journal's own, not an operation's, and "applying" in quotes is the status, not currentStep.
    // A newline directly followed by a brace occurs only at the very end, because the operations'
    // closing braces are indented.
    std::string bytes = ok(serialize_journal(sample()));
    const auto at = bytes.find(from);
    // Stops a row whose text has gone from the format with a plain message, before the position is
    // used.
    if (at == std::string::npos) throw std::runtime_error("no such text");
    return bytes.replace(at, from.size(), to);
}

TEST(Journal, ReadingRules) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<ErrorKind> error;  // nullopt: reads
    };
    // Serialization stands for text that does not read as a journal at all, such as a version of
    // -1 or 1.0. Recovery stands for a readable one that is not the journal asked for: version 0
    // or 2, or a different id.
    const auto ser = ErrorKind::Serialization;
    const auto rec = ErrorKind::Recovery;
    // Keys whose value may be null, hashBefore and profileId, may also be missing;
    // recoverySnapshotId and status may not. Edits that drop a key take its comma along, so the
    // text stays valid JSON and the missing key is the sole cause of the result.
    const Case cases[] = {
        {"journalKind is skipped", edited("\"id\"", "\"journalKind\": \"files\",\n  \"id\""), {}},
        {"unknown key in an operation",
         edited("\"position\": 0", "\"x\": {}, \"position\": 0"),
         {}},
        {"hashBefore missing", edited("\"hashBefore\": \"" + kB + "\",", ""), {}},
        {"profileId missing", edited("\"profileId\": null,", ""), {}},
        {"trailing white space", edited("\n}", "\n}  \n\t\r\n"), {}},
        {"recoverySnapshotId missing",
         edited("\"recoverySnapshotId\": \"0193b6f4-8c2a-7d3e-9f10-000000000001\",", ""), ser},
        {"status missing", edited("\"status\": \"applying\",", ""), ser},
        {"status Applied", edited("\"applying\"", "\"Applied\""), ser},
        {"status done", edited("\"applying\"", "\"done\""), ser},
        {"operation status unknown", edited("\"planned\"", "\"Planned\""), ser},
        {"schemaVersion 1.0", edited("\"schemaVersion\": 1", "\"schemaVersion\": 1.0"), ser},
        {"schemaVersion -1", edited("\"schemaVersion\": 1", "\"schemaVersion\": -1"), ser},
        {"schemaVersion text", edited("\"schemaVersion\": 1", "\"schemaVersion\": \"1\""), ser},
        {"position 1e0", edited("\"position\": 0", "\"position\": 1e0"), ser},
        {"currentStep null", edited("\"currentStep\": \"applying\"", "\"currentStep\": null"), ser},
        {"duplicate key in an operation",
         edited("\"position\": 0", "\"position\": 0, \"position\": 0"), ser},
        {"byte-order mark", "\xEF\xBB\xBF" + ok(serialize_journal(sample())), ser},
        {"second value", edited("\n}", "\n}\n{}"), ser},
        {"empty file", "", ser},
        {"schemaVersion 2", edited("\"schemaVersion\": 1", "\"schemaVersion\": 2"), rec},
        {"schemaVersion 0", edited("\"schemaVersion\": 1", "\"schemaVersion\": 0"), rec},
        {"another id", edited("4a5b6c7d8e9f\"", "4a5b6c7d8e9F\""), rec},
    };
    txntest::EngineFolder d;
    const auto path = journal_file_path(d.paths.recovery, kId);
    for (const Case& c : cases) {
        write_file(path, c.text);
        // The id is passed in separately from the file's text, which lets a file in the right
        // folder still be refused for naming another id.
        auto read = read_journal(d.paths.recovery, kId);
        if (!c.error) {
            // The streamed part is evaluated only if the expectation fails, so error() is not
            // called on a result that holds a value.
            EXPECT_TRUE(read.has_value()) << c.name << ": " << debug_text(read.error());
        } else {
            // An assertion, not an expectation, because the next lines call error(), which is
            // undefined on a result that holds a value. A failure here also skips the remaining
            // rows.
            ASSERT_FALSE(read.has_value()) << c.name;
            EXPECT_EQ(read.error().kind, *c.error) << c.name;
            // A wrong version and a wrong id give one and the same error, so callers cannot tell
            // them apart.
            if (*c.error == rec) {
                EXPECT_EQ(read.error(), AppError::recovery(kJournalMismatch));
            }
        }
    }
    // Reading tolerates additions; the next write leaves them out.
    write_file(path, edited("\"id\"", "\"journalKind\": \"files\",\n  \"id\""));
    ok(write_journal(path, d.journal(kId)));
    EXPECT_EQ(read_file(path), ok(serialize_journal(sample())));

    // An absent file is an Io error, unlike the empty file in the table, which exists but does not
    // parse.
    std::filesystem::remove(path);
    EXPECT_EQ(err(read_journal(d.paths.recovery, kId)).kind, ErrorKind::Io);
}

// Version and id match here, so the refusal is not the mismatch error. The text lacks
// recoverySnapshotId, which the reading rules already refuse on its own.
TEST(Journal, JunctionJournalIsNotAFileJournal) {
    txntest::EngineFolder d;
    write_file(journal_file_path(d.paths.recovery, kId),
               "{\"schemaVersion\": 1, \"journalKind\": \"junctions\", \"id\": \"" + kId +
                   "\", \"profileId\": null, \"status\": \"applied\", \"startedAt\": \"t\", "
                   "\"updatedAt\": \"t\", \"currentStep\": \"s\", \"operations\": []}");
    EXPECT_EQ(err(read_journal(d.paths.recovery, kId)).kind, ErrorKind::Serialization);
}

// Covers two points of failure: before any bytes exist, when the journal cannot be serialized, and
// at the end, when the new file cannot take the old one's place.
TEST(Journal, UnwritableJournalLeavesThePreviousOneWhole) {
    txntest::EngineFolder d;
    const auto path = journal_file_path(d.paths.recovery, kId);
    ok(write_journal(path, sample()));
    const std::string before = read_file(path);

    TransactionJournal bad = sample();
    // The byte 0xff cannot occur in UTF-8, so this name has no valid JSON form.
    bad.operations[0].target_relative = std::string("bad\xff.ini");
    EXPECT_EQ(err(write_journal(path, bad)).kind, ErrorKind::Serialization);
    EXPECT_EQ(read_file(path), before);

    platform::FaultInjectingPlatform fip(platform::native());
    // Installed only now, so the first successful write is not counted and the first ReplaceFile
    // seen is the one of the write below.
    platform::ScopedPlatform scoped(fip);
    fip.fail_nth(platform::Op::ReplaceFile, 1, EIO);
    TransactionJournal other = sample();
    // The status must differ from the one on disk; with equal content the final comparison would
    // pass even if the file had been replaced.
    other.status = TransactionStatus::Applied;
    EXPECT_EQ(err(write_journal(path, other)).kind, ErrorKind::Io);
    EXPECT_EQ(read_file(path), before);
}

TEST(Journal, StatusTexts) {
    // Kept by hand: a new status is not tested until it gets a row. Each row is checked in both
    // directions, so a text has to lead back to its own status.
    const std::pair<TransactionStatus, const char*> all[] = {
        {TransactionStatus::Prepared, "prepared"},
        {TransactionStatus::Applying, "applying"},
        {TransactionStatus::Applied, "applied"},
        {TransactionStatus::Launching, "launching"},
        {TransactionStatus::SessionActive, "session_active"},
        {TransactionStatus::Restoring, "restoring"},
        {TransactionStatus::Completed, "completed"},
        {TransactionStatus::Failed, "failed"},
        {TransactionStatus::RollbackRequired, "rollback_required"},
        {TransactionStatus::RolledBack, "rolled_back"},
    };
    for (const auto& [status, text] : all) {
        EXPECT_EQ(transaction_status_text(status), text);
        EXPECT_EQ(status_from_text(text), status);
    }
    // Matching is exact, with no trimming and no folding of case. Unknown text becomes
    // RollbackRequired here instead of an error, whereas a journal file with the status "done" is
    // refused when read.
    for (const char* other : {"Applied", "done", "", " applied", "applied "}) {
        EXPECT_EQ(status_from_text(other), TransactionStatus::RollbackRequired) << other;
    }
}

}  // namespace
}  // namespace tarvels
