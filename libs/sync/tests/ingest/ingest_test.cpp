// Message ingest on a real store: fetched messages applied as metadata then raw, the body
// state rules, outgoing detection, arrival events, reply detection, tombstones, the
// generation guard and whole-batch rollback.
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "../fixture.h"
#include "ingest/prepared_bodies.h"
#include "orvel/store/connection.h"
#include "orvel/store/projection.h"
#include "orvel/sync/ingest.h"
#include "orvel/sync/pipeline.h"
#include "orvel/sync/sql_tx.h"

namespace orvel::sync::testing {
namespace {

using ingest::Applied;
using kernel::provider::RemoteMessage;
using mail::build::OutAttachment;
using mail::build::OutgoingMessage;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr Ts kT0 = 1'700'000'000'000;

OutgoingMessage from_alice(std::string subject, Ts at) {
  OutgoingMessage out;
  out.from = {"alice@friends.example", "Alice Äpfel"};
  out.to = {{"owner1@example.com", "Owner"}};
  out.cc = {{"carol@friends.example", std::nullopt}};
  out.subject = std::move(subject);
  out.message_id = "a" + std::to_string(at) + "@friends.example";
  out.text = "Hallo Welt, the quarterly report is attached.";
  out.date_ms = at;
  return out;
}

OutgoingMessage from_owner(std::string subject, Ts at) {
  OutgoingMessage out;
  out.from = {"owner1@example.com", "Owner"};
  out.to = {{"alice@friends.example", "Alice Äpfel"}};
  out.reply_to = {{"dave@friends.example", std::nullopt}};
  out.subject = std::move(subject);
  out.message_id = "o" + std::to_string(at) + "@example.com";
  out.text = "Danke, received.";
  out.date_ms = at;
  return out;
}

// A message known by headers alone.
RemoteMessage bare(std::string id, std::string thread, kernel::provider::HeaderMap headers,
                   std::vector<std::string> labels = {"INBOX"}, Ts at = kT0) {
  RemoteMessage m;
  m.id = std::move(id);
  m.thread_id = std::move(thread);
  m.label_ids = std::move(labels);
  m.history_id = "50";
  m.headers = std::move(headers);
  m.internal_date = at;
  return m;
}

class Ingest : public IngestTest {
 protected:
  // Every conv_index row except its revision, by conversation.
  static std::map<std::int64_t, std::string> index_rows(const store::Connection& conn) {
    std::map<std::int64_t, std::string> rows;
    auto columns = conn.prepare(
        "SELECT group_concat('quote(' || name || ')', ' || ''|'' || ') FROM "
        "pragma_table_info('conv_index') WHERE name != 'rev'");
    EXPECT_TRUE(columns && columns->step().value_or(false));
    if (!columns) return rows;
    auto st =
        conn.prepare("SELECT conversation_id, " + columns->column_text(0) + " FROM conv_index");
    EXPECT_TRUE(st.has_value());
    while (st && st->step().value_or(false)) rows[st->column_int64(0)] = st->column_text(1);
    return rows;
  }

  // The conversations whose conv_index row differs from a fresh projection of every
  // conversation (looked at in a write that is rolled back).
  std::set<std::int64_t> stale_index_rows() {
    std::set<std::int64_t> stale;
    (void)db().write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      const auto before = index_rows(tx.conn());
      auto ids = tx.conn().prepare("SELECT id FROM conversation");
      EXPECT_TRUE(ids.has_value());
      std::vector<std::int64_t> all;
      while (ids && ids->step().value_or(false)) all.push_back(ids->column_int64(0));
      for (std::int64_t id : all) {
        EXPECT_TRUE(store::projection::project_one(tx.conn(), id, tx.now(), Rev(0)).has_value());
      }
      const auto after = index_rows(tx.conn());
      for (const auto& [id, row] : after) {
        const auto found = before.find(id);
        if (found == before.end() || found->second != row) stale.insert(id);
      }
      for (const auto& [id, row] : before) {
        if (!after.contains(id)) stale.insert(id);
      }
      return std::unexpected(store::StoreError::invalid("looked only"));
    });
    return stale;
  }

  std::int64_t conversation_of(std::string_view remote_id) {
    return message(remote_id).conversation_id.value();
  }
};

// One more message of a sender re-projects the sender's other conversations while the
// sender is rare (its new-sender state can change there); once it has more messages, only
// the message's own conversation is re-projected, and no row is left stale either way.
TEST_F(Ingest, ASendersOtherConversationsAreReprojectedOnlyWhileItIsRare) {
  auto feed = db().subscribe();
  std::vector<std::int64_t> conversations;
  for (int n = 0; n < 5; ++n) {
    const std::string id = "s" + std::to_string(n);
    ASSERT_THAT(apply({without_raw(fetched(from_alice("Note " + id, kT0 + n * 60'000), id,
                                           "thread-" + id, {"INBOX"}))}),
                IsOk());
    conversations.push_back(conversation_of(id));
    std::set<std::int64_t> threads;
    while (auto change = feed.try_recv()) {
      threads.insert((*change)->threads.begin(), (*change)->threads.end());
    }
    // The second message ends the sender's new-sender state in the first conversation; from
    // the third on the sender looks the same to its other conversations.
    std::set<std::int64_t> expected(conversations.begin(), conversations.end());
    if (n >= 2) expected = {conversations.back()};
    EXPECT_EQ(threads, expected) << "message " << n;
    EXPECT_THAT(stale_index_rows(), IsEmpty()) << "message " << n;
  }
}

// Passes every operation on and counts the message row writes and read-backs and the
// full-text rows written.
class RowWrites final : public ForwardingTx {
 public:
  using ForwardingTx::ForwardingTx;
  Result<MessageId> insert_message(const MessageRow& row) override {
    ++inserts;
    return inner().insert_message(row);
  }
  Result<void> update_message(const MessageRow& row) override {
    ++updates;
    return inner().update_message(row);
  }
  Result<std::optional<MessageRow>> message(MessageId id) override {
    ++reads;
    return inner().message(id);
  }
  Result<void> fts_put(MessageId id, const FtsRow& row) override {
    texts.push_back(id);
    return inner().fts_put(id, row);
  }
  int inserts = 0;
  int updates = 0;
  int reads = 0;
  std::vector<MessageId> texts;
};

// A raw message fills its row with the metadata and the body in one pass: the row is
// written once in its final form (a new one inserted so), nothing is read back, and the
// full-text row is the body's, written once; the events and rows are those of the metadata
// step followed by the raw step.
TEST_F(Ingest, ARawApplyWritesTheRowAndItsTextOnce) {
  struct Case {
    std::string name;
    bool metadata_first;
  };
  const std::vector<Case> cases = {{"raw at first sight", false},
                                   {"metadata in an earlier write", true}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "once" + std::to_string(n);
    auto letter = from_alice("Once " + id, kT0 + ++n * 60'000);
    letter.attachments = {{"minutes.pdf", "application/pdf", "%PDF-1.4 tiny"}};
    const auto m = fetched(letter, id, "t-" + id, {"INBOX"});
    if (c.metadata_first) {
      ASSERT_THAT(apply({without_raw(m)}), IsOk()) << c.name;
    }
    hooks_->events.clear();
    const auto ctx = context();
    int inserts = 0;
    int updates = 0;
    int reads = 0;
    std::vector<MessageId> texts;
    ASSERT_THAT(write_hooked([&](SyncTx& tx) -> Result<void> {
                  RowWrites counted(tx);
                  ORVEL_TRY(auto applied,
                            ingest::apply_raw(counted, ctx, m, 0, "bodies:" + id, bodies_));
                  EXPECT_FALSE(applied.is_skipped());
                  inserts = counted.inserts;
                  updates = counted.updates;
                  reads = counted.reads;
                  texts = counted.texts;
                  return {};
                }),
                IsOk())
        << c.name;
    const MessageRow row = message(id);
    EXPECT_EQ(inserts, c.metadata_first ? 0 : 1) << c.name;
    EXPECT_EQ(updates, c.metadata_first ? 1 : 0) << c.name;
    EXPECT_EQ(reads, 0) << c.name;
    EXPECT_THAT(texts, ElementsAre(row.id)) << c.name;

    EXPECT_EQ(row.body_state, BodyState::kRaw) << c.name;
    EXPECT_TRUE(row.has_raw) << c.name;
    EXPECT_TRUE(row.has_attachments) << c.name;
    EXPECT_TRUE(row.body_hash.has_value()) << c.name;
    EXPECT_EQ(row.labels_history_id, 100u) << c.name;
    EXPECT_EQ(fts_hits("subject:" + id +
                       " AND quarterly AND attachments:minutes AND "
                       "people:carol"),
              1)
        << c.name;
    std::vector<std::string> sources;
    for (const auto& e : hooks_->of<HookEvent::Message>()) sources.push_back(e.payload.source);
    if (c.metadata_first) {
      EXPECT_THAT(sources, ElementsAre("bodies:" + id + ":body")) << c.name;
    } else {
      EXPECT_THAT(sources, ElementsAre("bodies:" + id, "bodies:" + id + ":body")) << c.name;
      EXPECT_THAT(hooks_->of<HookEvent::Participant>(), SizeIs(3)) << c.name;
    }
  }
}

// Answers that it cannot tell the id of the next message insert, so that a new message's row
// is inserted before it is whole and written again once it is.
class NoNextId final : public ForwardingTx {
 public:
  using ForwardingTx::ForwardingTx;
  Result<std::optional<MessageId>> next_message_id() override { return std::optional<MessageId>(); }
};

// Every row of a statement, each column quoted, one line per row.
std::string rows_as_text(const store::Connection& conn, const std::string& sql) {
  auto st = conn.prepare(sql);
  EXPECT_TRUE(st.has_value()) << sql;
  std::string out;
  while (st && st->step().value_or(false)) {
    for (int i = 0; i < st->column_count(); ++i) {
      out += st->is_null(i) ? "NULL" : "'" + st->column_text(i) + "'";
      out += '|';
    }
    out += '\n';
  }
  return out;
}

// What an apply wrote of the message: its row, body, links, recipients, attachments, every
// blob with its chunks, the full-text row's size record, and the tallies triggers keep.
std::string ingest_rows(const store::Connection& conn, std::int64_t id) {
  const std::string m = std::to_string(id);
  const std::vector<std::string> reads = {
      "SELECT * FROM message WHERE id = " + m,
      "SELECT * FROM message_body WHERE message_id = " + m,
      "SELECT * FROM message_label WHERE message_id = " + m + " ORDER BY label_id",
      "SELECT * FROM message_recipient WHERE message_id = " + m + " ORDER BY 1, 2, 3",
      "SELECT * FROM attachment WHERE message_id = " + m + " ORDER BY id",
      "SELECT id, sha256, kind, size, state, refcount FROM blob ORDER BY id",
      "SELECT blob_id, n, bytes FROM blob_chunk ORDER BY 1, 2",
      "SELECT * FROM message_fts_docsize WHERE id = " + m,
      "SELECT * FROM message_count WHERE n <> 0 ORDER BY 1, 2",
      "SELECT * FROM received_tally ORDER BY 1, 2",
      "SELECT * FROM sender_name ORDER BY 1, 2",
      "SELECT * FROM participant ORDER BY id"};
  std::string out;
  for (const std::string& sql : reads) out += sql + "\n" + rows_as_text(conn, sql);
  return out;
}

// The writes of the message table and of body rows, as the writer's connection sees them.
constexpr const char* kCountWrites =
    "CREATE TEMP TABLE row_writes(what TEXT NOT NULL);"
    "CREATE TEMP TRIGGER count_insert AFTER INSERT ON main.message BEGIN"
    " INSERT INTO row_writes VALUES('insert'); END;"
    "CREATE TEMP TRIGGER count_update AFTER UPDATE ON main.message"
    " WHEN OLD.raw_blob_id IS NEW.raw_blob_id BEGIN INSERT INTO row_writes VALUES('update'); END;"
    "CREATE TEMP TRIGGER count_raw_link AFTER UPDATE ON main.message"
    " WHEN OLD.raw_blob_id IS NOT NEW.raw_blob_id BEGIN"
    " INSERT INTO row_writes VALUES('raw link'); END;"
    "CREATE TEMP TRIGGER count_body_insert AFTER INSERT ON main.message_body BEGIN"
    " INSERT INTO row_writes VALUES('body'); END;"
    "CREATE TEMP TRIGGER count_body_update AFTER UPDATE ON main.message_body BEGIN"
    " INSERT INTO row_writes VALUES('body'); END;";

struct WrittenRows {
  std::string rows;
  std::map<std::string, int> writes;  // of row_writes, by what
};

// A new message's row made whole before its one insert leaves every row as inserting it first
// and writing it again did, on a message of each kind, through the real body pipeline (which
// names a body's inline images by the message id); and each kind's writes of the message
// table are its one insert (or one update of a stored row), besides the link to its raw copy.
TEST_F(Ingest, AWholeRowInsertedOnceLeavesTheRowsOfAnInsertAndUpdate) {
  struct Case {
    std::string name;
    OutgoingMessage letter;
    std::vector<std::string> labels;
    bool raw = true;
    std::optional<std::vector<std::string>> earlier;  // labels of a metadata fetch at 50
    std::map<std::string, int> writes;                // of the message table and body rows, by kind
  };
  auto with_files = from_alice("Minutes", kT0 + 2 * 60'000);
  with_files.attachments = {{"minutes.pdf", "application/pdf", "%PDF-1.4 tiny"}};
  auto newsletter = from_alice("Newsletter", kT0 + 3 * 60'000);
  newsletter.html = "<p>Read <b>this</b> <img src=\"cid:logo@news.example\"></p>";
  newsletter.inline_images = {{"logo@news.example", "image/png", "\x89PNG tiny"}};
  using Writes = std::map<std::string, int>;
  const Writes fresh = {{"insert", 1}, {"raw link", 1}, {"body", 1}};
  // The image's claim goes onto its body row once the image's blob is stored.
  const Writes fresh_image = {{"insert", 1}, {"raw link", 1}, {"body", 2}};
  const Writes stored = {{"update", 1}, {"raw link", 1}, {"body", 1}};
  const std::vector<std::string> inbox = {"INBOX"};
  const std::vector<Case> cases = {
      {"headers alone", from_alice("Headers", kT0), inbox, false, {}, {{"insert", 1}}},
      {"raw", from_alice("Raw", kT0 + 60'000), inbox, true, {}, fresh},
      {"raw with an attachment", with_files, inbox, true, {}, fresh},
      {"html with an inline image", newsletter, inbox, true, {}, fresh_image},
      {"a draft", from_owner("Draft", kT0 + 4 * 60'000), {"DRAFT"}, true, {}, fresh},
      {"seen again with new labels",
       from_alice("Again", kT0 + 5 * 60'000),
       {"INBOX", "STARRED", "Label_1"},
       true,
       inbox,
       stored},
  };
  PipelineBodyProcessor pipeline;
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "whole" + std::to_string(n++);
    auto m = fetched(c.letter, id, "t-" + id, c.labels, "300");
    if (!c.raw) m = without_raw(m);
    if (c.earlier) {
      ASSERT_THAT(apply({without_raw(fetched(c.letter, id, "t-" + id, *c.earlier, "50"))}), IsOk())
          << c.name;
    }
    const auto ctx = context();
    // Each way in a write that is rolled back, so that both start from the same store.
    const auto written = [&](bool whole_first) {
      WrittenRows out;
      (void)db().write([&](store::WriteTx& wtx) -> std::expected<void, store::StoreError> {
        EXPECT_TRUE(wtx.conn().exec(kCountWrites).has_value());
        SqlTx sql = SqlTx::writer(wtx);
        NoNextId insert_first(sql);
        SyncTx& tx = whole_first ? static_cast<SyncTx&>(sql) : insert_first;
        auto applied = m.raw ? ingest::apply_raw(tx, ctx, m, 0, "bodies:" + id, pipeline)
                             : ingest::apply_metadata(tx, ctx, m, 0, "bodies:" + id);
        EXPECT_TRUE(applied && !applied->is_skipped()) << c.name;
        if (applied && applied->message) {
          out.rows = ingest_rows(wtx.conn(), applied->message->value());
        }
        auto st = wtx.conn().prepare("SELECT what, count(*) FROM row_writes GROUP BY what");
        while (st && st->step().value_or(false)) {
          out.writes[st->column_text(0)] = static_cast<int>(st->column_int64(1));
        }
        return std::unexpected(store::StoreError::invalid("looked only"));
      });
      return out;
    };
    const WrittenRows once = written(true);
    const WrittenRows twice = written(false);
    EXPECT_FALSE(once.rows.empty()) << c.name;
    EXPECT_EQ(once.rows, twice.rows) << c.name;
    EXPECT_EQ(once.writes, c.writes) << c.name;
  }
}

// The full-text rows inserted and deleted, as the index's size records show them.
constexpr const char* kCountText =
    "CREATE TEMP TABLE text_writes(what TEXT NOT NULL);"
    "CREATE TEMP TRIGGER count_text_insert AFTER INSERT ON main.message_fts_docsize BEGIN"
    " INSERT INTO text_writes VALUES('insert'); END;"
    "CREATE TEMP TRIGGER count_text_delete AFTER DELETE ON main.message_fts_docsize BEGIN"
    " INSERT INTO text_writes VALUES('delete'); END;";

// How often the connection ran its full-text delete: a delete of a row the index does not
// hold changes no row, so only the statement's own count shows it.
int text_delete_runs(const store::Connection& conn) {
  int runs = 0;
  for (sqlite3_stmt* st = sqlite3_next_stmt(conn.handle(), nullptr); st != nullptr;
       st = sqlite3_next_stmt(conn.handle(), st)) {
    if (std::string_view(sqlite3_sql(st)) == "DELETE FROM message_fts WHERE rowid = ?1") {
      runs += sqlite3_stmt_status(st, SQLITE_STMTSTATUS_RUN, 0);
    }
  }
  return runs;
}

// A new message's full-text row is inserted once with no delete before it, whether the
// message comes by headers or raw, or twice in one write (the second replaces the first);
// a stored message's row is replaced: its old row deleted, the new one inserted.
TEST_F(Ingest, ANewMessagesTextIsInsertedWithNothingDeletedBeforeIt) {
  struct Case {
    std::string name;
    bool earlier_headers;               // the headers applied in an earlier write
    std::vector<bool> raw;              // the applies of the one write, raw or headers
    std::map<std::string, int> writes;  // of the size records, by what
    int delete_runs;
  };
  const std::vector<Case> cases = {
      {"raw at first sight", false, {true}, {{"insert", 1}}, 0},
      {"headers at first sight", false, {false}, {{"insert", 1}}, 0},
      {"raw after headers in an earlier write", true, {true}, {{"delete", 1}, {"insert", 1}}, 1},
      {"headers then raw in one write", false, {false, true}, {{"delete", 1}, {"insert", 2}}, 1},
  };
  PipelineBodyProcessor pipeline;
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "text" + std::to_string(n);
    const auto m = fetched(from_alice("Text " + id, kT0 + ++n * 60'000), id, "t-" + id, {"INBOX"});
    if (c.earlier_headers) {
      ASSERT_THAT(apply({without_raw(m)}), IsOk()) << c.name;
    }
    const auto ctx = context();
    std::map<std::string, int> writes;
    int delete_runs = -1;
    ASSERT_TRUE(
        db().write([&](store::WriteTx& wtx) -> std::expected<void, store::StoreError> {
              EXPECT_TRUE(wtx.conn().exec(kCountText).has_value());
              const int runs_before = text_delete_runs(wtx.conn());
              SqlTx tx = SqlTx::writer(wtx);
              for (const bool raw : c.raw) {
                auto applied =
                    raw ? ingest::apply_raw(tx, ctx, m, 0, "bodies:" + id, pipeline)
                        : ingest::apply_metadata(tx, ctx, without_raw(m), 0, "bodies:" + id);
                EXPECT_TRUE(applied && !applied->is_skipped()) << c.name;
              }
              delete_runs = text_delete_runs(wtx.conn()) - runs_before;
              auto st = wtx.conn().prepare("SELECT what, count(*) FROM text_writes GROUP BY what");
              while (st && st->step().value_or(false)) {
                writes[st->column_text(0)] = static_cast<int>(st->column_int64(1));
              }
              EXPECT_TRUE(wtx.conn()
                              .exec("DROP TRIGGER count_text_insert;"
                                    "DROP TRIGGER count_text_delete; DROP TABLE text_writes")
                              .has_value());
              return {};
            })
            .has_value())
        << c.name;
    EXPECT_EQ(writes, c.writes) << c.name;
    EXPECT_EQ(delete_runs, c.delete_runs) << c.name;
    EXPECT_EQ(fts_hits("subject:" + id + " AND people:carol"), 1) << c.name;
  }
}

// Passes every operation on and counts the reads of a message's label links and of the
// account's cursor.
class LinkReads final : public ForwardingTx {
 public:
  using ForwardingTx::ForwardingTx;
  Result<std::vector<LabelId>> message_labels(MessageId id) override {
    ++label_reads;
    return inner().message_labels(id);
  }
  Result<std::optional<CursorRow>> cursor(AccountId account) override {
    ++cursor_reads;
    return inner().cursor(account);
  }
  int label_reads = 0;
  int cursor_reads = 0;
};

// The message events tell whether the message is in the Inbox after the write: by the labels
// the fetch brought when the observation took them, by the stored ones when an older fetch
// left them as they were. Either way the message's links are read once, never after the
// write that set them, and the account's cursor once.
TEST_F(Ingest, TheInboxFlagOfAnApplyFollowsTheLabelsItLeftStored) {
  struct Case {
    std::string name;
    std::optional<std::vector<std::string>> earlier;  // labels of a metadata fetch at 200
    std::vector<std::string> labels;
    std::string history;
    std::vector<bool> in_inbox;  // of each message event of the raw apply
    bool outgoing = false;
  };
  const std::vector<Case> cases = {
      {"first arrival in the Inbox", std::nullopt, {"INBOX"}, "300", {true, true}},
      {"first arrival archived", std::nullopt, {"Label_1"}, "300", {false, false}},
      {"first arrival of own mail", std::nullopt, {"SENT"}, "300", {false, false}, true},
      {"newer fetch, still in the Inbox",
       std::vector<std::string>{"INBOX"},
       {"INBOX"},
       "300",
       {true}},
      {"newer fetch, archived since", std::vector<std::string>{"INBOX"}, {}, "300", {false}},
      {"older fetch keeps the stored Inbox", std::vector<std::string>{"INBOX"}, {}, "100", {true}},
      {"older fetch keeps the stored archive",
       std::vector<std::string>{"Label_1"},
       {"INBOX"},
       "100",
       {false}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "box" + std::to_string(n);
    const Ts at = kT0 + ++n * 60'000;
    const auto letter = c.outgoing ? from_owner("Box " + id, at) : from_alice("Box " + id, at);
    if (c.earlier) {
      ASSERT_THAT(apply({without_raw(fetched(letter, id, "t-" + id, *c.earlier, "200"))}), IsOk())
          << c.name;
    }
    hooks_->events.clear();
    const auto m = fetched(letter, id, "t-" + id, c.labels, c.history);
    const auto ctx = context();
    int label_reads = 0;
    int cursor_reads = 0;
    ASSERT_THAT(write_hooked([&](SyncTx& tx) -> Result<void> {
                  LinkReads counted(tx);
                  ORVEL_TRY(auto applied,
                            ingest::apply_raw(counted, ctx, m, 0, "bodies:" + id, bodies_));
                  EXPECT_FALSE(applied.is_skipped());
                  label_reads = counted.label_reads;
                  cursor_reads = counted.cursor_reads;
                  return {};
                }),
                IsOk())
        << c.name;
    std::vector<bool> flags;
    for (const auto& e : hooks_->of<HookEvent::Message>()) flags.push_back(e.payload.in_inbox);
    EXPECT_EQ(flags, c.in_inbox) << c.name;
    EXPECT_EQ(label_reads, 1) << c.name;
    EXPECT_EQ(cursor_reads, 1) << c.name;
    // The flag agrees with the links the write left.
    EXPECT_EQ(count("SELECT count(*) FROM message_label ml JOIN label l ON l.id = ml.label_id "
                    "WHERE l.role = 'inbox' AND ml.message_id = " +
                    std::to_string(message(id).id.value())),
              c.in_inbox.back() ? 1 : 0)
        << c.name;
  }
}

// The full-text rows a write holds go to the index when it writes them, lowest message id
// first, each once: a row put again replaces the one held before (and in the count of text
// held).
TEST_F(Ingest, HeldTextRowsAreWrittenOnceInIdOrder) {
  std::vector<MessageId> texts;
  ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                ingest::TextRows rows;
                rows.put(MessageId(7), FtsRow{.subject = "seventh", .body = "early draft"});
                rows.put(MessageId(3), FtsRow{.subject = "third", .body = "plain"});
                rows.put(MessageId(7), FtsRow{.subject = "seventh", .body = "final words"});
                EXPECT_EQ(rows.bytes(), std::string("thirdplainseventhfinal words").size());
                RowWrites counted(tx);
                ORVEL_TRY_VOID(rows.write(counted));
                EXPECT_TRUE(rows.empty());
                EXPECT_EQ(rows.bytes(), 0u);
                texts = counted.texts;
                return {};
              }),
              IsOk());
  EXPECT_THAT(texts, ElementsAre(MessageId(3), MessageId(7)));
  EXPECT_EQ(fts_hits("final"), 1);
  EXPECT_EQ(fts_hits("early"), 0);
}

TEST_F(Ingest, ThreadAppliedAsMetadataThenRaw) {
  auto first = from_alice("Grüße aus München", kT0);
  first.attachments = {{"report.pdf", "application/pdf", "%PDF-1.4 tiny"}};
  const auto m1 = fetched(first, "m1", "t1", {"INBOX", "Label_1"});
  const auto m2 =
      fetched(from_owner("Re: Grüße aus München", kT0 + 3'600'000), "m2", "t1", {"SENT"});

  ASSERT_THAT(apply({without_raw(m1), without_raw(m2)}), IsOk());
  const MessageRow r1 = message("m1");
  const MessageRow r2 = message("m2");
  EXPECT_EQ(r1.body_state, BodyState::kMetadata);
  EXPECT_EQ(r1.conversation_id, r2.conversation_id);
  EXPECT_EQ(r1.subject, "Grüße aus München");
  EXPECT_EQ(r1.from_name, "Alice Äpfel");
  EXPECT_EQ(r1.sent_at, kT0);
  EXPECT_EQ(r1.internal_at, kT0 + 1000);
  EXPECT_EQ(r1.rfc_message_id, "a" + std::to_string(kT0) + "@friends.example");
  EXPECT_TRUE(r1.has_attachments);  // multipart/mixed before the body is known
  EXPECT_FALSE(r1.is_outgoing);
  EXPECT_TRUE(r2.is_outgoing);
  EXPECT_EQ(r1.labels_history_id, 100u);
  EXPECT_EQ(fts_hits("hallo"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM message_label WHERE message_id = " +
                  std::to_string(r1.id.value())),
            2);

  std::vector<RecipientRow> recipients;
  std::optional<SentCount> sent;
  ASSERT_THAT(read([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY(recipients, tx.recipients(r1.id));
                ORVEL_TRY(auto alice, tx.participant("alice@friends.example", std::nullopt));
                ORVEL_TRY(sent, tx.sent_recipient(AccountId(1), alice));
                return {};
              }),
              IsOk());
  ASSERT_THAT(recipients, SizeIs(2));
  EXPECT_EQ(recipients[0].role, RecipientRole::kTo);
  EXPECT_EQ(recipients[0].name, "Owner");
  EXPECT_EQ(recipients[1].role, RecipientRole::kCc);
  EXPECT_EQ(recipients[1].ord, 0);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->count, 1);

  const auto arrivals = hooks_->of<HookEvent::Message>();
  ASSERT_THAT(arrivals, SizeIs(2));
  EXPECT_EQ(arrivals[0].payload.source, "history:m1");
  EXPECT_TRUE(arrivals[0].payload.metadata);
  EXPECT_FALSE(arrivals[0].payload.with_body);
  EXPECT_TRUE(arrivals[0].payload.in_inbox);
  EXPECT_EQ(arrivals[0].payload.from_participant, r1.from_participant);
  EXPECT_FALSE(arrivals[1].payload.in_inbox);
  EXPECT_TRUE(arrivals[1].payload.is_outgoing);
  std::vector<std::uint8_t> roles;
  for (const auto& p : hooks_->of<HookEvent::Participant>()) {
    if (p.payload.message == r1.id) roles.push_back(p.payload.role);
  }
  EXPECT_THAT(roles, ElementsAre(0, 1, 2));

  hooks_->events.clear();
  ASSERT_THAT(apply({m1, m2}, "bodies"), IsOk());
  const MessageRow raw1 = message("m1");
  EXPECT_EQ(raw1.body_state, BodyState::kRaw);
  EXPECT_TRUE(raw1.has_raw);
  EXPECT_TRUE(raw1.has_attachments);
  EXPECT_TRUE(raw1.body_hash.has_value());
  EXPECT_EQ(count("SELECT count(*) FROM attachment WHERE message_id = " +
                  std::to_string(raw1.id.value()) + " AND filename_safe = 'report.pdf'"),
            1);
  EXPECT_EQ(fts_hits("quarterly"), 1);
  EXPECT_EQ(fts_hits("attachments:report"), 1);
  EXPECT_EQ(fts_hits("people:carol"), 1);
  EXPECT_THAT(hooks_->of<HookEvent::Participant>(), IsEmpty());
  const auto bodies = hooks_->of<HookEvent::Message>();
  ASSERT_THAT(bodies, SizeIs(2));
  EXPECT_EQ(bodies[0].payload.source, "bodies:m1:body");
  EXPECT_TRUE(bodies[0].payload.with_body);
  EXPECT_FALSE(bodies[0].payload.metadata);

  // A raw message stays raw and keeps its body facts when the metadata comes again.
  hooks_->events.clear();
  auto again = without_raw(m1);
  again.snippet = "other preview";
  again.headers.erase("content-type");
  ASSERT_THAT(apply({again}), IsOk());
  const MessageRow kept = message("m1");
  EXPECT_EQ(kept.body_state, BodyState::kRaw);
  EXPECT_EQ(kept.snippet, raw1.snippet);
  EXPECT_TRUE(kept.has_attachments);
  EXPECT_THAT(hooks_->of<HookEvent::Message>(), IsEmpty());
}

TEST_F(Ingest, BodyStateMovesOnlyForward) {
  struct Case {
    BodyState before;
    bool raw;
    BodyState after;
    bool arrival;  // a Message event with metadata set
  };
  const std::vector<Case> cases = {
      {BodyState::kStub, false, BodyState::kMetadata, true},
      {BodyState::kMetadata, false, BodyState::kMetadata, false},
      {BodyState::kRaw, false, BodyState::kRaw, false},
      {BodyState::kFailed, false, BodyState::kFailed, false},
      {BodyState::kFailed, true, BodyState::kRaw, false},
      {BodyState::kStub, true, BodyState::kRaw, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "s" + std::to_string(n++);
    ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                  ORVEL_TRY(auto stub, ingest::ensure_stub(tx, AccountId(1), id, "th" + id));
                  stub.row.body_state = c.before;
                  return tx.update_message(stub.row);
                }),
                IsOk());
    hooks_->events.clear();
    auto m = fetched(from_alice("state " + id, kT0), id, "th" + id, {"INBOX"});
    ASSERT_THAT(apply({c.raw ? m : without_raw(m)}), IsOk());
    SCOPED_TRACE(id);
    EXPECT_EQ(message(id).body_state, c.after);
    const auto events = hooks_->of<HookEvent::Message>();
    const bool arrived = !events.empty() && events.front().payload.metadata;
    EXPECT_EQ(arrived, c.arrival);
  }
}

TEST_F(Ingest, OutgoingNeedsTheSentLabelOrTrustedEvidence) {
  ASSERT_THAT(write([&](SyncTx& tx) {
                IdentityRow identity;
                identity.account_id = AccountId(1);
                identity.address = " <Me@Alias.Example> ";
                return done(tx.put_identity(identity));
              }),
              IsOk());
  EXPECT_THAT(context().own_addresses, ElementsAre("me@alias.example", "owner1@example.com"));
  ASSERT_THAT(write([&](SyncTx& tx) {
                IdentityRow identity;
                identity.account_id = AccountId(1);
                identity.address = "\u3000<<\u00a0\u00d6ster@Alias.Example>>\u2028";
                return done(tx.put_identity(identity));
              }),
              IsOk());
  EXPECT_THAT(context().own_addresses,
              ElementsAre("me@alias.example", "owner1@example.com", "\u00f6ster@alias.example"));
  struct Case {
    std::string from;
    std::string results;  // empty: no Authentication-Results
    std::string label;
    bool outgoing;
  };
  const std::vector<Case> cases = {
      {"Owner <owner1@example.com>", "", "INBOX", false},
      {"Owner <OWNER1@example.com>", "mx.google.com; dmarc=pass", "INBOX", true},
      {"me@alias.example", "mx.google.com; dkim=pass header.d=alias.example", "INBOX", true},
      {"me@alias.example", "evil.example; dmarc=pass", "INBOX", false},
      {"someone@else.example", "", "SENT", true},
      {"someone@else.example", "mx.google.com; dmarc=pass", "INBOX", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "o" + std::to_string(n++);
    kernel::provider::HeaderMap h = {{"from", {c.from}}, {"subject", {"hi"}}};
    if (!c.results.empty()) h["authentication-results"] = {c.results};
    ASSERT_THAT(apply({bare(id, "t" + id, h, {c.label})}), IsOk());
    EXPECT_EQ(message(id).is_outgoing, c.outgoing) << c.from << " " << c.results;
    EXPECT_EQ(message(id).sent_at, kT0);  // no Date: the provider's time
  }
}

TEST_F(Ingest, GenerationGuardWritesNothingForAnOlderGeneration) {
  const auto m = bare("g1", "tg", {{"from", {"a@b.example"}}});
  EXPECT_THAT(apply({m}, "history", std::nullopt, 1),
              IsOkAndHolds(ElementsAre(Applied::skipped())));
  EXPECT_EQ(count("SELECT count(*) FROM message"), 0);
  ASSERT_THAT(write([](SyncTx& tx) {
                CursorRow cursor;
                cursor.account_id = AccountId(1);
                cursor.reconcile_generation = 2;
                return tx.put_cursor(cursor);
              }),
              IsOk());
  EXPECT_THAT(apply({m}, "history", std::nullopt, 0),
              IsOkAndHolds(ElementsAre(Applied::skipped())));
  const auto applied = apply({m}, "history", std::nullopt, 2);
  ASSERT_THAT(applied, IsOk());
  EXPECT_EQ(applied->front().message, message("g1").id);
}

TEST_F(Ingest, StubsAreKeyedByThreadOrOwnId) {
  ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY(auto a, ingest::ensure_stub(tx, AccountId(1), "x1", std::nullopt));
                ORVEL_TRY(auto b, ingest::ensure_stub(tx, AccountId(1), "x2", ""));
                ORVEL_TRY(auto again, ingest::ensure_stub(tx, AccountId(1), "x1", "other"));
                EXPECT_TRUE(a.created);
                EXPECT_FALSE(again.created);
                EXPECT_EQ(again.row, a.row);
                EXPECT_EQ(a.row.body_state, BodyState::kStub);
                ORVEL_TRY(auto by_id, tx.conversation(AccountId(1), "t:x1"));
                ORVEL_TRY(auto empty, tx.conversation(AccountId(1), ""));
                EXPECT_EQ(a.row.conversation_id, by_id);
                EXPECT_EQ(b.row.conversation_id, empty);
                return {};
              }),
              IsOk());
  EXPECT_THAT(read([](SyncTx& tx) { return done(ingest::AccountCtx::load(tx, AccountId(9))); }),
              ErrorIs(SyncError::not_found()));
}

TEST(ApplySource, BackgroundAndBulkStepsAreKnownByTheNameBeforeTheColon) {
  using ingest::BackgroundSource;
  struct Case {
    std::string source;
    std::optional<BackgroundSource> background;
    bool bulk;
  };
  const std::vector<Case> cases = {
      {"auth:m1", BackgroundSource::kAuth, false},
      {"labels", BackgroundSource::kLabels, false},
      {"drain", BackgroundSource::kDrain, true},
      {"bodies:m2", BackgroundSource::kBodies, true},
      {"backfill", BackgroundSource::kBackfill, true},
      {"reconcile:m3", BackgroundSource::kReconcile, true},
      {"h:12", std::nullopt, false},
      {"draining", std::nullopt, false},
      {"hydrate:backfill:m4", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ingest::background_source(c.source), c.background) << c.source;
    EXPECT_EQ(ingest::is_background_source(c.source), c.background.has_value()) << c.source;
    EXPECT_EQ(ingest::is_bulk_source(c.source), c.bulk) << c.source;
  }
}

TEST_F(Ingest, OldMessagesOfBackgroundStepsAreNoArrivals) {
  auto ctx = context();
  ctx.depth_cutoff = kT0 + 10'000'000;
  struct Case {
    std::string source;
    std::string event_source;
    bool participants;
  };
  const std::vector<Case> cases = {
      {"backfill", "hydrate:backfill:", false},
      {"reconcile", "hydrate:reconcile:", false},
      {"history", "history:", true},
      {"backfilling", "backfilling:", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "h" + std::to_string(n++);
    hooks_->events.clear();
    ASSERT_THAT(apply({without_raw(fetched(from_alice("old", kT0), id, "t" + id, {"INBOX"}))},
                      c.source, ctx),
                IsOk());
    const auto events = hooks_->of<HookEvent::Message>();
    ASSERT_THAT(events, SizeIs(1));
    EXPECT_EQ(events[0].payload.source, c.event_source + id);
    EXPECT_EQ(hooks_->of<HookEvent::Participant>().empty(), !c.participants) << c.source;
  }
}

TEST_F(Ingest, RepliesToTheLatestOutgoingMessageAreDetected) {
  struct Case {
    std::string from;
    Ts offset;  // of the incoming message from the outgoing one
    std::string auto_submitted;
    bool detected;
    std::string precedence = "";
  };
  const std::vector<Case> cases = {
      {"alice@friends.example", 0, "", true},
      {"alice@friends.example", 60'000, "no", true},
      {"dave@friends.example", 60'000, "", false},  // only the Reply-To address
      {"alice@friends.example", -60'000, "", false},
      {"alice@friends.example", 60'000, "auto-replied", false},
      // Automated by precedence: the four values exactly, whatever their case in the header.
      {"alice@friends.example", 60'000, "", false, "bulk"},
      {"alice@friends.example", 60'000, "", false, "List"},
      {"alice@friends.example", 60'000, "", false, "junk"},
      {"alice@friends.example", 60'000, "", false, "auto_reply"},
      {"alice@friends.example", 60'000, "", true, "first-class"},
      {"alice@friends.example", 60'000, "", true, "bulky"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string thread = "r" + std::to_string(n++);
    const Ts sent = kT0 + 3'600'000;
    ASSERT_THAT(
        apply({without_raw(fetched(from_owner("Plan", sent), thread + "o", thread, {"SENT"}))}),
        IsOk());
    hooks_->events.clear();
    kernel::provider::HeaderMap h = {{"from", {c.from}},
                                     {"to", {"owner1@example.com"}},
                                     {"date", {*mail::build::rfc5322_date(sent + c.offset, 0)}}};
    if (!c.auto_submitted.empty()) h["auto-submitted"] = {c.auto_submitted};
    if (!c.precedence.empty()) h["precedence"] = {c.precedence};
    ASSERT_THAT(apply({bare(thread + "i", thread, h)}), IsOk());
    const auto replies = hooks_->of<HookEvent::ReplyDetected>();
    EXPECT_EQ(replies.size(), c.detected ? 1u : 0u)
        << c.from << " " << c.offset << " " << c.precedence;
    if (!replies.empty()) {
      EXPECT_EQ(replies[0].payload.message, message(thread + "i").id);
      EXPECT_EQ(replies[0].payload.participant, message(thread + "i").from_participant);
    }
  }
}

// A transaction that cannot tell the latest outgoing message of a conversation.
class NoLatestOutgoing final : public ForwardingTx {
 public:
  using ForwardingTx::ForwardingTx;
  Result<LatestOutgoing> latest_outgoing(ThreadId, MessageId) override { return LatestOutgoing{}; }
};

// The outgoing message a reply answers is the conversation's latest live one, ties going to
// the later stored: the store's own answer and the conversation read by a transaction that
// cannot give one pick the same.
TEST_F(Ingest, TheLatestLiveOutgoingMessageIsTheOneReplied) {
  const Ts sent = kT0 + 3'600'000;
  auto to_bob = from_owner("Plan", sent);
  to_bob.to = {{"bob@friends.example", std::nullopt}};
  to_bob.message_id = "tie@example.com";
  const auto later = from_owner("Plan", sent + 3'600'000);
  struct Case {
    std::string from;
    bool detected;
  };
  const std::vector<Case> cases = {
      {"bob@friends.example", true},     // to the later of the two sent at the same time
      {"alice@friends.example", false},  // to the earlier one, and to the deleted latest
  };
  int n = 0;
  for (const bool store_answers : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.from + (store_answers ? " (store)" : " (read)"));
      const std::string t = "lt" + std::to_string(n++);
      ASSERT_THAT(apply({without_raw(fetched(from_owner("Plan", sent), t + "a", t, {"SENT"})),
                         without_raw(fetched(to_bob, t + "b", t, {"SENT"})),
                         without_raw(fetched(later, t + "c", t, {"SENT"}))}),
                  IsOk());
      ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                    ORVEL_TRY(auto row, tx.message_by_remote(AccountId(1), t + "c"));
                    return ingest::tombstone(tx, *row, std::nullopt, sent);
                  }),
                  IsOk());
      hooks_->events.clear();
      const kernel::provider::HeaderMap h = {
          {"from", {c.from}},
          {"to", {"owner1@example.com"}},
          {"date", {*mail::build::rfc5322_date(sent + 7'200'000, 0)}}};
      const auto ctx = context();
      ASSERT_THAT(
          write_hooked([&](SyncTx& tx) -> Result<void> {
            NoLatestOutgoing blind(tx);
            SyncTx& used = store_answers ? tx : static_cast<SyncTx&>(blind);
            ORVEL_TRY_VOID(ingest::apply_metadata(used, ctx, bare(t + "i", t, h), 0, "history:i"));
            return {};
          }),
          IsOk());
      EXPECT_EQ(hooks_->of<HookEvent::ReplyDetected>().size(), c.detected ? 1u : 0u);
    }
  }
}

TEST_F(Ingest, SentRecipientsAreCountedUnlessTheSentScanCoversThem) {
  ASSERT_THAT(write([](SyncTx& tx) {
                CursorRow cursor;
                cursor.account_id = AccountId(1);
                cursor.sent_scan_started_at = kT0 + 1'000'000;
                cursor.sent_scan_complete = true;
                return tx.put_cursor(cursor);
              }),
              IsOk());
  // Counted by the scan already (before its start), then one sent after the start.
  ASSERT_THAT(
      apply({without_raw(fetched(from_owner("a", kT0), "c1", "tc1", {"SENT"})),
             without_raw(fetched(from_owner("b", kT0 + 2'000'000), "c2", "tc2", {"SENT"}))}),
      IsOk());
  std::optional<SentCount> sent;
  std::optional<SentCount> reply_to;
  ASSERT_THAT(read([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY(auto alice, tx.participant("alice@friends.example", std::nullopt));
                ORVEL_TRY(auto dave, tx.participant("dave@friends.example", std::nullopt));
                ORVEL_TRY(sent, tx.sent_recipient(AccountId(1), alice));
                ORVEL_TRY(reply_to, tx.sent_recipient(AccountId(1), dave));
                return {};
              }),
              IsOk());
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->count, 1);
  EXPECT_EQ(sent->last_at, kT0 + 2'000'000);
  EXPECT_FALSE(reply_to.has_value() && reply_to->count > 0);
}

// A sent message that retention archived after the Sent scan started was counted by the scan
// already: its recipients are not counted again when it comes back.
TEST_F(Ingest, SentMessagesArchivedAfterTheScanStartedAreNotCountedAgain) {
  struct Case {
    const char* name;
    std::optional<Ts> scan_started;
    std::optional<Ts> archived;
    int counted;
  };
  const Case cases[] = {
      {"archived after the start", kT0 + 100, kT0 + 200, 0},
      {"archived at the start", kT0 + 100, kT0 + 100, 0},
      {"archived before the start", kT0 + 300, kT0 + 200, 1},
      {"no scan started", std::nullopt, kT0 + 200, 1},
      {"never archived", kT0 + 100, std::nullopt, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "arch" + std::to_string(n++);
    ASSERT_THAT(write([&](SyncTx& tx) {
                  CursorRow cursor;
                  cursor.account_id = AccountId(1);
                  cursor.sent_scan_started_at = c.scan_started;
                  return tx.put_cursor(cursor);
                }),
                IsOk());
    if (c.archived) {
      exec(
          "INSERT INTO sent_archive(account_id, remote_id, participant_id, role, "
          "from_participant, sent_at, internal_at, archived_at) VALUES (1, '" +
          id + "', 1, 'to', 1, 0, 0, " + std::to_string(*c.archived) + ")");
    }
    const auto alice = [&] {
      std::int64_t count = 0;
      // A write: the look-up makes the participant when it is not there yet.
      EXPECT_THAT(write([&](SyncTx& tx) -> Result<void> {
                    ORVEL_TRY(auto p, tx.participant("alice@friends.example", std::nullopt));
                    ORVEL_TRY(auto sent, tx.sent_recipient(AccountId(1), p));
                    count = sent ? sent->count : 0;
                    return {};
                  }),
                  IsOk());
      return count;
    };
    const std::int64_t before = alice();
    ASSERT_THAT(
        apply({without_raw(fetched(from_owner(id, kT0 + 1000 * n), id, "t" + id, {"SENT"}))}),
        IsOk());
    EXPECT_EQ(alice() - before, c.counted);
  }
}

TEST_F(Ingest, SentScanCoverage) {
  CursorRow cursor;
  cursor.account_id = AccountId(1);
  cursor.sent_scan_started_at = 1000;
  cursor.sent_scan.frontier = 500;
  EXPECT_TRUE(ingest::sent_scan_covers(600, cursor, std::nullopt));
  EXPECT_FALSE(ingest::sent_scan_covers(400, cursor, std::nullopt));
  // At the frontier is counted already, at the scan's start not yet; at the cutoff counts.
  EXPECT_TRUE(ingest::sent_scan_covers(500, cursor, std::nullopt));
  EXPECT_FALSE(ingest::sent_scan_covers(1000, cursor, std::nullopt));
  EXPECT_FALSE(ingest::sent_scan_covers(450, cursor, 450));
  EXPECT_TRUE(ingest::sent_scan_covers(400, cursor, 450));
  cursor.sent_scan.window = true;
  EXPECT_FALSE(ingest::sent_scan_covers(400, cursor, 450));  // the window decides
  cursor.sent_scan.since = 450;
  EXPECT_TRUE(ingest::sent_scan_covers(400, cursor, std::nullopt));
  EXPECT_FALSE(ingest::sent_scan_covers(1200, cursor, 2000));
  EXPECT_FALSE(ingest::sent_scan_covers(0, std::nullopt, 2000));
}

TEST_F(Ingest, TombstoneRemembersDraftsAndTheNewestHistoryId) {
  ASSERT_THAT(apply({without_raw(fetched(from_owner("draft", kT0), "d1", "td", {"DRAFT"}))}),
              IsOk());
  EXPECT_THAT(hooks_->of<HookEvent::Draft>(),
              ElementsAre(Field(&HookEvent::Draft::payload,
                                Field(&kernel::IngestedDraft::removed, false))));
  EXPECT_EQ(fts_hits("draft"), 1);
  hooks_->events.clear();
  const auto tomb = [&](std::uint64_t history) {
    return write_hooked([&](SyncTx& tx) -> Result<void> {
      ORVEL_TRY(auto row, tx.message_by_remote(AccountId(1), "d1"));
      return ingest::tombstone(tx, *row, history, kT0 + 5);
    });
  };
  ASSERT_THAT(tomb(7), IsOk());
  const auto drafts = hooks_->of<HookEvent::Draft>();
  ASSERT_THAT(drafts, SizeIs(1));
  EXPECT_TRUE(drafts[0].payload.removed);
  EXPECT_EQ(message("d1").deleted_at, kT0 + 5);
  EXPECT_EQ(fts_hits("draft"), 0);
  hooks_->events.clear();
  ASSERT_THAT(tomb(9), IsOk());
  ASSERT_THAT(tomb(8), IsOk());
  EXPECT_EQ(message("d1").deleted_history_id, 9u);
  EXPECT_THAT(hooks_->events, IsEmpty());
  // A deleted message takes no further fetches.
  EXPECT_THAT(apply({without_raw(fetched(from_owner("draft", kT0), "d1", "td", {"DRAFT"}))}),
              IsOkAndHolds(ElementsAre(Applied::skipped())));
}

// A tombstone keeps the label links; one made without a history id takes none from a later
// deletion record, and the message is no longer processed again from its raw copy.
TEST_F(Ingest, ATombstoneWithoutHistoryIdKeepsItsLinksAndTakesNoneLater) {
  ASSERT_THAT(apply({fetched(from_alice("raw letter", kT0), "r1", "tr", {"INBOX", "STARRED"})}),
              IsOk());
  const MessageId raw = message("r1").id;
  const std::string links =
      "SELECT count(*) FROM message_label WHERE message_id = " + std::to_string(raw.value());
  const auto linked = count(links);
  ASSERT_GT(linked, 0);
  const auto tomb = [&](std::optional<std::uint64_t> history) {
    return write_hooked([&](SyncTx& tx) -> Result<void> {
      ORVEL_TRY(auto row, tx.message_by_remote(AccountId(1), "r1"));
      return ingest::tombstone(tx, *row, history, kT0 + 5);
    });
  };
  ASSERT_THAT(tomb(std::nullopt), IsOk());
  ASSERT_THAT(tomb(9), IsOk());
  EXPECT_EQ(message("r1").deleted_history_id, std::nullopt);
  EXPECT_EQ(count(links), linked);
  bool processed = true;
  ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY(processed, ingest::rerender_cached(tx, raw, bodies_));
                return {};
              }),
              IsOk());
  EXPECT_FALSE(processed);
}

TEST_F(Ingest, OneFailingMessageRollsBackTheWholeBatch) {
  const auto ok = fetched(from_alice("fine", kT0), "b1", "tb", {"INBOX"});
  auto broken = fetched(from_alice("broken", kT0), "b2", "tb", {"INBOX"});
  broken.raw.reset();
  const auto ctx = context();
  const auto r = write_hooked([&](SyncTx& tx) -> Result<void> {
    ORVEL_TRY_VOID(ingest::apply_raw(tx, ctx, ok, 0, "bodies:b1", bodies_));
    return done(ingest::apply_raw(tx, ctx, broken, 0, "bodies:b2", bodies_));
  });
  EXPECT_THAT(r, ErrorIs(SyncError::internal("raw completion without bytes")));
  EXPECT_EQ(count("SELECT count(*) FROM message"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM conversation"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM message_body"), 0);
  EXPECT_EQ(fts_hits("fine"), 0);
  EXPECT_THAT(hooks_->events, IsEmpty());
}

TEST_F(Ingest, RerenderProcessesOnlyStoredRawMessages) {
  auto out = from_alice("render", kT0);
  out.attachments = {{"notes.txt", "text/plain", "remember the milk"}};
  ASSERT_THAT(apply({fetched(out, "rr", "trr", {"INBOX"}),
                     without_raw(fetched(from_alice("meta", kT0), "mm", "tmm", {"INBOX"}))}),
              IsOk());
  const MessageRow raw = message("rr");
  ASSERT_THAT(write([&](SyncTx& tx) { return tx.fts_delete(raw.id); }), IsOk());
  EXPECT_EQ(fts_hits("subject:render"), 0);
  std::vector<bool> results;
  ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                for (MessageId id : {raw.id, message("mm").id, MessageId(999)}) {
                  ORVEL_TRY(bool done, ingest::rerender_cached(tx, id, bodies_));
                  results.push_back(done);
                }
                return {};
              }),
              IsOk());
  EXPECT_THAT(results, ElementsAre(true, false, false));
  EXPECT_EQ(fts_hits("subject:render AND quarterly"), 1);
  EXPECT_EQ(fts_hits("attachments:notes"), 1);
  EXPECT_EQ(message("rr"), raw);
}

// Counts the bodies made through it; the processing itself is the real one.
class CountingBodies final : public BodyProcessor {
 public:
  explicit CountingBodies(const BodyProcessor& inner) : inner_(inner) {}
  ProcessedBody process(std::string_view raw) const override {
    ++made;
    return inner_.process(raw);
  }
  ProcessedBody process_scoped(std::string_view raw, std::string_view scope) const override {
    ++made;
    return inner_.process_scoped(raw, scope);
  }
  std::pair<std::uint32_t, std::uint32_t> versions() const override { return inner_.versions(); }
  mutable int made = 0;

 private:
  const BodyProcessor& inner_;
};

// A body prepared before the write is taken only while the stored bytes are still the ones
// it was made from; bytes that changed since are processed afresh, from the store.
TEST_F(Ingest, RerenderTakesAPreparedBodyOnlyForTheStoredBytes) {
  ASSERT_THAT(apply({fetched(from_alice("render", kT0), "rr", "trr", {"INBOX"})}), IsOk());
  const MessageRow raw = message("rr");
  std::string stored;
  ASSERT_THAT(read([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY(auto bytes, tx.raw(raw.id));
                if (bytes)
                  stored.assign(reinterpret_cast<const char*>(bytes->data()), bytes->size());
                return {};
              }),
              IsOk());
  ASSERT_FALSE(stored.empty());
  const std::string stale = "Subject: stale\r\nFrom: x@example.com\r\n\r\nold words\r\n";
  struct Case {
    std::string name;
    std::optional<std::string> read_before;
    int made_in_write;
  };
  const std::vector<Case> cases = {
      {"the stored bytes, read before", stored, 0},
      {"bytes changed since the read", stale, 1},
      {"nothing read before", std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_THAT(write([&](SyncTx& tx) { return tx.fts_delete(raw.id); }), IsOk());
    CountingBodies counting(bodies_);
    PreparedBodies prepared(counting);
    std::optional<std::string_view> before;
    if (c.read_before) {
      before = *c.read_before;
      prepared.prepare({{*before, std::to_string(raw.id.value())}});
    }
    counting.made = 0;
    bool done = false;
    ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                  ORVEL_TRY(done, ingest::rerender_cached(tx, raw.id, prepared, before));
                  return {};
                }),
                IsOk());
    EXPECT_TRUE(done);
    EXPECT_EQ(counting.made, c.made_in_write);
    EXPECT_EQ(fts_hits("subject:render AND quarterly"), 1);
    EXPECT_EQ(fts_hits("stale"), 0);
  }
}

// A copy of the same message in a second account is linked to it again by each step that
// writes an already stored raw row once more: metadata applied again, and the re-render.
TEST_F(Ingest, RewrittenRawCopiesLinkAcrossAccounts) {
  seed_account(2);
  const auto out = from_alice("copies", kT0);
  std::optional<ingest::AccountCtx> second;
  ASSERT_THAT(read([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY(second, ingest::AccountCtx::load(tx, AccountId(2)));
                return {};
              }),
              IsOk());
  ASSERT_THAT(apply({fetched(out, "c1", "tc1", {"INBOX"})}), IsOk());
  ASSERT_THAT(apply({fetched(out, "c2", "tc2", {"INBOX"})}, "history", second), IsOk());
  const std::string linked =
      "SELECT count(*) FROM message a JOIN message b ON a.logical_id = b.logical_id "
      "WHERE a.remote_id = 'c1' AND b.remote_id = 'c2'";
  ASSERT_EQ(count(linked), 1);

  using Again = std::function<Result<void>()>;
  const std::pair<const char*, Again> steps[] = {
      {"metadata again",
       [&]() -> Result<void> {
         auto applied =
             apply({without_raw(fetched(out, "c2", "tc2", {"INBOX"}))}, "history", second);
         if (!applied) return std::unexpected(applied.error());
         return {};
       }},
      {"re-render", [&]() -> Result<void> {
         return write([&](SyncTx& tx) -> Result<void> {
           ORVEL_TRY(auto row, tx.message_by_remote(AccountId(2), "c2"));
           ORVEL_TRY(bool done, ingest::rerender_cached(tx, row->id, bodies_));
           EXPECT_TRUE(done);
           return {};
         });
       }}};
  for (const auto& [name, again] : steps) {
    SCOPED_TRACE(name);
    exec("UPDATE message SET logical_id = NULL");
    ASSERT_THAT(again(), IsOk());
    EXPECT_EQ(count(linked), 1);
  }
}

// Attachments are guessed from the first Content-Type value alone, after any Unicode white
// space, in any ASCII case.
TEST_F(Ingest, AttachmentGuessReadsTheFirstContentTypeAfterAnyWhiteSpace) {
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{"\u3000MULTIPART/Mixed; boundary=x"}, true},
      {{"\u00a0\t multipart/mixed"}, true},
      {{"\u2028multipart/mixed"}, true},
      {{"\u0085multipart/mixed"}, true},
      {{"text/plain", "multipart/mixed"}, false},
      {{"multipart/alternative"}, false},
      {{"x multipart/mixed"}, false},
  };
  int n = 0;
  for (const auto& [values, expected] : cases) {
    const std::string id = "ct" + std::to_string(n++);
    kernel::provider::HeaderMap h = {{"from", {"a@b.example"}}, {"content-type", values}};
    ASSERT_THAT(apply({bare(id, "t" + id, h)}), IsOk());
    EXPECT_EQ(message(id).has_attachments, expected) << values.front();
  }
}

// Metadata applied again replaces every header field: a header the second fetch lacks clears
// its field, and its recipients with it; a size estimate past 2^63 - 1 is no size. Nothing
// is announced the second time.
TEST_F(Ingest, MetadataAppliedAgainClearsWhatItsHeadersNoLongerSay) {
  auto first = bare("c1", "tc",
                    {{"from", {"\"Bob B\" <bob@else.example>"}},
                     {"to", {"a@x.example, b@x.example"}},
                     {"reply-to", {"r@x.example"}},
                     {"subject", {"hi"}},
                     {"message-id", {"<m1@x.example>"}},
                     {"in-reply-to", {"<m0@x.example>"}},
                     {"references", {"<m0@x.example>"}},
                     {"list-id", {"<l.x.example>"}},
                     {"precedence", {"bulk"}},
                     {"auto-submitted", {"auto-generated"}},
                     {"content-type", {"\u00a0MULTIPART/Mixed; boundary=x"}}});
  first.size_estimate = static_cast<std::uint64_t>(INT64_MAX);
  first.snippet = "preview";
  ASSERT_THAT(apply({first}), IsOk());
  const MessageRow before = message("c1");
  EXPECT_EQ(before.size, INT64_MAX);
  EXPECT_EQ(before.from_name, "Bob B");
  EXPECT_TRUE(before.from_participant && before.rfc_message_id && before.in_reply_to &&
              before.list_id && before.precedence && before.auto_submitted &&
              before.has_attachments && before.snippet && !before.refs.empty());
  auto again = bare("c1", "tc", {{"subject", {"hi"}}});
  again.size_estimate = std::uint64_t{1} << 63;
  hooks_->events.clear();
  ASSERT_THAT(apply({again}), IsOk());
  const MessageRow after = message("c1");
  EXPECT_FALSE(after.size || after.from_participant || after.from_name || after.rfc_message_id ||
               after.in_reply_to || after.list_id || after.precedence || after.auto_submitted ||
               after.has_attachments || after.snippet || !after.refs.empty());
  EXPECT_EQ(count("SELECT count(*) FROM message_recipient WHERE message_id = " +
                  std::to_string(after.id.value())),
            0);
  EXPECT_TRUE(hooks_->of<HookEvent::Message>().empty());
  EXPECT_TRUE(hooks_->of<HookEvent::Participant>().empty());
}
}  // namespace
}  // namespace orvel::sync::testing
