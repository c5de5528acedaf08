// The AI job queue: background work queued by (kind, subject key) inside the caller's own
// write transaction, one row per pair, merged when queued again. Three lanes lease due jobs
// one at a time (two of any priority, one of priority 3 only), run the worker registered
// for the kind and record the outcome: deleted on success, retried after 30 s, 2 min and
// 10 min, failed otherwise, and queued again at once when the subject's input changed
// while the job ran. A lease lasts 2 minutes; a lapsed lease is leased again. A lane records
// a job's outcome and leases its next job in one write transaction.
//
//   host->register_worker(JobKind::kEmbed, worker);
//   db.write(... host->enqueue(tx, JobKind::kEmbed, "message:7", 1, 3) ...);
//   auto lanes = host->spawn(executor, ctx, shutdown);
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "orvel/kernel/cancel.h"
#include "orvel/kernel/context.h"
#include "orvel/kernel/kstore.h"
#include "orvel/kernel/task.h"

namespace orvel::kernel {

class WakeSignal;
class WriteBatch;

// A job as its lane holds it and hands it to the worker.
struct JobLease {
  std::string subject_key;
  std::int64_t id = 0;
  std::int64_t input_version = 0;  // as read when leased
  std::uint32_t attempt = 0;       // the attempts value the lease wrote
  JobKind kind = JobKind::kClassify;
  friend bool operator==(const JobLease&, const JobLease&) = default;
};

// Does one leased job. A retryable error is retried (up to attempt 3), any other fails it.
class JobWorker {
 public:
  virtual ~JobWorker() = default;
  virtual asio::awaitable<std::expected<void, ApiError>> run(Ctx ctx, JobLease lease) = 0;
};

class Jobs {
 public:
  virtual ~Jobs() = default;
  // Queues (or merges into) the job of (kind, subject key) with no account.
  [[nodiscard]] virtual std::expected<void, ApiError> enqueue(store::WriteTx& tx, JobKind kind,
                                                              std::string_view subject_key,
                                                              std::uint8_t priority,
                                                              std::int64_t input_version) = 0;
  // Moves a queued job's next_at out to `until`; never earlier, never a running or failed job.
  [[nodiscard]] virtual std::expected<void, ApiError> defer(store::WriteTx& tx, JobKind kind,
                                                            std::string_view subject_key,
                                                            TimeMs until) = 0;
  // Inserts or replaces the kind's worker and wakes the lanes.
  virtual void register_worker(JobKind kind, std::shared_ptr<JobWorker> worker) = 0;
};

class JobsHost final : public Jobs, public std::enable_shared_from_this<JobsHost> {
 public:
  static constexpr int kLanes = 3;
  static constexpr TimeMs kLeaseMs = 120'000;
  static constexpr std::uint32_t kLastRetriedAttempt = 3;
  static constexpr std::chrono::milliseconds kIdleWait{5'000};
  // While a worker runs, its lane extends the lease this often, so a long model call does
  // not let the job be leased a second time.
  static constexpr std::chrono::milliseconds kRenewEvery{30'000};
  // Delay after a retryable failure of attempt 1, 2 and 3.
  static TimeMs retry_delay(std::uint32_t attempt);

  JobsHost(std::shared_ptr<KernelRows> rows, std::shared_ptr<KernelDb> db,
           std::shared_ptr<const Clock> clock);
  ~JobsHost() override;

  std::expected<void, ApiError> enqueue(store::WriteTx& tx, JobKind kind,
                                        std::string_view subject_key, std::uint8_t priority,
                                        std::int64_t input_version) override;
  std::expected<void, ApiError> defer(store::WriteTx& tx, JobKind kind,
                                      std::string_view subject_key, TimeMs until) override;
  void register_worker(JobKind kind, std::shared_ptr<JobWorker> worker) override;

  // As enqueue, naming the account the job belongs to (its erase deletes the job).
  [[nodiscard]] std::expected<void, ApiError> enqueue_for(store::WriteTx& tx, JobKind kind,
                                                          std::string_view subject_key,
                                                          std::optional<AccountId> account,
                                                          std::uint8_t priority,
                                                          std::int64_t input_version);
  std::shared_ptr<JobWorker> worker(JobKind kind) const;
  // The registered kinds in enumeration order.
  std::vector<JobKind> worker_kinds() const;
  // Whether the lease still holds: the row is running with the lease's subject, kind,
  // attempt and input version.
  [[nodiscard]] std::expected<bool, ApiError> is_current(store::WriteTx& tx,
                                                         const JobLease& lease) const;
  void release(const JobLease& lease);
  // For a worker whose last write transaction decides how its run ends: records that outcome
  // in `tx` and, in the same transaction, leases the lane's next job, so the lane needs no
  // write transaction of its own after the run. Does nothing for a lease no lane of this host
  // is running. Once `tx` has committed, the worker calls finish_committed; until then, and
  // whenever `tx` rolls back, the lane records the outcome itself as usual.
  [[nodiscard]] std::expected<void, ApiError> finish_within(store::WriteTx& tx,
                                                            const JobLease& lease, bool ok,
                                                            bool retryable);
  void finish_committed(const JobLease& lease);
  // Wakes every lane waiting for work (jobs whose next_at or lease end has come meanwhile).
  void wake();
  // For the last write of a worker's run, whatever its kind: the runs of the lanes whose
  // writes reach the writer together commit in one transaction, each in a savepoint of its
  // own, so that the job queue's pages they all change are written once.
  WriteBatch& write_batch() { return *batch_; }

  // For measurements: per kind, the runs, and the outcomes recorded in the lane's own write
  // transaction and in the worker's; the lane transactions committed, and lease renewals.
  struct Counts {
    std::array<std::uint64_t, kJobKindCount> runs{};
    std::array<std::uint64_t, kJobKindCount> lane_finished{};
    std::array<std::uint64_t, kJobKindCount> worker_finished{};
    std::uint64_t lane_writes = 0;
    std::uint64_t renewals = 0;
    std::uint64_t leases_skipped = 0;  // the priority lane's, with nothing new for it
  };
  Counts counts() const;

  // How often a running job's lease is extended (tests shorten it).
  void set_renew_every(std::chrono::milliseconds every) { renew_every_ = every; }

  // Starts the three lanes; they end when `shutdown` is cancelled.
  std::vector<TaskHandle> spawn(const asio::any_io_executor& executor, const Ctx& ctx,
                                const CancelToken& shutdown);

 private:
  asio::awaitable<void> lane(Ctx ctx, CancelToken shutdown, std::uint8_t min_priority);
  // Whether a lane's own lease step would find nothing new: the priority lane, woken by
  // queuing below its priority, within the idle wait of its last lease step, before any job
  // of its priority can have come due.
  bool nothing_new(std::uint8_t min_priority, bool by_wake,
                   std::chrono::steady_clock::time_point last_lease);
  // A lease or finish step's outcome: whether the finished job was queued again because
  // its input changed while it ran, and the lane's next job.
  struct Finished {
    bool requeued = false;
    std::optional<JobLease> next;
    bool lease_failed = false;  // the finish committed; leasing the next job failed
  };
  struct Step;
  // What a lane hands its running worker for finish_within, and what that left behind.
  struct Handover {
    std::uint8_t min_priority = 0;
    CancelToken shutdown;
    bool recorded = false;   // finish_within ran in a transaction
    bool committed = false;  // and that transaction committed
    Finished finished;
  };
  std::optional<Handover> take_handover(const JobLease& lease);
  std::expected<std::optional<JobLease>, ApiError> lease_in(store::WriteTx& tx, TimeMs now,
                                                            std::span<const JobKind> kinds,
                                                            std::uint8_t min_priority);
  std::expected<bool, ApiError> finish_in(store::WriteTx& tx, const JobLease& lease, bool ok,
                                          bool retryable, TimeMs now);
  std::expected<Finished, ApiError> step_in(store::WriteTx& tx, Step& step);
  // Records the outcome of `finished` (when given), then leases the lane's next job when
  // `lease_next`, in a write transaction shared with the other lanes' steps.
  asio::awaitable<std::expected<Finished, ApiError>> step(std::optional<JobLease> finished, bool ok,
                                                          bool retryable, std::uint8_t min_priority,
                                                          bool lease_next);
  asio::awaitable<std::expected<void, ApiError>> run_worker(const Ctx& ctx, const JobLease& lease);
  // Extends the lease every renew_every_ until cancelled; never ends on its own.
  asio::awaitable<void> renew(JobLease lease);

  std::shared_ptr<KernelRows> rows_;
  std::shared_ptr<KernelDb> db_;
  std::shared_ptr<const Clock> clock_;
  std::unique_ptr<WakeSignal> wake_;
  std::unique_ptr<WriteBatch> batch_;
  // Whether a wake since the priority lane's last lease step may have made a job of
  // priority 3 ready. Queuing below it does not, so that lane's lease of nothing is skipped.
  std::atomic<bool> top_work_ = true;
  // The earliest moment a priority-3 job can come due without being queued again (a
  // deferral or back-off running out, a lease lapsing), as the priority lane's last lease of
  // nothing found it; the least moment when not known. Before it, that lane's lease would
  // find nothing.
  static constexpr TimeMs kDueUnknown = std::numeric_limits<TimeMs>::min();
  std::atomic<TimeMs> top_due_at_ = kDueUnknown;
  std::chrono::milliseconds renew_every_ = kRenewEvery;
  std::mutex running_mutex_;
  std::set<std::pair<std::int64_t, std::uint32_t>> running_;
  std::mutex steps_mutex_;
  std::vector<std::shared_ptr<Step>> steps_;  // waiting for the queued transaction
  bool steps_queued_ = false;
  std::mutex handovers_mutex_;
  std::map<std::pair<std::int64_t, std::uint32_t>, Handover> handovers_;  // by (id, attempt)
  struct AtomicCounts {
    std::array<std::atomic<std::uint64_t>, kJobKindCount> runs{};
    std::array<std::atomic<std::uint64_t>, kJobKindCount> lane_finished{};
    std::array<std::atomic<std::uint64_t>, kJobKindCount> worker_finished{};
    std::atomic<std::uint64_t> lane_writes = 0;
    std::atomic<std::uint64_t> renewals = 0;
    std::atomic<std::uint64_t> leases_skipped = 0;
  };
  AtomicCounts counts_;
  mutable std::shared_mutex workers_mutex_;
  std::map<JobKind, std::shared_ptr<JobWorker>> workers_;
};

// A worker's side of JobsHost::finish_within for a run that ends in its own write
// transaction: `record` in that transaction, `committed` once it has committed. Without a
// host (or for a lease no lane of it runs) the lane records the outcome as usual.
//
//   kernel::FinishInTx finish(ctx.get<kernel::JobsHost>(), lease);
//   co_await frame::write(db, [&](store::WriteTx& tx) { ...; return finish.record(tx); });
//   if (written) finish.committed();
class FinishInTx {
 public:
  FinishInTx(std::shared_ptr<JobsHost> host, JobLease lease)
      : host_(std::move(host)), lease_(std::move(lease)) {}
  [[nodiscard]] std::expected<void, ApiError> record(store::WriteTx& tx, bool ok = true,
                                                     bool retryable = false);
  // Whether the outcome went with the commit (the lane then writes nothing for it).
  bool committed();

 private:
  std::shared_ptr<JobsHost> host_;
  JobLease lease_;
  bool recorded_ = false;  // by the last transaction that ran `record`
};

}  // namespace orvel::kernel
