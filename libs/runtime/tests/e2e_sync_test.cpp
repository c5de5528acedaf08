// Synchronisation end to end: the whole runtime with its sync module, one account signed in
// through the real sign-in path against the fake Google server over a generated mailbox,
// its account loop syncing on the runtime's executor with the quota pace lifted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "fixture.h"
#include "modules/llm_module.h"
#include "orvel/kernel/mail_ingest.h"
#include "orvel/kernel/provider_hub.h"
#include "orvel/kernel/sync_control.h"
#include "orvel/mail/mime.h"
#include "orvel/runtime/auth_host.h"
#include "orvel/runtime/builder.h"
#include "orvel/runtime/google_client.h"
#include "orvel/runtime/sign_in.h"
#include "orvel/store/connection.h"
#include "orvel/store/projection.h"
#include "orvel/sync/engine.h"
#include "orvel/sync/supervisor.h"
#include "orvel/testing/fake_google.h"
#include "orvel/testing/fake_llm.h"
#include "orvel/testing/fake_llm_answers.h"
#include "orvel/testing/log_capture.h"
#include "orvel/testing/mailbox_gen.h"

namespace orvel::runtime {
namespace {

using namespace std::chrono_literals;
using kernel::provider::MessageFormat;
using kernel::provider::Priority;
using ::orvel::testing::FakeMailbox;

constexpr std::string_view kE2eHistoryKey = "GET /gmail/v1/users/me/history";
constexpr std::string_view kE2eTokenKey = "POST /token";
constexpr std::array<const char*, 3> kOlderMail = {"old-1", "old-2", "old-3"};

class EndToEndSync : public ::testing::Test {
 protected:
  EndToEndSync() {
    google_.mailbox([this](FakeMailbox& box) {
      made_ = ::orvel::testing::generate_mailbox(box, {.seed = 11, .messages = 240});
      // Older than the account's sync depth: only an on-demand fetch stores these.
      for (const char* id : kOlderMail) {
        box.add_message({.id = id,
                         .thread_id = std::string("t-") + id,
                         .label_ids = {"INBOX"},
                         .raw = FakeMailbox::make_raw(
                             {{"From", "vera@example.org"}, {"Subject", std::string("old ") + id}}),
                         .internal_date = 1'500'000'000'000});
      }
    });
    start_runtime();
  }
  ~EndToEndSync() override {
    if (runtime_) runtime_->shutdown(5s);
    // The providers' quota schedulers live as long as the runtime's services.
    pool_.stop();
    pool_.join();
  }

  // A runtime over the home's database; a second call starts it again after a stop.
  void start_runtime() {
    auto builder = testing::home_builder();
    builder.mcp_listener = false;
    builder.sign_in.shell = browser_;
    builder.sign_in.oauth_endpoints = GoogleOAuthEndpoints::at(google_.base_url());
    builder.sign_in.api_endpoints = google::Endpoints::at(google_.base_url());
    builder.sign_in.pace = {.mail_unit = 1us, .other_unit = 1us};
    builder.extra_modules = extra_modules_;
    auto built = std::move(builder).build(pool_.get_executor());
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().display());
    if (built) runtime_.emplace(std::move(*built));
  }
  void restart_runtime() {
    runtime_->shutdown(5s);
    runtime_.reset();
    start_runtime();
  }

  std::shared_ptr<sync::engine::SyncEngine> engine() const {
    return runtime_->ctx().get<sync::engine::SyncEngine>();
  }

  // Signs the fake's mailbox in; its account starts syncing.
  sync::AccountId connect() {
    const auto& sign_in = runtime_->services()->sign_in;
    // The fake's client becomes the user's own Google client, as a user would paste it.
    const ::orvel::testing::FakeOAuth fake;
    const nlohmann::json file = {
        {"installed", {{"client_id", fake.client_id}, {"client_secret", fake.client_secret}}}};
    auto set =
        google_client::set_client(*sign_in->host, {}, {file.dump(), std::nullopt, std::nullopt});
    EXPECT_TRUE(set.has_value()) << (set ? "" : set.error().message);
    auto row = asio::co_spawn(pool_,
                              sign_in->connect_account(std::nullopt, false, std::nullopt,
                                                       kernel::CancelToken(),
                                                       std::make_shared<testing::StepLog>()),
                              asio::use_future)
                   .get();
    EXPECT_TRUE(row.has_value()) << (row ? "" : row.error().message);
    return row ? row->id : sync::AccountId(0);
  }

  // Polls until `done` holds; false after `limit`.
  static bool eventually(const std::function<bool()>& done,
                         std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }

  std::int64_t count(const std::string& sql) const {
    auto n =
        runtime_->db().read([&](const store::Connection& conn) { return conn.query_int64(sql); });
    EXPECT_TRUE(n.has_value()) << sql;
    return n && *n ? **n : -1;
  }
  std::vector<std::string> texts(const std::string& sql) const {
    auto rows =
        runtime_->db().read([&](const store::Connection& conn)
                                -> std::expected<std::vector<std::string>, store::StoreError> {
          std::vector<std::string> out;
          ORVEL_TRY(auto st, conn.prepare(sql));
          for (;;) {
            ORVEL_TRY(const bool row, st.step());
            if (!row) return out;
            out.push_back(st.column_text(0));
          }
        });
    EXPECT_TRUE(rows.has_value()) << sql;
    return rows.value_or(std::vector<std::string>{});
  }
  std::string phase() const {
    auto rows = texts("SELECT phase FROM sync_cursor");
    return rows.empty() ? "" : rows.front();
  }
  std::int64_t live_messages() const {
    return count("SELECT count(*) FROM message WHERE deleted_at IS NULL");
  }
  std::set<std::string> labels_of(const std::string& remote_id) const {
    auto rows = texts(
        "SELECT l.remote_id FROM message m JOIN message_label ml ON ml.message_id = m.id "
        "JOIN label l ON l.id = ml.label_id WHERE m.remote_id = '" +
        remote_id + "'");
    return {rows.begin(), rows.end()};
  }

  // Steady with every message of the mailbox past its stub.
  bool synced(std::size_t messages) const {
    return phase() == "steady" && live_messages() == static_cast<std::int64_t>(messages) &&
           count("SELECT count(*) FROM message WHERE body_state = 'stub'") == 0;
  }
  void sync_first(sync::AccountId account) {
    ASSERT_TRUE(eventually([&] { return synced(made_.messages); }))
        << "phase " << phase() << ", " << live_messages() << " of " << made_.messages;
    account_ = account;
  }
  // Asks the account loop for a pass now.
  void nudge() const { engine()->supervisor().nudge(account_); }

  kernel::OpResult call(const std::string& op, nlohmann::json input) {
    return asio::co_spawn(pool_, runtime_->dispatcher().call(op, kernel::Caller::ui("main"), input),
                          asio::use_future)
        .get();
  }
  // The runtime again with its model providers at a loopback stand-in that answers as
  // orvel-fake-llm does (ORVEL_LLM_ORIGIN and ORVEL_LLM_CA_FILE name it), and a key for it.
  ::orvel::testing::FakeLlmServer& with_model() {
    tls_.emplace(::orvel::testing::make_self_signed_cert(home_.path()));
    model_.emplace(::orvel::testing::FakeLlmServer::Kind::kAnthropic, *tls_);
    model_->respond(::orvel::testing::computed_answer);
    ::setenv("ORVEL_LLM_ORIGIN", model_->origin().c_str(), 1);
    ::setenv("ORVEL_LLM_CA_FILE", tls_->cert.c_str(), 1);
    restart_runtime();
    ::unsetenv("ORVEL_LLM_ORIGIN");
    ::unsetenv("ORVEL_LLM_CA_FILE");
    if (runtime_) {
      const auto key = call("llm.setKey", {{"provider", "anthropic"}, {"key", "sk-ant-fake"}});
      EXPECT_TRUE(key.has_value()) << key.error().message;
    }
    return *model_;
  }

  testing::TempHome home_;
  ::orvel::testing::FakeGoogle google_;
  ::orvel::testing::GeneratedMailbox made_;
  std::shared_ptr<testing::BrowserShell> browser_ = std::make_shared<testing::BrowserShell>();
  asio::thread_pool pool_{3};
  std::optional<Runtime> runtime_;
  sync::AccountId account_{0};
  std::vector<domains::ModuleFactory> extra_modules_;
  std::optional<::orvel::testing::TlsFiles> tls_;
  std::optional<::orvel::testing::FakeLlmServer> model_;
};

TEST_F(EndToEndSync, FirstSyncStoresEveryMessageLabelAndParticipant) {
  ASSERT_TRUE(runtime_.has_value());
  ASSERT_NE(engine(), nullptr);
  sync_first(connect());
  EXPECT_EQ(count("SELECT count(DISTINCT remote_id) FROM message"),
            static_cast<std::int64_t>(made_.messages));
  EXPECT_EQ(count("SELECT count(*) FROM conversation"), static_cast<std::int64_t>(made_.threads));
  for (const auto& [label, messages] : made_.label_counts) {
    SCOPED_TRACE(label);
    EXPECT_EQ(count("SELECT count(*) FROM message_label ml JOIN label l ON l.id = ml.label_id "
                    "WHERE l.remote_id = '" +
                    label + "'"),
              static_cast<std::int64_t>(messages));
  }
  const auto stored = texts("SELECT value_norm FROM participant");
  const std::set<std::string> participants(stored.begin(), stored.end());
  for (const auto& address : made_.participants)
    EXPECT_TRUE(participants.contains(address)) << address;
  EXPECT_EQ(count("SELECT count(*) FROM message WHERE is_outgoing = 1"),
            static_cast<std::int64_t>(made_.sent));
  // Encoded words are decoded: subjects hold the Cyrillic text, never the encoded form.
  EXPECT_EQ(count("SELECT count(*) FROM message WHERE subject LIKE '%=?%'"), 0);
  EXPECT_GT(count("SELECT count(*) FROM message WHERE subject GLOB '*[^ -~]*'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM message WHERE has_attachments = 1"),
            static_cast<std::int64_t>(made_.with_attachments));
}

// Changes on the server reach the store through the history in the order they happened:
// a message added then relabelled twice, one deleted, one archived.
TEST_F(EndToEndSync, HistoryDeltasApplyAdditionsDeletionsAndLabelChangesInOrder) {
  ASSERT_TRUE(runtime_.has_value());
  sync_first(connect());
  const auto ids = google_.read_mailbox<std::vector<std::string>>([](const FakeMailbox& box) {
    std::vector<std::string> out;
    out.reserve(box.messages.size());
    for (const auto& [id, message] : box.messages) out.push_back(id);
    return out;
  });
  ASSERT_GE(ids.size(), 4u);
  const std::string& deleted = ids[0];
  const std::string& archived = ids[1];
  // Applied out of order, these two would end the other way round.
  const std::string& unstarred = ids[2];
  const std::string& starred = ids[3];
  google_.mailbox([&](FakeMailbox& box) {
    box.add_message({.id = "new-1",
                     .thread_id = "new-t1",
                     .label_ids = {"INBOX", "UNREAD"},
                     .raw = FakeMailbox::make_raw({{"From", "Зоран <zoran@example.rs>"},
                                                   {"Subject", "=?UTF-8?B?0J3QvtCy0L4=?="}}),
                     .internal_date = 1'800'000'000'000});
    box.change_labels("new-1", {"STARRED"}, {"UNREAD"});
    box.change_labels("new-1", {}, {"STARRED"});
    box.delete_message(deleted);
    box.change_labels(archived, {}, {"INBOX"});
    box.change_labels(unstarred, {"STARRED"}, {});
    box.change_labels(unstarred, {}, {"STARRED"});
    box.change_labels(starred, {}, {"STARRED"});
    box.change_labels(starred, {"STARRED"}, {});
  });
  nudge();
  ASSERT_TRUE(eventually([&] {
    return count(
               "SELECT count(*) FROM message WHERE remote_id = 'new-1' AND body_state != "
               "'stub'") == 1 &&
           labels_of("new-1") == std::set<std::string>{"INBOX"} &&
           count("SELECT count(*) FROM message WHERE deleted_at IS NULL AND remote_id = '" +
                 deleted + "'") == 0 &&
           !labels_of(archived).contains("INBOX") && labels_of(starred).contains("STARRED");
  }));
  EXPECT_FALSE(labels_of(unstarred).contains("STARRED"));
  EXPECT_EQ(live_messages(), static_cast<std::int64_t>(made_.messages));
  EXPECT_EQ(texts("SELECT subject FROM message WHERE remote_id = 'new-1'"),
            std::vector<std::string>{"Ново"});
  EXPECT_EQ(texts("SELECT history_id FROM sync_cursor"),
            std::vector<std::string>{std::to_string(google_.read_mailbox<std::uint64_t>(
                [](const FakeMailbox& box) { return box.current_history_id(); }))});
}

TEST_F(EndToEndSync, ExpiredHistorySwitchesToReconcile) {
  ASSERT_TRUE(runtime_.has_value());
  sync_first(connect());
  google_.mailbox([](FakeMailbox& box) {
    box.change_labels(box.messages.begin()->first, {"STARRED"}, {});
    box.expire_history();
  });
  nudge();
  EXPECT_TRUE(eventually([&] { return phase() == "reconcile"; })) << phase();
}

// Faults on the way: a 401 refreshes the token once and the read goes on; a 503 and a 429
// are retried after their back-off; a batch part that fails leaves the others stored and
// its message is fetched again by a later pass.
TEST_F(EndToEndSync, FaultsAreRetriedAndAFailingPartIsFetchedAgain) {
  ASSERT_TRUE(runtime_.has_value());
  const auto connected = std::chrono::steady_clock::now();
  sync_first(connect());
  // Past the grace in which a rejected request does not refresh a token just issued.
  std::this_thread::sleep_until(
      connected + std::chrono::milliseconds(RuntimeAuthHost::kInvalidationGrace + 200));
  const int refreshes = google_.count(std::string(kE2eTokenKey));
  const int reads = google_.count(std::string(kE2eHistoryKey));
  google_.fail(std::string(kE2eHistoryKey), {.status = 401, .body = R"({"error":{"code":401}})"});
  google_.fail(std::string(kE2eHistoryKey), {.status = 503});
  google_.fail(
      std::string(kE2eHistoryKey),
      {.status = 429, .body = R"({"error":{"code":429}})", .headers = {{"Retry-After", "1"}}});
  google_.fail_part("late-2", {.status = 500});
  google_.mailbox([](FakeMailbox& box) {
    for (const char* id : {"late-1", "late-2", "late-3"}) {
      box.add_message({.id = id,
                       .thread_id = std::string("t-") + id,
                       .label_ids = {"INBOX"},
                       .raw = FakeMailbox::make_raw({{"From", "ann@example.org"}, {"Subject", id}}),
                       .internal_date = 1'800'000'000'000});
    }
  });
  nudge();
  const std::string fetched =
      "SELECT count(*) FROM message WHERE body_state != 'stub' AND remote_id LIKE 'late-%'";
  ASSERT_TRUE(eventually([&] { return count(fetched) == 3; })) << count(fetched);
  EXPECT_EQ(google_.count(std::string(kE2eTokenKey)), refreshes + 1);
  EXPECT_GE(google_.count(std::string(kE2eHistoryKey)), reads + 4);
  const auto usage = engine()->hub().usage(account_.value());
  ASSERT_TRUE(usage.has_value());
  EXPECT_GE(usage->rate_limited, 1u);
}

// Other domains reach synchronisation through the context: the on-demand fetch stores mail
// the loop never lists, the reader's prefetch operation fetches bodies of messages stored
// without one in the background, and sync control changes sync rows inside the caller's own
// write.
TEST_F(EndToEndSync, ContextServicesFetchOnDemandPrefetchAndControlSync) {
  ASSERT_TRUE(runtime_.has_value());
  sync_first(connect());
  auto ingest = runtime_->ctx().get<kernel::MailIngestApi>();
  ASSERT_NE(ingest, nullptr);
  auto ensure = [&](bool hydrate, std::vector<std::string> ids, MessageFormat form) {
    auto call = hydrate ? ingest->ensure_hydrated(kernel::Caller::system(), account_,
                                                  std::move(ids), form, Priority::kInteractive)
                        : ingest->ensure_messages(kernel::Caller::system(), account_,
                                                  std::move(ids), form, Priority::kInteractive);
    return asio::co_spawn(pool_, std::move(call), asio::use_future).get();
  };
  const std::string body_of_old =
      "SELECT body_state FROM message WHERE remote_id LIKE 'old-%' "
      "ORDER BY remote_id";

  auto hydrated = ensure(true, {"old-1", "never-there"}, MessageFormat::kRaw);
  ASSERT_TRUE(hydrated.has_value()) << hydrated.error().message;
  ASSERT_EQ(hydrated->size(), 2u);
  EXPECT_TRUE(std::holds_alternative<sync::MessageId>((*hydrated)[0]));
  ASSERT_TRUE(std::holds_alternative<kernel::IngestFailure>((*hydrated)[1]));
  EXPECT_EQ(std::get<kernel::IngestFailure>((*hydrated)[1]).id, "never-there");
  EXPECT_EQ(texts(body_of_old), std::vector<std::string>{"raw"});
  // A caller limited to other accounts learns nothing of this one.
  auto refused =
      asio::co_spawn(pool_,
                     ingest->ensure_messages(
                         kernel::Caller::workflow(1, {sync::AccountId(account_.value() + 1)}),
                         account_, {"old-2"}, MessageFormat::kMetadata, Priority::kInteractive),
                     asio::use_future)
          .get();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, contract::error::ErrorCode::kPermissionDenied);

  // Stored without bodies, then fetched by the reader prefetch in the background.
  auto listed = ensure(false, {"old-2", "old-3"}, MessageFormat::kMetadata);
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  EXPECT_EQ(texts(body_of_old), (std::vector<std::string>{"raw", "metadata", "metadata"}));
  std::vector<sync::MessageId> reader_ids;
  for (const auto& item : *listed) {
    ASSERT_TRUE(std::holds_alternative<sync::MessageId>(item));
    reader_ids.push_back(std::get<sync::MessageId>(item));
  }
  nlohmann::json asked = {{"messageIds", nlohmann::json::array()}};
  for (const auto id : reader_ids) asked["messageIds"].push_back(id.value());
  auto queued = asio::co_spawn(pool_,
                               runtime_->dispatcher().call("message.prefetchBodies",
                                                           kernel::Caller::ui("main"), asked),
                               asio::use_future)
                    .get();
  ASSERT_TRUE(queued.has_value()) << queued.error().message;
  EXPECT_TRUE(eventually([&] {
    return texts(body_of_old) == std::vector<std::string>{"raw", "raw", "raw"};
  })) << ::testing::PrintToString(texts(body_of_old));

  auto control = runtime_->ctx().get<kernel::SyncControl>();
  ASSERT_NE(control, nullptr);
  auto done =
      runtime_->db().write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
        if (auto gone = control->tombstone(tx, account_, "old-1"); !gone) {
          ADD_FAILURE() << gone.error().message;
        }
        if (auto unknown = control->tombstone(tx, account_, "gone-before-sync"); !unknown) {
          ADD_FAILURE() << unknown.error().message;
        }
        if (auto read_only = control->mark_read_only(tx, account_); !read_only) {
          ADD_FAILURE() << read_only.error().message;
        }
        return {};
      });
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(count("SELECT count(*) FROM message WHERE deleted_at IS NOT NULL AND remote_id IN "
                  "('old-1', 'gone-before-sync')"),
            2);
  EXPECT_EQ(count("SELECT can_write FROM account"), 0);
}

// A stop does not wait for whatever the pass waits on. Each case holds the first sync's pass
// in one wait that lasts far past the shutdown deadline: a Gmail or a Calendar request the
// server does not answer, the back-off sleep after a rate limit, and the quota wait while a
// rate limit freezes the gate. The shutdown still stops the account in time: the pass ended
// and was joined, and neither the accounts nor the sync service are reported late.
struct HeldPass {
  const char* name;
  // Arms the fake before the account connects.
  std::function<void(::orvel::testing::FakeGoogle&)> arm;
  // True once the pass is in its wait.
  std::function<bool(::orvel::testing::FakeGoogle&, const kernel::ProviderUsage&)> held;
};

class StopDuringAWait : public EndToEndSync, public ::testing::WithParamInterface<HeldPass> {};

TEST_P(StopDuringAWait, ShutdownEndsThePassWithinTheDeadline) {
  ASSERT_TRUE(runtime_.has_value());
  GetParam().arm(google_);
  const auto account = connect();
  ASSERT_TRUE(eventually([&] {
    const auto usage = engine()->hub().usage(account.value());
    return usage && GetParam().held(google_, *usage);
  }));
  auto sync = engine();
  ASSERT_EQ(sync->supervisor().running(), std::vector<sync::AccountId>{account});

  const ::orvel::testing::LogCapture logs;
  const ShutdownReport report = runtime_->shutdown(5s);
  EXPECT_TRUE(report.timed_out.empty()) << ::testing::PrintToString(report.timed_out);
  EXPECT_FALSE(logs.find("did not stop before the shutdown deadline").has_value())
      << logs.line("did not stop before the shutdown deadline");
  EXPECT_EQ(logs.line("runtime stopped"),
            "info orvel_runtime::builder runtime stopped timed_out=0");
  EXPECT_TRUE(sync->supervisor().running().empty());
  EXPECT_FALSE(synced(made_.messages));
  // Released with the runtime, the engine waits for renders that overran their budget, so
  // none is left running when the process ends the ordinary way.
  const std::weak_ptr<sync::engine::SyncEngine> released = sync;
  sync.reset();
  runtime_.reset();
  EXPECT_TRUE(released.expired());
}

constexpr std::string_view kE2eMessagesKey = "GET /gmail/v1/users/me/messages";

const ::orvel::testing::Fault kE2eRateLimited{
    .status = 429, .body = R"({"error":{"code":429}})", .headers = {{"Retry-After", "25"}}};

INSTANTIATE_TEST_SUITE_P(
    EndToEndSync, StopDuringAWait,
    ::testing::Values(
        HeldPass{"RequestUnanswered",
                 [](::orvel::testing::FakeGoogle& google) {
                   google.fail(std::string(kE2eMessagesKey), {.status = 500, .hang = 120s});
                 },
                 [](::orvel::testing::FakeGoogle& google, const kernel::ProviderUsage&) {
                   return google.count(std::string(kE2eMessagesKey)) >= 1;
                 }},
        // The calendar refresh at the start of a pass makes its calls on its own context.
        HeldPass{"CalendarRequestUnanswered",
                 [](::orvel::testing::FakeGoogle& google) {
                   google.fail("GET /calendar/v3/users/me/calendarList",
                               {.status = 500, .hang = 120s});
                 },
                 [](::orvel::testing::FakeGoogle& google, const kernel::ProviderUsage&) {
                   return google.count("GET /calendar/v3/users/me/calendarList") >= 1;
                 }},
        HeldPass{"BackOffAfterRateLimit",
                 [](::orvel::testing::FakeGoogle& google) {
                   google.fail(std::string(kE2eMessagesKey), kE2eRateLimited);
                 },
                 [](::orvel::testing::FakeGoogle&, const kernel::ProviderUsage& usage) {
                   return usage.rate_limited >= 1;
                 }},
        // Every part of the first batch is rate limited: the gate freezes and the batch's
        // retry waits for quota until the freeze ends.
        HeldPass{"QuotaFrozenByRateLimit",
                 [](::orvel::testing::FakeGoogle& google) {
                   const auto ids =
                       google.read_mailbox<std::vector<std::string>>([](const FakeMailbox& box) {
                         std::vector<std::string> out;
                         out.reserve(box.messages.size());
                         for (const auto& [id, message] : box.messages) out.push_back(id);
                         return out;
                       });
                   for (const auto& id : ids) {
                     google.fail_part(id, {.status = 429,
                                           .body = R"({"error":{"code":429}})",
                                           .headers = {{"Retry-After", "25"}}});
                   }
                 },
                 [](::orvel::testing::FakeGoogle&, const kernel::ProviderUsage& usage) {
                   return usage.rate_limited >= 1;
                 }}),
    [](const ::testing::TestParamInfo<HeldPass>& info) { return std::string(info.param.name); });

// The one-time repairs run at every start until their markers are written: a subject left
// encoded by an earlier version is decoded at the next start.
TEST_F(EndToEndSync, StartUpRunsTheRepairsUntilMarked) {
  ASSERT_TRUE(runtime_.has_value());
  sync_first(connect());
  const std::string markers =
      "SELECT count(*) FROM meta WHERE key IN ('sync.previewRepair.v1', "
      "'sync.langRepair.short.v2', 'sync.previewRepair.markup.v1', "
      "'sync.previewRepair.forward.v1', 'sync.previewRepair.signature.v1')";
  ASSERT_TRUE(eventually([&] { return count(markers) == 5; })) << count(markers);

  const std::string remote = texts("SELECT remote_id FROM message ORDER BY id LIMIT 1").at(0);
  auto stale = runtime_->db().write([&](store::WriteTx& tx) {
    return tx.conn().exec(
        "UPDATE message SET subject = '=?UTF-8?B?0J3QvtCy0L4=?=' WHERE remote_id = '" + remote +
        "'; DELETE FROM meta WHERE key = 'sync.previewRepair.v1'");
  });
  ASSERT_TRUE(stale.has_value());
  restart_runtime();
  ASSERT_TRUE(runtime_.has_value());
  EXPECT_TRUE(eventually([&] { return count(markers) == 5; })) << count(markers);
  EXPECT_EQ(texts("SELECT subject FROM message WHERE remote_id = '" + remote + "'"),
            std::vector<std::string>{"Ново"});
}

// After the repairs, start-up counts the navigation tallies afresh: tallies left wrong by an
// earlier version are set right at the next start, from a read and a short write.
TEST_F(EndToEndSync, StartUpRecountsTheNavigationTallies) {
  ASSERT_TRUE(runtime_.has_value());
  sync_first(connect());
  auto drift = [&]() -> std::size_t {
    auto found = runtime_->db().read(
        [](const store::Connection& c) { return store::projection::count_drift(c); });
    return found ? found->size() : 9999;
  };
  ASSERT_TRUE(eventually([&] { return drift() == 0; })) << drift();
  const std::int64_t total = count("SELECT SUM(n) FROM conv_count");
  ASSERT_GT(total, 0);

  auto damaged = runtime_->db().write([&](store::WriteTx& tx) {
    return tx.conn().exec("UPDATE conv_count SET n = n + 5; DELETE FROM label_count");
  });
  ASSERT_TRUE(damaged.has_value());
  ASSERT_GT(drift(), 0u);
  restart_runtime();
  ASSERT_TRUE(runtime_.has_value());
  EXPECT_TRUE(eventually([&] { return drift() == 0; })) << drift();
  EXPECT_EQ(count("SELECT SUM(n) FROM conv_count"), total);
}

// Mail synced from the fake Google server is embedded through the fake OpenAI server by the
// embedding jobs that sync's hook queues, and search.query finds it by its words' meaning.
TEST_F(EndToEndSync, SyncedMailIsEmbeddedAndFoundByMeaning) {
  const auto tls = ::orvel::testing::make_self_signed_cert(home_.path());
  ::orvel::testing::FakeLlmServer openai(::orvel::testing::FakeLlmServer::Kind::kOpenAi, tls);
  domains::LlmEndpoints endpoints{
      .ca_file = tls.cert.string(),
      .openai = llm::ProviderEndpoint{
          openai.base_url(), llm::PinTable(std::vector<std::pair<std::string, std::string>>{
                                 {"llm:openai", "127.0.0.1"}})}};
  extra_modules_.push_back([endpoints](const domains::DomainInputs& inputs) {
    return domains::llm_module_at(inputs, endpoints);
  });
  restart_runtime();
  ASSERT_TRUE(runtime_.has_value());
  if (!runtime_->db().vector_ready()) GTEST_SKIP() << "vector extension not available";
  auto secrets = runtime_->ctx().get<kernel::SecretStore>();
  ASSERT_TRUE(secrets->set("llm:openai", base::Secret(std::string("sk-e2e"))).has_value());
  ASSERT_TRUE(runtime_->db()
                  .write([](store::WriteTx& tx) {
                    return tx.conn().exec(
                        "INSERT INTO setting(scope, key, value_json, updated_at) VALUES "
                        "('global', 'ai.semanticSearch', 'true', 0)");
                  })
                  .has_value());
  google_.mailbox([](FakeMailbox& box) {
    box.add_message(
        {.id = "pelican-1",
         .thread_id = "t-pelican",
         .label_ids = {"INBOX"},
         .raw = FakeMailbox::make_raw(
             {{"From", "ornithology@example.org"}, {"Subject", "Pelican migration survey"}},
             "The pelican migration survey starts at the estuary."),
         .internal_date = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count() -
                          3'600'000});
  });
  connect();
  ASSERT_TRUE(eventually([&] { return synced(made_.messages + 1); }))
      << "phase " << phase() << ", " << live_messages() << " of " << made_.messages + 1;
  ASSERT_TRUE(eventually([&] {
    return count(
               "SELECT count(*) FROM embedding_record r JOIN message m ON m.id = r.message_id "
               "WHERE m.remote_id = 'pelican-1'") == 1;
  })) << count("SELECT count(*) FROM embedding_record")
      << " records";
  EXPECT_GT(count("SELECT count(*) FROM ai_job WHERE kind = 'embed'") +
                count("SELECT count(*) FROM embedding_record"),
            1);
  EXPECT_EQ(openai.requests().back().header("authorization"), "Bearer sk-e2e");

  const nlohmann::json asked = {{"query", "pelican migration"}, {"mode", "semantic"}};
  kernel::OpResult found;
  // Words answer while the memory copy of the vectors loads in the background.
  EXPECT_TRUE(eventually([&] {
    found =
        asio::co_spawn(
            pool_, runtime_->dispatcher().call("search.query", kernel::Caller::ui("main"), asked),
            asio::use_future)
            .get();
    return found.has_value() && (*found)["mode"] == "semantic";
  }));
  ASSERT_TRUE(found.has_value()) << found.error().message;
  ASSERT_FALSE((*found)["page"]["items"].empty());
  EXPECT_EQ((*found)["page"]["items"][0]["threadId"].get<std::int64_t>(),
            count("SELECT conversation_id FROM message WHERE remote_id = 'pelican-1'"));
  // Its ledger row: embeddings are charged like every model call.
  EXPECT_GT(count("SELECT count(*) FROM llm_call WHERE task = 'embedding' AND status = 'ok'"), 0);
}

// The steps a person takes to try AI sorting: the providers at a loopback stand-in
// (ORVEL_LLM_ORIGIN and ORVEL_LLM_CA_FILE), a key through llm.setKey, sorting and its
// summaries switched on through settings.patch after the first sync; the synced Inbox is then
// classified through the stand-in and thread.list shows the summaries.
TEST_F(EndToEndSync, SyncedInboxIsSortedThroughALoopbackProvider) {
  // The answers of orvel-fake-llm: the demo's newsletters are promotions, whose rows carry
  // the one-line summary.
  auto& anthropic = with_model();
  ASSERT_TRUE(runtime_.has_value());
  sync_first(connect());
  const auto patched = call("settings.patch", {{"scope", {{"type", "global"}}},
                                               {"changes",
                                                {{{"key", "ai.categorize"}, {"value", true}},
                                                 {{"key", "ai.oneLiners"}, {"value", true}}}}});
  ASSERT_TRUE(patched.has_value()) << patched.error().message;
  std::size_t summarised = 0;
  // The requeued Inbox waits 15 s before its jobs run.
  const auto until = std::chrono::steady_clock::now() + 90s;
  while (summarised == 0 && std::chrono::steady_clock::now() < until) {
    const auto page = call("thread.list", {{"scope", {{"type", "section"}, {"section", "all"}}}});
    ASSERT_TRUE(page.has_value()) << page.error().message;
    for (const auto& row : (*page)["items"]) {
      if (row.value("oneLiner", nlohmann::json()) == ::orvel::testing::kPromotionLine) {
        ++summarised;
      }
    }
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_GT(summarised, 0u)
      << anthropic.count() << " model requests, " << count("SELECT count(*) FROM classification")
      << " classified, " << count("SELECT count(*) FROM classification WHERE one_liner IS NOT NULL")
      << " with a line; calls " << count("SELECT count(*) FROM llm_call WHERE status = 'ok'")
      << " ok of " << count("SELECT count(*) FROM llm_call") << "; jobs left "
      << count("SELECT count(*) FROM ai_job WHERE kind = 'classify'");
  ASSERT_GT(anthropic.count(), 0u);
  EXPECT_EQ(anthropic.requests()[0].header("x-api-key"), "sk-ant-fake");
  EXPECT_GT(count("SELECT count(*) FROM llm_call WHERE task = 'classify' AND status = 'ok'"), 0);

  // The verdicts follow the mail the model is given: the newsletter's mail is a promotion,
  // the code host's and the alerts a notification, the bank's statements the paper trail,
  // and what the people of the mailbox wrote is the owner's own.
  struct Sender {
    const char* where;  // a condition on the sender's address p.value_norm
    const char* category;
  };
  const Sender senders[] = {
      {"p.value_norm = 'news@example.org'", "bullshit"},
      {"p.value_norm IN ('notifications@example.dev', 'alerts@example.net', "
       "'noreply@shop.example.com')",
       "notifications"},
      {"p.value_norm = 'statements@bank.example'", "paper_trail"},
      {"p.value_norm NOT IN ('news@example.org', 'notifications@example.dev', "
       "'alerts@example.net', 'noreply@shop.example.com', 'statements@bank.example')",
       "primary"},
  };
  const std::string sorted =
      "SELECT count(*) FROM classification c JOIN message m ON m.id = c.message_id "
      "JOIN participant p ON p.id = m.from_participant WHERE c.decided_by = 'llm' AND ";
  // Until the queued Inbox is sorted far enough that every kind of sender has some.
  const auto enough = [&] {
    for (const auto& s : senders) {
      if (count(sorted + s.where) == 0) return false;
    }
    return true;
  };
  const auto sorted_until = std::chrono::steady_clock::now() + 60s;
  while (!enough() && std::chrono::steady_clock::now() < sorted_until) {
    std::this_thread::sleep_for(200ms);
  }
  for (const auto& s : senders) {
    SCOPED_TRACE(s.category);
    EXPECT_GT(count(sorted + s.where), 0);
    EXPECT_EQ(count(sorted + s.where + " AND c.category <> '" + s.category + "'"), 0);
  }
}

// A reply the model wrote: the draft shows the message it answers quoted once under the
// model's text, and the mail that reaches Gmail's Sent carries that one quote, in its plain
// text and in its HTML.
TEST_F(EndToEndSync, AnAiReplyQuotesTheMessageItAnswersOnce) {
  with_model();
  ASSERT_TRUE(runtime_.has_value());
  sync_first(connect());
  ASSERT_TRUE(call("settings.patch", {{"scope", {{"type", "global"}}},
                                      {"changes",
                                       {{{"key", "ai.replyOnDemand"}, {"value", true}},
                                        {{"key", "compose.undoSendSeconds"}, {"value", 1}}}}}));
  // The newest Inbox mail from someone else, its body stored.
  const auto thread = count(
      "SELECT m.conversation_id FROM message m JOIN message_body b ON b.message_id = m.id "
      "JOIN participant p ON p.id = m.from_participant WHERE m.deleted_at IS NULL "
      "AND p.value_norm <> 'demo@example.com' AND b.text_plain <> '' "
      "ORDER BY m.internal_at DESC LIMIT 1");
  ASSERT_GT(thread, 0);
  const auto started = call("ai.draft.start", {{"threadId", thread}});
  ASSERT_TRUE(started.has_value()) << started.error().message;
  const auto draft_id = (*started)["draftId"];
  nlohmann::json got;
  ASSERT_TRUE(eventually([&] {
    auto read = call("draft.get", {{"draftId", draft_id}});
    if (!read) return false;
    got = *read;
    return got.dump().find("orvel-fake-llm") != std::string::npos &&
           texts("SELECT status FROM assist_draft") == std::vector<std::string>{"done"};
  })) << got.dump();
  const auto occurrences = [](const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  const std::string shown = got.dump();
  EXPECT_EQ(occurrences(shown, R"("type":"quote")"), 1u) << shown;
  EXPECT_EQ(occurrences(shown, "wrote:"), 1u) << shown;

  const auto rev =
      count("SELECT local_rev FROM draft WHERE id = '" + draft_id.get<std::string>() + "'");
  const auto sent = call("draft.send", {{"draftId", draft_id}, {"rev", rev}});
  ASSERT_TRUE(sent.has_value()) << sent.error().message;
  std::optional<std::string> raw;
  ASSERT_TRUE(eventually([&] {
    raw = google_.read_mailbox<std::optional<std::string>>(
        [](const FakeMailbox& box) -> std::optional<std::string> {
          for (const auto& [id, message] : box.messages) {
            if (id.starts_with("sent-")) return message.raw;
          }
          return std::nullopt;
        });
    return raw.has_value();
  }));
  const auto parsed = mail::mime::parse(*raw, {});
  ASSERT_TRUE(parsed.has_value()) << *raw;
  ASSERT_EQ(parsed->body.texts.size(), 1u) << *raw;
  ASSERT_EQ(parsed->body.htmls.size(), 1u) << *raw;
  EXPECT_EQ(occurrences(parsed->body.texts[0], "wrote:"), 1u) << parsed->body.texts[0];
  EXPECT_EQ(occurrences(parsed->body.htmls[0], "wrote:"), 1u) << parsed->body.htmls[0];
  EXPECT_EQ(occurrences(parsed->body.htmls[0], "<blockquote"), 1u) << parsed->body.htmls[0];
}

// With drafts mirrored, a draft written here reaches the Gmail drafts of its mailbox through
// the compose worker, and an edit made there comes back.
TEST_F(EndToEndSync, DraftsAreMirroredByTheComposeWorker) {
  ASSERT_TRUE(runtime_.has_value());
  sync_first(connect());
  auto set = runtime_->db().write([](store::WriteTx& tx) {
    return tx.conn().exec(
        "INSERT INTO setting(key, scope, value_json, updated_at) VALUES "
        "('compose.syncDrafts', 'global', 'true', 0)");
  });
  ASSERT_TRUE(set.has_value());
  auto draft = call("draft.create", {{"mode", "new"},
                                     {"accountId", account_.value()},
                                     {"subject", "Mirrored plans"},
                                     {"to", nlohmann::json::array({{{"address", "bo@x.org"}}})}});
  ASSERT_TRUE(draft.has_value()) << draft.error().message;
  const auto id = (*draft)["draftId"].get<std::string>();
  // The compose worker tries a failed refresh or check again after 30 s: a wait that allows
  // one such retry, so that one slow answer of a loaded machine is not taken for a fault.
  constexpr auto kWorkerRetry = std::chrono::seconds(75);
  auto gmail_drafts = [&] {
    return google_.read_mailbox<std::vector<std::string>>([](const FakeMailbox& box) {
      std::vector<std::string> raws;
      for (const auto& [draft_id, message] : box.drafts)
        raws.push_back(box.messages.at(message).raw);
      return raws;
    });
  };
  ASSERT_TRUE(eventually(
      [&] {
        const auto raws = gmail_drafts();
        return raws.size() == 1 && raws[0].find("X-Orvel-Draft-Id: " + id) != std::string::npos;
      },
      kWorkerRetry));
  EXPECT_TRUE(eventually(
      [&] {
        return texts("SELECT remote_state FROM draft WHERE id='" + id + "'") ==
               std::vector<std::string>{"synced"};
      },
      kWorkerRetry));
  // Edited in Gmail: synchronisation sees the new draft message and the worker applies it.
  google_.mailbox([](FakeMailbox& box) {
    auto& [draft_id, message] = *box.drafts.begin();
    const auto thread = box.messages.at(message).thread_id;
    box.delete_message(message);
    auto& edited = box.add_message(
        {.id = "edited-in-gmail",
         .thread_id = thread,
         .label_ids = {"DRAFT"},
         .raw = FakeMailbox::make_raw({{"From", "me@example.com"}, {"Subject", "Edited in Gmail"}},
                                      "Changed there")});
    message = edited.id;
  });
  nudge();
  EXPECT_TRUE(eventually(
      [&] {
        return texts("SELECT subject FROM draft WHERE id='" + id + "'") ==
               std::vector<std::string>{"Edited in Gmail"};
      },
      kWorkerRetry));
}

// A clean resync through the dispatcher: the dry run counts, the confirmed run clears the
// mail, the account syncs the mailbox again from the fake Google server, and the references,
// sorting and thread state the user had come back on the new message rows.
TEST_F(EndToEndSync, CleanResyncBringsReferencesSortingAndThreadStatesBack) {
  ASSERT_TRUE(runtime_.has_value());
  sync_first(connect());
  const auto call = [&](nlohmann::json input) {
    return asio::co_spawn(
               pool_,
               runtime_->dispatcher().call("data.cleanResync", kernel::Caller::ui("main"), input),
               asio::use_future)
        .get();
  };
  // Two messages of one thread, the first with an attachment when the mailbox has one.
  const auto remote = texts(
      "SELECT remote_id FROM message WHERE deleted_at IS NULL ORDER BY has_attachments DESC, id "
      "LIMIT 2");
  ASSERT_EQ(remote.size(), 2u);
  const auto id_of = [&](const std::string& r) {
    return std::to_string(
        count("SELECT id FROM message WHERE remote_id = '" + r + "' AND deleted_at IS NULL"));
  };
  const std::string first = id_of(remote[0]);
  const std::string second = id_of(remote[1]);
  const std::string thread =
      std::to_string(count("SELECT conversation_id FROM message WHERE id = " + first));
  const std::string attachment = std::to_string(count(
      "SELECT COALESCE((SELECT MIN(id) FROM attachment WHERE message_id = " + first + "), 0)"));
  const std::string account = std::to_string(account_.value());
  // The sorting seeded below stands for what the first sync's own classify jobs decided:
  // it is written once those jobs have run, or a job prepared before it would place over it.
  ASSERT_TRUE(eventually([&] {
    return count("SELECT count(*) FROM ai_job WHERE kind = 'classify' AND subject_key IN ('msg:" +
                 first + "', 'msg:" + second + "')") == 0;
  }));
  const std::string draft_cols =
      "INSERT INTO draft(id, account_id, conversation_id, reply_to_message_id, kind, to_json, "
      "cc_json, bcc_json, doc_json, doc_version, attachments_json, origin, state, "
      "remote_state, local_rev, untouched_by_user, updated_at) VALUES";
  auto seeded = runtime_->db().write([&](store::WriteTx& tx) {
    return tx.conn().exec(
        draft_cols + "('user-draft', " + account + ", " + thread + ", " + first +
        ", 'reply', '[]', '[]', '[]', '{\"messageId\":" + second +
        "}', 1, "
        "'[{\"pendingSource\":" +
        attachment +
        "}]', 'user', 'editing', 'local_only', 1, 0, 0), "
        "('ai-draft', " +
        account + ", " + thread + ", " + first +
        ", 'reply', '[]', '[]', '[]', '{}', 1, '[]', 'ai', 'ai_proposed', 'local_only', 1, 1, "
        "0);"
        "INSERT OR REPLACE INTO classification(message_id, category, urgent, decided_by, "
        "created_at) VALUES(" +
        first +
        ", 'people', 1, 'llm', 3);"
        "INSERT INTO view_membership(view_id, message_id, yes, source_version) VALUES(4, " +
        second +
        ", 1, 2);"
        "INSERT INTO conversation_state(conversation_id, track_until, track_message_id, "
        "device_id, updated_at) VALUES(" +
        thread + ", 9, " + second + ", 'd', 0)");
  });
  ASSERT_TRUE(seeded.has_value()) << seeded.error().display();

  // Limited callers and pending sends are refused before anything stops.
  auto limited = kernel::Caller::ui("main");
  limited.accounts = std::vector<kernel::AccountId>{kernel::AccountId(account_.value())};
  auto refused =
      asio::co_spawn(pool_,
                     runtime_->dispatcher().call("data.cleanResync", limited, {{"confirm", true}}),
                     asio::use_future)
          .get();
  EXPECT_THAT(refused, testing::RefusalIs(kernel::ErrorCode::kPermissionDenied,
                                          "export and import need access to every mailbox"));
  auto queued = runtime_->db().write([&](store::WriteTx& tx) {
    return tx.conn().exec(
        "INSERT INTO outbox(id, draft_id, draft_rev, account_id, identity_id, rfc_message_id, "
        "send_id, payload_hash, send_at, state, action_id, created_at) VALUES('o', 'user-draft', "
        "1, " +
        account + ", 1, '<r@x>', 's', x'00', 0, 'queued', 'a', 0)");
  });
  ASSERT_TRUE(queued.has_value()) << queued.error().display();
  EXPECT_THAT(call({{"confirm", true}}),
              testing::RefusalIs(kernel::ErrorCode::kConflict,
                                 "sends or Gmail changes are still pending; try again when they "
                                 "finish"));
  EXPECT_EQ(live_messages(), static_cast<std::int64_t>(made_.messages));
  EXPECT_THAT(engine()->supervisor().running(), ::testing::Contains(account_));
  auto sent = runtime_->db().write(
      [](store::WriteTx& tx) { return tx.conn().exec("UPDATE outbox SET state = 'sent'"); });
  ASSERT_TRUE(sent.has_value());

  auto dry = call({{"confirm", false}});
  ASSERT_TRUE(dry.has_value()) << dry.error().message;
  EXPECT_EQ((*dry)["started"], false);
  EXPECT_EQ((*dry)["messages"], made_.messages);
  EXPECT_EQ((*dry)["drafts"], 1);
  EXPECT_TRUE((*dry)["backupPath"].is_null());
  EXPECT_EQ(count("SELECT COUNT(*) FROM meta WHERE key LIKE 'resync.%'"), 0);

  // An account whose erase stopped part-way must not sync again after the clean.
  testing::add_account(runtime_->db(), 99, "gone@example.com", "removing");
  auto done = call({{"confirm", true}});
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_THAT(engine()->supervisor().running(),
              ::testing::AllOf(::testing::Contains(account_),
                               ::testing::Not(::testing::Contains(sync::AccountId(99)))));
  EXPECT_EQ((*done)["started"], true);
  EXPECT_EQ((*done)["messages"], made_.messages);
  ASSERT_TRUE((*done)["backupPath"].is_string());
  EXPECT_TRUE(std::filesystem::exists((*done)["backupPath"].get<std::string>()));
  EXPECT_EQ(texts("SELECT state FROM draft WHERE id = 'ai-draft'"),
            std::vector<std::string>{"discarded"});

  // The restarted loop downloads the mailbox again; the anchor row stays deleted.
  ASSERT_TRUE(eventually([&] {
    return phase() == "steady" && live_messages() == static_cast<std::int64_t>(made_.messages) &&
           count("SELECT COUNT(*) FROM message WHERE deleted_at IS NULL AND body_state = 'stub'") ==
               0;
  })) << "phase "
      << phase() << ", " << live_messages();
  const std::string first_again = id_of(remote[0]);
  const std::string second_again = id_of(remote[1]);
  EXPECT_GT(std::stoll(first_again), std::stoll(first));
  EXPECT_EQ(texts("SELECT reply_to_message_id FROM draft WHERE id = 'user-draft'"),
            std::vector<std::string>{first_again});
  EXPECT_EQ(texts("SELECT json_extract(doc_json, '$.messageId') FROM draft WHERE id = "
                  "'user-draft'"),
            std::vector<std::string>{second_again});
  EXPECT_EQ(
      texts("SELECT track_message_id FROM conversation_state WHERE conversation_id = " + thread),
      std::vector<std::string>{second_again});
  EXPECT_EQ(texts("SELECT category || '/' || decided_by FROM classification WHERE message_id = " +
                  first_again),
            std::vector<std::string>{"people/llm"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM view_membership WHERE view_id = 4 AND message_id = " +
                  second_again),
            1);
  if (attachment != "0") {
    EXPECT_EQ(texts("SELECT json_extract(attachments_json, '$[0].pendingPart.remote') FROM draft "
                    "WHERE id = 'user-draft'"),
              std::vector<std::string>{remote[0]});
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM meta WHERE key LIKE 'resync.%:" + remote[0] +
                  "' OR key LIKE 'resync.%:" + remote[1] + "'"),
            0);
}

}  // namespace
}  // namespace orvel::runtime
