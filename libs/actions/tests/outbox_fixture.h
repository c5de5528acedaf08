// The outbox tests' fixture: the actions fixture with the drafts port over the real draft
// table, the fake Google server on loopback with the Gmail provider over it, a provider hub
// whose account can be made read-only or in need of re-authentication, a recording
// notifier, outcome hooks, and the kernel context the send worker and the timers read.
#pragma once

#include <mutex>

#include "fixture.h"
#include "orvel/actions/due.h"
#include "orvel/actions/notify.h"
#include "orvel/actions/outbox.h"
#include "orvel/actions/outbox_jobs.h"
#include "orvel/actions/send_worker.h"
#include "orvel/kernel/mail_ingest.h"
#include "orvel/testing/recording_shell.h"
#include "orvel/testing/test_drafts.h"

namespace orvel::actions::testing {

using outbox::OutboxId;
using outbox::OutboxRow;
using outbox::SendState;

class OutboxHub final : public kernel::ProviderHub {
 public:
  OutboxHub(std::shared_ptr<kernel::provider::MailProvider> writable,
            std::shared_ptr<kernel::provider::MailProvider> read_only)
      : writable_(std::move(writable)), read_only_(std::move(read_only)) {}
  std::expected<std::shared_ptr<kernel::provider::MailProvider>, ApiError> mail(
      kernel::AccountKey) override {
    std::lock_guard lock(mutex_);
    if (turn_read_only_ >= 0 && turn_read_only_-- == 0) read_only = true;
    if (refuse) return std::unexpected(*refuse);
    return read_only ? read_only_ : writable_;
  }
  std::expected<std::shared_ptr<kernel::provider::CalendarProvider>, ApiError> calendar(
      kernel::AccountKey) override {
    std::lock_guard lock(mutex_);
    if (!calendar_) return std::unexpected(ApiError{});
    return calendar_;
  }
  std::expected<std::shared_ptr<kernel::provider::ContactsProvider>, ApiError> contacts(
      kernel::AccountKey) override {
    return std::unexpected(ApiError{});
  }
  std::optional<kernel::ProviderUsage> usage(kernel::AccountKey) override { return std::nullopt; }

  void set_calendar(std::shared_ptr<kernel::provider::CalendarProvider> calendar) {
    std::lock_guard lock(mutex_);
    calendar_ = std::move(calendar);
  }
  void set(std::optional<ApiError> refusal, bool ro) {
    std::lock_guard lock(mutex_);
    refuse = std::move(refusal);
    read_only = ro;
  }
  // The account turns read-only once `calls` more providers were handed out (between the
  // claim's check and the send, say).
  void read_only_after(int calls) {
    std::lock_guard lock(mutex_);
    turn_read_only_ = calls;
  }

 private:
  std::mutex mutex_;
  std::optional<ApiError> refuse;
  bool read_only = false;
  int turn_read_only_ = -1;
  std::shared_ptr<kernel::provider::MailProvider> writable_;
  std::shared_ptr<kernel::provider::MailProvider> read_only_;
  std::shared_ptr<kernel::provider::CalendarProvider> calendar_;
};

using ::orvel::testing::RecordingNotifier;

// A listener of sent mail that writes a row and can be made to fail after it.
class FailingHook final : public kernel::OutcomeHooks {
 public:
  std::expected<void, ApiError> on_sent(store::WriteTx& tx, kernel::OutboxId,
                                        std::optional<kernel::MessageId>) override {
    (void)tx.conn().exec("INSERT INTO meta(key, value) VALUES('hooked', 'yes')");
    if (fail) return std::unexpected(ApiError(ErrorCode::kInternal, "hook broke"));
    return {};
  }
  std::expected<void, ApiError> on_track_expired(store::WriteTx&, kernel::ThreadId) override {
    if (fail) return std::unexpected(ApiError(ErrorCode::kInternal, "hook broke"));
    return {};
  }
  bool fail = false;
};

class OutboxTest : public ActionsTest {
 protected:
  static constexpr const char* kSendPath = "POST /gmail/v1/users/me/messages/send";

  OutboxTest() {
    add_account(1);
    sync::testing::point_at_fake(*client_, google_, tokens_, gate_);
    drafts_ = std::make_shared<::orvel::testing::TestDrafts>(db());
    hooks_->add("test", hook_);
    deps_.drafts = drafts_;
    deps_.approvals = kernel_.approvals;
    deps_.outcome_hooks = hooks_;
  }

  kernel::Ctx& ctx() {
    if (!ctx_) {
      actions();
      auto builder = kernel::Ctx::builder();
      builder.clock(clock_)
          .bus(bus_)
          .provide<store::Db>(std::make_shared<store::Db>(db()))
          .provide<Actions>(actions_)
          .provide<kernel::ProviderHub>(hub_)
          .provide<kernel::Notifier>(notifier_);
      if (ingest_) builder.provide<kernel::MailIngestApi>(ingest_);
      ctx_ = builder.build();
    }
    return *ctx_;
  }
  outbox::Services services() { return outbox::clone_services(actions()); }

  contract::ids::DraftId draft(::orvel::testing::TestDraft d = {}) { return drafts_->insert(d); }

  // An approved outside send of the draft's frozen payload, asked by `caller` for account 1.
  std::optional<contract::ids::ApprovalId> approved_send(const contract::ids::DraftId& d,
                                                         const kernel::Caller& caller) {
    const auto& frozen = drafts_->prepare(d);
    kernel::ApprovalRequest ask;
    ask.caller = caller;
    ask.kind = kernel::ApprovalKind::kMcpSend;
    ask.account_id = contract::ids::AccountId(1);
    ask.summary = kernel::SendSummary{d, 1, contract::ids::AccountId(1), {}, "Hello"};
    ask.payload_hash = kernel::approval::sha256(frozen.mime);
    ask.expires_at = kNow + 3'600'000;
    auto id =
        write_job(db(), [&](store::WriteTx& tx) { return kernel_.approvals->request(tx, ask); });
    EXPECT_THAT(id, IsOk());
    if (!id) return std::nullopt;
    exec("UPDATE approval SET state = 'approved' WHERE id = '" + id->to_string() + "'");
    return *id;
  }

  static ActionRequest send_request(const contract::ids::DraftId& d, std::uint32_t rev = 1) {
    return ActionRequest{kind::Send{d, rev}, target::Draft{d}};
  }

  // Applies the send and answers its row.
  OutboxRow send(const contract::ids::DraftId& d) {
    auto applied = apply(send_request(d));
    EXPECT_THAT(applied, IsOk());
    if (!applied) return {};
    auto r = by_action(applied->action_id);
    EXPECT_TRUE(r.has_value());
    return r.value_or(OutboxRow{});
  }

  std::optional<OutboxRow> by_action(const contract::ids::ActionId& a) {
    auto r = db().read([&](const store::Connection& c)
                           -> std::expected<std::optional<OutboxRow>, store::StoreError> {
      auto got = outbox::by_action(c, a);
      if (!got) return std::unexpected(store::StoreError::query(got.error().message));
      return *got;
    });
    return r ? *r : std::nullopt;
  }
  OutboxRow row(const OutboxId& id) {
    auto r = outbox::load_row_for_due(db(), id);
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : OutboxRow{};
  }
  // The item as the outbox reads it for its operations, or the read's error.
  std::expected<outbox::OutboxItem, store::StoreError> item_of(const OutboxId& id) {
    return db().read(
        [&](const store::Connection& c) -> std::expected<outbox::OutboxItem, store::StoreError> {
          auto got = outbox::item(c, row(id));
          if (!got) return std::unexpected(store::StoreError::query(got.error().message));
          return *got;
        });
  }
  using ActionsTest::state;
  SendState state(const OutboxId& id) { return row(id).state; }

  // The due time of the outbox timer of that kind, -1 when there is none.
  std::int64_t due(std::string_view kind, const OutboxId& id) {
    return count("SELECT due_at FROM scheduled_job WHERE kind = '" + std::string(kind) +
                 "' AND target = '" + id.to_string() + "'");
  }
  void set_state(const OutboxId& id, std::string_view state) {
    exec("UPDATE outbox SET state = '" + std::string(state) + "' WHERE id = '" + id.to_string() +
         "'");
  }
  std::string text(const std::string& sql) {
    auto v = db().read([&](const store::Connection& c) { return c.query_text(sql); });
    return v && *v ? **v : std::string("-");
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return ::orvel::testing::run(std::move(task));
  }
  Result<void> dispatch(const OutboxId& id) { return run(outbox::dispatch(ctx(), id)); }
  // Fires the timer as the timer loop does, which consumes it first.
  Result<void> fire(kernel::DueKind kind, const std::string& target) {
    exec("DELETE FROM scheduled_job WHERE kind = '" + std::string(kernel::to_text(kind)) +
         "' AND target = '" + target + "'");
    return run(ActionsDue{}.fire(ctx(), kind, target, 0));
  }
  // Moves the clock to the row's send time and dispatches it.
  Result<void> dispatch_due(const OutboxId& id) {
    clock_->set(std::max(clock_->now(), row(id).send_at));
    return dispatch(id);
  }

  ::orvel::testing::FakeGoogle google_;
  std::shared_ptr<sync::testing::FetchTokens> tokens_ =
      std::make_shared<sync::testing::FetchTokens>();
  std::shared_ptr<sync::testing::FetchGate> gate_ = std::make_shared<sync::testing::FetchGate>();
  std::shared_ptr<google::GoogleClient> client_ = std::make_shared<google::GoogleClient>();
  std::shared_ptr<OutboxHub> hub_ =
      std::make_shared<OutboxHub>(std::make_shared<google::GmailProvider>(client_, true),
                                  std::make_shared<google::GmailProvider>(client_, false));
  std::shared_ptr<::orvel::testing::TestDrafts> drafts_;
  std::shared_ptr<RecordingNotifier> notifier_ = std::make_shared<RecordingNotifier>();
  std::shared_ptr<FailingHook> hook_ = std::make_shared<FailingHook>();
  std::shared_ptr<kernel::OutcomeHookRegistry> hooks_ =
      std::make_shared<kernel::OutcomeHookRegistry>();
  // The fetch of sent mail; none unless a test sets it before the context is first built.
  std::shared_ptr<kernel::MailIngestApi> ingest_;
  std::optional<kernel::Ctx> ctx_;
};

}  // namespace orvel::actions::testing
