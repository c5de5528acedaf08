#include "orvel/store/db.h"

#include "orvel/base/expected.h"

#include <pthread.h>
#include <sqlite3.h>

#include <cerrno>
#include <ctime>
#include <system_error>

#include "db_internal.h"
#include "engine/reader_pool.h"
#include "orvel/base/log.h"
#include "orvel/base/thread_name.h"
#include "orvel/store/backup.h"
#include "orvel/store/integrity.h"
#include "orvel/store/projection.h"
#include "orvel/store/vector_extension.h"

namespace orvel::store {

namespace {

thread_local std::string t_thread_name;
// The name lent by a ScopedThreadName, if any.
thread_local const std::string* t_lent_name = nullptr;

std::int64_t system_clock_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : ms;
}

std::expected<void, StoreError> check_cipher_provider(const Connection& conn) {
  ORVEL_TRY(auto provider, conn.query_text("PRAGMA cipher_provider"));
  if (!provider || *provider != kExpectedCipherProvider)
    return std::unexpected(StoreError::cipher_provider());
  return {};
}

std::expected<void, StoreError> set_journal_size_limit(const Connection& conn, std::int64_t limit) {
  return conn.exec("PRAGMA journal_size_limit = " + std::to_string(limit) + ";");
}

// What a writer connection carries beyond open_connection, at open and when it is
// replaced after a damaged page: everything set per connection (pragmas, temporary
// tables and triggers of the projection watches) belongs here.
std::expected<void, StoreError> configure_writer_connection(const Connection& conn,
                                                            std::int64_t journal_size_limit) {
  return set_journal_size_limit(conn, journal_size_limit);
}

// A replaced writer connection gets the temporary watches again (the schema is in place).
std::expected<void, StoreError> configure_renewed_writer(const Connection& conn,
                                                         std::int64_t journal_size_limit) {
  ORVEL_TRY_VOID(configure_writer_connection(conn, journal_size_limit));
  return projection::create_watches(conn);
}

detail::Reconnect reconnect_for(const DbOptions& options, ConnectionRole role) {
  return [path = options.path, key = options.key, limit = options.journal_size_limit,
          busy = options.busy_timeout, damaged = options.on_damaged_page,
          role]() -> std::expected<Connection, StoreError> {
    if (damaged) damaged();
    ORVEL_TRY(auto conn, open_connection(path, key, role, busy));
    if (role == ConnectionRole::kWriter) {
      ORVEL_TRY_VOID(configure_renewed_writer(conn, limit));
    }
    return conn;
  };
}

// A copy of the file as it was, taken only when migrations are pending and a backups
// folder is given; a failed copy stops the open before anything is migrated.
std::expected<void, StoreError> backup_before_migration(const Connection& writer,
                                                        const DbOptions& options) {
  ORVEL_TRY(auto status, baseline::status_with(writer, options.migrations));
  const auto* behind = std::get_if<baseline::Behind>(&status);
  if (behind == nullptr || !options.backups_dir) return {};
  std::int64_t now = options.clock ? options.clock() : system_clock_ms();
  ORVEL_TRY_VOID(backup::pre_migration(writer, *options.backups_dir, options.key, behind->from,
                                       behind->to, now));
  return {};
}

// No staging can be in progress before the writer starts: every partial blob is left over.
// A schema without the blob store has nothing to sweep.
std::expected<void, StoreError> sweep_stale_blobs(const Connection& writer) {
  ORVEL_TRY(auto has_blobs, writer.query_int64("SELECT 1 FROM sqlite_master WHERE type = 'table' "
                                               "AND name = 'blob'"));
  if (!has_blobs) return {};
  ORVEL_TRY(auto swept, blob::sweep_partial(writer));
  if (swept > 0)
    log::info("orvel_store::db", "stale partial blobs swept at open", {{"blobs", swept}});
  return {};
}

// Steps on the writer connection before any thread exists: schema, runtime tables, revision.
std::expected<Rev, StoreError> prepare_writer(const Connection& writer, const DbOptions& options,
                                              bool& vector_ready) {
  if (options.check_cipher_provider) {
    ORVEL_TRY_VOID(check_cipher_provider(writer));
  }
  ORVEL_TRY_VOID(configure_writer_connection(writer, options.journal_size_limit));
  if (options.known_damaged) {
    // A migration would write into the damaged file, and its copy would join the backups
    // that a restore picks from.
    ORVEL_TRY(auto status, baseline::status_with(writer, options.migrations));
    if (std::holds_alternative<baseline::Behind>(status) ||
        std::holds_alternative<baseline::Fresh>(status))
      return std::unexpected(StoreError::damaged());
  }
  ORVEL_TRY_VOID(backup_before_migration(writer, options));
  ORVEL_TRY_VOID(baseline::apply_with(writer, std::nullopt, options.migrations, options.schema));
  ORVEL_TRY_VOID(projection::create_watches(writer));
  vector_ready = false;
  if (options.vector) {
    ORVEL_TRY(auto ready, baseline::ensure_runtime_vec(writer));
    vector_ready = ready;
  }
  ORVEL_TRY_VOID(runtime_tables::ensure(writer));
  if (!options.known_damaged) {
    ORVEL_TRY_VOID(sweep_stale_blobs(writer));
  }
  return rev::current(writer);
}

// Starts a store thread, named from here as well so the name is visible once open returns.
template <class Fn>
std::expected<std::thread, StoreError> start_thread(const std::string& full_name, Fn&& fn) {
  try {
    std::thread thread([full_name, fn = std::forward<Fn>(fn)]() mutable {
      detail::name_this_thread(full_name);
      fn();
    });
    pthread_setname_np(thread.native_handle(), base::system_thread_name(full_name).c_str());
    return thread;
  } catch (const std::system_error& e) {
    return std::unexpected(StoreError::io(e.code(), "start store thread"));
  }
}

}  // namespace

// ---- threads ----

void detail::name_this_thread(const std::string& full_name) {
  t_thread_name = full_name;
  base::name_this_thread(full_name);
}

const std::string& detail::this_thread_name() {
  return t_lent_name != nullptr ? *t_lent_name : t_thread_name;
}

const std::string& db::current_thread_name() { return detail::this_thread_name(); }

detail::ScopedThreadName::ScopedThreadName(const std::string& name)
    : lent_(t_thread_name.empty() && t_lent_name == nullptr) {
  if (lent_) t_lent_name = &name;
}

detail::ScopedThreadName::~ScopedThreadName() {
  if (lent_) t_lent_name = nullptr;
}

// ---- damaged connections ----

bool detail::connection_damaged(const std::expected<void, StoreError>& result,
                                int last_error_code) {
  if (result) return false;
  if (integrity::is_damage(result.error())) return true;
  // A closure may turn the engine's failure into an error of its own.
  return damage_code(last_error_code);
}

void detail::log_renewal(std::string_view role, const std::expected<void, StoreError>& renewed) {
  if (renewed) {
    log::warn("orvel_store::db", "connection replaced after a damaged page", {{"thread", role}});
  } else {
    log::warn("orvel_store::db", "damaged connection could not be replaced",
              {{"thread", role}, {"error", renewed.error().display()}});
  }
}

// ---- gates ----

detail::Gate::Try detail::Gate::try_acquire() {
  if (closed_.load()) return Try::kClosed;
  std::int64_t free = permits_.load();
  while (free > 0) {
    if (permits_.compare_exchange_weak(free, free - 1)) return Try::kTaken;
  }
  return Try::kBusy;
}

void detail::Gate::acquire_async(Waiter waiter) {
  switch (try_acquire()) {
    case Try::kTaken:
      return waiter(Permit(shared_from_this()));
    case Try::kClosed:
      return waiter(std::unexpected(StoreError::closed()));
    case Try::kBusy:
      break;
  }
  {
    std::unique_lock lock(mutex_);
    if (closed_.load()) {
      // The answer is given outside the lock, as every other answer is.
      lock.unlock();
      return waiter(std::unexpected(StoreError::closed()));
    }
    waiters_.push_back(std::move(waiter));
    waiting_.fetch_add(1);
  }
  // A permit returned between the first look and the queueing found no waiter to take it.
  hand_over();
}

void detail::Gate::release() {
  permits_.fetch_add(1);
  if (waiting_.load() != 0) hand_over();
}

void detail::Gate::hand_over() {
  for (;;) {
    Waiter next;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty() || try_acquire() != Try::kTaken) return;
      next = std::move(waiters_.front());
      waiters_.pop_front();
      waiting_.fetch_sub(1);
    }
    // The permit passes to the oldest waiter; called outside the lock.
    next(Permit(shared_from_this()));
  }
}

void detail::Gate::close() {
  std::deque<Waiter> waiting;
  {
    std::lock_guard lock(mutex_);
    closed_.store(true);
    waiting.swap(waiters_);
    waiting_.store(0);
  }
  for (auto& waiter : waiting) waiter(std::unexpected(StoreError::closed()));
}

std::expected<detail::Permit, StoreError> detail::acquire_blocking(
    const std::shared_ptr<Gate>& gate) {
  for (;;) {
    switch (gate->try_acquire()) {
      case Gate::Try::kTaken:
        return Permit(gate);
      case Gate::Try::kClosed:
        return std::unexpected(StoreError::closed());
      case Gate::Try::kBusy: {
        timespec wait{0, 1'000'000};
        while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
        }
        break;
      }
    }
  }
}

StoreError detail::thrown_error(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    return StoreError::query(std::string("job failed with an exception: ") + e.what());
  } catch (...) {
    return StoreError::query("job failed with an exception");
  }
}

// ---- Inner ----

detail::Inner::~Inner() {
  {
    std::lock_guard lock(senders_mutex);
    writer_sender.reset();
    reader_sender.reset();
  }
  std::vector<std::thread> joined;
  {
    std::lock_guard lock(threads_mutex);
    joined.swap(threads);
  }
  for (auto& thread : joined) {
    // The last handle dropped inside a job: that thread cannot join itself.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else if (thread.joinable()) {
      thread.join();
    }
  }
  std::thread checkpoints;
  {
    std::lock_guard lock(threads_mutex);
    checkpoints.swap(checkpoint_thread);
  }
  if (shared) Checkpointer::stop(*shared);
  if (checkpoints.joinable()) checkpoints.join();
  // Subscribers learn that the store is gone (after the writer's last commits).
  if (shared) shared->changes.close();
}

// ---- open ----

DbOptions::DbOptions(std::filesystem::path path, const DbKey& key)
    : path(std::move(path)),
      migrations(baseline::builtin_migrations()),
      schema(baseline::declarative_schema()),
      key(key) {}

std::expected<Db, StoreError> Db::open(DbOptions options) {
  if (options.vector) (void)register_vector_extension();  // absence only disables vector search
  if (options.path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(options.path.parent_path(), ec);
    if (ec)
      return std::unexpected(StoreError::io(ec, "create " + options.path.parent_path().string()));
  }
  ORVEL_TRY(auto writer_conn, open_connection(options.path, options.key, ConnectionRole::kWriter,
                                              options.busy_timeout));
  bool vector_ready = false;
  ORVEL_TRY(auto rev, prepare_writer(writer_conn, options, vector_ready));
  ORVEL_TRY(auto has_index,
            writer_conn.query_int64("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = "
                                    "'conv_index'"));
  const bool thread_index = has_index.has_value();

  std::size_t capacity = std::max(1u, options.queue_capacity);
  auto shared = std::make_shared<detail::Shared>();
  shared->reader_wait_limit = options.reader_wait_limit;
  shared->checkpoint.wake_frames = options.checkpoint_frames;
  shared->current_rev.store(rev);
  shared->read_only.store(options.known_damaged);

  auto inner = std::make_shared<detail::Inner>(options.key);
  inner->path = options.path;
  inner->shared = shared;
  inner->vector_ready = vector_ready;
  inner->index_terms = options.index_terms;

  // Opened as the writer's connection is, before the writer's first commit.
  ORVEL_TRY(auto checkpoint_conn, open_connection(options.path, options.key,
                                                  ConnectionRole::kWriter, options.busy_timeout));
  ORVEL_TRY_VOID(configure_writer_connection(checkpoint_conn, options.journal_size_limit));

  auto writer_queue = std::make_shared<detail::JobQueue<detail::WriterMsg>>();
  inner->writer_sender.emplace(writer_queue);
  WriterSettings settings{
      .wal_path = options.path.string() + "-wal",
      .wal_high_water = options.wal_high_water,
      .journal_size_limit = options.journal_size_limit,
      .checkpoint_every = options.checkpoint_every,
      .wal_restart_frames = options.wal_restart_frames,
      .reader_wait_limit = options.reader_wait_limit,
      .clock = options.clock ? options.clock : std::function<std::int64_t()>(system_clock_ms),
      .reconnect = reconnect_for(options, ConnectionRole::kWriter),
      .on_disk_full = options.on_disk_full};
  auto writer = std::make_shared<Writer>(std::move(settings),
                                         WriteContext{.index_terms = std::move(options.index_terms),
                                                      .vector_ready = vector_ready,
                                                      .thread_index = thread_index},
                                         std::move(writer_conn), shared, rev);
  auto writer_thread =
      start_thread("orvel-store-writer", [writer, writer_queue] { writer->run(*writer_queue); });
  ORVEL_TRY_VOID(writer_thread);
  inner->threads.push_back(std::move(*writer_thread));
  auto checkpointer = std::make_shared<detail::Checkpointer>(std::move(checkpoint_conn), shared);
  auto checkpoint_thread =
      start_thread("orvel-store-ckpt", [checkpointer] { checkpointer->run(); });
  ORVEL_TRY_VOID(checkpoint_thread);
  inner->checkpoint_thread = std::move(*checkpoint_thread);

  unsigned readers = std::max(1u, options.readers);
  std::vector<detail::ReaderConn> reader_conns;
  for (unsigned index = 0; index < readers; ++index) {
    ORVEL_TRY(auto conn, open_connection(options.path, options.key, ConnectionRole::kReader,
                                         options.busy_timeout));
    reader_conns.push_back({.conn = std::move(conn),
                            .reconnect = reconnect_for(options, ConnectionRole::kReader),
                            .name = "orvel-store-reader-" + std::to_string(index),
                            .index = index});
  }
  inner->readers = std::make_shared<detail::ReaderPool>(std::move(reader_conns), shared);
  auto reader_queues = std::make_shared<detail::ReaderQueues>(readers);
  inner->reader_sender.emplace(reader_queues);
  for (unsigned index = 0; index < readers; ++index) {
    auto thread = start_thread("orvel-store-reader-" + std::to_string(index),
                               [index, reader_queues, pool = inner->readers] {
                                 detail::reader_thread_main(index, reader_queues, pool);
                               });
    ORVEL_TRY_VOID(thread);
    inner->threads.push_back(std::move(*thread));
  }
  inner->writer_gate = std::make_shared<detail::Gate>(capacity);
  inner->reader_gate = std::make_shared<detail::Gate>(capacity);
  return Db(std::move(inner));
}

// ---- job submission ----

namespace {

// The last leg of a submission, after the permit was taken: the message goes out through
// the queue sender. When the store is closed or the queue has no receiver, the message is
// dropped here, which returns the permit and replies Closed. The senders are taken out
// only when the last handle goes, and every submission holds a handle (or the shared
// state behind it), so reading them here needs no lock: a lock every job of every
// caller passes would put callers to sleep on one another.
void send_writer(detail::Inner& inner, detail::Permit permit, detail::WriterJob job,
                 bool background) {
  detail::WriterMsg msg{
      .job = std::move(job), .permit = std::move(permit), .background = background};
  if (inner.writer_sender) (void)inner.writer_sender->send(std::move(msg));
}

void send_reader(detail::Inner& inner, detail::Permit permit, detail::ReadJob job) {
  detail::ReaderMsg msg{.job = std::move(job), .permit = std::move(permit)};
  if (inner.reader_sender) (void)inner.reader_sender->send(std::move(msg));
}

// The reply a blocking caller waits on, kept on the caller's stack. The caller sleeps at
// once: a write takes longer than a wake-up, and a caller watching for its reply takes
// the core from the writer it waits for whenever the machine's cores are busy.
class BlockingReply {
 public:
  detail::ReplyFn fn() {
    return [this](std::expected<void, StoreError> r) { set(std::move(r)); };
  }

  std::expected<void, StoreError> wait() {
    std::unique_lock lock(mutex_);
    while (!result_) cv_.wait(lock);
    return std::move(*result_);
  }

 private:
  void set(std::expected<void, StoreError> r) {
    // Notified under the lock, so the waiter cannot return (and free this) before.
    std::lock_guard lock(mutex_);
    result_.emplace(std::move(r));
    cv_.notify_one();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<std::expected<void, StoreError>> result_;
};

}  // namespace

std::expected<void, StoreError> Db::submit_write(detail::WriteBody body, bool background) const {
  if (db::on_writer_thread()) return std::unexpected(StoreError::reentrant());
  ORVEL_TRY(auto permit, detail::acquire_blocking(inner_->writer_gate));
  BlockingReply reply;
  send_writer(*inner_, std::move(permit),
              {detail::WriteJob{std::move(body), detail::Reply(reply.fn())}}, background);
  return reply.wait();
}

std::expected<void, StoreError> Db::submit_raw(detail::RawBody body) const {
  if (db::on_writer_thread()) return std::unexpected(StoreError::reentrant());
  ORVEL_TRY(auto permit, detail::acquire_blocking(inner_->writer_gate));
  BlockingReply reply;
  send_writer(*inner_, std::move(permit),
              {detail::RawJob{std::move(body), detail::Reply(reply.fn())}}, false);
  return reply.wait();
}

// A blocking caller waits anyway, so its read runs here on a checked-out connection: a
// hand-off to a reader thread and back costs more than a point read.
std::expected<void, StoreError> Db::submit_read(detail::ReadBody body) const {
  return detail::read_here(*inner_->readers, inner_->reader_gate, body);
}

void Db::submit_write_async(detail::WriteBody body, bool background, detail::ReplyFn reply) const {
  detail::Reply answer(std::move(reply));
  if (db::on_writer_thread()) return answer.send(std::unexpected(StoreError::reentrant()));
  // The job waits behind the gate holding the store alive, as a waiting caller would.
  inner_->writer_gate->acquire_async(
      [inner = inner_, job = detail::WriteJob{std::move(body), std::move(answer)},
       background](std::expected<detail::Permit, StoreError> permit) mutable {
        if (!permit) return job.reply.send(std::unexpected(permit.error()));
        send_writer(*inner, std::move(*permit), {std::move(job)}, background);
      });
}

void Db::submit_read_async(detail::ReadBody body, detail::ReplyFn reply) const {
  inner_->reader_gate->acquire_async(
      [inner = inner_, job = detail::ReadJob{std::move(body), detail::Reply(std::move(reply))}](
          std::expected<detail::Permit, StoreError> permit) mutable {
        if (!permit) return job.reply.send(std::unexpected(permit.error()));
        send_reader(*inner, std::move(*permit), std::move(job));
      });
}

ChangeReceiver Db::subscribe() const { return inner_->shared->changes.subscribe(); }
Rev Db::current_rev() const { return inner_->shared->current_rev.load(); }
const std::filesystem::path& Db::path() const { return inner_->path; }
bool Db::vector_ready() const { return inner_->vector_ready; }
DbKey Db::key_copy() const { return inner_->key; }
std::uint64_t Db::passive_checkpoints() const { return inner_->shared->passive_checkpoints.load(); }
std::uint64_t Db::writer_jobs_run() const { return inner_->shared->writer_jobs_run.load(); }
std::size_t Db::writes_waiting() const {
  return inner_->writer_sender ? inner_->writer_sender->waiting() : 0;
}
std::uint64_t Db::truncating_checkpoints() const {
  return inner_->shared->truncating_checkpoints.load();
}
std::uint64_t Db::background_checkpoints() const {
  return inner_->shared->checkpoint.checkpoints.load();
}
std::uint64_t Db::log_frames_written() const {
  return inner_->shared->checkpoint.written.load(std::memory_order_relaxed);
}
bool Db::paused() const { return inner_->shared->paused.load(); }
std::size_t Db::writes_deferred() const { return inner_->shared->deferred_jobs.load(); }
void Db::set_read_only(bool on) const {
  if (on && !inner_->shared->read_only.exchange(true)) {
    inner_->shared->reader_generation.fetch_add(1, std::memory_order_acq_rel);
    return;
  }
  inner_->shared->read_only.store(on);
}
bool Db::read_only() const { return inner_->shared->read_only.load(); }

std::optional<std::string> Db::index_terms(std::string_view text) const {
  if (!inner_->index_terms) return std::nullopt;
  return inner_->index_terms(text);
}

void Db::watch_writes(WriteWatch watch) const {
  auto& shared = *inner_->shared;
  const std::lock_guard lock(shared.write_watch_mutex);
  shared.write_watch = watch ? std::make_shared<const WriteWatch>(std::move(watch)) : nullptr;
}

namespace {
constexpr std::int64_t kChunksPerPiece =
    static_cast<std::int64_t>(blob::kStagePiece / blob::kChunkSize);
}  // namespace

std::expected<blob::StagedBlob, StoreError> Db::put_blob_chunked(
    std::string_view kind, std::span<const std::uint8_t> content) const {
  // Hashed on the caller's thread, so the writer never hashes staged content.
  blob::Digest sha256 = blob::digest_of(content);
  if (db::on_writer_thread()) return std::unexpected(StoreError::reentrant());
  ORVEL_TRY(auto staged, write([&](WriteTx& tx) {
              return blob::detail::begin_staging(tx, kind, sha256, content.size());
            }));
  if (staged.already_complete) return staged;
  // One job per piece bounds the writer's time in one transaction; other writes run between.
  std::int64_t first = 0;
  for (auto rest = content; !rest.empty(); first += kChunksPerPiece) {
    auto piece = rest.first(std::min(rest.size(), blob::kStagePiece));
    ORVEL_TRY_VOID(write([&](WriteTx& tx) -> std::expected<void, StoreError> {
      return blob::detail::write_chunks(tx, staged.id, first, piece);
    }));
    rest = rest.subspan(piece.size());
  }
  return staged;
}

std::expected<std::filesystem::path, StoreError> Db::pre_upgrade_backup(
    const std::filesystem::path& dir, std::int64_t taken_at) const {
  return raw([&dir, taken_at, key = key_copy()](
                 Writer& writer) -> std::expected<std::filesystem::path, StoreError> {
    const Connection& conn = writer_connection(writer);
    ORVEL_TRY(auto version, conn.query_int64("PRAGMA user_version"));
    auto v = static_cast<std::uint32_t>(version.value_or(0));
    return backup::pre_migration(conn, dir, key, v, v, taken_at);
  });
}

std::expected<std::filesystem::path, StoreError> Db::pre_resync_backup(
    const std::filesystem::path& dir, std::int64_t taken_at) const {
  ORVEL_TRY_VOID(backup::make_dir(dir));
  auto path = backup::pre_resync_path(dir, taken_at);
  ORVEL_TRY_VOID(raw([&path, key = key_copy()](Writer& writer) {
    return backup::backup_connection(writer_connection(writer), path, key);
  }));
  ORVEL_TRY_VOID(backup::prune_pre_resync(dir, path));
  log::info(backup::kLogTarget, "pre-resync backup written");
  return path;
}

}  // namespace orvel::store
