#include "orvel/kernel/jobs.h"

#include <algorithm>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/base/saturating.h"
#include "orvel/kernel/race.h"
#include "orvel/kernel/wake.h"
#include "orvel/kernel/write_batch.h"
#include "orvel/store/write_tx.h"
#include "refusal.h"

namespace orvel::kernel {

namespace {

// Whether the row is still held by this lease: none other has taken it over since.
bool still_leased(const kstore::JobRow& row, const JobLease& lease) {
  return row.state == JobRowState::kRunning && row.subject_key == lease.subject_key &&
         row.kind == lease.kind && row.attempts == lease.attempt;
}

constexpr const char* kJobsLog = "orvel_kernel::jobs";

}  // namespace

TimeMs JobsHost::retry_delay(std::uint32_t attempt) {
  switch (attempt) {
    case 1:
      return 30'000;
    case 2:
      return 120'000;
    default:
      return 600'000;
  }
}

JobsHost::JobsHost(std::shared_ptr<KernelRows> rows, std::shared_ptr<KernelDb> db,
                   std::shared_ptr<const Clock> clock)
    : rows_(std::move(rows)),
      db_(std::move(db)),
      clock_(std::move(clock)),
      wake_(std::make_unique<WakeSignal>()),
      batch_(std::make_unique<WriteBatch>()) {}

JobsHost::~JobsHost() = default;

// ---- queuing -------------------------------------------------------------------------------

std::expected<void, ApiError> JobsHost::enqueue(store::WriteTx& tx, JobKind kind,
                                                std::string_view subject_key, std::uint8_t priority,
                                                std::int64_t input_version) {
  return enqueue_for(tx, kind, subject_key, std::nullopt, priority, input_version);
}

std::expected<void, ApiError> JobsHost::enqueue_for(store::WriteTx& tx, JobKind kind,
                                                    std::string_view subject_key,
                                                    std::optional<AccountId> account,
                                                    std::uint8_t priority,
                                                    std::int64_t input_version) {
  const TimeMs now = clock_->now();
  priority = std::min<std::uint8_t>(priority, 3);
  ORVEL_TRY(auto found, rows_->job_get(tx, kind, subject_key));
  kstore::JobRow row;
  if (!found) {
    row = kstore::JobRow{.id = 0,
                         .kind = kind,
                         .subject_key = std::string(subject_key),
                         .account_id = account,
                         .priority = priority,
                         .input_version = input_version,
                         .state = JobRowState::kQueued,
                         .lease_until = std::nullopt,
                         .attempts = 0,
                         .next_at = now,
                         .created_at = now};
  } else {
    row = std::move(*found);
    const bool newer_input = input_version > row.input_version;
    row.input_version = std::max(row.input_version, input_version);
    row.priority = std::max(row.priority, priority);
    if (!row.account_id) row.account_id = account;
    if (row.state == JobRowState::kFailed) {
      row.state = JobRowState::kQueued;
      row.attempts = 0;
      row.next_at = std::min(row.next_at, now);
    } else if (row.state == JobRowState::kQueued) {
      row.next_at = std::min(row.next_at, now);
      if (newer_input) row.attempts = 0;
    }
    // A running job keeps its state; the raised input version supersedes it when it ends.
  }
  const std::uint8_t stored_priority = row.priority;
  ORVEL_TRY_VOID(rows_->job_put(tx, std::move(row)));
  if (stored_priority >= 3) top_work_.store(true);
  wake_->notify_all();
  return {};
}

std::expected<void, ApiError> JobsHost::defer(store::WriteTx& tx, JobKind kind,
                                              std::string_view subject_key, TimeMs until) {
  ORVEL_TRY(auto found, rows_->job_get(tx, kind, subject_key));
  if (!found || found->state != JobRowState::kQueued || found->next_at >= until) return {};
  found->next_at = until;
  ORVEL_TRY_VOID(rows_->job_put(tx, std::move(*found)));
  return {};
}

void JobsHost::register_worker(JobKind kind, std::shared_ptr<JobWorker> worker) {
  {
    std::unique_lock lock(workers_mutex_);
    workers_[kind] = std::move(worker);
  }
  wake();
}

std::shared_ptr<JobWorker> JobsHost::worker(JobKind kind) const {
  std::shared_lock lock(workers_mutex_);
  auto found = workers_.find(kind);
  return found == workers_.end() ? nullptr : found->second;
}

std::vector<JobKind> JobsHost::worker_kinds() const {
  std::shared_lock lock(workers_mutex_);
  std::vector<JobKind> kinds;
  kinds.reserve(workers_.size());
  for (const auto& [kind, worker] : workers_) kinds.push_back(kind);
  return kinds;  // the map keeps enumeration order
}

std::expected<bool, ApiError> JobsHost::is_current(store::WriteTx& tx,
                                                   const JobLease& lease) const {
  ORVEL_TRY(auto row, rows_->job_get_by_id(tx, lease.id));
  return row && row->state == JobRowState::kRunning && row->subject_key == lease.subject_key &&
         row->kind == lease.kind && row->attempts == lease.attempt &&
         row->input_version == lease.input_version;
}

void JobsHost::release(const JobLease& lease) {
  std::lock_guard lock(running_mutex_);
  running_.erase({lease.id, lease.attempt});
}

void JobsHost::wake() {
  top_work_.store(true);
  wake_->notify_all();
}

bool JobsHost::nothing_new(std::uint8_t min_priority, bool by_wake,
                           std::chrono::steady_clock::time_point last_lease) {
  if (min_priority < 3) return false;
  const bool flagged = top_work_.exchange(false);
  if (flagged || !by_wake || std::chrono::steady_clock::now() - last_lease >= kIdleWait ||
      clock_->now() >= top_due_at_.load()) {
    return false;
  }
  counts_.leases_skipped.fetch_add(1, std::memory_order_relaxed);
  return true;
}

JobsHost::Counts JobsHost::counts() const {
  Counts out;
  for (std::size_t k = 0; k < kJobKindCount; ++k) {
    out.runs[k] = counts_.runs[k].load(std::memory_order_relaxed);
    out.lane_finished[k] = counts_.lane_finished[k].load(std::memory_order_relaxed);
    out.worker_finished[k] = counts_.worker_finished[k].load(std::memory_order_relaxed);
  }
  out.lane_writes = counts_.lane_writes.load(std::memory_order_relaxed);
  out.renewals = counts_.renewals.load(std::memory_order_relaxed);
  out.leases_skipped = counts_.leases_skipped.load(std::memory_order_relaxed);
  return out;
}

std::expected<void, ApiError> JobsHost::finish_within(store::WriteTx& tx, const JobLease& lease,
                                                      bool ok, bool retryable) {
  std::uint8_t min_priority = 0;
  bool lease_next = false;
  {
    std::lock_guard lock(handovers_mutex_);
    auto held = handovers_.find({lease.id, lease.attempt});
    if (held == handovers_.end() || held->second.committed) return {};
    // An earlier call whose transaction rolled back leased nothing that holds.
    if (held->second.recorded && held->second.finished.next) release(*held->second.finished.next);
    held->second.recorded = false;
    held->second.finished = Finished{};
    min_priority = held->second.min_priority;
    lease_next = !held->second.shutdown.cancelled();
  }
  const TimeMs now = clock_->now();
  Finished out;
  ORVEL_TRY(out.requeued, finish_in(tx, lease, ok, retryable, now));
  release(lease);
  if (lease_next) {
    const auto kinds = worker_kinds();
    if (!kinds.empty()) {
      // A failed lease leaves the worker's writes to commit; the lane then waits and leases.
      if (auto next = lease_in(tx, now, kinds, min_priority); next) {
        out.next = std::move(*next);
      } else {
        out.lease_failed = true;
      }
    }
  }
  std::lock_guard lock(handovers_mutex_);
  auto held = handovers_.find({lease.id, lease.attempt});
  if (held != handovers_.end()) {
    held->second.recorded = true;
    held->second.finished = std::move(out);
  } else if (out.next) {
    release(*out.next);
  }
  return {};
}

void JobsHost::finish_committed(const JobLease& lease) {
  std::lock_guard lock(handovers_mutex_);
  auto held = handovers_.find({lease.id, lease.attempt});
  if (held != handovers_.end() && held->second.recorded) {
    held->second.committed = true;
    counts_.worker_finished[static_cast<std::size_t>(lease.kind)].fetch_add(
        1, std::memory_order_relaxed);
  }
}

std::expected<void, ApiError> FinishInTx::record(store::WriteTx& tx, bool ok, bool retryable) {
  recorded_ = false;
  if (!host_) return {};
  ORVEL_TRY_VOID(host_->finish_within(tx, lease_, ok, retryable));
  recorded_ = true;
  return {};
}

bool FinishInTx::committed() {
  if (!recorded_) return false;
  host_->finish_committed(lease_);
  return true;
}

std::optional<JobsHost::Handover> JobsHost::take_handover(const JobLease& lease) {
  std::lock_guard lock(handovers_mutex_);
  auto held = handovers_.find({lease.id, lease.attempt});
  if (held == handovers_.end()) return std::nullopt;
  Handover out = std::move(held->second);
  handovers_.erase(held);
  return out;
}

// ---- lanes ---------------------------------------------------------------------------------

std::vector<TaskHandle> JobsHost::spawn(const asio::any_io_executor& executor, const Ctx& ctx,
                                        const CancelToken& shutdown) {
  std::vector<TaskHandle> lanes;
  lanes.reserve(kLanes);
  const std::uint8_t min_priorities[kLanes] = {0, 0, 3};
  for (int i = 0; i < kLanes; ++i) {
    lanes.push_back(spawn_task(executor, "ai-job-lane-" + std::to_string(i),
                               lane(ctx, shutdown, min_priorities[i])));
  }
  return lanes;
}

asio::awaitable<void> JobsHost::lane(Ctx ctx, CancelToken shutdown, std::uint8_t min_priority) {
  auto self = shared_from_this();  // the lane keeps the host alive
  auto executor = co_await asio::this_coro::executor;
  // The previous job's finish transaction also leased the next one (or found none): the
  // cycle after it starts from that lease, with the ticket taken before that transaction.
  std::optional<std::optional<JobLease>> carried;
  std::shared_ptr<WakeSignal::Ticket> ticket;
  bool by_wake = false;  // the last wait ended with a wake, not its timeout
  auto last_lease = std::chrono::steady_clock::now();
  for (;;) {
    if (shutdown.cancelled()) {
      // A finish that raced the stop may already have leased this lane's next job: it goes
      // back to the queue unrun, as if never leased, so the stop runs no further job and
      // spends none of its attempts. Not handed back, it stays leased until its lease passes.
      if (carried && *carried) {
        const JobLease lease = **carried;
        auto giving = kstore::write<bool>(
            *db_, [this, lease](store::WriteTx& tx) -> std::expected<bool, ApiError> {
              ORVEL_TRY(auto found, rows_->job_get_by_id(tx, lease.id));
              if (!found || !still_leased(*found, lease)) return false;
              kstore::JobRow row = std::move(*found);
              row.state = JobRowState::kQueued;
              row.attempts = lease.attempt - 1;
              row.lease_until.reset();
              ORVEL_TRY_VOID(rows_->job_put(tx, std::move(row)));
              return true;
            });
        if (!co_await std::move(giving)) log::warn(kJobsLog, "ai job lane: store error");
        release(lease);
      }
      break;
    }
    std::optional<JobLease> next;
    if (carried) {
      next = *std::exchange(carried, std::nullopt);
    } else if (ticket = wake_->subscribe(executor);
               nothing_new(min_priority, by_wake, last_lease)) {
      // No job of this lane's priority was queued since its last lease step.
    } else {
      last_lease = std::chrono::steady_clock::now();
      auto leasing = step(std::nullopt, false, false, min_priority, true);
      auto leased = co_await std::move(leasing);
      if (!leased) {
        log::warn(kJobsLog, "ai job lane: store error");
      } else {
        next = std::move(leased->next);
      }
    }
    if (next) {
      const JobLease lease = *next;
      {
        std::lock_guard lock(handovers_mutex_);
        handovers_[{lease.id, lease.attempt}] =
            Handover{.min_priority = min_priority, .shutdown = shutdown};
      }
      // A worker that records its outcome in its own transaction leases the next job there:
      // the ticket is taken before that lease, as before the lane's own.
      ticket = wake_->subscribe(executor);
      // The lease is extended while the worker runs; the renewal ends with the worker.
      using namespace asio::experimental::awaitable_operators;
      auto both = co_await kernel::on_strand(run_worker(ctx, lease) || renew(lease));
      std::expected<void, ApiError> result = std::get<0>(std::move(both));
      if (!result) {
        const auto& error = result.error();
        log::warn(kJobsLog, "ai job failed",
                  {{"job_id", lease.id},
                   {"attempt", lease.attempt},
                   {"kind", to_text(lease.kind)},
                   // The code says why; the error's text may quote the mail, so it stays out.
                   {"code", contract::error::wire_name(error.code)}});
        // The job list says which job failed and why, not only the log.
        ctx.bus().emit(ProgressEvent{.job_key = "ai:" + std::to_string(lease.id),
                                     .kind = ProgressKind::kAiQueue,
                                     .account_id = std::nullopt,
                                     .phase = std::string(to_text(lease.kind)),
                                     .done = 0,
                                     .total = 0,
                                     .error = error.code});
      }
      auto handed = take_handover(lease);
      if (handed && handed->recorded && handed->committed) {
        release(lease);
        if (handed->finished.requeued) wake();
        if (!handed->finished.lease_failed) {
          carried = std::move(handed->finished.next);
          continue;
        }
        log::warn(kJobsLog, "ai job lane: store error");
        auto waiting = wait_for_wake(ticket, shutdown, kIdleWait);
        if (!co_await std::move(waiting)) break;
        by_wake = ticket->woken();
        continue;
      }
      if (handed && handed->recorded && handed->finished.next) release(*handed->finished.next);
      // What that uncommitted transaction read of the queue may not hold.
      if (handed && handed->recorded) top_due_at_.store(kDueUnknown);
      const bool retryable = !result && result.error().retryable;
      ticket = wake_->subscribe(executor);  // the next cycle's, taken before it leases
      auto finishing =
          step(lease, result.has_value(), retryable, min_priority, !shutdown.cancelled());
      auto finished = co_await std::move(finishing);
      release(lease);
      if (finished && finished->requeued) wake();
      if (finished && !finished->lease_failed) {
        carried = std::move(finished->next);
        continue;  // the next job at once, or the wait when there was none
      }
      log::warn(kJobsLog, "ai job lane: store error");
    }
    auto waiting = wait_for_wake(ticket, shutdown, kIdleWait);
    if (!co_await std::move(waiting)) break;
    by_wake = ticket->woken();
  }
}

asio::awaitable<std::expected<void, ApiError>> JobsHost::run_worker(const Ctx& ctx,
                                                                    const JobLease& lease) {
  auto found = worker(lease.kind);
  if (!found) {
    co_return std::unexpected(detail::refusal(ErrorCode::kInternal, "no worker for job kind"));
  }
  counts_.runs[static_cast<std::size_t>(lease.kind)].fetch_add(1, std::memory_order_relaxed);
  auto running = found->run(ctx.with_job(CurrentJob{lease.subject_key, lease.kind}), lease);
  std::expected<void, ApiError> result;
  try {
    result = co_await std::move(running);
  } catch (...) {
    // A worker that throws, whatever it throws, failed for good: nothing says a retry would
    // go better, and anything let through would end its lane.
    result = std::unexpected(detail::refusal(ErrorCode::kInternal, "ai job worker failed"));
  }
  co_return result;
}

asio::awaitable<void> JobsHost::renew(JobLease lease) {
  auto self = shared_from_this();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  bool held = true;
  for (;;) {
    timer.expires_after(renew_every_);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (!held) continue;  // another lease took over: wait to be cancelled
    const TimeMs now = clock_->now();
    // Foreground although nobody waits on it: background writes hold while the log is above
    // its high water, and a lease that lapsed then would let a second lane run the same job.
    auto renewing = kstore::write<bool>(
        *db_, [this, lease, now](store::WriteTx& tx) -> std::expected<bool, ApiError> {
          ORVEL_TRY(auto found, rows_->job_get_by_id(tx, lease.id));
          if (!found || found->state != JobRowState::kRunning ||
              found->subject_key != lease.subject_key || found->kind != lease.kind ||
              found->attempts != lease.attempt) {
            return false;
          }
          kstore::JobRow row = std::move(*found);
          row.lease_until = base::sat_add(now, kLeaseMs);
          ORVEL_TRY_VOID(rows_->job_put(tx, std::move(row)));
          return true;
        });
    auto renewed = co_await std::move(renewing);
    if (renewed) counts_.renewals.fetch_add(1, std::memory_order_relaxed);
    if (!renewed) {
      log::warn(kJobsLog, "ai job lease renewal: store error", {{"job_id", lease.id}});
    } else {
      held = *renewed;
    }
  }
}

std::expected<std::optional<JobLease>, ApiError> JobsHost::lease_in(store::WriteTx& tx, TimeMs now,
                                                                    std::span<const JobKind> kinds,
                                                                    std::uint8_t min_priority) {
  ORVEL_TRY(auto rows, rows_->job_leasable(tx, now, kinds, min_priority, 1));
  if (rows.empty()) {
    if (min_priority >= 3) {
      ORVEL_TRY(auto due, rows_->job_next_due(tx, kinds, min_priority));
      top_due_at_.store(due.value_or(std::numeric_limits<TimeMs>::max()));
    }
    return std::nullopt;
  }
  kstore::JobRow row = std::move(rows.front());
  std::uint32_t attempt = row.attempts + 1;
  {
    std::lock_guard lock(running_mutex_);
    while (running_.contains({row.id, attempt})) ++attempt;
    running_.insert({row.id, attempt});
  }
  row.state = JobRowState::kRunning;
  row.attempts = attempt;
  row.lease_until = base::sat_add(now, kLeaseMs);
  JobLease lease{row.subject_key, row.id, row.input_version, attempt, row.kind};
  if (auto stored = rows_->job_put(tx, std::move(row)); !stored) {
    release(lease);
    return std::unexpected(std::move(stored.error()));
  }
  return lease;
}

std::expected<bool, ApiError> JobsHost::finish_in(store::WriteTx& tx, const JobLease& lease,
                                                  bool ok, bool retryable, TimeMs now) {
  ORVEL_TRY(auto found, rows_->job_get_by_id(tx, lease.id));
  if (!found || !still_leased(*found, lease)) return false;
  kstore::JobRow row = std::move(*found);
  if (row.input_version != lease.input_version) {
    row.state = JobRowState::kQueued;
    row.attempts = 0;
    row.next_at = now;
    row.lease_until.reset();
    ORVEL_TRY_VOID(rows_->job_put(tx, std::move(row)));
    return true;
  }
  if (ok) {
    ORVEL_TRY_VOID(rows_->job_delete(tx, row.id));
    return false;
  }
  if (retryable && lease.attempt <= kLastRetriedAttempt) {
    row.state = JobRowState::kQueued;
    // A clock at the end of its range keeps the job waiting rather than due at once.
    row.next_at = base::sat_add(now, retry_delay(lease.attempt));
    // Its retry may come due before anything the priority lane last saw.
    if (row.priority >= 3) top_due_at_.store(kDueUnknown);
  } else {
    row.state = JobRowState::kFailed;
  }
  row.lease_until.reset();
  ORVEL_TRY_VOID(rows_->job_put(tx, std::move(row)));
  return false;
}

// One lane's lease or finish step waiting for the next shared transaction.
struct JobsHost::Step {
  explicit Step(const asio::any_io_executor& executor) : done(executor) {}
  std::optional<JobLease> finished;  // the job whose outcome is recorded, if any
  bool ok = false;
  bool retryable = false;
  bool lease_next = false;
  std::uint8_t min_priority = 0;
  std::vector<JobKind> kinds;
  TimeMs now = 0;
  std::expected<Finished, ApiError> outcome;
  Doorbell done;
};

std::expected<JobsHost::Finished, ApiError> JobsHost::step_in(store::WriteTx& tx, Step& step) {
  Finished out;
  if (step.finished) {
    ORVEL_TRY(out.requeued, finish_in(tx, *step.finished, step.ok, step.retryable, step.now));
    release(*step.finished);
  }
  if (!step.lease_next || step.kinds.empty()) return out;
  auto next = lease_in(tx, step.now, step.kinds, step.min_priority);
  if (!next) {
    if (!step.finished) return std::unexpected(std::move(next.error()));
    out.lease_failed = true;
  } else {
    out.next = std::move(*next);
  }
  return out;
}

// Lanes that reach the writer together share one transaction: the first queues it, and it
// runs the steps waiting when it starts, in their order, as consecutive transactions would.
// Each step writes at most one statement, so a failing step leaves nothing behind and the
// others still commit. A lane's finish also leases its next job (unless the lane is
// stopping), after the finished lease left the running set so attempts count as before.
asio::awaitable<std::expected<JobsHost::Finished, ApiError>> JobsHost::step(
    std::optional<JobLease> finished, bool ok, bool retryable, std::uint8_t min_priority,
    bool lease_next) {
  auto self = shared_from_this();
  auto mine = std::make_shared<Step>(co_await asio::this_coro::executor);
  mine->finished = std::move(finished);
  mine->ok = ok;
  mine->retryable = retryable;
  mine->min_priority = min_priority;
  mine->lease_next = lease_next;
  if (lease_next) mine->kinds = worker_kinds();
  mine->now = clock_->now();
  if (!mine->finished && mine->kinds.empty()) co_return Finished{};
  bool lead = false;
  {
    std::lock_guard lock(steps_mutex_);
    steps_.push_back(mine);
    lead = !steps_queued_;
    steps_queued_ = true;
  }
  if (!lead) {
    // Nothing cancels or closes the doorbell while this step holds it: the wait ends
    // with the leader's ring, after the outcome was written.
    (void)co_await mine->done.wait();
    co_return std::move(mine->outcome);
  }
  auto taken = std::make_shared<std::vector<std::shared_ptr<Step>>>();
  // Foreground, as the renewal is: a lease step held back among background work could take a
  // job whose lease its renewal was about to move on, and the job would run twice.
  auto writing =
      kstore::write<bool>(*db_, [this, taken](store::WriteTx& tx) -> std::expected<bool, ApiError> {
        {
          std::lock_guard lock(steps_mutex_);
          taken->swap(steps_);
          steps_queued_ = false;
        }
        for (const auto& one : *taken) one->outcome = step_in(tx, *one);
        return true;
      });
  auto written = co_await std::move(writing);
  if (written) {
    counts_.lane_writes.fetch_add(1, std::memory_order_relaxed);
    for (const auto& one : *taken) {
      if (one->finished && one->outcome) {
        counts_.lane_finished[static_cast<std::size_t>(one->finished->kind)].fetch_add(
            1, std::memory_order_relaxed);
      }
    }
  }
  if (!written) {
    top_due_at_.store(kDueUnknown);  // what the rolled-back steps read may not hold
    {
      std::lock_guard lock(steps_mutex_);
      if (taken->empty()) {  // the transaction never ran
        taken->swap(steps_);
        steps_queued_ = false;
      }
    }
    for (const auto& one : *taken) {
      if (one->outcome && one->outcome->next) release(*one->outcome->next);
      one->outcome = std::unexpected(written.error());
    }
  }
  for (const auto& one : *taken) {
    if (one != mine) one->done.ring();
  }
  co_return std::move(mine->outcome);
}

}  // namespace orvel::kernel
