// The actions tests' fixtures, over a real encrypted database filled through the sync store.
// ActionsTest: accounts with their system labels, conversations, messages and their provider
// labels, the kernel's timer host, an effect registry and the actions service; applies and
// undoes run as store write jobs. MailboxTest: the mailbox the selection reads (copies of one
// message in several mailboxes, drafts, custom views), with reads run as store jobs.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/actions/actions.h"
#include "orvel/actions/selection.h"
#include "orvel/actions/states.h"
#include "orvel/actions/write_job.h"
#include "orvel/kernel/event_bus.h"
#include "orvel/kernel/kernel.h"
#include "orvel/store/db.h"
#include "orvel/store/write_tx.h"
#include "orvel/testing/api_error.h"
#include "orvel/testing/mailbox_rows.h"
#include "orvel/testing/sync_fixture.h"

namespace orvel::actions::testing {

using contract::actions::ActionRequest;
using contract::actions::ActionResult;
using contract::error::ErrorCode;
using ::orvel::testing::ErrorIs;
using ::orvel::testing::IsOk;
using ::orvel::testing::IsOkAndHolds;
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

using ::orvel::testing::ApiErrorIs;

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

// One message as a test writes it.
struct Mail {
  std::int64_t account = 1;
  std::string thread = "t";
  std::int64_t at = 1'000;  // sent and internal time
  bool outgoing = false;
  bool inbox = true;
  std::optional<std::int64_t> logical;  // copies of one message across mailboxes share it
  std::string from = "someone@example.com";
};

class MailboxTest : public sync::testing::SyncRowsTest {
 protected:
  static constexpr std::int64_t kNow = 1'800'000'000'000;

  // A writable account with its own context group and the system labels.
  void add_account(std::int64_t id) {
    auto r = write([&](sync::SyncTx& tx) {
      return sync::testing::put_account(
          tx,
          {.id = id,
           .labels = {
               {"INBOX", "system"}, {"SENT", "system"}, {"TRASH", "system"}, {"SPAM", "system"}}});
    });
    ASSERT_TRUE(r.has_value()) << sync::to_text(r.error());
  }

  void read_only(std::int64_t account) {
    exec("UPDATE account SET can_write = 0 WHERE id = " + std::to_string(account));
  }
  void removing(std::int64_t account) {
    exec("UPDATE account SET status = 'removing' WHERE id = " + std::to_string(account));
  }

  // The message and its conversation.
  std::pair<std::int64_t, std::int64_t> mail(const Mail& m) {
    std::pair<std::int64_t, std::int64_t> out;
    auto r = write([&](sync::SyncTx& tx) -> sync::Result<void> {
      ORVEL_TRY(out, put_mail(tx, m));
      return {};
    });
    EXPECT_TRUE(r.has_value()) << sync::to_text(r.error());
    return out;
  }

  // `count` conversations of one message each in one sync transaction, the newest first
  // among equal times by id; their conversation ids in creation order.
  std::vector<std::int64_t> many(std::int64_t account, int count, const std::string& prefix) {
    std::vector<std::int64_t> threads;
    auto r = write([&](sync::SyncTx& tx) -> sync::Result<void> {
      for (int i = 0; i < count; ++i) {
        Mail m{account, prefix + std::to_string(i), 1'000 + i};
        ORVEL_TRY(auto made, put_mail(tx, m));
        threads.push_back(made.second);
      }
      return {};
    });
    EXPECT_TRUE(r.has_value()) << sync::to_text(r.error());
    return threads;
  }

  // The message's full-text row: its body and the stemmed forms of its words.
  void index_text(std::int64_t message, const std::string& body, const std::string& stems) {
    auto r = write([&](sync::SyncTx& tx) -> sync::Result<void> {
      return tx.fts_put(sync::MessageId(message), {"", "", body, stems, ""});
    });
    ASSERT_TRUE(r.has_value()) << sync::to_text(r.error());
  }

  void tombstone(std::int64_t message, std::int64_t conversation) {
    exec_touching("UPDATE message SET deleted_at = 5 WHERE id = " + std::to_string(message),
                  conversation);
  }

  // A draft of the account, as compose would store it; its id.
  std::string add_draft(std::int64_t account) {
    static int serial = 0;
    char id[40];
    std::snprintf(id, sizeof id, "0190a000-0000-7000-8000-%012d", ++serial);
    exec(
        "INSERT INTO draft(id, account_id, kind, to_json, cc_json, bcc_json, doc_json, "
        "doc_version, attachments_json, origin, state, remote_state, local_rev, updated_at) "
        "VALUES ('" +
        std::string(id) + "', " + std::to_string(account) +
        ", 'new', '[]', '[]', '[]', '{}', 1, '[]', 'user', 'editing', 'local_only', 1, 0)");
    return id;
  }

  std::int64_t label_id(std::int64_t account, const std::string& remote) {
    return count("SELECT id FROM label WHERE account_id = " + std::to_string(account) +
                 " AND remote_id = '" + remote + "'");
  }

  // A custom rule view; its id.
  std::int64_t add_rule_view(const std::string& rule) {
    exec(
        "INSERT INTO view_def(kind, name, ord, visible, rule, created_at) VALUES ('rule', "
        "'mine', 100, 1, '" +
        rule + "', 0)");
    return count("SELECT MAX(id) FROM view_def");
  }

  void exec_touching(const std::string& sql, std::int64_t conversation) {
    auto r = db().write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      ORVEL_TRY_VOID(tx.conn().exec(sql));
      tx.touch_conversation(conversation);
      return {};
    });
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }

  // Runs `f` over a reader connection as one read job.
  template <class F>
  auto query(F&& f) {
    return reading(std::forward<F>(f));
  }

 private:
  std::map<std::int64_t, std::int64_t> logical_ids_;  // the test's key to the stored id

  sync::Result<std::pair<std::int64_t, std::int64_t>> put_mail(sync::SyncTx& tx, const Mail& m) {
    ORVEL_TRY(auto conversation, tx.conversation(sync::AccountId(m.account), m.thread));
    auto row = message_row(sync::AccountId(m.account), conversation,
                           m.thread + "/" + std::to_string(m.at) + "/" + m.from);
    row.sent_at = m.at;
    row.internal_at = m.at;
    row.is_outgoing = m.outgoing;
    ORVEL_TRY(row.from_participant, tx.sender_participant(m.from, std::nullopt));
    if (m.logical) {
      auto known = logical_ids_.find(*m.logical);
      if (known == logical_ids_.end()) {
        ORVEL_TRY(auto made, tx.put_logical({0, "rfc" + std::to_string(*m.logical), std::nullopt, 0,
                                             std::nullopt, std::nullopt, std::nullopt}));
        known = logical_ids_.emplace(*m.logical, made).first;
      }
      row.logical_id = known->second;
    }
    ORVEL_TRY(auto id, tx.insert_message(row));
    std::vector<std::string> wanted;
    if (m.outgoing)
      wanted.emplace_back("SENT");
    else if (m.inbox)
      wanted.emplace_back("INBOX");
    ORVEL_TRY(auto labels, sync::testing::label_ids(tx, sync::AccountId(m.account), wanted));
    ORVEL_TRY_VOID(tx.set_message_labels(id, labels));
    tx.touch_conversation(conversation);
    return std::pair{id.value(), conversation.value()};
  }
};

}  // namespace orvel::actions::testing
