// The query tests' fixture: a real encrypted database filled through the sync store
// (accounts, labels, conversations, messages, recipients), plus the few rows of other
// areas (classification, conversation state, suggestions, drafts) that the sync store
// does not write, and the query reads run as store read jobs.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orvel/base/expected.h"
#include "orvel/query/sql.h"
#include "orvel/store/db.h"
#include "orvel/store/write_tx.h"
#include "orvel/testing/mailbox_rows.h"
#include "orvel/testing/sync_fixture.h"

namespace orvel::query::testing {

using ::orvel::testing::ErrorIs;
using ::orvel::testing::IsOk;
using ::orvel::testing::IsOkAndHolds;
using sync::AccountId;
using sync::LabelId;
using sync::MessageId;
using sync::ThreadId;

// One message as a test writes it.
struct Mail {
  std::int64_t account = 1;
  std::string thread = "t";
  std::int64_t at = 0;  // sent and internal time
  std::string from = "someone@example.com";
  std::optional<std::string> from_name;
  std::optional<std::string> subject;
  std::optional<std::string> snippet;
  bool outgoing = false;
  bool unread = false;
  bool inbox = true;
  std::optional<std::string> rfc_id;
  std::optional<std::string> in_reply_to;
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::optional<std::int64_t> logical;    // copies of one message across accounts share it
  std::vector<std::string> extra_labels;  // remote ids of user labels of the account
};

class QueryTest : public sync::testing::SyncRowsTest {
 protected:
  using SyncRowsTest::SyncRowsTest;

  static constexpr std::int64_t kNow = 1'800'000'000'000;

  // An account with its own context group and the system labels.
  void add_account(std::int64_t id, std::int64_t ord = 0, std::string address = {}) {
    sync::testing::AccountSeed seed{.id = id, .ord = ord, .address = std::move(address)};
    for (auto& [remote, role] : seed.labels) role = to_lower(remote);
    auto r = write([&](sync::SyncTx& tx) { return sync::testing::put_account(tx, seed); });
    ASSERT_TRUE(r.has_value()) << sync::to_text(r.error());
  }

  // A user label of the account.
  LabelId add_label(std::int64_t account, const std::string& remote) {
    LabelId id;
    auto r = write([&](sync::SyncTx& tx) -> sync::Result<void> {
      ORVEL_TRY(id, sync::testing::put_label(tx, AccountId(account), remote, "user"));
      return {};
    });
    EXPECT_TRUE(r.has_value()) << sync::to_text(r.error());
    return id;
  }

  // The message and its conversation.
  std::pair<MessageId, ThreadId> mail(const Mail& m) {
    MessageId id;
    ThreadId conversation;
    auto r = write([&](sync::SyncTx& tx) -> sync::Result<void> {
      ORVEL_TRY(conversation, tx.conversation(AccountId(m.account), m.thread));
      auto row = message_row(AccountId(m.account), conversation,
                             m.thread + "/" + std::to_string(m.at) + "/" + m.from);
      row.sent_at = m.at;
      row.internal_at = m.at;
      row.subject = m.subject;
      row.snippet = m.snippet;
      row.is_outgoing = m.outgoing;
      row.from_name = m.from_name;
      row.rfc_message_id = m.rfc_id;
      row.in_reply_to = m.in_reply_to;
      ORVEL_TRY(row.from_participant, tx.sender_participant(m.from, m.from_name));
      if (m.logical) {
        auto known = logical_ids_.find(*m.logical);
        if (known == logical_ids_.end()) {
          ORVEL_TRY(auto made, tx.put_logical({0, "rfc" + std::to_string(*m.logical), std::nullopt,
                                               0, std::nullopt, std::nullopt, std::nullopt}));
          known = logical_ids_.emplace(*m.logical, made).first;
        }
        row.logical_id = known->second;
      }
      ORVEL_TRY(id, tx.insert_message(row));
      std::vector<LabelId> labels;
      ORVEL_TRY(auto all, tx.labels(AccountId(m.account)));
      auto want = [&](const std::string& remote) {
        for (const auto& l : all) {
          if (l.remote_id == remote) labels.push_back(l.id);
        }
      };
      if (m.inbox && !m.outgoing) want("INBOX");
      if (m.unread) want("UNREAD");
      if (m.outgoing) want("SENT");
      for (const auto& extra : m.extra_labels) want(extra);
      ORVEL_TRY_VOID(tx.set_message_labels(id, labels));
      std::vector<sync::RecipientRow> recipients;
      std::int64_t ord = 0;
      for (const auto& [list, role] : {std::pair{&m.to, sync::RecipientRole::kTo},
                                       std::pair{&m.cc, sync::RecipientRole::kCc}}) {
        for (const auto& address : *list) {
          ORVEL_TRY(auto p, tx.participant(address, std::nullopt));
          recipients.push_back({role, ord++, p, std::nullopt});
        }
      }
      ORVEL_TRY_VOID(tx.set_recipients(id, recipients));
      tx.touch_conversation(conversation);
      return {};
    });
    EXPECT_TRUE(r.has_value()) << sync::to_text(r.error());
    return {id, conversation};
  }

  // Rows of other areas, written straight and projected again.
  void exec_touching(const std::string& sql, std::optional<std::int64_t> conversation) {
    auto r = db().write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      ORVEL_TRY_VOID(tx.conn().exec(sql));
      if (conversation) tx.touch_conversation(*conversation);
      return {};
    });
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }

  // A user's manual move of a conversation into a category view.
  void move_to(ThreadId conversation, const std::string& view_key) {
    exec_touching(
        "INSERT OR REPLACE INTO conversation_state(conversation_id, category_override, "
        "device_id, updated_at) VALUES (" +
            std::to_string(conversation.value()) + ", '" + view_key + "', 'd', 1)",
        conversation.value());
  }

  // Rows that only one of two statements of the same columns gives.
  std::int64_t rows_differing(const std::string& a, const std::string& b) {
    return count("SELECT COUNT(*) FROM (" + a + " EXCEPT " + b + ")") +
           count("SELECT COUNT(*) FROM (" + b + " EXCEPT " + a + ")");
  }

  // Runs `f` over a reader connection as one read job.
  template <class F>
  auto query(F&& f) {
    return reading(std::forward<F>(f));
  }

  // The engine's plan of `sql` on a reader connection: its detail lines, each ended by ";".
  std::string plan(const std::string& sql) {
    auto details = query([&](const store::Connection& conn) -> ApiResult<std::string> {
      auto st = conn.prepare("EXPLAIN QUERY PLAN " + sql);
      EXPECT_TRUE(st.has_value()) << sql;
      std::string out;
      while (st && st->step().value_or(false)) out += std::string(st->column_text(3)) + ";";
      return out;
    });
    return details.value_or("");
  }

 private:
  std::map<std::int64_t, std::int64_t> logical_ids_;  // the test's key to the stored id

  static std::string to_lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
};

}  // namespace orvel::query::testing
