// The sync tests' own fixtures, over the shared store and fetch fixtures of
// orvel/testing/sync_fixture.h:
// - providers and settings a test changes: TestHub (mail, calendar and contacts over the
//   fake server, refusable per account), TestSyncSettings;
// - stores and hooks: MisbehavingStore (a store front that fails the ways the engine must
//   survive), RecordingHooks (every ingest event), IngestTest (fetched messages from real
//   bytes applied through the ingest steps), StepTxTest (step transactions on one account);
// - engines: EngineTest (a real engine on a manual clock) with VirtualTime (account loops
//   on that clock); FetchEngineTest (an engine whose account reads the fake Google server)
//   with SteadyTest, MailboxEngineTest and CalendarSyncTest; OpsTest (the sync operations
//   called through the kernel's dispatcher).
//
//   class StarredMail : public MailboxEngineTest {};
//   TEST_F(StarredMail, ...) { remote("m1", "t1", {"STARRED"}, kNow); until_caught_up(); }
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/base/ascii.h"
#include "orvel/base/expected.h"
#include "orvel/google/calendar.h"
#include "orvel/google/headers.h"
#include "orvel/google/people.h"
#include "orvel/kernel/clock.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/kernel/event_bus.h"
#include "orvel/kernel/ingest_hooks.h"
#include "orvel/kernel/provider_hub.h"
#include "orvel/mail/build.h"
#include "orvel/sync/calendar_poll.h"
#include "orvel/sync/engine.h"
#include "orvel/sync/ingest.h"
#include "orvel/sync/ops.h"
#include "orvel/sync/phase_machine.h"
#include "orvel/sync/provider_labels.h"
#include "orvel/sync/repo.h"
#include "orvel/sync/steady.h"
#include "orvel/sync/supervisor.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/sync_fixture.h"
#include "steps/ingest_steps.h"

namespace orvel::sync::testing {

using kernel::provider::MessageRef;

// The engines' now in the tests over the fake server, and its units.
inline constexpr Ts kNow = 1'800'000'000'000;
inline constexpr Ts kHourMs = 3'600'000;
inline constexpr Ts kDayMs = 86'400'000;
// The now of the engines over the store alone.
inline constexpr kernel::TimeMs kEngineStart = 1'700'000'000'000;

inline constexpr std::string_view kModifyScope = "https://www.googleapis.com/auth/gmail.modify";
inline constexpr std::string_view kReadonlyScope = "https://www.googleapis.com/auth/gmail.readonly";
inline constexpr const char* kListKey = "GET /gmail/v1/users/me/messages";

// --- Providers and settings ----------------------------------------------------------------

// An account's providers over the fake server. Mail serves every account but `offline`;
// calendar and contacts, when given, answer `refuse` while it holds an error.
class TestHub final : public kernel::ProviderHub {
 public:
  explicit TestHub(std::shared_ptr<kernel::provider::MailProvider> mail,
                   std::shared_ptr<kernel::provider::CalendarProvider> calendar = nullptr,
                   std::shared_ptr<kernel::provider::ContactsProvider> contacts = nullptr)
      : mail_(std::move(mail)), calendar_(std::move(calendar)), contacts_(std::move(contacts)) {}
  std::expected<std::shared_ptr<kernel::provider::MailProvider>, ApiError> mail(
      kernel::AccountKey account) override {
    if (account == offline) return std::unexpected(ApiError(ErrorCode::kOffline, "offline"));
    return mail_;
  }
  std::expected<std::shared_ptr<kernel::provider::CalendarProvider>, ApiError> calendar(
      kernel::AccountKey) override {
    return given(calendar_, "no calendar");
  }
  std::expected<std::shared_ptr<kernel::provider::ContactsProvider>, ApiError> contacts(
      kernel::AccountKey) override {
    return given(contacts_, "no contacts");
  }
  std::optional<kernel::ProviderUsage> usage(kernel::AccountKey) override { return quota; }

  std::optional<ApiError> refuse;
  kernel::AccountKey offline = -1;
  // What the quota meter reports for every account; none: no meter yet.
  std::optional<kernel::ProviderUsage> quota;

 private:
  template <class Provider>
  std::expected<std::shared_ptr<Provider>, ApiError> given(const std::shared_ptr<Provider>& p,
                                                           const char* missing) const {
    if (!p) return std::unexpected(ApiError(ErrorCode::kNotFound, missing));
    if (refuse) return std::unexpected(*refuse);
    return p;
  }

  std::shared_ptr<kernel::provider::MailProvider> mail_;
  std::shared_ptr<kernel::provider::CalendarProvider> calendar_;
  std::shared_ptr<kernel::provider::ContactsProvider> contacts_;
};

// Sync settings a test may change between steps, read from the engine's threads.
class TestSyncSettings final : public engine::SyncSettingsSource {
 public:
  engine::SyncSettings settings(AccountId) const override {
    std::lock_guard lock(mu_);
    return value;
  }
  void set(const engine::SyncSettings& next) {
    std::lock_guard lock(mu_);
    value = next;
  }
  engine::SyncSettings value;

 private:
  mutable std::mutex mu_;
};

// --- Stores and hooks ----------------------------------------------------------------------

// The sync store of the test fixture behind a front that can misbehave the ways the engine's
// store access must survive: report success without running the closure, run it twice, fail
// every read, fail one staging, or claim not to publish its own change notices. Every
// transaction that does run is a real one on the fixture's database; writes, reads and
// stagings are counted and recorded in order.
class MisbehavingStore final : public SyncStore {
 public:
  explicit MisbehavingStore(SyncStore& real) : real_(real) {}

  bool publishes = false;
  bool skip_body = false;    // report success without running the closure
  bool run_twice = false;    // run the closure a second time, in a second transaction
  bool hide_errors = false;  // run the closure, then report success whatever it gave
  bool fail_reads = false;   // every read transaction fails
  int fail_stage_at = -1;    // index of the staging that fails
  int writes = 0;
  int reads = 0;
  std::vector<std::string> staging;  // "stage:<bytes>" and "unstage:<bytes>" in order

  Result<void> write_dyn(HookSpan hooks, TxBody body) override {
    ++writes;
    if (skip_body) return {};
    if (hide_errors) {
      (void)real_.write_dyn(hooks, std::move(body));
      return {};
    }
    if (!run_twice) return real_.write_dyn(hooks, std::move(body));
    auto shared = std::make_shared<TxBody>(std::move(body));
    ORVEL_TRY_VOID(real_.write_dyn(hooks, [shared](SyncTx& tx) { return (*shared)(tx); }));
    return real_.write_dyn(hooks, [shared](SyncTx& tx) { return (*shared)(tx); });
  }
  Result<void> read_dyn(TxBody body) override {
    ++reads;
    if (fail_reads) return std::unexpected(SyncError::store(kDatabaseClosed));
    if (skip_body) return {};
    if (!run_twice) return real_.read_dyn(std::move(body));
    auto shared = std::make_shared<TxBody>(std::move(body));
    ORVEL_TRY_VOID(real_.read_dyn([shared](SyncTx& tx) { return (*shared)(tx); }));
    return real_.read_dyn([shared](SyncTx& tx) { return (*shared)(tx); });
  }
  Result<void> write_background_dyn(HookSpan hooks, TxBody body) override {
    return write_dyn(hooks, std::move(body));
  }
  Result<void> stage_blob(ByteView bytes) override {
    const int index = stages_++;
    if (index == fail_stage_at) return std::unexpected(SyncError::store(kBlobTooLarge));
    ORVEL_TRY_VOID(real_.stage_blob(bytes));
    staging.push_back("stage:" + text_of(bytes));
    return {};
  }
  void unstage_blob(ByteView bytes) override {
    real_.unstage_blob(bytes);
    staging.push_back("unstage:" + text_of(bytes));
  }
  bool publishes_changes() const override { return publishes; }

 private:
  static std::string text_of(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }
  SyncStore& real_;
  int stages_ = 0;
};

// Every ingest event, in order.
class RecordingHooks final : public kernel::IngestHooks {
 public:
  std::vector<HookEvent> events;

  std::expected<void, ApiError> on_message(store::WriteTx&,
                                           const kernel::IngestedMessage& m) override {
    return add({HookEvent::Message{m}});
  }
  std::expected<void, ApiError> on_draft(store::WriteTx&, const kernel::IngestedDraft& d) override {
    return add({HookEvent::Draft{d}});
  }
  std::expected<void, ApiError> on_participant(store::WriteTx&,
                                               const kernel::ParticipantSeen& p) override {
    return add({HookEvent::Participant{p}});
  }
  std::expected<void, ApiError> on_reply_detected(store::WriteTx&,
                                                  const kernel::ReplyDetected& r) override {
    return add({HookEvent::ReplyDetected{r}});
  }
  std::expected<void, ApiError> on_labels_observed(store::WriteTx&,
                                                   const kernel::LabelsObserved& l) override {
    return add({HookEvent::LabelsObserved{l}});
  }

  template <class Kind>
  std::vector<Kind> of() const {
    std::vector<Kind> out;
    for (const HookEvent& e : events) {
      if (const auto* k = std::get_if<Kind>(&e.value)) out.push_back(*k);
    }
    return out;
  }

 private:
  std::expected<void, ApiError> add(HookEvent e) {
    events.push_back(std::move(e));
    return {};
  }
};

// A fetched message built from an outgoing message record, with the header map the
// provider lists for its bytes.
inline kernel::provider::RemoteMessage fetched(const mail::build::OutgoingMessage& out,
                                               std::string id, std::string thread,
                                               std::vector<std::string> labels,
                                               std::string history_id = "100") {
  auto bytes = mail::build::build(out);
  EXPECT_TRUE(bytes.has_value());
  kernel::provider::RemoteMessage m;
  m.id = std::move(id);
  m.thread_id = std::move(thread);
  m.label_ids = std::move(labels);
  m.history_id = std::move(history_id);
  m.snippet = out.text.value_or("").substr(0, 60);
  m.headers = google::headers::parse_header_block(*bytes);
  m.internal_date = out.date_ms + 1000;
  m.size_estimate = bytes->size();
  m.raw = std::make_shared<const std::string>(std::move(*bytes));
  return m;
}

// The same message fetched in metadata form.
inline kernel::provider::RemoteMessage without_raw(kernel::provider::RemoteMessage m) {
  m.raw.reset();
  return m;
}

// Account 1 on the fixture's store; fetched messages applied through the ingest steps in
// writes with a recording hook.
class IngestTest : public SyncRowsTest {
 protected:
  void SetUp() override { seed_account(1); }

  // One write with the recording hook attached.
  template <class F>
  Result<void> write_hooked(F&& body) {
    const std::vector<std::shared_ptr<kernel::IngestHooks>> hooks = {hooks_};
    return store().write_dyn(hooks, [&](SyncTx& tx) -> Result<void> { return body(tx); });
  }

  ingest::AccountCtx context() {
    ingest::AccountCtx ctx;
    EXPECT_THAT(read([&](SyncTx& tx) -> Result<void> {
                  ORVEL_TRY(ctx, ingest::AccountCtx::load(tx, AccountId(1)));
                  return {};
                }),
                IsOk());
    return ctx;
  }

  // Applies each message (raw form when it has bytes) in one hooked write.
  Result<std::vector<ingest::Applied>> apply(std::vector<kernel::provider::RemoteMessage> batch,
                                             std::string source = "history",
                                             std::optional<ingest::AccountCtx> ctx = {},
                                             std::int64_t generation = 0) {
    if (!ctx) ctx = context();
    std::vector<ingest::Applied> out;
    ORVEL_TRY_VOID(write_hooked([&](SyncTx& tx) -> Result<void> {
      for (const auto& m : batch) {
        const std::string src = source + ":" + m.id;
        ORVEL_TRY(auto applied, m.raw ? ingest::apply_raw(tx, *ctx, m, generation, src, bodies_)
                                      : ingest::apply_metadata(tx, *ctx, m, generation, src));
        out.push_back(applied);
      }
      return {};
    }));
    return out;
  }

  MessageRow message(std::string_view remote_id) {
    std::optional<MessageRow> row;
    EXPECT_THAT(read([&](SyncTx& tx) -> Result<void> {
                  ORVEL_TRY(row, tx.message_by_remote(AccountId(1), remote_id));
                  return {};
                }),
                IsOk());
    EXPECT_TRUE(row.has_value()) << remote_id;
    return row.value_or(MessageRow{});
  }

  std::int64_t fts_hits(const std::string& query) {
    return count("SELECT count(*) FROM message_fts WHERE message_fts MATCH '" + query + "'");
  }

  std::shared_ptr<RecordingHooks> hooks_ = std::make_shared<RecordingHooks>();
  PlainBodyProcessor bodies_;
};

// One account on the fixture's store, each step transaction run in a write or read
// transaction of its own, and short helpers that seed and read cursors, labels and messages.
class StepTxTest : public SyncRowsTest {
 protected:
  static constexpr AccountId kAccount{1};

  StepTxTest() { seed_account(1); }

  // Runs a step transaction in one write (or read) transaction and gives its value.
  template <class F>
  std::invoke_result_t<F&, SyncTx&> write_step(F&& step) {
    return run_step(step, true);
  }
  template <class F>
  std::invoke_result_t<F&, SyncTx&> read_step(F&& step) {
    return run_step(step, false);
  }

  // The value of a read, or an empty value after a failed expectation.
  template <class F>
  typename std::invoke_result_t<F&, SyncTx&>::value_type read_value(F&& step) {
    auto value = read_step(step);
    EXPECT_THAT(value, IsOk());
    return value ? std::move(*value) : typename decltype(value)::value_type{};
  }

  std::optional<CursorRow> cursor() {
    return read_value([](SyncTx& tx) { return tx.cursor(kAccount); });
  }
  void put_cursor(const CursorRow& row) {
    ASSERT_THAT(write([&](SyncTx& tx) { return tx.put_cursor(row); }), IsOk());
  }
  // A stored cursor in `phase`, otherwise fresh.
  CursorRow seed_cursor(SyncPhase phase) {
    CursorRow row;
    row.account_id = kAccount;
    row.phase = phase;
    put_cursor(row);
    return row;
  }

  // The account's label for a provider label id, created when missing.
  LabelId label(const std::string& remote_id) {
    LabelId id;
    EXPECT_THAT(write([&](SyncTx& tx) -> Result<void> {
                  const std::vector<std::string> one{remote_id};
                  ORVEL_TRY(const auto ids, labels::resolve_labels(tx, kAccount, one));
                  id = ids.at(0);
                  return {};
                }),
                IsOk());
    return id;
  }

  std::optional<MessageRow> message(const std::string& remote_id) {
    return read_value([&](SyncTx& tx) { return tx.message_by_remote(kAccount, remote_id); });
  }

  // A stored message changed by `change` and written back.
  template <class F>
  void change_message(const std::string& remote_id, F&& change) {
    auto row = message(remote_id);
    ASSERT_TRUE(row) << remote_id;
    change(*row);
    ASSERT_THAT(write([&](SyncTx& tx) { return tx.update_message(*row); }), IsOk());
  }

  // A message in `state` with the given provider labels.
  MessageId seed_message(const std::string& remote_id, BodyState state,
                         const std::vector<std::string>& label_ids = {}, Ts internal_at = 0,
                         const std::string& thread = "thread") {
    const MessageId id = add_message(kAccount.value(), remote_id, thread, internal_at);
    std::vector<LabelId> local;
    local.reserve(label_ids.size());
    for (const std::string& remote : label_ids) local.push_back(label(remote));
    EXPECT_THAT(write([&](SyncTx& tx) { return tx.set_message_labels(id, local); }), IsOk());
    change_message(remote_id, [&](MessageRow& row) { row.body_state = state; });
    return id;
  }

  // The provider label ids of a stored message, in label order.
  std::vector<std::string> labels_of(const std::string& remote_id) {
    return read_value([&](SyncTx& tx) { return remote_label_ids(tx, kAccount, remote_id); });
  }

  const ingest::IngestSteps ingest_;

 private:
  template <class F>
  std::invoke_result_t<F&, SyncTx&> run_step(F& step, bool writes) {
    using R = std::invoke_result_t<F&, SyncTx&>;
    std::optional<typename R::value_type> slot;
    auto body = [&](SyncTx& tx) -> Result<void> {
      ORVEL_TRY(auto value, step(tx));
      slot.emplace(std::move(value));
      return {};
    };
    auto status = writes ? write(body) : read(body);
    if (!status) return R(std::unexpected(std::move(status).error()));
    return R(std::move(*slot));
  }
};

// --- Engines -------------------------------------------------------------------------------

// An engine over the fixture's store on a manual clock, with helpers that write an account's
// cursor.
class EngineTest : public SyncStoreTest {
 protected:
  EngineTest() : clock_(std::make_shared<kernel::ManualClock>(kEngineStart)) {}

  engine::SyncEngineBuilder builder() {
    return engine::SyncEngine::builder(shared_store(), nullptr, clock_);
  }

  void put_cursor(const CursorRow& cursor) {
    auto r = store().write_dyn({}, [&](SyncTx& tx) { return tx.put_cursor(cursor); });
    ASSERT_THAT(r, IsOk());
  }

  static CursorRow cursor_in(std::int64_t account, SyncPhase phase) {
    CursorRow cursor;
    cursor.account_id = AccountId(account);
    cursor.phase = phase;
    return cursor;
  }

  std::shared_ptr<kernel::ManualClock> clock_;
};

// Account loops on virtual time: a loop's timer moves the manual clock by its duration and
// fires at once, unless that would pass the horizon, where it never fires and the loop waits
// until woken or stopped. The test drives the loops' io_context with until() and settle().
class VirtualTime {
 protected:
  explicit VirtualTime(std::shared_ptr<kernel::ManualClock> clock)
      : horizon_(clock->now() + 3'600'000), time_(std::move(clock)) {}

  std::shared_ptr<const supervisor::LoopHost> virtual_host() {
    return std::make_shared<supervisor::LoopHost>(supervisor::LoopHost{
        io_.get_executor(), [this](const asio::any_io_executor& on, std::chrono::nanoseconds after,
                                   std::function<void()> fired) {
          return virtual_timer(on, after, std::move(fired));
        }});
  }
  bool until(const std::function<bool()>& done) { return orvel::testing::run_until(io_, done); }
  // Runs until the loop parks at the horizon (no further pass for a while of real time).
  void settle() {
    orvel::testing::run_until(
        io_, [] { return false; }, std::chrono::milliseconds(200));
  }

  asio::io_context io_;
  // The loop's waits on other threads hold no work of io_; this keeps it from stopping.
  asio::executor_work_guard<asio::io_context::executor_type> busy_ = asio::make_work_guard(io_);
  kernel::TimeMs horizon_;

 private:
  supervisor::LoopHost::Cancel virtual_timer(const asio::any_io_executor& on,
                                             std::chrono::nanoseconds after,
                                             std::function<void()> fired) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(after).count();
    if (time_->now() + ms <= horizon_) {
      asio::post(on, [clock = time_, cancelled, ms, fired = std::move(fired)] {
        if (cancelled->load()) return;
        clock->advance(ms);
        fired();
      });
    }
    return [cancelled] { cancelled->store(true); };
  }

  std::shared_ptr<kernel::ManualClock> time_;
};

// A real engine over the fixture's store whose account reads the fake Google server, on a
// manual clock, with settings the test may change. Each test fixture builds `engine_` with
// the providers it needs.
class FetchEngineTest : public FetchTest {
 protected:
  explicit FetchEngineTest(Ts now = kNow) : clock_(std::make_shared<kernel::ManualClock>(now)) {}

  engine::SyncEngineBuilder engine_over(std::shared_ptr<kernel::ProviderHub> hub) {
    return engine::SyncEngine::builder(shared_store(), std::move(hub), clock_).settings(settings_);
  }

  std::shared_ptr<kernel::ManualClock> clock_;
  std::shared_ptr<TestSyncSettings> settings_ = std::make_shared<TestSyncSettings>();
  std::shared_ptr<engine::SyncEngine> engine_;
};

// The steady pass and the Sent scan: an account whose cursor stands in the steady phase with
// nothing left to do, which each test then gives its one piece of work.
class SteadyTest : public FetchEngineTest {
 protected:
  SteadyTest() {
    engine_ = engine_over(std::make_shared<LoopbackGmailHub>(gmail_)).build();
    google_.mailbox([](::orvel::testing::FakeMailbox& box) {
      for (const char* id : {"INBOX", "SENT", "SPAM", "UNREAD", "STARRED"}) {
        box.add_label({.id = id, .name = id, .type = "system"});
      }
    });
    CursorRow row = fresh_cursor();
    row.phase = SyncPhase::kSteady;
    row.history_id = "1";
    row.last_reconcile_at = kNow;
    row.spam_listing.done = true;
    row.sent_scan_complete = true;
    row.contacts_synced_at = kNow;
    put_cursor(row);
    store_labels();
  }

  // The provider's labels, stored as the profile step stores them.
  void store_labels() {
    auto labelled = access().write([&](SyncTx& tx) -> Result<void> {
      for (const char* id : {"INBOX", "SENT", "SPAM", "UNREAD", "STARRED"}) {
        LabelRow label;
        label.account_id = kAccount;
        label.remote_id = id;
        label.name = id;
        label.role = base::ascii_lower(id);
        ORVEL_TRY_VOID(tx.put_label(label));
      }
      return {};
    });
    ASSERT_TRUE(labelled.has_value());
  }

  // A mailbox message sent to the given recipients at `at`.
  void add_mail(const std::string& id, std::vector<std::string> labels, Ts at,
                const std::string& to = "bob@example.com") {
    google_.mailbox([&](::orvel::testing::FakeMailbox& box) {
      box.add_message({.id = id,
                       .thread_id = "t-" + id,
                       .label_ids = std::move(labels),
                       .raw = ::orvel::testing::FakeMailbox::make_raw(
                           {{"From", "me@example.com"}, {"To", to}, {"Subject", "About " + id}}),
                       .internal_date = at});
    });
  }
  void edit_cursor(const std::function<void(CursorRow&)>& edit) {
    auto row = cursor();
    ASSERT_TRUE(row.has_value());
    edit(*row);
    put_cursor(*row);
  }
  void edit_settings(const std::function<void(engine::SyncSettings&)>& edit) {
    engine::SyncSettings next = settings_->settings(kAccount);
    edit(next);
    settings_->set(next);
  }

  Result<bool> steady_pass() { return run(steps_.pass(*engine_, kAccount)); }
  Result<bool> sent_step() { return run(steps_.sent_scan().step(*engine_, kAccount)); }

  // Requests whose key starts with `prefix` and whose path, query or body mentions `text`.
  int requests_with(const std::string& prefix, const std::string& text) const {
    int n = 0;
    for (const auto& r : google_.requests_of(prefix)) {
      bool hit = r.body.find(text) != std::string::npos || r.path.find(text) != std::string::npos;
      for (const auto& [k, v] : r.query) hit = hit || v.find(text) != std::string::npos;
      if (hit) ++n;
    }
    return n;
  }

  phases::SteadySteps steps_;
};

// The steps that run inside the phase machine (reconcile, starred mail, attachment
// downloads), driven pass by pass against a mailbox on the fake server.
class MailboxEngineTest : public FetchEngineTest {
 protected:
  MailboxEngineTest() { engine_ = engine_over(std::make_shared<LoopbackGmailHub>(gmail_)).build(); }

  // A mailbox message with headers and an optional body.
  void remote(const std::string& id, const std::string& thread, std::vector<std::string> labels,
              Ts at, std::string body = "body") {
    google_.mailbox([&](::orvel::testing::FakeMailbox& box) {
      box.add_message({.id = id,
                       .thread_id = thread,
                       .label_ids = std::move(labels),
                       .raw = ::orvel::testing::FakeMailbox::make_raw(
                           {{"From", "Ann <ann@example.com>"},
                            {"To", "me@example.com"},
                            {"Subject", "About " + id},
                            {"Message-ID", "<" + id + "@example.com>"}},
                           body),
                       .internal_date = at});
    });
  }

  Result<bool> pass() { return phases::tick(*engine_, kAccount, steps_, stop_); }
  void until_caught_up(int limit = 200) {
    for (int n = 0; n < limit; ++n) {
      auto caught_up = pass();
      ASSERT_TRUE(caught_up.has_value()) << to_text(caught_up.error());
      if (*caught_up) return;
    }
    FAIL() << "not caught up after " << limit << " passes";
  }
  template <class T>
  T run_step(asio::awaitable<T> task) {
    return ::orvel::testing::run(std::move(task));
  }

  // The live mailbox as provider id -> sorted provider label ids, on either side.
  using Snapshot = std::map<std::string, std::vector<std::string>>;
  Snapshot server_mailbox() {
    return google_.read_mailbox<Snapshot>([](const ::orvel::testing::FakeMailbox& box) {
      Snapshot out;
      for (const auto& [id, message] : box.messages) {
        auto labels = message.label_ids;
        std::sort(labels.begin(), labels.end());
        out[id] = std::move(labels);
      }
      return out;
    });
  }
  Snapshot local_mailbox() {
    auto window = access().read([&](SyncTx& tx) { return tx.message_window_index(kAccount); });
    EXPECT_TRUE(window.has_value());
    Snapshot out;
    for (const MessageWindowEntry& row : window.value_or(std::vector<MessageWindowEntry>{})) {
      if (row.tombstoned) continue;
      auto labels = labels_of(row.remote_id);
      std::sort(labels.begin(), labels.end());
      out[row.remote_id] = std::move(labels);
    }
    return out;
  }
  void set_depth_months(int months) {
    exec("UPDATE account SET sync_depth_months = " + std::to_string(months) + " WHERE id = 1");
  }

  phases::PhaseSteps steps_;
  kernel::CancelToken stop_;
};

// What the calendar-change hooks were handed, one entry per delivered event.
struct CalendarChanges final : kernel::IngestHooks {
  struct Seen {
    std::vector<std::int64_t> event_ids;
    std::vector<kernel::PriorEvent> priors;
  };
  std::expected<void, ApiError> on_calendar_change_from(
      store::WriteTx&, std::span<const std::int64_t> event_ids,
      std::span<const kernel::PriorEvent> priors) override {
    seen.push_back({{event_ids.begin(), event_ids.end()}, {priors.begin(), priors.end()}});
    return {};
  }
  std::vector<Seen> seen;
};

// 2027-01-15T12:00:00Z: the calendar engine's now.
inline constexpr Ts kCalendarNow = 1'800'014'400'000;

// Calendar and contacts: the Calendar and People providers over the fake server, a manual
// clock that also drives the calendar polls' monotonic time, and helpers that fill the
// fake's calendars.
class CalendarSyncTest : public FetchEngineTest {
 protected:
  CalendarSyncTest() : FetchEngineTest(kCalendarNow) {
    engine_ = engine_over(hub_).hooks({changes_}).calendar_polls(polls_).build();
    CursorRow row;
    row.account_id = kAccount;
    row.phase = SyncPhase::kSteady;
    put_cursor(row);
  }

  // "2027-01-15T09:00:00Z" for an offset from the engine's now.
  static std::string rfc3339(Ts at) {
    const auto t = std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(at));
    const auto day = std::chrono::floor<std::chrono::days>(t);
    const std::chrono::year_month_day ymd(day);
    const std::chrono::hh_mm_ss hms(std::chrono::floor<std::chrono::seconds>(t - day));
    char out[32];
    std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ", int(ymd.year()),
                  unsigned(ymd.month()), unsigned(ymd.day()), long(hms.hours().count()),
                  long(hms.minutes().count()), long(hms.seconds().count()));
    return out;
  }

  // A timed event of the fake calendar from `start` for an hour.
  static nlohmann::json timed(const std::string& id, const std::string& title, Ts start) {
    return {{"id", id},
            {"summary", title},
            {"etag", "\"" + id + "\""},
            {"start", {{"dateTime", rfc3339(start)}}},
            {"end", {{"dateTime", rfc3339(start + kHourMs)}}}};
  }

  void add_calendar(const std::string& id, bool primary,
                    const std::vector<std::uint32_t>& reminders = {}) {
    nlohmann::json entry = {{"id", id}, {"summary", "Cal " + id}, {"accessRole", "owner"}};
    if (primary) entry["primary"] = true;
    nlohmann::json list = nlohmann::json::array();
    for (auto m : reminders) list.push_back({{"method", "popup"}, {"minutes", m}});
    if (!reminders.empty()) entry["defaultReminders"] = list;
    google_.mailbox([&](::orvel::testing::FakeMailbox& box) { box.calendars.push_back(entry); });
  }
  void put_event(const std::string& calendar, nlohmann::json event) {
    google_.mailbox(
        [&](::orvel::testing::FakeMailbox& box) { box.put_event(calendar, std::move(event)); });
  }
  // A recurring series `id` of the fake calendar with one rule line, from `starts`, and its
  // occurrence `<id>_1` at `occurs`; stored again, both change.
  void put_series(const std::string& calendar, const std::string& id, const std::string& title,
                  const std::string& rule, Ts starts, Ts occurs) {
    auto master = timed(id, title, starts);
    master["recurrence"] = {rule};
    put_event(calendar, master);
    auto occurrence = timed(id + "_1", title, occurs);
    occurrence["recurringEventId"] = id;
    put_event(calendar, occurrence);
  }

  std::vector<CalendarRow> calendars() {
    auto rows = access().read([&](SyncTx& tx) { return tx.calendars(kAccount); });
    EXPECT_THAT(rows, IsOk());
    return rows.value_or(std::vector<CalendarRow>{});
  }
  std::optional<CalendarRow> calendar_named(const std::string& remote_id) {
    for (auto& row : calendars()) {
      if (row.remote_id == remote_id) return row;
    }
    return std::nullopt;
  }
  // The provider ids of the calendar's stored events, sorted.
  std::vector<std::string> event_ids(const std::string& remote_id) {
    std::vector<std::string> out;
    const auto row = calendar_named(remote_id);
    if (!row) return out;
    auto spans = access().read([&](SyncTx& tx) { return tx.event_spans(row->id); });
    EXPECT_THAT(spans, IsOk());
    for (const auto& span : spans.value_or(std::vector<EventSpan>{})) out.push_back(span.remote_id);
    std::ranges::sort(out);
    return out;
  }

  // One calendar step as the account loop runs it; whether it ran.
  bool step() { return polls_->run_step(kAccount, stop_); }

  std::shared_ptr<google::GoogleCalendar> calendar_provider_ =
      std::make_shared<google::GoogleCalendar>(client_);
  std::shared_ptr<google::PeopleProvider> people_ =
      std::make_shared<google::PeopleProvider>(client_);
  std::shared_ptr<TestHub> hub_ = std::make_shared<TestHub>(gmail_, calendar_provider_, people_);
  std::shared_ptr<CalendarChanges> changes_ = std::make_shared<CalendarChanges>();
  std::shared_ptr<calendar_poll::CalendarPoller> polls_ =
      std::make_shared<calendar_poll::CalendarPoller>([clock = clock_] {
        return calendar_poll::Mono{} + std::chrono::milliseconds(clock->now());
      });
  kernel::CancelToken stop_;
};

// The sync operations through the kernel's dispatcher, called as the front end, an MCP
// client or the system would call them; the engine over the fixture's store, the Gmail
// provider over the fake server.
class OpsTest : public EngineTest {
 protected:
  using Json = nlohmann::json;

  OpsTest() {
    point_at_fake(*client_, google_, std::make_shared<FetchTokens>(),
                  std::make_shared<FetchGate>());
    engine_ = engine::SyncEngine::builder(shared_store(), hub_, clock_).build();
  }

  // A mailbox connected through the engine's account write; its account id.
  AccountId connect(std::int64_t id, const std::string& address,
                    std::string_view scopes = kModifyScope) {
    const engine::Grant grant{id, address, scopes == kReadonlyScope, scopes != kReadonlyScope};
    auto row = engine_->register_connected(grant, scopes);
    EXPECT_TRUE(row.has_value());
    return row ? row->id : AccountId();
  }

  // Changes an account row through the sync store.
  template <class F>
  void edit_account(AccountId id, F change) {
    auto r = engine_->access().write([&](SyncTx& tx) -> Result<void> {
      ORVEL_TRY(auto row, tx.account(id));
      change(*row);
      return tx.put_account(*row);
    });
    ASSERT_TRUE(r.has_value());
  }

  kernel::Ctx context(bool with_engine = true) {
    auto b = kernel::Ctx::builder().clock(clock_);
    if (with_engine) b.provide<engine::SyncEngine>(engine_);
    for (const auto& provide : extra_) provide(b);
    return b.build();
  }

  kernel::Dispatcher dispatcher(bool with_engine = true) {
    kernel::Registry registry;
    ops::register_operations(registry);
    return kernel::Dispatcher(std::move(registry), context(with_engine), io_.get_executor());
  }

  // One call as the caller makes it; front-end commands carry a fresh idempotency key.
  kernel::OpResult call(const kernel::Dispatcher& d, const std::string& op, kernel::Caller caller,
                        Json input) {
    const auto* entry = d.registry().find(op);
    if (caller.kind == kernel::CallerKind::kUi && entry &&
        entry->spec.kind == kernel::OpKind::kCommand) {
      return ::orvel::testing::run(
          io_, d.call_keyed(op, std::move(caller), std::move(input), "k" + std::to_string(++key_)));
    }
    return ::orvel::testing::run(io_, d.call(op, std::move(caller), std::move(input)));
  }
  kernel::OpResult call(const std::string& op, kernel::Caller caller, Json input) {
    auto d = dispatcher();
    return call(d, op, std::move(caller), std::move(input));
  }
  kernel::OpResult ui(const std::string& op, Json input) {
    return call(op, kernel::Caller::ui("main"), std::move(input));
  }
  static kernel::Caller mcp(std::vector<AccountId> accounts) {
    return kernel::Caller::mcp(7, {kernel::Scope::kRead}, std::move(accounts));
  }

  static ApiError api(ErrorCode code, std::string message) {
    return ApiError(code, std::move(message));
  }

  asio::io_context io_;
  ::orvel::testing::FakeGoogle google_;
  std::shared_ptr<google::GoogleClient> client_ = std::make_shared<google::GoogleClient>();
  std::shared_ptr<TestHub> hub_ =
      std::make_shared<TestHub>(std::make_shared<google::GmailProvider>(client_, true));
  std::shared_ptr<engine::SyncEngine> engine_;
  // Further services of the call context.
  std::vector<std::function<void(kernel::CtxBuilder&)>> extra_;
  int key_ = 0;
};

}  // namespace orvel::sync::testing
