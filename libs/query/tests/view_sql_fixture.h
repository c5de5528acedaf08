// The view SQL tests' fixture: a small database made from the store's own schema scripts, on
// which compiled conditions run so that a wrong condition shows as wrong rows.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "orvel/query/view_sql.h"
#include "orvel/store/baseline.h"
#include "orvel/store/connection.h"
#include "orvel/store/key.h"
#include "orvel/testing/temp_dir.h"

// A small database made from the store's own schema scripts, holding a handful of
// conversations, on a connection the store opens: it has orvel_fold and the views every
// area publishes, which the compiled conditions read. Compiled conditions run against it,
// so a wrong condition (or one that does not fit the real tables or views) shows as wrong
// rows or as an error.
namespace orvel::core::view::testing {

// Conversations (id: account, placement, flags):
//   1: a1 primary inbox unread        2: a1 primary inbox urgent     3: a2 primary inbox vip
//   4: a1 notifications inbox         5: a1 paper_trail archived     6: a1 ai_spam inbox
//   7: a1 spam                        8: a1 trash tracked            9: a1 snoozed pinned
//  10: a2 aside inbox                11: a1 gated inbox             12: a2 blocked
//  13: a1 out starred (user's sent)  14: a1 deliveries inbox        15: a1 bullshit inbox
//  16: a1 other inbox vip            17: a2 out, only a draft       18: a1 primary inbox urgent vip
//  19: a1 paper_trail inbox
inline constexpr const char* kRows = R"sql(
INSERT INTO context_group(id, name) VALUES (1, 'work'), (2, 'home');
INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, granted_scopes,
  can_write, context_group_id, created_at) VALUES
  (1, 'email', 'gmail', 'me@work.example', 0, 0, 'ok', '', 1, 1, 0),
  (2, 'email', 'gmail', 'Me@Home.Example', 0, 1, 'ok', '', 1, 2, 0);
INSERT INTO conv_index(conversation_id, account_id, cluster_id, placement, last_message_at,
  from_participant, snoozed_until, in_inbox, unread, starred, pinned, vip, urgent, tracked,
  has_attachments, has_otp, has_invite, has_draft, has_pending_intent, message_count,
  badges_json, rev)
SELECT column1, column2, column1, column3, column4, column5, column6, column7, column8, column9,
  column10, column11, column12, column13, 0, 0, 0, 0, 0, 1, '[]', 1 FROM (VALUES
  (1, 1, 'primary', 1000, 1, NULL, 1, 1, 0, 0, 0, 0, 0),
  (2, 1, 'primary', 2000, 2, NULL, 1, 0, 0, 0, 0, 1, 0),
  (3, 2, 'primary', 3000, 3, NULL, 1, 0, 0, 0, 1, 0, 0),
  (4, 1, 'notifications', 4000, 4, NULL, 1, 0, 0, 0, 0, 0, 0),
  (5, 1, 'paper_trail', 5000, 4, NULL, 0, 0, 0, 0, 0, 0, 0),
  (6, 1, 'ai_spam', 6000, 5, NULL, 1, 0, 0, 0, 0, 0, 0),
  (7, 1, 'spam', 7000, 5, NULL, 0, 0, 0, 0, 0, 0, 0),
  (8, 1, 'trash', 8000, 1, NULL, 0, 0, 0, 0, 0, 0, 1),
  (9, 1, 'snoozed', 9000, 2, 99999, 0, 0, 0, 1, 0, 0, 0),
  (10, 2, 'aside', 10000, 3, NULL, 1, 0, 0, 0, 0, 0, 0),
  (11, 1, 'gated', 11000, 6, NULL, 1, 0, 0, 0, 0, 0, 0),
  (12, 2, 'blocked', 12000, 5, NULL, 0, 0, 0, 0, 0, 0, 0),
  (13, 1, 'out', 13000, 1, NULL, 0, 0, 1, 0, 0, 0, 0),
  (14, 1, 'deliveries', 14000, 4, NULL, 1, 0, 0, 0, 0, 0, 0),
  (15, 1, 'bullshit', 15000, 4, NULL, 1, 0, 0, 0, 0, 0, 0),
  (16, 1, 'other', 16000, 3, NULL, 1, 0, 0, 0, 1, 0, 0),
  (17, 2, 'out', 17000, 3, NULL, 0, 0, 0, 0, 0, 0, 0),
  (18, 1, 'primary', 18000, 2, NULL, 1, 0, 0, 0, 1, 1, 0),
  (19, 1, 'paper_trail', 19000, 4, NULL, 1, 0, 0, 0, 0, 0, 0));
INSERT INTO conversation(id, account_id, remote_id)
SELECT conversation_id, account_id, 't' || conversation_id FROM conv_index;

-- 1 Alice (two addresses of one contact), 2 Bob, 3 Carol, 4 shop, 5 spammer, 6 stranger,
-- 7 me, 8 Dave (contact bound to account 2 only), 9 Dave at work
INSERT INTO participant(id, kind, value_norm, display_name_seen)
SELECT column1, 'email', column2, column3 FROM (VALUES
  (1, 'alice@example.com', 'Alice Äpfel'), (2, 'bob@example.com', 'Robert'),
  (3, 'carol@example.org', NULL), (4, 'orders@shop.example', 'Shop'),
  (5, 'win@spam.example', 'Winner'), (6, 'new@stranger.example', ''),
  (7, 'me@work.example', 'Me'), (8, 'dave@home.example', 'Dave'),
  (9, 'dave@corp.example', 'Dave Corp'), (10, 'alice.private@mail.example', 'A.'));
INSERT INTO message(id, account_id, conversation_id, remote_id, deleted_at, subject,
  from_participant, from_name, is_outgoing, size, sent_at, internal_at, body_state)
SELECT v.column1, c.account_id, v.column2, 'm' || v.column1, v.column3, v.column4, v.column5,
  v.column6, v.column7, v.column8, 0, 0, 'metadata' FROM (VALUES
  (101, 1, NULL, 'Quarterly Report 10%_x', 1, 'Alice Äpfel', 0, 5000),
  (102, 1, NULL, 'Re: Quarterly Report', 7, 'Me', 1, 800),
  (201, 2, NULL, 'URGENT: server down', 2, '  ', 0, 1200),
  (301, 3, NULL, 'Dinner', 3, NULL, 0, 300),
  (401, 4, NULL, 'Your order shipped', 4, 'Shop', 0, 20000),
  (501, 5, NULL, 'Invoice 42', 4, 'Shop', 0, 70000),
  (601, 6, NULL, 'You won', 5, 'Winner', 0, 100),
  (701, 7, NULL, 'You won again', 5, 'Winner', 0, 100),
  (801, 8, NULL, 'Old thread', 1, 'Alice', 0, 100),
  (901, 9, NULL, 'Later', 2, 'Bob', 0, 100),
  (902, 9, 1, 'Deleted secret', 2, 'Bob', 0, 999999),
  (1001, 10, NULL, 'Aside', 3, NULL, 0, 100),
  (1101, 11, NULL, 'Hello from a stranger', 6, NULL, 0, 100),
  (1201, 12, NULL, 'Blocked', 5, NULL, 0, 100),
  (1301, 13, NULL, 'My question', 7, 'Me', 1, 100),
  (1401, 14, NULL, 'Parcel', 4, NULL, 0, 100),
  (1501, 15, NULL, 'SALE', 4, NULL, 0, 100),
  (1601, 16, NULL, 'FYI', 9, 'Dave Corp', 0, 100),
  (1701, 17, NULL, 'Unsent', 8, 'Me', 1, 100),
  (1801, 18, NULL, 'Both', 10, NULL, 0, 100),
  (1901, 19, NULL, 'Receipt', 4, 'Shop', 0, 100)) v JOIN conversation c ON c.id = v.column2;
INSERT INTO message_recipient(message_id, participant_id, role, ord) VALUES
  (101, 7, 'to', 0), (101, 2, 'cc', 0), (102, 1, 'to', 0), (201, 7, 'to', 0), (301, 7, 'to', 0),
  (301, 8, 'bcc', 0), (1301, 3, 'to', 0), (1601, 7, 'cc', 0), (1701, 2, 'to', 0);
INSERT INTO label(id, account_id, remote_id, name, role) VALUES
  (1, 1, 'INBOX', 'INBOX', 'inbox'), (2, 1, 'TRASH', 'TRASH', 'trash'),
  (3, 1, 'SPAM', 'SPAM', 'spam'), (4, 1, 'Label_4', 'Projekte/Übersicht', 'user'),
  (5, 1, 'DRAFT', 'DRAFT', 'draft'), (6, 2, 'Label_6', 'Family', 'user');
INSERT INTO message_label(message_id, label_id) VALUES
  (101, 1), (101, 4), (801, 2), (801, 4), (701, 3), (1701, 5), (301, 6), (902, 4);
INSERT INTO attachment(id, message_id, part_id, filename_safe, is_inline, danger) VALUES
  (1, 101, '1', 'Budget_2024.xlsx', 0, 'openable'), (2, 501, '1', 'invoice-42.PDF', 0, 'openable'),
  (3, 902, '1', 'secret.pdf', 0, 'openable');
INSERT INTO view_membership(message_id, view_id, yes, source_version) VALUES
  (401, 7, 1, 0), (1501, 7, 0, 0), (501, 8, 1, 0);
INSERT INTO contact(id, merged_into, source, device_id, updated_at) VALUES
  (1, NULL, 'manual', 'd', 0), (2, NULL, 'manual', 'd', 0), (3, 2, 'manual', 'd', 0);
-- Contact 1: Alice's two addresses, valid everywhere. Contact 2: Dave, home address
-- learned in account 2, work address learned in account 1. Contact 3 is merged away.
INSERT INTO contact_address(contact_id, participant_id, confirmed, user_confirmed,
  source_account_id) VALUES
  (1, 1, 1, 0, NULL), (1, 10, 1, 1, 1),
  (2, 8, 1, 0, 2), (2, 9, 1, 0, 1),
  (3, 5, 1, 1, NULL), (3, 6, 1, 1, NULL);
INSERT INTO message_fts (rowid, body) VALUES
  (101, 'please review the budget'), (401, 'tracking number inside'), (902, 'budget secret');
)sql";

class ConvIndexDb {
 public:
  ConvIndexDb() : conn_(open(dir_)), db_(conn_.handle()) {
    // The rows hold only what the conditions read (no view definitions, no senders' rows),
    // so the keys to the rest are not checked.
    exec("PRAGMA foreign_keys = OFF");
    exec("BEGIN");
    exec(std::string(orvel::store::baseline::declarative_schema()));
    exec(kRows);
    exec("COMMIT");
  }
  ConvIndexDb(const ConvIndexDb&) = delete;
  ConvIndexDb& operator=(const ConvIndexDb&) = delete;

  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      std::string message = error ? error : "exec failed";
      sqlite3_free(error);
      throw std::runtime_error(message);
    }
  }

  // The statement select runs for the condition.
  static std::string statement(const std::string& where, const std::string& alias = "ci") {
    return "SELECT " + alias + ".conversation_id FROM conv_index " + alias + " WHERE " + where +
           " ORDER BY 1";
  }

  // The engine's plan of `sql`, one detail line per step, in order.
  std::vector<std::string> plan(const std::string& sql) {
    sqlite3_stmt* stmt = prepare("EXPLAIN QUERY PLAN " + sql);
    std::vector<std::string> lines;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      lines.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3)));
    }
    sqlite3_finalize(stmt);
    return lines;
  }

  // The names of the temporary (published) views this connection made.
  std::vector<std::string> temporary_views() {
    sqlite3_stmt* stmt = prepare("SELECT name FROM sqlite_temp_master WHERE type = 'view'");
    std::vector<std::string> names;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    }
    sqlite3_finalize(stmt);
    return names;
  }

  // The conversation ids the condition selects, ascending. Throws when SQLite refuses the
  // text or the parameter count does not match the placeholders.
  std::vector<std::int64_t> select(const CompiledSql& where, const std::string& alias = "ci") {
    sqlite3_stmt* stmt = prepare(statement(where.sql, alias));
    if (sqlite3_bind_parameter_count(stmt) != static_cast<int>(where.params.size())) {
      sqlite3_finalize(stmt);
      throw std::runtime_error("placeholder count differs from parameter count");
    }
    for (std::size_t i = 0; i < where.params.size(); ++i) {
      const int index = static_cast<int>(i) + 1;
      if (const auto* text = std::get_if<std::string>(&where.params[i])) {
        sqlite3_bind_text(stmt, index, text->data(), static_cast<int>(text->size()),
                          SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_int64(stmt, index, std::get<std::int64_t>(where.params[i]));
      }
    }
    std::vector<std::int64_t> ids;
    int rc = 0;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(stmt, 0));
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
    return ids;
  }

 private:
  sqlite3_stmt* prepare(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + " in: " + sql);
    }
    return stmt;
  }

  static orvel::store::Connection open(const orvel::testing::TempDir& dir) {
    std::array<std::uint8_t, orvel::store::DbKey::kSize> bytes{};
    bytes.fill(0x2c);
    auto conn = orvel::store::open_connection(dir.path() / "core.db", orvel::store::DbKey(bytes),
                                              orvel::store::ConnectionRole::kWriter);
    if (!conn) throw std::runtime_error(conn.error().display());
    return std::move(*conn);
  }

  orvel::testing::TempDir dir_;
  orvel::store::Connection conn_;
  sqlite3* db_ = nullptr;
};

}  // namespace orvel::core::view::testing
