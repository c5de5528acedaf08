// Reader threads and the reader connections. Each reader thread takes asynchronous read
// jobs from its own queue, or from another reader's when its own is empty, and runs them
// on a connection checked out of the pool; blocking callers check one out themselves. A
// read yields briefly to a pending WAL truncation so that the writer finds a moment with
// no read transaction open.
#include <sqlite3.h>

#include <optional>
#include <thread>

#include "db_internal.h"
#include "engine/reader_pool.h"
#include "engine/statement_cache.h"

#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/store/db.h"

namespace orvel::store::detail {

namespace {

constexpr auto kTruncateBackoff = std::chrono::milliseconds(2);

// Where a caller's next checkout starts; spread over the pool so that steady callers on
// different threads each keep to a connection of their own.
std::atomic<std::size_t> g_next_preferred{0};
thread_local std::size_t t_preferred = SIZE_MAX;

std::expected<void, StoreError> begin_deferred(ReaderConn& reader) {
  return run_cached(reader.conn, "BEGIN DEFERRED");
}
std::expected<void, StoreError> end_read(ReaderConn& reader) {
  return run_cached(reader.conn, "COMMIT");
}

// Keeps the count of open read transactions right and ends the transaction, also when
// the closure throws.
class ReadGuard {
 public:
  ReadGuard(ReaderConn& reader, Shared& shared) : reader_(reader), shared_(shared) {}
  ~ReadGuard() {
    (void)end_read(reader_);
    shared_.open_reads.remove(reader_.index);
  }

 private:
  ReaderConn& reader_;
  Shared& shared_;
};

std::expected<void, StoreError> read_transaction(ReaderConn& reader, Shared& shared,
                                                 ReadBody& body) {
  shared.open_reads.add(reader.index);
  if (shared.truncate_wanted.load()) {
    auto waited_from = std::chrono::steady_clock::now();
    while (shared.truncate_wanted.load()) {
      if (std::chrono::steady_clock::now() - waited_from >= shared.reader_wait_limit) break;
      shared.open_reads.remove(reader.index);
      std::this_thread::sleep_for(kTruncateBackoff);
      shared.open_reads.add(reader.index);
    }
  }
  if (auto begun = begin_deferred(reader); !begun) {
    reader.last_error_code = sqlite3_errcode(reader.conn.handle());
    shared.open_reads.remove(reader.index);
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

// ---- connections ----

void ReaderConn::renew_if_damaged(const std::expected<void, StoreError>& result) {
  if (!reconnect || !connection_damaged(result, last_error_code)) return;
  auto fresh = reconnect();
  if (fresh) conn = std::move(*fresh);
  log_renewal(name, fresh ? std::expected<void, StoreError>()
                          : std::expected<void, StoreError>(std::unexpect, fresh.error()));
}

void ReaderConn::renew_if_stale(std::uint64_t current) {
  if (generation == current) return;
  generation = current;
  if (!reconnect) return;
  auto fresh = reconnect();
  if (fresh) conn = std::move(*fresh);
  log_renewal(name, fresh ? std::expected<void, StoreError>()
                          : std::expected<void, StoreError>(std::unexpect, fresh.error()));
}

ReaderPool::ReaderPool(std::vector<ReaderConn> readers, std::shared_ptr<Shared> shared)
    : shared_(std::move(shared)) {
  slots_.reserve(readers.size());
  for (auto& reader : readers) slots_.push_back(std::make_unique<Slot>(std::move(reader)));
}

std::optional<std::size_t> ReaderPool::try_checkout(std::size_t preferred) {
  const std::size_t n = slots_.size();
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t at = (preferred + i) % n;
    std::atomic<bool>& taken = slots_[at]->taken;
    // A look first: a line that only gets read stays shared between the cores. Both in
    // the one order of give_back and the waiters' count, so no return goes unseen.
    if (taken.load(std::memory_order_seq_cst)) continue;
    if (!taken.exchange(true, std::memory_order_seq_cst)) return at;
  }
  return std::nullopt;
}

std::optional<ReaderPool::Lease> ReaderPool::try_lease(std::size_t preferred) {
  auto taken = try_checkout(preferred);
  if (!taken) return std::nullopt;
  return std::optional<Lease>(std::in_place, *this, *taken);
}

ReaderPool::Lease ReaderPool::checkout(std::size_t preferred) {
  if (const auto taken = try_checkout(preferred)) return Lease(*this, *taken);
  // Every connection is in use: sleep until one comes back.
  waiters_.fetch_add(1, std::memory_order_seq_cst);
  for (;;) {
    std::uint32_t seen = returns_.load(std::memory_order_seq_cst);
    // Taken after counting as a waiter: a connection given back from here on wakes us.
    if (const auto taken = try_checkout(preferred)) {
      waiters_.fetch_sub(1, std::memory_order_seq_cst);
      return Lease(*this, *taken);
    }
    returns_.wait(seen, std::memory_order_seq_cst);
  }
}

void ReaderPool::give_back(std::size_t index) {
  slots_[index]->taken.store(false, std::memory_order_seq_cst);
  if (waiters_.load(std::memory_order_seq_cst) == 0) return;
  returns_.fetch_add(1, std::memory_order_seq_cst);
  returns_.notify_one();
}

std::expected<void, StoreError> ReaderPool::read(const Lease& lease, ReadBody& body) {
  ReaderConn& reader = lease.reader();
  reader.renew_if_stale(shared_->reader_generation.load(std::memory_order_acquire));
  auto result = read_transaction(reader, *shared_, body);
  if (!result) reader.renew_if_damaged(result);
  return result;
}

std::expected<void, StoreError> read_here(ReaderPool& pool, const std::shared_ptr<Gate>& gate,
                                          ReadBody& body) {
  if (t_preferred == SIZE_MAX) t_preferred = g_next_preferred.fetch_add(1);
  auto lease = pool.try_lease(t_preferred);
  if (!lease) {
    ORVEL_TRY(auto permit, acquire_blocking(gate));
    lease.emplace(pool.checkout(t_preferred));
  }
  t_preferred = lease->index();
  // Log lines of the read name the connection, as they would on a reader thread; a store
  // thread keeps its own name.
  ScopedThreadName name(lease->reader().name);
  return pool.read(*lease, body);
}

// ---- queues ----

bool ReaderQueues::send(ReaderMsg&& msg) {
  // The first idle reader, counted from reader 0, else the one with the fewest jobs, so
  // that readers not needed stay asleep and the connection each prefers stays its own.
  std::size_t pick = 0;
  std::size_t least = SIZE_MAX;
  for (std::size_t at = 0; at < slots_.size(); ++at) {
    const ReaderSlot& slot = slots_[at];
    std::size_t load = slot.queued.load(std::memory_order_relaxed) +
                       (slot.busy.load(std::memory_order_relaxed) ? 1 : 0);
    if (load < least) {
      least = load;
      pick = at;
      if (load == 0) break;
    }
  }
  ReaderSlot& slot = slots_[pick];
  {
    std::lock_guard lock(slot.mutex);
    slot.items.push_back(std::move(msg));
    slot.queued.fetch_add(1, std::memory_order_seq_cst);
    if (slot.sleeping) slot.cv.notify_one();
  }
  if (least == 0) return true;
  // The job waits behind another: a reader asleep now may take it instead.
  for (auto& other : slots_) {
    if (&other == &slot) continue;
    std::lock_guard lock(other.mutex);
    if (!other.sleeping) continue;
    other.poked = true;
    other.cv.notify_one();
    break;
  }
  return true;
}

void ReaderQueues::drop_sender() {
  if (senders_.fetch_sub(1) != 1) return;
  for (auto& slot : slots_) {
    std::lock_guard lock(slot.mutex);
    slot.cv.notify_all();
  }
}

bool ReaderQueues::any_queued() const {
  for (const auto& slot : slots_)
    if (slot.queued.load(std::memory_order_seq_cst) != 0) return true;
  return false;
}

std::optional<ReaderMsg> ReaderQueues::take(std::size_t index) {
  const std::size_t n = slots_.size();
  for (std::size_t i = 0; i < n; ++i) {
    ReaderSlot& slot = slots_[(index + i) % n];
    if (slot.queued.load(std::memory_order_seq_cst) == 0) continue;
    std::lock_guard lock(slot.mutex);
    if (slot.items.empty()) continue;
    std::optional<ReaderMsg> msg(std::move(slot.items.front()));
    slot.items.pop_front();
    slot.queued.fetch_sub(1, std::memory_order_seq_cst);
    return msg;
  }
  return std::nullopt;
}

std::optional<ReaderMsg> ReaderQueues::receive(std::size_t index) {
  ReaderSlot& own = slots_[index];
  own.busy.store(false, std::memory_order_relaxed);
  for (;;) {
    if (auto msg = take(index)) {
      own.busy.store(true, std::memory_order_relaxed);
      return msg;
    }
    if (senders_.load() == 0 && !any_queued()) return std::nullopt;
    // An idle reader sleeps rather than watching the queues: on shared cores a watching
    // thread takes the core from the threads whose work it waits for.
    std::unique_lock lock(own.mutex);
    own.sleeping = true;
    // Looked at with `sleeping` set: a job queued elsewhere before then is seen here, one
    // queued after pokes this reader.
    own.cv.wait(lock, [&] { return own.poked || any_queued() || senders_.load() == 0; });
    own.sleeping = false;
    own.poked = false;
  }
}

void reader_thread_main(std::size_t index, std::shared_ptr<ReaderQueues> queues,
                        std::shared_ptr<ReaderPool> pool) {
  while (auto msg = queues->receive(index)) {
    msg->permit.release();
    std::expected<void, StoreError> result;
    {
      // Given back before the reply, whose callback may read again.
      auto lease = pool->checkout(index);
      result = pool->read(lease, msg->job.body);
    }
    msg->job.reply.send(std::move(result));
  }
}

}  // namespace orvel::store::detail
