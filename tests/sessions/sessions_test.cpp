// Session rows on a real database: opening, the one-open-row rule, closing with the four
// decisions, the guard that lets only one of two closers win (also from two threads at
// once), and the reading of stored values that do not fit their type.
#include "sessions/sessions.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "profiles/profile_fixture.h"
#include "profiles/profile_store.h"

namespace tarvels {
namespace {

using proftest::err;
using proftest::ok;
using namespace std::chrono_literals;

// A clock that moves one second further at each reading.
Clock ticking_clock(int start_second = 0) {
    // The counter sits behind a shared pointer, so copies of the returned clock go on counting
    // together. One clock passed to several calls therefore gives each reading a later second.
    auto next = std::make_shared<int>(start_second);
    // 1,800,000,000 seconds after the epoch is 2027-01-15 08:00:00 UTC. The post-increment makes
    // the first reading land on that second plus `start_second`.
    return [next] { return TimePoint(std::chrono::seconds(1'800'000'000 + (*next)++)); };
}

// GoogleTest builds a new fixture for each test, so every test starts with one profile, one
// transaction and no session row.
class SessionsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The profile comes first because the transaction row needs the id this insert returns.
        profile = ok(insert_profile(w.db(), proftest::input_named("Alpha"))).id;
        w.add_transaction("0190e6f0-0000-7000-8000-000000000001", profile, "session_active",
                          "2027-01-01T00:00:00+00:00");
    }

    proftest::Workspace w;
    std::string profile;
    // Must stay equal to the literal in SetUp, which is the id the transaction row is stored
    // under.
    const std::string transaction = "0190e6f0-0000-7000-8000-000000000001";
};

TEST_F(SessionsTest, TrackWritesAnOpenRowAndReadsItBack) {
    // The start value is 2^63 - 1, the largest a signed 64-bit integer holds, so the unsigned
    // field is tried at the top of that range. The transaction list has a second entry to show
    // that the whole list is kept.
    SessionRecord s = ok(track_session(
        w.db(), profile, transaction, 4321u, std::filesystem::path("/games/FiveM/FiveM.exe"),
        std::uint64_t{9223372036854775807u}, std::vector<std::string>{transaction, "second"},
        ticking_clock()));
    EXPECT_EQ(s.profile_id, profile);
    EXPECT_EQ(s.transaction_ids, (std::vector<std::string>{transaction, "second"}));
    // The single id is the first entry of the list given.
    EXPECT_EQ(s.transaction_id, transaction);
    EXPECT_EQ(s.fivem_pid, 4321u);
    EXPECT_EQ(s.fivem_executable, std::filesystem::path("/games/FiveM/FiveM.exe"));
    EXPECT_EQ(s.fivem_started, 9223372036854775807u);
    EXPECT_EQ(s.started_at, "2027-01-15T08:00:00+00:00");
    EXPECT_FALSE(s.ended_at);
    EXPECT_FALSE(s.restore_decision);
    EXPECT_EQ(s.id.size(), 36u);
    // In the 8-4-4-4-12 form of a UUID, index 14 is the first digit of the third group, which
    // holds the version.
    EXPECT_EQ(s.id[14], '7') << "a version-7 id";
    // Both look-ups must give a record equal in every compared field to the one returned on
    // opening, so what was returned is also what was stored.
    EXPECT_EQ(ok(select_active_session(w.db())), s);
    EXPECT_EQ(ok(select_session(w.db(), s.id)), s);

    // The comparison is on dumped text, so the order of the keys counts too. The executable, the
    // process start value and the transaction list don't appear in it.
    EXPECT_EQ(session_record_json(s).dump(),
              R"({"id":")" + s.id + R"(","profileId":")" + profile + R"(","transactionId":")" +
                  transaction +
                  R"(","fivemPid":4321,"startedAt":"2027-01-15T08:00:00+00:00",)"
                  R"("endedAt":null,"restoreDecision":null})");

    // The policy carried out and why it stopped are written with the close, in one update;
    // neither is part of the record the page reads.
    const SessionRecord closed =
        ok(end_session(w.db(), s.id, "ask_after_exit", RestorePolicy::RestoreAutomatically,
                       std::string("Conflit détecté."), ticking_clock()));
    // Decision and policy are given different values here, so a mix-up of the two fields would
    // show.
    EXPECT_EQ(closed.restore_decision, "ask_after_exit");
    EXPECT_EQ(closed.restore_policy, "restore_automatically");
    EXPECT_EQ(closed.restore_stopped, "Conflit détecté.");
    EXPECT_EQ(closed.transaction_ids, s.transaction_ids);
    // Seven is the number of keys in the open record's text above: closing fills in values but
    // adds no key.
    EXPECT_EQ(session_record_json(closed).size(), 7u);
}

TEST_F(SessionsTest, TrackWithoutTransactionOrProcessStoresNulls) {
    SessionRecord s = ok(track_session(w.db(), profile, std::nullopt, std::nullopt));
    EXPECT_FALSE(s.transaction_id);
    EXPECT_FALSE(s.fivem_pid);
    // Reading the column directly tells a real NULL from an empty text or a zero.
    EXPECT_EQ(w.texts("SELECT transaction_id FROM sessions"), std::vector<std::string>{"<null>"});
    EXPECT_EQ(w.texts("SELECT fivem_pid FROM sessions"), std::vector<std::string>{"<null>"});
    EXPECT_FALSE(s.fivem_executable);
    EXPECT_FALSE(s.fivem_started);
    // The keys must be present with a null value: `operator[]` on a const JSON object may not be
    // used with a missing key.
    const nlohmann::ordered_json json = session_record_json(s);
    EXPECT_TRUE(json["transactionId"].is_null());
    EXPECT_TRUE(json["fivemPid"].is_null());
}

TEST_F(SessionsTest, SecondOpenRowIsRefusedAndNothingWritten) {
    ok(track_session(w.db(), profile, std::nullopt, 1u));
    EXPECT_EQ(err(track_session(w.db(), profile, transaction, 2u)),
              AppError::process(kSessionAlreadyTracked));
    EXPECT_EQ(w.count("sessions"), 1);
}

TEST_F(SessionsTest, EachAcceptedDecisionClosesTheRow) {
    // The stored texts, spelled out: a row written by an earlier version must still read.
    for (std::string_view decision :
         {"ask_after_exit", "restore_automatically", "keep_profile", "launch_failed"}) {
        // A new clock each round makes the expected times the same for all four decisions. Opening
        // takes second 0 and closing second 1. Each round also needs the previous close to have
        // worked, or the open row would block the next opening.
        Clock clock = ticking_clock();
        SessionRecord open = ok(track_session(w.db(), profile, std::nullopt, 1u, std::nullopt,
                                              std::nullopt, std::nullopt, clock));
        SessionRecord closed = ok(end_session(w.db(), open.id, decision, clock));
        EXPECT_EQ(closed.restore_decision, std::string(decision));
        EXPECT_EQ(closed.ended_at, "2027-01-15T08:00:01+00:00");
        EXPECT_EQ(closed.started_at, open.started_at);
        EXPECT_FALSE(ok(select_active_session(w.db())));
    }
}

TEST_F(SessionsTest, UnknownDecisionIsRefusedAndTheRowStaysOpen) {
    SessionRecord open = ok(track_session(w.db(), profile, std::nullopt, 1u));
    // Near misses in wording, case, trailing space and hyphen: the decision must match exactly,
    // with no trimming or case folding.
    for (std::string decision : {"restore", "keep", "Keep_profile", "ASK_AFTER_EXIT",
                                 "keep_profile ", "", "launch-failed"}) {
        EXPECT_EQ(err(end_session(w.db(), open.id, decision)),
                  AppError::validation(kRestoreDecisionUnknown))
            << decision;
    }
    EXPECT_EQ(ok(select_active_session(w.db())), open);
}

TEST_F(SessionsTest, SecondCloseFailsAndKeepsTheFirstDecision) {
    Clock clock = ticking_clock();
    SessionRecord open = ok(track_session(w.db(), profile, std::nullopt, 1u, std::nullopt,
                                          std::nullopt, std::nullopt, clock));
    SessionRecord first = ok(end_session(w.db(), open.id, "keep_profile", clock));
    // The second close uses another valid decision and a later clock reading, so an overwrite of
    // either the decision or the end time would break the comparison below.
    EXPECT_EQ(err(end_session(w.db(), open.id, "restore_automatically", clock)),
              AppError::validation(kActiveSessionNotFound));
    EXPECT_EQ(ok(select_session(w.db(), open.id)), first);

    // An id that was never stored gets the same error as a row already closed.
    EXPECT_EQ(err(end_session(w.db(), "0190e6f0-0000-7000-8000-0000000000ff", "keep_profile")),
              AppError::validation(kActiveSessionNotFound));
}

TEST_F(SessionsTest, TwoClosersAtOnceOnlyOneWins) {
    SessionRecord open = ok(track_session(w.db(), profile, std::nullopt, 1u));
    constexpr int kClosers = 4;
    std::atomic<int> ready = 0;
    // Sized before the threads start, so each thread writes only its own slot and no lock is
    // needed. The slots are read after the joins.
    std::vector<std::optional<Result<SessionRecord>>> results(kClosers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClosers; ++i) {
        threads.emplace_back([&, i] {
            // Each thread waits here until all four have arrived, so that the closes overlap as
            // far as possible.
            ++ready;
            while (ready.load() < kClosers) std::this_thread::yield();
            results[i] = end_session(w.db(), open.id, i % 2 ? "keep_profile" : "ask_after_exit");
        });
    }
    for (std::thread& t : threads) t.join();

    int won = 0;
    std::optional<std::string> winning_decision;
    for (const auto& r : results) {
        if (r->has_value()) {
            ++won;
            winning_decision = (*r)->restore_decision;
        } else {
            EXPECT_EQ(r->error(), AppError::validation(kActiveSessionNotFound));
        }
    }
    EXPECT_EQ(won, 1);
    // The stored decision must be the one the winner was given back, so a losing call can't have
    // replaced it.
    EXPECT_EQ(ok(select_session(w.db(), open.id)).restore_decision, winning_decision);
}

TEST_F(SessionsTest, ActiveSessionIsTheLatestOpenRow) {
    EXPECT_FALSE(ok(select_active_session(w.db())));
    // Two open rows can only come from outside these operations.
    w.exec(
        "INSERT INTO sessions (id, profile_id, started_at) VALUES "
        "('s-old', '" +
        profile +
        "', '2027-01-01T00:00:00+00:00'), "
        "('s-new', '" +
        profile +
        "', '2027-01-02T00:00:00+00:00'), "
        "('s-closed', '" +
        profile + "', '2027-01-03T00:00:00+00:00')");
    // The closed row has the latest start of the three, so choosing by start time alone would
    // return it instead of `s-new`.
    w.exec(
        "UPDATE sessions SET ended_at = '2027-01-04T00:00:00+00:00', "
        "restore_decision = 'keep_profile' WHERE id = 's-closed'");
    EXPECT_EQ(ok(select_active_session(w.db()))->id, "s-new");
}

TEST_F(SessionsTest, StoredProcessIdOutsideThirtyTwoBitsReadsAsNull) {
    SessionRecord open = ok(track_session(w.db(), profile, std::nullopt, 1u));
    struct Case {
        std::string stored;
        std::optional<std::uint32_t> read;
    };
    // Cutting the out-of-range values to 32 bits would give believable ids: -1 would become
    // 4294967295, 4294967296 would become 0, and -4294967295 would become 1, the very id tracked
    // above. They must read as null instead, while both ends of the range, 0 and 4294967295, are
    // kept.
    const std::vector<Case> cases = {
        {"-1", std::nullopt},
        {"4294967296", std::nullopt},
        {"-4294967295", std::nullopt},
        {"9223372036854775807", std::nullopt},
        {"0", 0u},
        {"4294967295", 4294967295u},
        {"NULL", std::nullopt},
    };
    for (const Case& c : cases) {
        // The text goes into the SQL unquoted, so `NULL` is the keyword and the others are
        // integers. No WHERE is needed with a single row.
        w.exec("UPDATE sessions SET fivem_pid = " + c.stored);
        EXPECT_EQ(ok(select_session(w.db(), open.id)).fivem_pid, c.read) << c.stored;
    }
}

TEST_F(SessionsTest, ColumnOfAnotherTypeIsADatabaseError) {
    SessionRecord open = ok(track_session(w.db(), profile, std::nullopt, 1u));
    w.exec("UPDATE sessions SET fivem_pid = 'abc'");
    EXPECT_EQ(err(select_session(w.db(), open.id)).kind, ErrorKind::Database);
    EXPECT_EQ(err(select_active_session(w.db())).kind, ErrorKind::Database);
    // Opening another session reports the database error as well, not the already-tracked refusal.
    EXPECT_EQ(err(track_session(w.db(), profile, std::nullopt, 2u)).kind, ErrorKind::Database);
}

TEST_F(SessionsTest, MissingRowAndUnknownProfileAreDatabaseErrors) {
    // A missing id is an error here, whereas `select_active_session` answers an empty table with
    // success and no value.
    EXPECT_EQ(err(select_session(w.db(), "nothing")).kind, ErrorKind::Database);
    EXPECT_EQ(err(track_session(w.db(), "no-such-profile", std::nullopt, 1u)).kind,
              ErrorKind::Database);
    EXPECT_EQ(w.count("sessions"), 0);
}

}  // namespace
}  // namespace tarvels
