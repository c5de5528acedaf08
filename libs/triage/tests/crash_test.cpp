// A process classifying a few hundred queued messages, killed at random points and started
// again, leaves every message classified once: none twice, no applied action or suggestion
// twice. The child is this test binary started again with a filter and three variables; it
// runs the kernel's job lanes through the real LLM service against a fake Anthropic server
// of its own and the real actions service, on a clock that moves ten minutes per start (so
// the leases of a killed run have lapsed).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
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
#include "orvel/testing/coroutine.h"
#include "orvel/testing/fake_llm.h"
#include "orvel/testing/llm_service.h"
#include "orvel/testing/temp_dir.h"
#include "orvel/triage/classify_job.h"
#include "orvel/triage/effects.h"
#include "orvel/triage/feedback.h"
#include "orvel/triage/hooks.h"
#include "orvel/triage/suggestions.h"

extern char** environ;

namespace orvel::triage::testing {
namespace {

constexpr const char* kDirVariable = "ORVEL_TRIAGE_CRASH_DIR";
constexpr const char* kFdVariable = "ORVEL_TRIAGE_CRASH_FD";
constexpr const char* kRoundVariable = "ORVEL_TRIAGE_CRASH_ROUND";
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

TEST(ClassifyCrash, ChildClassifiesTheQueue) {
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
  contract::types::triage::LlmVerdict v;
  v.categories.bullshit = {true, 0.95F, "A store promotion"};
  v.suggested_action = {contract::types::triage::SuggestedActionKind::kArchive, std::nullopt,
                        "Nothing to keep"};
  const std::string verdict = contract::to_value(v)->dump();
  anthropic.respond([verdict](const nlohmann::json&) {
    return orvel::testing::FakeAnswer{.tool = "classify_email", .tool_input = {verdict}};
  });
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
  k.jobs->register_worker(kernel::JobKind::kClassify, std::make_shared<ClassifyWorker>());
  auto ctx = k.provide(kernel::Ctx::builder().clock(clock).bus(bus))
                 .provide<store::Db>(std::make_shared<store::Db>(*db))
                 .provide<kernel::LlmClient>(service)
                 .provide<kernel::ActionsApi>(actions_service)
                 .build();
  kernel::CancelToken shutdown;
  auto tasks = k.start(io.get_executor(), ctx, shutdown);
  const int out = std::atoi(fd);
  ASSERT_EQ(::write(out, "go", 2), 2);
  ASSERT_TRUE(orvel::testing::run_until(
      io, [&] { return one(*db, "SELECT count(*) FROM ai_job WHERE kind = 'classify'") == 0; },
      std::chrono::seconds(120)));
  ASSERT_EQ(::write(out, "ok", 2), 2);
  for (;;) ::pause();
}

// Starts the child on the store in `dir`; kills it `delay` after it began, or once it says
// it finished when there is no delay.
void run_child(const std::filesystem::path& dir, int round,
               std::optional<std::chrono::milliseconds> delay) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kDirVariable) + "=" + dir.string());
  env_text.push_back(std::string(kFdVariable) + "=" + std::to_string(pipe_fds[1]));
  env_text.push_back(std::string(kRoundVariable) + "=" + std::to_string(round));
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=ClassifyCrash.ChildClassifiesTheQueue";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  ::close(pipe_fds[1]);
  char said[2] = {};
  EXPECT_EQ(::read(pipe_fds[0], said, sizeof(said)), 2) << "the child did not start";
  if (delay) {
    std::this_thread::sleep_for(*delay);
  } else {
    EXPECT_EQ(::read(pipe_fds[0], said, sizeof(said)), 2) << "the child did not finish";
  }
  ::close(pipe_fds[0]);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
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
        "INSERT INTO context_group(id, name) VALUES (1, 'g');"
        "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
        "granted_scopes, can_write, context_group_id, created_at, ai_enabled) VALUES (1, "
        "'email', 'gmail', 'owner@example.com', 200, 0, 'ok', '', 1, 1, 0, 1);"
        "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('global', "
        "'ai.categorize', 'true', 0), ('global', 'ai.suggestionKinds', '{\"archive\":true}', "
        "0), ('global', 'ai.autonomy', '{\"archive\":\"apply\"}', 0);"
        "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " +
        n +
        ") INSERT INTO participant(id, kind, value_norm, domain) SELECT i, 'email', 'deals' "
        "|| i || '@shop' || i || '.example', 'shop' || i || '.example' FROM s;"
        "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " +
        n +
        ") INSERT INTO conversation(id, account_id, remote_id) SELECT i, 1, 'c' || i FROM s;"
        "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " +
        n +
        ") INSERT INTO message(id, account_id, conversation_id, remote_id, sent_at, "
        "internal_at, is_outgoing, body_state, subject, snippet, from_participant) SELECT i, 1, "
        "i, 'm' || i, " +
        now + " - i * 60000, " + now +
        " - i * 60000, 0, 'raw', 'Weekly deals ' || i, 'Big sale ' || i, i FROM s;"
        "INSERT INTO message_body(message_id, sanitizer_version, extractor_version, "
        "text_plain) SELECT id, 1, 1, 'Big sale this week on item ' || id || '.' FROM message;"
        "INSERT INTO conv_index(conversation_id, account_id, cluster_id, last_message_at, "
        "last_inbound_at, in_inbox, unread, starred, placement, urgent, vip, pinned, tracked, "
        "snoozed_until, has_attachments, has_otp, has_invite, has_draft, has_pending_intent, "
        "from_participant, subject, snippet, message_count, badges_json, rev) SELECT id, 1, id, "
        "sent_at, sent_at, 1, 1, 0, 'primary', 0, 0, 0, 0, NULL, 0, 0, 0, 0, 0, id, subject, "
        "snippet, 1, '[]', id FROM message;");
  });
  ASSERT_TRUE(seeded.has_value()) << seeded.error().display();
  asio::io_context io;
  kernel::EventBus bus;
  auto clock = std::make_shared<kernel::ManualClock>(kCrashNow);
  auto k = kernel::Kernel::sqlite(*db, clock, bus, io.get_executor());
  auto queued = db->write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
    for (int id = 1; id <= kMessages; ++id) {
      auto ok = k.jobs->enqueue(tx, kernel::JobKind::kClassify, hooks::subject_key(id), 1, 1);
      if (!ok) return std::unexpected(store::StoreError::query(ok.error().message));
    }
    return {};
  });
  ASSERT_TRUE(queued.has_value()) << queued.error().display();
}

TEST(ClassifyCrash, KilledAtRandomLeavesEveryMessageClassifiedOnce) {
  if (std::getenv(kDirVariable)) GTEST_SKIP() << "the child does not start children";
  orvel::testing::TempDir root;
  const auto file = root.path() / "orvel.db";
  fill(file);
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_ms(20, 600);
  constexpr int kKills = 4;
  for (int round = 0; round < kKills; ++round) {
    run_child(root.path(), round, std::chrono::milliseconds(delay_ms(random)));
  }
  run_child(root.path(), kKills, std::nullopt);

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

}  // namespace
}  // namespace orvel::triage::testing
