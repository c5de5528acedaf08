/*
 * Remembers under one mutex which thread each window shows; show returns the window's former
 * thread and whether it went off screen.
 */
#include "orvel/runtime/screen_tracker.h"

namespace orvel::runtime {

ScreenTracker::Shown ScreenTracker::show(const std::string& window,
                                         std::optional<std::int64_t> thread) {
  std::lock_guard lock(mutex_);
  Shown result;
  if (auto found = shown_.find(window); found != shown_.end()) result.previous = found->second;
  if (thread) {
    shown_[window] = *thread;
  } else {
    shown_.erase(window);
  }
  // Scans after the update: with A and B on 7, moving A to 9 leaves B on 7, so left stays false.
  if (result.previous && result.previous != thread) {
    result.left = true;
    for (const auto& [label, shown] : shown_) {
      if (shown == *result.previous) result.left = false;
    }
  }
  return result;
}

bool ScreenTracker::on_screen(std::int64_t thread) const {
  std::lock_guard lock(mutex_);
  for (const auto& [label, shown] : shown_) {
    if (shown == thread) return true;
  }
  return false;
}

}  // namespace orvel::runtime
