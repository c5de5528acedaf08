// Db: the store handle and the only way to the database. Copies share one store. Every
// write runs as a job on the one writer thread inside an immediate transaction; every
// read runs on one of the reader connections inside a deferred transaction: a blocking
// read on the calling thread, an asynchronous one on a reader thread. Jobs that wait to
// start are admitted by a gate of queue_capacity permits per queue; queued jobs are
// answered on a reply channel.
//
//   auto db = Db::open(DbOptions(path, key));
//   auto n = db->read([](const Connection& c) { return count_rows(c); });
//   auto id = db->write([&](WriteTx& tx) -> std::expected<std::int64_t, StoreError> {
//     ...; tx.changed(Topic::kSetting); return id;
//   });
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvel/base/expected.h"
#include "orvel/store/baseline.h"
#include "orvel/store/blob.h"
#include "orvel/store/connection.h"
#include "orvel/store/db_jobs.h"
#include "orvel/store/error.h"
#include "orvel/store/key.h"
#include "orvel/store/rev.h"
#include "orvel/store/write_tx.h"

namespace orvel::store {

// The write-ahead log is cut back to this after a checkpoint: what it may hold on disk
// beside the database between checkpoints.
inline constexpr std::int64_t kJournalSizeLimit = 67'108'864;

struct DbOptions {
  DbOptions(std::filesystem::path path, const DbKey& key);

  std::filesystem::path path;
  // Folder of the copy taken before migrations; none means no copy.
  std::optional<std::filesystem::path> backups_dir;
  // "-wal" size above which background writes pause until a truncating checkpoint.
  std::uint64_t wal_high_water = 268'435'456;
  std::int64_t journal_size_limit = kJournalSizeLimit;
  // Blob bytes committed between passive checkpoints.
  std::uint64_t checkpoint_every = 16'777'216;
  // Log frames appended that wake the checkpoint thread. A page written again by the commits
  // between two checkpoints is copied into the database once: the longer the stretch, the
  // fewer copies a stream of small commits that share their index pages costs.
  std::int64_t checkpoint_frames = 8'000;
  // Past this many frames the writer starts the log over after a commit (a writer that never
  // pauses never finds it empty), once the checkpoint thread has copied all but a few frames;
  // past this plus checkpoint_frames it starts it over whatever is left to copy.
  std::int64_t wal_restart_frames = 16'000;
  // Longest wait of a new read for a pending truncation; also the slow-read threshold.
  std::chrono::nanoseconds reader_wait_limit = std::chrono::seconds(2);
  // Wait of a statement for a lock held by another process before it fails busy.
  std::chrono::milliseconds busy_timeout = kDefaultBusyTimeout;
  // Epoch milliseconds of each write transaction; null means the system clock.
  std::function<std::int64_t()> clock;
  std::vector<baseline::Migration> migrations;
  std::string schema;
  DbKey key;
  unsigned readers = 4;           // 0 is treated as 1
  unsigned queue_capacity = 256;  // 0 is treated as 1
  std::function<std::string(std::string_view)> index_terms;
  bool vector = true;
  bool check_cipher_provider = true;
  // The file is known to be damaged: it opens read-only (writes refuse as damaged) and the
  // open writes nothing to it: migrations it would need refuse the open as damaged, and
  // partial blobs are left as they are.
  bool known_damaged = false;
  // Called on the store thread that met a damaged page, before its connection is replaced;
  // it must return at once and never wait for the store.
  std::function<void()> on_damaged_page;
  // Called on the writer thread when a write failed because the disk is full (the write is
  // rolled back, the file stays sound); it must return at once and never wait for the store.
  std::function<void()> on_disk_full;
};

// The crypto provider the engine of this build reports ("PRAGMA cipher_provider").
inline constexpr std::string_view kExpectedCipherProvider = "openssl";

// The writer connection, for raw writer jobs (backups, compaction).
const Connection& writer_connection(const Writer& writer);

namespace db {
// True on the writer thread only.
bool on_writer_thread();
// The full name of the calling store thread ("orvel-store-writer", "orvel-store-reader-2")
// for log lines; the system sees a short form (Linux keeps 15 bytes). Inside a read that
// runs on another thread, the name of the reader connection it holds; "" elsewhere.
const std::string& current_thread_name();
}  // namespace db

namespace detail {

template <class R>
struct JobResult;
template <class T>
struct JobResult<std::expected<T, StoreError>> {
  using Value = T;
};

StoreError thrown_error(std::exception_ptr error);

struct Unit {};
template <class T>
using Slot = std::conditional_t<std::is_void_v<T>, Unit, T>;

// Runs `f(arg)`, keeping its value in `out`; an exception becomes an error, so a
// throwing closure reaches its caller as a value and the worker thread keeps serving.
template <class T, class F, class Arg>
std::expected<void, StoreError> run_into(std::optional<Slot<T>>& out, F& f, Arg& arg) {
  try {
    auto r = f(arg);
    ORVEL_TRY_VOID(r);
    if constexpr (std::is_void_v<T>) {
      out.emplace();
    } else {
      out.emplace(std::move(*r));
    }
    return {};
  } catch (...) {
    return std::unexpected(thrown_error(std::current_exception()));
  }
}
}  // namespace detail

class Db {
 public:
  // Opens (creating when missing) the keyed database, brings its schema up to date and
  // starts the writer and reader threads. Blocks until done.
  [[nodiscard]] static std::expected<Db, StoreError> open(DbOptions options);

  // A foreground write job: `f(WriteTx&)` returning std::expected<T, StoreError>.
  // Fails at once with Reentrant when called from the writer thread.
  template <class F>
  auto write(F&& f) const {
    return submit_typed<WriteTx>(
        std::forward<F>(f), [this](auto body) { return submit_write(std::move(body), false); });
  }
  // A write job that waits while the write-ahead log is being truncated. Background jobs
  // that follow each other may share one transaction, each in a savepoint of its own: a
  // failing one rolls back only itself, each has its own change set and revision, and each
  // answers once that transaction is committed. Its closure may ask for further steps
  // (WriteTx::run_again).
  template <class F>
  auto write_background(F&& f) const {
    return submit_typed<WriteTx>(std::forward<F>(f),
                                 [this](auto body) { return submit_write(std::move(body), true); });
  }
  // A read job: `f(const Connection&)` returning std::expected<T, StoreError>. Runs on the
  // calling thread with a reader connection, waiting while every one is in use.
  template <class F>
  auto read(F&& f) const {
    return submit_typed<const Connection>(
        std::forward<F>(f), [this](auto body) { return submit_read(std::move(body)); });
  }
  // Asynchronous forms for tasks: submission never blocks a thread (a full gate queues
  // the job behind it) and `done(std::expected<T, StoreError>)` is called once, on the
  // store thread that finished the job or at once on the caller's thread when the job
  // cannot be submitted. `done` should hand the result to the caller's executor and
  // return; a write submitted from it runs on the writer thread and fails as Reentrant.
  template <class F, class Done>
  void write_async(F&& f, Done&& done) const {
    submit_async<WriteTx>(std::forward<F>(f), std::forward<Done>(done),
                          [this](auto body, auto reply) {
                            submit_write_async(std::move(body), false, std::move(reply));
                          });
  }
  template <class F, class Done>
  void write_background_async(F&& f, Done&& done) const {
    submit_async<WriteTx>(std::forward<F>(f), std::forward<Done>(done),
                          [this](auto body, auto reply) {
                            submit_write_async(std::move(body), true, std::move(reply));
                          });
  }
  template <class F, class Done>
  void read_async(F&& f, Done&& done) const {
    submit_async<const Connection>(
        std::forward<F>(f), std::forward<Done>(done),
        [this](auto body, auto reply) { submit_read_async(std::move(body), std::move(reply)); });
  }

  // A raw writer job outside any transaction: `f(Writer&)`.
  template <class F>
  auto raw(F&& f) const {
    return submit_typed<Writer>(std::forward<F>(f), [this](auto body) {
      return submit_raw([b = std::move(body)](Writer* writer) mutable { return b(*writer); });
    });
  }

  // Stages content of any size as a partial blob, one write job per blob::kStagePiece
  // bytes, without taking a reference; claim it with blob::claim_staged. Blocks the
  // calling thread; Reentrant on the writer thread.
  [[nodiscard]] std::expected<blob::StagedBlob, StoreError> put_blob_chunked(
      std::string_view kind, std::span<const std::uint8_t> content) const;
  // A copy of the database into `dir`, named like a pre-migration copy with both versions
  // the current schema version, taken on the writer thread (writes wait behind it).
  // Closed on a closed store; Reentrant from the writer thread.
  [[nodiscard]] std::expected<std::filesystem::path, StoreError> pre_upgrade_backup(
      const std::filesystem::path& dir, std::int64_t taken_at) const;
  // A copy into `dir` before a clean resynchronisation ("pre-resync-<taken_at>[-n].db"),
  // taken on the writer thread; afterwards only the newest older copy and this one remain.
  [[nodiscard]] std::expected<std::filesystem::path, StoreError> pre_resync_backup(
      const std::filesystem::path& dir, std::int64_t taken_at) const;

  // A new receiver of committed change sets.
  ChangeReceiver subscribe() const;
  // The revision of the last commit with a change set.
  Rev current_rev() const;
  const std::filesystem::path& path() const;
  bool vector_ready() const;
  // The index terms a full-text row of `text` gets (see FtsDoc::stems), computed on the
  // caller's thread so that a writer can be handed them ready; none without the function.
  std::optional<std::string> index_terms(std::string_view text) const;
  // Checkpoint counters (passive, truncating) and the paused flag, for maintenance views.
  std::uint64_t passive_checkpoints() const;
  std::uint64_t truncating_checkpoints() const;
  // Checkpoints run by the checkpoint thread, which copies the log while the writer writes.
  std::uint64_t background_checkpoints() const;
  // Pages the committed write transactions appended to the log since the store opened: a
  // commit's share is the pages it changed, each encrypted, written and synced with it. The
  // first commit also counts the frames that opening the store left in the log.
  std::uint64_t log_frames_written() const;
  // Jobs the writer has finished since the store opened: a job that sees this move between
  // its submission and its start waited behind other work, whatever the scheduler's delays.
  std::uint64_t writer_jobs_run() const;
  // Write and raw jobs handed to the writer that it has not taken up yet.
  std::size_t writes_waiting() const;
  bool paused() const;
  // Background write jobs the writer holds back until the log is truncated or the writes
  // queued before them have run.
  std::size_t writes_deferred() const;
  // Read-only: every write job from now on fails with Damaged before it begins, while
  // reads, raw jobs (checkpoints, copies) and the jobs already running go on. For a file
  // known to be damaged, so that nothing is written over it until a copy is restored.
  void set_read_only(bool on) const;
  bool read_only() const;
  // Has `watch` called on the writer thread after each committed write transaction with how
  // long it held the writer (BEGIN to COMMIT); one watcher, replaced by the next call, none
  // after an empty one. For measurements: the watcher must be quick.
  using WriteWatch = detail::WriteWatch;
  void watch_writes(WriteWatch watch) const;

 private:
  explicit Db(std::shared_ptr<detail::Inner> inner) : inner_(std::move(inner)) {}
  // A copy of the database key for one job; wiped when the copy goes.
  DbKey key_copy() const;

  template <class Arg, class F, class Submit>
  auto submit_typed(F&& f, Submit submit) const {
    using R = std::invoke_result_t<F&, Arg&>;
    using T = typename detail::JobResult<R>::Value;
    std::optional<detail::Slot<T>> out;
    auto body = [&out,
                 fn = std::forward<F>(f)](Arg& arg) mutable -> std::expected<void, StoreError> {
      return detail::run_into<T>(out, fn, arg);
    };
    if constexpr (std::is_void_v<T>) {
      std::expected<void, StoreError> done = submit(std::move(body));
      return done;
    } else {
      std::expected<void, StoreError> done = submit(std::move(body));
      if (!done) return std::expected<T, StoreError>(std::unexpect, std::move(done.error()));
      // A job that succeeded filled the slot; an empty one means it never ran.
      if (!out) return std::expected<T, StoreError>(std::unexpect, StoreError::closed());
      return std::expected<T, StoreError>(std::move(*out));
    }
  }

  template <class Arg, class F, class Done, class Submit>
  void submit_async(F&& f, Done&& done, Submit submit) const {
    using R = std::invoke_result_t<F&, Arg&>;
    using T = typename detail::JobResult<R>::Value;
    auto out = std::make_shared<std::optional<detail::Slot<T>>>();
    auto body = [out,
                 fn = std::forward<F>(f)](Arg& arg) mutable -> std::expected<void, StoreError> {
      return detail::run_into<T>(*out, fn, arg);
    };
    auto reply = [out, cb = std::forward<Done>(done)](std::expected<void, StoreError> r) mutable {
      if (!r) {
        cb(std::expected<T, StoreError>(std::unexpect, std::move(r.error())));
      } else if constexpr (std::is_void_v<T>) {
        cb(std::expected<void, StoreError>());
      } else {
        cb(std::expected<T, StoreError>(std::move(**out)));
      }
    };
    submit(std::move(body), detail::ReplyFn(std::move(reply)));
  }

  std::expected<void, StoreError> submit_write(detail::WriteBody body, bool background) const;
  void submit_write_async(detail::WriteBody body, bool background, detail::ReplyFn reply) const;
  void submit_read_async(detail::ReadBody body, detail::ReplyFn reply) const;
  std::expected<void, StoreError> submit_read(detail::ReadBody body) const;
  std::expected<void, StoreError> submit_raw(detail::RawBody body) const;

  std::shared_ptr<detail::Inner> inner_;
};

}  // namespace orvel::store
