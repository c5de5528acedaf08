// The reader connections, shared by the reader threads (which run asynchronous reads) and
// by blocking callers, which run their reads on their own thread with a connection
// checked out for one read transaction. Handing a point read to another thread and
// waking the caller with its answer costs more than the read itself; a checkout is one
// atomic exchange on a line of its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db_internal.h"

namespace orvel::store::detail {

// One read-only connection of the pool; replaced when the engine gives up on it.
struct ReaderConn {
  Connection conn;
  Reconnect reconnect;
  std::string name;              // "orvel-store-reader-<index>", for log lines
  std::size_t index = 0;         // its place in the pool
  int last_error_code = 0;       // the engine's code right after a failed closure
  std::uint64_t generation = 0;  // the pool's reader generation it was opened in

  // Opens the connection afresh when damage was found since it was opened.
  void renew_if_stale(std::uint64_t current);

  // Replaces the connection when the job's answer shows the engine gave up on it.
  void renew_if_damaged(const std::expected<void, StoreError>& result);
};

class ReaderPool {
 public:
  // A checked-out connection; given back when the lease goes.
  class Lease {
   public:
    Lease(ReaderPool& pool, std::size_t index) : pool_(&pool), index_(index) {}
    Lease(Lease&& other) noexcept
        : pool_(std::exchange(other.pool_, nullptr)), index_(other.index_) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (pool_ != nullptr) pool_->give_back(index_);
    }
    ReaderConn& reader() const { return pool_->slots_[index_]->reader; }
    std::size_t index() const { return index_; }

   private:
    ReaderPool* pool_;
    std::size_t index_;
  };

  ReaderPool(std::vector<ReaderConn> readers, std::shared_ptr<Shared> shared);

  std::size_t size() const { return slots_.size(); }
  // A free connection, `preferred` first (taken modulo the size); waits while every
  // connection is in use.
  Lease checkout(std::size_t preferred);
  // A free connection, `preferred` first, or none when every one is in use.
  std::optional<Lease> try_lease(std::size_t preferred);
  // Runs `body` in one read transaction on `lease`'s connection, replacing the connection
  // when the engine gave up on it.
  std::expected<void, StoreError> read(const Lease& lease, ReadBody& body);

 private:
  struct alignas(64) Slot {
    explicit Slot(ReaderConn r) : reader(std::move(r)) {}
    std::atomic<bool> taken{false};
    ReaderConn reader;
  };

  // The index of a connection now taken, if one was free.
  std::optional<std::size_t> try_checkout(std::size_t preferred);
  void give_back(std::size_t index);

  std::vector<std::unique_ptr<Slot>> slots_;
  std::shared_ptr<Shared> shared_;
  // Callers asleep until a connection comes back, and the count of returns they wait on;
  // a return looks at the first and touches the second only when someone waits.
  alignas(64) std::atomic<std::uint32_t> waiters_{0};
  alignas(64) std::atomic<std::uint32_t> returns_{0};
};

// Runs a blocking caller's read on the calling thread. A read that finds every
// connection in use waits to start like a queued job: admitted by a permit of `gate`,
// given back once it has a connection.
std::expected<void, StoreError> read_here(ReaderPool& pool, const std::shared_ptr<Gate>& gate,
                                          ReadBody& body);

// The loop of reader thread `index`: queued reads until the pool closes.
void reader_thread_main(std::size_t index, std::shared_ptr<ReaderQueues> queues,
                        std::shared_ptr<ReaderPool> pool);

}  // namespace orvel::store::detail
