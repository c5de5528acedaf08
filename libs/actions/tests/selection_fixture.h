// The actions tests' mailbox: a real encrypted database filled through the sync store
// (accounts, conversations, messages, copies of one message in several mailboxes), the few
// rows of other areas the selection reads (drafts, custom views), and reads run as store
// jobs.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvel/base/expected.h"
#include "orvel/store/db.h"
#include "orvel/store/write_tx.h"
#include "orvel/testing/mailbox_rows.h"
#include "orvel/testing/sync_fixture.h"

namespace orvel::actions::testing {

using ::orvel::testing::ErrorIs;
using ::orvel::testing::IsOk;
using ::orvel::testing::IsOkAndHolds;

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
    using R = std::invoke_result_t<F&, const store::Connection&>;
    std::optional<R> out;
    auto job = db().read([&](const store::Connection& c) -> std::expected<bool, store::StoreError> {
      out.emplace(f(c));
      return true;
    });
    EXPECT_TRUE(job.has_value() && out.has_value());
    if (!out) std::abort();  // the job did not run: nothing to answer
    return std::move(*out);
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
