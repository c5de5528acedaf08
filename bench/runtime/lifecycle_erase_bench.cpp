// Erasing a 200,000-message account beside a smaller one: the one rows transaction (every
// wired erase hook, the store's deletion and sweep), how much it grows the write-ahead log,
// and the VACUUM with its truncating checkpoint that follows. Reported, not bounded: the rows
// step is one transaction by design, so the figures show what the writer is held for.
#include <benchmark/benchmark.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "orvel/actions/hooks.h"
#include "orvel/assist/erase.h"
#include "orvel/runtime/erase.h"
#include "orvel/store/db.h"
#include "orvel/store/vacuum.h"
#include "orvel/sync/sync_control.h"
#include "orvel/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using orvel::runtime::EraseCoordinator;
using Step = orvel::runtime::erase::Step;

// Account 1 gets this many messages and account 2 a tenth of it, 20,000, so the erase works in
// tables that also hold rows of another account.
constexpr int kMessages = 200'000;
constexpr int kPerThread = 8;

// The key is the same fixed bytes on each call. A failed open throws, so callers get an open
// database or none at all.
orvel::store::Db open_erase_db(const fs::path& dir) {
  std::array<std::uint8_t, orvel::store::DbKey::kSize> bytes{};
  bytes.fill(5);
  orvel::store::DbOptions options(dir / "orvel.db", orvel::store::DbKey(bytes));
  options.vector = false;
  auto db = orvel::store::Db::open(std::move(options));
  if (!db) throw std::runtime_error(db.error().display());
  return std::move(*db);
}

// Runs `sql` as one write transaction of its own. The seed statements are long, so an error quotes
// just their first 80 characters; a shorter statement is quoted whole.
void exec(const orvel::store::Db& db, const std::string& sql) {
  auto done = db.write([&](orvel::store::WriteTx& tx) { return tx.conn().exec(sql); });
  if (!done) throw std::runtime_error(sql.substr(0, 80) + ": " + done.error().display());
}

// One account's mailbox: conversations of eight messages, each message with its body.
void seed_account(const orvel::store::Db& db, int account, int messages) {
  const std::string a = std::to_string(account);
  // Each account's ids start at its own base, 10,000,000 for account 1 and 20,000,000 for account
  // 2, so the two ranges stay apart while an account has fewer than ten million messages. The cast
  // makes the product 64-bit.
  const std::string base = std::to_string(static_cast<std::int64_t>(account) * 10'000'000);
  // The row points at context group 1, which the caller inserts before the first seeding.
  exec(db,
       "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
       "granted_scopes, can_write, context_group_id, created_at) VALUES (" +
           a + ", 'email', 'gmail', 'a" + a + "@example.com', 40, " + a + ", 'ok', '', 1, 1, 0)");
  const std::string n = std::to_string(messages);
  // Message i goes to conversation i / 8 in integer division, so 200,000 messages need
  // conversations 0 to 25,000; the + 1 covers the last of them. Messages 1 to 7 share conversation
  // 0, and message 200,000 is alone in 25,000.
  const std::string threads = std::to_string(messages / kPerThread + 1);
  exec(db, "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < " + threads +
               ") INSERT INTO conversation(id, account_id, remote_id) SELECT " + base + " + i, " +
               a + ", 'c' || i FROM k");
  exec(db, "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " + n +
               ") INSERT INTO message(id, account_id, conversation_id, remote_id, sent_at, "
               "internal_at, is_outgoing, body_state) SELECT " +
               base + " + i, " + a + ", " + base + " + i / " + std::to_string(kPerThread) +
               ", 'm' || i, i, i, 0, 'raw' FROM k");
  // Bodies are made from the message rows just written, so this comes after them. The account
  // filter keeps the second seeding from selecting account 1's messages again.
  exec(db,
       "INSERT INTO message_body(message_id, text_plain, sanitizer_version, "
       "extractor_version) SELECT id, 'Hello, this is message ' || id || ' of the mailbox.', "
       "14, 1 FROM message WHERE account_id = " +
           a);
  // This row names its account inside the text of `scope`, such as 'account:1', and not by a
  // numeric column.
  exec(db, "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('account:" + a +
               "', 'notify.mail', 'true', 0)");
}

// A file that is missing or can't be read counts as 0 bytes instead of throwing, which suits a
// write-ahead log that may not exist.
std::uintmax_t bytes_on_disk(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

void BM_EraseLargeAccount(benchmark::State& state) {
  double rows_ms = 0;
  double vacuum_ms = 0;
  double wal_growth_mb = 0;
  double db_before_mb = 0;
  double db_after_mb = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Declared first, so it is destroyed last in the iteration, after the pool, the coordinator
    // and the database that use files in it.
    orvel::testing::TempDir dir;
    auto db = open_erase_db(dir.path());
    exec(db, "INSERT INTO context_group(id, name) VALUES (1, 'g')");
    seed_account(db, 1, kMessages);
    seed_account(db, 2, kMessages / 10);
    // The job starts at 'stopping', the step that run() is given below, and its inventory lists no
    // directories or files.
    exec(db,
         "INSERT INTO erase_job(account_id, address, token_ref, inventory_json, step, "
         "created_at, updated_at) VALUES (1, 'a1@example.com', 'account:1', "
         "'{\"dirs\":[],\"files\":[]}', 'stopping', 0, 0)");
    auto coordinator = std::make_shared<EraseCoordinator>(
        db, [](std::int64_t) -> std::expected<void, orvel::kernel::ApiError> { return {}; },
        nullptr, dir.path() / "open", dir.path() / "backups");
    coordinator->hooks({{"sync", std::make_shared<orvel::sync::SyncErase>()},
                        {"actions", std::make_shared<orvel::actions::ActionsErase>()},
                        {"assist", std::make_shared<orvel::assist::AssistErase>()}});
    // The run ends right after the rows step, so that step is timed alone.
    coordinator->step_hook([](Step step) { return step == Step::kRowsDeleted; });
    // Seeding leaves its pages in the write-ahead log. Emptying it here gives a low baseline:
    // SQLite reuses the space of a log that was not truncated, which would hide the growth. It
    // also brings the seeded rows into the main file before its size is read.
    auto checkpointed = orvel::store::db::erase_vacuum(db);
    if (!checkpointed) throw std::runtime_error(checkpointed.error().display());
    const auto wal = dir.path() / "orvel.db-wal";
    const auto wal_before = bytes_on_disk(wal);
    db_before_mb = static_cast<double>(bytes_on_disk(dir.path() / "orvel.db")) / 1e6;
    asio::thread_pool pool(1);
    state.ResumeTiming();

    const auto started = std::chrono::steady_clock::now();
    // get() blocks this thread until the coroutine on the pool has finished, so the next clock
    // reading marks the end of the whole run.
    auto rows =
        asio::co_spawn(pool, coordinator->run(1, 1, Step::kStopping, {}), asio::use_future).get();
    const auto rows_done = std::chrono::steady_clock::now();
    // The step hook makes the run end with this error, so here the error is the expected result.
    // Success or another message means the time covers something other than the rows step.
    if (rows || rows.error().message != "simulated crash") {
      throw std::runtime_error("the rows step did not end where it should");
    }
    // Read before the second vacuum, which truncates the log. The sizes are unsigned, so the min
    // gives 0 for a log that shrank instead of wrapping round to a huge number.
    wal_growth_mb =
        static_cast<double>(bytes_on_disk(wal) - std::min(bytes_on_disk(wal), wal_before)) / 1e6;
    auto compacted = orvel::store::db::erase_vacuum(db);
    const auto vacuum_done = std::chrono::steady_clock::now();
    if (!compacted) throw std::runtime_error(compacted.error().display());

    state.PauseTiming();
    rows_ms = std::chrono::duration<double, std::milli>(rows_done - started).count();
    vacuum_ms = std::chrono::duration<double, std::milli>(vacuum_done - rows_done).count();
    db_after_mb = static_cast<double>(bytes_on_disk(dir.path() / "orvel.db")) / 1e6;
    state.ResumeTiming();
  }
  // The loop assigns these values and doesn't add them up, so they are the figures of the last
  // iteration, here the single one. Megabytes are 10^6 bytes.
  state.counters["rows_tx_ms"] = rows_ms;
  state.counters["wal_growth_mb"] = wal_growth_mb;
  state.counters["vacuum_ms"] = vacuum_ms;
  state.counters["db_before_mb"] = db_before_mb;
  state.counters["db_after_mb"] = db_after_mb;
}
BENCHMARK(BM_EraseLargeAccount)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
