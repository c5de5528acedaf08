// The meeting island on a private X server: the size a page's title asks for, where the
// island goes, that it appears without taking the X input focus from another client, stays
// above and out of the taskbar, passes clicks outside its pill, follows the reminders
// channel, hands the focus back to the other application unless the main window came
// forward, and is destroyed 300 s after a hide unless a newer decision came (timers driven
// by hand, no real waits).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/extensions/shape.h>
#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "island.h"
#include "main_thread.h"
#include "x_session.h"

namespace orvel::desktop::island {
namespace {

using namespace std::chrono_literals;

TEST(IslandSize, FromTitle) {
  const std::vector<std::pair<std::string, std::optional<Size>>> cases = {
      {"orvel-island 312.5x40", Size{353, 74}},
      {"orvel-island 10x10", Size{240, 48}},
      {"orvel-island 2000x500", Size{720, 96}},
      {"orvel-island  300 x 50 ", Size{340, 84}},
      // The front end's text may carry any Unicode white space around the numbers.
      {"orvel-island \u00a0300\u2003x\u3000"
       "50\u00a0",
       Size{340, 84}},
      {"orvel-island 1e300x1e300", Size{720, 96}},
      // Decimal forms a float reader takes: a sign, bare fractions, exponents, subnormals.
      {"orvel-island +300x.5", Size{340, 48}},
      {"orvel-island 300.x4E1", Size{340, 74}},
      {"orvel-island 1e-310x1", Size{240, 48}},
      {"orvel-island 1e400x40", std::nullopt},
      {"orvel-island 0x40", std::nullopt},
      {"orvel-island -5x40", std::nullopt},
      {"orvel-island abc", std::nullopt},
      {"orvel-island 300x", std::nullopt},
      {"orvel-island infx40", std::nullopt},
      {"orvel-island nanx40", std::nullopt},
      {"orvel-island 300X40", std::nullopt},
      {"Orvel-Island 300x40", std::nullopt},
      {"orvel-island300x40", std::nullopt},
      {"300x40", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [title, expected] : cases) EXPECT_EQ(size_from_title(title), expected) << title;
}

TEST(IslandSize, PlaceAndPill) {
  const Rect screen{0, 0, 1400, 1000};
  EXPECT_EQ(place(screen, screen, kDefaultSize), (Rect{340, 6, 720, 96}));
  EXPECT_EQ(place(screen, {0, 30, 1400, 970}, Size{353, 74}), (Rect{524, 36, 353, 74}));
  EXPECT_EQ(place({1920, 0, 1280, 1024}, {1920, 0, 1280, 1000}, Size{240, 48}),
            (Rect{2440, 6, 240, 48}));
  EXPECT_EQ(pill(Size{353, 74}, true), (Rect{20, 0, 313, 40}));
  EXPECT_EQ(pill(Size{353, 74}, false), (Rect{0, 0, 353, 74}));
}

class XServer : public ::testing::Environment {
 public:
  void SetUp() override {
    session_ = std::make_unique<XSession>();
    up_ = session_->up() && gtk_init_check();
    if (up_) mark_main_thread();
  }
  void TearDown() override { session_.reset(); }
  static bool up() { return up_; }

 private:
  static inline std::unique_ptr<XSession> session_;
  static inline bool up_ = false;
};

const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new XServer);

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The shell's side played by plain GTK windows; the timers run when the test says.
class IslandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XServer::up()) GTEST_SKIP() << "no X server could be started";
    observer_ = XOpenDisplay(nullptr);
    ASSERT_NE(observer_, nullptr);
    Windows windows;
    windows.find = [this] { return window_; };
    windows.build_hidden = [this] {
      ++builds_;
      window_ = GTK_WINDOW(gtk_window_new());
      gtk_window_set_child(window_, gtk_label_new("meeting"));
      return window_;
    };
    windows.tell_refresh = [this] {
      ++refreshes_;
      return true;
    };
    windows.destroy = [this] {
      if (!window_) return false;
      gtk_window_destroy(window_);
      window_ = nullptr;
      ++destroyed_;
      return true;
    };
    island_ = std::make_shared<Island>(
        windows, [this](std::chrono::milliseconds delay, std::function<void()> work) {
          timers_.push_back({delay, std::move(work)});
        });
  }
  void TearDown() override {
    island_.reset();
    if (window_) gtk_window_destroy(window_);
    if (foreign_) XDestroyWindow(observer_, foreign_);
    if (observer_) XCloseDisplay(observer_);
  }

  // Runs the pending timers due once `delay` has passed; the others stay.
  void fire(std::chrono::milliseconds delay) {
    auto due = std::move(timers_);
    timers_.clear();
    for (auto& [after, work] : due) {
      if (after <= delay) {
        work();
      } else {
        timers_.push_back({after, std::move(work)});
      }
    }
  }

  ::Window xid() const {
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window_));
    return surface ? gdk_x11_surface_get_xid(surface) : 0;
  }
  bool viewable() const {
    if (!window_ || !xid()) return false;
    XWindowAttributes attributes{};
    XSync(observer_, False);
    return XGetWindowAttributes(observer_, xid(), &attributes) &&
           attributes.map_state == IsViewable;
  }
  Rect frame() const {
    XWindowAttributes attributes{};
    XSync(observer_, False);
    XGetWindowAttributes(observer_, xid(), &attributes);
    int x = 0;
    int y = 0;
    ::Window child = 0;
    XTranslateCoordinates(observer_, xid(), DefaultRootWindow(observer_), 0, 0, &x, &y, &child);
    return {x, y, attributes.width, attributes.height};
  }
  std::vector<Rect> input_region() const {
    int count = 0;
    int ordering = 0;
    XSync(observer_, False);
    XRectangle* rects = XShapeGetRectangles(observer_, xid(), ShapeInput, &count, &ordering);
    std::vector<Rect> out;
    for (int i = 0; i < count; ++i)
      out.push_back({rects[i].x, rects[i].y, rects[i].width, rects[i].height});
    if (rects) XFree(rects);
    return out;
  }
  std::vector<std::string> wm_state() const {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::vector<std::string> names;
    XSync(observer_, False);
    XGetWindowProperty(observer_, xid(), XInternAtom(observer_, "_NET_WM_STATE", False), 0, 32,
                       False, XA_ATOM, &type, &format, &count, &after, &data);
    for (unsigned long i = 0; data && i < count; ++i) {
      char* name = XGetAtomName(observer_, reinterpret_cast<Atom*>(data)[i]);
      names.emplace_back(name);
      XFree(name);
    }
    if (data) XFree(data);
    return names;
  }
  // The desktop the window is on, as the window manager reads it (all of them: 0xFFFFFFFF).
  std::optional<unsigned long> wm_desktop() const {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    XSync(observer_, False);
    XGetWindowProperty(observer_, xid(), XInternAtom(observer_, "_NET_WM_DESKTOP", False), 0, 1,
                       False, XA_CARDINAL, &type, &format, &count, &after, &data);
    std::optional<unsigned long> desktop;
    // Xlib hands 32-bit items over as longs, sign-extended: the server's value is the low half.
    if (data && count == 1 && format == 32) {
      desktop = reinterpret_cast<unsigned long*>(data)[0] & 0xFFFFFFFFUL;
    }
    if (data) XFree(data);
    return desktop;
  }
  // Another client's window holding the X input focus.
  ::Window focus_foreign() {
    foreign_ =
        XCreateSimpleWindow(observer_, DefaultRootWindow(observer_), 50, 500, 200, 200, 0, 0, 0);
    XMapWindow(observer_, foreign_);
    XSync(observer_, False);
    XSetInputFocus(observer_, foreign_, RevertToParent, CurrentTime);
    XSync(observer_, False);
    return foreign_;
  }
  ::Window focused() const {
    ::Window window = 0;
    int revert = 0;
    XSync(observer_, False);
    XGetInputFocus(observer_, &window, &revert);
    return window;
  }

  ::Display* observer_ = nullptr;
  ::Window foreign_ = 0;
  GtkWindow* window_ = nullptr;
  int builds_ = 0;
  int refreshes_ = 0;
  int destroyed_ = 0;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers_;
  std::shared_ptr<Island> island_;
};

// First of the island's window tests: the toolkit looks for a window manager once and then
// not again for a while, so the stand-in below must be in place before any island appears.
// The stand-in names the active window on the root and hears the requests to activate one.
TEST_F(IslandTest, TheFocusGoesBackUnlessTheMainWindowCameForward) {
  const ::Window root = DefaultRootWindow(observer_);
  const auto atom = [&](const char* name) { return XInternAtom(observer_, name, False); };
  const auto put_window = [&](::Window on, const char* name, ::Window value) {
    XChangeProperty(observer_, on, atom(name), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&value), 1);
  };
  const ::Window check = XCreateSimpleWindow(observer_, root, 0, 0, 1, 1, 0, 0, 0);
  put_window(check, "_NET_SUPPORTING_WM_CHECK", check);
  put_window(root, "_NET_SUPPORTING_WM_CHECK", check);
  const Atom supported = atom("_NET_ACTIVE_WINDOW");
  XChangeProperty(observer_, root, atom("_NET_SUPPORTED"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&supported), 1);
  XSelectInput(observer_, root, SubstructureNotifyMask);
  XSync(observer_, False);
  struct Gone {
    ::Display* display;
    ::Window root, check;
    ~Gone() {
      XSelectInput(display, root, NoEventMask);
      for (const char* name : {"_NET_SUPPORTING_WM_CHECK", "_NET_SUPPORTED", "_NET_ACTIVE_WINDOW"})
        XDeleteProperty(display, root, XInternAtom(display, name, False));
      XDestroyWindow(display, check);
      XSync(display, False);
    }
  } gone{observer_, root, check};
  if (!gdk_x11_screen_supports_net_wm_hint(gdk_x11_display_get_screen(gdk_display_get_default()),
                                           "_NET_ACTIVE_WINDOW")) {
    GTEST_SKIP() << "the toolkit settled on no window manager before this test";
  }
  const ::Window foreign = focus_foreign();

  for (const bool main_forward : {false, true}) {
    SCOPED_TRACE(main_forward ? "the main window came forward" : "nothing else happened");
    put_window(root, "_NET_ACTIVE_WINDOW", foreign);
    XSync(observer_, False);
    island_->schedule(true);
    ASSERT_TRUE(pump_until([&] { return viewable(); }));
    // The user clicked into the island.
    XSetInputFocus(observer_, xid(), RevertToParent, CurrentTime);
    put_window(root, "_NET_ACTIVE_WINDOW", xid());
    XSync(observer_, False);
    ASSERT_TRUE(pump_until([&] { return gtk_window_is_active(window_) != 0; }));
    if (main_forward) island_->note_main_forward();

    island_->schedule(false);
    fire(400ms);
    timers_.clear();
    // Both connections round-trip: whatever the island sent has reached the stand-in.
    gdk_display_sync(gdk_display_get_default());
    XSync(observer_, False);
    std::vector<::Window> asked;
    XEvent event{};
    while (XCheckTypedEvent(observer_, ClientMessage, &event)) {
      if (event.xclient.message_type == supported) asked.push_back(event.xclient.window);
    }
    EXPECT_EQ(asked, main_forward ? std::vector<::Window>{} : std::vector<::Window>{foreign});
  }
}

TEST_F(IslandTest, AppearsTopCentreAboveWithoutTakingTheFocus) {
  const ::Window foreign = focus_foreign();
  ASSERT_EQ(focused(), foreign);
  island_->schedule(true);
  ASSERT_TRUE(pump_until([&] { return viewable(); }));
  EXPECT_EQ(builds_, 1);
  EXPECT_EQ(refreshes_, 1);
  EXPECT_TRUE(pump_until([&] { return frame() == Rect{340, 6, 720, 96}; })) << frame().x;
  pump_until([] { return false; }, 100ms);
  EXPECT_EQ(focused(), foreign);
  EXPECT_FALSE(gtk_window_get_decorated(window_));
  EXPECT_THAT(wm_state(),
              ::testing::IsSupersetOf({"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR"}));
  // On every workspace, not only the one current when the meeting began.
  EXPECT_EQ(wm_desktop(), 0xFFFFFFFFUL);
  // Before the page reports its size the whole island takes clicks.
  EXPECT_TRUE(pump_until([&] { return input_region() == std::vector{Rect{0, 0, 720, 96}}; }));

  island_->fit("orvel-island 312.5x40");
  EXPECT_EQ(island_->measured(), (Size{353, 74}));
  EXPECT_TRUE(pump_until([&] { return frame() == Rect{524, 6, 353, 74}; })) << frame().width;
  EXPECT_TRUE(pump_until([&] { return input_region() == std::vector{Rect{20, 0, 313, 40}}; }));
  island_->fit("not a size report");
  EXPECT_EQ(island_->measured(), (Size{353, 74}));
  EXPECT_EQ(focused(), foreign);
}

TEST_F(IslandTest, DestroyedAfterAHideUnlessANewerDecisionCame) {
  island_->fit("orvel-island 300x40");
  island_->schedule(false);  // nothing shown yet: nothing to hide or destroy
  EXPECT_TRUE(timers_.empty());
  island_->schedule(true);
  ASSERT_TRUE(pump_until([&] { return viewable(); }));
  // Shown at the size reported while it was away.
  EXPECT_TRUE(pump_until([&] { return frame().width == 340 && frame().height == 74; }));
  EXPECT_TRUE(pump_until([&] { return input_region() == std::vector{Rect{20, 0, 300, 40}}; }));

  island_->schedule(false);
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window_)));
  ASSERT_EQ(timers_.size(), 1u);  // the island had no focus: only the destruction waits
  EXPECT_EQ(timers_[0].first, 300s);
  island_->schedule(true);  // back before the 300 s passed
  fire(300s);
  EXPECT_EQ(destroyed_, 0);
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window_)));

  island_->schedule(false);
  fire(299s);
  EXPECT_EQ(destroyed_, 0);
  fire(300s);
  EXPECT_EQ(destroyed_, 1);
  EXPECT_EQ(window_, nullptr);
  island_->schedule(true);
  EXPECT_EQ(builds_, 2);
  EXPECT_TRUE(pump_until([&] { return viewable(); }));
}

TEST_F(IslandTest, AFocusedIslandHandsTheFocusBackUnlessShownAgain) {
  island_->schedule(true);
  ASSERT_TRUE(pump_until([&] { return viewable(); }));
  // The user clicked into the island.
  XSetInputFocus(observer_, xid(), RevertToParent, CurrentTime);
  XSync(observer_, False);
  ASSERT_TRUE(pump_until([&] { return gtk_window_is_active(window_) != 0; }));

  island_->schedule(false);
  std::vector<std::chrono::milliseconds> delays;
  for (const auto& timer : timers_) delays.push_back(timer.first);
  EXPECT_THAT(delays, ::testing::UnorderedElementsAre(400ms, 300s));
  island_->schedule(true);  // within the 400 ms: neither runs
  fire(300s);
  EXPECT_EQ(destroyed_, 0);
  EXPECT_TRUE(pump_until([&] { return viewable(); }));
  EXPECT_TRUE(timers_.empty());
}

TEST_F(IslandTest, FollowsTheRemindersChannel) {
  base::Watch<std::optional<runtime::meeting::MeetingReminder>> channel;
  island_->follow(channel.subscribe());
  EXPECT_EQ(builds_, 0);
  const auto before = island_->generation();
  runtime::meeting::MeetingReminder meeting;
  meeting.title = "Standup";
  channel.publish(meeting);
  ASSERT_TRUE(pump_until([&] { return viewable(); }));
  channel.publish(std::nullopt);
  EXPECT_TRUE(pump_until([&] { return window_ && !gtk_widget_get_visible(GTK_WIDGET(window_)); }));
  EXPECT_EQ(island_->generation(), before + 2);
  EXPECT_EQ(timers_.size(), 1u);
}

}  // namespace
}  // namespace orvel::desktop::island
