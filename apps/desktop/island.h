// The meeting island: the undecorated, transparent "meeting" window that floats at the top
// centre of the primary monitor while the meeting reminders hold a meeting. It never takes
// the focus when it appears, lets clicks outside its pill reach the windows below, hands the
// focus back when it goes, and is destroyed 300 s after it was hidden unless shown again.
// On X11 it places itself, stays above and keeps out of the taskbar; on Wayland the
// compositor decides where it goes.
//
//   auto island = island::spawn(runtime.ctx(), windows);   // none in background mode
//   island->fit(title);                                    // the page reports its size
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "orvel/base/watch.h"
#include "orvel/runtime/meeting.h"

typedef struct _GtkWindow GtkWindow;

namespace orvel::kernel {
class Ctx;
}

namespace orvel::desktop::island {

inline constexpr std::string_view kTitlePrefix = "orvel-island ";

struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

inline constexpr Size kDefaultSize{720, 96};
inline constexpr int kTopGap = 6;
inline constexpr int kPillInsetX = 20;
inline constexpr int kPillInsetBottom = 34;
inline constexpr std::chrono::milliseconds kFocusBackAfter{400};
inline constexpr std::chrono::milliseconds kDestroyAfter{300'000};

// The size a title "orvel-island <width>x<height>" asks for: the content plus the margins,
// clamped to 240..720 by 48..96; none for any other title.
[[nodiscard]] std::optional<Size> size_from_title(std::string_view title);
// Where the island goes: centred on the monitor, 6 below the top of its work area.
[[nodiscard]] Rect place(const Rect& monitor, const Rect& workarea, Size size);
// The part of the island that takes clicks: the pill once a size was reported, else all.
[[nodiscard]] Rect pill(Size size, bool measured);

// The shell's side: the meeting window, built hidden on demand. Main thread only.
struct Windows {
  std::function<GtkWindow*()> find;
  std::function<GtkWindow*()> build_hidden;
  // Tells the page to refresh ("orvel:meeting"); false when it could not.
  std::function<bool()> tell_refresh;
  std::function<bool()> destroy;
};

// Runs `work` on the main thread after `delay`.
using After = std::function<void(std::chrono::milliseconds delay, std::function<void()> work)>;

class Island : public std::enable_shared_from_this<Island> {
 public:
  // `after` defaults to the main loop's timers.
  explicit Island(Windows windows, After after = {});

  // Follows the channel: shows while it holds a meeting, hides when it holds none.
  void follow(base::WatchReceiver<std::optional<runtime::meeting::MeetingReminder>> feed);
  // One show or hide decision; main thread.
  void schedule(bool show);
  // The page's new title; resizes a visible island when it reports a new size.
  void fit(std::string_view title);
  // The main window was brought forward while the island was up.
  void note_main_forward() { main_forward_ = true; }

  [[nodiscard]] std::uint64_t generation() const { return generation_; }
  [[nodiscard]] std::optional<Size> measured() const;

 private:
  void step(bool show, std::uint64_t generation);
  void later(std::chrono::milliseconds delay, std::uint64_t generation,
             std::function<void(Island&)> work);
  void watch_title(GtkWindow* window);
  void present(GtkWindow* window, Size size);
  bool conceal(GtkWindow* window);
  void return_focus(bool main_forward);
  void apply(GtkWindow* window, Size size);
  void wait_feed();

  Windows windows_;
  After after_;
  std::atomic<std::uint64_t> generation_{0};
  mutable std::mutex measured_mutex_;
  std::optional<Size> measured_;
  std::atomic<bool> main_forward_{false};
  // The window that had the focus when the island appeared (an X window id), 0 for none.
  std::atomic<unsigned long> remembered_{0};
  std::optional<base::WatchReceiver<std::optional<runtime::meeting::MeetingReminder>>> feed_;
  GtkWindow* watched_ = nullptr;
};

// Starts the island on the runtime's meeting reminders; none in background mode or when
// the runtime has no reminders.
[[nodiscard]] std::shared_ptr<Island> spawn(const kernel::Ctx& ctx, Windows windows);

}  // namespace orvel::desktop::island
