// The launcher badge: one count over a million conversation index rows with ten custom views
// (target: at most 5 ms on a reader, well inside a 16 ms frame), and how often the badge task
// counts while a first sync commits 1,000 times in ten seconds (target: at most 45 counts).
#include <benchmark/benchmark.h>

#include <array>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "orvel/kernel/clock.h"
#include "orvel/kernel/shell_host.h"
#include "orvel/runtime/notify.h"
#include "orvel/store/db.h"
#include "orvel/testing/temp_dir.h"

namespace badge_bench {

using namespace std::chrono_literals;
namespace notify = orvel::runtime::notify;

// Measures the badge in two ways over stores in temporary directories. One benchmark repeats a
// single count on a large store that is seeded once and shared by its runs. The other gives each
// iteration a new store, runs the badge task on a second thread and lets a counting shell record
// its calls while the main thread commits at a steady pace. Both write through one helper that
// throws on failure, and only the paced commits mark the thread topic as changed.
orvel::store::Db open_db(const std::filesystem::path& dir) {
  std::array<std::uint8_t, orvel::store::DbKey::kSize> bytes{};
  bytes.fill(3);
  orvel::store::DbOptions options(dir / "orvel.db", orvel::store::DbKey(bytes));
  options.vector = false;
  auto db = orvel::store::Db::open(std::move(options));
  if (!db) throw std::runtime_error(db.error().display());
  return std::move(*db);
}

// Runs the SQL in one write transaction. The text may hold several statements separated by
// semicolons, which then commit together. With publish set, the topic is marked in the same
// transaction as the rows.
void exec(const orvel::store::Db& db, const std::string& sql, bool publish = false) {
  auto done = db.write([&](orvel::store::WriteTx& tx) {
    if (publish) tx.changed(orvel::store::Topic::kThread);
    return tx.conn().exec(sql);
  });
  if (!done) throw std::runtime_error(sql + ": " + done.error().display());
}

constexpr std::int64_t kRows = 1'000'000;

// Four accounts; a million conversations, one in fifty in the inbox and a third of those
// unread (about 6,700), a third primary and one in ten urgent; ten custom views.
void seed(const orvel::store::Db& db) {
  exec(db, "INSERT INTO context_group(id, name) VALUES (1, 'g')");
  for (int id = 1; id <= 4; ++id) {
    const std::string n = std::to_string(id);
    exec(db,
         "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
         "granted_scopes, can_write, context_group_id, created_at) VALUES (" +
             n + ", 'email', 'gmail', 'a" + n + "@example.com', 0, " + n + ", 'ok', '', 1, 1, 0)");
  }
  const std::string count = std::to_string(kRows);
  // The recursive query yields 1 to kRows inside one statement. The account is 1 + i % 4, so row 5
  // belongs to account 2; the index insert below must use the same formula to agree with it.
  exec(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + count +
               ") INSERT INTO conversation(id, account_id, remote_id) SELECT i, 1 + i % 4, 'c' "
               "|| i FROM n");
  // Each multiple of 97 joins the cluster of the row before it: rows 96 and 97 share cluster 96,
  // though they belong to accounts 1 and 2. Inbox rows are the multiples of 50, so all of them are
  // urgent too. Row 150 is in the inbox, unread and primary; row 50 is in the inbox but read.
  exec(db,
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + count +
           ") INSERT INTO conv_index(conversation_id, account_id, cluster_id, last_message_at, "
           "in_inbox, unread, starred, placement, urgent, vip, pinned, tracked, has_attachments, "
           "has_otp, has_invite, has_draft, has_pending_intent, subject, message_count, "
           "badges_json, rev) SELECT i, 1 + i % 4, CASE WHEN i % 97 = 0 THEN i - 1 ELSE i END, "
           "i, i % 50 = 0, i % 3 = 0 OR i % 100 = 0, i % 11 = 0, CASE i % 3 WHEN 0 "
           "THEN 'primary' WHEN 1 THEN 'other' ELSE 'newsletters' END, i % 10 = 0, i % 13 = 0, "
           "i % 17 = 0, i % 19 = 0, i % 5 = 0, 0, 0, 0, 0, 'subject ' || i, 1, '[]', 0 FROM n");
  const char* rules[] = {"is:starred",   "is:pinned",
                         "is:tracked",   "has:attachment",
                         "is:vip",       "subject:invoice",
                         "from:billing", "is:starred is:pinned",
                         "subject:ship", "is:tracked has:attachment"};
  int id = 100;
  // The id is raised before use, so the views get ids 101 to 110. The rules are pasted into a
  // quoted SQL literal, so a rule added here must not contain a single quote.
  for (const char* rule : rules) {
    const std::string n = std::to_string(++id);
    exec(db, "INSERT INTO view_def(id, kind, key, name, ord, visible, created_at, rule) VALUES (" +
                 n + ", 'rule', 'v" + n + "', 'View " + n + "', " + n + ", 1, 0, '" + rule + "')");
  }
}

// The order of the members matters: db opens inside dir, so dir has to be built first, and it is
// destroyed last, after the store has closed.
struct Seeded {
  orvel::testing::TempDir dir;
  orvel::store::Db db = open_db(dir.path());
  Seeded() { seed(db); }
};

// The first call pays for the seeding and later calls reuse the store. Callers fetch it before
// their timed loop, which keeps that cost out of the figures.
Seeded& seeded() {
  static Seeded world;
  return world;
}

void BM_BadgeCount(benchmark::State& state) {
  auto& world = seeded();
  const auto mode = static_cast<notify::BadgeMode>(state.range(0));
  std::int64_t last = 0;
  for (auto _ : state) {
    auto counted = world.db.read([&](const orvel::store::Connection& conn) {
      // The clock value is a constant, so repeated counts get the same input. A failure is thrown
      // because its error type differs from the StoreError that the read returns.
      auto n = notify::badge_count(conn, mode, 1'700'000'000'000);
      if (!n) throw std::runtime_error(n.error().message);
      return std::expected<std::int64_t, orvel::store::StoreError>(*n);
    });
    last = *counted;
    benchmark::DoNotOptimize(last);
  }
  state.counters["badge"] = static_cast<double>(last);
}
BENCHMARK(BM_BadgeCount)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Each set_badge call is one count whose number changed; every commit below adds one unread
// primary conversation, so every count sees a new number.
class CountingShell final : public orvel::kernel::ShellHost {
 public:
  std::expected<void, orvel::kernel::ApiError> set_badge(std::uint32_t) override {
    calls.fetch_add(1);
    return {};
  }
  std::atomic<int> calls{0};
};

void BM_BadgeFirstSync(benchmark::State& state) {
  for (auto _ : state) {
    orvel::testing::TempDir dir;
    auto db = open_db(dir.path());
    exec(db,
         "INSERT INTO context_group(id, name) VALUES (1, 'g'); INSERT INTO account(id, "
         "channel_kind, provider, address, color_hue, ord, status, granted_scopes, "
         "can_write, context_group_id, created_at) VALUES (1, 'email', 'gmail', "
         "'a@example.com', 0, 1, 'ok', '', 1, 1, 0)");
    auto shell = std::make_shared<CountingShell>();
    asio::io_context io;
    orvel::kernel::CancelToken stop;
    // The task is handed to io here, but its handlers on io run only once the runner thread below
    // calls run().
    auto task = notify::spawn_badge(io.get_executor(), db, shell,
                                    std::make_shared<orvel::kernel::SystemClock>(), stop);
    std::thread runner([&] {
      // The guard keeps run() from returning while the task is idle between commits, so the runner
      // ends only through io.stop().
      auto guard = asio::make_work_guard(io);
      io.run();
    });
    const auto start = std::chrono::steady_clock::now();
    for (int i = 1; i <= 1000; ++i) {
      const std::string n = std::to_string(i);
      // Both inserts share one transaction, so no reader sees the conversation without its index
      // row. Each has its own cluster and adds one to the unread primary rows.
      exec(db,
           "INSERT INTO conversation(id, account_id, remote_id) VALUES (" + n + ", 1, 'c" + n +
               "'); INSERT INTO conv_index(conversation_id, account_id, cluster_id, "
               "last_message_at, in_inbox, unread, starred, placement, urgent, vip, pinned, "
               "tracked, has_attachments, has_otp, has_invite, has_draft, has_pending_intent, "
               "message_count, badges_json, rev) VALUES (" +
               n + ", 1, " + n + ", 0, 1, 1, 0, 'primary', 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, '[]', 0)",
           true);
      // The wait is for an absolute time, so the cost of a commit does not add to the pace: commit
      // 300 is followed by a wait until 3 s after the start, and the whole burst spans 10 s.
      std::this_thread::sleep_until(start + i * 10ms);
    }
    std::this_thread::sleep_for(500ms);  // the last count of the burst
    // The order matters: io must still be running for the task to notice the cancel and finish, so
    // it is stopped only after the wait, and the runner is joined before io and the shell go out
    // of scope.
    stop.cancel();
    (void)task.wait_for(5s);
    io.stop();
    runner.join();
    state.counters["counts"] = shell->calls.load();
  }
}
// One iteration already lasts over ten seconds by design, so the figure to read is the counts
// counter and not the time.
BENCHMARK(BM_BadgeFirstSync)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace badge_bench
