// Clock: where the kernel and every service read the time. SystemClock reads the machine's
// wall clock; ManualClock is set by hand so that time-dependent rules can be tested exactly.
//
//   auto clock = std::make_shared<orvel::kernel::ManualClock>(1'000);
//   clock->advance(600'000);
//   clock->now();  // 601000
#pragma once

#include <atomic>
#include <cstdint>

namespace date {
class time_zone;  // NOLINT(readability-identifier-naming): the date library's own name
}

namespace orvel::kernel {

// Milliseconds since the Unix epoch, as every stored and wire moment is written.
using TimeMs = std::int64_t;

class Clock {
 public:
  virtual ~Clock() = default;
  // The current time in epoch milliseconds.
  virtual TimeMs now() const = 0;
  // The current time zone (never null).
  virtual const date::time_zone* tz() const = 0;
};

// The machine's wall clock and configured zone (UTC when the zone cannot be determined).
class SystemClock final : public Clock {
 public:
  TimeMs now() const override;
  const date::time_zone* tz() const override;
};

// A clock that only moves when told to; the zone is UTC unless set.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimeMs start = 0) : now_(start) {}
  TimeMs now() const override { return now_.load(); }
  const date::time_zone* tz() const override;

  void set(TimeMs t) { now_.store(t); }
  void advance(TimeMs delta) { now_.fetch_add(delta); }
  void set_tz(const date::time_zone* zone) { zone_.store(zone); }

 private:
  std::atomic<TimeMs> now_;
  std::atomic<const date::time_zone*> zone_{nullptr};
};

}  // namespace orvel::kernel
