// Coalescer: merges bursts of change events and throttles progress per job, so that the
// front end sees a bounded number of events whatever the rate of commits. It is a pure
// state machine over a millisecond clock; bus::spawn_coalescer runs it between two buses.
//
//   Coalescer c;
//   c.push(changed, 0);          // held: the merge window opens
//   c.poll(150);                 // the merged change
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "orvel/kernel/cancel.h"
#include "orvel/kernel/event_bus.h"

namespace orvel::kernel {

class Coalescer {
 public:
  // A change is held this long so that later changes of the same cause merge into it.
  static constexpr std::uint64_t kChangeWindowMs = 150;
  // At most one progress event per job key leaves per interval.
  static constexpr std::uint64_t kProgressIntervalMs = 250;

  // The events to send now, in order.
  std::vector<Event> push(Event event, std::uint64_t now);
  std::vector<Event> poll(std::uint64_t now);
  // The earliest moment at which poll would send something.
  std::optional<std::uint64_t> next_deadline() const;
  // Every held event (the change first, then progress in key order); empty afterwards.
  std::vector<Event> flush_all();
  // After events were lost upstream: one change of every topic at the highest rev seen.
  std::vector<Event> push_lagged(std::uint64_t now);

  Rev highest_rev() const { return highest_rev_; }

 private:
  struct Slot {
    std::uint64_t last_send = 0;
    std::optional<ProgressEvent> pending;
  };

  void push_changed(ChangedEvent event, std::uint64_t now, std::vector<Event>& out);
  void push_progress(ProgressEvent event, std::uint64_t now, std::vector<Event>& out);
  void poll_into(std::uint64_t now, std::vector<Event>& out);

  std::optional<ChangedEvent> pending_change_;
  std::uint64_t window_start_ = 0;
  Rev highest_rev_{};
  std::map<std::string, Slot> slots_;  // ascending byte order of the job key
};

namespace bus {

// Starts the coalescer task on `executor`: it subscribes to `input` at once, republishes on
// `output`, and on `shutdown` (or when `input` closes) sends everything it still holds and
// ends. The returned token is cancelled when the task has ended.
CancelToken spawn_coalescer(const asio::any_io_executor& executor, const EventBus& input,
                            EventBus output, CancelToken shutdown);

}  // namespace bus
}  // namespace orvel::kernel
