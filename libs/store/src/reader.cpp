// Reader threads: each owns one read-only connection and takes read jobs from the one
// shared queue. A read yields briefly to a pending WAL truncation so that the writer
// finds a moment with no read transaction open.
#include "db_internal.h"
#include "log.h"

namespace orvel::store::detail {

namespace {

constexpr auto kTruncateBackoff = std::chrono::milliseconds(2);

// Keeps the count of open read transactions right and ends the transaction, also when
// the closure throws.
class ReadGuard {
 public:
  ReadGuard(const Connection& conn, Shared& shared) : conn_(conn), shared_(shared) {}
  ~ReadGuard() {
    (void)conn_.exec("COMMIT");
    shared_.open_reads.fetch_sub(1);
  }

 private:
  const Connection& conn_;
  Shared& shared_;
};

std::expected<void, StoreError> read_transaction(const Connection& conn, Shared& shared,
                                                 ReadBody& body) {
  auto waited_from = std::chrono::steady_clock::now();
  shared.open_reads.fetch_add(1);
  while (shared.truncate_wanted.load()) {
    if (std::chrono::steady_clock::now() - waited_from >= shared.reader_wait_limit) break;
    shared.open_reads.fetch_sub(1);
    std::this_thread::sleep_for(kTruncateBackoff);
    shared.open_reads.fetch_add(1);
  }
  if (auto begun = conn.exec("BEGIN DEFERRED"); !begun) {
    shared.open_reads.fetch_sub(1);
    return begun;
  }
  auto started = std::chrono::steady_clock::now();
  std::expected<void, StoreError> outcome;
  {
    ReadGuard guard(conn, shared);
    try {
      outcome = body(conn);
    } catch (...) {
      outcome = std::unexpected(thrown_error(std::current_exception()));
    }
  }
  auto elapsed = std::chrono::steady_clock::now() - started;
  if (elapsed > shared.reader_wait_limit) {
    log::event(spdlog::level::warn, log::kDb,
               "long reader transaction (page with fresh transactions)", "ms={}",
               std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  }
  return outcome;
}

}  // namespace

void reader_thread_main(Connection conn, std::shared_ptr<JobQueue<ReaderMsg>> queue,
                        std::shared_ptr<Shared> shared) {
  for (;;) {
    std::optional<ReaderMsg> msg;
    if (queue->receive(msg, std::nullopt) != JobQueue<ReaderMsg>::Recv::Message) break;
    msg->permit.release();
    msg->job.reply.send(read_transaction(conn, *shared, msg->job.body));
  }
}

}  // namespace orvel::store::detail
