// Processes killed at random points and started again leave triage's rows whole. A process
// classifying a few hundred queued messages leaves every message classified once: none
// twice, no applied action or suggestion twice. A process deciding auto-track for sent mail
// leaves at most one check row and one Track action per message, each action with its row.
// A process syncing a fixture mailbox from the fake Google server leaves a classify job for
// exactly the stored inbox messages of the AI window. Each child is this test binary started
// again with a filter and three variables; the job children run the kernel's job lanes
// through the real LLM service against a fake Anthropic server of their own and the real
// actions service, on a clock that moves ten minutes per start (so the leases of a killed run
// have lapsed).
#include <unistd.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "orvel/actions/actions.h"
#include "orvel/contract/codec.h"
#include "orvel/kernel/actions_api.h"
#include "orvel/kernel/effects.h"
#include "orvel/kernel/llm_client.h"
#include "orvel/store/db.h"
#include "orvel/sync/phase_machine.h"
#include "orvel/sync/pipeline.h"
#include "orvel/sync/sql_store.h"
#include "orvel/testing/child_process.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/fake_google.h"
#include "orvel/testing/fake_llm.h"
#include "orvel/testing/llm_service.h"
#include "orvel/testing/mailbox_gen.h"
#include "orvel/testing/sync_fixture.h"
#include "orvel/testing/temp_dir.h"
#include "orvel/triage/auto_track.h"
#include "orvel/triage/classify_job.h"
#include "orvel/triage/effects.h"
#include "orvel/triage/feedback.h"
#include "orvel/triage/hooks.h"
#include "orvel/triage/suggestions.h"

namespace orvel::triage::testing {
namespace {

constexpr const char* kDirVariable = "ORVEL_TRIAGE_CRASH_DIR";
constexpr const char* kFdVariable = "ORVEL_TRIAGE_CRASH_FD";
constexpr const char* kRoundVariable = "ORVEL_TRIAGE_CRASH_ROUND";
constexpr const char* kGoogleVariable = "ORVEL_TRIAGE_CRASH_GOOGLE";
constexpr int kMessages = 300;
constexpr std::int64_t kCrashNow = 1'800'000'000'000;

store::DbOptions crash_options(const std::filesystem::path& file) {
  return store::DbOptions(file, sync::testing::sync_test_key());
}

std::int64_t one(const store::Db& db, const std::string& sql) {
  std::int64_t out = -1;
  auto r = db.read([&](const store::Connection& c) -> std::expected<void, store::StoreError> {
    auto st = c.prepare(sql);
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (*row) out = st->column_int64(0);
    return {};
  });
  EXPECT_TRUE(r.has_value()) << sql;
  return out;
}

// The job children's work: the kernel's lanes run `worker` for `kind` through the real LLM
// service, against a fake Anthropic server that gives every request `answer`, and the real
// actions service, until no job of `kind_text` is left. It tells the parent on the pipe when
// it begins and when it is done, then waits to be killed.
void serve_jobs(kernel::JobKind kind, const char* kind_text,
                std::shared_ptr<kernel::JobWorker> worker, orvel::testing::FakeAnswer answer) {
  const char* dir = std::getenv(kDirVariable);
  const char* fd = std::getenv(kFdVariable);
  const char* round = std::getenv(kRoundVariable);
  if (!dir || !fd || !round) GTEST_SKIP() << "runs only as the child of the crash test";
  auto db = store::Db::open(crash_options(std::filesystem::path(dir) / "orvel.db"));
  ASSERT_TRUE(db.has_value());
  orvel::testing::TempDir tmp;
  auto tls = orvel::testing::make_self_signed_cert(tmp.path());
  orvel::testing::FakeLlmServer anthropic(orvel::testing::FakeLlmServer::Kind::kAnthropic, tls);
  orvel::testing::FakeLlmServer openai(orvel::testing::FakeLlmServer::Kind::kOpenAi, tls);
  anthropic.respond([answer](const nlohmann::json&) { return answer; });
  auto clock = std::make_shared<kernel::ManualClock>(kCrashNow + std::atoll(round) * 600'000);
  auto peers = orvel::testing::llm_peers(anthropic, tls, &openai);
  peers.keys = {"llm:anthropic"};
  auto service = orvel::testing::fake_llm_service(*db, clock, std::move(peers));
  asio::io_context io;
  kernel::EventBus bus;
  auto k = kernel::Kernel::sqlite(*db, clock, bus, io.get_executor());
  auto effects = std::make_shared<kernel::EffectRegistry>();
  effects::register_effects(*effects);
  auto actions_service = std::make_shared<actions::Actions>(
      actions::ActionsDeps{.effects = effects,
                           .timers = k.due,
                           .clock = clock,
                           .suggestions = std::make_shared<TriageSuggestions>(),
                           .feedback = std::make_shared<TriageFeedback>()});
  k.jobs->register_worker(kind, std::move(worker));
  auto ctx = k.provide(kernel::Ctx::builder().clock(clock).bus(bus))
                 .provide<store::Db>(std::make_shared<store::Db>(*db))
                 .provide<kernel::LlmClient>(service)
                 .provide<kernel::ActionsApi>(actions_service)
                 .build();
  kernel::CancelToken shutdown;
  auto tasks = k.start(io.get_executor(), ctx, shutdown);
  const int out = std::atoi(fd);
  ASSERT_EQ(::write(out, "go", 2), 2);
  const std::string left =
      std::string("SELECT count(*) FROM ai_job WHERE kind = '") + kind_text + "'";
  ASSERT_TRUE(orvel::testing::run_until(
      io, [&] { return one(*db, left) == 0; }, std::chrono::seconds(120)));
  ASSERT_EQ(::write(out, "ok", 2), 2);
  for (;;) ::pause();
}

constexpr const char* kClassifyChild = "ClassifyCrash.ChildClassifiesTheQueue";

TEST(ClassifyCrash, ChildClassifiesTheQueue) {
  contract::types::triage::LlmVerdict v;
  v.categories.bullshit = {true, 0.95F, "A store promotion"};
  v.suggested_action = {contract::types::triage::SuggestedActionKind::kArchive, std::nullopt,
                        "Nothing to keep"};
  serve_jobs(kernel::JobKind::kClassify, "classify", std::make_shared<ClassifyWorker>(),
             {.tool = "classify_email", .tool_input = {contract::to_value(v)->dump()}});
}

// Starts the child test `test` on the store in `dir`, with `google` (the fake Google server's
// address) when given; kills it `delay` after it began, or once it says it finished when
// there is no delay.
void run_child(const std::string& test, const std::filesystem::path& dir, int round,
               std::optional<std::chrono::milliseconds> delay, const std::string& google = "") {
  ::orvel::testing::ChildReport report;
  std::optional<std::string> google_text;
  if (!google.empty()) google_text = google;
  ::orvel::testing::ChildProcess child(::orvel::testing::self_binary(), {"--gtest_filter=" + test},
                                       {{kDirVariable, dir.string()},
                                        {kFdVariable, report.child_end()},
                                        {kRoundVariable, std::to_string(round)},
                                        {kGoogleVariable, google_text}},
                                       dir / ("child-" + std::to_string(round) + ".log"));
  ASSERT_TRUE(child.started());
  report.close_child_end();
  EXPECT_EQ(report.next(), 2) << "the child did not start: " << child.output();
  if (delay) {
    std::this_thread::sleep_for(*delay);
  } else {
    EXPECT_EQ(report.next(), 2) << "the child did not finish: " << child.output();
  }
  child.signal(SIGKILL);
  EXPECT_EQ(child.wait(std::chrono::seconds(60)), 128 + SIGKILL);
}

// Runs the child test `test` `kills` times on the store in `dir`, each killed after a random
// delay between `shortest` and `longest` ms, with `after_kill` (given the round) between the
// runs; then once more to its end.
void kill_then_finish(const std::string& test, const std::filesystem::path& dir, int kills,
                      int shortest, int longest, const std::function<void(int)>& after_kill,
                      const std::string& google = "") {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_ms(shortest, longest);
  for (int round = 0; round < kills; ++round) {
    run_child(test, dir, round, std::chrono::milliseconds(delay_ms(random)), google);
    if (after_kill) after_kill(round);
  }
  run_child(test, dir, kills, std::nullopt, google);
}

// The statement that gives every message the list row of its one-message conversation, as
// incoming Inbox mail or as sent mail.
std::string list_rows(bool inbound) {
  return std::string(
             "INSERT INTO conv_index(conversation_id, account_id, cluster_id, last_message_at, "
             "last_inbound_at, in_inbox, unread, starred, placement, urgent, vip, pinned, "
             "tracked, snoozed_until, has_attachments, has_otp, has_invite, has_draft, "
             "has_pending_intent, from_participant, subject, snippet, message_count, "
             "badges_json, rev) SELECT id, 1, id, sent_at, ") +
         (inbound ? "sent_at, 1, 1" : "NULL, 0, 0") +
         ", 0, 'primary', 0, 0, 0, 0, NULL, 0, 0, 0, 0, 0, " + (inbound ? "id" : "NULL") +
         ", subject, snippet, 1, '[]', id FROM message;";
}

// One queued job of `kind` for each of the messages 1 to `n`.
void queue_jobs(const store::Db& db, kernel::JobKind kind, int n, std::uint8_t priority) {
  asio::io_context io;
  kernel::EventBus bus;
  auto clock = std::make_shared<kernel::ManualClock>(kCrashNow);
  auto k = kernel::Kernel::sqlite(db, clock, bus, io.get_executor());
  auto queued = db.write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
    for (int id = 1; id <= n; ++id) {
      auto ok = k.jobs->enqueue(tx, kind, hooks::subject_key(id), priority, 1);
      if (!ok) return std::unexpected(store::StoreError::query(ok.error().message));
    }
    return {};
  });
  ASSERT_TRUE(queued.has_value()) << queued.error().display();
}

// The one account of the job children's stores, with AI on.
constexpr const char* kOwnerAccount =
    "INSERT INTO context_group(id, name) VALUES (1, 'g');"
    "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
    "granted_scopes, can_write, context_group_id, created_at, ai_enabled) VALUES (1, 'email', "
    "'gmail', 'owner@example.com', 200, 0, 'ok', '', 1, 1, 0, 1);";

// The numbers 1 to `n` as the rows of s(i), for the statement that follows.
std::string numbers(const std::string& n) {
  return "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " + n + ")";
}

// One account with AI sorting on and the model's archive applied, `kMessages` incoming Inbox
// messages from senders of their own, and a classify job queued for each.
void fill(const std::filesystem::path& file) {
  auto db = store::Db::open(crash_options(file));
  ASSERT_TRUE(db.has_value()) << db.error().display();
  const std::string n = std::to_string(kMessages);
  const std::string now = std::to_string(kCrashNow);
  auto seeded = db->write([&](store::WriteTx& tx) {
    return tx.conn().exec(
        std::string(kOwnerAccount) +
        "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('global', "
        "'ai.categorize', 'true', 0), ('global', 'ai.suggestionKinds', '{\"archive\":true}', "
        "0), ('global', 'ai.autonomy', '{\"archive\":\"apply\"}', 0);" +
        numbers(n) +
        " INSERT INTO participant(id, kind, value_norm, domain) SELECT i, 'email', 'deals' "
        "|| i || '@shop' || i || '.example', 'shop' || i || '.example' FROM s;" +
        numbers(n) +
        " INSERT INTO conversation(id, account_id, remote_id) SELECT i, 1, 'c' || i FROM "
        "s;" +
        numbers(n) +
        " INSERT INTO message(id, account_id, conversation_id, remote_id, sent_at, "
        "internal_at, is_outgoing, body_state, subject, snippet, from_participant) SELECT i, 1, "
        "i, 'm' || i, " +
        now + " - i * 60000, " + now +
        " - i * 60000, 0, 'raw', 'Weekly deals ' || i, 'Big sale ' || i, i FROM s;"
        "INSERT INTO message_body(message_id, sanitizer_version, extractor_version, "
        "text_plain) SELECT id, 1, 1, 'Big sale this week on item ' || id || '.' FROM message;" +
        list_rows(true));
  });
  ASSERT_TRUE(seeded.has_value()) << seeded.error().display();
  queue_jobs(*db, kernel::JobKind::kClassify, kMessages, 1);
}

TEST(ClassifyCrash, KilledAtRandomLeavesEveryMessageClassifiedOnce) {
  if (std::getenv(kDirVariable)) GTEST_SKIP() << "the child does not start children";
  orvel::testing::TempDir root;
  const auto file = root.path() / "orvel.db";
  fill(file);
  kill_then_finish(kClassifyChild, root.path(), 4, 20, 600, nullptr);

  auto db = store::Db::open(crash_options(file));
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(one(*db, "SELECT count(*) FROM ai_job WHERE kind = 'classify'"), 0);
  // Every message was classified by the model, once.
  EXPECT_EQ(one(*db, "SELECT count(*) FROM classification WHERE decided_by = 'llm'"), kMessages);
  EXPECT_EQ(one(*db,
                "SELECT count(*) FROM message m WHERE NOT EXISTS (SELECT 1 FROM classification "
                "c WHERE c.message_id = m.id)"),
            0);
  EXPECT_EQ(one(*db,
                "SELECT count(*) FROM (SELECT message_id FROM classification GROUP BY "
                "message_id HAVING count(*) > 1)"),
            0);
  // Each applied triage action exists once per message and kind (every message's archive
  // is one).
  EXPECT_GE(one(*db, "SELECT count(*) FROM action WHERE idempotency_key LIKE 'triage:%'"),
            kMessages);
  EXPECT_EQ(one(*db,
                "SELECT count(*) FROM (SELECT idempotency_key FROM action WHERE "
                "idempotency_key LIKE 'triage:%' GROUP BY idempotency_key HAVING count(*) > 1)"),
            0);
  // No suggestion stands twice.
  EXPECT_EQ(one(*db,
                "SELECT count(*) FROM (SELECT 1 FROM suggestion WHERE status IN ('pending', "
                "'deferred', 'auto_applied') GROUP BY conversation_id, kind, params_json HAVING "
                "count(*) > 1)"),
            0);
  // The pass record of each message is there once.
  EXPECT_EQ(one(*db, "SELECT count(*) FROM meta WHERE key LIKE 'ai.pass:1:%'"), kMessages);
}

// ---- auto-track -----------------------------------------------------------------------------

constexpr const char* kTrackChild = "AutoTrackCrash.ChildChecksTheSentMail";
constexpr int kSent = 200;

TEST(AutoTrackCrash, ChildChecksTheSentMail) {
  serve_jobs(kernel::JobKind::kAutoTrack, "auto_track", std::make_shared<AutoTrackWorker>(),
             {.tool = "decide_track",
              .tool_input = {R"({"track": true, "days": 3, "why": "Waits for an answer", )"
                             R"("needs_attachment": []})"}});
}

// One account tracking at level apply since long ago, `kSent` messages sent a day before the
// first start to a recipient of their own (every tenth to nobody, which is a recorded skip),
// each with its body and an auto-track job.
void fill_sent(const std::filesystem::path& file) {
  auto db = store::Db::open(crash_options(file));
  ASSERT_TRUE(db.has_value()) << db.error().display();
  const std::string n = std::to_string(kSent);
  const std::string at = std::to_string(kCrashNow - 86'400'000);
  auto seeded = db->write([&](store::WriteTx& tx) {
    return tx.conn().exec(
        std::string(kOwnerAccount) +
        "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('global', "
        "'ai.autonomy', '{\"track\":\"apply\"}', 0);"
        "INSERT INTO meta(key, value) VALUES ('ai.trackSince:1', '0');" +
        numbers(n) +
        " INSERT INTO participant(id, kind, value_norm, domain) SELECT i, 'email', 'client' "
        "|| i || '@firm' || i || '.example', 'firm' || i || '.example' FROM s;" +
        numbers(n) +
        " INSERT INTO conversation(id, account_id, remote_id) SELECT i, 1, 'c' || i FROM "
        "s;" +
        numbers(n) +
        " INSERT INTO message(id, account_id, conversation_id, remote_id, sent_at, "
        "internal_at, is_outgoing, body_state, subject, snippet) SELECT i, 1, i, 'm' || i, " +
        at + " + i, " + at +
        " + i, 1, 'raw', 'Offer ' || i, 'Could you confirm the offer ' || i || '?' FROM s;"
        "INSERT INTO message_body(message_id, sanitizer_version, extractor_version, "
        "text_plain) SELECT id, 1, 1, 'Could you confirm offer ' || id || ' by Friday?' FROM "
        "message;"
        "INSERT INTO message_recipient(message_id, role, ord, participant_id) SELECT id, 'to', "
        "0, id FROM message WHERE id % 10 <> 0;" +
        list_rows(false));
  });
  ASSERT_TRUE(seeded.has_value()) << seeded.error().display();
  queue_jobs(*db, kernel::JobKind::kAutoTrack, kSent, 2);
}

// What must hold after any run, finished or killed: a Track action only with the check row
// that names it and never two under one key; a check row's action exists.
void expect_whole_tracking(const store::Db& db) {
  EXPECT_EQ(one(db,
                "SELECT count(*) FROM (SELECT idempotency_key FROM action WHERE kind = 'track' "
                "GROUP BY idempotency_key HAVING count(*) > 1)"),
            0);
  EXPECT_EQ(one(db,
                "SELECT count(*) FROM action a WHERE a.kind = 'track' AND NOT EXISTS (SELECT 1 "
                "FROM ai_track_check c WHERE c.action_id = a.id AND a.idempotency_key = "
                "'auto-track:' || c.message_id)"),
            0);
  EXPECT_EQ(one(db,
                "SELECT count(*) FROM ai_track_check c WHERE c.action_id IS NOT NULL AND NOT "
                "EXISTS (SELECT 1 FROM action a WHERE a.id = c.action_id)"),
            0);
}

TEST(AutoTrackCrash, KilledAtRandomLeavesOneCheckAndOneTrackPerMessage) {
  if (std::getenv(kDirVariable)) GTEST_SKIP() << "the child does not start children";
  orvel::testing::TempDir root;
  const auto file = root.path() / "orvel.db";
  fill_sent(file);
  std::string checked_at_kills;
  kill_then_finish(kTrackChild, root.path(), 4, 20, 500, [&](int round) {
    auto db = store::Db::open(crash_options(file));
    ASSERT_TRUE(db.has_value());
    SCOPED_TRACE("after kill " + std::to_string(round + 1));
    expect_whole_tracking(*db);
    checked_at_kills += std::to_string(one(*db, "SELECT count(*) FROM ai_track_check")) + " ";
  });
  RecordProperty("checked_at_kills", checked_at_kills);

  auto db = store::Db::open(crash_options(file));
  ASSERT_TRUE(db.has_value());
  expect_whole_tracking(*db);
  EXPECT_EQ(one(*db, "SELECT count(*) FROM ai_job WHERE kind = 'auto_track'"), 0);
  // Every message was checked once: tracked by one applied action, or skipped for having no
  // recipient.
  EXPECT_EQ(one(*db, "SELECT count(*) FROM ai_track_check"), kSent);
  EXPECT_EQ(one(*db,
                "SELECT count(*) FROM ai_track_check WHERE outcome = 'track' AND days = 3 AND "
                "action_id IS NOT NULL"),
            kSent - kSent / 10);
  EXPECT_EQ(one(*db,
                "SELECT count(*) FROM ai_track_check WHERE outcome = 'skipped' AND why = "
                "'no_recipients' AND message_id % 10 = 0"),
            kSent / 10);
  EXPECT_EQ(one(*db, "SELECT count(*) FROM action WHERE kind = 'track'"), kSent - kSent / 10);
  EXPECT_EQ(one(*db, "SELECT count(*) FROM suggestion"), 0);
}

// ---- sync ingest ---------------------------------------------------------------------------

constexpr const char* kSyncChild = "SyncIngestCrash.ChildSyncsTheMailbox";
constexpr std::int64_t kDayMs = 86'400'000;
// The fixture mailbox's messages follow each other by up to two hours from here, so that most
// but not all of them lie inside an AI window of 30 days before kCrashNow.
constexpr std::int64_t kMailboxStart = kCrashNow - 40 * kDayMs;
constexpr int kWindowDays = 30;

// The store of the sync child, whose transactions all run at kCrashNow (the AI window is
// measured from the transaction's time).
store::DbOptions sync_options(const std::filesystem::path& file) {
  store::DbOptions options = crash_options(file);
  options.clock = [] { return kCrashNow; };
  return options;
}

TEST(SyncIngestCrash, ChildSyncsTheMailbox) {
  const char* dir = std::getenv(kDirVariable);
  const char* fd = std::getenv(kFdVariable);
  const char* google = std::getenv(kGoogleVariable);
  if (!dir || !fd || !google) GTEST_SKIP() << "runs only as the child of the crash test";
  auto db = store::Db::open(sync_options(std::filesystem::path(dir) / "orvel.db"));
  ASSERT_TRUE(db.has_value());
  sync::SqlStore sync_store(*db);
  auto client = std::make_shared<google::GoogleClient>();
  sync::testing::point_at_url(*client, google, std::make_shared<sync::testing::FetchTokens>(),
                              std::make_shared<sync::testing::FetchGate>());
  auto gmail = std::make_shared<google::GmailProvider>(client, true);
  auto clock = std::make_shared<kernel::ManualClock>(kCrashNow);
  asio::io_context io;
  kernel::EventBus bus;
  auto k = kernel::Kernel::sqlite(*db, clock, bus, io.get_executor());
  auto engine = sync::engine::SyncEngine::builder(
                    std::shared_ptr<sync::SyncStore>(std::shared_ptr<void>(), &sync_store),
                    std::make_shared<sync::testing::LoopbackGmailHub>(gmail), clock)
                    .body_processor(std::make_shared<sync::PipelineBodyProcessor>())
                    .hooks({std::make_shared<TriageIngest>(k.jobs, clock)})
                    .build();
  const int out = std::atoi(fd);
  ASSERT_EQ(::write(out, "go", 2), 2);
  kernel::CancelToken stop;
  bool caught_up = false;
  for (int pass = 0; pass < 1000 && !caught_up; ++pass) {
    auto done = sync::phases::tick(*engine, sync::AccountId(1), {}, stop);
    ASSERT_TRUE(done.has_value()) << sync::to_text(done.error());
    caught_up = *done;
  }
  ASSERT_TRUE(caught_up);
  ASSERT_EQ(::write(out, "ok", 2), 2);
  for (;;) ::pause();
}

// The inbox messages stored inside the window with no classify job, plus the classify jobs of
// anything else (a message that was rolled back, or one outside the window or the inbox).
std::int64_t job_mismatches(const store::Db& db) {
  const std::string wanted =
      "SELECT 'msg:' || m.id FROM message m WHERE m.deleted_at IS NULL AND m.is_outgoing = 0 AND "
      "m.internal_at >= " +
      std::to_string(kCrashNow - kWindowDays * kDayMs) +
      " AND EXISTS (SELECT 1 FROM message_label ml JOIN label l ON l.id = ml.label_id WHERE "
      "ml.message_id = m.id AND l.role = 'inbox')";
  const std::string queued = "SELECT subject_key FROM ai_job WHERE kind = 'classify'";
  return one(db, "SELECT (SELECT count(*) FROM (" + wanted + " EXCEPT " + queued +
                     ")) + (SELECT count(*) FROM (" + queued + " EXCEPT " + wanted + "))");
}

TEST(SyncIngestCrash, KilledAtRandomLeavesAClassifyJobForEachStoredInboxMessage) {
  if (std::getenv(kDirVariable)) GTEST_SKIP() << "the child does not start children";
  orvel::testing::FakeGoogle google;
  orvel::testing::GeneratedMailbox made;
  google.mailbox([&](orvel::testing::FakeMailbox& box) {
    made = orvel::testing::generate_mailbox(
        box, {.seed = 53, .messages = 600, .first_ms = kMailboxStart});
  });
  orvel::testing::TempDir root;
  const auto file = root.path() / "orvel.db";
  {
    auto db = store::Db::open(sync_options(file));
    ASSERT_TRUE(db.has_value()) << db.error().display();
    auto seeded = db->write([](store::WriteTx& tx) {
      return tx.conn().exec(
          std::string("INSERT INTO context_group(id, name) VALUES (1, 'group');") +
          "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
          "granted_scopes, can_write, context_group_id, created_at) VALUES (1, 'email', "
          "'gmail', 'me@example.com', 200, 0, 'ok', '', 1, 1, 0);"
          "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('global', "
          "'ai.windowDays', '" +
          std::to_string(kWindowDays) + "', 0)");
    });
    ASSERT_TRUE(seeded.has_value()) << seeded.error().display();
  }
  std::string stored_at_kills;  // messages, messages past their stub and jobs after each kill
  // Each run goes on from what the last one committed; the inbox's headers, which queue the
  // jobs, arrive within the first few hundred milliseconds of the whole run.
  kill_then_finish(
      kSyncChild, root.path(), 8, 5, 120,
      [&](int round) {
        auto db = store::Db::open(sync_options(file));
        ASSERT_TRUE(db.has_value());
        const auto stored = one(*db, "SELECT count(*) FROM message");
        stored_at_kills +=
            std::to_string(stored) + "/" +
            std::to_string(one(*db, "SELECT count(*) FROM message WHERE body_state <> 'stub'")) +
            "/" + std::to_string(one(*db, "SELECT count(*) FROM ai_job")) + " ";
        EXPECT_EQ(job_mismatches(*db), 0)
            << "after kill " << round + 1 << " with " << stored << " messages stored";
      },
      google.base_url());

  auto db = store::Db::open(sync_options(file));
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(one(*db, "SELECT count(*) FROM message"), static_cast<std::int64_t>(made.messages));
  EXPECT_EQ(job_mismatches(*db), 0);
  // The window cuts the mailbox: some inbox mail is queued and some is too old for it.
  const auto queued = one(*db, "SELECT count(*) FROM ai_job WHERE kind = 'classify'");
  EXPECT_GT(queued, 0);
  EXPECT_LT(queued, one(*db,
                        "SELECT count(DISTINCT ml.message_id) FROM message_label ml JOIN label l "
                        "ON l.id = ml.label_id WHERE l.role = 'inbox'"));
  EXPECT_EQ(one(*db, "SELECT count(*) FROM ai_job WHERE kind <> 'classify'"), 0);
  RecordProperty("stored_at_kills", stored_at_kills);
}

}  // namespace
}  // namespace orvel::triage::testing
