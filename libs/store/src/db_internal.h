// The machinery behind Db: gates, job queues, the state shared with the store threads,
// the writer's own state. Private to the store.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "orvel/store/connection.h"
#include "orvel/store/db_jobs.h"
#include "orvel/store/error.h"
#include "orvel/store/integrity.h"
#include "orvel/store/key.h"
#include "orvel/store/rev.h"
#include "orvel/store/write_tx.h"
#include "search/fts_queue.h"

namespace orvel::store {

namespace detail {
// Reports the damaged page to the store's owner, then opens a fresh connection of one role
// with every setting of that role.
using Reconnect = std::function<std::expected<Connection, StoreError>()>;

// True when the job's answer carries such a code. Such a connection keeps failing: it is
// replaced.
bool connection_damaged(const std::expected<void, StoreError>& result, int last_error_code);
// Logs that a store connection was replaced (or could not be).
void log_renewal(std::string_view role, const std::expected<void, StoreError>& renewed);
struct WriterMsg;
struct WriterJob;
struct WriteJob;
struct DeferredJobs;
struct OpenCommit;
template <class Msg>
class JobQueue;
struct Shared;
class ReaderPool;
}  // namespace detail

struct WriterSettings {
  std::filesystem::path wal_path;
  std::uint64_t wal_high_water = 0;
  std::int64_t journal_size_limit = 0;
  std::uint64_t checkpoint_every = 0;
  std::int64_t wal_restart_frames = 0;
  std::chrono::nanoseconds reader_wait_limit{};
  std::function<std::int64_t()> clock;
  // Opens a fresh connection of one role with every setting of that role; used to
  // replace a connection the engine has given up on.
  detail::Reconnect reconnect;
  std::function<void()> on_disk_full;
};

// The state the writer thread owns.
class Writer {
 public:
  Writer(WriterSettings settings, WriteContext context, Connection conn,
         std::shared_ptr<detail::Shared> shared, Rev rev);
  ~Writer();

  const Connection& conn() const { return conn_; }
  // Runs one write job inside BEGIN IMMEDIATE ... COMMIT with the revision steps.
  std::expected<void, StoreError> transact(detail::WriteBody& body);
  void after_commit(std::uint64_t blob_bytes);
  void truncate_wal();
  // Restarts a log the checkpoint thread could not empty under a steady stream of commits.
  void restart_wal();
  // Runs the restart a commit asked for, unless a foreground job waits and the log is not
  // yet twice its bound: the restart copies and syncs for tens of milliseconds, which a
  // user's write queued behind the commit would otherwise wait through as well.
  void restart_wal_unless_waited_on(detail::JobQueue<detail::WriterMsg>& queue);

  // The writer thread's loop; returns when the queue is closed and drained.
  void run(detail::JobQueue<detail::WriterMsg>& queue);

 private:
  // Runs the message's job, or defers it when it is a background job and the store is
  // paused, deferred jobs exist or `others_waiting` (messages queued behind it).
  void handle(detail::WriterMsg msg, bool others_waiting);
  void run_job(detail::WriterJob& job, bool background);
  // Runs one step of a background write job inside a savepoint of the open shared
  // transaction (beginning it when none is open); true when the job asked for another step.
  bool run_step(detail::WriteJob& write);
  // Commits the open shared transaction once it is due: a foreground job or nothing else
  // waits, it has run its span or written its bytes, or the store pauses.
  void commit_when_due(detail::JobQueue<detail::WriterMsg>& queue);
  // Commits the open shared transaction, if any, then answers its jobs and publishes their
  // change sets in order.
  void commit_open();
  // Rolls the open shared transaction back whole; every job in it answers `error`.
  void abandon_open(const StoreError& error);
  // Writes the full-text rows the open shared transaction holds back; on a failure it is
  // rolled back whole, and false.
  bool write_held_text();
  // Replaces the connection when `result` shows the engine gave up on it.
  void renew_if_damaged(const std::expected<void, StoreError>& result, int last_error_code);
  void after_failure(const std::expected<void, StoreError>& result, int last_error_code);
  std::expected<void, StoreError> commit_with_changes(WriteTx& tx,
                                                      std::optional<ChangeSet>& change);
  // The steps before COMMIT: projection, and the revision after `last` when the
  // transaction recorded changes.
  std::expected<void, StoreError> record_changes(WriteTx& tx, Rev last,
                                                 std::optional<ChangeSet>& change);
  // Reports a committed transaction's hold to the watcher (and the log when long).
  void report_hold(std::chrono::steady_clock::duration elapsed);

  WriterSettings settings_;
  WriteContext context_;
  Connection conn_;
  std::shared_ptr<detail::Shared> shared_;
  Rev rev_;
  std::uint64_t since_checkpoint_ = 0;
  // A commit left the log past its bound: restart it before the next job, or after the
  // foreground jobs waiting then.
  bool restart_due_ = false;
  std::unique_ptr<detail::DeferredJobs> deferred_;
  std::unique_ptr<detail::OpenCommit> open_;
  std::uint64_t last_serial_ = 0;
};

namespace detail {

class Permit;

// A counting semaphore that can be closed. Permits are returned by Permit's destructor;
// a returned permit goes straight to the oldest asynchronous waiter, if any. Taking and
// returning a permit while no one waits touches one atomic counter only: every job of
// every caller passes here, and a contended lock would put callers to sleep.
class Gate : public std::enable_shared_from_this<Gate> {
 public:
  enum class Try { kTaken, kBusy, kClosed };
  using Waiter = std::move_only_function<void(std::expected<Permit, StoreError>)>;

  explicit Gate(std::size_t permits) : permits_(static_cast<std::int64_t>(permits)) {}
  Try try_acquire();
  // Calls `waiter` with a permit now, or later when one is returned (never blocks).
  void acquire_async(Waiter waiter);
  void release();
  void close();

 private:
  // Hands free permits to waiters, oldest first, while both last.
  void hand_over();

  std::atomic<std::int64_t> permits_;
  std::atomic<bool> closed_{false};
  std::atomic<std::size_t> waiting_{0};  // waiters_.size(), readable without the lock
  std::mutex mutex_;                     // guards waiters_
  std::deque<Waiter> waiters_;
};

class Permit {
 public:
  explicit Permit(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  Permit(Permit&& other) noexcept = default;
  Permit& operator=(Permit&& other) noexcept {
    release();
    gate_ = std::move(other.gate_);
    return *this;
  }
  ~Permit() { release(); }
  void release() {
    if (gate_) std::exchange(gate_, nullptr)->release();
  }

 private:
  std::shared_ptr<Gate> gate_;
};

// Takes one permit, polling every millisecond while none is free; Closed when the gate is.
std::expected<Permit, StoreError> acquire_blocking(const std::shared_ptr<Gate>& gate);

// The one-shot reply of a job. A job dropped before it answered replies Closed.
class Reply {
 public:
  explicit Reply(ReplyFn fn) : fn_(std::move(fn)) {}
  Reply(Reply&& other) noexcept : fn_(std::exchange(other.fn_, nullptr)) {}
  Reply& operator=(Reply&&) = delete;
  ~Reply() {
    if (fn_) send(std::unexpected(StoreError::closed()));
  }
  void send(std::expected<void, StoreError> result) {
    if (auto fn = std::exchange(fn_, nullptr)) fn(std::move(result));
  }

 private:
  ReplyFn fn_;
};

struct ReadJob {
  ReadBody body;
  Reply reply;
};
struct WriteJob {
  WriteBody body;
  Reply reply;
  // Given by the writer at the job's first step, so that its later steps are known as its.
  std::uint64_t serial = 0;
};
struct RawJob {
  RawBody body;
  Reply reply;
};

struct ReaderMsg {
  ReadJob job;
  Permit permit;
};
struct WriterJob {
  std::variant<WriteJob, RawJob> job;
};
struct DeferredJobs {
  std::deque<WriterJob> jobs;
};
// Background write jobs that share the writer's open transaction, each step in a savepoint
// of its own: their answers and change sets wait for the COMMIT.
struct OpenCommit {
  bool open = false;
  std::chrono::steady_clock::time_point began{};
  // The revision of the last step inside with changes (the writer's own before any).
  Rev rev{};
  std::uint64_t blob_bytes = 0;
  std::vector<ChangeSet> changes;
  // The steps' full-text rows, written just before the COMMIT.
  TextQueue text;
  struct Answer {
    Reply reply;
    std::expected<void, StoreError> result;
  };
  std::vector<Answer> answers;
};
struct WriterMsg {
  WriterJob job;
  Permit permit;
  bool background = false;
};

// A multi-producer queue; senders are counted, and the queue is closed for the receiver
// once every sender is gone and nothing is left. Sending never waits (the gate bounds it).
template <class Msg>
class JobQueue {
 public:
  enum class Recv { kMessage, kTimeout, kClosed };

  // False when no receiver is left (the message is dropped).
  bool send(Msg&& msg) {
    std::lock_guard lock(mutex_);
    if (!receiver_alive_) return false;
    items_.push_back(std::move(msg));
    cv_.notify_one();
    return true;
  }
  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void drop_sender() {
    std::lock_guard lock(mutex_);
    if (--senders_ == 0) cv_.notify_all();
  }
  void drop_receiver() {
    std::deque<Msg> dropped;
    {
      std::lock_guard lock(mutex_);
      receiver_alive_ = false;
      dropped.swap(items_);
    }
  }
  // Waits up to `timeout` (forever when none) for a message. The receiver sleeps rather
  // than watching the queue: on a machine whose cores are shared, a thread that spins
  // takes the core from the thread it waits for (and a virtual machine's host deschedules
  // a spinning core), which costs a committed write more than the wake-up it saves.
  Recv receive(std::optional<Msg>& out, std::optional<std::chrono::milliseconds> timeout) {
    std::unique_lock lock(mutex_);
    auto ready = [&] { return !items_.empty() || senders_ == 0; };
    if (timeout && timeout->count() == 0) {
      // A look without waiting: a timed wait that has already expired still costs a
      // trip through the kernel, which on some virtual machines takes a hundred
      // microseconds and more.
      if (!ready()) return Recv::kTimeout;
    } else if (timeout) {
      if (!cv_.wait_for(lock, *timeout, ready)) return Recv::kTimeout;
    } else {
      cv_.wait(lock, ready);
    }
    if (items_.empty()) return Recv::kClosed;
    out.emplace(std::move(items_.front()));
    items_.pop_front();
    return Recv::kMessage;
  }
  bool has_message() {
    std::lock_guard lock(mutex_);
    return !items_.empty();
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  // True when a message not marked background waits (writer messages only).
  bool foreground_waiting() {
    std::lock_guard lock(mutex_);
    return std::any_of(items_.begin(), items_.end(), [](const Msg& m) { return !m.background; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Msg> items_;
  std::size_t senders_ = 0;
  bool receiver_alive_ = true;
};

// One reader's own queue of read jobs, on its own cache lines.
struct alignas(64) ReaderSlot {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<ReaderMsg> items;
  std::atomic<std::size_t> queued{0};  // items.size(), readable without the lock
  std::atomic<bool> busy{false};       // a job of this reader is running
  bool sleeping = false;               // guarded by mutex
  bool poked = false;                  // guarded by mutex: another reader's job waits
};

// The reader pool's queues: one per reader, so callers and readers do not all meet on
// one lock. A job goes to the first idle reader when there is one, else to the shortest
// queue; a reader whose own queue is empty takes the oldest job waiting at another
// reader, so no job waits behind a long read while a reader is free. Closed for the readers once
// every sender is gone and nothing is left.
class ReaderQueues {
 public:
  explicit ReaderQueues(std::size_t readers) : slots_(readers == 0 ? 1 : readers) {}

  // False when the pool has shut down (the message is dropped).
  bool send(ReaderMsg&& msg);
  // The next job for reader `index`, waiting while there is none; none once the pool is
  // closed and drained.
  std::optional<ReaderMsg> receive(std::size_t index);
  void add_sender() { senders_.fetch_add(1); }
  void drop_sender();

 private:
  std::optional<ReaderMsg> take(std::size_t index);
  bool any_queued() const;

  std::vector<ReaderSlot> slots_;
  std::atomic<std::size_t> senders_{0};
};

// One counted sending end of a queue (JobQueue or ReaderQueues).
template <class Queue>
class QueueSender {
 public:
  explicit QueueSender(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {
    queue_->add_sender();
  }
  QueueSender(const QueueSender& other) : QueueSender(other.queue_) {}
  QueueSender& operator=(const QueueSender&) = delete;
  ~QueueSender() { queue_->drop_sender(); }
  template <class Msg>
  bool send(Msg&& msg) const {
    return queue_->send(std::forward<Msg>(msg));
  }
  std::size_t waiting() const { return queue_->size(); }

 private:
  std::shared_ptr<Queue> queue_;
};

// The number of open read transactions, kept in stripes on lines of their own: every read
// counts itself in and out, and reads on different connections would otherwise all meet
// on one line. A read stays in one stripe, so no stripe ever falls below zero and the
// stripes add up to the count.
class OpenReads {
 public:
  void add(std::size_t stripe) { stripes_[stripe % kStripes].count.fetch_add(1); }
  void remove(std::size_t stripe) { stripes_[stripe % kStripes].count.fetch_sub(1); }
  bool any() const {
    for (const auto& stripe : stripes_)
      if (stripe.count.load() != 0) return true;
    return false;
  }

 private:
  static constexpr std::size_t kStripes = 8;
  struct alignas(64) Stripe {
    std::atomic<std::int64_t> count{0};
  };
  std::array<Stripe, kStripes> stripes_;
};

// What the writer's commits tell the checkpoint thread: the log frames appended since its
// last checkpoint, and whether it should wake. The writer connection runs no automatic
// checkpoint, so no COMMIT pays for copying the log into the database file.
struct alignas(64) CheckpointSignal {
  std::atomic<std::int64_t> appended{0};
  // Frames appended that wake the checkpoint thread; the open sets it before any commit.
  std::int64_t wake_frames = 0;
  // The log's frame count at the writer's last commit; touched by the writer thread only.
  std::int64_t last_frames = 0;
  std::atomic<bool> wanted{false};
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> checkpoints{0};
  // Every frame the writer's commits appended since the store opened.
  std::atomic<std::uint64_t> written{0};
  // The log's frames that the checkpoint thread's last checkpoint found copied; set back to
  // 0 when the writer starts the log again.
  std::atomic<std::int64_t> copied{0};
  std::mutex mutex;
  std::condition_variable cv;
  // Held by the checkpoint thread while it checkpoints, and by the writer around its raw
  // jobs and truncations: their checkpoints would otherwise find the log busy.
  std::mutex running;
};

// The frames the writer's restart of the log may still have to copy itself. The copy and the
// sync of the database file that follows it hold every write behind the restart; with more
// frames behind, the checkpoint thread copies them first while the writer goes on.
inline constexpr std::int64_t kRestartCopyFrames = 256;

// Installs the commit hook on the writer connection: it replaces the engine's automatic
// checkpoint, and counts appended frames for the checkpoint thread instead.
void watch_wal(const Connection& writer, CheckpointSignal& signal);
// Has the checkpoint thread copy the log now (once, however often it is asked meanwhile).
void wake_checkpointer(CheckpointSignal& signal);

// State shared with every store thread.
struct Shared {
  std::chrono::nanoseconds reader_wait_limit{};
  orvel::base::Broadcast<ChangeSetPtr> changes{kChangeFeedCapacity};
  OpenReads open_reads;
  std::atomic<Rev> current_rev{Rev()};
  std::atomic<std::uint64_t> truncating_checkpoints{0};
  std::atomic<std::uint64_t> passive_checkpoints{0};
  std::atomic<std::uint64_t> writer_jobs_run{0};
  std::atomic<bool> paused{false};
  // Background write jobs the writer holds back (its deferred queue's length).
  std::atomic<std::size_t> deferred_jobs{0};
  // Set once the file is known to be damaged: write transactions are refused.
  std::atomic<bool> read_only{false};
  // Raised when damage is found: a reader may have met the damaged page in a read that did
  // not fail (a check that lists problems), and the cipher layer then fails every later read
  // of that connection; each reader opens afresh once before its next read.
  std::atomic<std::uint64_t> reader_generation{0};
  std::mutex write_watch_mutex;
  std::shared_ptr<const WriteWatch> write_watch;
  CheckpointSignal checkpoint;
  // Read by every read, written rarely: on a line of its own, away from the counters.
  alignas(64) std::atomic<bool> truncate_wanted{false};
};

// The checkpoint thread: copies committed frames from the log into the database file
// on a connection of its own, opened as the writer's is, while the writer goes on writing.
class Checkpointer {
 public:
  Checkpointer(Connection conn, std::shared_ptr<Shared> shared);
  // The thread's loop; returns once `stop` was called.
  void run();
  // Wakes the thread to end; a checkpoint under way finishes first.
  static void stop(Shared& shared);

 private:
  void checkpoint();

  Connection conn_;
  std::shared_ptr<Shared> shared_;
};

struct Inner {
  explicit Inner(const DbKey& db_key) : key(db_key) {}
  Inner(const Inner&) = delete;
  Inner& operator=(const Inner&) = delete;
  ~Inner();

  std::filesystem::path path;
  std::shared_ptr<Gate> writer_gate;
  std::shared_ptr<Gate> reader_gate;
  std::shared_ptr<Shared> shared;
  std::mutex senders_mutex;
  std::optional<QueueSender<JobQueue<WriterMsg>>> writer_sender;
  std::optional<QueueSender<ReaderQueues>> reader_sender;
  std::shared_ptr<ReaderPool> readers;
  std::mutex threads_mutex;
  std::vector<std::thread> threads;
  // Stopped and joined after the others, so it sees the writer's last commits.
  std::thread checkpoint_thread;
  const DbKey key;
  bool vector_ready = false;
  std::function<std::string(std::string_view)> index_terms;
};

// Names the calling thread: the full name is kept for logs, the system gets at most 15 bytes.
void name_this_thread(const std::string& full_name);
// The calling thread's full name ("" when the store did not name it).
const std::string& this_thread_name();
// For its lifetime, a thread the store did not name reports `name` as its full name (a
// caller running a read on its own thread, with the connection of that name).
class ScopedThreadName {
 public:
  explicit ScopedThreadName(const std::string& name);
  ~ScopedThreadName();
  ScopedThreadName(const ScopedThreadName&) = delete;
  ScopedThreadName& operator=(const ScopedThreadName&) = delete;

 private:
  bool lent_ = false;
};

}  // namespace detail

}  // namespace orvel::store
