#include "orvel/kernel/clock.h"

#include <chrono>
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
  try {
    return date::current_zone();
  } catch (const std::exception&) {
    return utc_zone();
  }
}

const date::time_zone* ManualClock::tz() const {
  auto zone = zone_.load();
  return zone ? zone : utc_zone();
}

}  // namespace orvel::kernel
