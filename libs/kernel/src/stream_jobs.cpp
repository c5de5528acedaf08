/*
 * Runs handler coroutines as jobs whose output can be left and picked up again. StreamJobs
 * registers a job and starts it on its own strand; frames pass through Job::push into a bounded
 * replay buffer and on to the current sink, and finish closes the stream once. Finished jobs stay
 * reachable until retire evicts the oldest. ChannelSink hands items to a receiving coroutine
 * through a shared queue. Locks nest in one order, which changes must keep: retired list, job map,
 * job, sink queue.
 */
#include "orvel/kernel/stream_jobs.h"

#include <algorithm>
#include <mutex>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "async_util.h"
#include "orvel/base/expected.h"
#include "refusal.h"

namespace orvel::kernel {

// Const and shared, so the replay buffer and a sink can hold the same frame without copying it or
// seeing it change.
SharedJson share_json(nlohmann::json value) {
  return std::make_shared<const nlohmann::json>(std::move(value));
}

// An absent list means every account. So {1, 2} covers {1}, but no finite list covers an absent
// one, and an empty inner list is always covered.
bool stream::covers(const std::optional<std::vector<AccountId>>& outer,
                    const std::optional<std::vector<AccountId>>& inner) {
  if (!outer) return true;
  if (!inner) return false;
  return std::all_of(inner->begin(), inner->end(), [&](const AccountId& id) {
    return std::find(outer->begin(), outer->end(), id) != outer->end();
  });
}

// ---- frames and sinks ---------------------------------------------------------------------

bool FrameSender::send(FrameMsg frame) const {
  // The job is held weakly: a sender left over in some handler does not keep it alive. False means
  // the job is gone or already finished.
  auto job = job_.lock();
  return job && job->push(std::move(frame.value), frame.seq);
}

// Shared by all copies of a NumberedFrames, so they draw from one sequence.
struct NumberedFrames::Counter {
  std::mutex mutex;
  std::uint64_t seq = 0;
};

NumberedFrames::NumberedFrames(FrameSender frames)
    : frames_(std::move(frames)), counter_(std::make_shared<Counter>()) {}

std::uint64_t NumberedFrames::send(nlohmann::json value) const {
  auto shared = share_json(std::move(value));
  // Held across the send as well as the increment; otherwise two threads could deliver frame 2
  // before frame 1. Numbers start at 1, and one is used up even if the job refuses the frame.
  std::lock_guard lock(counter_->mutex);
  (void)frames_.send(FrameMsg{std::move(shared), ++counter_->seq});
  return counter_->seq;
}

std::uint64_t NumberedFrames::last_seq() const {
  std::lock_guard lock(counter_->mutex);
  return counter_->seq;
}

// Owned by both ends, so either may go first; each flag tells the other side that its partner has
// gone. The bell stays null until a receiver first has to wait.
struct ChannelSink::Queue {
  std::mutex mutex;
  std::deque<std::pair<JobId, StreamItem>> items;
  bool receiver_alive = true;
  bool sink_alive = true;
  std::shared_ptr<detail::Doorbell> bell;
};

std::pair<std::shared_ptr<ChannelSink>, ChannelSink::Receiver> ChannelSink::make() {
  auto queue = std::make_shared<Queue>();
  return {std::shared_ptr<ChannelSink>(new ChannelSink(queue)), Receiver(queue)};
}

// A job drops its sink when another caller attaches or the job is forgotten; the
// receiver must hear of it rather than wait for items that can no longer come.
ChannelSink::~ChannelSink() {
  std::shared_ptr<detail::Doorbell> bell;
  {
    std::lock_guard lock(queue_->mutex);
    // Set before the bell rings, so the woken receiver finds the sink gone and ends instead of
    // waiting again.
    queue_->sink_alive = false;
    bell = queue_->bell;
  }
  if (bell) bell->ring();
}

bool ChannelSink::send(const JobId& job, const StreamItem& item) {
  std::shared_ptr<detail::Doorbell> bell;
  {
    std::lock_guard lock(queue_->mutex);
    // False makes Job::send_locked drop this sink, so a departed receiver costs at most one
    // refused send.
    if (!queue_->receiver_alive) return false;
    queue_->items.emplace_back(job, item);
    bell = queue_->bell;
  }
  // Rung after the lock is released, so a receiver that wakes at once does not run into a held
  // mutex.
  if (bell) bell->ring();
  return true;
}

ChannelSink::Receiver::Receiver(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
ChannelSink::Receiver::Receiver(Receiver&&) noexcept = default;
ChannelSink::Receiver& ChannelSink::Receiver::operator=(Receiver&&) noexcept = default;
ChannelSink::Receiver::~Receiver() {
  // A moved-from receiver has no queue and must not mark the one it gave away as abandoned.
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex);
  queue_->receiver_alive = false;
  // Frees the waiting items now, since the sink may keep the queue itself alive much longer.
  queue_->items.clear();
}

// An empty result says only that nothing is waiting; unlike recv, it does not tell whether the
// sink has gone.
std::optional<std::pair<JobId, StreamItem>> ChannelSink::Receiver::try_recv() {
  std::lock_guard lock(queue_->mutex);
  if (queue_->items.empty()) return std::nullopt;
  auto item = std::move(queue_->items.front());
  queue_->items.pop_front();
  return item;
}

std::vector<std::pair<JobId, StreamItem>> ChannelSink::Receiver::drain() {
  std::vector<std::pair<JobId, StreamItem>> out;
  while (auto item = try_recv()) out.push_back(std::move(*item));
  return out;
}

asio::awaitable<std::optional<std::pair<JobId, StreamItem>>> ChannelSink::Receiver::recv() {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<detail::Doorbell> bell;
    {
      std::lock_guard lock(queue_->mutex);
      // Looked at before sink_alive, so items queued before the sink went away, the closing one
      // among them, are still delivered.
      if (!queue_->items.empty()) {
        auto item = std::move(queue_->items.front());
        queue_->items.pop_front();
        co_return item;
      }
      if (!queue_->sink_alive) co_return std::nullopt;
      // Created under the same lock as the checks above: a send that comes after them already sees
      // the bell and rings it.
      if (!queue_->bell) queue_->bell = std::make_shared<detail::Doorbell>(executor);
      bell = queue_->bell;
    }
    // An interrupted wait throws, which leaves the empty result to mean just one thing, the end of
    // the stream.
    if (!co_await bell->wait()) throw asio::system_error(asio::error::operation_aborted);
  }
}

// ---- one job ------------------------------------------------------------------------------

namespace {

// The item that closes the stream of a finished job.
StreamItem final_stream_item(const std::variant<SharedJson, ApiError>& result) {
  if (const auto* value = std::get_if<0>(&result)) return StreamDone{*value};
  return StreamError{std::get<1>(result)};
}

}  // namespace

Job::Job(JobId id, Principal principal, std::optional<std::vector<AccountId>> accounts,
         std::string op, std::shared_ptr<StreamSink> sink)
    : id_(id),
      principal_(principal),
      accounts_(std::move(accounts)),
      op_(std::move(op)),
      sink_(std::move(sink)) {}

// The caller holds mutex_. A sink that refuses an item is dropped, while the job runs on and keeps
// buffering for a later attach.
void Job::send_locked(const StreamItem& item) {
  if (sink_ && !sink_->send(id_, item)) sink_.reset();
}

bool Job::push(SharedJson value, std::uint64_t seq) {
  std::lock_guard lock(mutex_);
  // Refusing late frames keeps the closing item the last one in the stream.
  if (result_) return false;
  last_seq_ = std::max(last_seq_, seq);
  buffer_.emplace_back(value, seq);
  while (buffer_.size() > kBufferFrames) {
    // Remembers the newest frame that can no longer be replayed. If there were room for three,
    // frames 1 to 5 would leave 3 to 5 in the buffer and 2 here.
    dropped_seq_ = buffer_.front().second;
    buffer_.pop_front();
  }
  send_locked(StreamFrame{std::move(value), seq});
  return true;
}

void Job::finish(OpResult result) {
  std::lock_guard lock(mutex_);
  // The first result stands; a second call changes nothing and sends no second closing item.
  if (result_) return;
  if (result) {
    result_.emplace(std::in_place_index<0>, share_json(std::move(*result)));
  } else {
    result_.emplace(std::in_place_index<1>, std::move(result.error()));
  }
  send_locked(final_stream_item(*result_));
}

bool Job::finished() const {
  std::lock_guard lock(mutex_);
  return result_.has_value();
}

StreamStatus Job::status() const {
  std::lock_guard lock(mutex_);
  if (!result_) return StreamStatus::kRunning;
  if (result_->index() == 0) return StreamStatus::kDone;
  return std::get<1>(*result_).code == ErrorCode::kCancelled ? StreamStatus::kCancelled
                                                             : StreamStatus::kFailed;
}

Attach Job::attach(std::optional<std::uint64_t> last_seen, std::shared_ptr<StreamSink> sink) {
  // Held for the whole replay, so no new frame can slip in between the buffered ones and the
  // moment the sink is installed.
  std::lock_guard lock(mutex_);
  std::uint64_t seen = last_seen.value_or(0);
  // With dropped_seq_ at 2, a caller that saw 1 has missed frame 2 for good and gets a gap with
  // the range still held; one that saw 2 can go on from 3. No last_seen counts as 0, so it gaps
  // once anything was dropped.
  if (seen < dropped_seq_) {
    sink_.reset();
    std::uint64_t first = buffer_.empty() ? last_seq_ : buffer_.front().second;
    return Attach{Attach::Kind::kGap, 0, first, last_seq_};
  }
  std::uint64_t replayed = 0;
  // For a new sink that refuses during the replay: the job ends with no sink, the earlier one
  // included, and the answer still counts the frames delivered.
  auto closed = [&] {
    sink_.reset();
    return Attach{Attach::Kind::kAttached, replayed, 0, 0};
  };
  for (const auto& [value, seq] : buffer_) {
    if (seq <= seen) continue;
    if (!sink->send(id_, StreamFrame{value, seq})) return closed();
    ++replayed;
  }
  // A finished job replays its ending to every later attach, so the new reader never waits for a
  // result that was already sent.
  if (result_ && !sink->send(id_, final_stream_item(*result_))) return closed();
  sink_ = std::move(sink);
  return Attach{Attach::Kind::kAttached, replayed, 0, 0};
}

void Job::detach() {
  std::lock_guard lock(mutex_);
  sink_.reset();
}

bool Job::has_sink() const {
  std::lock_guard lock(mutex_);
  return sink_ != nullptr;
}

std::uint64_t Job::dropped_seq() const {
  std::lock_guard lock(mutex_);
  return dropped_seq_;
}

std::uint64_t Job::last_seq() const {
  std::lock_guard lock(mutex_);
  return last_seq_;
}

// ---- the job store ------------------------------------------------------------------------

namespace {

ApiError not_found() { return detail::refusal(ErrorCode::kNotFound, "stream job not found"); }
ApiError too_many() {
  return detail::refusal(ErrorCode::kRateLimited, "too many running stream jobs",
                         /*retryable=*/true);
}

asio::awaitable<void> run_job(std::shared_ptr<Job> job, asio::awaitable<OpResult> future,
                              std::weak_ptr<StreamJobs> store) {
  OpResult result;
  // Cancelling interrupts the await the handler is parked on and signals its token; it
  // must not stay latched on the handler's later awaits, or clean-up work after a cancel
  // could not await and a handler that still succeeds would be reported as cancelled.
  co_await asio::this_coro::throw_if_cancelled(false);
  try {
    result = co_await std::move(future);
  } catch (...) {
    // A handler interrupted at an await point by cancellation ends here (reported as
    // cancelled below); any other throw, of whatever type, is the handler's own fault, and
    // the job must still finish or it would hold its place in the running count for good.
    result = std::unexpected(detail::refusal(ErrorCode::kInternal, "stream handler failed"));
  }
  // A handler that succeeds despite the cancel keeps its result; only a failure is renamed.
  if (!result && job->token().cancelled()) {
    result = std::unexpected(detail::refusal(ErrorCode::kCancelled, "cancelled"));
  }
  // Finished before it is retired, so the retained list never holds a running job. The store is
  // held weakly and may be gone by now.
  job->finish(std::move(result));
  if (auto jobs = store.lock()) jobs->retire(job->id());
}

}  // namespace

StreamJobs::StreamJobs(asio::any_io_executor executor) : executor_(std::move(executor)) {}

// The caller holds jobs_mutex_. Finished jobs kept for later attaches do not count against the
// principal.
std::size_t StreamJobs::running_locked(const Principal& principal) const {
  std::size_t running = 0;
  for (const auto& [id, job] : jobs_) {
    if (job->principal() == principal && !job->finished()) ++running;
  }
  return running;
}

// An early answer that reserves nothing. Two callers may both pass it for the last place, so
// spawn_admitted counts again under the lock that also inserts.
std::expected<void, ApiError> StreamJobs::admit(const Caller& caller) const {
  std::lock_guard lock(jobs_mutex_);
  if (running_locked(caller.principal()) >= kMaxRunningPerPrincipal)
    return std::unexpected(too_many());
  return {};
}

std::shared_ptr<Job> StreamJobs::make_job(const Caller& caller, std::string op,
                                          std::shared_ptr<StreamSink> sink) const {
  return std::make_shared<Job>(JobId::generate(), caller.principal(), caller.accounts,
                               std::move(op), std::move(sink));
}

void StreamJobs::start(std::shared_ptr<Job> job, asio::awaitable<OpResult> future) {
  // Each job runs on its own strand, so that cancelling its token can interrupt whatever
  // the handler is awaiting without racing the handler itself.
  auto strand = asio::make_strand(executor_);
  // The signal is shared by the cancel callback and the completion handler, so the slot outlives
  // the coroutine. Emitting is posted to the strand because a cancellation signal is not
  // thread-safe.
  auto signal = std::make_shared<asio::cancellation_signal>();
  job->token().on_cancel([strand, signal] {
    asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
  });
  asio::co_spawn(
      strand, run_job(job, std::move(future), weak_from_this()),
      asio::bind_cancellation_slot(signal->slot(), [signal](const std::exception_ptr&) {}));
}

void StreamJobs::spawn(std::shared_ptr<Job> job, asio::awaitable<OpResult> future) {
  {
    std::lock_guard lock(jobs_mutex_);
    // Registered before it starts: a job that ended at once would otherwise be retired first and
    // then added, never to be evicted in its turn. No limit is checked on this path.
    jobs_[job->id()] = job;
  }
  start(std::move(job), std::move(future));
}

std::expected<void, ApiError> StreamJobs::spawn_admitted(std::shared_ptr<Job> job,
                                                         asio::awaitable<OpResult> future) {
  {
    std::lock_guard lock(jobs_mutex_);
    if (running_locked(job->principal()) >= kMaxRunningPerPrincipal)
      return std::unexpected(too_many());
    jobs_[job->id()] = job;
  }
  start(std::move(job), std::move(future));
  return {};
}

std::expected<std::shared_ptr<Job>, ApiError> StreamJobs::lookup(const Caller& caller,
                                                                 const JobId& id) const {
  std::lock_guard lock(jobs_mutex_);
  auto found = jobs_.find(id);
  if (found == jobs_.end()) return std::unexpected(not_found());
  const auto& job = found->second;
  if (!(job->principal() == caller.principal())) return std::unexpected(not_found());
  // A caller limited to {1, 2} finds a job for {1} but not one for {1, 3}, nor one open to all
  // accounts. Each refusal looks like an unknown id, so existence is not revealed.
  if (caller.accounts && !(job->accounts() && stream::covers(caller.accounts, job->accounts()))) {
    return std::unexpected(not_found());
  }
  return job;
}

std::expected<Attach, ApiError> StreamJobs::attach(const Caller& caller, const JobId& id,
                                                   std::optional<std::uint64_t> last_seen,
                                                   std::shared_ptr<StreamSink> sink) const {
  ORVEL_TRY(auto job, lookup(caller, id));
  return job->attach(last_seen, std::move(sink));
}

std::expected<void, ApiError> StreamJobs::detach(const Caller& caller, const JobId& id) const {
  ORVEL_TRY(auto job, lookup(caller, id));
  job->detach();
  return {};
}

std::expected<StreamStatus, ApiError> StreamJobs::status(const Caller& caller,
                                                         const JobId& id) const {
  ORVEL_TRY(auto job, lookup(caller, id));
  return job->status();
}

void StreamJobs::retire(const JobId& id) {
  std::lock_guard retired_lock(retired_mutex_);
  retired_.push_back(id);
  // Evicts in order of finishing, not of starting. Running jobs are not in this list and so cannot
  // be evicted.
  while (retired_.size() > kRetainedFinished) {
    JobId oldest = retired_.front();
    retired_.pop_front();
    std::lock_guard lock(jobs_mutex_);
    jobs_.erase(oldest);
  }
}

void StreamJobs::cancel_all() const {
  std::lock_guard lock(jobs_mutex_);
  // The callback that start registers only posts to the job's strand, so no handler runs while the
  // map is locked.
  for (const auto& [id, job] : jobs_) job->token().cancel();
}

std::size_t StreamJobs::size() const {
  std::lock_guard lock(jobs_mutex_);
  return jobs_.size();
}

namespace {

asio::awaitable<void> cancel_on_shutdown(std::shared_ptr<StreamJobs> jobs, CancelToken shutdown) {
  co_await shutdown.wait();
  jobs->cancel_all();
}

}  // namespace

CancelToken spawn_stream_canceller(const asio::any_io_executor& executor,
                                   std::shared_ptr<StreamJobs> jobs, CancelToken shutdown) {
  // Cancelled when the canceller coroutine ends, even through an exception, so a caller can wait
  // on it. It tells that the jobs were told to stop, not that they have finished.
  CancelToken ended;
  asio::co_spawn(executor, cancel_on_shutdown(std::move(jobs), std::move(shutdown)),
                 [ended](const std::exception_ptr&) { ended.cancel(); });
  return ended;
}

}  // namespace orvel::kernel
