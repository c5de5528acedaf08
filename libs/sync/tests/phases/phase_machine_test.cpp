// The account phase machine end to end: a real engine over the sync store, the Gmail
// provider over the fake Google server, passes run until the account is caught up.
#include "orvel/sync/phase_machine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../fixture.h"
#include "orvel/kernel/clock.h"
#include "orvel/store/db.h"
#include "orvel/store/fts.h"
#include "orvel/sync/phase_steps.h"
#include "orvel/testing/log_capture.h"
#include "orvel/testing/sync_fixture.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::sync::testing {
namespace {

using ::orvel::testing::FakeMailbox;
using ::orvel::testing::LogCapture;
using ::testing::Contains;
using ::testing::ElementsAre;

using FakeGoogleHub = LoopbackGmailHub;

constexpr Ts kMachineNow = 1'800'000'000'000;
constexpr Ts kMachineDay = 86'400'000;

// A letter to the account, its Message-ID made of `id`.
mail::build::OutgoingMessage letter(const std::string& id, Ts at) {
  mail::build::OutgoingMessage out;
  out.from = {"bob@elsewhere.example", "Bob"};
  out.to = {{"owner1@example.com", std::nullopt}};
  out.subject = "Letter " + id;
  out.message_id = id + "@elsewhere.example";
  out.text = "Body text of the letter.";
  out.date_ms = at;
  return out;
}

class PhaseMachineTest : public FetchTest {
 protected:
  PhaseMachineTest() {
    engine_ = engine::SyncEngine::builder(std::shared_ptr<SyncStore>(&store(), [](SyncStore*) {}),
                                          std::make_shared<FakeGoogleHub>(gmail_), clock_)
                  .build();
    google_.mailbox([](FakeMailbox& box) { box.add_label({.id = "Label_1", .name = "Work"}); });
    // Recent inbox mail, older inbox mail, sent, a draft and archived mail in threads.
    add("i1", "t1", {"INBOX", "UNREAD"}, kMachineNow - kMachineDay, "Grüße aus Köln");
    add("i2", "t1", {"INBOX", "Label_1"}, kMachineNow - 2 * kMachineDay, "Re: Grüße aus Köln");
    add("i3", "t3", {"INBOX"}, kMachineNow - 90 * kMachineDay, "Old news");
    add("s1", "t1", {"SENT"}, kMachineNow - kMachineDay, "Re: Re: Grüße aus Köln");
    add("d1", "t4", {"DRAFT"}, kMachineNow - kMachineDay, "Draft");
    add("a1", "t5", {"Label_1"}, kMachineNow - 400 * kMachineDay, "Archived");
  }

  void add(const std::string& id, const std::string& thread, std::vector<std::string> labels, Ts at,
           const std::string& subject) {
    google_.mailbox([&](FakeMailbox& box) {
      box.add_message({.id = id,
                       .thread_id = thread,
                       .label_ids = std::move(labels),
                       .raw = FakeMailbox::make_raw({{"From", "Ann <ann@example.com>"},
                                                     {"To", "me@example.com"},
                                                     {"Subject", subject},
                                                     {"Message-ID", "<" + id + "@example.com>"}}),
                       .internal_date = at});
    });
  }

  Result<bool> pass(const phases::PhaseSteps& steps = {}) {
    return phases::tick(*engine_, kAccount, steps, stop_);
  }
  // Passes until one reports the account caught up; how many it took.
  int until_caught_up(int limit = 100) {
    for (int n = 1; n <= limit; ++n) {
      auto caught_up = pass();
      EXPECT_TRUE(caught_up.has_value()) << to_text(caught_up.error());
      if (!caught_up || *caught_up) return n;
    }
    ADD_FAILURE() << "not caught up after " << limit << " passes";
    return limit;
  }

  std::shared_ptr<kernel::ManualClock> clock_ = std::make_shared<kernel::ManualClock>(kMachineNow);
  std::shared_ptr<engine::SyncEngine> engine_;
  kernel::CancelToken stop_;
};

TEST_F(PhaseMachineTest, FirstPassReadsTheProfileAndStartsTheListings) {
  EXPECT_FALSE(cursor().has_value());
  ASSERT_THAT(pass(), IsOkAndHolds(false));
  const auto row = cursor();
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->phase, SyncPhase::kIds);
  EXPECT_EQ(row->ids_role, 0u);
  const std::string current = std::to_string(google_.read_mailbox<std::uint64_t>(
      [](const FakeMailbox& b) { return b.current_history_id(); }));
  EXPECT_EQ(row->history_id, current);
  EXPECT_EQ(row->start_history_id, current);
  EXPECT_TRUE(row->labels_synced_at.has_value());
}

// The labels refresh finds the account's provider itself, stores the provider's labels with
// the time they were read, and writes nothing when the provider refuses.
TEST_F(PhaseMachineTest, LabelsRefreshStoresTheProvidersLabelsOrNothing) {
  put_cursor(fresh_cursor());
  auto label_names = [&] {
    std::vector<std::string> names;
    auto rows = access().read([&](SyncTx& tx) { return tx.labels(kAccount); });
    EXPECT_THAT(rows, IsOk());
    if (rows) {
      for (const LabelRow& r : *rows) names.push_back(r.remote_id + "=" + r.name);
    }
    return names;
  };

  google_.fail("GET /gmail/v1/users/me/labels", {.status = 400}, 1);
  auto refused = run(labels::refresh(*engine_, kAccount));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(std::holds_alternative<SyncError::Provider>(refused.error().value))
      << to_text(refused.error());
  EXPECT_THAT(label_names(), ::testing::Not(Contains("Label_1=Work")));
  EXPECT_FALSE(cursor()->labels_synced_at.has_value());

  ASSERT_THAT(run(labels::refresh(*engine_, kAccount)), IsOk());
  EXPECT_THAT(label_names(), Contains("Label_1=Work"));
  EXPECT_EQ(cursor()->labels_synced_at, kMachineNow);
}

// The profile's message total starts the listing's progress; one past what a signed count
// holds is shown as the largest one, never as a negative total.
TEST_F(PhaseMachineTest, ProfileTotalStartsTheListingProgress) {
  struct Case {
    const char* name;
    const char* total_member;
    std::int64_t total;
  };
  const Case cases[] = {
      {"no total", "", 0},
      {"a total", R"("messagesTotal":42,)", 42},
      {"past 2^63", R"("messagesTotal":9223372036854775809,)",
       std::numeric_limits<std::int64_t>::max()},
      {"2^64 - 1", R"("messagesTotal":18446744073709551615,)",
       std::numeric_limits<std::int64_t>::max()},
  };
  for (const Case& c : cases) {
    exec("DELETE FROM sync_cursor");
    google_.fail("GET /gmail/v1/users/me/profile",
                 {.status = 200,
                  .body = std::string(R"({"emailAddress":"owner1@example.com",)") + c.total_member +
                          R"("historyId":"7"})"});
    ASSERT_THAT(pass(), IsOkAndHolds(false)) << c.name;
    const auto progress = engine_->progress_of(kAccount);
    ASSERT_TRUE(progress.has_value()) << c.name;
    EXPECT_EQ(progress->phase, static_cast<std::uint8_t>(SyncPhase::kIds)) << c.name;
    EXPECT_EQ(progress->done, 0) << c.name;
    EXPECT_EQ(progress->total, c.total) << c.name;
  }
}

TEST_F(PhaseMachineTest, FirstSyncReachesSteadyWithEveryMessage) {
  until_caught_up();

  EXPECT_EQ(cursor()->phase, SyncPhase::kSteady);
  for (const char* id : {"i1", "i2", "i3", "s1", "d1", "a1"}) {
    SCOPED_TRACE(id);
    const auto row = message(id);
    ASSERT_TRUE(row.has_value());
    EXPECT_NE(row->body_state, BodyState::kStub);
    EXPECT_TRUE(row->subject.has_value());
  }
  // Recent inbox mail has its body; old and archived mail only its headers.
  EXPECT_EQ(message("i1")->body_state, BodyState::kRaw);
  EXPECT_EQ(message("i2")->body_state, BodyState::kRaw);
  EXPECT_EQ(message("i3")->body_state, BodyState::kMetadata);
  EXPECT_EQ(message("a1")->body_state, BodyState::kMetadata);
  EXPECT_EQ(message("i1")->subject, "Grüße aus Köln");
  EXPECT_THAT(labels_of("i2"), ::testing::UnorderedElementsAre("INBOX", "Label_1"));
  // A caught-up pass asks the provider for the history only.
  const int before = static_cast<int>(google_.requests().size());
  EXPECT_THAT(pass(), IsOkAndHolds(true));
  EXPECT_EQ(static_cast<int>(google_.requests().size()), before + 1);
}

// The schema and the full-text index's settings of a file, an entry each.
std::set<std::string> schema_of(store::Db& db) {
  auto entries = db.read(
      [](const store::Connection& c) -> std::expected<std::set<std::string>, store::StoreError> {
        std::set<std::string> out;
        for (const char* sql : {"SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM "
                                "sqlite_master",
                                "SELECT k || '=' || v FROM message_fts_config"}) {
          ORVEL_TRY(auto st, c.prepare(sql));
          while (st.step().value_or(false)) out.insert(st.column_text(0));
        }
        return out;
      });
  EXPECT_TRUE(entries.has_value());
  return entries.value_or(std::set<std::string>{});
}

// From its listings to its last body a first sync has the full-text index merge as a bulk
// load, while every message stored so far is found by search and every inbox thread listed;
// once steady, the file has a fresh file's schema and index settings. A sync stopped in the
// middle (the file closed and opened again, a new engine over it) goes on in bulk and ends
// the same way.
TEST_F(PhaseMachineTest, AFirstSyncMergesItsTextAsABulkLoadAndEndsWithAFreshFilesSchema) {
  const auto merging = [&] {
    return reading([](const store::Connection& c) { return store::fts::merging(c); });
  };
  const std::set<SyncPhase> bulk = {SyncPhase::kIds, SyncPhase::kMetadata, SyncPhase::kBodies};
  std::set<SyncPhase> seen;
  bool restarted = false;
  for (int n = 0; n < 100; ++n) {
    auto caught_up = pass();
    ASSERT_TRUE(caught_up.has_value()) << to_text(caught_up.error());
    const SyncPhase phase = cursor()->phase;
    SCOPED_TRACE(std::string(to_text(phase)));
    seen.insert(phase);
    EXPECT_THAT(merging(), IsOkAndHolds(bulk.contains(phase) ? store::fts::Merging::kBulk
                                                             : store::fts::Merging::kUsual));
    EXPECT_EQ(count("SELECT count(*) FROM message_fts WHERE message_fts MATCH 'people:ann'"),
              count("SELECT count(*) FROM message WHERE body_state != 'stub'"));
    EXPECT_EQ(count("SELECT count(*) FROM conv_index WHERE in_inbox = 1"),
              count("SELECT count(DISTINCT m.conversation_id) FROM message m JOIN message_label "
                    "ml ON ml.message_id = m.id JOIN label l ON l.id = ml.label_id WHERE "
                    "l.remote_id = 'INBOX'"));
    if (phase == SyncPhase::kMetadata && !restarted) {
      engine_.reset();
      reopen();
      EXPECT_THAT(merging(), IsOkAndHolds(store::fts::Merging::kBulk));
      engine_ = engine::SyncEngine::builder(shared_store(), std::make_shared<FakeGoogleHub>(gmail_),
                                            clock_)
                    .build();
      restarted = true;
    }
    if (*caught_up) break;
  }
  EXPECT_TRUE(restarted);
  EXPECT_TRUE(seen.contains(SyncPhase::kIds));
  EXPECT_TRUE(seen.contains(SyncPhase::kSteady));
  EXPECT_EQ(cursor()->phase, SyncPhase::kSteady);
  EXPECT_GT(count("SELECT count(*) FROM message_fts WHERE message_fts MATCH 'news'"), 0);

  ::orvel::testing::TempDir other;
  store::DbOptions options(other.path() / "orvel.db", sync_test_key());
  options.vector = false;
  auto fresh = store::Db::open(std::move(options));
  ASSERT_TRUE(fresh.has_value());
  const std::set<std::string> synced = schema_of(db());
  const std::set<std::string> made = schema_of(*fresh);
  std::vector<std::string> only_synced;
  std::vector<std::string> only_fresh;
  std::ranges::set_difference(synced, made, std::back_inserter(only_synced));
  std::ranges::set_difference(made, synced, std::back_inserter(only_fresh));
  EXPECT_THAT(only_synced, ::testing::IsEmpty());
  EXPECT_THAT(only_fresh, ::testing::IsEmpty());
  EXPECT_FALSE(made.empty());
}

// The inbox, Sent and draft listings name messages that the listing of all mail names
// again: each message counts once, so neither the ids count nor the headers total that
// follows from it passes the six messages of the mailbox.
TEST_F(PhaseMachineTest, OverlappingListingsCountEachMessageOnce) {
  std::int64_t listed = 0;
  std::int64_t headers_total = 0;
  for (int n = 0; n < 100; ++n) {
    auto caught_up = pass();
    ASSERT_TRUE(caught_up.has_value()) << to_text(caught_up.error());
    if (const auto progress = engine_->progress_of(kAccount)) {
      SCOPED_TRACE(progress->phase);
      EXPECT_LE(progress->done, progress->total);
      if (progress->phase == static_cast<std::uint8_t>(SyncPhase::kIds)) {
        listed = std::max(listed, progress->done);
      } else if (progress->phase == static_cast<std::uint8_t>(SyncPhase::kMetadata)) {
        headers_total = progress->total;
      }
    }
    if (*caught_up) break;
  }
  EXPECT_EQ(cursor()->phase, SyncPhase::kSteady);
  EXPECT_GT(listed, 0);
  EXPECT_LE(listed, 6);
  EXPECT_EQ(headers_total, 6);
}

// The inbox's headers are fetched while the listings still run: a progress job of their own
// moves as they land, the listing's own progress stays, and the status of the listing phase
// shows the listing's activity only.
TEST_F(PhaseMachineTest, InboxHeadersFetchedDuringTheListingsAreCounted) {
  kernel::EventBus bus;
  engine_ = engine::SyncEngine::builder(std::shared_ptr<SyncStore>(&store(), [](SyncStore*) {}),
                                        std::make_shared<FakeGoogleHub>(gmail_), clock_)
                .bus(bus)
                .build();
  auto rx = bus.subscribe();
  std::int64_t shown = 0;
  std::uint64_t sent = 0;
  for (int n = 0; n < 100 && cursor().value_or(CursorRow{}).phase != SyncPhase::kMetadata; ++n) {
    ASSERT_THAT(pass(), IsOk());
    if (cursor()->phase != SyncPhase::kIds) continue;
    for (const auto& a : engine_->status_activities(kAccount, *cursor())) {
      if (a.kind == engine::ActivityKind::kMetadata) shown = std::max(shown, a.done);
    }
    const auto listing = engine_->progress_of(kAccount);
    ASSERT_TRUE(listing.has_value());
    EXPECT_EQ(listing->phase, static_cast<std::uint8_t>(SyncPhase::kIds));
    for (auto read = rx.try_recv(); read.has_value(); read = rx.try_recv()) {
      const auto* event = std::get_if<kernel::ProgressEvent>(&*read);
      if (!event || event->kind != kernel::ProgressKind::kBackfill) continue;
      EXPECT_EQ(event->job_key, "backfill:" + std::to_string(kAccount.value()));
      EXPECT_EQ(event->account_id, kAccount);
      EXPECT_EQ(event->phase, "Metadata");
      EXPECT_LE(event->done, event->total);
      sent = std::max(sent, event->done);
    }
  }
  EXPECT_EQ(shown, 0) << "no headers activity beside the listing's in the listing phase";
  EXPECT_EQ(sent, 3u);
}

TEST_F(PhaseMachineTest, SteadyAccountFollowsHistoryInOrder) {
  until_caught_up();
  add("n1", "t1", {"INBOX", "UNREAD"}, kMachineNow, "Newest");
  google_.mailbox([](FakeMailbox& box) {
    box.change_labels("i3", {"STARRED"}, {"INBOX"});
    box.delete_message("a1");
    box.change_labels("n1", {}, {"UNREAD"});
  });

  until_caught_up();

  ASSERT_TRUE(message("n1").has_value());
  EXPECT_NE(message("n1")->body_state, BodyState::kStub);
  EXPECT_THAT(labels_of("n1"), ElementsAre("INBOX"));
  EXPECT_THAT(labels_of("i3"), ElementsAre("STARRED"));
  EXPECT_TRUE(message("a1")->deleted_at.has_value());
  EXPECT_EQ(cursor()->phase, SyncPhase::kSteady);
}

TEST_F(PhaseMachineTest, ExpiredHistorySwitchesToReconcile) {
  until_caught_up();
  google_.mailbox([](FakeMailbox& box) { box.expire_history(); });
  add("n1", "t9", {"INBOX"}, kMachineNow, "After the expiry");

  EXPECT_THAT(pass(), IsOkAndHolds(false));

  const auto row = cursor();
  EXPECT_EQ(row->phase, SyncPhase::kReconcile);
  EXPECT_TRUE(row->reconcile.expired);
}

TEST_F(PhaseMachineTest, IdentitiesTheAccountMayNotReadAreLeftOut) {
  google_.fail(
      "GET /gmail/v1/users/me/settings/sendAs",
      {.status = 403, .body = R"({"error":{"errors":[{"reason":"insufficientPermissions"}]}})"});
  ASSERT_THAT(pass(), IsOkAndHolds(false));
  EXPECT_EQ(cursor()->phase, SyncPhase::kIds);
}

// Only identities the account may not read, that are not there or that the service refuses
// for good are left out; any other failure ends the profile step, which stores nothing.
TEST_F(PhaseMachineTest, IdentitiesFailuresThatTheProfileStepGoesOnWithout) {
  struct Case {
    int status;
    const char* body;
    bool goes_on;
  };
  const Case cases[] = {
      {403, R"({"error":{"errors":[{"reason":"insufficientPermissions"}]}})", true},
      {404, "{}", true},
      {409, "{}", true},
      {429, "{}", false},
      {503, "{}", false},
  };
  const std::string send_as = "GET /gmail/v1/users/me/settings/sendAs";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    exec("DELETE FROM sync_cursor");
    google_.fail(send_as, {.status = c.status, .body = c.body}, 20);
    LogCapture logs;
    auto step = pass();
    google_.clear_faults(send_as);
    EXPECT_EQ(step.has_value(), c.goes_on);
    if (c.goes_on) {
      ASSERT_TRUE(cursor().has_value());
      EXPECT_EQ(cursor()->phase, SyncPhase::kIds);
      EXPECT_EQ(logs.line("identities unavailable"),
                "info orvel_sync::phases identities unavailable; continuing without sendAs "
                "account=1");
    } else {
      EXPECT_FALSE(cursor().has_value());
      EXPECT_FALSE(logs.find("identities unavailable"));
    }
  }
}

// A contacts import that fails does not hold up the profile step: it is logged with its
// code and the account goes on to its listings. (The fixture's hub has no contacts
// provider to give, which the import reports as an internal failure.)
TEST_F(PhaseMachineTest, AFailedContactsImportIsLoggedAndTheListingsStart) {
  LogCapture logs;
  ASSERT_THAT(pass(), IsOkAndHolds(false));
  ASSERT_TRUE(cursor().has_value());
  EXPECT_EQ(cursor()->phase, SyncPhase::kIds);
  EXPECT_EQ(logs.line("contacts import skipped"),
            "info orvel_sync::phases contacts import skipped account=1 code=INTERNAL");
}

TEST_F(PhaseMachineTest, RateLimitedIdentitiesKeepTheProfilePhase) {
  google_.fail("GET /gmail/v1/users/me/settings/sendAs", {.status = 429});
  auto first = pass();
  ASSERT_FALSE(first.has_value());
  const auto* provider = std::get_if<SyncError::Provider>(&first.error().value);
  ASSERT_NE(provider, nullptr) << to_text(first.error());
  EXPECT_TRUE(provider->error.is<PError::RateLimited>());
  EXPECT_FALSE(cursor().has_value());
}

TEST_F(PhaseMachineTest, RetiredSentScanPhaseMovesToBodies) {
  ASSERT_THAT(pass(), IsOk());
  auto row = *cursor();
  row.phase = SyncPhase::kSentScan;
  put_cursor(row);
  ASSERT_THAT(pass(), IsOkAndHolds(false));
  EXPECT_EQ(cursor()->phase, SyncPhase::kBodies);
}

TEST_F(PhaseMachineTest, IdsTokenThatDoesNotAdvanceFailsAndKeepsTheCursor) {
  ASSERT_THAT(pass(), IsOk());
  auto row = *cursor();
  row.ids_page_token = "same";
  put_cursor(row);
  google_.fail("GET /gmail/v1/users/me/messages",
               {.status = 200,
                .body = R"({"messages":[{"id":"i1","threadId":"t1"}],"nextPageToken":"same"})"});
  EXPECT_THAT(pass(), ErrorIs(SyncError::internal(phases::kIdsTokenStuck)));
  EXPECT_EQ(cursor(), row);
}

// A cursor already past the last listing goes on to the headers in the pass that finds it,
// even with inbox stubs waiting: the metadata phase fetches those first anyway.
TEST_F(PhaseMachineTest, CursorPastTheLastListingMovesToMetadataAtOnce) {
  ASSERT_THAT(pass(), IsOk());
  ASSERT_THAT(pass(), IsOkAndHolds(false));
  auto row = *cursor();
  ASSERT_EQ(row.ids_role, 1u);
  ASSERT_EQ(message("i1")->body_state, BodyState::kStub);
  row.ids_role = 4;  // all four listings done
  put_cursor(row);

  EXPECT_THAT(pass(), IsOkAndHolds(false));
  EXPECT_EQ(cursor()->phase, SyncPhase::kMetadata);
  EXPECT_EQ(message("i1")->body_state, BodyState::kStub);
}

// Pages leading back to one read passes earlier stop the listing where it stands.
TEST_F(PhaseMachineTest, IdsListingGoingRoundAcrossPassesStops) {
  ASSERT_THAT(pass(), IsOk());
  const std::string list = "GET /gmail/v1/users/me/messages";
  for (const char* page : {R"({"messages":[{"id":"i1","threadId":"t1"}],"nextPageToken":"p1"})",
                           R"({"messages":[{"id":"i2","threadId":"t1"}],"nextPageToken":"p2"})",
                           R"({"messages":[{"id":"i3","threadId":"t3"}],"nextPageToken":"p1"})"}) {
    google_.fail(list, {.status = 200, .body = page});
  }
  EXPECT_THAT(pass(), IsOkAndHolds(false));
  EXPECT_THAT(pass(), IsOkAndHolds(false));
  EXPECT_THAT(pass(), ErrorIs(SyncError::internal(phases::kIdsTokenStuck)));
  EXPECT_EQ(cursor()->ids_page_token, "p2");
}

// Each of the four listings asks for its own label (none for the whole mailbox), a page of
// at most 100 ids, without spam and trash, and only mail after the start of the sync depth.
TEST_F(PhaseMachineTest, EachListingAsksItsLabelAPageAtATimeWithinTheDepth) {
  exec("UPDATE account SET sync_depth_months = 2 WHERE id = 1");
  for (int n = 0; n < 40 && (!cursor() || cursor()->phase != SyncPhase::kMetadata); ++n) {
    ASSERT_THAT(pass(), IsOkAndHolds(false));
  }
  ASSERT_EQ(cursor()->phase, SyncPhase::kMetadata);
  std::vector<std::string> labels;
  for (const auto& request : google_.requests_of("GET /gmail/v1/users/me/messages")) {
    if (request.path != "/gmail/v1/users/me/messages") continue;
    SCOPED_TRACE(labels.size());
    labels.push_back(request.query.contains("labelIds") ? request.query.at("labelIds") : "");
    EXPECT_EQ(request.query.at("maxResults"), "100");
    EXPECT_FALSE(request.query.contains("includeSpamTrash"));
    EXPECT_EQ(request.query.at("q"), "after:" + std::to_string(kMachineNow / 1000 - 2 * 2'592'000));
  }
  EXPECT_THAT(labels, ElementsAre("INBOX", "SENT", "DRAFT", ""));
}

// A cursor an older engine wrote is upgraded before anything else in the pass: a steady
// one goes to the reconcile phase, which reads the history first only when it has one.
TEST_F(PhaseMachineTest, AnOlderEnginesCursorIsUpgradedToReconcileFirst) {
  struct Case {
    const char* name;
    bool has_history;
    int history_reads;
  };
  const Case cases[] = {
      {"with a history position", true, 1},
      {"without one", false, 0},
  };
  until_caught_up();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = *cursor();
    row.phase = SyncPhase::kSteady;
    row.engine_version = 1;
    if (!c.has_history) row.history_id.reset();
    put_cursor(row);
    const int before = google_.count("GET /gmail/v1/users/me/history");
    ASSERT_THAT(pass(), IsOkAndHolds(false));
    EXPECT_EQ(google_.count("GET /gmail/v1/users/me/history") - before, c.history_reads);
    EXPECT_EQ(cursor()->engine_version, 2);
    EXPECT_NE(cursor()->phase, SyncPhase::kSteady);
    until_caught_up();
  }
}

// A reconcile pass reads the history first only when it is not known to be expired; a
// history that cannot be read ends the pass before the verifying listing asks anything.
TEST_F(PhaseMachineTest, AReconcilePassReadsTheHistoryFirstUnlessItExpired) {
  struct Case {
    const char* name;
    bool expired;
    bool history_fails;
    int history_reads;
    bool listed;
  };
  const Case cases[] = {
      {"not expired", false, false, 1, true},
      {"expired", true, false, 0, true},
      {"not expired, the history failing", false, true, 1, false},
  };
  until_caught_up();
  const std::string history = "GET /gmail/v1/users/me/history";
  const std::string listing = "GET /gmail/v1/users/me/messages";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = *cursor();
    ASSERT_TRUE(row.history_id.has_value());
    row.phase = SyncPhase::kReconcile;
    row.reconcile = ReconcileState{};
    row.reconcile.expired = c.expired;
    put_cursor(row);
    if (c.history_fails) google_.fail(history, {.status = 400});
    const int reads = google_.count(history);
    const int lists = google_.count(listing);
    auto step = pass();
    google_.clear_faults(history);
    EXPECT_EQ(step.has_value(), !c.history_fails);
    EXPECT_EQ(google_.count(history) - reads, c.history_reads);
    EXPECT_EQ(google_.count(listing) > lists, c.listed);
    until_caught_up();
  }
}

TEST_F(PhaseMachineTest, StaleLabelsAreReadAgainInASteadyPass) {
  until_caught_up();
  auto stale = *message("i2");
  stale.labels_stale = true;
  ASSERT_TRUE(access().write([&](SyncTx& tx) { return tx.update_message(stale); }).has_value());
  google_.mailbox([](FakeMailbox& box) { box.messages["i2"].label_ids = {"INBOX"}; });

  EXPECT_THAT(pass(), IsOkAndHolds(false));
  EXPECT_FALSE(message("i2")->labels_stale);
  EXPECT_THAT(labels_of("i2"), ElementsAre("INBOX"));
  EXPECT_THAT(pass(), IsOkAndHolds(true));
}

TEST_F(PhaseMachineTest, StoppedPassEndsCancelled) {
  ASSERT_THAT(pass(), IsOk());
  stop_.cancel();
  EXPECT_THAT(pass(), ErrorIs(SyncError::cancelled()));
}

// Batches of two over a dozen archived messages: each pass writes one batch while the next
// is fetched, and the pass after it takes that batch instead of asking again.
class FetchAheadTest : public PhaseMachineTest {
 protected:
  FetchAheadTest() {
    engine::SyncSettings settings;
    settings.fetch_batch = 2;
    small_ = engine_with(settings);
    for (int n = 0; n < 12; ++n) {
      const std::string id = "b" + std::to_string(n);
      add(id, "tb" + std::to_string(n % 5), {"Label_1"}, kMachineNow - (200 + n) * kMachineDay,
          "Batch " + id);
    }
  }

  // An engine over this store and server with `settings`.
  std::shared_ptr<engine::SyncEngine> engine_with(const engine::SyncSettings& settings) {
    return engine::SyncEngine::builder(std::shared_ptr<SyncStore>(&store(), [](SyncStore*) {}),
                                       std::make_shared<FakeGoogleHub>(gmail_), clock_)
        .settings(std::make_shared<engine::FixedSyncSettings>(settings))
        .build();
  }
  Result<bool> small_pass() { return phases::tick(*small_, kAccount, {}, stop_); }
  // The requests for the message in `format` so far.
  int fetches(const std::string& id, const std::string& format) const {
    int n = 0;
    for (const auto& request : google_.requests()) {
      if (request.path == "/gmail/v1/users/me/messages/" + id && request.query.contains("format") &&
          request.query.at("format") == format) {
        ++n;
      }
    }
    return n;
  }
  // The requests for the message's headers so far.
  int header_fetches(const std::string& id) const { return fetches(id, "metadata"); }
  // A message whose headers were fetched while it is still waiting for them in the store.
  std::optional<std::string> fetched_ahead() {
    for (int n = 0; n < 12; ++n) {
      const std::string id = "b" + std::to_string(n);
      const auto row = message(id);
      if (row && row->body_state == BodyState::kStub && header_fetches(id) > 0) return id;
    }
    return std::nullopt;
  }
  // Passes until a message's headers were fetched ahead of its pass.
  std::optional<std::string> pass_until_fetched_ahead() {
    for (int n = 0; n < 100; ++n) {
      if (auto ahead = fetched_ahead()) return ahead;
      auto caught_up = small_pass();
      if (!caught_up || *caught_up) return std::nullopt;
    }
    return std::nullopt;
  }
  void small_until_caught_up() {
    for (int n = 0; n < 200; ++n) {
      auto caught_up = small_pass();
      ASSERT_TRUE(caught_up.has_value()) << to_text(caught_up.error());
      if (*caught_up) return;
    }
    FAIL() << "not caught up";
  }

  // A long run of recent inbox mail (a third of it unread) among older inbox mail: the ids
  // whose bodies the reader wants, and those it does not.
  struct InboxMail {
    std::vector<std::string> wanted;
    std::vector<std::string> unwanted;
  };
  InboxMail add_recent_inbox() {
    InboxMail mail{.wanted = {"i1", "i2"}, .unwanted = {"i3"}};
    for (int n = 0; n < 12; ++n) {
      const std::string id = "r" + std::to_string(n);
      add(id, "tr" + std::to_string(n),
          n % 3 == 0 ? std::vector<std::string>{"INBOX", "UNREAD"}
                     : std::vector<std::string>{"INBOX"},
          kMachineNow - (3 + n) * kMachineDay, "Recent " + id);
      mail.wanted.push_back(id);
    }
    for (int n = 0; n < 3; ++n) {
      const std::string id = "o" + std::to_string(n);
      add(id, "to" + std::to_string(n), {"INBOX"}, kMachineNow - (40 + n) * kMachineDay,
          "Older " + id);
      mail.unwanted.push_back(id);
    }
    return mail;
  }
  // Batches of two into `hooks` (with `bodies` when given), without the steady bodies: they
  // would fetch the older mail's bodies too, and left out, what the inbox fetch stored stays
  // visible.
  void small_into(std::shared_ptr<RecordingHooks> hooks,
                  std::shared_ptr<const BodyProcessor> bodies = nullptr) {
    engine::SyncSettings settings;
    settings.fetch_batch = 2;
    settings.bodies_enabled = false;
    auto builder =
        engine::SyncEngine::builder(std::shared_ptr<SyncStore>(&store(), [](SyncStore*) {}),
                                    std::make_shared<FakeGoogleHub>(gmail_), clock_);
    builder.settings(std::make_shared<engine::FixedSyncSettings>(settings))
        .hooks({std::move(hooks)});
    if (bodies) builder.body_processor(std::move(bodies));
    small_ = builder.build();
  }

  std::shared_ptr<engine::SyncEngine> small_;
};

TEST_F(FetchAheadTest, EachMessageHeadersAreFetchedOnceAndStored) {
  ASSERT_TRUE(pass_until_fetched_ahead().has_value());
  small_until_caught_up();

  EXPECT_EQ(cursor()->phase, SyncPhase::kSteady);
  for (const char* id : {"i1", "i2", "i3", "s1", "d1", "a1", "b0", "b5", "b11"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(header_fetches(id), 1);
    ASSERT_TRUE(message(id).has_value());
    EXPECT_NE(message(id)->body_state, BodyState::kStub);
    EXPECT_TRUE(message(id)->subject.has_value());
  }
  EXPECT_EQ(message("b7")->subject, "Batch b7");
  EXPECT_THAT(labels_of("b7"), ElementsAre("Label_1"));
}

// The archived mail's headers in batches of two: a pass that nothing holds up stores a few
// batches behind its own, fetched while it writes, so that the six batches take fewer passes
// than six; still each message is fetched once.
TEST_F(FetchAheadTest, AHeadersPassStoresTheBatchesFetchedBehindItsOwn) {
  int metadata_passes = 0;
  for (int n = 0; n < 200; ++n) {
    const auto at = cursor();
    if (at && at->phase > SyncPhase::kMetadata) break;
    if (at && at->phase == SyncPhase::kMetadata) ++metadata_passes;
    ASSERT_THAT(small_pass(), IsOk());
  }
  EXPECT_GT(metadata_passes, 0);
  EXPECT_LT(metadata_passes, 6);
  for (int k = 0; k < 12; ++k) {
    const std::string id = "b" + std::to_string(k);
    SCOPED_TRACE(id);
    EXPECT_EQ(header_fetches(id), 1);
    EXPECT_EQ(message(id)->body_state, BodyState::kMetadata);
  }
}

// Recent inbox mail and older unread inbox mail (some recent mail is unread too, so the two
// selections overlap) in batches of two: each body is asked for once and stored, the
// batch after each one fetched while it is written.
TEST_F(FetchAheadTest, EachRecentOrUnreadInboxBodyIsFetchedOnceAndStored) {
  std::vector<std::string> wanted = {"i1", "i2"};
  for (int n = 0; n < 4; ++n) {
    const std::string id = "r" + std::to_string(n);
    add(id, "tr" + std::to_string(n),
        n % 2 == 0 ? std::vector<std::string>{"INBOX", "UNREAD"}
                   : std::vector<std::string>{"INBOX"},
        kMachineNow - (3 + n) * kMachineDay, "Recent " + id);
    wanted.push_back(id);
  }
  for (int n = 0; n < 7; ++n) {
    const std::string id = "u" + std::to_string(n);
    add(id, "tu" + std::to_string(n), {"INBOX", "UNREAD"}, kMachineNow - (100 + n) * kMachineDay,
        "Unread " + id);
    wanted.push_back(id);
  }
  small_until_caught_up();

  for (const std::string& id : wanted) {
    SCOPED_TRACE(id);
    EXPECT_EQ(fetches(id, "raw"), 1);
    ASSERT_TRUE(message(id).has_value());
    EXPECT_EQ(message(id)->body_state, BodyState::kRaw);
  }
}

// A long run of recent inbox mail among older inbox mail, in batches of two: once the batches
// show the inbox to be mail whose bodies the reader will want, the batches after them come in
// raw at once. Every wanted message is still fetched raw exactly once, and its rows and events
// are those of the headers and the body fetched apart: the arrival announced once for its
// headers ("backfill"), the body once ("bodies", ":body"). Mail the reader does not want keeps
// its headers only, even when a batch fetched raw carried it.
TEST_F(FetchAheadTest, RecentInboxMailComesInRawAtOnceWithTheSameRowsAndEvents) {
  const auto [wanted, unwanted] = add_recent_inbox();
  auto hooks = std::make_shared<RecordingHooks>();
  small_into(hooks);
  small_until_caught_up();

  auto events = [&](const std::string& id) {
    std::vector<std::string> out;
    for (const auto& event : hooks->of<HookEvent::Message>()) {
      if (event.payload.remote_id != id) continue;
      out.push_back(event.payload.source + (event.payload.metadata ? " headers" : "") +
                    (event.payload.with_body ? " body" : ""));
    }
    return out;
  };
  int once = 0;
  for (const std::string& id : wanted) {
    SCOPED_TRACE(id);
    EXPECT_EQ(fetches(id, "raw"), 1);
    EXPECT_LE(fetches(id, "metadata"), 1);
    if (fetches(id, "metadata") == 0) ++once;
    ASSERT_TRUE(message(id).has_value());
    EXPECT_EQ(message(id)->body_state, BodyState::kRaw);
    EXPECT_TRUE(message(id)->subject.has_value());
    EXPECT_THAT(events(id),
                ElementsAre("backfill:" + id + " headers", "bodies:" + id + ":body body"));
  }
  EXPECT_GE(once, static_cast<int>(wanted.size()) / 2);
  for (const std::string& id : unwanted) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(message(id).has_value());
    EXPECT_EQ(message(id)->body_state, BodyState::kMetadata);
    EXPECT_THAT(events(id), ElementsAre("backfill:" + id + " headers"));
  }
}

// The plain processor, noting the threads it made bodies on.
class ThreadNotingBodies final : public BodyProcessor {
 public:
  ProcessedBody process(std::string_view raw) const override { return process_scoped(raw, "m"); }
  ProcessedBody process_scoped(std::string_view raw, std::string_view scope) const override {
    {
      const std::lock_guard lock(mu_);
      if (std::this_thread::get_id() == pass_thread_) ++on_pass_;
      if (store::db::on_writer_thread()) ++on_writer_;
      ++made_;
    }
    return plain_.process_scoped(raw, scope);
  }
  std::pair<std::uint32_t, std::uint32_t> versions() const override { return plain_.versions(); }
  void pass_on_this_thread() { pass_thread_ = std::this_thread::get_id(); }
  struct Made {
    int all = 0;
    int on_pass = 0;
    int on_writer = 0;
  };
  Made made() const {
    const std::lock_guard lock(mu_);
    return {made_, on_pass_, on_writer_};
  }

 private:
  PlainBodyProcessor plain_;
  std::thread::id pass_thread_;
  mutable std::mutex mu_;
  mutable int made_ = 0;
  mutable int on_pass_ = 0;
  mutable int on_writer_ = 0;
};

// The same mail in batches of two: every body is made on the thread that fetched its batch,
// while the pass writes the batch before it; none on the pass's own thread or in a write.
TEST_F(FetchAheadTest, TheBodiesOfAFirstSyncAreMadeWhereTheirBatchCame) {
  const auto [wanted, unwanted] = add_recent_inbox();
  auto bodies = std::make_shared<ThreadNotingBodies>();
  bodies->pass_on_this_thread();
  small_into(std::make_shared<RecordingHooks>(), bodies);
  small_until_caught_up();

  for (const std::string& id : wanted) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(message(id).has_value());
    EXPECT_EQ(message(id)->body_state, BodyState::kRaw);
  }
  const auto made = bodies->made();
  EXPECT_GE(made.all, static_cast<int>(wanted.size()));
  EXPECT_EQ(made.on_pass, 0);
  EXPECT_EQ(made.on_writer, 0);
}

// The same mail, each write of a message row and of a body row seen on the writer's own
// connection: a message fetched raw at once goes from its stub straight to its body (never
// stored with its headers alone first), its row written once besides the link to its raw
// copy (three writes when the body came in a pass of its own), and its body row once; the
// mail the reader does not want is written with its headers and never given a body row.
TEST_F(FetchAheadTest, EachInboxMessageFetchedRawIsWrittenOnce) {
  const auto [wanted, unwanted] = add_recent_inbox();
  small_into(std::make_shared<RecordingHooks>());
  exec(
      "CREATE TEMP TABLE row_writes(remote_id TEXT NOT NULL, was TEXT NOT NULL, now TEXT NOT NULL);"
      "CREATE TEMP TRIGGER row_write AFTER UPDATE ON main.message BEGIN"
      " INSERT INTO row_writes VALUES(NEW.remote_id, OLD.body_state, NEW.body_state); END;"
      "CREATE TEMP TABLE body_writes(remote_id TEXT NOT NULL);"
      "CREATE TEMP TRIGGER body_insert AFTER INSERT ON main.message_body BEGIN"
      " INSERT INTO body_writes SELECT remote_id FROM main.message WHERE id = NEW.message_id;"
      " END;"
      "CREATE TEMP TRIGGER body_update AFTER UPDATE ON main.message_body BEGIN"
      " INSERT INTO body_writes SELECT remote_id FROM main.message WHERE id = NEW.message_id;"
      " END;");
  small_until_caught_up();

  // The changes of the message's body state in order ("stub>raw" ...), and how often its row
  // and its body row were written.
  const auto on_writer = [&](const std::string& sql) {
    return writing([&](store::WriteTx& tx) { return tx.conn().query_text(sql); });
  };
  const auto state_changes = [&](const std::string& id) {
    auto text = on_writer(
        "SELECT group_concat(was || '>' || now, ' ') FROM (SELECT was, now FROM row_writes "
        "WHERE remote_id = '" +
        id + "' AND was != now ORDER BY rowid)");
    EXPECT_TRUE(text.has_value());
    return text && *text ? **text : std::string();
  };
  const auto writes_of = [&](const std::string& table, const std::string& id) {
    auto text = on_writer("SELECT count(*) FROM " + table + " WHERE remote_id = '" + id + "'");
    EXPECT_TRUE(text.has_value());
    return text && *text ? std::stoi(**text) : -1;
  };
  int at_once = 0;
  for (const std::string& id : wanted) {
    SCOPED_TRACE(id);
    ASSERT_EQ(message(id)->body_state, BodyState::kRaw);
    EXPECT_EQ(writes_of("body_writes", id), 1);
    if (fetches(id, "metadata") > 0) continue;
    ++at_once;
    EXPECT_EQ(state_changes(id), "stub>raw");
    EXPECT_LE(writes_of("row_writes", id), 2);
  }
  EXPECT_GE(at_once, static_cast<int>(wanted.size()) / 2);
  for (const std::string& id : unwanted) {
    SCOPED_TRACE(id);
    EXPECT_EQ(state_changes(id), "stub>metadata");
    EXPECT_EQ(writes_of("row_writes", id), 1);
    EXPECT_EQ(writes_of("body_writes", id), 0);
  }
}

// Every message of a first sync, each kind of mail of the mailbox, as the writer's own
// connection sees its row written: inserted once, as the stub its listing makes, and then
// written only to move it on (stub to metadata, or to raw at once; metadata to raw when its
// body came in a pass of its own), its headers and labels going in with one of those
// writes; its raw copy linked once when it has one.
TEST_F(FetchAheadTest, EachMessageOfAFirstSyncIsInsertedOnceAndWrittenOnlyToMoveOn) {
  const auto [wanted, unwanted] = add_recent_inbox();
  small_into(std::make_shared<RecordingHooks>());
  exec(
      "CREATE TEMP TABLE row_inserts(remote_id TEXT NOT NULL, state TEXT NOT NULL);"
      "CREATE TEMP TRIGGER row_insert AFTER INSERT ON main.message BEGIN"
      " INSERT INTO row_inserts VALUES(NEW.remote_id, NEW.body_state); END;"
      "CREATE TEMP TABLE row_updates(remote_id TEXT NOT NULL, was TEXT NOT NULL,"
      " now TEXT NOT NULL, raw_link INTEGER NOT NULL);"
      "CREATE TEMP TRIGGER row_update AFTER UPDATE ON main.message BEGIN"
      " INSERT INTO row_updates VALUES(NEW.remote_id, OLD.body_state, NEW.body_state,"
      " OLD.raw_blob_id IS NOT NEW.raw_blob_id); END;");
  small_until_caught_up();

  const auto on_writer = [&](const std::string& sql) {
    auto text = writing([&](store::WriteTx& tx) { return tx.conn().query_text(sql); });
    EXPECT_TRUE(text.has_value()) << sql;
    return text && *text ? **text : std::string();
  };
  struct Writes {
    std::string inserts;  // the states inserted, in order
    std::string moves;    // the state changes of the other writes, in order
    std::string links;    // how many writes linked the raw copy
  };
  const auto writes_of = [&](const std::string& id) {
    const std::string of = " WHERE remote_id = '" + id + "'";
    return Writes{
        on_writer("SELECT group_concat(state, ' ') FROM (SELECT state FROM row_inserts" + of +
                  " ORDER BY rowid)"),
        on_writer("SELECT group_concat(was || '>' || now, ' ') FROM (SELECT was, now FROM "
                  "row_updates" +
                  of + " AND raw_link = 0 ORDER BY rowid)"),
        on_writer("SELECT count(*) FROM row_updates" + of + " AND raw_link = 1")};
  };
  std::vector<std::string> ids = {"s1", "d1", "a1"};
  ids.insert(ids.end(), wanted.begin(), wanted.end());
  ids.insert(ids.end(), unwanted.begin(), unwanted.end());
  for (int n = 0; n < 12; ++n) ids.push_back("b" + std::to_string(n));
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    const auto row = message(id);
    ASSERT_TRUE(row.has_value());
    const Writes writes = writes_of(id);
    EXPECT_EQ(writes.inserts, "stub");
    if (row->body_state == BodyState::kRaw) {
      EXPECT_THAT(writes.moves, ::testing::AnyOf("stub>raw", "stub>metadata metadata>raw"));
      EXPECT_EQ(writes.links, "1");
    } else {
      EXPECT_EQ(row->body_state, BodyState::kMetadata);
      EXPECT_EQ(writes.moves, "stub>metadata");
      EXPECT_EQ(writes.links, "0");
    }
  }
  for (const std::string& id : wanted) EXPECT_EQ(message(id)->body_state, BodyState::kRaw) << id;
}

// A first sync stopped after its listings wrote their stubs and before the fetches stored
// them, the engine's memory lost with it (a page or batch fetched ahead and not yet
// written, the listing's counts): a new engine over the same store takes the stubs up from
// the store and every listed message arrives whole, none lost and none listed twice. Stopped
// once all listings are written, and once with a batch fetched ahead of its write.
enum class ResumeStop { kListed, kFetchedAhead };
class ResumeTest : public FetchAheadTest, public ::testing::WithParamInterface<ResumeStop> {};

TEST_P(ResumeTest, AFirstSyncStoppedBetweenListingAndFetchResumesWithEveryMessage) {
  const ResumeStop stop = GetParam();
  engine::SyncSettings settings;
  settings.fetch_batch = 2;
  auto before = engine_with(settings);
  std::optional<std::string> waiting;  // a message still a stub when the sync stopped
  for (int n = 0; n < 100 && !waiting; ++n) {
    ASSERT_THAT(phases::tick(*before, kAccount, {}, stop_), IsOk());
    const auto at = cursor();
    if (stop == ResumeStop::kListed && at && at->phase == SyncPhase::kMetadata) {
      for (int b = 0; b < 12 && !waiting; ++b) {
        const std::string id = "b" + std::to_string(b);
        if (message(id) && message(id)->body_state == BodyState::kStub) waiting = id;
      }
    } else if (stop == ResumeStop::kFetchedAhead) {
      waiting = fetched_ahead();
    }
  }
  ASSERT_TRUE(waiting.has_value());
  before.reset();

  auto after = engine_with(settings);
  bool caught_up = false;
  for (int n = 0; n < 200 && !caught_up; ++n) {
    auto pass = phases::tick(*after, kAccount, {}, stop_);
    ASSERT_TRUE(pass.has_value()) << to_text(pass.error());
    caught_up = *pass;
  }
  ASSERT_TRUE(caught_up);
  EXPECT_EQ(cursor()->phase, SyncPhase::kSteady);
  std::vector<std::string> ids = {"i1", "i2", "i3", "s1", "d1", "a1"};
  for (int b = 0; b < 12; ++b) ids.push_back("b" + std::to_string(b));
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    const auto row = message(id);
    ASSERT_TRUE(row.has_value());
    EXPECT_NE(row->body_state, BodyState::kStub);
    EXPECT_TRUE(row->subject.has_value());
  }
  EXPECT_EQ(message(*waiting)->subject, "Batch " + *waiting);
  const auto stored = writing(
      [&](store::WriteTx& tx) { return tx.conn().query_text("SELECT count(*) FROM message"); });
  ASSERT_TRUE(stored.has_value() && *stored);
  EXPECT_EQ(**stored, std::to_string(ids.size()));
}
INSTANTIATE_TEST_SUITE_P(ListedOrFetchedAhead, ResumeTest,
                         ::testing::Values(ResumeStop::kListed, ResumeStop::kFetchedAhead));

// A message of a batch fetched raw that comes back without its raw form keeps its headers,
// and the recent bodies give up on it as when a fetch of theirs brings no body: it is not
// fetched again, and the rest of its batch takes its bodies.
TEST_F(FetchAheadTest, AMessageOfARawBatchThatComesWithoutItsRawFormIsGivenUp) {
  const auto [wanted, unwanted] = add_recent_inbox();
  const std::string id = "r4";
  const nlohmann::json headers_only = {
      {"id", id},
      {"threadId", "tr4"},
      {"labelIds", {"INBOX"}},
      {"snippet", ""},
      {"historyId", "1"},
      {"internalDate", std::to_string(kMachineNow - 7 * kMachineDay)},
      {"sizeEstimate", 100},
      {"payload",
       {{"mimeType", "text/plain"}, {"headers", {{{"name", "Subject"}, {"value", "Recent r4"}}}}}}};
  google_.fail_part(id, {.status = 200,
                         .body = headers_only.dump(),
                         .headers = {{"Content-Type", "application/json"}}});
  small_into(std::make_shared<RecordingHooks>());
  small_until_caught_up();

  ASSERT_EQ(fetches(id, "metadata"), 0);
  EXPECT_EQ(fetches(id, "raw"), 1);
  EXPECT_EQ(message(id)->body_state, BodyState::kFailed);
  EXPECT_EQ(message(id)->subject, "Recent r4");
  for (const char* other : {"r3", "r5"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(message(other)->body_state, BodyState::kRaw);
  }
}

// Messages the server refuses at every get, one among the archived mail's headers and one
// recent inbox message: each is tried in two rounds of the provider's attempts and then set
// aside ("failed"), and everything else is stored.
TEST_F(FetchAheadTest, MessagesTheServerKeepsRefusingAreSetAsideAfterTwoRounds) {
  google_.refuse("b3");
  google_.refuse("i2");
  small_until_caught_up();

  EXPECT_EQ(cursor()->phase, SyncPhase::kSteady);
  for (const char* id : {"b3", "i2"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(message(id)->body_state, BodyState::kFailed);
    // Alone or as a batch part, each get is recorded.
    EXPECT_EQ(google_.count("GET /gmail/v1/users/me/messages/" + std::string(id)),
              2 * static_cast<int>(client_->max_attempts));
  }
  for (const char* id : {"i1", "i3", "s1", "d1", "a1", "b0", "b2", "b4", "b11"}) {
    SCOPED_TRACE(id);
    EXPECT_NE(message(id)->body_state, BodyState::kStub);
    EXPECT_NE(message(id)->body_state, BodyState::kFailed);
    EXPECT_TRUE(message(id)->subject.has_value());
  }
  EXPECT_EQ(message("i1")->body_state, BodyState::kRaw);
}

// While a refused message's last round is out, the batches behind it are fetched and
// stored: the round waits for nobody.
TEST_F(FetchAheadTest, TheLastRoundOfARefusedMessageHoldsUpNoBatch) {
  google_.refuse("b3");
  bool others_stored = false;
  google_.hold("GET /gmail/v1/users/me/messages/b3", [&] {
    // Bounded only so that a fault ends the test instead of hanging it.
    for (int n = 0; n < 3000 && !others_stored; ++n) {
      others_stored = true;
      for (int k = 0; k < 12; ++k) {
        const std::string id = "b" + std::to_string(k);
        if (id == "b3") continue;
        const auto row = message(id);
        if (!row || row->body_state == BodyState::kStub) others_stored = false;
      }
      if (!others_stored) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  small_until_caught_up();
  EXPECT_TRUE(others_stored);
  EXPECT_EQ(message("b3")->body_state, BodyState::kFailed);
}

// While a refused inbox message's last round is out, its pass ends and the sync goes on:
// the other listings are read and every archived message's headers are stored before that
// round answers. The message is then set aside ("failed") with a single warning.
TEST_F(FetchAheadTest, ARefusedInboxMessageHoldsUpNeitherTheListingsNorTheHeadersBehindIt) {
  LogCapture logs;
  google_.refuse("i2");
  bool others_stored = false;
  google_.hold("GET /gmail/v1/users/me/messages/i2", [&] {
    // Bounded below the client's 5 s timeout, after which a held request is abandoned.
    for (int n = 0; n < 300 && !others_stored; ++n) {
      others_stored = true;
      for (int k = 0; k < 12 && others_stored; ++k) {
        const auto row = message("b" + std::to_string(k));
        others_stored = row && row->body_state == BodyState::kMetadata;
      }
      if (!others_stored) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  small_until_caught_up();

  EXPECT_TRUE(others_stored);
  EXPECT_EQ(cursor()->phase, SyncPhase::kSteady);
  EXPECT_EQ(message("i2")->body_state, BodyState::kFailed);
  EXPECT_EQ(google_.count("GET /gmail/v1/users/me/messages/i2"),
            2 * static_cast<int>(client_->max_attempts));
  for (const char* id : {"i1", "i3", "s1", "d1", "a1"}) {
    SCOPED_TRACE(id);
    EXPECT_NE(message(id)->body_state, BodyState::kStub);
    EXPECT_NE(message(id)->body_state, BodyState::kFailed);
  }
  int gave_up = 0;
  for (const auto& record : logs.records()) {
    if (record.message != "gave up on messages that keep failing; skipped") continue;
    ++gave_up;
    EXPECT_EQ(record.field("count"), "1");
  }
  EXPECT_EQ(gave_up, 1);
}

// Messages the server keeps refusing among the archived mail, in the first batch of the
// headers, one in the middle and the last (which its pass leaves out beside it): each one's
// last attempt starts as soon as its batch came, whichever pass fetched it and whatever else
// is still out, so that all the last attempts are out at once. Each then gives up after its
// two rounds of gets, and the others are stored.
TEST_F(FetchAheadTest, TheLastAttemptsOfRefusedMessagesAreOutSideBySide) {
  const std::vector<std::string> refused{"b9", "b3", "a1"};
  const int attempts = static_cast<int>(client_->max_attempts);
  const auto gets = [&](const std::string& id) {
    return google_.count("GET /gmail/v1/users/me/messages/" + id);
  };
  // A message's gets past its batch's rounds are its last attempt's.
  const auto all_last_out = [&] {
    return std::all_of(refused.begin(), refused.end(),
                       [&](const std::string& id) { return gets(id) > attempts; });
  };
  std::atomic<int> together = 0;
  for (const std::string& id : refused) {
    google_.refuse(id);
    // Each last attempt is held open until all are out; bounded below the client's 5 s
    // timeout, after which a held request is abandoned.
    google_.hold("GET /gmail/v1/users/me/messages/" + id, [&] {
      for (int n = 0; n < 300 && !all_last_out(); ++n) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (all_last_out()) ++together;
    });
  }
  small_until_caught_up();

  EXPECT_EQ(together.load(), static_cast<int>(refused.size()));
  EXPECT_EQ(cursor()->phase, SyncPhase::kSteady);
  for (const std::string& id : refused) {
    SCOPED_TRACE(id);
    EXPECT_EQ(message(id)->body_state, BodyState::kFailed);
    EXPECT_EQ(gets(id), 2 * attempts);
  }
  for (const char* id : {"b2", "b4", "b5", "b7", "b8", "b10"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(message(id)->body_state, BodyState::kMetadata);
  }
}

// What changes at the provider after a batch was fetched ahead wins over the batch: a
// deletion, and a label change, that the history shows before the batch is written.
class FetchAheadChangeTest : public FetchAheadTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FetchAheadChangeTest, ChangesAfterTheFetchAheadWin) {
  const bool deleted = GetParam();
  auto ahead = pass_until_fetched_ahead();
  ASSERT_TRUE(ahead.has_value());
  google_.mailbox([&](FakeMailbox& box) {
    if (deleted) {
      box.delete_message(*ahead);
    } else {
      box.change_labels(*ahead, {"STARRED"}, {});
    }
  });
  small_until_caught_up();

  if (deleted) {
    EXPECT_TRUE(message(*ahead)->deleted_at.has_value());
  } else {
    EXPECT_THAT(labels_of(*ahead), ::testing::UnorderedElementsAre("Label_1", "STARRED"));
    EXPECT_FALSE(message(*ahead)->labels_stale);
  }
  for (int n = 0; n < 12; ++n) {
    const std::string id = "b" + std::to_string(n);
    if (id == *ahead) continue;
    SCOPED_TRACE(id);
    EXPECT_EQ(message(id)->body_state, BodyState::kMetadata);
  }
}
INSTANTIATE_TEST_SUITE_P(DeletedOrRelabelled, FetchAheadChangeTest, ::testing::Bool());

// Listing pages of two over the same mailbox: each pass writes its page while the next one
// is listed, and the pass after it takes that page, unless the mailbox changed in between.
class ListAheadTest : public FetchAheadTest, public ::testing::WithParamInterface<bool> {
 protected:
  ListAheadTest() {
    engine::SyncSettings settings;
    settings.list_page_size = 2;
    paged_ = engine_with(settings);
  }

  Result<bool> paged_pass() { return phases::tick(*paged_, kAccount, {}, stop_); }
  // The inbox listing's requests so far for the page behind `token`.
  int page_requests(const std::string& token) const {
    int n = 0;
    for (const auto& request : google_.requests()) {
      if (request.path == "/gmail/v1/users/me/messages" && request.query.contains("pageToken") &&
          request.query.at("pageToken") == token && request.query.contains("labelIds") &&
          request.query.at("labelIds") == "INBOX") {
        ++n;
      }
    }
    return n;
  }

  std::shared_ptr<engine::SyncEngine> paged_;
};

TEST_P(ListAheadTest, ThePageListedAheadIsTakenUnlessTheMailboxChanged) {
  const bool changed = GetParam();
  // The first pass reads the profile; the next lists the first inbox page and the second
  // one while it writes the first.
  std::optional<std::string> ahead;
  for (int n = 0; n < 10 && !ahead; ++n) {
    ASSERT_THAT(paged_pass(), IsOk());
    const auto at = cursor();
    if (at && at->phase == SyncPhase::kIds && at->ids_role == 0 && at->ids_page_token &&
        page_requests(*at->ids_page_token) == 1) {
      ahead = at->ids_page_token;
    }
  }
  ASSERT_TRUE(ahead.has_value());
  if (changed) {
    google_.mailbox([](FakeMailbox& box) { box.change_labels("a1", {"STARRED"}, {}); });
  }
  for (int n = 0; n < 200; ++n) {
    auto caught_up = paged_pass();
    ASSERT_TRUE(caught_up.has_value()) << to_text(caught_up.error());
    if (*caught_up) break;
  }

  EXPECT_EQ(cursor()->phase, SyncPhase::kSteady);
  EXPECT_EQ(page_requests(*ahead), changed ? 2 : 1);
  for (int n = 0; n < 12; ++n) {
    const std::string id = "b" + std::to_string(n);
    SCOPED_TRACE(id);
    ASSERT_TRUE(message(id).has_value());
    EXPECT_EQ(message(id)->subject, "Batch " + id);
  }
  for (const char* id : {"i1", "i2", "i3", "s1", "d1", "a1"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(message(id).has_value());
    EXPECT_NE(message(id)->body_state, BodyState::kStub);
  }
  std::vector<std::string> a1_labels = {"Label_1"};
  if (changed) a1_labels.emplace_back("STARRED");
  EXPECT_THAT(labels_of("a1"), ::testing::UnorderedElementsAreArray(a1_labels));
}
INSTANTIATE_TEST_SUITE_P(QuietOrChanged, ListAheadTest, ::testing::Bool());

// The recent bodies' choice among a raw inbox batch, each message applied through the ingest
// steps: a message takes its body in the same write exactly when the recent bodies would ask
// for it once its headers are in, judged on the row as it then stands (labels a newer history
// record left on it, a body given up on) rather than on the labels it was fetched with.
class InboxBodyChoice : public IngestTest {};

TEST_F(InboxBodyChoice, AMessageTakesItsBodyWhenTheRecentBodiesWouldAskForIt) {
  constexpr Ts kAt = 1'760'000'000'000;
  const phases::ReaderWindow window{.recent = kAt - 10 * kDayMs};
  struct Case {
    std::string id;
    std::vector<std::string> labels;
    Ts at = kAt;
    std::optional<Ts> unread_since{};
    // Before the batch: the labels a newer history record observed, or the body given up on.
    std::optional<std::vector<std::string>> newer_labels{};
    bool failed = false;
    BodyState after = BodyState::kRaw;
  };
  const std::vector<Case> cases = {
      {.id = "recent", .labels = {"INBOX"}},
      {.id = "older", .labels = {"INBOX"}, .at = kAt - 40 * kDayMs, .after = BodyState::kMetadata},
      {.id = "older-unread", .labels = {"INBOX", "UNREAD"}, .at = kAt - 40 * kDayMs},
      {.id = "unread-before-depth",
       .labels = {"INBOX", "UNREAD"},
       .at = kAt - 40 * kDayMs,
       .unread_since = kAt - 20 * kDayMs,
       .after = BodyState::kMetadata},
      {.id = "archived", .labels = {"Label_9"}, .after = BodyState::kMetadata},
      {.id = "archived-since",
       .labels = {"INBOX"},
       .newer_labels = std::vector<std::string>{},
       .after = BodyState::kMetadata},
      {.id = "given-up", .labels = {"INBOX"}, .failed = true, .after = BodyState::kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto m = fetched(letter(c.id, c.at - 1000), c.id, "t-" + c.id, c.labels);
    if (c.newer_labels) {
      auto newer = without_raw(m);
      newer.label_ids = *c.newer_labels;
      newer.history_id = "200";
      ASSERT_THAT(apply({newer}), IsOk());
    }
    if (c.failed) {
      ASSERT_THAT(apply({without_raw(m)}), IsOk());
      exec("UPDATE message SET body_state = 'failed' WHERE remote_id = '" + c.id + "'");
    }
    hooks_->events.clear();
    const ingest::BodyChoice bodies =
        phases::reader_bodies({.recent = window.recent, .unread_since = c.unread_since});
    auto ctx = context();
    ctx.body_choice = &bodies;
    ASSERT_THAT(apply({m}, "backfill", ctx), IsOk());

    EXPECT_EQ(message(c.id).body_state, c.after);
    std::vector<std::string> events;
    for (const auto& event : hooks_->of<HookEvent::Message>()) {
      events.push_back(event.payload.source + (event.payload.metadata ? " headers" : "") +
                       (event.payload.with_body ? " body" : ""));
    }
    std::vector<std::string> expected;
    if (!c.newer_labels && !c.failed) expected.push_back("backfill:" + c.id + " headers");
    if (c.after == BodyState::kRaw) expected.push_back("bodies:" + c.id + ":body body");
    EXPECT_EQ(events, expected);
  }
}

}  // namespace
}  // namespace orvel::sync::testing
