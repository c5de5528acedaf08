// Writes of several tasks committed together. The writes that wait when the shared
// transaction starts run in it one after another, each inside a savepoint of its own: one
// that fails leaves nothing behind and the others still commit. Consecutive small commits
// each pay a log sync and rewrite the same index pages; one transaction pays them once. The
// transaction runs in the writer's background class, so a user's write that waits
// meanwhile goes first. A task whose run will end with a write here may say so when it
// starts: a transaction about to start while such a write is on its way waits a moment for
// it, so that runs ending close together share one commit.
//
//   kernel::WriteBatch batch;
//   auto coming = batch.coming();   // optional, when the run begins
//   auto writing = batch.write<Done>(db, [&](store::WriteTx& tx) -> ApiResult<Done> {...},
//                                    std::move(coming));
//   auto done = co_await std::move(writing);
#pragma once

#include <chrono>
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
// The typed form, for writes no person waits on (a background job's own outcome).
template <class T>
asio::awaitable<ApiResult<T>> write_background(const store::Db& db, WriteFn<T> f) {
  auto out = std::make_shared<std::optional<T>>();
  auto writing = run_write_background(db, detail::keeping<T, store::WriteTx>(out, std::move(f)));
  ORVEL_CO_TRY_VOID(co_await std::move(writing));
  co_return std::move(**out);  // NOLINT(bugprone-unchecked-optional-access)
}
}  // namespace frame

class WriteBatch {
  struct Queue;

 public:
  // Writes one transaction takes at most, so that its hold stays short.
  static constexpr std::size_t kMaxWrites = 8;
  // How long a transaction waits at most for the writes on their way.
  static constexpr std::chrono::milliseconds kGather{4};

  // A write on its way to the batch, from coming() until its write is handed over (or it is
  // dropped, when the run ends without writing here).
  class Coming {
   public:
    Coming() = default;
    ~Coming() { reset(); }
    Coming(Coming&& other) noexcept : queue_(std::move(other.queue_)) {}
    Coming& operator=(Coming&& other) noexcept;
    Coming(const Coming&) = delete;
    Coming& operator=(const Coming&) = delete;
    void reset();

   private:
    friend class WriteBatch;
    explicit Coming(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
    std::shared_ptr<Queue> queue_;
  };

  WriteBatch();
  ~WriteBatch();
  WriteBatch(const WriteBatch&) = delete;
  WriteBatch& operator=(const WriteBatch&) = delete;

  // Runs `job` in a savepoint of a transaction on `db` shared with the writes waiting with
  // it; its error comes back unchanged and undoes only its own rows. A failed commit fails
  // every write of that transaction. Every caller of one batch names the same store.
  // `coming`, when given, ends as the write is handed over.
  asio::awaitable<ApiResult<void>> run(const store::Db& db, frame::WriteJob job,
                                       Coming coming = {});

  template <class T>
  asio::awaitable<ApiResult<T>> write(const store::Db& db, frame::WriteFn<T> f,
                                      Coming coming = {}) {
    auto out = std::make_shared<std::optional<T>>();
    auto writing =
        run(db, frame::detail::keeping<T, store::WriteTx>(out, std::move(f)), std::move(coming));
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
  // Announces a write on its way (see Coming).
  [[nodiscard]] Coming coming();

 private:
  struct Entry;
  using Taken = std::vector<std::shared_ptr<Entry>>;
  static ApiResult<void> run_taken(store::WriteTx& tx, Taken& taken, Taken& again);
  // Waits, up to kGather, while writes announced as coming have not been handed over.
  asio::awaitable<void> gather();

  // Shared with the transaction on the writer thread, which may outlive a batch whose
  // owner went away while its write was queued.
  std::shared_ptr<Queue> queue_;
};

}  // namespace orvel::kernel
