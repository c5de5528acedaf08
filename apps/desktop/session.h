// Whether the user can see the application at all, and when the machine wakes: the screen
// saver's ActiveChanged on the session bus and logind on the system bus (the session's
// Lock, Unlock, LockedHint and Active; the manager's PrepareForSleep). Three flags, all
// clear at start whatever the real state; made and read on the main thread.
//
//   SessionWatch watch(on_change, on_wake);      // on_wake: once per PrepareForSleep(false)
//   if (!watch.on_screen(main_visible)) level = 2;
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace orvel::runtime {
class Runtime;
}

namespace orvel::desktop {

class SessionWatch {
 public:
  SessionWatch(std::function<void()> changed, std::function<void()> woke);
  ~SessionWatch();
  SessionWatch(const SessionWatch&) = delete;
  SessionWatch& operator=(const SessionWatch&) = delete;

  bool locked() const;
  bool asleep() const;
  bool switched_out() const;
  // False while locked, asleep or switched out; else whether the window is shown.
  bool on_screen(bool window_shown) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Hands the level (0 focused, 1 on screen, 2 hidden) to the synchronisation engine.
void set_sync_visibility(const runtime::Runtime& runtime, std::uint8_t level);
// The engine's current level; none without an engine.
int sync_visibility(const runtime::Runtime& runtime);

}  // namespace orvel::desktop
