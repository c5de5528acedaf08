// Which thread each window shows, so that the runtime learns when a thread leaves the
// screen (no window shows it any more).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace orvel::runtime {

class ScreenTracker {
 public:
  struct Shown {
    bool left = false;                     // the previous thread left the screen
    std::optional<std::int64_t> previous;  // the window's previous thread
    bool operator==(const Shown&) const = default;
  };
  Shown show(const std::string& window, std::optional<std::int64_t> thread);
  bool on_screen(std::int64_t thread) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::int64_t> shown_;
};

}  // namespace orvel::runtime
