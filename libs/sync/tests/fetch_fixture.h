// The fixture of the fetch and history step tests: the sync store over a real database, the fake
// Google server on loopback with the Gmail provider over it (fast back-off, a counting token
// source), and a step host that serves them. Its message apply records the batches it is
// given (the source each was applied under) and hands them to a real engine over the same
// store and provider.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fixture.h"
#include "orvel/base/expected.h"
#include "orvel/google/client.h"
#include "orvel/google/gmail.h"
#include "orvel/google/providers.h"
#include "orvel/kernel/clock.h"
#include "orvel/kernel/provider.h"
#include "orvel/kernel/provider_hub.h"
#include "orvel/sync/batch_fetch.h"
#include "orvel/sync/engine.h"
#include "orvel/sync/failures.h"
#include "orvel/sync/phases.h"
#include "orvel/sync/probe.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/fake_google.h"

namespace orvel::sync::testing {

class FetchTokens final : public google::TokenSource {
 public:
  // The number in the token changes only on a forced refresh: the first plain call gives
  // "token-0", a forced one "token-1", and later plain calls repeat "token-1". The lock is held to
  // the end of the coroutine, which works because nothing in between suspends.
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
  // Grants at once, without waiting or refusing, and keeps only the priority of the request. The
  // permit is a non-null pointer to an int of 0, not an empty pointer.
  asio::awaitable<std::expected<google::Permit, google::AcquireError>> acquire(
      google::Priority priority, google::ApiMethod, google::MessageFormat,
      std::vector<std::uint32_t>) override {
    std::lock_guard lock(mutex);
    lanes.push_back(priority);
    co_return std::make_shared<int>(0);
  }
  // Only records the requested pause; later acquires are still granted immediately.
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
  // Owns its text, because the source arrives as a view that need not outlive the call.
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
      kernel::AccountKey) override {
    // Counted before the hook runs, so the first lookup calls on_mail with 1. The hook finishes
    // before the provider is returned, which lets a test change state between two lookups.
    ++mail_calls;
    if (on_mail) on_mail(mail_calls);
    return mail_;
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

 private:
  std::shared_ptr<kernel::provider::MailProvider> mail_;
};

class FetchTest : public SyncStoreTest, public phases::StepHost {
 protected:
  static constexpr AccountId kAccount{1};

  // The members are already built when this body runs, so it fills in the client object that
  // gmail_ was constructed with. The endpoints are set before the transport, which is derived from
  // them.
  FetchTest() {
    seed_account(kAccount.value());
    client_->endpoints = google::Endpoints::at(google_.base_url());
    client_->transport = *google::GoogleTransport::for_endpoints(client_->endpoints, false);
    client_->tokens = tokens_;
    client_->gate = gate_;
    client_->base_delay_ms = 1;
    client_->max_delay_ms = 5;
    client_->max_retry_after_ms = 50;
    client_->timeout_ms = 5000;
  }

  // StepHost.
  engine::StoreAccess& access() override { return access_; }
  // Hands out gmail_ directly, so these lookups do not count in the mail_calls of the engine's
  // hub.
  Result<std::shared_ptr<phases::MailProvider>> mail(AccountId) override { return gmail_; }
  Ts now() override { return now_; }
  std::uint64_t fetch_batch(AccountId) override { return batch_; }
  // The batch is recorded before the engine sees it, so applied_ also holds batches whose apply
  // then fails; the engine's error goes back to the step.
  Result<void> apply_fetched(AccountId account, const phases::Fetched& batch,
                             std::string_view source) override {
    AppliedBatch seen{std::string(source), {}, batch.generation, batch.format};
    for (const auto& item : batch.items) {
      if (const auto* m = std::get_if<kernel::provider::RemoteMessage>(&item)) {
        seen.ids.push_back(m->id);
      } else {
        // Failures are listed by bare id, so message m1 and failed m2 give {"m1", "m2"}; ids_of is
        // the helper that tells them apart.
        seen.ids.push_back(std::get<kernel::provider::FetchFailure>(item).id);
      }
    }
    applied_.push_back(std::move(seen));
    ORVEL_TRY_VOID(
        fetch_engine_->apply_fetched(account, batch.items, batch.generation, batch.format, source));
    return {};
  }
  // Answers from the fixture's own book_, which lives for the whole test and is separate from
  // fetch_engine_.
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
    // The conversation comes first because the row needs its id. Its "t-" prefix matches
    // add_remote, so "m1" lands in thread "t-m1" on both sides.
    auto id = access().write([&](SyncTx& tx) -> Result<MessageId> {
      ORVEL_TRY(auto thread, tx.conversation(kAccount, "t-" + remote_id));
      MessageRow row = stub_row(thread, remote_id);
      row.body_state = state;
      return tx.insert_message(row);
    });
    EXPECT_TRUE(id.has_value());
    return id.value_or(MessageId{});
  }
  // A message that is not stored gives nullopt without failing the test; a failed read also gives
  // nullopt but records a failure.
  std::optional<MessageRow> message(const std::string& remote_id) {
    auto row = access().read([&](SyncTx& tx) { return tx.message_by_remote(kAccount, remote_id); });
    EXPECT_TRUE(row.has_value());
    return row ? *row : std::nullopt;
  }
  // The provider ids of the message's labels, in label id order.
  std::vector<std::string> labels_of(const std::string& remote_id) {
    auto names = access().read([&](SyncTx& tx) -> Result<std::vector<std::string>> {
      std::vector<std::string> out;
      ORVEL_TRY(auto row, tx.message_by_remote(kAccount, remote_id));
      // An unknown message gives an empty list, the same as a message without labels, so check
      // message() where the difference matters.
      if (!row) return out;
      ORVEL_TRY(auto ids, tx.message_labels(row->id));
      ORVEL_TRY(auto rows, tx.labels(kAccount));
      // Looping over the message's ids on the outside keeps their order. An id with no matching
      // label row is left out silently.
      for (LabelId id : ids) {
        for (const auto& label : rows) {
          if (label.id == id) out.push_back(label.remote_id);
        }
      }
      return out;
    });
    EXPECT_TRUE(names.has_value());
    return names.value_or(std::vector<std::string>{});
  }
  std::optional<CursorRow> cursor() {
    auto row = access().read([&](SyncTx& tx) { return tx.cursor(kAccount); });
    EXPECT_TRUE(row.has_value());
    return row ? *row : std::nullopt;
  }
  void put_cursor(const CursorRow& row) {
    // A failed assertion here returns only from this helper; the calling test carries on unless it
    // checks for fatal failures.
    ASSERT_TRUE(access().write([&](SyncTx& tx) { return tx.put_cursor(row); }).has_value());
  }
  // A mailbox message whose raw text has a subject.
  void add_remote(const std::string& id, std::vector<std::string> labels = {"INBOX"}) {
    google_.mailbox([&](::orvel::testing::FakeMailbox& box) {
      // Every message gets the same date, about 1157 days before now_, so tests that depend on
      // differing ages need another way to add mail.
      box.add_message({.id = id,
                       .thread_id = "t-" + id,
                       .label_ids = std::move(labels),
                       .raw = ::orvel::testing::FakeMailbox::make_raw(
                           {{"From", "a@example.com"}, {"Subject", "About " + id}}),
                       .internal_date = 1'700'000'000'000});
    });
  }
  // Marks failures with "!": message m1 and failed m2 give {"m1", "!m2"}, in batch order.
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
  // Must stay declared after client_, since members are initialised in declaration order.
  std::shared_ptr<google::GmailProvider> gmail_ =
      std::make_shared<google::GmailProvider>(client_, true);
  // The deleter does nothing because the base fixture owns the store. The base is built before
  // these members and destroyed after them, so the pointer stays valid throughout.
  engine::StoreAccess access_{std::shared_ptr<SyncStore>(&store(), [](SyncStore*) {}),
                              std::make_shared<HookHost>(), std::nullopt};
  engine::FailureBook book_;
  // The engine whose ingest applies what the steps fetched.
  std::shared_ptr<engine::SyncEngine> fetch_engine_ =
      engine::SyncEngine::builder(std::shared_ptr<SyncStore>(&store(), [](SyncStore*) {}),
                                  std::make_shared<LoopbackGmailHub>(gmail_),
                                  std::make_shared<kernel::ManualClock>(1'800'000'000'000))
          .build();
  std::vector<AppliedBatch> applied_;
  // Starts equal to the engine's manual clock but is not tied to it: changing now_ moves the time
  // the steps see, not the engine's.
  Ts now_ = 1'800'000'000'000;
  std::uint64_t batch_ = 50;
};

}  // namespace orvel::sync::testing
