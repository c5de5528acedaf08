// A store opened on the real schema with a small mailbox: one context group, two accounts
// with their system labels, and helpers that add participants, conversations and messages
// and run SQL inside write jobs, so that the thread index is projected exactly as in use.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fixture.h"
#include "orvel/store/db.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::store::testing {

// Label ids of account 1 (account 2 adds 100): system labels by role.
enum MailLabel : std::int64_t {
  // These numbers repeat the ids that the MailDb constructor inserts, so both must change
  // together. Account 2 gets just 101 and 102: kUnread + 100 names a row, kStarred + 100 does not.
  kInbox = 1,
  kUnread = 2,
  kStarred = 3,
  kDraftLabel = 4,
  kTrash = 5,
  kSpam = 6,
  kUserLabel = 7,
};

// Arguments are pasted into SQL text as they are, so addresses, names and subjects must not
// contain a single quote.
class MailDb {
 public:
  MailDb() {
    auto options = test_options(dir_.path() / "orvel.db");
    // The store reads now_ through this lambda at each call, so set_now() takes effect without
    // reopening. The lambda holds `this`; the atomic member makes the class neither copyable nor
    // movable, which keeps that pointer valid.
    options.clock = [this] { return now_.load(); };
    auto opened = Db::open(std::move(options));
    EXPECT_TRUE(opened.has_value()) << opened.error().display();
    db_.emplace(std::move(*opened));
    run(R"sql(
      INSERT INTO context_group(id, name) VALUES (1, 'me');
      INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status,
        granted_scopes, can_write, context_group_id, created_at) VALUES
        (1, 'email', 'gmail', 'me@example.com', 0, 0, 'ok', '', 1, 1, 0),
        (2, 'email', 'gmail', 'me@other.example', 0, 1, 'ok', '', 1, 1, 0);
      INSERT INTO label(id, account_id, remote_id, name, role) VALUES
        (1, 1, 'INBOX', 'INBOX', 'inbox'), (2, 1, 'UNREAD', 'UNREAD', 'unread'),
        (3, 1, 'STARRED', 'STARRED', 'starred'), (4, 1, 'DRAFT', 'DRAFT', 'draft'),
        (5, 1, 'TRASH', 'TRASH', 'trash'), (6, 1, 'SPAM', 'SPAM', 'spam'),
        (7, 1, 'Label_7', 'Projects', 'user'),
        (101, 2, 'INBOX', 'INBOX', 'inbox'), (102, 2, 'UNREAD', 'UNREAD', 'unread');
    )sql");
  }

  const Db& db() const { return *db_; }
  void set_now(std::int64_t now) { now_ = now; }
  std::int64_t now() const { return now_; }

  // Runs `sql` in one write job, then `record` (touches, topics); fails the test on error.
  void run(const std::string& sql, const std::function<void(WriteTx&)>& record = {}) {
    // An SQL error returns before `record` runs, and `record` shares the transaction with the rows
    // just written. Empty `sql` is skipped, so a caller can pass only a callback.
    auto r = db_->write([&](WriteTx& tx) -> std::expected<void, StoreError> {
      if (!sql.empty()) ORVEL_TRY_VOID(tx.conn().exec(sql));
      if (record) record(tx);
      return {};
    });
    // A failed expectation does not stop the test, so later checks still run after a failed
    // statement.
    EXPECT_TRUE(r.has_value()) << r.error().display() << " in: " << sql;
  }

  void participant(std::int64_t id, const std::string& address, const std::string& seen_name = "") {
    const auto at = address.find('@');
    const std::string domain = at == std::string::npos ? "" : address.substr(at + 1);
    run("INSERT INTO participant(id, kind, value_norm, domain, registrable_domain, "
        "display_name_seen) VALUES (" +
        std::to_string(id) + ", 'email', '" + address + "', '" + domain + "', '" + domain + "', " +
        (seen_name.empty() ? "NULL" : "'" + seen_name + "'") + ")");
  }

  // Touches nothing by itself; the conversation is marked for projection by message() or touch().
  void conversation(std::int64_t id, std::int64_t account = 1) {
    run("INSERT INTO conversation(id, account_id, remote_id) VALUES (" + std::to_string(id) + ", " +
        std::to_string(account) + ", 't" + std::to_string(id) + "')");
  }

  struct Message {
    std::int64_t id = 0;
    std::int64_t conversation = 0;
    std::optional<std::int64_t> from;
    std::int64_t sent_at = 0;
    bool outgoing = false;
    // The default label belongs to account 1, so a message of account 2 has to name its own, such
    // as {101}.
    std::vector<std::int64_t> labels{kInbox};
    std::string subject = "Subject";
    // Must agree with the account given to conversation(); nothing here compares the two.
    std::int64_t account = 1;
    std::string extra_columns;  // ", lang", values in extra_values
    std::string extra_values;
  };

  // Inserts the message with its labels and touches its conversation.
  void message(const Message& m) {
    // One job inserts the message and its labels. `sent_at` fills both time columns, and a missing
    // `from` becomes NULL.
    std::string sql =
        "INSERT INTO message(id, account_id, conversation_id, remote_id, from_participant, "
        "from_name, sent_at, internal_at, subject, snippet, is_outgoing, body_state" +
        m.extra_columns + ") VALUES (" + std::to_string(m.id) + ", " + std::to_string(m.account) +
        ", " + std::to_string(m.conversation) + ", 'm" + std::to_string(m.id) + "', " +
        (m.from ? std::to_string(*m.from) : "NULL") + ", NULL, " + std::to_string(m.sent_at) +
        ", " + std::to_string(m.sent_at) + ", '" + m.subject + "', 'snippet " +
        std::to_string(m.id) + "', " + (m.outgoing ? "1" : "0") + ", 'metadata'" + m.extra_values +
        ");";
    // For id 1 and labels {101} this appends one insert of (1, 101); an empty list leaves the
    // message unlabelled.
    for (std::int64_t label : m.labels) {
      sql += "INSERT INTO message_label(message_id, label_id) VALUES (" + std::to_string(m.id) +
             ", " + std::to_string(label) + ");";
    }
    const std::int64_t conversation = m.conversation;
    // The touch comes after the inserts in the same transaction, so the projection covers the new
    // message and its labels.
    run(sql, [conversation](WriteTx& tx) { tx.touch_conversation(conversation); });
  }

  // Runs `sql` and touches `conversation`.
  void touch(std::int64_t conversation, const std::string& sql = "") {
    run(sql, [conversation](WriteTx& tx) { tx.touch_conversation(conversation); });
  }

  // An SQL error fails the test and also yields nullopt; nullopt without a failure is the query's
  // own answer.
  std::optional<std::int64_t> int_of(const std::string& sql) const {
    auto r = db_->read([&](const Connection& c) { return c.query_int64(sql); });
    EXPECT_TRUE(r.has_value()) << r.error().display() << " in: " << sql;
    return r ? *r : std::nullopt;
  }
  std::optional<std::string> text_of(const std::string& sql) const {
    auto r = db_->read([&](const Connection& c) { return c.query_text(sql); });
    EXPECT_TRUE(r.has_value()) << r.error().display() << " in: " << sql;
    return r ? *r : std::nullopt;
  }
  // A conv_index column of the conversation.
  std::optional<std::string> column(std::int64_t conversation, const std::string& name) const {
    // The cast lets integer columns be compared as strings: cluster 5 reads as "5". A conversation
    // without a conv_index row gives nullopt.
    return text_of("SELECT CAST(" + name + " AS TEXT) FROM conv_index WHERE conversation_id = " +
                   std::to_string(conversation));
  }

  // Calls `f(conn)` on a reader and returns what it returns.
  template <class F>
  auto read(F&& f) const {
    using R = std::invoke_result_t<F&, const Connection&>;
    // std::expected cannot hold a reference, so `f` must return a value.
    auto r = db_->read([&](const Connection& c) -> std::expected<R, StoreError> { return f(c); });
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }

 private:
  // Members are destroyed in reverse order: db_ goes first, while the directory and the clock
  // value it uses still exist.
  orvel::testing::TempDir dir_;
  std::atomic<std::int64_t> now_{1'000'000'000'000};
  std::optional<Db> db_;
};

}  // namespace orvel::store::testing
