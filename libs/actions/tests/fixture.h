// The actions tests' fixture: a real encrypted database filled through the sync store
// (accounts with their system labels, conversations, messages and their provider labels),
// the kernel's timer host over it, an effect registry, and the actions service; applies and
// undoes run as store write jobs.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/actions/actions.h"
#include "orvel/actions/selection.h"
#include "orvel/actions/states.h"
#include "orvel/actions/write_job.h"
#include "orvel/kernel/event_bus.h"
#include "orvel/kernel/kernel.h"
#include "orvel/testing/mailbox_rows.h"
#include "orvel/testing/sync_fixture.h"

namespace orvel::actions::testing {

using contract::actions::ActionRequest;
using contract::actions::ActionResult;
using contract::error::ErrorCode;
using ::orvel::testing::IsOk;
namespace kind = contract::actions::kind;
namespace target = contract::actions::target;

// One message as a test writes it.
struct Letter {
  std::int64_t account = 1;
  std::string thread = "t";
  std::int64_t at = 1;  // sent and internal time
  bool outgoing = false;
  std::vector<std::string> labels = {"INBOX"};  // provider label ids of the account
  std::string from = "ann@example.com";
};

inline ::testing::Matcher<const ApiError&> ApiErrorIs(ErrorCode code, std::string message) {
  return ::testing::AllOf(::testing::Field(&ApiError::code, code),
                          ::testing::Field(&ApiError::message, message));
}

class ActionsTest : public sync::testing::SyncRowsTest {
 protected:
  static constexpr std::int64_t kNow = 1'800'000'000'000;

  ActionsTest() : ActionsTest(std::make_shared<kernel::ManualClock>(kNow)) {}
  // Write transactions take their time from the test's clock.
  explicit ActionsTest(std::shared_ptr<kernel::ManualClock> clock)
      : SyncRowsTest(false, store::kDefaultBusyTimeout, [clock] { return clock->now(); }),
        clock_(std::move(clock)) {
    kernel_ = kernel::Kernel::sqlite(db(), clock_, bus_, io_.get_executor());
    deps_.effects = registry_;
    deps_.timers = kernel_.due;
    deps_.clock = clock_;
  }

  Actions& actions() {
    if (!actions_) actions_ = std::make_shared<Actions>(deps_);
    return *actions_;
  }

  // An account with its context group and the system labels.
  void add_account(std::int64_t id, bool writable = true) {
    auto r = write([&](sync::SyncTx& tx) {
      return sync::testing::put_account(tx, {.id = id, .writable = writable});
    });
    ASSERT_TRUE(r.has_value()) << sync::to_text(r.error());
  }

  std::int64_t add_label(std::int64_t account, const std::string& name) {
    std::int64_t id = 0;
    auto r = write([&](sync::SyncTx& tx) -> sync::Result<void> {
      ORVEL_TRY(auto made, sync::testing::put_label(tx, sync::AccountId(account), name, "user"));
      id = made.value();
      return {};
    });
    EXPECT_TRUE(r.has_value()) << sync::to_text(r.error());
    return id;
  }

  // The message and its conversation.
  std::pair<std::int64_t, std::int64_t> mail(const Letter& m) {
    std::int64_t message = 0;
    std::int64_t conversation = 0;
    auto r = write([&](sync::SyncTx& tx) -> sync::Result<void> {
      ORVEL_TRY(auto thread, tx.conversation(sync::AccountId(m.account), m.thread));
      auto row =
          message_row(sync::AccountId(m.account), thread,
                      m.thread + "/" + std::to_string(m.at) + "/" + std::to_string(next_remote_++));
      row.sent_at = m.at;
      row.internal_at = m.at;
      row.is_outgoing = m.outgoing;
      ORVEL_TRY(row.from_participant, tx.sender_participant(m.from, std::nullopt));
      ORVEL_TRY(auto id, tx.insert_message(row));
      ORVEL_TRY(auto labels, sync::testing::label_ids(tx, sync::AccountId(m.account), m.labels));
      ORVEL_TRY_VOID(tx.set_message_labels(id, labels));
      tx.touch_conversation(thread);
      message = id.value();
      conversation = thread.value();
      return {};
    });
    EXPECT_TRUE(r.has_value()) << sync::to_text(r.error());
    return {message, conversation};
  }

  // Sets the provider's labels of a message as a sync observation would.
  void observe_labels(std::int64_t message, std::int64_t account,
                      const std::vector<std::string>& remote_ids) {
    auto r = write([&](sync::SyncTx& tx) -> sync::Result<void> {
      ORVEL_TRY(auto labels, sync::testing::label_ids(tx, sync::AccountId(account), remote_ids));
      return tx.set_message_labels(sync::MessageId(message), labels);
    });
    ASSERT_TRUE(r.has_value()) << sync::to_text(r.error());
  }

  Result<ActionResult> apply(const ActionRequest& request,
                             const kernel::Caller& caller = kernel::Caller::ui("main"),
                             const kernel::ApplyOptions& options = {}) {
    return write_job(db(), [&](store::WriteTx& tx) {
      return actions().apply_with(tx, caller, request, options);
    });
  }
  Result<contract::actions::UndoResult> undo(
      const contract::ids::ActionId& id,
      const kernel::Caller& caller = kernel::Caller::ui("main")) {
    return write_job(db(), [&](store::WriteTx& tx) { return actions().undo(tx, caller, id); });
  }

  static ActionRequest on_threads(contract::actions::ActionKind k,
                                  std::vector<std::int64_t> threads) {
    ActionRequest r;
    r.kind = std::move(k);
    target::Threads t;
    for (auto id : threads) t.thread_ids.emplace_back(id);
    r.target = std::move(t);
    return r;
  }
  static ActionRequest on_messages(contract::actions::ActionKind k,
                                   std::vector<std::int64_t> messages) {
    ActionRequest r;
    r.kind = std::move(k);
    target::Messages t;
    for (auto id : messages) t.message_ids.emplace_back(id);
    r.target = std::move(t);
    return r;
  }

  // The column's value as JSON (null when unset).
  nlohmann::json state(std::int64_t conversation, states::Col col) {
    auto v = db().read(
        [&](const store::Connection& c) -> std::expected<nlohmann::json, store::StoreError> {
          auto got = states::get(c, conversation, col);
          if (!got) return std::unexpected(store::StoreError::query(got.error().message));
          return *got;
        });
    EXPECT_TRUE(v.has_value());
    return v.value_or(nullptr);
  }
  // The due time of a timer, -1 when there is none.
  std::int64_t timer(std::string_view kind, std::int64_t conversation) {
    return count("SELECT due_at FROM scheduled_job WHERE kind = '" + std::string(kind) +
                 "' AND target = '" + std::to_string(conversation) + "'");
  }
  // The wished presence of a label (-1: no intent row).
  std::int64_t wish(std::int64_t message, std::string_view remote, std::int64_t account = 1) {
    return count(
        "SELECT i.desired FROM label_intent i JOIN label l ON l.id = i.label_id "
        "WHERE i.message_id = " +
        std::to_string(message) + " AND l.remote_id = '" + std::string(remote) +
        "' AND l.account_id = " + std::to_string(account));
  }

  std::shared_ptr<kernel::ManualClock> clock_;
  std::shared_ptr<kernel::EffectRegistry> registry_ = std::make_shared<kernel::EffectRegistry>();
  ActionsDeps deps_;

 protected:
  asio::io_context io_;
  kernel::EventBus bus_;
  kernel::Kernel kernel_;
  std::shared_ptr<Actions> actions_;

 private:
  int next_remote_ = 0;
};

}  // namespace orvel::actions::testing
