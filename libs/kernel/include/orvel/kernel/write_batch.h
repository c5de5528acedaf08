// Writes of several tasks committed together. The writes that wait when the shared
// transaction starts run in it one after another, each inside a savepoint of its own: one
// that fails leaves nothing behind and the others still commit. Consecutive small commits
// each pay a log sync and rewrite the same index pages; one transaction pays them once. The
// transaction runs in the writer's background class, so a user's write that waits
// meanwhile goes first.
//
//   kernel::WriteBatch batch;
//   auto writing = batch.write<Done>(db, [&](store::WriteTx& tx) -> ApiResult<Done> {...});
//   auto done = co_await std::move(writing);
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "orvel/kernel/op_frame.h"

namespace orvel::kernel {

namespace frame {
// As run_write in the writer's background class: while other writes wait it lets them go
// first, and it waits while the write-ahead log is being truncated.
asio::awaitable<ApiResult<void>> run_write_background(const store::Db& db, WriteJob job);
}  // namespace frame

class WriteBatch {
 public:
  // Writes one transaction takes at most, so that its hold stays short.
  static constexpr std::size_t kMaxWrites = 8;

  WriteBatch();
  ~WriteBatch();
  WriteBatch(const WriteBatch&) = delete;
  WriteBatch& operator=(const WriteBatch&) = delete;

  // Runs `job` in a savepoint of a transaction on `db` shared with the writes waiting with
  // it; its error comes back unchanged and undoes only its own rows. A failed commit fails
  // every write of that transaction. Every caller of one batch names the same store.
  asio::awaitable<ApiResult<void>> run(const store::Db& db, frame::WriteJob job);

  template <class T>
  asio::awaitable<ApiResult<T>> write(const store::Db& db, frame::WriteFn<T> f) {
    auto out = std::make_shared<std::optional<T>>();
    auto writing = run(db, frame::detail::keeping<T, store::WriteTx>(out, std::move(f)));
    ORVEL_CO_TRY_VOID(co_await std::move(writing));
    co_return std::move(**out);  // NOLINT(bugprone-unchecked-optional-access)
  }

  // For measurements: the shared transactions committed and the writes they committed.
  struct Counts {
    std::uint64_t transactions = 0;
    std::uint64_t writes = 0;
  };
  Counts counts() const;
  // Writes handed over and not yet taken into a transaction.
  std::size_t waiting() const;

 private:
  struct Entry;
  using Taken = std::vector<std::shared_ptr<Entry>>;
  static ApiResult<void> run_taken(store::WriteTx& tx, Taken& taken, Taken& again);

  // Shared with the transaction on the writer thread, which may outlive a batch whose
  // owner went away while its write was queued.
  struct Queue;
  std::shared_ptr<Queue> queue_;
};

}  // namespace orvel::kernel
