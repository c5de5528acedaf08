// The thread-index projection against ingest. BM_ProjectConversations re-projects already
// stored conversations (the cost per touched conversation); BM_IngestBatch commits 10,000
// new messages (rows, labels, a recipient and a full-text row each) in one write
// transaction with the projection off (range 0: nothing touched) and on (range 1: every
// conversation touched), so the two times show the projection's share of a batch commit.
#include <benchmark/benchmark.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>

#include "orvel/base/expected.h"
#include "orvel/bench/store_db.h"
#include "orvel/store/db.h"
#include "orvel/store/projection.h"
#include "orvel/testing/temp_dir.h"

namespace {

using orvel::store::Connection;
using orvel::store::Db;
using orvel::store::DbKey;
using orvel::store::DbOptions;
using orvel::store::StoreError;
using orvel::store::WriteTx;

constexpr std::int64_t kMessagesPerConversation = 5;
constexpr std::int64_t kSenders = 500;
// A short mail body as the full-text row holds it (about 600 bytes).
constexpr const char* kBody =
    "Hello, thanks for the update on the quarterly numbers. I went through the report and the "
    "figures for the second region look lower than we expected, mostly because two large "
    "orders moved into the next month. Could you check whether the shipping dates are right "
    "and send me the corrected sheet before Friday? I would also like to go over the budget "
    "for the spring campaign when we meet next week; the agency sent a new proposal with three "
    "options and a timeline. Let me know which afternoon works for you. Best regards, and "
    "see you soon at the office.";

// A mailbox of one account with its labels and senders, and nothing else yet.
struct Mailbox {
  orvel::testing::TempDir dir;
  std::optional<Db> db;
  std::int64_t next_message = 1;
  std::int64_t next_conversation = 1;

  Mailbox() {
    DbOptions options(dir.path() / "orvel.db", orvel::bench::store_key());
    options.vector = false;
    auto opened = Db::open(std::move(options));
    if (!opened) throw std::runtime_error(opened.error().display());
    db.emplace(std::move(*opened));
    auto r = db->write([](WriteTx& tx) -> std::expected<void, StoreError> {
      ORVEL_TRY_VOID(tx.conn().exec(R"sql(
        INSERT INTO context_group(id, name) VALUES (1, 'me');
        INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status,
          granted_scopes, can_write, context_group_id, created_at)
          VALUES (1, 'email', 'gmail', 'me@example.com', 0, 0, 'ok', '', 1, 1, 0);
        INSERT INTO sync_cursor(account_id, phase, sent_scan_complete, contacts_synced_at,
          engine_version) VALUES (1, 'steady', 1, 1, 1);
        INSERT INTO label(id, account_id, remote_id, name, role) VALUES
          (1, 1, 'INBOX', 'INBOX', 'inbox'), (2, 1, 'UNREAD', 'UNREAD', 'unread'),
          (3, 1, 'CATEGORY_UPDATES', 'CATEGORY_UPDATES', 'category_updates');)sql"));
      ORVEL_TRY(auto st,
                tx.conn().prepare("INSERT INTO participant(id, kind, value_norm, domain, "
                                  "registrable_domain, display_name_seen) VALUES (?1, 'email', "
                                  "'sender' || ?1 || '@example.org', 'example.org', 'example.org', "
                                  "'Sender ' || ?1)"));
      for (std::int64_t i = 1; i <= kSenders + 1; ++i) {  // the last one is the owner
        ORVEL_TRY_VOID(st.bind(1, i));
        ORVEL_TRY_VOID(st.run());
        st.reset();
      }
      return {};
    });
    if (!r) throw std::runtime_error(r.error().display());
  }

  // Seeds 2,000 conversations through the store, closes it and opens the database again as
  // a bare writer connection on this thread.
  std::expected<Connection, StoreError> seeded_connection() {
    ORVEL_TRY_VOID(ingest(2'000, true));
    db.reset();
    return orvel::store::open_connection(dir.path() / "orvel.db", orvel::bench::store_key(),
                                         orvel::store::ConnectionRole::kWriter);
  }

  // Inserts `conversations` new conversations of one listed message each (a stub: no
  // headers, times 0, the inbox label), untouched, so that each has no index row yet.
  std::expected<void, StoreError> list_stubs(std::int64_t conversations) {
    if (!db) return std::unexpected(StoreError::closed());
    return db->write([&](WriteTx& tx) -> std::expected<void, StoreError> {
      const Connection& c = tx.conn();
      ORVEL_TRY(auto conv, c.prepare("INSERT INTO conversation(id, account_id, remote_id) "
                                     "VALUES (?1, 1, 't' || ?1)"));
      ORVEL_TRY(auto msg, c.prepare("INSERT INTO message(id, account_id, conversation_id, "
                                    "remote_id, sent_at, internal_at, is_outgoing, body_state) "
                                    "VALUES (?1, 1, ?2, 'm' || ?1, 0, 0, 0, 'stub')"));
      ORVEL_TRY(auto label,
                c.prepare("INSERT INTO message_label(message_id, label_id) VALUES (?1, 1)"));
      for (std::int64_t i = 0; i < conversations; ++i) {
        const std::int64_t id = next_conversation++;
        const std::int64_t m = next_message++;
        for (auto [st, a, b] : {std::tuple{&conv, id, id}, {&msg, m, id}, {&label, m, m}}) {
          ORVEL_TRY_VOID(st->bind(1, a));
          if (st == &msg) ORVEL_TRY_VOID(st->bind(2, b));
          ORVEL_TRY_VOID(st->run());
          st->reset();
        }
      }
      return {};
    });
  }

  // Inserts `conversations` new conversations of five messages each (two labels, one
  // recipient and a full-text row each, a classification on the latest), touching them
  // when `touch` is set.
  std::expected<void, StoreError> ingest(std::int64_t conversations, bool touch) {
    // seeded_connection() closes the store; nothing may ingest through it after that.
    if (!db) return std::unexpected(StoreError::closed());
    return db->write([&](WriteTx& tx) -> std::expected<void, StoreError> {
      ORVEL_TRY_VOID(insert_batch(tx.conn(), conversations, [&](std::int64_t id) {
        if (touch) tx.touch_conversation(id);
      }));
      tx.changed(orvel::store::Topic::kMessage);
      return {};
    });
  }

  // The rows of `conversations` new conversations; `added` is told each conversation id.
  std::expected<void, StoreError> insert_batch(const Connection& c, std::int64_t conversations,
                                               const std::function<void(std::int64_t)>& added) {
    {
      ORVEL_TRY(auto conv, c.prepare("INSERT INTO conversation(id, account_id, remote_id) "
                                     "VALUES (?1, 1, 't' || ?1)"));
      ORVEL_TRY(auto msg, c.prepare("INSERT INTO message(id, account_id, conversation_id, "
                                    "remote_id, from_participant, from_name, sent_at, "
                                    "internal_at, subject, snippet, is_outgoing, body_state) "
                                    "VALUES (?1, 1, ?2, 'm' || ?1, ?3, 'Sender', ?4, ?4, "
                                    "'Subject', 'Snippet', 0, 'metadata')"));
      ORVEL_TRY(auto label, c.prepare("INSERT INTO message_label(message_id, label_id) VALUES "
                                      "(?1, 1), (?1, ?2)"));
      ORVEL_TRY(auto to, c.prepare("INSERT INTO message_recipient(message_id, role, ord, "
                                   "participant_id, name) VALUES (?1, 'to', 0, ?2, 'Me')"));
      ORVEL_TRY(auto fts, c.prepare("INSERT INTO message_fts(rowid, subject, people, body, stems, "
                                    "attachments) VALUES (?1, 'Subject', 'sender@example.org "
                                    "Sender me@example.com Me', ?2, '', '')"));
      ORVEL_TRY(auto cls, c.prepare("INSERT INTO classification(message_id, category, urgent, "
                                    "decided_by, created_at) VALUES (?1, 'notifications', 0, "
                                    "'rule', 0)"));
      for (std::int64_t i = 0; i < conversations; ++i) {
        const std::int64_t id = next_conversation++;
        ORVEL_TRY_VOID(conv.bind(1, id));
        ORVEL_TRY_VOID(conv.run());
        conv.reset();
        for (std::int64_t k = 0; k < kMessagesPerConversation; ++k) {
          const std::int64_t m = next_message++;
          ORVEL_TRY_VOID(msg.bind(1, m));
          ORVEL_TRY_VOID(msg.bind(2, id));
          ORVEL_TRY_VOID(msg.bind(3, 1 + (m % kSenders)));
          ORVEL_TRY_VOID(msg.bind(4, 1'700'000'000'000 + m * 1000));
          ORVEL_TRY_VOID(msg.run());
          msg.reset();
          ORVEL_TRY_VOID(label.bind(1, m));
          ORVEL_TRY_VOID(label.bind(2, m % 2 == 0 ? 2 : 3));
          ORVEL_TRY_VOID(label.run());
          label.reset();
          ORVEL_TRY_VOID(to.bind(1, m));
          ORVEL_TRY_VOID(to.bind(2, kSenders + 1));
          ORVEL_TRY_VOID(to.run());
          to.reset();
          ORVEL_TRY_VOID(fts.bind(1, m));
          ORVEL_TRY_VOID(fts.bind(2, std::string_view(kBody)));
          ORVEL_TRY_VOID(fts.run());
          fts.reset();
        }
        ORVEL_TRY_VOID(cls.bind(1, next_message - 1));
        ORVEL_TRY_VOID(cls.run());
        cls.reset();
        added(id);
      }
      return {};
    }
  }
};

// What the writer runs before COMMIT: the projection of every touched conversation.
std::expected<void, StoreError> project_all(WriteTx& tx) {
  ORVEL_TRY_VOID(orvel::store::projection::finish(tx, orvel::store::Rev(1'000)));
  return {};
}

// Touches `range(0)` of conversations 1 to 2,000 in turn and projects them, rolled back
// after each pass.
void project_touched(benchmark::State& state, const Connection& conn) {
  const std::int64_t count = state.range(0);
  const orvel::store::WriteContext context{.thread_index = true};
  std::int64_t first = 0;
  for (auto _ : state) {
    orvel::store::WriteTx tx(1'800'000'000'000, conn, context);
    auto r = conn.exec("BEGIN IMMEDIATE");
    for (std::int64_t i = 0; i < count; ++i) tx.touch_conversation(1 + (first + i) % 2'000);
    if (r) r = project_all(tx);
    (void)conn.exec("ROLLBACK");
    if (!r) state.SkipWithError(r.error().display().c_str());
    first += count;
  }
  state.SetItemsProcessed(state.iterations() * count);
}

// Re-projecting `range(0)` stored conversations of a mailbox of 10,000 messages on this
// thread, rolled back after each pass: the CPU time per item is the cost of one touched
// conversation (widening, facts, effective state, row write, suggestion check).
void BM_ProjectConversations(benchmark::State& state) {
  auto mail = std::make_unique<Mailbox>();
  auto conn = mail->seeded_connection();
  if (!conn) {
    state.SkipWithError(conn.error().display().c_str());
    return;
  }
  project_touched(state, *conn);
}
BENCHMARK(BM_ProjectConversations)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);

// The first projection of `range(0)` listed conversations (one stub each, no index row
// yet), as a listing page's commit runs it, rolled back after each pass: the CPU time per
// item is the cost of one listed conversation.
void BM_ProjectListed(benchmark::State& state) {
  auto mail = std::make_unique<Mailbox>();
  auto listed = mail->list_stubs(2'000);
  auto conn = listed ? mail->seeded_connection() : std::unexpected(listed.error());
  if (!conn) {
    state.SkipWithError(conn.error().display().c_str());
    return;
  }
  project_touched(state, *conn);
}
BENCHMARK(BM_ProjectListed)->Arg(100)->Unit(benchmark::kMicrosecond);

// One commit of 10,000 new messages in 2,000 conversations into a mailbox that already
// holds 10,000, run on this thread over the writer's kind of connection so that the CPU
// time is the commit's own: range 0 leaves the projection out, range 1 projects every new
// conversation before COMMIT exactly as the writer does.
void BM_IngestBatch(benchmark::State& state) {
  const bool project = state.range(0) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto mail = std::make_unique<Mailbox>();
    auto conn = mail->seeded_connection();
    if (!conn) {
      state.SkipWithError(conn.error().display().c_str());
      break;
    }
    state.ResumeTiming();
    const orvel::store::WriteContext context{.thread_index = true};
    orvel::store::WriteTx tx(1'800'000'000'000, *conn, context);
    auto r = conn->exec("BEGIN IMMEDIATE");
    if (r)
      r = mail->insert_batch(*conn, 2'000, [&](std::int64_t id) { tx.touch_conversation(id); });
    if (r && project) r = project_all(tx);
    if (r) r = conn->exec("COMMIT");
    state.PauseTiming();
    if (!r) state.SkipWithError(r.error().display().c_str());
    { auto closed = std::move(*conn); }
    mail.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 2'000 * kMessagesPerConversation);
}
BENCHMARK(BM_IngestBatch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
