// Reader threads: each owns one read-only connection and takes read jobs from the one
// shared queue. A read yields briefly to a pending WAL truncation so that the writer
// finds a moment with no read transaction open.
#include <sqlite3.h>

#include "db_internal.h"

#include "orvel/base/expected.h"
#include "orvel/base/log.h"

namespace orvel::store::detail {

namespace {

constexpr auto kTruncateBackoff = std::chrono::milliseconds(2);
// How long an idle reader watches the queue before it sleeps (see JobQueue::receive).
constexpr auto kIdleSpin = std::chrono::microseconds(50);

// A reader's connection. Every read job opens and ends one transaction; those two
// statements come from the connection's cache.
struct ReaderConn {
  Connection conn;
  Reconnect reconnect;
  int last_error_code = SQLITE_OK;  // the engine's code right after a failed closure

  // Replaces the connection when the job's answer shows the engine gave up on it.
  void renew_if_damaged(const std::expected<void, StoreError>& result) {
    if (!reconnect || !connection_damaged(result, last_error_code)) return;
    auto fresh = reconnect();
    if (fresh) conn = std::move(*fresh);
    log_renewal(this_thread_name(),
                fresh ? std::expected<void, StoreError>()
                      : std::expected<void, StoreError>(std::unexpect, fresh.error()));
  }

  std::expected<void, StoreError> run(std::string_view sql) {
    ORVEL_TRY(auto st, conn.prepare_cached(sql));
    return st.run();
  }
  std::expected<void, StoreError> begin_deferred() { return run("BEGIN DEFERRED"); }
  std::expected<void, StoreError> end() { return run("COMMIT"); }
};

// Keeps the count of open read transactions right and ends the transaction, also when
// the closure throws.
class ReadGuard {
 public:
  ReadGuard(ReaderConn& reader, Shared& shared) : reader_(reader), shared_(shared) {}
  ~ReadGuard() {
    (void)reader_.end();
    shared_.open_reads.fetch_sub(1);
  }

 private:
  ReaderConn& reader_;
  Shared& shared_;
};

std::expected<void, StoreError> read_transaction(ReaderConn& reader, Shared& shared,
                                                 ReadBody& body) {
  auto waited_from = std::chrono::steady_clock::now();
  shared.open_reads.fetch_add(1);
  while (shared.truncate_wanted.load()) {
    if (std::chrono::steady_clock::now() - waited_from >= shared.reader_wait_limit) break;
    shared.open_reads.fetch_sub(1);
    std::this_thread::sleep_for(kTruncateBackoff);
    shared.open_reads.fetch_add(1);
  }
  if (auto begun = reader.begin_deferred(); !begun) {
    reader.last_error_code = sqlite3_errcode(reader.conn.handle());
    shared.open_reads.fetch_sub(1);
    return begun;
  }
  auto started = std::chrono::steady_clock::now();
  std::expected<void, StoreError> outcome;
  {
    ReadGuard guard(reader, shared);
    try {
      outcome = body(reader.conn);
    } catch (...) {
      outcome = std::unexpected(thrown_error(std::current_exception()));
    }
    reader.last_error_code = outcome ? SQLITE_OK : sqlite3_errcode(reader.conn.handle());
  }
  auto elapsed = std::chrono::steady_clock::now() - started;
  if (elapsed > shared.reader_wait_limit) {
    log::warn("orvel_store::db", "long reader transaction (page with fresh transactions)",
              {{"ms", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()}});
  }
  return outcome;
}

}  // namespace

void reader_thread_main(Connection conn, Reconnect reconnect,
                        std::shared_ptr<JobQueue<ReaderMsg>> queue,
                        std::shared_ptr<Shared> shared) {
  ReaderConn reader{.conn = std::move(conn), .reconnect = std::move(reconnect)};
  for (;;) {
    std::optional<ReaderMsg> msg;
    if (queue->receive(msg, std::nullopt, kIdleSpin) != JobQueue<ReaderMsg>::Recv::kMessage) break;
    msg->permit.release();
    auto result = read_transaction(reader, *shared, msg->job.body);
    if (!result) reader.renew_if_damaged(result);
    msg->job.reply.send(std::move(result));
  }
}

}  // namespace orvel::store::detail
