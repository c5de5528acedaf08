// The checkpoint thread. The engine's automatic checkpoint runs inside the COMMIT of the
// connection that crossed its step, so one commit in a thousand pages paid for copying the
// whole log into the database file and its sync: tens of milliseconds on the one writer.
// Here the writer only counts the frames it appends; a connection of its own copies them
// with passive checkpoints, which take no lock the writer or the readers wait for.
#include <sqlite3.h>

#include <algorithm>

#include "db_internal.h"

namespace orvel::store {

namespace {

int on_wal_commit(void* arg, sqlite3* /*db*/, const char* /*name*/, int frames) {
  auto& signal = *static_cast<detail::CheckpointSignal*>(arg);
  const std::int64_t now = frames;
  // A log the writer restarted counts from its beginning again.
  const std::int64_t added = now >= signal.last_frames ? now - signal.last_frames : now;
  signal.last_frames = now;
  signal.written.fetch_add(static_cast<std::uint64_t>(added), std::memory_order_relaxed);
  const std::int64_t total = signal.appended.fetch_add(added) + added;
  if (total >= signal.wake_frames) detail::wake_checkpointer(signal);
  return SQLITE_OK;
}

}  // namespace

void detail::wake_checkpointer(CheckpointSignal& signal) {
  if (signal.wanted.exchange(true)) return;
  const std::lock_guard lock(signal.mutex);
  signal.cv.notify_one();
}

void detail::watch_wal(const Connection& writer, CheckpointSignal& signal) {
  signal.last_frames = 0;
  sqlite3_wal_hook(writer.handle(), &on_wal_commit, &signal);
}

detail::Checkpointer::Checkpointer(Connection conn, std::shared_ptr<Shared> shared)
    : conn_(std::move(conn)), shared_(std::move(shared)) {}

void detail::Checkpointer::run() {
  auto& signal = shared_->checkpoint;
  for (;;) {
    {
      std::unique_lock lock(signal.mutex);
      signal.cv.wait(lock, [&] { return signal.wanted.load() || signal.stopping.load(); });
    }
    if (signal.stopping.load()) return;
    // Frames appended from here on count towards the next checkpoint.
    signal.appended.store(0);
    signal.wanted.store(false);
    checkpoint();
  }
}

void detail::Checkpointer::stop(Shared& shared) {
  auto& signal = shared.checkpoint;
  signal.stopping.store(true);
  const std::lock_guard lock(signal.mutex);
  signal.cv.notify_all();
}

void detail::Checkpointer::checkpoint() {
  const std::lock_guard running(shared_->checkpoint.running);
  // Failures are ignored, as the writer ignores those of its passive checkpoints: the
  // frames stay in the log, and the next wake tries again.
  auto st = conn_.prepare_cached("PRAGMA wal_checkpoint(PASSIVE)");
  if (!st) return;
  auto row = st->step();
  if (!row || !*row) return;
  // Columns: busy, the log's frames, the frames copied (-1 for both when there is no log).
  shared_->checkpoint.copied.store(std::max<std::int64_t>(st->column_int64(2), 0));
  shared_->checkpoint.checkpoints.fetch_add(1);
}

}  // namespace orvel::store
