// The steady pass through the real engine and the Gmail provider over the fake Google
// server: which step runs on which pass, what each one takes in, and how little a quiet
// account costs.
#include "orvel/sync/steady.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "../fixture.h"
#include "orvel/testing/log_capture.h"

namespace orvel::sync::testing {
namespace {

using ::orvel::testing::LogCapture;
using ::testing::UnorderedElementsAre;

class SteadyPassTest : public SteadyTest {
 protected:
  // A message of the fixture's mailbox stored in `state`, with an authentication verdict.
  void keep(const std::string& id, BodyState state, std::optional<std::string> auth = {}) {
    const MessageId stored = put_message(id, state);
    auto written = access().write([&](SyncTx& tx) -> Result<void> {
      ORVEL_TRY(auto row, tx.message(stored));
      row->auth_json = std::move(auth);
      return tx.update_message(*row);
    });
    ASSERT_TRUE(written.has_value());
  }
  int stubs_left() {
    auto rows = access().read(
        [&](SyncTx& tx) { return tx.messages_in_state(kAccount, BodyState::kStub, {}, 100); });
    EXPECT_TRUE(rows.has_value());
    return rows ? static_cast<int>(rows->size()) : -1;
  }
};

TEST_F(SteadyPassTest, QuietAccountDoesNoWorkAndAsksTheProviderNothing) {
  EXPECT_THAT(steady_pass(), IsOkAndHolds(false));
  EXPECT_THAT(steady_pass(), IsOkAndHolds(false));
  EXPECT_TRUE(google_.requests().empty());
  // The Sent scan finished before windows existed: it covered all time and stays done.
  EXPECT_TRUE(cursor()->sent_scan.window);
  EXPECT_FALSE(cursor()->sent_scan.since.has_value());
  EXPECT_TRUE(cursor()->sent_scan_complete);
}

TEST_F(SteadyPassTest, WeeklyVerifyingListingComesBeforeEveryOtherStep) {
  struct Case {
    const char* name;
    Ts age;
    bool due;
  };
  const Case cases[] = {
      {"a week old", 7 * kDayMs, true},
      {"a millisecond younger", 7 * kDayMs - 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = c.due ? "due" : "not-due";
    add_mail(id, {}, kNow - 400 * kDayMs);
    edit_cursor([&](CursorRow& row) {
      row.phase = SyncPhase::kSteady;
      row.last_reconcile_at = kNow - c.age;
      row.reconcile = {.started = true, .expired = true};
    });
    keep(id, BodyState::kStub);
    const int before = static_cast<int>(google_.requests().size());

    EXPECT_THAT(steady_pass(), IsOkAndHolds(true));

    const auto row = cursor();
    EXPECT_EQ(row->phase, c.due ? SyncPhase::kReconcile : SyncPhase::kSteady);
    if (c.due) {
      EXPECT_EQ(row->reconcile, ReconcileState{});
      EXPECT_EQ(static_cast<int>(google_.requests().size()), before);  // the stub waits
    } else {
      EXPECT_EQ(message(id)->body_state, BodyState::kMetadata);
    }
  }
}

TEST_F(SteadyPassTest, StubsAreDrainedBeforeTheSpamFolderIsListed) {
  for (const char* id : {"m1", "m2"}) {
    add_mail(id, {"INBOX"}, kNow - 40 * kDayMs);
    keep(id, BodyState::kStub);
  }
  add_mail("x1", {"SPAM"}, kNow - kDayMs);
  edit_cursor([](CursorRow& row) { row.spam_listing.done = false; });

  ASSERT_THAT(steady_pass(), IsOkAndHolds(true));
  EXPECT_EQ(message("m1")->body_state, BodyState::kMetadata);
  EXPECT_EQ(message("m2")->body_state, BodyState::kMetadata);
  EXPECT_EQ(requests_with(kListKey, "SPAM"), 0);
  ASSERT_FALSE(gate_->lanes.empty());
  EXPECT_EQ(gate_->lanes.back(), google::Priority::kDelta);

  LogCapture logs;
  ASSERT_THAT(steady_pass(), IsOkAndHolds(true));
  EXPECT_EQ(requests_with(kListKey, "SPAM"), 1);
  EXPECT_EQ(message("x1")->body_state, BodyState::kStub);
  EXPECT_THAT(labels_of("x1"), UnorderedElementsAre("SPAM"));
  EXPECT_TRUE(cursor()->spam_listing.done);
  EXPECT_EQ(logs.line("spam folder page listed"),
            "info orvel_diag::sync spam folder page listed account=1 listed=1 done=true");

  // The new spam stub is drained on the next pass; the listing is not repeated.
  ASSERT_THAT(steady_pass(), IsOkAndHolds(true));
  EXPECT_EQ(message("x1")->body_state, BodyState::kMetadata);
  EXPECT_EQ(requests_with(kListKey, "SPAM"), 1);
}

TEST_F(SteadyPassTest, ZeroBatchSizeDrainsOneStubAPass) {
  edit_settings([](engine::SyncSettings& s) { s.fetch_batch = 0; });
  for (const char* id : {"m1", "m2", "m3"}) {
    add_mail(id, {}, kNow - 400 * kDayMs);
    keep(id, BodyState::kStub);
  }
  ASSERT_THAT(steady_pass(), IsOkAndHolds(true));
  EXPECT_EQ(stubs_left(), 2);
}

TEST_F(SteadyPassTest, StubThatKeepsFailingIsGivenUpOn) {
  for (const char* id : {"m1", "m2"}) {
    add_mail(id, {}, kNow - 400 * kDayMs);
    keep(id, BodyState::kStub);
  }
  google_.fail_part("m2", {.status = 500}, static_cast<int>(client_->max_attempts));

  // The first transient failure is the message's strike, not the pass's failure.
  EXPECT_THAT(steady_pass(), IsOkAndHolds(true));
  EXPECT_EQ(message("m1")->body_state, BodyState::kMetadata);
  EXPECT_EQ(message("m2")->body_state, BodyState::kStub);
  // The second one (now fetched alone) strikes the message out of the drain.
  google_.fail("GET /gmail/v1/users/me/messages/m2", {.status = 500},
               static_cast<int>(client_->max_attempts));
  EXPECT_THAT(steady_pass(), IsOkAndHolds(true));
  EXPECT_EQ(message("m2")->body_state, BodyState::kFailed);
  EXPECT_EQ(stubs_left(), 0);
}

TEST_F(SteadyPassTest, SpamListingPagesAndStops) {
  struct Case {
    const char* name;
    std::vector<std::string> spam;
    std::vector<bool> worked;  // per pass, until the listing is done
  };
  const Case cases[] = {
      {"empty folder: done at once, no work", {}, {false}},
      {"two pages", {"x1", "x2", "x3"}, {true, true}},
  };
  edit_settings([](engine::SyncSettings& s) { s.list_page_size = 2; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& id : c.spam) add_mail(id, {"SPAM"}, kNow - kDayMs);
    edit_cursor([](CursorRow& row) { row.spam_listing = {}; });
    for (const bool worked : c.worked) {
      EXPECT_THAT(run(steps_.spam_listing_step(*engine_, kAccount)), IsOkAndHolds(worked));
    }
    EXPECT_TRUE(cursor()->spam_listing.done);
    EXPECT_THAT(run(steps_.spam_listing_step(*engine_, kAccount)), IsOkAndHolds(false));
    EXPECT_EQ(stubs_left(), static_cast<int>(c.spam.size()));
  }
}

TEST_F(SteadyPassTest, SpamPageTokenThatDoesNotAdvanceFailsThePass) {
  edit_cursor([](CursorRow& row) {
    row.spam_listing.done = false;
    row.spam_listing.token = "5";
  });
  google_.fail(kListKey, {.status = 200,
                          .body = R"({"messages":[{"id":"x1","threadId":"t"}],)"
                                  R"("nextPageToken":"5"})"});
  EXPECT_THAT(steady_pass(),
              ErrorIs(::testing::Eq(SyncError::internal(std::string(phases::kSpamTokenStuck)))));
  EXPECT_EQ(cursor()->spam_listing.token, "5");
}

TEST_F(SteadyPassTest, OldAuthenticationVerdictsAreReadAgainBatchByBatch) {
  constexpr const char* kOld = R"({"ok":false})";
  edit_settings([](engine::SyncSettings& s) { s.fetch_batch = 1; });
  for (const char* id : {"a1", "a2"}) {
    add_mail(id, {}, kNow - 400 * kDayMs);
    keep(id, BodyState::kMetadata, kOld);
  }
  add_mail("ok1", {}, kNow - 400 * kDayMs);
  keep("ok1", BodyState::kMetadata, R"({"ok":true})");

  LogCapture logs;
  // A batch that fails keeps its ids for the next pass.
  google_.fail("GET /gmail/v1/users/me/messages/", {.status = 401}, 2);
  EXPECT_FALSE(steady_pass().has_value());
  EXPECT_EQ(logs.line("auth verdicts to re-read"),
            "info orvel_diag::sync auth verdicts to re-read account=1 count=2");
  const int tried = requests_with("", "a2") + requests_with("", "a1");

  ASSERT_THAT(steady_pass(), IsOkAndHolds(true));
  ASSERT_THAT(steady_pass(), IsOkAndHolds(true));
  EXPECT_GE(requests_with("", "a1") + requests_with("", "a2"), tried + 2);
  EXPECT_EQ(requests_with("", "ok1"), 0);
  EXPECT_EQ(gate_->lanes.back(), google::Priority::kBackground);
  // Both are done and the list is not built again: later passes fetch no more headers.
  const auto header_fetches = [&] {
    int n = 0;
    for (const auto& r : google_.requests()) {
      n += r.query.count("format") && r.query.at("format") == "metadata" ? 1 : 0;
    }
    return n;
  };
  const int before = header_fetches();
  (void)steady_pass();
  EXPECT_EQ(header_fetches(), before);
}

// Mail whose headers are stored gets its body within the depth; spam and older mail of the
// same conversation do not.
TEST_F(SteadyPassTest, MissingBodiesAreFetchedOnlyWhenEnabled) {
  for (const bool enabled : {false, true}) {
    SCOPED_TRACE(enabled);
    edit_settings([&](engine::SyncSettings& s) { s.bodies_enabled = enabled; });
    const std::string id = enabled ? "on" : "off";
    add_mail(id, {}, kNow - 400 * kDayMs);
    keep(id, BodyState::kMetadata);
    exec("UPDATE message SET size = 100");
    EXPECT_THAT(run(steps_.fetch_missing_bodies(*engine_, kAccount)), IsOkAndHolds(enabled));
    EXPECT_EQ(message(id)->body_state, enabled ? BodyState::kRaw : BodyState::kMetadata);
  }
}

// The bodies step takes a metadata message only when its size is known and at most 1 MiB,
// it is not in spam and it is the newest live message of its conversation.
TEST_F(SteadyPassTest, BodiesStepTakesOnlySmallKnownNewestMailOutsideSpam) {
  struct Case {
    const char* id;
    std::vector<std::string> labels;
    const char* size;  // SQL value
    Ts sent_at;
    bool fetched;
  };
  const Case cases[] = {
      {"small", {}, "100", 1, true},           {"at-limit", {}, "1048576", 1, true},
      {"past-limit", {}, "1048577", 1, false}, {"size-unknown", {}, "NULL", 1, false},
      {"in-spam", {"SPAM"}, "100", 1, false},  {"older-of-two", {}, "100", 1, false},
      {"newer-of-two", {}, "100", 2, true},    {"under-a-tombstone", {}, "100", 1, true},
      {"tombstone", {}, "100", 2, false},
  };
  for (const Case& c : cases) {
    add_mail(c.id, c.labels, kNow - kDayMs);
    keep(c.id, BodyState::kMetadata);
    const std::string where = std::string(" WHERE remote_id = '") + c.id + "'";
    exec(std::string("UPDATE message SET size = ") + c.size +
         ", sent_at = " + std::to_string(c.sent_at) + where);
    for (const auto& label : c.labels) {
      exec(
          "INSERT INTO message_label(message_id, label_id) SELECT m.id, l.id FROM message m, "
          "label l WHERE m.remote_id = '" +
          std::string(c.id) + "' AND l.remote_id = '" + label + "'");
    }
  }
  // Messages of one thread share the conversation of the thread's first message.
  exec(
      "UPDATE message SET conversation_id = (SELECT min(conversation_id) FROM message x "
      "WHERE x.remote_id IN ('older-of-two', 'newer-of-two')) WHERE remote_id IN "
      "('older-of-two', 'newer-of-two')");
  exec(
      "UPDATE message SET conversation_id = (SELECT min(conversation_id) FROM message x "
      "WHERE x.remote_id IN ('under-a-tombstone', 'tombstone')) WHERE remote_id IN "
      "('under-a-tombstone', 'tombstone')");
  exec("UPDATE message SET deleted_at = 1 WHERE remote_id = 'tombstone'");
  EXPECT_THAT(run(steps_.fetch_missing_bodies(*engine_, kAccount)), IsOkAndHolds(true));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(message(c.id)->body_state == BodyState::kRaw, c.fetched);
  }
}

// The depth window of the auth re-read and the bodies step starts at the clock's whole
// second less the months, inclusive: mail received a millisecond earlier is left alone.
TEST_F(SteadyPassTest, DepthWindowStartsAtTheWholeSecond) {
  constexpr Ts kStart = kNow - 30 * kDayMs;
  exec("UPDATE account SET sync_depth_months = 1 WHERE id = 1");
  clock_->set(kNow + 999);
  for (const auto& [id, at] : {std::pair<std::string, Ts>{"edge", kStart}, {"early", kStart - 1}}) {
    add_mail(id, {}, at);
    keep(id, BodyState::kMetadata, R"({"ok":false})");
    exec("UPDATE message SET size = 100, internal_at = " + std::to_string(at) +
         " WHERE remote_id = '" + id + "'");
  }
  LogCapture logs;
  EXPECT_THAT(run(steps_.refresh_failed_auth(*engine_, kAccount)), IsOkAndHolds(true));
  EXPECT_EQ(logs.line("auth verdicts to re-read"),
            "info orvel_diag::sync auth verdicts to re-read account=1 count=1");
  EXPECT_EQ(requests_with("", "early"), 0);
  EXPECT_THAT(run(steps_.fetch_missing_bodies(*engine_, kAccount)), IsOkAndHolds(true));
  EXPECT_EQ(message("edge")->body_state, BodyState::kRaw);
  EXPECT_EQ(message("early")->body_state, BodyState::kMetadata);
  EXPECT_THAT(run(steps_.fetch_missing_bodies(*engine_, kAccount)), IsOkAndHolds(false));
}

TEST_F(SteadyPassTest, SentScanTakesTurnsWithTheLaterSteps) {
  edit_cursor([](CursorRow& row) { row.sent_scan_complete = false; });
  edit_settings([](engine::SyncSettings& s) { s.list_page_size = 1; });
  for (const char* id : {"s1", "s2", "s3"}) add_mail(id, {"SENT"}, kNow - kDayMs);
  for (const char* id : {"b1", "b2"}) {
    add_mail(id, {}, kNow - 400 * kDayMs);
    keep(id, BodyState::kMetadata);
  }
  exec("UPDATE message SET size = 100");
  edit_settings([](engine::SyncSettings& s) { s.fetch_batch = 1; });

  // First turn: early, before the bodies.
  ASSERT_THAT(steady_pass(), IsOkAndHolds(true));
  EXPECT_EQ(requests_with(kListKey, "in:sent"), 1);
  EXPECT_EQ(message("b1")->body_state, BodyState::kMetadata);
  EXPECT_EQ(message("b2")->body_state, BodyState::kMetadata);
  // Second turn: the bodies step goes first and ends the pass.
  ASSERT_THAT(steady_pass(), IsOkAndHolds(true));
  EXPECT_EQ(requests_with(kListKey, "in:sent"), 1);
  const int raw = (message("b1")->body_state == BodyState::kRaw) +
                  (message("b2")->body_state == BodyState::kRaw);
  EXPECT_EQ(raw, 1);
  // Third: early again.
  ASSERT_THAT(steady_pass(), IsOkAndHolds(true));
  EXPECT_EQ(requests_with(kListKey, "in:sent"), 2);
}

TEST_F(SteadyPassTest, ContactsAreRefreshedDailyAndRetriedAfterFiveMinutes) {
  int imports = 0;
  bool fails = true;
  phases::SteadySteps steps(
      {.contacts = [&](engine::SyncEngine&, AccountId) -> asio::awaitable<Result<void>> {
        ++imports;
        if (fails) co_return std::unexpected(SyncError::provider(PError::offline()));
        co_return Result<void>{};
      }});
  const auto pass = [&] { return run(steps.pass(*engine_, kAccount)); };

  // Imported a day ago less a millisecond: nothing to do.
  edit_cursor([](CursorRow& row) { row.contacts_synced_at = kNow - kDayMs + 1; });
  EXPECT_THAT(pass(), IsOkAndHolds(false));
  EXPECT_EQ(imports, 0);

  edit_cursor([](CursorRow& row) { row.contacts_synced_at.reset(); });
  LogCapture logs;
  EXPECT_THAT(pass(), IsOkAndHolds(false));  // a failed import never ends a pass with an error
  EXPECT_EQ(imports, 1);
  EXPECT_EQ(logs.line("contacts refresh skipped"),
            "info orvel_sync::phases contacts refresh skipped account=1 code=OFFLINE");
  clock_->advance(phases::kContactsRetryMs - 1);
  EXPECT_THAT(pass(), IsOkAndHolds(false));
  EXPECT_EQ(imports, 1);
  clock_->advance(1);
  fails = false;
  EXPECT_THAT(pass(), IsOkAndHolds(false));
  EXPECT_EQ(imports, 2);

  // A stamp at the clock's first moment is as old as can be, not fresh.
  edit_cursor([](CursorRow& row) { row.contacts_synced_at = std::numeric_limits<Ts>::min(); });
  clock_->advance(phases::kContactsRetryMs);
  EXPECT_THAT(pass(), IsOkAndHolds(false));
  EXPECT_EQ(imports, 3);

  // At the clock's last moments a failed attempt still holds the next one off.
  fails = true;
  edit_cursor([](CursorRow& row) { row.contacts_synced_at.reset(); });
  clock_->set(std::numeric_limits<Ts>::max() - 1000);
  EXPECT_THAT(run(steps.refresh_imports(*engine_, kAccount)), IsOkAndHolds(false));
  EXPECT_EQ(imports, 4);
  clock_->advance(1);
  EXPECT_THAT(run(steps.refresh_imports(*engine_, kAccount)), IsOkAndHolds(false));
  EXPECT_EQ(imports, 4);
}

// The starred refresh and the attachment pre-fetch are provided from outside the pass: a
// starred failure is only logged, and attachments are fetched ahead only when the account
// downloads them.
TEST_F(SteadyPassTest, ProvidedStepsKeepTheirPlaceAndTheirFailures) {
  struct Case {
    const char* name;
    Result<bool> starred;
    engine::AutoDownload downloads;
    Result<bool> attachments;
    Result<bool> pass;
    int attachment_calls;
  };
  const Result<bool> offline = std::unexpected(SyncError::provider(PError::offline()));
  const Case cases[] = {
      {"starred work ends the pass", true, engine::AutoDownload::kAlways, true, true, 0},
      {"a starred failure goes on", offline, engine::AutoDownload::kAlways, true, true, 1},
      {"no downloads ahead", false, engine::AutoDownload::kNever, true, false, 0},
      {"primary mail only", false, engine::AutoDownload::kPrimaryOnly, true, true, 1},
      {"an attachment failure ends it", false, engine::AutoDownload::kAlways, offline, offline, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int attachment_calls = 0;
    phases::SteadySteps steps(
        {.starred = [&](engine::SyncEngine&, AccountId) -> asio::awaitable<Result<bool>> {
           co_return c.starred;
         },
         .attachments = [&](engine::SyncEngine&, AccountId) -> asio::awaitable<Result<bool>> {
           ++attachment_calls;
           co_return c.attachments;
         }});
    edit_settings([&](engine::SyncSettings& s) { s.auto_download = c.downloads; });
    LogCapture logs;
    EXPECT_EQ(run(steps.pass(*engine_, kAccount)), c.pass);
    EXPECT_EQ(attachment_calls, c.attachment_calls);
    EXPECT_EQ(logs.find("starred refresh skipped").has_value(), !c.starred.has_value());
  }
}

}  // namespace
}  // namespace orvel::sync::testing
