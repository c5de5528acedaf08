// The quota scheduler. All state sits behind one mutex held only for short steps; the
// background task is the only place where permits are granted, and permits travel to
// their waiters over one-shot slots, so a granted caller needs no lock.
#include "orvel/net/quota.h"
#include "orvel/base/saturating.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace orvel::net {

using Result = std::expected<QuotaPermit, QuotaError>;

namespace quota {
namespace {

constexpr std::uint64_t kMinWait = 100'000;  // 100 microseconds

using base::sat_add;
using base::sat_mul;
using base::sat_sub;

}  // namespace

// The waiter's side of one permit delivery.
struct Slot {
  std::mutex mutex;
  bool closed = false;  // delivered, or the waiter gave up
  bool gave_up = false;
  std::move_only_function<void(Result)> deliver;

  // Gives the permit back when the waiter is gone.
  std::optional<QuotaPermit> send(QuotaPermit permit) {
    std::unique_lock lock(mutex);
    if (closed || !deliver) return permit;
    closed = true;
    auto target = std::move(deliver);
    lock.unlock();
    target(std::move(permit));
    return std::nullopt;
  }
  void close_unsent(QuotaError why = QuotaError::kClosed) {
    std::unique_lock lock(mutex);
    if (closed) return;
    closed = true;
    auto target = std::move(deliver);
    lock.unlock();
    if (target) target(std::unexpected(why));
  }
};

// One granted part: its spans on the buckets it was charged to.
struct Part {
  bool background = false;
  std::uint64_t bg_end = 0, bg_len = 0;
  std::uint64_t full_end = 0, full_len = 0;
};

struct Reservation {
  std::vector<std::uint32_t> costs;
  std::vector<Part> parts;
  std::shared_ptr<Slot> slot;
  Priority priority = Priority::kInteractive;
};

struct Granted {
  std::shared_ptr<Slot> slot;
  std::vector<Part> parts;
};

struct Shared {
  std::mutex mutex;
  QuotaClock clock;
  std::chrono::nanoseconds start{0};
  std::optional<std::uint64_t> frozen_until;
  std::uint64_t max_in_flight = 8;
  std::uint32_t burst = 250;
  std::uint32_t background_percent = 70;
  Bucket full;
  Bucket background;
  std::map<std::pair<std::uint8_t, std::uint64_t>, Reservation> waiting;
  std::uint64_t sequence = 0;
  std::uint64_t in_flight = 0;
  // Set once the background task has gone: nothing would serve a request queued after it.
  bool closed = false;
  std::function<void()> wake;

  Shared() = default;
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  // Waiters still queued learn that the scheduler went away.
  ~Shared() {
    for (auto& [key, reservation] : waiting) reservation.slot->close_unsent();
  }

  // Tells every queued waiter that no permit will come. A waiter's suspended task holds a
  // handle to this state while the state holds the waiter, so without this neither would
  // ever be freed once the runtime stops.
  // The wake function goes too: it holds a strand of the task's io_context, which must not
  // outlive that context.
  void close_waiting() {
    std::map<std::pair<std::uint8_t, std::uint64_t>, Reservation> closing;
    std::function<void()> gone;
    {
      std::lock_guard lock(mutex);
      closed = true;
      closing.swap(waiting);
      gone.swap(wake);
    }
    for (auto& [key, reservation] : closing) reservation.slot->close_unsent();
  }

  // Wakes the task unless it has gone: its strand may belong to an io_context that no longer
  // exists, and a permit or handle can outlive it.
  void notify() {
    std::function<void()> waking;
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      waking = wake;
    }
    if (waking) waking();
  }

  std::uint64_t now() const {
    const auto elapsed = clock() - start;
    return elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count());
  }

  // In 64 bits: a share above the whole burst may pass what 32 bits hold, and cut down to
  // them it would refuse costs that fit.
  std::uint64_t burst_for(Priority priority) const {
    if (priority != Priority::kBackground) return burst;
    return std::max<std::uint64_t>(std::uint64_t{burst} * background_percent / 100, 1);
  }

  // Gives back the part of each span that lies after `now`, on both buckets.
  void return_parts(const std::vector<Part>& parts, std::uint64_t now) {
    return_on(parts, now, true);
    return_on(parts, now, false);
  }

  void return_on(const std::vector<Part>& parts, std::uint64_t now, bool on_background) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> returned;  // (end, length after now)
    std::uint64_t total = 0;
    for (const auto& part : parts) {
      if (on_background && !part.background) continue;
      const auto end = on_background ? part.bg_end : part.full_end;
      const auto length = on_background ? part.bg_len : part.full_len;
      if (end <= now) continue;
      const auto kept = end - std::max(sat_sub(end, length), now);
      returned.emplace_back(end, kept);
      total += kept;
    }
    if (total == 0) return;
    for (auto& [key, reservation] : waiting) {
      for (auto& part : reservation.parts) {
        if (on_background && !part.background) continue;
        auto& end = on_background ? part.bg_end : part.full_end;
        std::uint64_t shift = 0;
        for (const auto& [r_end, r_len] : returned) {
          if (r_end <= end) shift += r_len;
        }
        end = sat_sub(end, shift);
      }
    }
    reclaim(on_background ? background : full, total, now);
  }

  // Tests one bucket for `cost` units: the candidate time, or the wait when it is full.
  static std::expected<std::uint64_t, std::uint64_t> test(const Bucket& bucket, std::uint64_t cost,
                                                          std::uint64_t now) {
    const auto candidate = sat_add(std::max(now, bucket.tat), sat_mul(bucket.t, cost));
    if (candidate - now > bucket.tau)
      return std::unexpected(std::max(candidate - now - bucket.tau, kMinWait));
    return candidate;
  }

  // The dispatch step; the caller holds the mutex.
  std::optional<std::uint64_t> dispatch(std::uint64_t now, std::vector<Granted>& granted) {
    for (auto it = waiting.begin(); it != waiting.end();) {
      bool gone = false;
      {
        std::lock_guard slot_lock(it->second.slot->mutex);
        gone = it->second.slot->closed;
      }
      if (!gone) {
        ++it;
        continue;
      }
      auto parts = std::move(it->second.parts);
      it = waiting.erase(it);
      return_parts(parts, now);
    }
    if (frozen_until) {
      if (now < *frozen_until) return std::max(*frozen_until - now, kMinWait);
      frozen_until.reset();
    }
    while (!waiting.empty()) {
      auto head = waiting.begin();
      auto& reservation = head->second;
      if (reservation.parts.size() == reservation.costs.size()) {
        if (in_flight >= max_in_flight) return std::nullopt;
        ++in_flight;
        granted.push_back({std::move(reservation.slot), std::move(reservation.parts)});
        waiting.erase(head);
        continue;
      }
      const std::uint64_t cost = reservation.costs[reservation.parts.size()];
      Part part;
      std::uint64_t bg_candidate = 0;
      if (reservation.priority == Priority::kBackground) {
        auto tested = test(background, cost, now);
        if (!tested) return tested.error();
        bg_candidate = *tested;
        part.background = true;
      }
      auto full_candidate = test(full, cost, now);
      if (!full_candidate) return full_candidate.error();
      if (part.background) {
        background.tat = bg_candidate;
        part.bg_end = bg_candidate;
        part.bg_len = sat_mul(background.t, cost);
      }
      full.tat = *full_candidate;
      part.full_end = *full_candidate;
      part.full_len = sat_mul(full.t, cost);
      reservation.parts.push_back(part);
    }
    return std::nullopt;
  }

  // One pass of the background task: grant, deliver, return what was not taken.
  std::optional<std::uint64_t> pass(const std::weak_ptr<Shared>& self) {
    std::vector<Granted> granted;
    std::optional<std::uint64_t> wait;
    {
      std::lock_guard lock(mutex);
      wait = dispatch(now(), granted);
    }
    std::vector<Part> undelivered;
    for (auto& grant : granted) {
      if (auto back = grant.slot->send(QuotaPermit(self))) {
        undelivered.insert(undelivered.end(), grant.parts.begin(), grant.parts.end());
      }
    }
    if (!undelivered.empty()) {
      std::lock_guard lock(mutex);
      return_parts(undelivered, now());
    }
    return wait;
  }
};

void reclaim(Bucket& bucket, std::uint64_t total, std::uint64_t now) {
  bucket.tat = std::max(sat_sub(bucket.tat, total), std::min(bucket.tat, now));
}

namespace {

// Ends the waits when the background task goes: its frame is destroyed with the
// executor's pending work when the runtime shuts down.
struct CloseWaitingOnExit {
  explicit CloseWaitingOnExit(std::weak_ptr<Shared> shared) : weak(std::move(shared)) {}
  CloseWaitingOnExit(const CloseWaitingOnExit&) = delete;
  CloseWaitingOnExit& operator=(const CloseWaitingOnExit&) = delete;
  ~CloseWaitingOnExit() {
    if (auto shared = weak.lock()) shared->close_waiting();
  }
  std::weak_ptr<Shared> weak;
};

asio::awaitable<void> run_task(std::weak_ptr<Shared> weak,
                               std::shared_ptr<asio::steady_timer> timer,
                               std::shared_ptr<std::atomic<bool>> woken) {
  const CloseWaitingOnExit closer(weak);
  while (true) {
    std::optional<std::uint64_t> wait;
    {
      auto shared = weak.lock();
      if (!shared) co_return;
      woken->store(false);
      wait = shared->pass(weak);
    }
    if (woken->load()) continue;
    timer->expires_after(wait ? std::chrono::nanoseconds(*wait)
                              : std::chrono::nanoseconds(std::chrono::seconds(1)));
    asio::error_code ignored;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

}  // namespace
}  // namespace quota

QuotaPermit& QuotaPermit::operator=(QuotaPermit&& other) noexcept {
  if (this != &other) {
    release();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

QuotaPermit::~QuotaPermit() { release(); }

void QuotaPermit::release() {
  auto shared = shared_.lock();
  shared_.reset();
  if (!shared) return;
  {
    std::lock_guard lock(shared->mutex);
    if (shared->in_flight > 0) --shared->in_flight;
  }
  shared->notify();
}

QuotaScheduler QuotaScheduler::spawn(const asio::any_io_executor& executor, QuotaSettings settings,
                                     QuotaClock clock) {
  auto shared = std::make_shared<quota::Shared>();
  shared->clock = clock ? std::move(clock) : [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
  };
  shared->start = shared->clock();
  shared->max_in_flight = settings.max_in_flight;
  shared->burst = settings.burst;
  shared->background_percent = settings.background_percent;
  const auto unit =
      static_cast<std::uint64_t>(std::max<std::int64_t>(settings.unit_interval.count(), 0));
  shared->full.t = std::max<std::uint64_t>(unit, 1);
  shared->full.tau = quota::sat_mul(shared->full.t, std::max<std::uint32_t>(settings.burst, 1));
  shared->background.t = std::max<std::uint64_t>(
      quota::sat_mul(unit, 100) / std::max<std::uint32_t>(settings.background_percent, 1), 1);
  shared->background.tau =
      quota::sat_mul(shared->background.t,
                     std::max<std::uint64_t>(
                         std::uint64_t{settings.background_percent} * settings.burst / 100, 1));

  auto strand = asio::make_strand(executor);
  auto timer = std::make_shared<asio::steady_timer>(strand);
  auto woken = std::make_shared<std::atomic<bool>>(false);
  shared->wake = [strand, weak_timer = std::weak_ptr<asio::steady_timer>(timer), woken] {
    woken->store(true);
    asio::post(strand, [weak_timer] {
      if (auto t = weak_timer.lock()) t->cancel();
    });
  };
  asio::co_spawn(strand, quota::run_task(shared, timer, woken), asio::detached);
  return QuotaScheduler(std::move(shared));
}

namespace quota {
namespace {

// Joins the queue and waits to be served; not a coroutine, so that nothing of the
// caller's is held beyond what the initiation copies.
asio::awaitable<Result> wait_for_permit(std::weak_ptr<Shared> weak, Priority priority,
                                        std::vector<std::uint32_t> costs) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
      [weak = std::move(weak), priority, costs = std::move(costs)](auto handler) mutable {
        auto executor = asio::get_associated_executor(handler);
        auto shared = weak.lock();
        if (!shared) {
          asio::post(executor, [handler = std::move(handler)]() mutable {
            std::move(handler)(Result(std::unexpected(QuotaError::kClosed)));
          });
          return;
        }
        auto slot = std::make_shared<Slot>();
        auto cancel_slot = asio::get_associated_cancellation_slot(handler);
        slot->deliver = [handler = std::move(handler), executor,
                         cancel_slot](Result result) mutable {
          asio::post(executor, [handler = std::move(handler), cancel_slot,
                                result = std::move(result)]() mutable {
            if (cancel_slot.is_connected()) cancel_slot.clear();
            std::move(handler)(std::move(result));
          });
        };
        if (cancel_slot.is_connected()) {
          cancel_slot.assign([slot, weak](asio::cancellation_type) {
            // The next pass of the task drops the reservation and returns its parts.
            slot->close_unsent(QuotaError::kCancelled);
            if (auto s = weak.lock()) s->notify();
          });
        }
        bool stopped = false;
        {
          std::lock_guard lock(shared->mutex);
          stopped = shared->closed;
          if (!stopped) {
            ++shared->sequence;
            shared->waiting.emplace(
                std::pair{static_cast<std::uint8_t>(priority), shared->sequence},
                Reservation{std::move(costs), {}, slot, priority});
          }
        }
        // Stopped while this request was on its way: no task is left to serve or wake.
        if (stopped) {
          slot->close_unsent();
          return;
        }
        shared->notify();
      },
      asio::use_awaitable);
}

// A caller whose cancellation was emitted before it asked would never hear of it while
// queued (cancellation reaches only a wait already started), so it is not queued at all.
asio::awaitable<Result> acquire_unless_cancelled(std::weak_ptr<Shared> weak,
                                                 std::optional<QuotaError> refused,
                                                 Priority priority,
                                                 std::vector<std::uint32_t> costs) {
  if (refused) co_return std::unexpected(*refused);
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    co_return std::unexpected(QuotaError::kCancelled);
  }
  auto waiting = wait_for_permit(std::move(weak), priority, std::move(costs));
  co_return co_await std::move(waiting);
}

}  // namespace
}  // namespace quota

asio::awaitable<std::expected<QuotaPermit, QuotaError>> QuotaScheduler::acquire(
    Priority priority, std::vector<std::uint32_t> costs) const {
  std::optional<QuotaError> refused;
  {
    // A stopped scheduler is closed to every request, whatever its costs.
    std::lock_guard lock(shared_->mutex);
    const auto limit = shared_->burst_for(priority);
    if (shared_->closed) {
      refused = QuotaError::kClosed;
    } else if (costs.empty() || std::any_of(costs.begin(), costs.end(),
                                            [&](auto c) { return c == 0 || c > limit; })) {
      refused = QuotaError::kInvalidCost;
    }
  }
  // Everything is copied now: the handle may change or go before the wait starts.
  return quota::acquire_unless_cancelled(shared_, refused, priority, std::move(costs));
}

void QuotaScheduler::freeze_for(std::chrono::nanoseconds duration) const {
  {
    std::lock_guard lock(shared_->mutex);
    const auto until = quota::sat_add(
        shared_->now(), static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0)));
    auto& frozen_until = shared_->frozen_until;
    if (!frozen_until || *frozen_until < until) frozen_until = until;
  }
  wake();
}

void QuotaScheduler::wake() const { shared_->notify(); }

}  // namespace orvel::net
