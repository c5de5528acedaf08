#include "orvel/kernel/clock.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>

#include <date/tz.h>

namespace orvel::kernel {
namespace {

const date::time_zone* utc_zone() {
  static const date::time_zone* zone = []() -> const date::time_zone* {
    try {
      return date::locate_zone("UTC");
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  return zone;
}

}  // namespace

TimeMs SystemClock::now() const {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<TimeMs>(secs.count()) * 1000 + static_cast<TimeMs>(nanos.count() / 1'000'000);
}

const date::time_zone* SystemClock::tz() const {
  // The machine's zone, looked up at most once a second for the whole process: each lookup
  // reads the /etc/localtime link and searches the zone list, which was a good share of a
  // user action's apply. A change of the machine's zone shows within a second.
  static std::atomic<const date::time_zone*> zone{nullptr};
  static std::atomic<std::int64_t> looked_at{0};
  const std::int64_t at = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
  const date::time_zone* known = zone.load(std::memory_order_acquire);
  if (known != nullptr && at - looked_at.load(std::memory_order_relaxed) < 1000) return known;
  const date::time_zone* found = nullptr;
  try {
    found = date::current_zone();
  } catch (const std::exception&) {
    found = utc_zone();
  }
  looked_at.store(at, std::memory_order_relaxed);
  zone.store(found, std::memory_order_release);
  return found;
}

const date::time_zone* ManualClock::tz() const {
  auto zone = zone_.load();
  return zone ? zone : utc_zone();
}

}  // namespace orvel::kernel
