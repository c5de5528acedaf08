// Notifications through org.freedesktop.Notifications, and the choice of the notifier.
#include "notify.h"

#include <gio/gio.h>
#include <pthread.h>

#include <array>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "orvel/base/html_escape.h"
#include "orvel/base/log.h"
#include "orvel/runtime/notify.h"
#include "state.h"

namespace orvel::desktop {
namespace notify {
namespace {

// Serves as the bus name and as the interface name in the calls below.
constexpr const char* kServer = "org.freedesktop.Notifications";
constexpr const char* kServerPath = "/org/freedesktop/Notifications";
constexpr const char* kAppName = "orvel";
constexpr const char* kSound = "message-new-instant";
constexpr gint kCallTimeoutMs = 5000;
// Notifications whose clicks are still answered; the oldest are forgotten first.
constexpr std::size_t kRemembered = 512;

struct Button {
  std::string_view word;
  std::string_view english;
  std::string_view russian;
};
// The words are also the action keys that action_word accepts back from the server. The first row
// is the fallback of button_title, so its place matters.
constexpr std::array<Button, 3> kButtons = {{
    {"open", "Open", "Открыть"},
    {"review", "Review", "Проверить"},
    {"copy_code", "Copy code", "Скопировать код"},
}};

// Returns a floating value, which the D-Bus call it is passed to takes over; the callers therefore
// do not release it. Without a level the hints stay an empty dictionary.
GVariant* notify_args(const std::string& title, const std::string& body, guint32 replaces,
                      const std::vector<std::string>& actions, std::optional<std::uint8_t> level) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  for (const auto& a : actions) g_variant_builder_add(&list, "s", a.c_str());
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // The fallback passes title and body alone; the system notifier also asks for the
  // desktop's sound of a new message.
  if (level) {
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(urgency(*level)));
    g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string(kSound));
  }
  return g_variant_new("(susssasa{sv}i)", kAppName, replaces, "", title.c_str(), body.c_str(),
                       &list, &hints, -1);
}

// Takes over the error and frees it, so the caller must not use it afterwards. The message is
// copied first; null gives "unknown error".
std::string error_text(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// What a server offers that changes what is sent: buttons, and markup in the body.
struct Capabilities {
  bool actions = false;
  bool markup = false;
};

// A failed call gives the defaults, both false: no buttons are sent and the body goes out
// unescaped.
Capabilities read_capabilities(GDBusConnection* bus) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kServer, kServerPath, kServer, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (!reply) {
    log::debug(kLog, "notification capabilities not read", {{"error", error_text(error)}});
    return {};
  }
  Capabilities found;
  GVariantIter* iter = nullptr;
  g_variant_get(reply, "(as)", &iter);
  const gchar* capability = nullptr;
  // "&s" borrows each string from the reply, so the reply may be released only after the loop.
  while (g_variant_iter_next(iter, "&s", &capability)) {
    const std::string_view name(capability);
    if (name == "actions") found.actions = true;
    if (name == "body-markup") found.markup = true;
  }
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  return found;
}

// A server that reads markup in the body would take a subject's "<" or "&" as markup
// (links, styling, dropped text); escaped, the body shows as written.
std::string shown_body(const Capabilities& offered, const std::string& body) {
  if (!offered.markup) return body;
  std::string escaped;
  base::append_html_escaped(escaped, body, base::HtmlEscape::kText);
  return escaped;
}

}  // namespace

// An unknown word gets the title of the first button, "Open" or "Открыть".
std::string_view button_title(std::string_view word, bool russian) {
  for (const auto& b : kButtons) {
    if (b.word == word) return russian ? b.russian : b.english;
  }
  return russian ? kButtons[0].russian : kButtons[0].english;
}

// A click on the notification itself arrives as "default" and counts as "open". A key outside the
// button table gives none, and signal() then routes nothing.
std::optional<std::string> action_word(std::string_view key) {
  if (key == "default") return std::string("open");
  for (const auto& b : kButtons) {
    if (b.word == key) return std::string(key);
  }
  return std::nullopt;
}

// Levels 0, 1 and 2 pass unchanged and anything higher becomes 2, so a level of 3 is sent as 2.
std::uint8_t urgency(std::uint8_t interruption_level) {
  return interruption_level > 2 ? 2 : interruption_level;
}

// Asks first whether a server is running, then whether the bus could start one on demand. A failed
// call counts as a no to its question, and without a session bus the answer is false at once. The
// calls block, each for up to kCallTimeoutMs.
bool available() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  bool found = false;
  GVariant* owned = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kServer), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
      nullptr, nullptr);
  if (owned) {
    gboolean has = FALSE;
    g_variant_get(owned, "(b)", &has);
    found = has != 0;
    g_variant_unref(owned);
  }
  if (!found) {
    GVariant* names = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, nullptr, nullptr);
    if (names) {
      GVariantIter* iter = nullptr;
      g_variant_get(names, "(as)", &iter);
      const gchar* name = nullptr;
      while (g_variant_iter_next(iter, "&s", &name)) {
        if (std::string_view(name) == kServer) found = true;
      }
      g_variant_iter_free(iter);
      g_variant_unref(names);
    }
  }
  g_object_unref(bus);
  return found;
}

// ---- the system notifier ---------------------------------------------------------------

struct SystemNotifier::Impl {
  // Carries its own copy of the notification, because the caller's may be gone by the time the bus
  // thread gets to it.
  struct Job {
    Impl* impl;
    kernel::Notification notification;
  };

  // This and the bus, context and loop are set in install() before the thread starts, so the
  // thread reads them without a lock.
  bool russian = false;
  GDBusConnection* bus = nullptr;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;

  // The bus thread's own: the server's unique name, what it offers, and the
  // server's ids of what this process sent.
  std::string owner;
  // Empty until first needed and again after the server changes, since another server may offer
  // other things.
  std::optional<Capabilities> capabilities;
  // Server id to the identifier of the notification, used to answer a click. sent_order holds the
  // same ids, oldest first, and the two must change together.
  std::map<guint32, std::string> sent;
  std::deque<guint32> sent_order;
  // The reverse way, identifier to current server id, so that a repeated identifier replaces what
  // is on screen.
  std::map<std::string, guint32> live;
  guint watch = 0;
  guint subscription = 0;

  // Guards handler and outcome, which other threads may set while the bus thread reads them. Where
  // both mutexes are needed, queue_mutex is taken first; the opposite order could deadlock.
  std::mutex handler_mutex;
  std::shared_ptr<kernel::NotificationActionHandler> handler;
  std::shared_ptr<kernel::NotificationOutcomeHandler> outcome;
  std::mutex queue_mutex;
  // Clicks that came before a handler was set, as pairs of identifier and action word.
  std::deque<std::pair<std::string, std::string>> queue;

  // The null checks matter when install() gives up for want of a bus, before context and loop
  // exist.
  ~Impl() {
    if (loop) g_main_loop_unref(loop);
    if (context) g_main_context_unref(context);
    if (bus) g_object_unref(bus);
  }

  void run(std::promise<void>& ready) {
    pthread_setname_np(pthread_self(), "orvel-notify");
    // Must come before the subscription and the watch: GDBus delivers their callbacks to the
    // context that is the thread's default when they are set up. This keeps the callbacks on this
    // thread, which is why the server state needs no lock.
    g_main_context_push_thread_default(context);
    // No sender is given, so signals from any peer arrive here and signal() has to compare the
    // sender with owner.
    subscription =
        g_dbus_connection_signal_subscribe(bus, nullptr, kServer, nullptr, kServerPath, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
    watch = g_bus_watch_name_on_connection(bus, kServer, G_BUS_NAME_WATCHER_FLAGS_NONE, on_appeared,
                                           on_vanished, this, nullptr);
    // Ready once the loop runs, so that a quit from now on is never missed.
    GSource* started = g_idle_source_new();
    g_source_set_callback(
        started,
        [](gpointer promise) -> gboolean {
          static_cast<std::promise<void>*>(promise)->set_value();
          return G_SOURCE_REMOVE;
        },
        &ready, nullptr);
    g_source_attach(started, context);
    g_source_unref(started);
    // Blocks until the destructor of SystemNotifier quits the loop; the steps after it undo the
    // setup on the same thread.
    g_main_loop_run(loop);
    g_bus_unwatch_name(watch);
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    g_main_context_pop_thread_default(context);
  }

  void reset_server(std::string name) {
    if (name == owner) return;
    // The first answer of the watch only names the server; a server that went or changed
    // takes its ids along.
    const bool changed = !owner.empty() || name.empty();
    // From "" to ":1.5" only the name is stored, so ids recorded before the watch first answered
    // survive. From ":1.5" to "" or to ":1.9" everything is cleared, because another server may
    // hand out the same numbers for other notifications.
    owner = std::move(name);
    if (!changed) return;
    capabilities.reset();
    sent.clear();
    sent_order.clear();
    live.clear();
  }

  static void on_appeared(GDBusConnection*, const gchar*, const gchar* name_owner, gpointer data) {
    static_cast<Impl*>(data)->reset_server(name_owner ? name_owner : "");
  }
  static void on_vanished(GDBusConnection*, const gchar*, gpointer data) {
    static_cast<Impl*>(data)->reset_server("");
  }

  static void on_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                        const gchar* signal, GVariant* parameters, gpointer data) {
    static_cast<Impl*>(data)->signal(sender ? sender : "", signal ? signal : "", parameters);
  }

  void signal(std::string_view sender, std::string_view name, GVariant* parameters) {
    // Any peer can send a signal of this interface; only the server's own count.
    if (owner.empty() || sender != owner) {
      log::debug(kLog, "notification signal ignored", {{"reason", "sender"}});
      return;
    }
    // The type is checked before unpacking because g_variant_get requires a value that matches its
    // format, and the sender decides what it puts in the signal.
    if (name == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
      guint32 id = 0;
      const gchar* key = nullptr;
      g_variant_get(parameters, "(u&s)", &id, &key);
      // The signal also reports clicks on other programs' notifications; an id missing from sent
      // is not one of ours, or has been forgotten.
      auto found = sent.find(id);
      if (found == sent.end()) {
        log::debug(kLog, "notification signal ignored", {{"reason", "not ours"}});
        return;
      }
      if (auto word = action_word(key)) route(found->second, std::move(*word));
    } else if (name == "NotificationClosed" &&
               g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
      // A dismissal is no answer; the server's id is spent.
      guint32 id = 0;
      guint32 reason = 0;
      g_variant_get(parameters, "(uu)", &id, &reason);
      forget(id);
    }
  }

  // Does nothing for an unknown id, so closing another program's notification has no effect here.
  void forget(guint32 id) {
    auto found = sent.find(id);
    if (found == sent.end()) return;
    // The live entry goes only while it still names this id, so an identifier that has moved on to
    // a newer id keeps it. This reads found->second and so has to run before the entry in sent is
    // erased.
    if (auto l = live.find(found->second); l != live.end() && l->second == id) live.erase(l);
    sent.erase(found);
    std::erase(sent_order, id);
  }

  // If "m1" was shown as 7 and now comes back as 9, 7 is forgotten first and only 9 answers for
  // "m1". If the server reuses 7, the entry stays.
  void remember(guint32 id, const std::string& identifier) {
    if (auto l = live.find(identifier); l != live.end() && l->second != id) forget(l->second);
    // An id already known is not queued again, so each stands in sent_order once and forget()
    // removes it completely. The loop below relies on that to shrink the list and end.
    if (!sent.contains(id)) sent_order.push_back(id);
    sent.insert_or_assign(id, identifier);
    live.insert_or_assign(identifier, id);
    while (sent_order.size() > kRemembered) forget(sent_order.front());
  }

  // Hands a click to the handler, or keeps it until on_action sets one.
  void route(std::string identifier, std::string word) {
    std::shared_ptr<kernel::NotificationActionHandler> current;
    {
      // Held across both the look at the handler and the queueing. Otherwise on_action could set
      // its handler and empty the queue in between, and this click would be left waiting.
      std::lock_guard lock(queue_mutex);
      {
        std::lock_guard held(handler_mutex);
        current = handler;
      }
      if (!current) {
        // Once kMaxPending clicks wait, further ones are dropped and the earlier ones kept.
        if (queue.size() < kMaxPending) queue.emplace_back(std::move(identifier), std::move(word));
        return;
      }
    }
    (*current)(identifier, word);
  }

  // What the server offers, read once per server.
  Capabilities server_capabilities() {
    if (!capabilities) capabilities = read_capabilities(bus);
    return *capabilities;
  }

  // Shows the notification and tells the outcome handler, if any, what became of it.
  void deliver(const kernel::Notification& n) {
    // Runs on the bus thread. The outcome handler is copied under the lock and called outside it,
    // so it may itself call on_outcome, and the copy keeps it alive if it is replaced meanwhile.
    auto shown = show(n);
    std::shared_ptr<kernel::NotificationOutcomeHandler> told;
    {
      std::lock_guard held(handler_mutex);
      told = outcome;
    }
    if (told) (*told)(n, shown);
  }

  std::expected<void, kernel::ApiError> show(const kernel::Notification& n) {
    const Capabilities offered = server_capabilities();
    std::vector<std::string> pairs;
    // Buttons only where the server shows them; "default" answers a click on the
    // notification itself.
    if (offered.actions) {
      // The list is flat, key then title. With one action "copy_code" in English it reads
      // "default", "Open", "copy_code", "Copy code".
      pairs.emplace_back("default");
      pairs.emplace_back(button_title("open", russian));
      for (const auto& action : n.actions) {
        pairs.push_back(action.identifier);
        pairs.emplace_back(button_title(action.identifier, russian));
      }
    }
    guint32 replaces = 0;
    // With "m1" live as 7 the server is asked to replace 7; an identifier that is not live sends
    // 0, for a new notification.
    if (auto l = live.find(n.identifier); l != live.end()) replaces = l->second;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kServer, kServerPath, kServer, "Notify",
        notify_args(n.title, shown_body(offered, n.body), replaces, pairs, n.interruption_level),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    // Nothing is remembered on failure, and an earlier notification under the same identifier
    // keeps its entry.
    if (!reply) {
      log::warn(kLog, "notification request failed", {{"error", error_text(error)}});
      return std::unexpected(
          kernel::ApiError(kernel::ErrorCode::kInternal, std::string("notification failed")));
    }
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    remember(id, n.identifier);
    return {};
  }
};

SystemNotifier::SystemNotifier(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

SystemNotifier::~SystemNotifier() {
  // The loop has to be told to end before the join, which would otherwise wait forever.
  g_main_loop_quit(impl_->loop);
  // The last owner may let go inside a click handler, on the bus thread itself; the thread
  // then keeps the state until its loop has ended.
  if (impl_->thread.get_id() == std::this_thread::get_id()) {
    impl_->thread.detach();
  } else if (impl_->thread.joinable()) {
    impl_->thread.join();
  }
}

std::shared_ptr<SystemNotifier> SystemNotifier::install(bool russian) {
  auto impl = std::make_shared<Impl>();
  impl->russian = russian;
  impl->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!impl->bus) return nullptr;
  impl->context = g_main_context_new();
  impl->loop = g_main_loop_new(impl->context, FALSE);
  std::promise<void> ready;
  auto started = ready.get_future();
  // The thread holds its own share of impl, which keeps the state alive after a detach. `ready` is
  // a local of this function, so the wait below must stay.
  impl->thread = std::thread([impl, &ready] { impl->run(ready); });
  started.wait();
  return std::shared_ptr<SystemNotifier>(new SystemNotifier(std::move(impl)));
}

std::expected<void, kernel::ApiError> SystemNotifier::notify(
    const kernel::Notification& notification) {
  auto* job = new Impl::Job{impl_.get(), notification};
  // Called from another thread, this queues the job for the bus thread. Called on the bus thread,
  // as from a click handler, GLib runs it at once, so the notification is sent before notify()
  // returns. The last callback frees the job.
  g_main_context_invoke_full(
      impl_->context, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* j = static_cast<Impl::Job*>(data);
        j->impl->deliver(j->notification);
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<Impl::Job*>(data); });
  // Success here does not mean that the notification was shown; a failure reaches the outcome
  // handler alone.
  return {};
}

bool SystemNotifier::on_outcome(kernel::NotificationOutcomeHandler handler) {
  auto shared = std::make_shared<kernel::NotificationOutcomeHandler>(std::move(handler));
  std::lock_guard held(impl_->handler_mutex);
  impl_->outcome = std::move(shared);
  return true;
}

void SystemNotifier::on_action(kernel::NotificationActionHandler handler) {
  auto shared = std::make_shared<kernel::NotificationActionHandler>(std::move(handler));
  std::deque<std::pair<std::string, std::string>> waiting;
  {
    // Takes the locks in the same order as route(). Setting the handler and emptying the queue
    // under one hold means that a click is either in `waiting` or sees the new handler.
    std::lock_guard lock(impl_->queue_mutex);
    {
      std::lock_guard held(impl_->handler_mutex);
      impl_->handler = shared;
    }
    waiting.swap(impl_->queue);
  }
  // Replays the waiting clicks in the order they came, on the calling thread and with both locks
  // released, so the handler may call back into the notifier.
  for (const auto& [identifier, word] : waiting) (*shared)(identifier, word);
}

// ---- the silent and the fallback notifier ------------------------------------------------

std::expected<void, kernel::ApiError> SilentNotifier::notify(
    const kernel::Notification& notification) {
  // Only the kind is logged, not the title or body, and the caller gets success.
  log::debug(kLog, "background mode: notification not shown",
             {{"kind", runtime::notify::kind_key(notification.kind)}});
  return {};
}

void SilentNotifier::on_action(kernel::NotificationActionHandler) {}

std::expected<void, kernel::ApiError> PluginNotifier::notify(
    const kernel::Notification& notification) {
  // Connects and reads the capabilities anew for each notification and keeps no ids, so nothing is
  // replaced and clicks are not followed. The calls block the calling thread.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  std::string failure = "no session bus";
  if (bus) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kServer, kServerPath, kServer, "Notify",
        notify_args(notification.title, shown_body(read_capabilities(bus), notification.body), 0,
                    {}, std::nullopt),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    // The reply holds its own reference and does not need the connection any more, so the bus can
    // go before the reply is looked at.
    g_object_unref(bus);
    if (reply) {
      g_variant_unref(reply);
      return {};
    }
    failure = error_text(error);
  }
  log::warn(kLog, "notification failed", {{"error", failure}});
  return std::unexpected(
      kernel::ApiError(kernel::ErrorCode::kInternal, std::string("notification failed")));
}

void PluginNotifier::on_action(kernel::NotificationActionHandler) {}

}  // namespace notify

namespace notifier {

std::shared_ptr<kernel::Notifier> create_for(bool background, bool russian) {
  // Decided first, so background mode does not touch the bus.
  if (background) return std::make_shared<notify::SilentNotifier>();
  if (notify::available()) {
    // install() can still return null when the session bus cannot be reached; control then falls
    // through to the fallback below.
    if (auto system = notify::SystemNotifier::install(russian)) return system;
  }
  log::info(notify::kLog, "notifications: plugin fallback (no notification server)");
  return std::make_shared<notify::PluginNotifier>();
}

std::shared_ptr<kernel::Notifier> create(bool russian) {
  return create_for(background_mode(), russian);
}

}  // namespace notifier
}  // namespace orvel::desktop
