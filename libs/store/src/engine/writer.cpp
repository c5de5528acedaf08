// The writer thread: the only connection that writes. Jobs run strictly one at a time;
// background jobs wait in a deferred queue while the write-ahead log is being truncated,
// so a burst of bulk writes cannot grow the log without bound, and whenever other jobs
// wait behind them, so that interactive writes go first. Consecutive background jobs (and
// the steps of one) share a transaction, each in a savepoint of its own: a commit writes
// every page it changed once, however many of its jobs changed it, and it comes as soon as
// a foreground job waits, so such a job waits for the step running and that commit only.
// The steps' full-text rows wait for that commit too (search/fts_queue.h): written between
// steps, each step's rows became an index segment of their own.
#include <sqlite3.h>

#include <chrono>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "db_internal.h"

#include "engine/projection_hooks.h"
#include "engine/statement_cache.h"
#include "mailbox/settings_memo.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/store/db.h"
#include "orvel/store/fts.h"

namespace orvel::store {

namespace {
constexpr std::string_view kLogTarget = "orvel_store::db";
}  // namespace

namespace {

thread_local bool t_on_writer_thread = false;

constexpr auto kSlowTransaction = std::chrono::seconds(2);
constexpr auto kPausedPoll = std::chrono::milliseconds(20);
constexpr auto kIdlePoll = std::chrono::milliseconds(500);
// A shared transaction commits once it has run this long, or its jobs wrote this many blob
// bytes, even while more background work waits: its readers see nothing of it until then,
// and its COMMIT writes every page its steps changed.
constexpr auto kSharedCommitSpan = std::chrono::milliseconds(40);
constexpr std::uint64_t kSharedCommitBytes = 4'194'304;

// The transaction statements every write job needs come from the connection's cache.
using detail::run_cached;

void rollback_if_open(const Connection& conn) {
  if (conn.in_transaction()) (void)run_cached(conn, "ROLLBACK");
}

}  // namespace

bool db::on_writer_thread() { return t_on_writer_thread; }

const Connection& writer_connection(const Writer& writer) { return writer.conn(); }

Writer::Writer(WriterSettings settings, WriteContext context, Connection conn,
               std::shared_ptr<detail::Shared> shared, Rev rev)
    : settings_(std::move(settings)),
      context_(std::move(context)),
      conn_(std::move(conn)),
      shared_(std::move(shared)),
      rev_(rev),
      deferred_(std::make_unique<detail::DeferredJobs>()),
      open_(std::make_unique<detail::OpenCommit>()) {
  detail::watch_wal(conn_, shared_->checkpoint);
}

Writer::~Writer() = default;

void Writer::run(detail::JobQueue<detail::WriterMsg>& queue) {
  t_on_writer_thread = true;
  // After each job: the shared transaction commits when due; the log restarts only outside it.
  const auto end_turn = [&] {
    commit_when_due(queue);
    if (!open_->open) restart_wal_unless_waited_on(queue);
  };
  for (;;) {
    if (shared_->paused.load()) {
      commit_open();
      truncate_wal();
    }
    bool paused = shared_->paused.load();
    std::optional<detail::WriterMsg> msg;
    auto got = queue.receive(msg, std::chrono::milliseconds(0));
    if (got == detail::JobQueue<detail::WriterMsg>::Recv::kTimeout) {
      if (!paused && !deferred_->jobs.empty()) {
        auto job = std::move(deferred_->jobs.front());
        deferred_->jobs.pop_front();
        shared_->deferred_jobs.store(deferred_->jobs.size());
        run_job(job, true);
        end_turn();
        continue;
      }
      // Nothing left to join it: the shared transaction commits before the writer waits.
      commit_open();
      restart_wal_unless_waited_on(queue);
      got = queue.receive(msg, paused ? kPausedPoll : kIdlePoll);
    }
    if (got == detail::JobQueue<detail::WriterMsg>::Recv::kClosed) break;
    if (got == detail::JobQueue<detail::WriterMsg>::Recv::kMessage) {
      // A bulk job with others waiting behind it yields to them: a user's write queued
      // behind several bulk slices waits for the one running only.
      const bool behind = msg->background && queue.has_message();
      handle(std::move(*msg), behind);
      end_turn();
    }
  }
  // Shutting down: deferred background work still runs, paused or not.
  while (!deferred_->jobs.empty()) {
    auto job = std::move(deferred_->jobs.front());
    deferred_->jobs.pop_front();
    shared_->deferred_jobs.store(deferred_->jobs.size());
    run_job(job, true);
    commit_when_due(queue);
  }
  commit_open();
  queue.drop_receiver();
}

void Writer::handle(detail::WriterMsg msg, bool others_waiting) {
  msg.permit.release();
  if (msg.background && (others_waiting || shared_->paused.load() || !deferred_->jobs.empty())) {
    deferred_->jobs.push_back(std::move(msg.job));
    shared_->deferred_jobs.store(deferred_->jobs.size());
    return;
  }
  run_job(msg.job, msg.background);
}

void Writer::run_job(detail::WriterJob& entry, bool background) {
  auto& job = entry.job;
  if (auto* write = std::get_if<detail::WriteJob>(&job)) {
    if (background) {
      // Its next step keeps the job's place ahead of the background jobs behind it.
      if (run_step(*write)) {
        deferred_->jobs.push_front(std::move(entry));
        shared_->deferred_jobs.store(deferred_->jobs.size());
      }
      return;
    }
    commit_open();
    auto result = transact(write->body);
    shared_->writer_jobs_run.fetch_add(1);
    write->reply.send(std::move(result));
    return;
  }
  commit_open();
  auto& raw = std::get<detail::RawJob>(job);
  std::expected<void, StoreError> result;
  // Raw jobs checkpoint, vacuum and copy the file: the checkpoint thread waits meanwhile.
  const std::lock_guard running(shared_->checkpoint.running);
  try {
    result = raw.body(this);
  } catch (...) {
    result = std::unexpected(detail::thrown_error(std::current_exception()));
  }
  if (!result) renew_if_damaged(result, sqlite3_errcode(conn_.handle()));
  shared_->writer_jobs_run.fetch_add(1);
  raw.reply.send(std::move(result));
}

namespace {

// The engine says a full disk as SQLITE_FULL; a closure may have turned it into its own error.
bool disk_full(const std::expected<void, StoreError>& result, int last_error_code) {
  if (result) return false;
  if (last_error_code == SQLITE_FULL) return true;
  const StoreError& error = result.error();
  return error.kind() == StoreErrorKind::kSqlite && error.sqlite_error().engine &&
         error.sqlite_error().primary == SQLITE_FULL;
}

}  // namespace

void Writer::renew_if_damaged(const std::expected<void, StoreError>& result, int last_error_code) {
  if (!settings_.reconnect || !detail::connection_damaged(result, last_error_code)) return;
  auto fresh = settings_.reconnect();
  if (fresh) {
    conn_ = std::move(*fresh);
    detail::watch_wal(conn_, shared_->checkpoint);
  }
  detail::log_renewal("writer",
                      fresh ? std::expected<void, StoreError>()
                            : std::expected<void, StoreError>(std::unexpect, fresh.error()));
}

// A failed job's connection is renewed when the engine gave up on it; a full disk is told.
void Writer::after_failure(const std::expected<void, StoreError>& result, int last_error_code) {
  renew_if_damaged(result, last_error_code);
  if (settings_.on_disk_full && disk_full(result, last_error_code)) settings_.on_disk_full();
}

std::expected<void, StoreError> Writer::transact(detail::WriteBody& body) {
  if (shared_->read_only.load()) return std::unexpected(StoreError::damaged());
  std::int64_t now = settings_.clock();
  auto started = std::chrono::steady_clock::now();
  if (auto begun = run_cached(conn_, "BEGIN IMMEDIATE"); !begun) {
    renew_if_damaged(begun, sqlite3_errcode(conn_.handle()));
    return begun;
  }

  WriteTx tx(now, conn_, context_);
  std::expected<void, StoreError> outcome;
  std::optional<ChangeSet> change;
  {
    // Ends before a failed connection can be replaced below.
    const settings::detail::TxMemoScope settings_memo(conn_);
    try {
      outcome = body(tx);
    } catch (...) {
      outcome = std::unexpected(detail::thrown_error(std::current_exception()));
    }
    if (outcome) outcome = commit_with_changes(tx, change);
  }
  if (!outcome) {
    int code = sqlite3_errcode(conn_.handle());
    rollback_if_open(conn_);
    after_failure(outcome, code);
    return outcome;
  }

  report_hold(std::chrono::steady_clock::now() - started);
  if (change) {
    rev_ = change->rev;
    shared_->current_rev.store(rev_);
    shared_->changes.send(std::make_shared<const ChangeSet>(std::move(*change)));
  }
  after_commit(tx.record().blob_bytes);
  return {};
}

void Writer::report_hold(std::chrono::steady_clock::duration elapsed) {
  std::shared_ptr<const Db::WriteWatch> watch;
  {
    const std::lock_guard lock(shared_->write_watch_mutex);
    watch = shared_->write_watch;
  }
  if (watch) (*watch)(elapsed);
  if (elapsed > kSlowTransaction) {
    log::warn(kLogTarget, "long writer transaction",
              {{"ms", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()}});
  }
}

// The steps between a successful closure and COMMIT: projection and revision.
std::expected<void, StoreError> Writer::record_changes(WriteTx& tx, Rev last,
                                                       std::optional<ChangeSet>& change) {
  if (auto r = projection::collect_watch_changes(tx); !r) return r;
  if (!tx.record().has_changes()) return {};
  // The revision only grows: past the largest number the commit fails rather than wrap
  // round to the most negative, which every client catching up would take for old news.
  if (last.value() == std::numeric_limits<std::int64_t>::max())
    return std::unexpected(StoreError::query("store revision has no next number"));
  Rev next(last.value() + 1);
  ORVEL_TRY(auto finished, projection::finish(tx, next));
  if (auto r = projection::clear_watches(tx, finished); !r) return r;
  ORVEL_TRY_VOID(rev::store(conn_, next));
  change = std::move(finished);
  return {};
}

std::expected<void, StoreError> Writer::commit_with_changes(WriteTx& tx,
                                                            std::optional<ChangeSet>& change) {
  ORVEL_TRY_VOID(record_changes(tx, rev_, change));
  if (auto committed = run_cached(conn_, "COMMIT"); !committed) {
    change.reset();
    return committed;
  }
  return {};
}

bool Writer::run_step(detail::WriteJob& write) {
  auto& open = *open_;
  // A job's answer waits for the commit of the transaction it ran in.
  const auto finish = [&](std::expected<void, StoreError> result) {
    if (open.open) {
      open.answers.push_back({std::move(write.reply), std::move(result)});
      return;
    }
    shared_->writer_jobs_run.fetch_add(1);
    write.reply.send(std::move(result));
  };
  if (shared_->read_only.load()) {
    finish(std::unexpected(StoreError::damaged()));
    return false;
  }
  if (write.serial == 0) write.serial = ++last_serial_;
  // The rows of another job's steps are written before this job runs: it may read the index.
  if (open.open && !open.text.empty() && open.text.owner() != write.serial) (void)write_held_text();
  if (!open.open) {
    if (auto begun = run_cached(conn_, "BEGIN IMMEDIATE"); !begun) {
      renew_if_damaged(begun, sqlite3_errcode(conn_.handle()));
      finish(std::move(begun));
      return false;
    }
    open.open = true;
    open.began = std::chrono::steady_clock::now();
    open.rev = rev_;
  }
  const std::int64_t now = settings_.clock();
  if (auto saved = run_cached(conn_, "SAVEPOINT job"); !saved) {
    abandon_open(saved.error());
    finish(std::move(saved));
    return false;
  }
  WriteTx tx(now, conn_, context_, /*steps=*/true);
  open.text.set_step_owner(write.serial);
  tx.hold_text(&open.text);
  std::expected<void, StoreError> outcome;
  std::optional<ChangeSet> change;
  {
    const settings::detail::TxMemoScope settings_memo(conn_);
    try {
      outcome = write.body(tx);
    } catch (...) {
      outcome = std::unexpected(detail::thrown_error(std::current_exception()));
    }
    if (outcome) outcome = record_changes(tx, open.rev, change);
    if (outcome) outcome = run_cached(conn_, "RELEASE job");
  }
  if (!outcome) {
    const int code = sqlite3_errcode(conn_.handle());
    // A failing step takes only its own rows back; a connection the engine gave up on, or a
    // full disk, loses the whole transaction, and every job in it answers the failure.
    bool kept = false;
    if (!detail::connection_damaged(outcome, code) && !disk_full(outcome, code) &&
        conn_.in_transaction()) {
      kept = run_cached(conn_, "ROLLBACK TO job") && run_cached(conn_, "RELEASE job");
    }
    if (kept) open.text.drop_step();
    if (!kept) abandon_open(outcome.error());
    after_failure(outcome, code);
    finish(std::move(outcome));
    return false;
  }
  open.text.keep_step();
  open.blob_bytes += tx.record().blob_bytes;
  if (change) {
    open.rev = change->rev;
    open.changes.push_back(std::move(*change));
  }
  if (tx.runs_again()) return true;
  finish({});
  return false;
}

void Writer::commit_when_due(detail::JobQueue<detail::WriterMsg>& queue) {
  const auto& open = *open_;
  if (!open.open) return;
  const bool more = !deferred_->jobs.empty() || queue.has_message();
  if (more && !shared_->paused.load() && open.blob_bytes < kSharedCommitBytes &&
      std::chrono::steady_clock::now() - open.began < kSharedCommitSpan &&
      !queue.foreground_waiting())
    return;
  commit_open();
}

bool Writer::write_held_text() {
  auto& open = *open_;
  if (!open.open || open.text.empty()) return true;
  WriteTx tx(settings_.clock(), conn_, context_);
  std::expected<void, StoreError> written;
  try {
    written = fts::write_queue(tx, open.text);
  } catch (...) {
    written = std::unexpected(detail::thrown_error(std::current_exception()));
  }
  open.text.clear();
  if (written) return true;
  // Rows its jobs wrote would be missing from the index: none of them is committed.
  const int code = sqlite3_errcode(conn_.handle());
  abandon_open(written.error());
  after_failure(written, code);
  return false;
}

void Writer::commit_open() {
  auto& open = *open_;
  if (!open.open) return;
  if (!write_held_text()) return;
  if (auto committed = run_cached(conn_, "COMMIT"); !committed) {
    const int code = sqlite3_errcode(conn_.handle());
    abandon_open(committed.error());
    after_failure(committed, code);
    return;
  }
  open.open = false;
  report_hold(std::chrono::steady_clock::now() - open.began);
  if (!open.changes.empty()) {
    rev_ = open.rev;
    shared_->current_rev.store(rev_);
    for (auto& change : open.changes)
      shared_->changes.send(std::make_shared<const ChangeSet>(std::move(change)));
  }
  open.changes.clear();
  after_commit(std::exchange(open.blob_bytes, 0));
  auto answers = std::exchange(open.answers, {});
  for (auto& answer : answers) {
    shared_->writer_jobs_run.fetch_add(1);
    answer.reply.send(std::move(answer.result));
  }
}

void Writer::abandon_open(const StoreError& error) {
  auto& open = *open_;
  if (!open.open) return;
  rollback_if_open(conn_);
  open.open = false;
  open.text.clear();
  open.changes.clear();
  open.blob_bytes = 0;
  auto answers = std::exchange(open.answers, {});
  for (auto& answer : answers) {
    shared_->writer_jobs_run.fetch_add(1);
    answer.reply.send(answer.result ? std::expected<void, StoreError>(std::unexpect, error)
                                    : std::move(answer.result));
  }
}

void Writer::after_commit(std::uint64_t blob_bytes) {
  since_checkpoint_ += blob_bytes;
  if (since_checkpoint_ > settings_.checkpoint_every) {
    since_checkpoint_ = 0;
    // The passive checkpoint runs on the checkpoint thread's connection: copying the log
    // and syncing the database file held the writer (and every write behind it) for tens
    // of milliseconds, and a passive checkpoint needs no lock the writer holds.
    detail::wake_checkpointer(shared_->checkpoint);
    shared_->passive_checkpoints.fetch_add(1);
  }
  if (shared_->paused.load()) return;
  // The restart runs once the job has answered (Writer::run), so no reply waits for it.
  if (shared_->checkpoint.last_frames >= settings_.wal_restart_frames) restart_due_ = true;
  std::error_code ec;
  auto size = std::filesystem::file_size(settings_.wal_path, ec);
  if (ec) return;
  if (size > settings_.wal_high_water) {
    shared_->paused.store(true);
    log::info(kLogTarget, "wal above high-water; background writes paused");
    truncate_wal();
  }
}

void Writer::restart_wal_unless_waited_on(detail::JobQueue<detail::WriterMsg>& queue) {
  if (!restart_due_) return;
  if (shared_->checkpoint.last_frames < 2 * settings_.wal_restart_frames &&
      queue.foreground_waiting())
    return;
  restart_due_ = false;
  // A pause that began meanwhile empties the whole log instead.
  if (!shared_->paused.load()) restart_wal();
}

void Writer::restart_wal() {
  // While the checkpoint thread copies, it has the log: the next commit tries again.
  auto& signal = shared_->checkpoint;
  std::unique_lock running(signal.running, std::try_to_lock);
  if (!running.owns_lock()) return;
  // Whatever is not copied yet the restart copies while every write waits: with many frames
  // behind (or a count from before the last restart), the checkpoint thread copies them first
  // and a later commit restarts; a log that still grows well past the bound restarts anyway.
  const std::int64_t behind = signal.last_frames - signal.copied.load();
  const bool copy_first = behind < 0 || behind > detail::kRestartCopyFrames;
  if (copy_first && signal.last_frames < settings_.wal_restart_frames + signal.wake_frames) {
    running.unlock();
    detail::wake_checkpointer(signal);
    return;
  }
  // As for the truncation, new reads yield and an open one defers the restart: it would
  // keep the checkpoint waiting for it.
  shared_->truncate_wanted.store(true);
  if (!shared_->open_reads.any()) {
    // Failures are ignored as those of the passive checkpoints are: the log stays as it is.
    auto st = conn_.prepare_cached("PRAGMA wal_checkpoint(RESTART)");
    if (st && st->step().value_or(false) && st->column_int64(0) == 0) signal.copied.store(0);
  }
  shared_->truncate_wanted.store(false);
}

void Writer::truncate_wal() {
  shared_->truncate_wanted.store(true);
  if (shared_->open_reads.any()) return;
  const std::lock_guard running(shared_->checkpoint.running);
  auto st = conn_.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  std::expected<bool, StoreError> row =
      st ? st->step() : std::expected<bool, StoreError>(std::unexpect, st.error());
  if (!row || !*row) {
    shared_->truncate_wanted.store(false);
    log::warn(kLogTarget, "wal checkpoint failed");
    return;
  }
  if (st->column_int64(0) != 0) return;
  shared_->checkpoint.copied.store(0);
  since_checkpoint_ = 0;
  shared_->truncating_checkpoints.fetch_add(1);
  shared_->paused.store(false);
  shared_->truncate_wanted.store(false);
  log::info(kLogTarget, "wal high-water relieved; background writes resumed");
}

}  // namespace orvel::store
