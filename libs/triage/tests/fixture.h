// The triage tests' fixture: a real encrypted database filled through the sync store
// (accounts with their system labels, conversations, messages with senders, recipients,
// bodies and labels), classification rows, settings, and the kernel's job host over it.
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

#include "orvel/kernel/event_bus.h"
#include "orvel/kernel/kernel.h"
#include "orvel/store/connection.h"
#include "orvel/testing/api_error.h"
#include "orvel/testing/mailbox_rows.h"
#include "orvel/testing/sync_fixture.h"
#include "orvel/triage/db.h"

namespace orvel::triage::testing {

using ::orvel::testing::IsOk;

// One message as a test writes it.
struct Letter {
  std::int64_t account = 1;
  std::string thread = "t";
  std::int64_t at = 1;  // sent and internal time
  bool outgoing = false;
  std::vector<std::string> labels = {"INBOX"};  // provider label ids of the account
  std::optional<std::string> from = "ann@example.com";
  std::optional<std::string> from_name;
  std::string subject = "Hello";
  std::string snippet;
  std::optional<std::string> list_id;
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::vector<std::string> bcc;
  std::optional<std::string> text;         // plain body text
  std::optional<std::string> quote_spans;  // the body's quote spans as JSON
};

// A letter's stored ids.
struct Stored {
  std::int64_t message = 0;
  std::int64_t conversation = 0;
};

using ::orvel::testing::ApiErrorIs;

class TriageTest : public sync::testing::SyncRowsTest {
 protected:
  static constexpr std::int64_t kNow = 1'800'000'000'000;
  static constexpr std::int64_t kDay = 86'400'000;

  TriageTest() : TriageTest(std::make_shared<kernel::ManualClock>(kNow)) {}
  explicit TriageTest(std::shared_ptr<kernel::ManualClock> clock)
      : SyncRowsTest(false, store::kDefaultBusyTimeout, [clock] { return clock->now(); }),
        clock_(std::move(clock)) {
    kernel_ = kernel::Kernel::sqlite(db(), clock_, bus_, io_.get_executor());
  }

  // An account with its context group and the system labels.
  void add_account(std::int64_t id, bool writable = true) {
    auto labels = sync::testing::system_labels();
    labels.emplace_back("DRAFT", "draft");
    auto r = write([&](sync::SyncTx& tx) {
      return sync::testing::put_account(tx, {.id = id, .writable = writable, .labels = labels});
    });
    ASSERT_TRUE(r.has_value()) << sync::to_text(r.error());
  }

  Stored mail(const Letter& m) {
    auto many = mails({m});
    return many.empty() ? Stored{} : many.front();
  }

  // The letters in one write, in order.
  std::vector<Stored> mails(const std::vector<Letter>& letters) {
    std::vector<Stored> out;
    auto r = write([&](sync::SyncTx& tx) -> sync::Result<void> {
      for (const Letter& m : letters) {
        ORVEL_TRY(auto one, put_letter(tx, m));
        out.push_back(one);
      }
      return {};
    });
    EXPECT_TRUE(r.has_value()) << sync::to_text(r.error());
    if (!r) out.assign(letters.size(), Stored{});
    return out;
  }

  sync::Result<Stored> put_letter(sync::SyncTx& tx, const Letter& m) {
    ORVEL_TRY(auto thread, tx.conversation(sync::AccountId(m.account), m.thread));
    auto row = message_row(sync::AccountId(m.account), thread,
                           m.thread + "/" + std::to_string(next_remote_++));
    row.sent_at = m.at;
    row.internal_at = m.at;
    row.is_outgoing = m.outgoing;
    row.subject = m.subject;
    row.snippet = m.snippet;
    row.list_id = m.list_id;
    row.from_name = m.from_name;
    if (m.from) {
      ORVEL_TRY(row.from_participant, tx.sender_participant(*m.from, m.from_name));
    }
    ORVEL_TRY(auto id, tx.insert_message(row));
    std::vector<sync::RecipientRow> recipients;
    auto add = [&](const std::vector<std::string>& list,
                   sync::RecipientRole role) -> sync::Result<void> {
      for (const auto& address : list) {
        ORVEL_TRY(auto p, tx.sender_participant(address, std::nullopt));
        recipients.push_back({role, static_cast<std::int64_t>(recipients.size()), p, {}});
      }
      return {};
    };
    ORVEL_TRY_VOID(add(m.to, sync::RecipientRole::kTo));
    ORVEL_TRY_VOID(add(m.cc, sync::RecipientRole::kCc));
    ORVEL_TRY_VOID(add(m.bcc, sync::RecipientRole::kBcc));
    ORVEL_TRY_VOID(tx.set_recipients(id, recipients));
    if (m.text) {
      sync::BodyRow body;
      body.text_plain = m.text;
      body.quote_spans_json = m.quote_spans;
      ORVEL_TRY_VOID(tx.put_body(id, body));
    }
    std::vector<sync::LabelId> labels;
    ORVEL_TRY(auto all, tx.labels(sync::AccountId(m.account)));
    for (const auto& want : m.labels) {
      for (const auto& l : all) {
        if (l.remote_id == want) labels.push_back(l.id);
      }
    }
    ORVEL_TRY_VOID(tx.set_message_labels(id, labels));
    tx.touch_conversation(thread);
    return Stored{id.value(), thread.value()};
  }

  // A classification row as the classify commit writes it.
  void classify(std::int64_t message, const std::string& category, const std::string& decided_by,
                std::optional<std::string> one_liner = std::nullopt, bool urgent = false) {
    auto r = db().write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      auto st = tx.conn().prepare(
          "INSERT OR REPLACE INTO classification(message_id, category, urgent, decided_by, "
          "one_liner, created_at) VALUES (?1, ?2, ?3, ?4, ?5, 0)");
      if (!st) return std::unexpected(st.error());
      (void)st->bind(1, message);
      (void)st->bind(2, category);
      (void)st->bind(3, urgent ? 1 : 0);
      (void)st->bind(4, decided_by);
      if (one_liner) (void)st->bind(5, *one_liner);
      return st->run();
    });
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }

  // A setting stored under "global" or "account:<id>".
  void set(const std::string& key, const nlohmann::json& value,
           std::optional<std::int64_t> account = std::nullopt) {
    auto r = db().write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      auto st = tx.conn().prepare(
          "INSERT OR REPLACE INTO setting(scope, key, value_json, updated_at) VALUES (?1, ?2, ?3, "
          "0)");
      if (!st) return std::unexpected(st.error());
      (void)st->bind(1, account ? "account:" + std::to_string(*account) : std::string("global"));
      (void)st->bind(2, key);
      (void)st->bind(3, value.dump());
      return st->run();
    });
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }

  // Runs SQL statements in one write transaction.
  void exec(const std::string& sql) {
    auto r = db().write([&](store::WriteTx& tx) { return tx.conn().exec(sql); });
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }

  // Runs a one-time start-up pass in a write transaction that fails after it, as a start-up
  // cut short before its commit; gives the error that ended the transaction.
  template <class Pass>
  std::optional<ApiError> cut_short(Pass&& pass) {
    auto r = writing([&](store::WriteTx& tx) -> Result<std::int64_t> {
      ORVEL_TRY(auto n, pass(tx));
      (void)n;
      return std::unexpected(ApiError(ErrorCode::kInternal, "later step failed"));
    });
    if (r) return std::nullopt;
    return r.error();
  }

  std::shared_ptr<kernel::ManualClock> clock_;
  asio::io_context io_;
  kernel::EventBus bus_;
  kernel::Kernel kernel_;

 private:
  int next_remote_ = 0;
};

}  // namespace orvel::triage::testing
