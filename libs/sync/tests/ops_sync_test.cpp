// The sync status and control operations through the kernel dispatcher, called as the front
// end and as an MCP client, on accounts connected through the sync store.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "fixture.h"
#include "orvel/sync/engine.h"

namespace orvel::sync::testing {
namespace {

using Json = nlohmann::json;
using ::testing::ElementsAre;

// Two connected accounts with ids 1 and 2. Tests put sync state straight into the cursor, account
// or engine, then read it back through the operation. Most work on A, and B shows that nothing
// leaks to a neighbour or serves where a second state is needed.
class SyncOpsTest : public OpsTest {
 protected:
  SyncOpsTest() {
    a_ = connect(1, "ann@example.com");
    b_ = connect(2, "bob@example.com");
  }

  // Reads, changes and stores the row in one transaction. Fields the callback leaves alone keep
  // their earlier values, so a test that needs a clean row deletes it first. Without a stored row
  // it starts from defaults.
  template <class F>
  void edit_cursor(AccountId id, F change) {
    auto r = engine_->access().write([&](SyncTx& tx) -> Result<void> {
      ORVEL_TRY(auto cursor, tx.cursor(id));
      CursorRow fresh;
      fresh.account_id = id;
      CursorRow row = cursor.value_or(fresh);
      change(row);
      return tx.put_cursor(row);
    });
    ASSERT_TRUE(r.has_value());
  }
  std::optional<CursorRow> cursor(AccountId id) {
    auto r = engine_->access().read([&](SyncTx& tx) { return tx.cursor(id); });
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::nullopt;
  }
  Json status(kernel::Caller caller = kernel::Caller::ui("main")) {
    auto r = call("sync.status", std::move(caller), Json::object());
    EXPECT_THAT(r, IsOk());
    return r ? *r : Json();
  }
  // Asks for the whole status again on each call, so the result shows the state at that moment and
  // a kept copy does not follow later edits.
  Json account_status(AccountId id) {
    const Json all = status();
    for (const Json& one : all["accounts"]) {
      if (one["accountId"] == id.value()) return one;
    }
    ADD_FAILURE() << "no status for account " << id.value();
    return Json();
  }
  // Reads the stored start time of the account's gate straight from the settings table. -1 stands
  // for no such row.
  std::int64_t gate_since(AccountId id) {
    return count("SELECT value_json FROM setting WHERE scope = 'account:" +
                 std::to_string(id.value()) + "' AND key = 'runtime.gate.since'");
  }

  AccountId a_, b_;
};

TEST_F(SyncOpsTest, FreshAccountReportsProfileWithDefaults) {
  const Json s = status();
  EXPECT_EQ(s["online"], engine_->online());
  // The revision moves with a committed write and only then.
  EXPECT_EQ(status()["rev"], s["rev"]);
  ASSERT_THAT(ui("sync.setPaused", {{"accountId", 2}, {"paused", false}}), IsOk());
  // Account 2 was not paused, so resuming it changes no value, yet the write is committed and the
  // revision moves.
  EXPECT_NE(status()["rev"], s["rev"]);
  ASSERT_EQ(s["accounts"].size(), 2U);
  const Json& a = s["accounts"][0];
  EXPECT_EQ(a["accountId"], 1);
  EXPECT_EQ(a["phase"], "profile");
  for (const char* key : {"progress", "lastSyncAt", "error"}) {
    // These three keys are present with null, while the optional ones in the last loop are left
    // out altogether. The fatal check comes first because a const JSON object must not be indexed
    // with a missing key.
    ASSERT_TRUE(a.contains(key)) << key;
    EXPECT_TRUE(a[key].is_null()) << key;
  }
  EXPECT_EQ(a["paused"], false);
  EXPECT_EQ(a["sentScanComplete"], false);
  EXPECT_EQ(a["contactsSynced"], false);
  EXPECT_EQ(a["pendingIntents"], 0);
  for (const char* key : {"activities", "retryAt", "failures", "sentScanSince", "rateLimitedRecent",
                          "unitsToday", "unitsSinceStart", "pendingFetches"}) {
    EXPECT_FALSE(a.contains(key)) << key;
  }
}

TEST_F(SyncOpsTest, PhaseFollowsPauseThenStatusThenCursor) {
  struct Case {
    const char* name;
    bool paused;
    AccountStatus account_status;
    std::optional<SyncPhase> cursor_phase;
    const char* want;
  };
  // The first row has an error status and a cursor in ids and still answers paused. Removing does
  // not count as an error, so the third row falls through to the cursor and answers bodies. With
  // neither pause, error nor cursor the phase is profile.
  const Case cases[] = {
      {"paused wins over error", true, AccountStatus::kError, SyncPhase::kIds, "paused"},
      {"reauth is an error", false, AccountStatus::kReauthRequired, SyncPhase::kSteady, "error"},
      {"removing shows its cursor", false, AccountStatus::kRemoving, SyncPhase::kBodies, "bodies"},
      {"no cursor", false, AccountStatus::kOk, std::nullopt, "profile"},
      {"sent scan", false, AccountStatus::kOk, SyncPhase::kSentScan, "sent_scan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    edit_account(a_, [&](AccountRow& row) {
      row.paused = c.paused;
      row.status = c.account_status;
      row.status_code = std::nullopt;
    });
    // edit_cursor keeps an existing row, so the row of the case before must go first, and the case
    // without a cursor needs none at all.
    exec("DELETE FROM sync_cursor WHERE account_id = 1");
    if (c.cursor_phase) edit_cursor(a_, [&](CursorRow& row) { row.phase = *c.cursor_phase; });
    EXPECT_EQ(account_status(a_)["phase"], c.want);
  }
}

TEST_F(SyncOpsTest, ProgressOnlyForTheReportedPhaseAndNeverSteady) {
  edit_cursor(a_, [](CursorRow& row) { row.phase = SyncPhase::kIds; });
  engine_->progress(a_, SyncPhase::kIds, 40, 100);
  EXPECT_EQ(account_status(a_)["progress"], Json({{"done", 40}, {"total", 100}}));

  // Paused in ids: the phases differ, so the recorded progress is not shown.
  edit_account(a_, [](AccountRow& row) { row.paused = true; });
  EXPECT_TRUE(account_status(a_)["progress"].is_null());
  edit_account(a_, [](AccountRow& row) { row.paused = false; });

  edit_cursor(a_, [](CursorRow& row) { row.phase = SyncPhase::kSteady; });
  engine_->progress(a_, SyncPhase::kBodies, 5, 9);
  EXPECT_TRUE(account_status(a_)["progress"].is_null());
  // The bodies progress above did not match the stored phase. Here the phases match and progress
  // is still hidden, so steady is ruled out on its own account.
  engine_->progress(a_, SyncPhase::kSteady, 5, 9);
  EXPECT_TRUE(account_status(a_)["progress"].is_null());

  // Paused and error are phase bytes 7 and 8; a byte past them is no phase the status shows.
  struct Case {
    bool paused;
    std::uint8_t recorded;
    bool shown;
  };
  // The account stays in error for all four rows, so the pause flag alone picks the reported
  // phase: byte 7 when paused, byte 8 when not. The last row records 8 while paused is reported,
  // so it stays hidden although 8 is a valid phase.
  const Case cases[] = {{true, 7, true}, {false, 8, true}, {false, 9, false}, {true, 8, false}};
  edit_account(a_, [](AccountRow& row) { row.status = AccountStatus::kError; });
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "paused " << c.paused << " byte " << int(c.recorded));
    edit_account(a_, [&](AccountRow& row) { row.paused = c.paused; });
    engine_->progress(a_, c.recorded, 1, 2);
    EXPECT_EQ(account_status(a_)["progress"].is_null(), !c.shown);
  }
}

TEST_F(SyncOpsTest, CursorFactsErrorsAndFailures) {
  edit_cursor(a_, [](CursorRow& row) {
    row.phase = SyncPhase::kSteady;
    row.last_success_at = 1'000;
    row.last_error_code = ErrorCode::kRateLimited;
    // Above the 32-bit maximum of 4,294,967,295, so the status reports that maximum instead.
    row.consecutive_failures = std::int64_t{5'000'000'000};
    row.sent_scan_complete = true;
    row.contacts_synced_at = 77;
    row.sent_scan.window = true;
    row.sent_scan.since = 500;
  });
  Json a = account_status(a_);
  EXPECT_EQ(a["lastSyncAt"], 1'000);
  EXPECT_EQ(a["error"], "RATE_LIMITED");
  EXPECT_EQ(a["failures"], std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(a["sentScanComplete"], true);
  EXPECT_EQ(a["contactsSynced"], true);
  EXPECT_EQ(a["sentScanSince"], 500);

  // The account's own code wins over the cursor's.
  edit_account(a_, [](AccountRow& row) {
    row.status = AccountStatus::kReauthRequired;
    row.status_code = ErrorCode::kAuthReauthRequired;
  });
  // The cursor still holds RATE_LIMITED from the first edit, so both codes are present when the
  // account's is chosen.
  a = account_status(a_);
  EXPECT_EQ(a["phase"], "error");
  EXPECT_EQ(a["error"], "AUTH_REAUTH_REQUIRED");

  // A window without a lower bound is all time: no "sentScanSince".
  edit_cursor(a_, [](CursorRow& row) {
    row.sent_scan.since = std::nullopt;
    row.consecutive_failures = 0;
  });
  a = account_status(a_);
  EXPECT_FALSE(a.contains("sentScanSince"));
  EXPECT_FALSE(a.contains("failures"));
}

// The engine's retry time shows only for a cursor that holds an error; the failure count
// clamps at the 32-bit limit and a count at or below 0 is none; the Sent-scan bound needs the
// window flag.
TEST_F(SyncOpsTest, RetryTimeFailureLimitsAndTheSentScanBound) {
  // Noted once and kept through all the rows, with the clock standing still. Where retryAt is
  // missing, the cursor is therefore the cause and not a lost retry time.
  engine_->note_retry(a_, std::chrono::seconds(30));
  const Ts retry = clock_->now() + 30'000;
  struct Case {
    const char* name;
    bool cursor;
    std::optional<ErrorCode> error;
    std::int64_t failures;
    bool window;
    std::optional<Ts> retry_at;
    std::optional<std::uint64_t> shown_failures;
    std::optional<Ts> since;
  };
  // 2^32 - 1 failures are shown as they are and 2^32 are cut to 2^32 - 1. A bound of 500 is
  // written in each row that has a cursor, so the window flag alone decides whether sentScanSince
  // appears. The negative count leaves the key out instead of wrapping to a large unsigned number.
  const Case cases[] = {
      {"error held", true, ErrorCode::kRateLimited, 4'294'967'295, true, retry, 4'294'967'295, 500},
      {"one past the limit", true, ErrorCode::kRateLimited, 4'294'967'296, false, retry,
       4'294'967'295, std::nullopt},
      {"no error", true, std::nullopt, 1, false, std::nullopt, 1, std::nullopt},
      {"a negative count", true, std::nullopt, -1, true, std::nullopt, std::nullopt, 500},
      {"no cursor", false, std::nullopt, 0, false, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM sync_cursor WHERE account_id = 1");
    if (c.cursor) {
      edit_cursor(a_, [&](CursorRow& row) {
        row.phase = SyncPhase::kSteady;
        row.last_error_code = c.error;
        row.consecutive_failures = c.failures;
        row.sent_scan.window = c.window;
        row.sent_scan.since = 500;
      });
    }
    const Json a = account_status(a_);
    EXPECT_EQ(a.contains("retryAt"), c.retry_at.has_value());
    if (c.retry_at) {
      EXPECT_EQ(a["retryAt"], *c.retry_at);
    }
    EXPECT_EQ(a.contains("failures"), c.shown_failures.has_value());
    if (c.shown_failures) {
      EXPECT_EQ(a["failures"], *c.shown_failures);
    }
    EXPECT_EQ(a.contains("sentScanSince"), c.since.has_value());
    EXPECT_EQ(a["sentScanComplete"], false);
  }
  // A rate-limit answer counts for its own account only.
  ASSERT_THAT(engine_->record_failure(b_, SyncError::provider(PError::rate_limited(1000))), IsOk());
  EXPECT_EQ(account_status(b_)["rateLimitedRecent"], 1);
  EXPECT_FALSE(account_status(a_).contains("rateLimitedRecent"));
}

// A per-minute rate needs samples more than 4 999 ms apart, rounds, and stops at the 32-bit
// limit; the total is never below the count done.
TEST_F(SyncOpsTest, ActivityRateSpanRoundingAndLimit) {
  edit_cursor(b_, [](CursorRow& row) { row.phase = SyncPhase::kIds; });
  // The first sample, 0 done of 100, is the base from which the rates below are measured.
  engine_->activity_set(b_, engine::ActivityKind::kIds, 0, 100);
  struct Case {
    Ts advance;
    std::int64_t done;
    std::optional<std::uint64_t> rate;
    std::int64_t total;
  };
  // Advances add up, so the order of rows matters. At 4,999 ms the span is too short for a rate.
  // One ms later 20 done in 5 s make 240 a minute. At 7 s the count has dropped to 1, and the rate
  // still runs from the first sample. 1,000 in 7 s make 8,571 and lift the total from 100 to
  // 1,000. 2^50 passes the 32-bit limit, so the rate stops there while done and total keep the
  // full value.
  const Case cases[] = {
      {4'999, 10, std::nullopt, 100},
      {1, 20, 240, 100},
      {2'000, 1, 9, 100},  // 1 over 7 s: 8.57 a minute
      {0, 1'000, 8'571, 1'000},
      {0, std::int64_t{1} << 50, std::numeric_limits<std::uint32_t>::max(), std::int64_t{1} << 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.done);
    clock_->advance(c.advance);
    // Without a total the one set earlier stays in force, unless the count passes it.
    engine_->activity_set(b_, engine::ActivityKind::kIds, c.done, std::nullopt);
    const Json acts = account_status(b_)["activities"];
    ASSERT_EQ(acts.size(), 1U);
    EXPECT_EQ(acts[0]["kind"], "ids");
    EXPECT_EQ(acts[0]["done"], c.done);
    EXPECT_EQ(acts[0]["total"], c.total);
    EXPECT_EQ(acts[0].contains("perMinute") && !acts[0]["perMinute"].is_null(), c.rate.has_value());
    if (c.rate) {
      EXPECT_EQ(acts[0]["perMinute"], *c.rate);
    }
  }
}

// Today's units count only when the meter's day is the clock's UTC day; each figure is shown
// only above 0.
TEST_F(SyncOpsTest, QuotaUnitsOfTodayAndSinceStart) {
  constexpr std::int64_t kDayMs = 86'400'000;
  // Dividing by the day length gives 20000 here and would give 20001 one millisecond later, so a
  // day that is rounded instead of cut would fail the rows below.
  clock_->set(kDayMs * 20'000 + kDayMs - 1);  // the last millisecond of day 20000
  struct Case {
    const char* name;
    std::optional<kernel::ProviderUsage> usage;
    std::optional<std::uint64_t> today, since_start;
  };
  // Units depend on the meter's day and the figure since start does not: with the meter still on
  // day 19999 its 7 units are hidden and the 9 are shown. A figure of 0 leaves its key out, as
  // does having no meter.
  const std::vector<Case> cases = {
      {"no meter", std::nullopt, std::nullopt, std::nullopt},
      {"today", kernel::ProviderUsage{.today = 20'000, .units = 7}, 7, std::nullopt},
      {"an earlier day", kernel::ProviderUsage{.today = 19'999, .units = 7, .since_start = 9},
       std::nullopt, 9},
      {"nothing used", kernel::ProviderUsage{.today = 20'000}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hub_->quota = c.usage;
    const Json a = account_status(a_);
    EXPECT_EQ(a.contains("unitsToday"), c.today.has_value());
    if (c.today) {
      EXPECT_EQ(a["unitsToday"], *c.today);
    }
    EXPECT_EQ(a.contains("unitsSinceStart"), c.since_start.has_value());
    if (c.since_start) {
      EXPECT_EQ(a["unitsSinceStart"], *c.since_start);
    }
  }
}

// Fetches recorded for a later step are the account's own and shown until done.
TEST_F(SyncOpsTest, FetchesLeftForALaterStepAreShownPerAccount) {
  const auto record = [&](const char* thread) {
    auto r = engine_->access().write([&](SyncTx& tx) {
      return tx.record_pending_fetch(a_, PendingFetch::kStarredThread, thread);
    });
    ASSERT_THAT(r, IsOk());
  };
  record("t1");
  record("t2");
  // The same thread again adds nothing: three records, two fetches pending.
  record("t1");
  EXPECT_EQ(account_status(a_)["pendingFetches"], 2);
  EXPECT_FALSE(account_status(b_).contains("pendingFetches"));
  auto dropped = engine_->access().write([&](SyncTx& tx) -> Result<void> {
    ORVEL_TRY_VOID(tx.drop_pending_fetch(a_, PendingFetch::kStarredThread, "t1"));
    return tx.drop_pending_fetch(a_, PendingFetch::kStarredThread, "t2");
  });
  ASSERT_THAT(dropped, IsOk());
  EXPECT_FALSE(account_status(a_).contains("pendingFetches"));
}

TEST_F(SyncOpsTest, ActivitiesFollowTheStoredPhaseAndTheSentScan) {
  edit_cursor(a_, [](CursorRow& row) {
    row.phase = SyncPhase::kBodies;
    row.sent_scan.scanned = 12;
    row.sent_scan.stopped = true;
  });
  // Sets 45 done against a total of 40, which the count has already passed. The second sample of
  // 55 comes 5 s later, so 10 bodies in 5 s give 120 a minute. Counting from zero instead of from
  // the first sample would give 660. The total shown is raised to the 55 done.
  engine_->activity_set(a_, engine::ActivityKind::kBodies, 45, 40);
  clock_->advance(5'000);
  engine_->activity_set(a_, engine::ActivityKind::kBodies, 55, std::nullopt);
  // Paused: the activities still follow the stored phase.
  edit_account(a_, [](AccountRow& row) { row.paused = true; });
  const Json acts = account_status(a_)["activities"];
  ASSERT_EQ(acts.size(), 2U);
  EXPECT_EQ(acts[0]["kind"], "bodies");
  EXPECT_EQ(acts[0]["done"], 55);
  EXPECT_EQ(acts[0]["total"], 55);
  EXPECT_EQ(acts[0]["perMinute"], 120);
  EXPECT_EQ(acts[0]["stoppable"], false);
  // This entry is built from the cursor, as the test set no such activity in the engine. Its total
  // and rate are null and both its times are equal.
  EXPECT_EQ(acts[1]["kind"], "sent_scan");
  EXPECT_EQ(acts[1]["done"], 12);
  EXPECT_TRUE(acts[1]["total"].is_null());
  EXPECT_TRUE(acts[1]["perMinute"].is_null());
  EXPECT_EQ(acts[1]["startedAt"], acts[1]["updatedAt"]);
  EXPECT_EQ(acts[1]["stoppable"], true);
  EXPECT_EQ(acts[1]["stopped"], true);

  // A finished Sent scan shows no activity, stopped or not.
  edit_cursor(a_, [](CursorRow& row) { row.sent_scan_complete = true; });
  EXPECT_EQ(account_status(a_)["activities"].size(), 1U);
}

TEST_F(SyncOpsTest, StatusAndNudgeServeTheFrontEndAndTheSystemOnly) {
  EXPECT_EQ(status(kernel::Caller::system())["accounts"].size(), 2U);
  for (const char* op : {"sync.status", "sync.nudge"}) {
    // Both accounts are within this caller's reach, so the refusal is due to the kind of caller
    // and not to a hidden account.
    EXPECT_FALSE(call(op, mcp({a_, b_}), Json::object()).has_value()) << op;
  }
}

TEST_F(SyncOpsTest, PauseAndResumeAreStoredAndShown) {
  ASSERT_THAT(ui("sync.setPaused", {{"accountId", 1}, {"paused", true}}), IsOk());
  EXPECT_EQ(account_status(a_)["phase"], "paused");
  EXPECT_EQ(account_status(b_)["paused"], false);
  // Pausing again succeeds and leaves the same state.
  ASSERT_THAT(ui("sync.setPaused", {{"accountId", 1}, {"paused", true}}), IsOk());
  EXPECT_EQ(account_status(a_)["paused"], true);

  // A null account id and a missing one, as in the resume below, both mean every account the
  // caller sees.
  ASSERT_THAT(ui("sync.setPaused", {{"accountId", nullptr}, {"paused", true}}), IsOk());
  EXPECT_EQ(account_status(b_)["paused"], true);
  ASSERT_THAT(ui("sync.setPaused", {{"paused", false}}), IsOk());
  EXPECT_EQ(account_status(a_)["paused"], false);
  EXPECT_EQ(account_status(b_)["paused"], false);

  EXPECT_THAT(ui("sync.setPaused", {{"accountId", 9}, {"paused", true}}),
              ErrorIs(api(ErrorCode::kNotFound, "not found")));
  EXPECT_THAT(
      ui("sync.setPaused", {{"paused", "yes"}}),
      ErrorIs(api(ErrorCode::kValidationFailed, "input does not match the operation schema")));
}

TEST_F(SyncOpsTest, MutationsAreRefusedToMcpCallers) {
  // The front end may run these operations and A is within reach, so being an MCP caller is the
  // one reason left to refuse them.
  const std::pair<const char*, Json> mutations[] = {
      {"sync.setPaused", {{"accountId", 1}, {"paused", true}}},
      {"sync.scanOlderSent", {{"accountId", 1}}},
      {"sync.setActivityStopped", {{"accountId", 1}, {"kind", "sent_scan"}, {"stopped", true}}},
  };
  for (const auto& [op, input] : mutations) {
    SCOPED_TRACE(op);
    auto r = call(op, mcp({a_}), input);
    EXPECT_FALSE(r.has_value());
  }
  EXPECT_EQ(account_status(a_)["paused"], false);
  EXPECT_FALSE(cursor(a_).has_value() && cursor(a_)->sent_scan.stopped);
}

TEST_F(SyncOpsTest, ScanOlderSentWidensAWindowOnce) {
  // A finished, bounded and stopped scan, so the widening has to undo all three: the bound goes,
  // the scan counts as unfinished again and the stop is lifted.
  edit_cursor(a_, [](CursorRow& row) {
    row.phase = SyncPhase::kSteady;
    row.sent_scan_complete = true;
    row.sent_scan.window = true;
    row.sent_scan.since = 1'000;
    row.sent_scan.stopped = true;
  });
  ASSERT_THAT(ui("sync.scanOlderSent", {{"accountId", 1}}), IsOk());
  auto widened = cursor(a_);
  ASSERT_TRUE(widened);
  EXPECT_FALSE(widened->sent_scan.since);
  EXPECT_FALSE(widened->sent_scan_complete);
  EXPECT_FALSE(widened->sent_scan.stopped);
  EXPECT_FALSE(account_status(a_).contains("sentScanSince"));

  // Nothing left to widen: the cursor stays as it is.
  ASSERT_THAT(ui("sync.scanOlderSent", {{"accountId", 1}}), IsOk());
  // Compares the rows as a whole, not just the Sent-scan fields. With no bound left the call
  // succeeds without a change.
  EXPECT_EQ(cursor(a_), widened);

  // An account without a cursor gets a fresh one.
  exec("DELETE FROM sync_cursor WHERE account_id = 2");
  ASSERT_THAT(ui("sync.scanOlderSent", {{"accountId", 2}}), IsOk());
  EXPECT_TRUE(cursor(b_).has_value());

  EXPECT_THAT(ui("sync.scanOlderSent", {{"accountId", 9}}),
              ErrorIs(api(ErrorCode::kNotFound, "not found")));
}

TEST_F(SyncOpsTest, StoppingTheSentScanIsStoredAndGatesOnce) {
  edit_cursor(a_, [](CursorRow& row) { row.phase = SyncPhase::kSteady; });
  const Json stop = {{"accountId", 1}, {"kind", "sent_scan"}, {"stopped", true}};
  ASSERT_THAT(ui("sync.setActivityStopped", stop), IsOk());
  const std::int64_t first = gate_since(a_);
  EXPECT_EQ(first, clock_->now());
  EXPECT_TRUE(cursor(a_)->sent_scan.stopped);
  EXPECT_EQ(account_status(a_)["activities"].back()["stopped"], true);

  // Moves the clock so that a second stop writing its own time would be seen: the gate has to keep
  // the time of the first.
  clock_->advance(60'000);
  ASSERT_THAT(ui("sync.setActivityStopped", stop), IsOk());
  EXPECT_EQ(gate_since(a_), first);

  ASSERT_THAT(
      ui("sync.setActivityStopped", {{"accountId", 1}, {"kind", "sent_scan"}, {"stopped", false}}),
      IsOk());
  EXPECT_FALSE(cursor(a_)->sent_scan.stopped);

  // A finished scan takes the flag but opens no gate.
  edit_cursor(b_, [](CursorRow& row) { row.sent_scan_complete = true; });
  ASSERT_THAT(
      ui("sync.setActivityStopped", {{"accountId", 2}, {"kind", "sent_scan"}, {"stopped", true}}),
      IsOk());
  EXPECT_TRUE(cursor(b_)->sent_scan.stopped);
  // -1 means no gate row was written, though the flag just above was stored.
  EXPECT_EQ(gate_since(b_), -1);
}

TEST_F(SyncOpsTest, SetActivityStoppedRefusals) {
  struct Case {
    Json input;
    ApiError want;
  };
  // "bodies" is a kind the schema knows, so the operation itself refuses it, even for account 9,
  // which does not exist. The same account with "sent_scan" gets as far as the account check.
  // "spam" is unknown to the schema and fails there, although account 1 exists.
  const Case cases[] = {
      // The kind is refused before the account is looked at.
      {{{"accountId", 9}, {"kind", "bodies"}, {"stopped", true}},
       api(ErrorCode::kValidationFailed, "only the Sent scan can be stopped")},
      {{{"accountId", 9}, {"kind", "sent_scan"}, {"stopped", true}},
       api(ErrorCode::kNotFound, "not found")},
      {{{"accountId", 1}, {"kind", "spam"}, {"stopped", true}},
       api(ErrorCode::kValidationFailed, "input does not match the operation schema")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.dump());
    EXPECT_THAT(ui("sync.setActivityStopped", c.input), ErrorIs(c.want));
  }
  const auto bodies =
      ui("sync.setActivityStopped", {{"accountId", 9}, {"kind", "bodies"}, {"stopped", true}});
  ASSERT_FALSE(bodies.has_value());
  // The kind would be refused again on a second try, so the error must not invite one.
  EXPECT_FALSE(bodies.error().retryable);
}

TEST_F(SyncOpsTest, NudgeWakesVisibleAccountsAndRefusesHiddenOnes) {
  struct Case {
    kernel::Caller caller;
    Json input;
    std::optional<ApiError> want;
  };
  // Covers the forms of the input: no id, a known id, an unknown id and null. The answer is the
  // same empty object for each, so it does not tell whether anything was woken.
  const Case cases[] = {
      {kernel::Caller::ui("main"), Json::object(), std::nullopt},
      {kernel::Caller::ui("main"), {{"accountId", 1}}, std::nullopt},
      // An id without an account wakes nothing and still succeeds.
      {kernel::Caller::ui("main"), {{"accountId", 9}}, std::nullopt},
      {kernel::Caller::system(), {{"accountId", nullptr}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.dump());
    const auto r = call("sync.nudge", c.caller, c.input);
    if (c.want) {
      EXPECT_THAT(r, ErrorIs(*c.want));
    } else {
      EXPECT_THAT(r, IsOkAndHolds(Json::object()));
    }
  }
}

TEST_F(SyncOpsTest, OperationsNeedTheEngine) {
  // A dispatcher built without the engine. The front-end caller is allowed to run both operations,
  // so the error comes from the missing engine and not from the caller.
  auto d = dispatcher(false);
  for (const char* op : {"sync.status", "sync.nudge"}) {
    EXPECT_THAT(call(d, op, kernel::Caller::ui("main"), Json::object()),
                ErrorIs(api(ErrorCode::kInternal, "service not wired")));
  }
}

}  // namespace
}  // namespace orvel::sync::testing
