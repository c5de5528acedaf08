// The ingest hooks: one classify job per incoming inbox message inside the AI window, queued
// in sync's write transaction; subject keys and the body-expected read.
#include "orvel/triage/hooks.h"

#include <limits>

#include "fixture.h"
#include "orvel/kernel/jobs.h"

namespace orvel::triage::testing {
namespace {

// The number must fill everything after the lower-case prefix, with at most one sign. An inner
// letter, a space on either side, a second sign or non-ASCII digits all give nullopt. Both ends of
// the int64 range parse, while one step past either end, such as 9223372036854775808, gives
// nullopt and not a clamped or wrapped id.
TEST(ParseSubject, DecimalIdsAfterThePrefix) {
  const struct {
    std::string key;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"msg:42", 42},
      {"msg:+42", 42},
      {"msg:-7", -7},
      {"msg:-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"msg:", std::nullopt},
      {"msg:+", std::nullopt},
      {"msg:4x2", std::nullopt},
      {"msg:99999999999999999999", std::nullopt},
      {"MSG:42", std::nullopt},
      {"view:3:msg:42", std::nullopt},
      {"msg:9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"msg:9223372036854775808", std::nullopt},
      {"msg:-9223372036854775809", std::nullopt},
      {"msg:-", std::nullopt},
      {"msg: 42", std::nullopt},
      {"msg:42 ", std::nullopt},
      {"msg:\u0664\u0662", std::nullopt},
      {"msg:+-4", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(hooks::parse_subject(c.key), c.want) << c.key;
}

class Hooks : public TriageTest {
 protected:
  // Account 1 must exist before any test body runs: incoming() stamps it on its messages, and the
  // label lookups and the ai.trackSince:1 mark refer to it.
  Hooks() { add_account(1); }

  // The two columns of a queued job that the hooks decide. The defaulted equality lets a whole
  // std::optional<Job> be compared at once, so a missing job and a wrong one both fail the same
  // check.
  struct Job {
    std::int64_t priority = 0;
    std::int64_t version = 0;
    friend bool operator==(const Job&, const Job&) = default;
  };

  // Runs the hook for one event in a write transaction.
  std::optional<ApiError> on_message(const kernel::IngestedMessage& m, bool with_jobs = true) {
    TriageIngest ingest(with_jobs ? kernel_.jobs : nullptr);
    std::optional<ApiError> err;
    // The callback returns success even when the hook fails, so r speaks only for the store's
    // transaction and the hook's own error leaves through err.
    auto r = db().write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      if (auto done = ingest.on_message(tx, m); !done) err = done.error();
      return {};
    });
    EXPECT_TRUE(r.has_value());
    return err;
  }
  std::optional<Job> job(std::int64_t message, std::string_view kind = "classify") {
    auto p = count("SELECT priority FROM ai_job WHERE kind = '" + std::string(kind) +
                   "' AND subject_key = 'msg:" + std::to_string(message) + "'");
    // A negative count stands for no matching row, which keeps a job with priority 0 distinct from
    // no job at all.
    if (p < 0) return std::nullopt;
    return Job{p, count("SELECT input_version FROM ai_job WHERE subject_key = 'msg:" +
                        std::to_string(message) + "'")};
  }
  // The plain case: inbox mail from sync, with the metadata, with_body and is_outgoing flags left
  // for each test to set.
  static kernel::IngestedMessage incoming(std::int64_t id, std::int64_t at) {
    kernel::IngestedMessage m;
    m.source = "sync";
    m.account = kernel::AccountId(1);
    m.message = kernel::MessageId(id);
    m.internal_at = at;
    m.in_inbox = true;
    return m;
  }
};

TEST_F(Hooks, WindowDaysSettingReads) {
  // Numbers lose their fraction and are then raised to at least one day: 2.9 gives 2, while 0.5, 0
  // and -3 give 1. A value that is not a JSON number, such as the string "30", true, null or an
  // array, falls back to 14 days.
  const struct {
    nlohmann::json value;
    std::int64_t days;
  } cases[] = {{0, 1},        {-3, 1},  {0.5, 1},   {2.9, 2},  {"30", 14},
               {nullptr, 14}, {30, 30}, {true, 14}, {-0.5, 1}, {nlohmann::json::array({3}), 14}};
  for (const auto& c : cases) {
    set("ai.windowDays", c.value);
    EXPECT_EQ(reading([](const store::Connection& conn) { return hooks::window_ms(conn); }),
              c.days * kDay)
        << c.value.dump();
  }
}

TEST_F(Hooks, QueuesIncomingInboxMailInsideTheWindow) {
  set("ai.windowDays", 7);
  // The cutoff itself is still inside the window: mail at exactly seven days gets a job, and mail
  // one millisecond older gets none.
  const std::int64_t cutoff = kNow - 7 * kDay;
  struct Case {
    const char* name;
    kernel::IngestedMessage m;
    std::optional<Job> want;
  };
  // Takes the message by value, so a row's change touches only its own copy.
  auto with = [](kernel::IngestedMessage m, auto&& change) {
    change(m);
    return m;
  };
  // Priority is 2 for mail up to 48 hours old or marked as metadata, otherwise 1; the version is 2
  // when the body came along, otherwise 1. The three-day-old rows show these apart: metadata lifts
  // the priority to {2, 1}, while a body alone gives {1, 2}. Every row has its own message id
  // because all of them share one database, where a job left by an earlier row could otherwise
  // answer for a later one.
  const Case cases[] = {
      {"at the cutoff", incoming(1, cutoff), Job{1, 1}},
      {"a millisecond before", incoming(2, cutoff - 1), std::nullopt},
      {"fresh", incoming(3, kNow - 47 * 3'600'000), Job{2, 1}},
      {"exactly 48 hours", incoming(9, kNow - 48 * 3'600'000), Job{2, 1}},
      {"a millisecond past 48 hours", incoming(10, kNow - 48 * 3'600'000 - 1), Job{1, 1}},
      {"from the future", incoming(11, kNow + kDay), Job{2, 1}},
      {"first seen", with(incoming(4, kNow - 3 * kDay), [](auto& m) { m.metadata = true; }),
       Job{2, 1}},
      {"body only", with(incoming(5, kNow - 3 * kDay), [](auto& m) { m.with_body = true; }),
       Job{1, 2}},
      {"not in inbox", with(incoming(6, kNow), [](auto& m) { m.in_inbox = false; }), std::nullopt},
      {"sent",
       with(incoming(7, kNow),
            [](auto& m) {
              // in_inbox stays true here, so being outgoing is what keeps the classify job away.
              m.is_outgoing = true;
              m.metadata = true;
            }),
       std::nullopt},
      {"hydrated incoming", with(incoming(8, kNow), [](auto& m) { m.source = "hydrate:older"; }),
       Job{2, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(on_message(c.m).has_value()) << c.name;
    EXPECT_EQ(job(c.m.message.value()), c.want) << c.name;
    // This holds for the sent row too, because account 1 has no tracking mark yet and its first
    // sent message only sets one.
    EXPECT_EQ(job(c.m.message.value(), "auto_track"), std::nullopt) << c.name;
  }
}

TEST_F(Hooks, QueuesNewlySentMailThatAutoTrackWants) {
  // The mark has to be in place first. Without it the first row would merely create the mark and
  // queue nothing.
  exec("INSERT INTO meta(key, value) VALUES ('ai.trackSince:1', '" +
       std::to_string(kNow - 2 * kDay) + "')");
  auto sent = [](std::int64_t id, std::int64_t at, auto&& change) {
    kernel::IngestedMessage m = incoming(id, at);
    m.in_inbox = false;
    m.is_outgoing = true;
    m.metadata = true;
    // Runs last so that a row can override the defaults above, as the row that clears metadata
    // does.
    change(m);
    return m;
  };
  auto same = [](kernel::IngestedMessage&) {};
  // Only a source that starts with "hydrate:" counts as older mail being filled in; a bare
  // "hydrate" is treated as a new arrival. The last row is three days old against a mark two days
  // back, so it falls before the mark.
  const struct {
    const char* name;
    kernel::IngestedMessage m;
    std::optional<Job> want;
  } cases[] = {
      {"new arrival", sent(1, kNow - kDay, same), Job{2, 1}},
      {"hydrated", sent(2, kNow, [](auto& m) { m.source = "hydrate:older"; }), std::nullopt},
      {"origin hydrate without colon", sent(3, kNow, [](auto& m) { m.source = "hydrate"; }),
       Job{2, 1}},
      {"not first seen", sent(4, kNow, [](auto& m) { m.metadata = false; }), std::nullopt},
      {"before the account's mark", sent(5, kNow - 3 * kDay, same), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(on_message(c.m).has_value()) << c.name;
    EXPECT_EQ(job(c.m.message.value(), "auto_track"), c.want) << c.name;
    EXPECT_EQ(job(c.m.message.value()), std::nullopt) << c.name;
  }
  // An auto-track job belongs to no account.
  EXPECT_EQ(count("SELECT count(*) FROM ai_job WHERE kind = 'auto_track' AND account_id IS NULL"),
            2);
  // Tracking off for the account wants nothing.
  set("ai.autonomy", {{"track", "off"}});
  // This message is fresh, first seen and later than the mark, so the setting is the only thing
  // left that can stop the job.
  on_message(sent(6, kNow, same));
  EXPECT_EQ(job(6, "auto_track"), std::nullopt);
}

// With no mark stored, the message leaves its mark at kNow and gets no job itself. Tests that
// expect an auto-track job therefore plant a mark beforehand.
TEST_F(Hooks, FirstSentMessageOfAnAccountOnlySetsItsMark) {
  kernel::IngestedMessage m = incoming(1, kNow);
  m.is_outgoing = true;
  m.metadata = true;
  on_message(m);
  EXPECT_EQ(job(1, "auto_track"), std::nullopt);
  EXPECT_EQ(count("SELECT value FROM meta WHERE key = 'ai.trackSince:1'"), kNow);
}

TEST_F(Hooks, MailThatBecomesSentIsQueued) {
  // A mark of 0 lies before all mail here, so the mark cannot be what rules a message out.
  exec("INSERT INTO meta(key, value) VALUES ('ai.trackSince:1', '0')");
  const auto out = mail({.at = kNow, .outgoing = true, .labels = {}});
  const auto in = mail({.at = kNow, .labels = {}});
  // The observed event carries local label ids, so the remote names have to be resolved through
  // the label table first.
  const std::int64_t sent_label =
      count("SELECT id FROM label WHERE account_id = 1 AND remote_id = 'SENT'");
  const std::int64_t inbox_label =
      count("SELECT id FROM label WHERE account_id = 1 AND remote_id = 'INBOX'");
  // The event holds only ids and added labels. Whether the message is outgoing has to come from
  // its stored row, which is why this test inserts real mail instead of using incoming().
  auto observe = [&](std::int64_t message, std::vector<std::int64_t> added) {
    TriageIngest ingest(kernel_.jobs);
    kernel::LabelsObserved o;
    o.message = kernel::MessageId(message);
    o.account = kernel::AccountId(1);
    o.added = std::move(added);
    auto r = db().write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      EXPECT_TRUE(ingest.on_labels_observed(tx, o).has_value());
      return {};
    });
    EXPECT_TRUE(r.has_value());
  };
  // The two cases that must queue nothing come first, so the job found at the end can only stem
  // from the last call, where the sent label is picked out from among several.
  observe(out.message, {inbox_label});
  EXPECT_EQ(job(out.message, "auto_track"), std::nullopt) << "no sent label";
  observe(in.message, {sent_label});
  EXPECT_EQ(job(in.message, "auto_track"), std::nullopt) << "not outgoing";
  observe(out.message, {inbox_label, sent_label});
  EXPECT_EQ(job(out.message, "auto_track"), (Job{2, 1}));
  EXPECT_EQ(count("SELECT count(*) FROM ai_job WHERE kind = 'auto_track' AND account_id IS NULL"),
            1);
}

TEST_F(Hooks, BodyLaterRaisesTheQueuedVersionAndNoQueueQueuesNothing) {
  auto first = incoming(1, kNow - 3 * kDay);
  first.metadata = true;
  on_message(first);
  auto body = incoming(1, kNow - 3 * kDay);
  body.with_body = true;
  on_message(body);
  // Each field keeps its higher value. The first event alone gives {2, 1} and the body event alone
  // {1, 2}; together they leave one job at {2, 2}, so a late body does not lower the priority.
  EXPECT_EQ(job(1), (Job{2, 2}));
  // With a null job queue the hook still reports success, so ingest can run without one.
  EXPECT_FALSE(on_message(incoming(2, kNow), /*with_jobs=*/false).has_value());
  EXPECT_EQ(job(2), std::nullopt);
  // A classify job belongs to no account, as an auto-track job.
  EXPECT_EQ(count("SELECT count(*) FROM ai_job WHERE subject_key = 'msg:1' AND account_id IS NULL"),
            1);
}

// At the clock's first moments the windows reach back to its start instead of wrapping to
// its far end, which would leave every message outside them.
TEST_F(Hooks, WindowsAtTheClocksStartDoNotWrap) {
  constexpr std::int64_t kLow = std::numeric_limits<std::int64_t>::min();
  set("ai.windowDays", 7);
  set("sync.rawPrefetchDays", 10);
  // Now is 1000 ms after the lowest time, so subtracting seven days, 48 hours or ten days would
  // each leave the int64 range. The message is 990 ms old and must pass both the window and the
  // 48-hour test to reach priority 2.
  clock_->set(kLow + 1000);
  EXPECT_FALSE(on_message(incoming(1, kLow + 10)).has_value());
  EXPECT_EQ(job(1), (Job{2, 1}));
  auto early = mail({.at = kLow + 10});
  exec("UPDATE message SET body_state = 'stub' WHERE id = " + std::to_string(early.message));
  reading([&](const store::Connection& c) {
    EXPECT_TRUE(hooks::body_expected(c, early.message, kLow + 1000));
    return 0;
  });
}

TEST_F(Hooks, BodyExpectedForRecentStubsOnly) {
  set("sync.rawPrefetchDays", 10);
  auto recent = mail({.at = kNow - kDay});
  auto old = mail({.at = kNow - 11 * kDay});
  // Without a WHERE clause this turns every message stored so far into a stub, so it has to run
  // before the fetched message is set to 'raw'.
  exec("UPDATE message SET body_state = 'stub'");
  auto fetched = mail({.at = kNow});
  exec("UPDATE message SET body_state = 'raw' WHERE id = " + std::to_string(fetched.message));
  reading([&](const store::Connection& c) {
    EXPECT_TRUE(hooks::body_expected(c, recent.message, kNow));
    EXPECT_FALSE(hooks::body_expected(c, old.message, kNow));
    // This message is the newest of all, so its body state alone rules it out. An id with no row,
    // such as 999 below, also gives false.
    EXPECT_FALSE(hooks::body_expected(c, fetched.message, kNow));
    EXPECT_FALSE(hooks::body_expected(c, 999, kNow));
    return 0;
  });
  set("sync.rawPrefetchDays", -5);
  reading([&](const store::Connection& c) {
    // A negative number of days reaches back to nothing: the one-day-old stub that was expected
    // under ten days no longer is.
    EXPECT_FALSE(hooks::body_expected(c, recent.message, kNow));
    return 0;
  });
}

}  // namespace
}  // namespace orvel::triage::testing

namespace orvel::triage::testing {
namespace {

// Mail synced from the fake Google server through the engine's ingest path.
class SyncedHooks : public sync::testing::BodyEngineTest {
 protected:
  SyncedHooks() {
    // The kernel must be built before the engine, because the ingest hook takes kernel_.jobs at
    // construction and would otherwise get the queue of a default-constructed kernel.
    kernel_ = kernel::Kernel::sqlite(db(), clock_, bus_, io_.get_executor());
    engine_ = sync::engine::SyncEngine::builder(shared_store(), hub_, clock_)
                  .body_processor(std::make_shared<sync::PipelineBodyProcessor>())
                  .settings(settings_)
                  .hooks({std::make_shared<TriageIngest>(kernel_.jobs)})
                  .build();
  }
  // Puts mail on the fake server only; nothing reaches the store or the hooks until sync_in runs
  // for the id. The time is in milliseconds since the epoch.
  void remote(const std::string& id, std::vector<std::string> labels, std::int64_t at) {
    google_.mailbox([&](::orvel::testing::FakeMailbox& box) {
      box.add_message({.id = id,
                       .thread_id = "t-" + id,
                       .label_ids = std::move(labels),
                       .raw = ::orvel::testing::FakeMailbox::make_raw(
                           {{"From", "a@example.com"}, {"Subject", "About " + id}}),
                       .internal_date = at});
    });
  }
  void set_window(int days) {
    exec(
        "INSERT OR REPLACE INTO setting(scope, key, value_json, updated_at) VALUES ('global', "
        "'ai.windowDays', '" +
        std::to_string(days) + "', 0)");
  }

  // The kernel is built on the executor and the bus, so it is declared after them and destroyed
  // before them.
  asio::io_context io_;
  kernel::EventBus bus_;
  kernel::Kernel kernel_;
};

TEST_F(SyncedHooks, ASyncedMailboxLeavesOneClassifyJobPerInboxMessageInTheWindow) {
  // The store's transactions run on the wall clock: ten years reach the fixture's dates.
  set_window(3650);
  remote("in1", {"INBOX"}, 1'700'000'000'000);
  remote("in2", {"INBOX", "UNREAD"}, 1'700'000'100'000);
  remote("archived", {"CATEGORY_UPDATES"}, 1'700'000'200'000);
  remote("ancient", {"INBOX"}, 1'000'000'000'000);
  remote("sent", {"SENT"}, 1'700'000'300'000);
  const std::vector<std::string> ids = {"in1", "in2", "archived", "ancient", "sent"};
  // The metadata pass queues the jobs at version 1, and the raw pass brings the bodies and raises
  // the same jobs to version 2. Seeing two jobs and not four shows that the second pass updates
  // instead of adding.
  sync_in(ids, kernel::provider::MessageFormat::kMetadata);
  sync_in(ids, kernel::provider::MessageFormat::kRaw);
  EXPECT_EQ(count("SELECT count(*) FROM ai_job WHERE kind = 'classify'"), 2);
  for (const char* id : {"in1", "in2"}) {
    auto row = message(id);
    ASSERT_TRUE(row.has_value()) << id;
    EXPECT_EQ(count("SELECT input_version FROM ai_job WHERE kind = 'classify' AND subject_key = "
                    "'msg:" +
                    std::to_string(row->id.value()) + "'"),
              2)
        << id;
  }
  // The sent message finds no mark for its account, so it sets one and queues no auto-track job.
  EXPECT_EQ(count("SELECT count(*) FROM ai_job WHERE kind <> 'classify'"), 0);
}

TEST_F(SyncedHooks, SyncedSentMailQueuesOneAutoTrackJobAndMailBeforeTheMarkNone) {
  set_window(3650);
  // The mark is written for every account row, so the test needs no account id. It lies between
  // the two messages: 1700000300000 falls before it and 1700000400000 after.
  exec("INSERT INTO meta(key, value) SELECT 'ai.trackSince:' || id, '1700000350000' FROM account");
  remote("before", {"SENT"}, 1'700'000'300'000);
  remote("sent", {"SENT"}, 1'700'000'400'000);
  const std::vector<std::string> ids = {"before", "sent"};
  sync_in(ids, kernel::provider::MessageFormat::kMetadata);
  // The raw pass meets the sent message a second time and must not queue another job for it.
  sync_in(ids, kernel::provider::MessageFormat::kRaw);
  auto row = message("sent");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(count("SELECT count(*) FROM ai_job WHERE kind = 'auto_track' AND subject_key = 'msg:" +
                  std::to_string(row->id.value()) + "'"),
            1);
  // Counts jobs of every kind, so it also shows that the earlier message got none and that neither
  // was classified.
  EXPECT_EQ(count("SELECT count(*) FROM ai_job"), 1);
}

}  // namespace
}  // namespace orvel::triage::testing
