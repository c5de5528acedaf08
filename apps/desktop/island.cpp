// The meeting island's decisions (generation, delayed work, size reports) and its native
// steps on GTK: undecorated and transparent, mapped without asking for the focus, clicks
// outside the pill passed through by the input region, and on X11 the top-centre place, the
// above state and the focus handed back through the window manager.
#include "island.h"

#include <X11/Xatom.h>
#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>

#include <unistd.h>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "main_thread.h"
#include "orvel/base/log.h"
#include "orvel/base/unicode_space.h"
#include "orvel/kernel/context.h"
#include "state.h"

namespace orvel::desktop::island {
namespace island_detail {

constexpr std::string_view kIslandLog = "orvel_desktop::island";

// Reads a whole text as a finite number above zero. "300.2" and " +40 " are accepted; "12px", "0",
// "-5" and an empty text give none.
std::optional<double> positive(std::string_view text) {
  text = base::trim_unicode_space(text);
  // from_chars accepts a minus sign but no plus sign.
  if (text.starts_with('+')) text.remove_prefix(1);
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing characters, which from_chars would otherwise leave unread and
  // report as success.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // from_chars also reads "inf" and "nan", and neither may reach the size arithmetic.
  if (!std::isfinite(value) || value <= 0) return std::nullopt;
  return value;
}

// Rounds up so the content is never cut by a fraction of a pixel: 300.2 with margin 40 gives 301 +
// 40 = 341. Clamping happens before the cast, so a huge number ends at the upper bound instead of
// overflowing the int.
int fitted(double content, double margin, double low, double high) {
  return static_cast<int>(std::clamp(std::ceil(content) + margin, low, high));
}

GdkSurface* surface_of(GtkWindow* window) { return gtk_native_get_surface(GTK_NATIVE(window)); }

// The X atoms of a window property of atoms.
std::vector<Atom> atoms_of(Display* display, ::Window window, Atom property) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::vector<Atom> out;
  if (XGetWindowProperty(display, window, property, 0, 64, False, XA_ATOM, &type, &format, &count,
                         &after, &data) == Success &&
      data) {
    if (format == 32) {
      // Xlib hands 32-bit property items over as an array of longs, whatever the width of a long,
      // and Atom has that same size. Reading them as 32-bit integers would be wrong on 64-bit
      // systems.
      const auto* atoms = reinterpret_cast<const Atom*>(data);
      out.assign(atoms, atoms + count);
    }
    XFree(data);
  }
  return out;
}

// The window the window manager reports active; 0 when none reports it.
::Window active_window(Display* display) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  ::Window active = 0;
  const Atom property = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  if (XGetWindowProperty(display, DefaultRootWindow(display), property, 0, 1, False, XA_WINDOW,
                         &type, &format, &count, &after, &data) == Success &&
      data) {
    // A property of another type comes back with a count of 0, so the count is checked before the
    // data is read.
    if (format == 32 && count == 1) active = *reinterpret_cast<const ::Window*>(data);
    XFree(data);
  }
  return active;
}

// Whether an X window is this process's own (by its _NET_WM_PID).
bool own_window(Display* display, ::Window window) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  bool own = false;
  const Atom property = XInternAtom(display, "_NET_WM_PID", False);
  if (XGetWindowProperty(display, window, property, 0, 1, False, XA_CARDINAL, &type, &format,
                         &count, &after, &data) == Success &&
      data) {
    // A window without a process id stays "not own", so it is treated as belonging to another
    // application.
    if (format == 32 && count == 1) {
      own = *reinterpret_cast<const unsigned long*>(data) == static_cast<unsigned long>(getpid());
    }
    XFree(data);
  }
  return own;
}

// False when no window manager announces the hint. The callers then write the property themselves,
// since nobody would act on a message.
bool supports(GdkSurface* surface, const char* hint) {
  GdkX11Screen* screen = gdk_x11_display_get_screen(gdk_surface_get_display(surface));
  return screen && gdk_x11_screen_supports_net_wm_hint(screen, hint);
}

// Keeps the island above other windows: asked of the window manager where one runs,
// otherwise written on the window for one that starts later.
void keep_above(GdkSurface* surface) {
  Display* display = GDK_SURFACE_XDISPLAY(surface);
  const ::Window xid = GDK_SURFACE_XID(surface);
  const Atom state = XInternAtom(display, "_NET_WM_STATE", False);
  const Atom above = XInternAtom(display, "_NET_WM_STATE_ABOVE", False);
  const Atom skip = XInternAtom(display, "_NET_WM_STATE_SKIP_TASKBAR", False);
  // The message changes two states at once, above and skip-taskbar. It goes to the root window
  // with the substructure masks because that is where a window manager listens for such requests.
  if (supports(surface, "_NET_WM_STATE_ABOVE")) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = xid;
    event.xclient.message_type = state;
    event.xclient.format = 32;
    event.xclient.data.l[0] = 1;  // add
    event.xclient.data.l[1] = static_cast<long>(above);
    event.xclient.data.l[2] = static_cast<long>(skip);
    event.xclient.data.l[3] = 1;  // an application asks
    XSendEvent(display, DefaultRootWindow(display), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
  } else {
    // The present atoms are read first because the write below replaces the whole property; states
    // already set on the window would be lost otherwise.
    auto atoms = atoms_of(display, xid, state);
    for (Atom wanted : {above, skip}) {
      if (std::find(atoms.begin(), atoms.end(), wanted) == atoms.end()) atoms.push_back(wanted);
    }
    XChangeProperty(display, xid, state, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(atoms.data()),
                    static_cast<int>(atoms.size()));
  }
  XFlush(display);
}

// Puts the island on every workspace (desktop 0xFFFFFFFF): a meeting under way is shown
// wherever the person is. Asked of the window manager where one runs, otherwise written on
// the window for one that starts later.
void on_every_desktop(GdkSurface* surface) {
  Display* display = GDK_SURFACE_XDISPLAY(surface);
  const ::Window xid = GDK_SURFACE_XID(surface);
  const Atom desktop = XInternAtom(display, "_NET_WM_DESKTOP", False);
  constexpr unsigned long kEveryDesktop = 0xFFFFFFFFUL;
  if (supports(surface, "_NET_WM_DESKTOP")) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = xid;
    event.xclient.message_type = desktop;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(kEveryDesktop);
    event.xclient.data.l[1] = 1;  // an application asks
    XSendEvent(display, DefaultRootWindow(display), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
  } else {
    // Has to be an unsigned long: for format 32 Xlib reads one long per item, so a 32-bit variable
    // would be read past its end on 64-bit systems.
    const unsigned long value = kEveryDesktop;
    XChangeProperty(display, xid, desktop, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&value), 1);
  }
  XFlush(display);
}

// Falls back to the first monitor when X11 names no primary one or the display is not X11. Null
// when no monitor is connected, so callers must check.
GdkMonitor* primary_monitor(GdkDisplay* display) {
  if (GDK_IS_X11_DISPLAY(display)) {
    if (GdkMonitor* primary = gdk_x11_display_get_primary_monitor(display)) return primary;
  }
  GListModel* monitors = gdk_display_get_monitors(display);
  if (g_list_model_get_n_items(monitors) == 0) return nullptr;
  auto* first = GDK_MONITOR(g_list_model_get_item(monitors, 0));
  g_object_unref(first);  // the list keeps it
  return first;
}

// For X11 surfaces only, as it moves the window through Xlib. Without a monitor the window stays
// where it is.
void move_top_centre(GdkSurface* surface, Size size) {
  GdkDisplay* display = gdk_surface_get_display(surface);
  GdkMonitor* monitor = primary_monitor(display);
  if (!monitor) return;
  GdkRectangle geometry{};
  gdk_monitor_get_geometry(monitor, &geometry);
  GdkRectangle work = geometry;
  if (GDK_IS_X11_MONITOR(monitor)) gdk_x11_monitor_get_workarea(monitor, &work);
  const Rect at = place({geometry.x, geometry.y, geometry.width, geometry.height},
                        {work.x, work.y, work.width, work.height}, size);
  // GDK measures in application pixels and Xlib in device pixels: at scale 2 an x of 790 becomes
  // 1580.
  const int scale = gdk_surface_get_scale_factor(surface);
  Display* xdisplay = GDK_SURFACE_XDISPLAY(surface);
  XMoveWindow(xdisplay, GDK_SURFACE_XID(surface), at.x * scale, at.y * scale);
  XFlush(xdisplay);
}

// The rectangle is in the surface's own coordinates. Pointer input outside it goes to whatever
// lies beneath the window.
void apply_region(GdkSurface* surface, const Rect& pill) {
  const cairo_rectangle_int_t rect{pill.x, pill.y, pill.width, pill.height};
  cairo_region_t* region = cairo_region_create_rectangle(&rect);
  gdk_surface_set_input_region(surface, region);
  cairo_region_destroy(region);
}

// GTK sets a window's input region to the whole window again when it lays the window out,
// so the pill is asserted after every frame too (a no-op while it is unchanged).
void set_input_region(GdkSurface* surface, const Rect& pill) {
  auto* wanted = static_cast<Rect*>(g_object_get_data(G_OBJECT(surface), "orvel-island-pill"));
  // The first call for a surface stores the rectangle and connects the frame handler; later calls
  // only change the stored values. The handler reads the rectangle from the surface at each frame
  // and so follows the latest pill.
  if (!wanted) {
    wanted = new Rect(pill);
    // The surface owns the rectangle and deletes it when it goes.
    g_object_set_data_full(G_OBJECT(surface), "orvel-island-pill", wanted,
                           [](gpointer data) { delete static_cast<Rect*>(data); });
    // Bound to the surface's lifetime: GLib drops the handler with the surface, though the frame
    // clock may live longer.
    g_signal_connect_object(gdk_surface_get_frame_clock(surface), "after-paint",
                            G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                              auto* target = GDK_SURFACE(data);
                              if (auto* rect = static_cast<Rect*>(
                                      g_object_get_data(G_OBJECT(target), "orvel-island-pill"))) {
                                apply_region(target, *rect);
                              }
                            }),
                            surface, static_cast<GConnectFlags>(0));
  }
  *wanted = pill;
  apply_region(surface, pill);
}

void prepare(GtkWindow* window) {
  // The mark makes repeated shows of one window skip the set-up; a newly built window carries no
  // mark and is prepared afresh.
  if (g_object_get_data(G_OBJECT(window), "orvel-island")) return;
  g_object_set_data(G_OBJECT(window), "orvel-island", GINT_TO_POINTER(1));
  gtk_window_set_decorated(window, FALSE);
  // A window that cannot be resized takes its size from what its child asks for, which is why
  // Island::apply sets a size request on the child.
  gtk_window_set_resizable(window, FALSE);
  if (GTK_IS_APPLICATION_WINDOW(window)) {
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), FALSE);
  }
  // One provider serves the whole process. Adding one per window would pile up identical styles on
  // the display.
  static GtkCssProvider* css = [] {
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, "window.orvel-island { background: transparent; }",
                                    -1);
    gtk_style_context_add_provider_for_display(gdk_display_get_default(),
                                               GTK_STYLE_PROVIDER(provider),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    return provider;
  }();
  (void)css;
  gtk_widget_add_css_class(GTK_WIDGET(window), "orvel-island");
}

// Carries a std::function through GLib's untyped data pointer. The source's destroy notifier
// deletes it, so it is freed whether the work ran or the source was removed first.
struct Delayed {
  std::function<void()> work;
};

// Always through the main loop: a GLib invoke from another thread runs the work on that
// thread whenever the main context is free at that moment, and GTK must not be touched there.
void queue_main(std::function<void()> work) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        static_cast<Delayed*>(data)->work();
        return G_SOURCE_REMOVE;
      },
      new Delayed{std::move(work)}, [](gpointer data) { delete static_cast<Delayed*>(data); });
}

}  // namespace island_detail

using namespace island_detail;

// Reads the size the page reports in its title. After the prefix, "300.2x40" gives a width of 301
// + 40 = 341 and a height of 40 + 34 = 74; limits of 240 to 720 and 48 to 96 apply.
std::optional<Size> size_from_title(std::string_view title) {
  if (!title.starts_with(kTitlePrefix)) return std::nullopt;
  title.remove_prefix(kTitlePrefix.size());
  const auto cut = title.find('x');
  if (cut == std::string_view::npos) return std::nullopt;
  const auto width = positive(title.substr(0, cut));
  // Only the first "x" separates, so "300x40x2" leaves "40x2" as the height and is refused.
  const auto height = positive(title.substr(cut + 1));
  if (!width || !height) return std::nullopt;
  return Size{fitted(*width, 40, 240, 720), fitted(*height, 34, 48, 96)};
}

// Centred on the whole monitor but placed below the top of the work area, so a panel there is not
// covered. On a monitor at 0 with width 1920, a width of 341 gives 789.5, rounded to x = 790.
Rect place(const Rect& monitor, const Rect& workarea, Size size) {
  const int x = static_cast<int>(std::lround(monitor.x + (monitor.width - size.width) / 2.0));
  return {x, workarea.y + kTopGap, size.width, size.height};
}

// Until the page has reported a size the whole window takes clicks, as the pill's real extent is
// not known yet. Afterwards the insets are cut off, and a window smaller than them gives an empty
// rectangle, not a negative one.
Rect pill(Size size, bool measured) {
  if (!measured) return {0, 0, size.width, size.height};
  return {kPillInsetX, 0, std::max(0, size.width - 2 * kPillInsetX),
          std::max(0, size.height - kPillInsetBottom)};
}

Island::Island(Windows windows, After after)
    : windows_(std::move(windows)), after_(std::move(after)) {
  if (!after_) {
    // The default timer fires on the GLib main loop. It is used only when the caller passed no
    // After of its own.
    after_ = [](std::chrono::milliseconds delay, std::function<void()> work) {
      g_timeout_add_full(
          G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
          [](gpointer data) -> gboolean {
            static_cast<Delayed*>(data)->work();
            return G_SOURCE_REMOVE;
          },
          new Delayed{std::move(work)}, [](gpointer data) { delete static_cast<Delayed*>(data); });
    };
  }
}

// Returns a copy under the lock, so it must not be called while measured_mutex_ is held.
std::optional<Size> Island::measured() const {
  std::lock_guard lock(measured_mutex_);
  return measured_;
}

// Needs an Island owned by a shared_ptr: the callbacks hold weak references from weak_from_this,
// and without an owner no later change would be acted on.
void Island::follow(base::WatchReceiver<std::optional<runtime::meeting::MeetingReminder>> feed) {
  feed_.emplace(std::move(feed));
  wait_feed();
}

// Applies the feed's present state, then asks to be told of the next change. Each notification
// leads back here through the main loop, which reads the feed again and registers anew.
void Island::wait_feed() {
  while (feed_) {
    schedule(feed_->borrow().has_value());
    std::weak_ptr<Island> weak = weak_from_this();
    // True means the feed changed between the read above and this registration. Going round again
    // reads that change, which would otherwise be missed.
    const bool waiting = feed_->notify_when_changed([weak] {
      queue_main([weak] {
        if (auto self = weak.lock()) self->wait_feed();
      });
    });
    if (waiting) continue;  // a change came meanwhile
    return;
  }
}

// Turns a wish to show or hide into one step on the main thread, at once when already there and
// queued otherwise.
void Island::schedule(bool show) {
  // The new number makes delayed work of earlier steps stale, even before this step itself has
  // run.
  const std::uint64_t generation = ++generation_;
  if (on_main_thread()) {
    step(show, generation);
    return;
  }
  std::weak_ptr<Island> weak = weak_from_this();
  queue_main([weak, show, generation] {
    if (auto self = weak.lock()) self->step(show, generation);
  });
}

// Runs work after the delay unless the island is gone or a newer step was scheduled. If a hide
// takes number 5 and a show follows as 6, the destroy planned by the hide finds 6 instead of 5 and
// leaves the window alone.
void Island::later(std::chrono::milliseconds delay, std::uint64_t generation,
                   std::function<void(Island&)> work) {
  std::weak_ptr<Island> weak = weak_from_this();
  after_(delay, [weak, generation, work = std::move(work)] {
    auto self = weak.lock();
    // A newer show or hide made this work stale.
    if (!self || self->generation_ != generation) return;
    work(*self);
  });
}

// A hide conceals the window at once but destroys it only after a delay, so a reminder that
// returns soon finds the same window again. A show reuses the existing window or builds a hidden
// one, then presents it.
void Island::step(bool show, std::uint64_t generation) {
  GtkWindow* window = windows_.find ? windows_.find() : nullptr;
  if (!show) {
    if (!window) return;
    if (conceal(window)) {
      // Focus is handed back only if the island held it. Reading main_forward_ also clears it, so
      // it counts for this one hide.
      later(kFocusBackAfter, generation,
            [](Island& self) { self.return_focus(self.main_forward_.exchange(false)); });
    }
    later(kDestroyAfter, generation, [](Island& self) {
      if (!self.windows_.destroy || !self.windows_.destroy()) {
        log::debug(kIslandLog, "idle meeting island not destroyed",
                   {{"error", "no meeting window"}});
      }
    });
    return;
  }
  if (!window && windows_.build_hidden) window = windows_.build_hidden();
  if (!window) {
    log::warn(kIslandLog, "meeting island window not built", {{"error", "window not built"}});
    return;
  }
  // Watched before the page is told to refresh, so the handler is in place when the page answers
  // with a new title.
  watch_title(window);
  if (!windows_.tell_refresh || !windows_.tell_refresh()) {
    log::debug(kIslandLog, "meeting island not told to refresh", {{"error", "no page"}});
  }
  // Forgets a value left from an earlier round, which would otherwise stop the next hide from
  // giving the focus back.
  main_forward_ = false;
  present(window, measured().value_or(kDefaultSize));
}

// Listens to the child's title, through which the page reports its size. The mark on the child
// keeps repeated shows from connecting twice.
void Island::watch_title(GtkWindow* window) {
  GtkWidget* child = gtk_window_get_child(window);
  if (!child || g_object_get_data(G_OBJECT(child), "orvel-island-title")) return;
  // Not every widget has a title property; connecting and reading it on one without would only
  // produce GLib warnings.
  if (!g_object_class_find_property(G_OBJECT_GET_CLASS(child), "title")) return;
  g_object_set_data(G_OBJECT(child), "orvel-island-title", GINT_TO_POINTER(1));
  // The handler owns this heap copy and deletes it on disconnect. Being weak, it does not keep the
  // island alive for as long as the widget.
  auto* weak = new std::weak_ptr<Island>(weak_from_this());
  g_signal_connect_data(
      child, "notify::title", G_CALLBACK(+[](GObject* object, GParamSpec*, gpointer data) {
        auto self = static_cast<std::weak_ptr<Island>*>(data)->lock();
        if (!self) return;
        gchar* title = nullptr;
        // g_object_get returns a copy of the string, or null when there is no title, so it is
        // tested and then freed.
        g_object_get(object, "title", &title, nullptr);
        if (title) self->fit(title);
        g_free(title);
      }),
      weak, [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<Island>*>(data); },
      static_cast<GConnectFlags>(0));
}

// Remembers a newly reported size and applies it if the island is visible. A title that is no size
// report, or repeats the last size, changes nothing.
void Island::fit(std::string_view title) {
  const auto size = size_from_title(title);
  if (!size) return;
  {
    // The lock must end with this block: the resize below can reach apply, which takes the same
    // mutex through measured().
    std::lock_guard lock(measured_mutex_);
    if (measured_ == size) return;
    measured_ = size;
  }
  std::weak_ptr<Island> weak = weak_from_this();
  auto resize = [weak, size = *size] {
    auto self = weak.lock();
    if (!self) return;
    GtkWindow* window = self->windows_.find ? self->windows_.find() : nullptr;
    // A hidden island is not resized now; present picks up the remembered size at the next show.
    if (window && gtk_widget_get_visible(GTK_WIDGET(window))) self->apply(window, size);
  };
  if (on_main_thread()) {
    resize();
  } else {
    queue_main(std::move(resize));
  }
}

// Sets the size on the GTK side and, on X11, on the native window too, then renews the clickable
// area. Before the window is realised there is no surface, and only the GTK part is done.
void Island::apply(GtkWindow* window, Size size) {
  if (GtkWidget* child = gtk_window_get_child(window)) {
    gtk_widget_set_size_request(child, size.width, size.height);
  }
  gtk_window_set_default_size(window, size.width, size.height);
  GdkSurface* surface = surface_of(window);
  if (!surface) return;
  if (GDK_IS_X11_SURFACE(surface)) {
    Display* display = GDK_SURFACE_XDISPLAY(surface);
    const int scale = gdk_surface_get_scale_factor(surface);
    XResizeWindow(display, GDK_SURFACE_XID(surface), static_cast<unsigned>(size.width * scale),
                  static_cast<unsigned>(size.height * scale));
    // Moved after every resize, because the centred x depends on the width.
    move_top_centre(surface, size);
  }
  set_input_region(surface, pill(size, measured().has_value()));
}

void Island::present(GtkWindow* window, Size size) {
  prepare(window);
  // Creates the surface without mapping it, so the hints below are in place before the window
  // manager first sees the window.
  gtk_widget_realize(GTK_WIDGET(window));
  GdkSurface* surface = surface_of(window);
  if (!surface) {
    log::warn(kIslandLog, "meeting island not shown", {{"error", "no native surface"}});
    return;
  }
  const bool x11 = GDK_IS_X11_SURFACE(surface);
  if (x11) {
    Display* display = GDK_SURFACE_XDISPLAY(surface);
    const ::Window active = active_window(display);
    // Only another application's window is worth handing the focus back to.
    if (active != 0 && !own_window(display, active)) remembered_ = active;
    gdk_x11_surface_set_skip_taskbar_hint(surface, TRUE);
    gdk_x11_surface_set_skip_pager_hint(surface, TRUE);
    // A user time of 0 asks the window manager not to focus the window when it maps.
    gdk_x11_surface_set_user_time(surface, 0);
  }
  const bool was_visible = gtk_widget_get_visible(GTK_WIDGET(window));
  // Shown, not presented: presenting would ask for the focus.
  gtk_widget_set_visible(GTK_WIDGET(window), TRUE);
  if (x11) {
    // Sent once the window is shown, because window managers act on such messages for windows they
    // already manage.
    keep_above(surface);
    on_every_desktop(surface);
  }
  apply(window, size);
  log::debug(kIslandLog, "meeting island ordered front", {{"visible", was_visible}, {"x11", x11}});
}

bool Island::conceal(GtkWindow* window) {
  // Read before hiding, since a hidden window is no longer active.
  const bool had_focus = gtk_window_is_active(window) != 0;
  gtk_widget_set_visible(GTK_WIDGET(window), FALSE);
  // Without the focus there is nothing to give back, so the remembered window must not be
  // activated later.
  if (!had_focus) remembered_ = 0;
  return had_focus;
}

void Island::return_focus(bool main_forward) {
  // Taking the value clears it, so one remembered window is activated at most once, even when a
  // check below ends the attempt.
  const ::Window remembered = remembered_.exchange(0);
  if (remembered == 0 || main_forward) return;
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  GdkX11Screen* screen = gdk_x11_display_get_screen(display);
  if (!screen || !gdk_x11_screen_supports_net_wm_hint(screen, "_NET_ACTIVE_WINDOW")) return;
  Display* xdisplay = gdk_x11_display_get_xdisplay(display);
  // Only while this application still holds the focus: the user may have moved on.
  ::Window focused = 0;
  int revert = 0;
  XGetInputFocus(xdisplay, &focused, &revert);
  const ::Window active = active_window(xdisplay);
  if (active == remembered) return;
  // No focused window, or focus that merely follows the pointer, means no other application has
  // claimed it. Otherwise the active window must be one of our toplevels.
  bool ours = focused == None || focused == PointerRoot;
  GListModel* toplevels = gtk_window_get_toplevels();
  for (guint i = 0; !ours && i < g_list_model_get_n_items(toplevels); ++i) {
    // Each item comes with a reference of its own, released at the end of the pass. A toplevel
    // that was never realised has no surface and is skipped.
    auto* window = GTK_WINDOW(g_list_model_get_item(toplevels, i));
    GdkSurface* surface = surface_of(window);
    if (surface && GDK_IS_X11_SURFACE(surface) && GDK_SURFACE_XID(surface) == active) ours = true;
    g_object_unref(window);
  }
  if (!ours) return;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = remembered;
  event.xclient.message_type = XInternAtom(xdisplay, "_NET_ACTIVE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = 1;  // an application asks
  // The time of the last user action lets the window manager judge the request; one without it may
  // be refused as focus stealing.
  event.xclient.data.l[1] = static_cast<long>(gdk_x11_display_get_user_time(display));
  XSendEvent(xdisplay, DefaultRootWindow(xdisplay), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(xdisplay);
}

// The caller must keep the returned pointer: feed, timer and title callbacks hold only weak
// references, so dropping it ends the island's work. Null in background mode or when the context
// has no meeting reminders.
std::shared_ptr<Island> spawn(const kernel::Ctx& ctx, Windows windows) {
  if (background_mode()) {
    log::info(kIslandLog, "background mode: meeting island off");
    return nullptr;
  }
  auto reminders = ctx.get<runtime::meeting::MeetingReminders>();
  if (!reminders) return nullptr;
  auto island = std::make_shared<Island>(std::move(windows));
  // Follows only after make_shared has taken ownership, as weak_from_this gives nothing inside the
  // constructor. A reminder already present is acted on straight away.
  island->follow(reminders->subscribe());
  return island;
}

}  // namespace orvel::desktop::island
