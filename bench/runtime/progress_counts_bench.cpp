// The mailbox counts a headless run's progress printer reads four times a second per account
// (target: flat in the mailbox's size, well under a millisecond), over 20,000 and 200,000
// messages whose rows are as wide as real mail's (subjects, snippets, references, the
// authentication summary, list headers), three to a thread, most with their bodies.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "orvel/bench/store_db.h"
#include "orvel/runtime/store_queries.h"
#include "orvel/store/db.h"
#include "orvel/store/projection.h"
#include "orvel/testing/temp_dir.h"

namespace progress_counts_bench {

void exec(const orvel::store::Db& db, const std::string& sql) {
  auto done = db.write([&](orvel::store::WriteTx& tx) { return tx.conn().exec(sql); });
  if (!done) throw std::runtime_error(sql + ": " + done.error().display());
}

struct Seeded {
  orvel::testing::TempDir dir;
  orvel::store::Db db;

  explicit Seeded(std::int64_t messages)
      : db(orvel::bench::open_store(orvel::bench::store_options(dir.path() / "orvel.db"))) {
    exec(db,
         "INSERT INTO context_group(id, name) VALUES (1, 'g'); INSERT INTO account(id, "
         "channel_kind, provider, address, color_hue, ord, status, granted_scopes, can_write, "
         "context_group_id, created_at) VALUES (1, 'email', 'gmail', 'a@example.com', 0, 1, "
         "'ok', '', 1, 1, 0)");
    const std::string count = std::to_string(messages);
    const std::string threads = std::to_string(messages / 3 + 1);
    exec(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + threads +
                 ") INSERT INTO conversation(id, account_id, remote_id) SELECT i, 1, 't' || i "
                 "FROM n");
    // One in fifty still a stub, a fifth with headers only, the rest with their bodies.
    exec(db,
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + count +
             ") INSERT INTO message(id, account_id, conversation_id, remote_id, rfc_message_id, "
             "refs_json, from_name, sent_at, internal_at, subject, snippet, size, is_outgoing, "
             "list_unsubscribe, auth_json, lang, body_state) SELECT i, 1, 1 + i / 3, 'm' || i, "
             "'<' || hex(randomblob(16)) || '@mail.example.com>', '[\"<' || hex(randomblob(20)) "
             "|| '@example.org>\",\"<' || hex(randomblob(20)) || '@example.org>\"]', "
             "'Correspondent ' || (i % 2000), 1700000000000 + i * 60000, 1700000000000 + i * "
             "60000, 'Re: the subject of thread ' || (i / 3) || ' about the quarterly numbers', "
             "substr(hex(randomblob(120)), 1, 200), 4000 + i % 90000, i % 7 = 0, "
             "'<https://lists.example.com/unsubscribe/' || hex(randomblob(12)) || '>', "
             "'{\"spf\":\"pass\",\"dkim\":\"pass\",\"dmarc\":\"pass\",\"dkimDomain\":"
             "\"example.com\"}', 'en', CASE WHEN i % 50 = 0 THEN 'stub' WHEN i % 5 = 0 THEN "
             "'metadata' ELSE 'raw' END FROM n");
    exec(db,
         "INSERT INTO conv_index(conversation_id, account_id, cluster_id, last_message_at, "
         "in_inbox, unread, starred, placement, urgent, vip, pinned, tracked, has_attachments, "
         "has_otp, has_invite, has_draft, has_pending_intent, subject, message_count, "
         "badges_json, rev) SELECT c.id, 1, c.id, c.id, c.id % 3 = 0, c.id % 4 = 0, 0, "
         "'primary', 0, 0, 0, 0, 0, 0, 0, 0, 0, 'subject', 3, '[]', 0 FROM conversation c");
    auto counted = db.raw([](orvel::store::Writer& writer) {
      return orvel::store::projection::rebuild_counts(orvel::store::writer_connection(writer));
    });
    if (!counted) throw std::runtime_error(counted.error().display());
  }
};

// Built before each run and dropped after it, while the process still has its logger.
std::unique_ptr<Seeded>& world() {
  static std::unique_ptr<Seeded> seeded;
  return seeded;
}
void seed(const benchmark::State& state) { world() = std::make_unique<Seeded>(state.range(0)); }
void drop(const benchmark::State&) { world().reset(); }

// One look of the printer at one account.
void BM_ProgressCounts(benchmark::State& state) {
  const Seeded& seeded = *world();
  orvel::runtime::queries::MailboxCounts last;
  for (auto _ : state) {
    auto counts = orvel::runtime::queries::mailbox_counts(seeded.db, 1);
    if (!counts) throw std::runtime_error(counts.error().display());
    last = *counts;
    benchmark::DoNotOptimize(last);
  }
  state.counters["listed"] = static_cast<double>(last.listed);
  state.counters["headers"] = static_cast<double>(last.headers);
  state.counters["bodies"] = static_cast<double>(last.bodies);
  state.counters["threads"] = static_cast<double>(last.threads);
}
// A fixed number of looks, so that each size is seeded once.
BENCHMARK(BM_ProgressCounts)
    ->Arg(20'000)
    ->Arg(200'000)
    ->Iterations(40)
    ->Setup(seed)
    ->Teardown(drop)
    ->Unit(benchmark::kMillisecond);

}  // namespace progress_counts_bench
