// Stream jobs: long operations run as background jobs that buffer their most recent frames,
// forward them to whichever sink is attached, and keep their final result. A window can
// detach and re-attach with the last sequence number it saw; missing frames are replayed, or
// a gap is reported when they were dropped. Jobs are cancelled one by one or all at shutdown.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "orvel/kernel/caller.h"
#include "orvel/kernel/cancel.h"
#include "orvel/kernel/stream.h"

namespace orvel::kernel {

enum class StreamStatus { kRunning, kDone, kFailed, kCancelled };

struct Attach {
  enum class Kind { kAttached, kGap };
  Kind kind = Kind::kAttached;
  std::uint64_t replayed = 0;  // kAttached: frames sent
  std::uint64_t first = 0;     // kGap: oldest seq still buffered
  std::uint64_t last = 0;      // kGap: the job's last seq
};

namespace stream {
// True when `outer` (absent: every account) covers every id of `inner` (absent: every account).
bool covers(const std::optional<std::vector<AccountId>>& outer,
            const std::optional<std::vector<AccountId>>& inner);
}  // namespace stream

class Job {
 public:
  static constexpr std::size_t kBufferFrames = 512;

  Job(JobId id, Principal principal, std::optional<std::vector<AccountId>> accounts, std::string op,
      std::shared_ptr<StreamSink> sink);

  const JobId& id() const { return id_; }
  const Principal& principal() const { return principal_; }
  const std::optional<std::vector<AccountId>>& accounts() const { return accounts_; }
  const std::string& op() const { return op_; }
  const CancelToken& token() const { return token_; }

  // Records one frame and forwards it to the sink. Ignored once the job has finished.
  bool push(SharedJson value, std::uint64_t seq);
  void finish(OpResult result);
  bool finished() const;
  StreamStatus status() const;

  Attach attach(std::optional<std::uint64_t> last_seen, std::shared_ptr<StreamSink> sink);
  void detach();
  bool has_sink() const;
  std::uint64_t dropped_seq() const;
  std::uint64_t last_seq() const;

 private:
  void send_locked(const StreamItem& item);

  const JobId id_;
  const Principal principal_;
  const std::optional<std::vector<AccountId>> accounts_;
  const std::string op_;
  const CancelToken token_;

  mutable std::mutex mutex_;
  std::deque<std::pair<SharedJson, std::uint64_t>> buffer_;
  // None while running; then the final value or error.
  std::optional<std::variant<SharedJson, ApiError>> result_;
  std::uint64_t dropped_seq_ = 0;
  std::uint64_t last_seq_ = 0;
  std::shared_ptr<StreamSink> sink_;
};

class StreamJobs : public std::enable_shared_from_this<StreamJobs> {
 public:
  static constexpr std::size_t kMaxRunningPerPrincipal = 32;
  static constexpr std::size_t kRetainedFinished = 64;

  explicit StreamJobs(asio::any_io_executor executor);

  // RATE_LIMITED "too many running stream jobs" (retryable) at 32 running jobs of the
  // caller's principal.
  [[nodiscard]] std::expected<void, ApiError> admit(const Caller& caller) const;

  // A new job for `caller` (time-ordered id, the caller's principal and accounts).
  std::shared_ptr<Job> make_job(const Caller& caller, std::string op,
                                std::shared_ptr<StreamSink> sink) const;

  // Inserts the job and starts its task; no admission limit (jobs of other subsystems).
  void spawn(std::shared_ptr<Job> job, asio::awaitable<OpResult> future);
  // The same after counting again under the map's lock, so concurrent starts cannot pass
  // the limit; on refusal the future is dropped without having run.
  [[nodiscard]] std::expected<void, ApiError> spawn_admitted(std::shared_ptr<Job> job,
                                                             asio::awaitable<OpResult> future);

  // NOT_FOUND "stream job not found" unless the job exists, has the caller's principal and,
  // for an account-restricted caller, accounts the caller covers.
  [[nodiscard]] std::expected<std::shared_ptr<Job>, ApiError> lookup(const Caller& caller,
                                                                     const JobId& id) const;
  [[nodiscard]] std::expected<Attach, ApiError> attach(const Caller& caller, const JobId& id,
                                                       std::optional<std::uint64_t> last_seen,
                                                       std::shared_ptr<StreamSink> sink) const;
  [[nodiscard]] std::expected<void, ApiError> detach(const Caller& caller, const JobId& id) const;
  [[nodiscard]] std::expected<StreamStatus, ApiError> status(const Caller& caller,
                                                             const JobId& id) const;

  void retire(const JobId& id);
  void cancel_all() const;
  std::size_t size() const;

 private:
  std::size_t running_locked(const Principal& principal) const;
  void start(std::shared_ptr<Job> job, asio::awaitable<OpResult> future);

  asio::any_io_executor executor_;
  mutable std::mutex jobs_mutex_;
  std::map<JobId, std::shared_ptr<Job>> jobs_;
  std::mutex retired_mutex_;
  std::deque<JobId> retired_;
};

// The kernel's shutdown task for stream jobs: waits for `shutdown`, then cancels every job
// in `jobs` and ends. The returned token is cancelled once the task has ended.
CancelToken spawn_stream_canceller(const asio::any_io_executor& executor,
                                   std::shared_ptr<StreamJobs> jobs, CancelToken shutdown);

}  // namespace orvel::kernel
