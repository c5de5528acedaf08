/*
 * Reduces a stream of bus events: changes with the same cause are merged for a short window,
 * progress is thinned to the latest event per job and interval, and other events pass straight
 * through. Coalescer keeps no clock; callers pass in the time, and next_deadline tells them when
 * poll has something to send. The coroutine started by spawn_coalescer drives it, reading one bus
 * and emitting on another until shutdown or until the input closes, then flushing what is still
 * held.
 */
#include "orvel/kernel/coalescer.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "orvel/base/log.h"
#include "orvel/base/saturating.h"
#include "orvel/kernel/fair_pick.h"
#include "orvel/kernel/race.h"

namespace orvel::kernel {
namespace {

// Clamped because the subtraction is unsigned: since(100, 250) gives 0 instead of a huge number.
// The loop below relies on this when a deadline passes just before it sets its timer.
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now >= then ? now - then : 0; }

// Due once the clock reaches the saturated end of the wait, so a wait that ends past the
// clock's range still ends, at the moment next_deadline names.
bool due(std::uint64_t now, std::uint64_t start, std::uint64_t wait) {
  return now >= base::sat_add(start, wait);
}

template <typename T>
void append_missing(std::vector<T>& into, const std::vector<T>& from) {
  for (const auto& item : from) {
    if (std::find(into.begin(), into.end(), item) == into.end()) into.push_back(item);
  }
}

// A missing list means no limit, while an empty one means no ids. {1, 2} with {2, 3} gives {1, 2,
// 3}; {1, 2} with a missing list gives a missing list.
template <typename T>
void merge_ids(std::optional<std::vector<T>>& into, const std::optional<std::vector<T>>& from) {
  if (!into || !from) {
    into.reset();  // either side unlimited: the merged change is unlimited
    return;
  }
  append_missing(*into, *from);
}

}  // namespace

std::vector<Event> Coalescer::push(Event event, std::uint64_t now) {
  std::vector<Event> out;
  if (auto* changed = std::get_if<ChangedEvent>(&event)) {
    push_changed(std::move(*changed), now, out);
  } else if (auto* progress = std::get_if<ProgressEvent>(&event)) {
    push_progress(std::move(*progress), now, out);
  } else {
    out.push_back(std::move(event));
  }
  return out;
}

void Coalescer::push_changed(ChangedEvent event, std::uint64_t now, std::vector<Event>& out) {
  highest_rev_ = std::max(highest_rev_, event.rev);
  if (!pending_change_) {
    pending_change_ = std::move(event);
    window_start_ = now;
  } else if (pending_change_->cause_action_id == event.cause_action_id) {
    // The window start is left alone here. Were it moved on each merge, a steady stream of changes
    // could delay delivery forever.
    auto& pending = *pending_change_;
    append_missing(pending.topics, event.topics);
    merge_ids(pending.thread_ids, event.thread_ids);
    merge_ids(pending.account_ids, event.account_ids);
    pending.rev = std::max(pending.rev, event.rev);
  } else {
    // Changes with different causes are never merged, so the held one leaves early, ahead of its
    // successor, which opens a new window.
    out.emplace_back(std::move(*pending_change_));
    pending_change_ = std::move(event);
    window_start_ = now;
  }
  poll_into(now, out);
}

void Coalescer::push_progress(ProgressEvent event, std::uint64_t now, std::vector<Event>& out) {
  auto found = slots_.find(event.job_key);
  if (found == slots_.end()) {
    slots_.emplace(event.job_key, Slot{now, std::nullopt});
    out.emplace_back(std::move(event));
    return;
  }
  auto& slot = found->second;
  if (due(now, slot.last_send, kProgressIntervalMs)) {
    // The newer event supersedes the held one, which must not be sent after it.
    slot.pending.reset();
    slot.last_send = now;
    out.emplace_back(std::move(event));
  } else {
    slot.pending = std::move(event);
  }
}

std::vector<Event> Coalescer::poll(std::uint64_t now) {
  std::vector<Event> out;
  poll_into(now, out);
  return out;
}

void Coalescer::poll_into(std::uint64_t now, std::vector<Event>& out) {
  if (pending_change_ && due(now, window_start_, kChangeWindowMs)) {
    out.emplace_back(std::move(*pending_change_));
    pending_change_.reset();
  }
  for (auto it = slots_.begin(); it != slots_.end();) {
    auto& slot = it->second;
    if (!due(now, slot.last_send, kProgressIntervalMs)) {
      ++it;
    } else if (slot.pending) {
      out.emplace_back(std::move(*slot.pending));
      slot.pending.reset();
      slot.last_send = now;
      ++it;
    } else {
      // A job that stayed quiet for a whole interval loses its slot, so the map does not keep
      // finished jobs. Its next event counts as a first one and goes out at once.
      it = slots_.erase(it);
    }
  }
}

std::optional<std::uint64_t> Coalescer::next_deadline() const {
  std::optional<std::uint64_t> deadline;
  auto consider = [&deadline](std::uint64_t at) {
    if (!deadline || at < *deadline) deadline = at;
  };
  if (pending_change_) consider(base::sat_add(window_start_, kChangeWindowMs));
  for (const auto& [key, slot] : slots_) {
    // Slots with nothing pending set no deadline, so idle jobs do not wake the loop; they are
    // erased at a later poll.
    if (slot.pending) consider(base::sat_add(slot.last_send, kProgressIntervalMs));
  }
  return deadline;
}

std::vector<Event> Coalescer::flush_all() {
  std::vector<Event> out;
  if (pending_change_) out.emplace_back(std::move(*pending_change_));
  pending_change_.reset();
  for (auto& [key, slot] : slots_) {
    if (slot.pending) out.emplace_back(std::move(*slot.pending));
  }
  slots_.clear();
  return out;
}

// What was lost is unknown, so this reports every topic without id limits, at the highest revision
// seen so far. It takes the normal path and may wait out the window like other changes.
std::vector<Event> Coalescer::push_lagged(std::uint64_t now) {
  return push(ChangedEvent{highest_rev_, all_topics(), std::nullopt, std::nullopt, std::nullopt},
              now);
}

namespace bus {
namespace {

using namespace asio::experimental::awaitable_operators;

void send_all(const EventBus& output, std::vector<Event> events) {
  for (auto& event : events) output.emit(std::move(event));
}

asio::awaitable<void> run_coalescer(EventReceiver input, EventBus output, CancelToken shutdown) {
  const auto started = std::chrono::steady_clock::now();
  auto elapsed_ms = [started] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    return static_cast<std::uint64_t>(std::max<std::chrono::milliseconds::rep>(ms.count(), 0));
  };
  Coalescer coalescer;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Keeps an event already taken from the input while another source gets its turn, so that it is
  // not lost.
  std::optional<BusRead> held;
  FairPick pick;
  for (;;) {
    if (!held) {
      auto read = input.try_recv();
      if (read.status != base::ReceiveStatus::kEmpty) held = std::move(read);
    }
    const auto deadline = coalescer.next_deadline();
    enum Source : std::uint8_t { kShutdown, kEvent, kDeadline };
    std::vector<Source> ready;
    if (shutdown.cancelled()) ready.push_back(kShutdown);
    if (held) ready.push_back(kEvent);
    if (deadline && *deadline <= elapsed_ms()) ready.push_back(kDeadline);
    if (ready.empty()) {
      if (deadline) {
        timer.expires_after(std::chrono::milliseconds(since(*deadline, elapsed_ms())));
      } else {
        // With no deadline the timer still takes part in the wait below, so it is set to a time
        // that is never reached.
        timer.expires_at(asio::steady_timer::time_point::max());
      }
      co_await kernel::on_strand(shutdown.wait() || input.ready() ||
                                 timer.async_wait(asio::use_awaitable));
      continue;
    }
    // None has priority: a stream of events cannot hold back a due change, nor shutdown
    // always win over them.
    const Source source = pick(ready);
    // Leaves the loop, not the function, so held events are still flushed.
    if (source == kShutdown) break;
    if (source == kDeadline) {
      send_all(output, coalescer.poll(elapsed_ms()));
      continue;
    }
    BusRead read = std::move(*held);
    held.reset();
    if (read.status == base::ReceiveStatus::kClosed) break;
    if (read.status == base::ReceiveStatus::kLagged) {
      log::warn("orvel_kernel::bus", "event bus lagged; forcing revalidation");
      send_all(output, coalescer.push_lagged(elapsed_ms()));
    } else if (read.value) {
      send_all(output, coalescer.push(std::move(*read.value), elapsed_ms()));
    }
  }
  send_all(output, coalescer.flush_all());
}

}  // namespace

CancelToken spawn_coalescer(const asio::any_io_executor& executor, const EventBus& input,
                            EventBus output, CancelToken shutdown) {
  // Cancelled when the coroutine ends, even by an exception, so callers can wait on it. The
  // subscription is made before this function returns, not when the coroutine first runs.
  CancelToken ended;
  asio::co_spawn(executor, run_coalescer(input.subscribe(), std::move(output), std::move(shutdown)),
                 [ended](const std::exception_ptr&) { ended.cancel(); });
  return ended;
}

}  // namespace bus
}  // namespace orvel::kernel
