// The sync store's test fixtures, shared by the tests of the libraries that read what sync
// writes: a real encrypted database in a temporary folder with the full schema and the sync
// store over it; row helpers that write and read through the store; the fake Google server on
// loopback with the Gmail provider over it and a step host that serves them; and a real engine
// with the pipeline body processor, with helpers that build raw messages.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "orvel/base/expected.h"
#include "orvel/google/client.h"
#include "orvel/google/gmail.h"
#include "orvel/google/providers.h"
#include "orvel/kernel/caller.h"
#include "orvel/kernel/clock.h"
#include "orvel/kernel/provider.h"
#include "orvel/kernel/provider_hub.h"
#include "orvel/mail/build.h"
#include "orvel/store/connection.h"
#include "orvel/store/db.h"
#include "orvel/store/key.h"
#include "orvel/sync/batch_fetch.h"
#include "orvel/sync/engine.h"
#include "orvel/sync/failures.h"
#include "orvel/sync/phase_machine.h"
#include "orvel/sync/phases.h"
#include "orvel/sync/pipeline.h"
#include "orvel/sync/probe.h"
#include "orvel/sync/sql_store.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/expected.h"
#include "orvel/testing/fake_google.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::sync {

// Failed expectations print the error as the logs would show it.
inline void PrintTo(const SyncError& error, std::ostream* os) { *os << to_text(error); }

}  // namespace orvel::sync

namespace orvel::sync::testing {

using ::orvel::testing::ErrorIs;
using ::orvel::testing::IsOk;
using ::orvel::testing::IsOkAndHolds;

inline store::DbKey sync_test_key() {
  std::array<std::uint8_t, store::DbKey::kSize> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0x5a + i);
  return store::DbKey(bytes);
}

class SyncStoreTest : public ::testing::Test {
 protected:
  SyncStoreTest() : SyncStoreTest(/*vector=*/false) {}
  // With `vector`, the store opens the vector index when the extension loads;
  // `busy_timeout` is how long a statement waits for a lock another connection holds;
  // `clock` gives each write transaction its time (none: the system clock).
  explicit SyncStoreTest(bool vector,
                         std::chrono::milliseconds busy_timeout = store::kDefaultBusyTimeout,
                         std::function<std::int64_t()> clock = {}) {
    store::DbOptions options(dir_.path() / "orvel.db", sync_test_key());
    options.vector = vector;
    options.clock = std::move(clock);
    options.readers = 2;
    options.busy_timeout = busy_timeout;
    options_ = options;
    auto opened = store::Db::open(std::move(options));
    EXPECT_TRUE(opened.has_value()) << opened.error().display();
    db_.emplace(std::move(*opened));
    store_.emplace(*db_);
  }

  // Closes the file and opens it again, as a process that stopped and started does; the store
  // stays at its address, so what holds it (not an engine: build that again) goes on.
  // `readers` sizes the new reader pool (none: as before).
  void reopen(std::optional<unsigned> readers = std::nullopt) {
    store_.reset();
    db_.reset();
    if (readers) options_.readers = *readers;
    auto opened = store::Db::open(options_);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    db_.emplace(std::move(*opened));
    store_.emplace(*db_);
  }

  store::Db& db() { return *db_; }
  std::filesystem::path path() const { return dir_.path() / "orvel.db"; }
  SqlStore& store() { return *store_; }
  // The store shared without ownership, for engines and accesses the fixture outlives.
  std::shared_ptr<SyncStore> shared_store() {
    return std::shared_ptr<SyncStore>(std::shared_ptr<void>(), &*store_);
  }

  // One value read straight from the file (-1 when there is none).
  std::int64_t count(const std::string& sql) {
    auto n = db().read([&](const store::Connection& c) { return c.query_int64(sql); });
    EXPECT_TRUE(n.has_value()) << n.error().display();
    return n && *n ? **n : -1;
  }

  void exec(const std::string& sql) {
    auto r = db().write([&](store::WriteTx& tx) { return tx.conn().exec(sql); });
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }

  // What `body` answers on a reader connection, run as one read job.
  template <class F>
  auto reading(F&& body) {
    using R = decltype(body(std::declval<const store::Connection&>()));
    std::optional<R> out;
    auto r = db().read([&](const store::Connection& c) -> std::expected<void, store::StoreError> {
      out.emplace(body(c));
      return {};
    });
    EXPECT_TRUE(r.has_value());
    if (!out) std::abort();  // the job did not run: nothing to answer
    return std::move(*out);
  }
  // What `body` answers in a write transaction that commits when it succeeds and rolls back
  // else.
  template <class F>
  auto writing(F&& body) {
    using R = decltype(body(std::declval<store::WriteTx&>()));
    std::optional<R> out;
    auto r = db().write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      out.emplace(body(tx));
      if (!out->has_value()) return std::unexpected(store::StoreError::query("rolled back"));
      return {};
    });
    (void)r;
    return std::move(*out);
  }

  // An account with its context group, written straight into the tables.
  void seed_account(std::int64_t id) {
    exec("INSERT OR IGNORE INTO context_group(id, name) VALUES (" + std::to_string(id) +
         ", 'group');"
         "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
         "granted_scopes, can_write, context_group_id, created_at) VALUES (" +
         std::to_string(id) + ", 'email', 'gmail', 'owner" + std::to_string(id) +
         "@example.com', 200, 0, 'ok', '', 1, " + std::to_string(id) + ", 0)");
  }

 private:
  ::orvel::testing::TempDir dir_;
  store::DbOptions options_{dir_.path() / "orvel.db", sync_test_key()};
  std::optional<store::Db> db_;
  std::optional<SqlStore> store_;
};

// A SyncError matcher for ErrorIs.
inline auto SyncStoreTextIs(std::string_view text) { return ::testing::Eq(SyncError::store(text)); }

}  // namespace orvel::sync::testing

namespace orvel::sync::testing {

class SyncRowsTest : public SyncStoreTest {
 protected:
  using SyncStoreTest::SyncStoreTest;

  template <class F>
  Result<void> write(F&& body) {
    return store().write_dyn({}, [&](SyncTx& tx) -> Result<void> { return body(tx); });
  }
  template <class F>
  Result<void> read(F&& body) {
    return store().read_dyn([&](SyncTx& tx) -> Result<void> { return body(tx); });
  }

  static MessageRow message_row(AccountId account, ThreadId thread, std::string remote_id) {
    MessageRow row;
    row.account_id = account;
    row.conversation_id = thread;
    row.remote_id = std::move(remote_id);
    row.body_state = BodyState::kMetadata;
    return row;
  }

  // A metadata message in the account's conversation `thread`, created when missing.
  MessageId add_message(std::int64_t account, const std::string& remote_id,
                        const std::string& thread = "thread", Ts internal_at = 0) {
    MessageId id;
    auto r = write([&](SyncTx& tx) -> Result<void> {
      ORVEL_TRY(auto conversation, tx.conversation(AccountId(account), thread));
      auto row = message_row(AccountId(account), conversation, remote_id);
      row.internal_at = internal_at;
      row.sent_at = internal_at;
      ORVEL_TRY(id, tx.insert_message(row));
      return {};
    });
    EXPECT_TRUE(r.has_value()) << to_text(r.error());
    return id;
  }

  std::int64_t refcount(std::int64_t blob) {
    return count("SELECT refcount FROM blob WHERE id = " + std::to_string(blob));
  }
};

// A result without its value, for tables of operations.
template <class T>
Result<void> done(Result<T> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// The provider ids of a stored message's labels, in label id order (none for a message
// that is not stored).
inline Result<std::vector<std::string>> remote_label_ids(SyncTx& tx, AccountId account,
                                                         std::string_view remote_id) {
  std::vector<std::string> out;
  ORVEL_TRY(auto row, tx.message_by_remote(account, remote_id));
  if (!row) return out;
  ORVEL_TRY(auto ids, tx.message_labels(row->id));
  ORVEL_TRY(auto rows, tx.labels(account));
  for (LabelId id : ids) {
    for (const auto& label : rows) {
      if (label.id == id) out.push_back(label.remote_id);
    }
  }
  return out;
}

}  // namespace orvel::sync::testing

namespace orvel::sync::testing {

class FetchTokens final : public google::TokenSource {
 public:
  asio::awaitable<std::expected<std::string, google::TokenError>> token(
      bool force_refresh) override {
    std::lock_guard lock(mutex);
    if (force_refresh) ++refreshes;
    co_return "token-" + std::to_string(refreshes);
  }
  std::mutex mutex;
  int refreshes = 0;
};

class FetchGate final : public google::QuotaGate {
 public:
  asio::awaitable<std::expected<google::Permit, google::AcquireError>> acquire(
      google::Priority priority, google::ApiMethod, google::MessageFormat,
      std::vector<std::uint32_t>) override {
    std::lock_guard lock(mutex);
    lanes.push_back(priority);
    co_return std::make_shared<int>(0);
  }
  void freeze(std::uint64_t ms) override {
    std::lock_guard lock(mutex);
    freezes.push_back(ms);
  }
  std::mutex mutex;
  std::vector<google::Priority> lanes;
  std::vector<std::uint64_t> freezes;
};

// One apply_fetched call as the host saw it.
struct AppliedBatch {
  std::string source;
  std::vector<std::string> ids;  // message or failure ids, in batch order
  std::int64_t generation = 0;
  phases::MessageFormat format = phases::MessageFormat::kMinimal;
};

// Every account's mail goes to the one Gmail provider of the fixture.
class LoopbackGmailHub final : public kernel::ProviderHub {
 public:
  explicit LoopbackGmailHub(std::shared_ptr<kernel::provider::MailProvider> mail)
      : mail_(std::move(mail)) {}
  std::expected<std::shared_ptr<kernel::provider::MailProvider>, ApiError> mail(
      kernel::AccountKey account) override {
    if (unreachable.count(account) != 0) {
      return std::unexpected(ApiError(ErrorCode::kProviderUnavailable, "provider unavailable"));
    }
    ++mail_calls;
    if (on_mail) on_mail(mail_calls);
    return mail_;
  }
  // Refuses the accounts marked read-only, as the runtime's hub does.
  std::expected<std::shared_ptr<kernel::provider::MailProvider>, ApiError> writable_mail(
      kernel::AccountKey account) override {
    if (read_only.count(account) != 0) {
      return std::unexpected(ApiError(ErrorCode::kReadOnlyAccount, "account is read-only"));
    }
    return ProviderHub::writable_mail(account);
  }
  std::expected<std::shared_ptr<kernel::provider::CalendarProvider>, ApiError> calendar(
      kernel::AccountKey) override {
    return std::unexpected(ApiError{});
  }
  std::expected<std::shared_ptr<kernel::provider::ContactsProvider>, ApiError> contacts(
      kernel::AccountKey) override {
    return std::unexpected(ApiError{});
  }
  std::optional<kernel::ProviderUsage> usage(kernel::AccountKey) override { return std::nullopt; }

  // Runs before each provider lookup, with the lookup's number.
  std::function<void(int)> on_mail;
  int mail_calls = 0;
  std::set<kernel::AccountKey> unreachable;  // every lookup fails
  std::set<kernel::AccountKey> read_only;    // writes are refused

 private:
  std::shared_ptr<kernel::provider::MailProvider> mail_;
};

// Points a Google client at the fake server, with short retry delays.
// The same for a server known by its base URL (a child process of a crash test).
inline void point_at_url(google::GoogleClient& client, const std::string& base_url,
                         std::shared_ptr<google::TokenSource> tokens,
                         std::shared_ptr<google::QuotaGate> gate, std::uint64_t timeout_ms = 5000) {
  client.endpoints = google::Endpoints::at(base_url);
  client.transport = *google::GoogleTransport::for_endpoints(client.endpoints, false);
  client.tokens = std::move(tokens);
  client.gate = std::move(gate);
  client.base_delay_ms = 1;
  client.max_delay_ms = 5;
  client.timeout_ms = timeout_ms;
}
inline void point_at_fake(google::GoogleClient& client, const ::orvel::testing::FakeGoogle& google,
                          std::shared_ptr<google::TokenSource> tokens,
                          std::shared_ptr<google::QuotaGate> gate) {
  point_at_url(client, google.base_url(), std::move(tokens), std::move(gate));
}

class FetchTest : public SyncStoreTest, public phases::StepHost {
 protected:
  static constexpr AccountId kAccount{1};

  FetchTest() {
    seed_account(kAccount.value());
    point_at_fake(*client_, google_, tokens_, gate_);
    client_->max_retry_after_ms = 50;
  }

  // StepHost.
  engine::StoreAccess& access() override { return access_; }
  Result<std::shared_ptr<phases::MailProvider>> mail(AccountId) override { return gmail_; }
  Ts now() override { return now_; }
  std::uint64_t fetch_batch(AccountId) override { return batch_; }
  Result<void> apply_fetched(AccountId account, const phases::Fetched& batch,
                             std::string_view source) override {
    AppliedBatch seen{std::string(source), {}, batch.generation, batch.format};
    for (const auto& item : batch.items) {
      if (const auto* m = std::get_if<kernel::provider::RemoteMessage>(&item)) {
        seen.ids.push_back(m->id);
      } else {
        seen.ids.push_back(std::get<kernel::provider::FetchFailure>(item).id);
      }
    }
    applied_.push_back(std::move(seen));
    ORVEL_TRY_VOID(
        fetch_engine_->apply_fetched(account, batch.items, batch.generation, batch.format, source));
    return {};
  }
  std::vector<std::string> item_strikes(AccountId account, const phases::Fetched& batch,
                                        std::span<const std::string> isolated) override {
    return book_.item_strikes(account, batch.items, isolated);
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return ::orvel::testing::run(std::move(task));
  }

  static CursorRow fresh_cursor() {
    CursorRow row;
    row.account_id = kAccount;
    return row;
  }
  static MessageRow stub_row(ThreadId thread, const std::string& remote_id) {
    MessageRow row;
    row.account_id = kAccount;
    row.conversation_id = thread;
    row.remote_id = remote_id;
    return row;
  }

  // A message stored in the given body state; its id.
  MessageId put_message(const std::string& remote_id, BodyState state) {
    auto id = access().write([&](SyncTx& tx) -> Result<MessageId> {
      ORVEL_TRY(auto thread, tx.conversation(kAccount, "t-" + remote_id));
      MessageRow row = stub_row(thread, remote_id);
      row.body_state = state;
      return tx.insert_message(row);
    });
    EXPECT_TRUE(id.has_value());
    return id.value_or(MessageId{});
  }
  std::optional<MessageRow> message(const std::string& remote_id) {
    auto row = access().read([&](SyncTx& tx) { return tx.message_by_remote(kAccount, remote_id); });
    EXPECT_TRUE(row.has_value());
    return row ? *row : std::nullopt;
  }
  // The provider ids of the message's labels, in label id order.
  std::vector<std::string> labels_of(const std::string& remote_id) {
    auto names =
        access().read([&](SyncTx& tx) { return remote_label_ids(tx, kAccount, remote_id); });
    EXPECT_TRUE(names.has_value());
    return names.value_or(std::vector<std::string>{});
  }
  std::optional<CursorRow> cursor() {
    auto row = access().read([&](SyncTx& tx) { return tx.cursor(kAccount); });
    EXPECT_TRUE(row.has_value());
    return row ? *row : std::nullopt;
  }
  void put_cursor(const CursorRow& row) {
    ASSERT_TRUE(access().write([&](SyncTx& tx) { return tx.put_cursor(row); }).has_value());
  }
  // A mailbox message whose raw text has a subject.
  void add_remote(const std::string& id, std::vector<std::string> labels = {"INBOX"}) {
    google_.mailbox([&](::orvel::testing::FakeMailbox& box) {
      box.add_message({.id = id,
                       .thread_id = "t-" + id,
                       .label_ids = std::move(labels),
                       .raw = ::orvel::testing::FakeMailbox::make_raw(
                           {{"From", "a@example.com"}, {"Subject", "About " + id}}),
                       .internal_date = 1'700'000'000'000});
    });
  }
  static std::vector<std::string> ids_of(const phases::Fetched& batch) {
    std::vector<std::string> out;
    for (const auto& item : batch.items) {
      if (const auto* m = std::get_if<kernel::provider::RemoteMessage>(&item)) {
        out.push_back(m->id);
      } else {
        out.push_back("!" + std::get<kernel::provider::FetchFailure>(item).id);
      }
    }
    return out;
  }

  ::orvel::testing::FakeGoogle google_;
  std::shared_ptr<FetchTokens> tokens_ = std::make_shared<FetchTokens>();
  std::shared_ptr<FetchGate> gate_ = std::make_shared<FetchGate>();
  std::shared_ptr<google::GoogleClient> client_ = std::make_shared<google::GoogleClient>();
  std::shared_ptr<google::GmailProvider> gmail_ =
      std::make_shared<google::GmailProvider>(client_, true);
  engine::StoreAccess access_{shared_store(), std::make_shared<HookHost>(), std::nullopt};
  engine::FailureBook book_;
  // The engine whose ingest applies what the steps fetched.
  std::shared_ptr<engine::SyncEngine> fetch_engine_ =
      engine::SyncEngine::builder(shared_store(), std::make_shared<LoopbackGmailHub>(gmail_),
                                  std::make_shared<kernel::ManualClock>(1'800'000'000'000))
          .build();
  std::vector<AppliedBatch> applied_;
  Ts now_ = 1'800'000'000'000;
  std::uint64_t batch_ = 50;
};

}  // namespace orvel::sync::testing

namespace orvel::sync::testing {

// A message from Ann with the given parts, as the message writer makes it.
inline std::string letter_raw(const std::string& subject, std::optional<std::string> text,
                              std::optional<std::string> html,
                              std::vector<mail::build::OutAttachment> files = {}) {
  mail::build::OutgoingMessage out;
  out.from = {"ann@example.com", "Ann Example"};
  out.to = {{"owner1@example.com", std::nullopt}};
  out.subject = subject;
  out.message_id = "m-" + std::to_string(std::hash<std::string>{}(subject)) + "@example.com";
  out.text = std::move(text);
  out.html = std::move(html);
  out.attachments = std::move(files);
  out.date_ms = 1'700'000'000'000;
  auto bytes = mail::build::build(out);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or("");
}

class BodyEngineTest : public FetchTest {
 protected:
  BodyEngineTest() {
    engine::SyncSettings settings;
    settings.fetch_batch = 50;
    settings_ = std::make_shared<engine::FixedSyncSettings>(settings);
    rebuild();
  }

  void rebuild(engine::SyncSettings settings = {}) {
    settings_ = std::make_shared<engine::FixedSyncSettings>(settings);
    engine_ = engine::SyncEngine::builder(shared_store(), hub_, clock_)
                  .body_processor(std::make_shared<PipelineBodyProcessor>())
                  .settings(settings_)
                  .build();
  }

  // A message of the provider's mailbox with the given raw text.
  void add_raw(const std::string& id, const std::string& raw,
               std::vector<::orvel::testing::FakeAttachment> attachments = {}) {
    google_.mailbox([&](::orvel::testing::FakeMailbox& box) {
      box.add_message({.id = id,
                       .thread_id = "t-" + id,
                       .label_ids = {"INBOX"},
                       .raw = raw,
                       .internal_date = 1'700'000'000'000,
                       .attachments = std::move(attachments)});
    });
  }

  // Fetches the ids in `form` through the engine's apply path, as a sync step would.
  void sync_in(const std::vector<std::string>& ids, phases::MessageFormat form) {
    phases::EngineSteps steps(*engine_);
    auto fetched = run(phases::fetch_messages(steps, kAccount, ids,
                                              kernel::provider::Priority::kBackground, form));
    ASSERT_TRUE(fetched.has_value());
    ASSERT_TRUE(
        engine_
            ->apply_fetched(kAccount, fetched->items, fetched->generation, fetched->format, "drain")
            .has_value());
  }

  // A message synchronised with headers only whose one attachment row names a provider
  // attachment holding "remote bytes"; the row's id.
  AttachmentId remote_attachment(const std::string& remote_id,
                                 const std::string& attachment_id = "att-1") {
    google_.mailbox([&](::orvel::testing::FakeMailbox& box) {
      box.add_message({.id = remote_id,
                       .thread_id = "t-" + remote_id,
                       .label_ids = {"INBOX"},
                       .raw = letter_raw("Remote " + remote_id, "text", std::nullopt),
                       .internal_date = 1'700'000'000'000,
                       .attachments = {{.id = attachment_id, .data = "remote bytes"}}});
    });
    sync_in({remote_id}, phases::MessageFormat::kMetadata);
    const auto message_row = message(remote_id);
    if (!message_row) return AttachmentId{};
    AttachmentRow row;
    row.part_id = "7";
    row.remote_attachment_id = attachment_id;
    row.filename_safe = "data.bin";
    EXPECT_TRUE(access()
                    .write([&](SyncTx& tx) {
                      return tx.put_attachments(message_row->id, std::vector{row});
                    })
                    .has_value());
    auto rows = access().read([&](SyncTx& tx) { return tx.attachments(message_row->id); });
    return rows && !rows->empty() ? (*rows)[0].id : AttachmentId{};
  }

  static kernel::Caller caller_of(std::vector<AccountId> accounts) {
    kernel::Caller caller = kernel::Caller::system();
    caller.accounts = std::move(accounts);
    return caller;
  }

  std::shared_ptr<kernel::ManualClock> clock_ =
      std::make_shared<kernel::ManualClock>(1'800'000'000'000);
  std::shared_ptr<engine::FixedSyncSettings> settings_;
  std::shared_ptr<LoopbackGmailHub> hub_ = std::make_shared<LoopbackGmailHub>(gmail_);
  std::shared_ptr<engine::SyncEngine> engine_;
};

}  // namespace orvel::sync::testing
