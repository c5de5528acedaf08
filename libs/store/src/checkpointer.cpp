// The checkpoint thread. The engine's automatic checkpoint runs inside the COMMIT of the
// connection that crossed its step, so one commit in a thousand pages paid for copying the
// whole log into the database file and its sync: tens of milliseconds on the one writer.
// Here the writer only counts the frames it appends; a connection of its own copies them
// with passive checkpoints, which take no lock the writer or the readers wait for.
#include <sqlite3.h>

#include <thread>

#include "db_internal.h"

#include "orvel/base/log.h"

namespace orvel::store {

namespace {

constexpr std::string_view kCheckpointLog = "orvel_store::db";

// Lock waits of the restarting checkpoint, 1 ms each: it waits for the writer's transaction
// to end, and gives up rather than keep the writer waiting behind it for long.
constexpr int kRestartTries = 100;

int on_wal_commit(void* arg, sqlite3* /*db*/, const char* /*name*/, int frames) {
  auto& signal = *static_cast<detail::CheckpointSignal*>(arg);
  const std::int64_t now = frames;
  // A log the writer restarted counts from its beginning again.
  const std::int64_t added = now >= signal.last_frames ? now - signal.last_frames : now;
  signal.last_frames = now;
  const std::int64_t total = signal.appended.fetch_add(added) + added;
  if (total >= detail::kCheckpointFrames && !signal.wanted.exchange(true)) {
    const std::lock_guard lock(signal.mutex);
    signal.cv.notify_one();
  }
  return SQLITE_OK;
}

int on_busy(void* arg, int tries) {
  const auto& signal = *static_cast<const detail::CheckpointSignal*>(arg);
  if (signal.stopping.load() || tries >= kRestartTries) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 1;
}

}  // namespace

void detail::watch_wal(const Connection& writer, CheckpointSignal& signal) {
  signal.last_frames = 0;
  sqlite3_wal_hook(writer.handle(), &on_wal_commit, &signal);
}

detail::Checkpointer::Checkpointer(Connection conn, std::shared_ptr<Shared> shared)
    : conn_(std::move(conn)), shared_(std::move(shared)) {
  sqlite3_busy_handler(conn_.handle(), &on_busy, &shared_->checkpoint);
}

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
  const std::int64_t frames = st->column_int64(1);
  shared_->checkpoint.checkpoints.fetch_add(1);
  if (frames >= kWalBoundFrames) restart();
}

void detail::Checkpointer::restart() {
  // Above the high-water mark the writer truncates the log itself.
  if (shared_->paused.load()) return;
  // New reads yield while the flag is set, as for the writer's truncation; an open one
  // would keep the checkpoint waiting while it holds the writer's lock.
  shared_->truncate_wanted.store(true);
  if (!shared_->open_reads.any()) {
    // Copies what the last commits added and has the next one write from the log's start;
    // the file keeps its size (the writer's journal size limit caps it), so later commits
    // overwrite it in place.
    const std::lock_guard restarting(shared_->checkpoint.restarting);
    auto st = conn_.prepare_cached("PRAGMA wal_checkpoint(RESTART)");
    auto row = st ? st->step() : std::expected<bool, StoreError>(std::unexpect, st.error());
    if (!row || !*row) {
      log::warn(kCheckpointLog, "wal checkpoint failed");
    } else if (st->column_int64(0) == 0) {
      shared_->checkpoint.checkpoints.fetch_add(1);
    }
  }
  if (!shared_->paused.load()) shared_->truncate_wanted.store(false);
}

}  // namespace orvel::store
