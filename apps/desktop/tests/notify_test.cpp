// System notifications and the status-bar icon against orvel-fake-desktop's recording
// notification server and status-notifier watcher, on a private session bus under Xvfb.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>

#include <gio/gio.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "notify.h"
#include "orvel/runtime/notify.h"
#include "orvel/testing/log_capture.h"
#include "orvel/testing/recording_shell.h"
#include "tray.h"
#include "x_session.h"

namespace orvel::desktop {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::Pair;

class Peer : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("GSETTINGS_BACKEND", "memory", 1);
    session_ = std::make_unique<XSession>();
    if (!session_->up()) return;
    peer_ = start_daemon(ORVEL_FAKE_DESKTOP, {});
    up_ = peer_->read_line(10s) == "ready";
  }
  void TearDown() override {
    tray::remove();
    peer_.reset();
    session_.reset();
  }
  static bool up() { return up_; }

 private:
  std::unique_ptr<XSession> session_;
  std::unique_ptr<Daemon> peer_;
  static inline bool up_ = false;
};

const auto* const kPeer = ::testing::AddGlobalTestEnvironment(new Peer);

// Runs the main context until `done` or five seconds; whether `done` came true.
bool pump_until(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Calls the fake desktop and waits for its answer while this thread's main context runs, so
// that the peer may call back into objects this process exports meanwhile.
GVariant* peer_call(const char* interface, const char* method, GVariant* args = nullptr) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  struct Wait {
    bool done = false;
    GVariant* reply = nullptr;
  } wait;
  g_dbus_connection_call(
      bus, "org.orvel.FakeDesktop", "/org/orvel/FakeDesktop", interface, method, args, nullptr,
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        w->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        w->done = true;
      },
      &wait);
  // The call's own timeout ends the wait, never the pump's: giving up earlier under load
  // left a null answer (and a callback aimed at this frame) while the reply was still coming.
  while (!wait.done) g_main_context_iteration(nullptr, TRUE);
  g_object_unref(bus);
  return wait.reply;
}

Json peer_json(const char* interface, const char* method) {
  GVariant* reply = peer_call(interface, method);
  Json out;
  if (reply && g_variant_is_of_type(reply, G_VARIANT_TYPE("(s)"))) {
    const gchar* text = nullptr;
    g_variant_get(reply, "(&s)", &text);
    out = Json::parse(text);
  }
  if (reply) g_variant_unref(reply);
  return out;
}

void peer_do(const char* interface, const char* method, GVariant* args) {
  if (GVariant* reply = peer_call(interface, method, args)) g_variant_unref(reply);
}

constexpr const char* kControl = "org.orvel.FakeDesktop";
constexpr const char* kNotifications = "org.orvel.FakeDesktop.Notifications";
constexpr const char* kTray = "org.orvel.FakeDesktop.Tray";

Json records_where(std::string_view key, std::string_view value) {
  Json out = Json::array();
  for (const auto& r : peer_json(kControl, "Records")) {
    if (r.value(std::string(key), "") == value) out.push_back(r);
  }
  return out;
}
Json notifies() { return records_where("call", "Notify"); }

void set_capabilities(const std::vector<const char*>& capabilities) {
  GVariantBuilder caps;
  g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
  for (const char* capability : capabilities) g_variant_builder_add(&caps, "s", capability);
  peer_do(kNotifications, "SetCapabilities", g_variant_new("(as)", &caps));
}

void set_actions(bool on) {
  if (on) {
    set_capabilities({"body", "actions"});
  } else {
    set_capabilities({"body"});
  }
}

// The server sends a signal about its notification `id` (or a stranger does, `foreign`).
void server_signal(const std::string& what, std::uint32_t id, const std::string& key,
                   bool foreign = false) {
  peer_do(kNotifications, "Signal",
          g_variant_new("(susb)", what.c_str(), id, key.c_str(), foreign ? TRUE : FALSE));
}

// Waits for the next Notify the server records; its record.
std::optional<Json> next_notify(std::size_t before) {
  Json found;
  if (!pump_until([&] {
        found = notifies();
        return found.size() > before;
      })) {
    return std::nullopt;
  }
  return found[before];
}

// Shows `n` through a notifier installed for it; the server's record of it.
std::optional<Json> shown_by_new_notifier(bool russian, const kernel::Notification& n) {
  auto notifier = notify::SystemNotifier::install(russian);
  const std::size_t before = notifies().size();
  if (!notifier || !notifier->notify(n).has_value()) return std::nullopt;
  return next_notify(before);
}

kernel::Notification notification(std::string identifier) {
  kernel::Notification n;
  n.identifier = std::move(identifier);
  n.title = "Reply received";
  n.body = "Anna — Lunch";
  n.kind = contract::enums::NotificationKind::kTrackReply;
  return n;
}

// The handler's calls, from the notifier's thread.
struct Answers {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> got;
  kernel::NotificationActionHandler handler() {
    return [this](const std::string& id, const std::string& word) {
      std::lock_guard lock(mutex);
      got.emplace_back(id, word);
    };
  }
  std::vector<std::pair<std::string, std::string>> now() {
    std::lock_guard lock(mutex);
    return got;
  }
};

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Peer::up()) GTEST_SKIP() << "no X server, bus or fake desktop";
    peer_do(kControl, "Clear", nullptr);
    set_actions(true);
  }
};

TEST_F(NotifyTest, ServerGetsTitleBodyUrgencyAndButtonsItOffers) {
  struct Case {
    const char* name;
    bool server_actions;
    bool russian;
    std::vector<std::string> words;
    std::uint8_t level;
    Json actions;
    int urgency;
  };
  const std::vector<Case> cases = {
      {"buttons after the click",
       true,
       false,
       {"open", "copy_code"},
       1,
       Json{"default", "Open", "open", "Open", "copy_code", "Copy code"},
       1},
      {"passive, no buttons of its own", true, false, {}, 0, Json{"default", "Open"}, 0},
      {"Russian, time-sensitive",
       true,
       true,
       {"review", "copy_code"},
       2,
       Json{"default", "Открыть", "review", "Проверить", "copy_code", "Скопировать код"},
       2},
      {"an unknown word opens",
       true,
       false,
       {"later"},
       1,
       Json{"default", "Open", "later", "Open"},
       1},
      {"a server without actions gets none", false, false, {"open", "review"}, 1, Json::array(), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_actions(c.server_actions);
    auto n = notification(std::string("id:") + c.name);
    for (const auto& w : c.words) n.actions.push_back({w, "notify.action"});
    n.interruption_level = c.level;
    auto got = shown_by_new_notifier(c.russian, n);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["app"], "orvel");
    EXPECT_EQ((*got)["summary"], "Reply received");
    EXPECT_EQ((*got)["body"], "Anna — Lunch");
    EXPECT_EQ((*got)["actions"], c.actions);
    EXPECT_EQ((*got)["urgency"], c.urgency);
    EXPECT_EQ((*got)["sound"], "message-new-instant");
    EXPECT_EQ((*got)["timeout"], -1);
  }
}

// A server that reads markup in the body gets the body's text escaped, so that a subject's
// "<" or "&" shows as written and cannot add links or styling; the summary is never markup.
TEST_F(NotifyTest, TheBodyShowsAsWrittenWhereTheServerReadsMarkup) {
  struct Case {
    const char* name;
    std::vector<const char*> capabilities;
    const char* body;
    const char* sent;
  };
  const std::vector<Case> cases = {
      {"markup server",
       {"body", "body-markup", "body-hyperlinks", "actions"},
       "Tom & Jerry <tom@x.org> <a href=\"https://x.org\">now</a> &amp;",
       "Tom &amp; Jerry &lt;tom@x.org&gt; &lt;a href=\"https://x.org\"&gt;now&lt;/a&gt; &amp;amp;"},
      {"plain server", {"body", "actions"}, "Tom & Jerry <tom@x.org>", "Tom & Jerry <tom@x.org>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_capabilities(c.capabilities);
    auto n = notification(std::string("id:") + c.name);
    n.title = "Re: <b>Tom & Jerry</b>";
    n.body = c.body;
    auto got = shown_by_new_notifier(false, n);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["summary"], "Re: <b>Tom & Jerry</b>");
    EXPECT_EQ((*got)["body"], std::string(c.sent));
    // The fallback sends the same body.
    const std::size_t before = notifies().size();
    ASSERT_TRUE(notify::PluginNotifier().notify(n).has_value());
    auto fallback = next_notify(before);
    ASSERT_TRUE(fallback);
    EXPECT_EQ((*fallback)["body"], std::string(c.sent));
  }
}

TEST_F(NotifyTest, SameIdentifierReplacesTheShownNotification) {
  auto notifier = notify::SystemNotifier::install(false);
  ASSERT_TRUE(notifier);
  ASSERT_TRUE(notifier->notify(notification("otp:7")).has_value());
  auto first = next_notify(0);
  ASSERT_TRUE(first);
  ASSERT_TRUE(notifier->notify(notification("otp:7")).has_value());
  ASSERT_TRUE(notifier->notify(notification("otp:8")).has_value());
  auto second = next_notify(1);
  auto third = next_notify(2);
  ASSERT_TRUE(second && third);
  EXPECT_EQ((*first)["replaces"], 0);
  EXPECT_EQ((*second)["replaces"], (*first)["id"]);
  EXPECT_EQ((*third)["replaces"], 0);
}

// Only the server's own signals about this process's notifications become answers.
TEST_F(NotifyTest, OnlyTheServersAnswersAboutOurNotificationsReachTheHandler) {
  auto notifier = notify::SystemNotifier::install(false);
  ASSERT_TRUE(notifier);
  Answers answers;
  notifier->on_action(answers.handler());
  ASSERT_TRUE(notifier->notify(notification("urgent:41")).has_value());
  auto shown = next_notify(0);
  ASSERT_TRUE(shown);
  const std::uint32_t id = (*shown)["id"];

  struct Case {
    const char* name;
    std::string what;
    std::uint32_t id;
    std::string key;
    bool foreign;
    std::optional<std::string> word;
  };
  const std::vector<Case> cases = {
      {"a click on the body", "action", id, "default", false, "open"},
      {"open", "action", id, "open", false, "open"},
      {"review", "action", id, "review", false, "review"},
      {"copy the code", "action", id, "copy_code", false, "copy_code"},
      {"an unknown key", "action", id, "snooze", false, std::nullopt},
      {"a stranger's click", "action", id, "copy_code", true, std::nullopt},
      {"a notification of someone else", "action", id + 1000, "open", false, std::nullopt},
      {"a stranger's dismissal", "closed", id, "", true, std::nullopt},
  };
  std::vector<std::pair<std::string, std::string>> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_signal(c.what, c.id, c.key, c.foreign);
    if (c.word) expected.emplace_back("urgent:41", *c.word);
    // A genuine click after each case shows the case has been handled.
    server_signal("action", id, "open");
    expected.emplace_back("urgent:41", "open");
    ASSERT_TRUE(pump_until([&] { return answers.now().size() >= expected.size(); }));
    EXPECT_EQ(answers.now(), expected);
  }

  // Dismissed by the user: no answer, and the notification answers no more.
  server_signal("closed", id, "");
  server_signal("action", id, "open");
  ASSERT_TRUE(notifier->notify(notification("urgent:42")).has_value());
  auto other = next_notify(1);
  ASSERT_TRUE(other);
  server_signal("action", (*other)["id"], "review");
  ASSERT_TRUE(pump_until([&] { return answers.now().size() > expected.size(); }));
  EXPECT_THAT(answers.now().back(), Pair("urgent:42", "review"));
  EXPECT_EQ(answers.now().size(), expected.size() + 1);
}

TEST_F(NotifyTest, ClicksBeforeTheHandlerWaitAndTheSeventeenthIsDropped) {
  auto notifier = notify::SystemNotifier::install(false);
  ASSERT_TRUE(notifier);
  ASSERT_TRUE(notifier->notify(notification("vip:3")).has_value());
  auto shown = next_notify(0);
  ASSERT_TRUE(shown);
  for (int i = 0; i < 17; ++i) server_signal("action", (*shown)["id"], "default");
  // The next notification is sent after the clicks were taken in.
  ASSERT_TRUE(notifier->notify(notification("vip:4")).has_value());
  ASSERT_TRUE(next_notify(1));

  Answers answers;
  notifier->on_action(answers.handler());
  const auto got = answers.now();
  ASSERT_EQ(got.size(), notify::kMaxPending);
  for (const auto& answer : got) EXPECT_THAT(answer, Pair("vip:3", "open"));
  // The queue was handed over once.
  Answers later;
  notifier->on_action(later.handler());
  EXPECT_TRUE(later.now().empty());
  // The later handler replaces the first: a click from now on reaches it alone.
  server_signal("action", (*shown)["id"], "review");
  ASSERT_TRUE(pump_until([&] { return !later.now().empty(); }));
  EXPECT_THAT(later.now(), ElementsAre(Pair("vip:3", "review")));
  EXPECT_EQ(answers.now().size(), notify::kMaxPending);
}

TEST_F(NotifyTest, AnswersReachTheNotificationPolicyInRussian) {
  auto shell = std::make_shared<orvel::testing::RecordingShell>();
  auto notifier = notify::SystemNotifier::install(true);
  ASSERT_TRUE(notifier);
  auto policy = runtime::notify::NotifyPolicy::make(
      notifier, shell, std::make_shared<kernel::ManualClock>(1'000'000),
      [] { return std::expected<runtime::notify::NotifyPrefs, kernel::ApiError>(); },
      [](std::int64_t) {
        return std::expected<std::optional<std::string>, kernel::ApiError>(std::string("482913"));
      });
  policy->set_russian(true);
  policy->attach();

  kernel::Notification n;
  n.identifier = "track_reply:41";
  n.title = "notify.trackReply";
  n.body = "Anna — Lunch";
  n.link = "orvel://thread/41";
  n.kind = contract::enums::NotificationKind::kTrackReply;
  n.actions = {{"open", "notify.open"}};
  ASSERT_TRUE(policy->notify(n).has_value());
  auto shown = next_notify(0);
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["summary"], "Пришёл ответ");
  EXPECT_EQ((*shown)["actions"], (Json{"default", "Открыть", "open", "Открыть"}));
  EXPECT_EQ((*shown)["urgency"], 0);

  kernel::Notification code;
  code.identifier = "otp:77";
  code.title = "Code";
  code.body = "Your code";
  code.kind = contract::enums::NotificationKind::kOtp;
  code.actions = {{"copy_code", "notify.copyCode"}};
  ASSERT_TRUE(policy->notify(code).has_value());
  auto code_shown = next_notify(1);
  ASSERT_TRUE(code_shown);

  server_signal("action", (*shown)["id"], "default");
  server_signal("action", (*code_shown)["id"], "copy_code");
  ASSERT_TRUE(pump_until([&] { return shell->calls().size() >= 2; }));
  EXPECT_THAT(shell->calls(), ElementsAre("focus_main /thread/41", "copy_text 482913"));
}

// A request the server refuses after notify() has returned is not counted as shown: the
// same notification (and another of its kind) is shown once the server is back, not dropped
// as a repeat of one the user never saw, and where it leads is not kept.
TEST_F(NotifyTest, ARequestTheServerRefusesLaterIsNotCountedAsShown) {
  auto notifier = notify::SystemNotifier::install(false);
  ASSERT_TRUE(notifier);
  auto policy = runtime::notify::NotifyPolicy::make(
      notifier, std::make_shared<orvel::testing::RecordingShell>(),
      std::make_shared<kernel::ManualClock>(1'000'000),
      [] { return std::expected<runtime::notify::NotifyPrefs, kernel::ApiError>(); },
      [](std::int64_t) { return std::expected<std::optional<std::string>, kernel::ApiError>(); });
  policy->attach();
  kernel::Notification n = notification("track_reply:41");
  n.link = "orvel://thread/41";

  peer_do(kNotifications, "SetPresent", g_variant_new("(b)", FALSE));
  ASSERT_TRUE(pump_until([] { return !notify::available(); }));
  orvel::testing::LogCapture logs;
  ASSERT_TRUE(policy->notify(n).has_value());
  ASSERT_TRUE(pump_until([&] { return logs.find("notification not shown").has_value(); }));
  EXPECT_EQ(logs.line("notification not shown"),
            "warning orvel_runtime::notify notification not shown kind=track_reply "
            "error=notification failed");
  EXPECT_FALSE(policy->routes().contains("track_reply:41"));

  peer_do(kNotifications, "SetPresent", g_variant_new("(b)", TRUE));
  ASSERT_TRUE(pump_until([] { return notify::available(); }));
  ASSERT_TRUE(policy->notify(n).has_value());
  auto shown = next_notify(0);
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["summary"], "Reply received");
  EXPECT_TRUE(policy->routes().contains("track_reply:41"));
  // A second of its kind within the coalescing time is dropped: the first was shown.
  ASSERT_TRUE(policy->notify(notification("track_reply:42")).has_value());
  EXPECT_FALSE(next_notify(1));
}

TEST_F(NotifyTest, BackgroundModeShowsNothing) {
  orvel::testing::LogCapture logs;
  auto notifier = notifier::create_for(true, false);
  Answers answers;
  notifier->on_action(answers.handler());
  auto n = notification("urgent:5");
  n.kind = contract::enums::NotificationKind::kUrgent;
  EXPECT_TRUE(notifier->notify(n).has_value());
  // A notification shown afterwards by another notifier is the only one the server saw.
  auto system = notify::SystemNotifier::install(false);
  ASSERT_TRUE(system);
  ASSERT_TRUE(system->notify(notification("marker")).has_value());
  auto shown = next_notify(0);
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["summary"], "Reply received");
  EXPECT_EQ(notifies().size(), 1u);
  EXPECT_EQ(logs.line("background mode: notification not shown"),
            "debug orvel_desktop::notifier background mode: notification not shown kind=urgent");
}

TEST_F(NotifyTest, FallbackShowsTitleAndBodyOrFailsWithoutAServer) {
  {
    auto fallback = notify::PluginNotifier();
    kernel::Notification n = notification("send_failed:9");
    n.actions = {{"open", "notify.open"}};
    ASSERT_TRUE(fallback.notify(n).has_value());
    auto shown = next_notify(0);
    ASSERT_TRUE(shown);
    EXPECT_EQ((*shown)["summary"], "Reply received");
    EXPECT_EQ((*shown)["actions"], Json::array());
    EXPECT_EQ((*shown)["urgency"], nullptr);
    EXPECT_EQ((*shown)["sound"], nullptr);
    EXPECT_EQ((*shown)["replaces"], 0);
  }
  peer_do(kNotifications, "SetPresent", g_variant_new("(b)", FALSE));
  ASSERT_TRUE(pump_until([] { return !notify::available(); }));
  orvel::testing::LogCapture logs;
  auto chosen = notifier::create_for(false, false);
  ASSERT_FALSE(std::dynamic_pointer_cast<notify::SystemNotifier>(chosen));
  EXPECT_TRUE(logs.find("notifications: plugin fallback"));
  EXPECT_TRUE(logs.line("notifications: plugin fallback").starts_with("info "));
  auto failed = chosen->notify(notification("send_failed:10"));
  peer_do(kNotifications, "SetPresent", g_variant_new("(b)", TRUE));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, kernel::ErrorCode::kInternal);
  EXPECT_EQ(failed.error().message, "notification failed");
  EXPECT_TRUE(logs.find("notification failed"));
  EXPECT_TRUE(logs.line("notification failed")
                  .starts_with("warning orvel_desktop::notifier notification failed error="))
      << logs.line("notification failed");
  ASSERT_TRUE(pump_until([] { return notify::available(); }));
  EXPECT_TRUE(
      std::dynamic_pointer_cast<notify::SystemNotifier>(notifier::create_for(false, false)));
}

// Neither the silent nor the fallback notifier ever reports a click, so a handler given to
// either is let go at once: whatever it holds is not kept alive for the process's life.
TEST(Notifiers, SilentAndFallbackLetTheirActionHandlersGo) {
  notify::SilentNotifier silent;
  notify::PluginNotifier fallback;
  for (kernel::Notifier* notifier : std::initializer_list<kernel::Notifier*>{&silent, &fallback}) {
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    notifier->on_action([held](const std::string&, const std::string&) { ++*held; });
    held.reset();
    EXPECT_TRUE(watch.expired());
  }
}

// ---- the status-bar icon -----------------------------------------------------------------

TEST(TrayGlyph, EnvelopeOutlineAtBothSizes) {
  struct Case {
    std::uint32_t side;
    std::uint32_t column;
    std::uint32_t row;
    int alpha;
  };
  // Radius 1.75 px at 36 and 3.0 px at 72: on the top edge, half a radius off, outside.
  const std::vector<Case> cases = {
      {36, 18, 9, 255},  {36, 0, 0, 0}, {36, 18, 10, 64},  {36, 4, 27, 255}, {36, 18, 18, 255},
      {72, 36, 18, 255}, {72, 0, 0, 0}, {72, 36, 20, 128}, {72, 36, 21, 0},  {72, 36, 37, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.side) + ": " + std::to_string(c.column) + "," +
                 std::to_string(c.row));
    const auto pixels = tray::glyph_rgba(c.side);
    ASSERT_EQ(pixels.size(), std::size_t{c.side} * c.side * 4);
    EXPECT_EQ(pixels[(std::size_t{c.row} * c.side + c.column) * 4 + 3], c.alpha);
  }
  for (std::uint32_t side : {36u, 72u}) {
    const auto pixels = tray::glyph_rgba(side);
    for (std::size_t at = 0; at < pixels.size(); at += 4) {
      ASSERT_EQ(pixels[at] | pixels[at + 1] | pixels[at + 2], 0) << "pixel " << at / 4;
    }
  }
  EXPECT_TRUE(tray::glyph_rgba(0).empty());
}

// From 2^31 up, n x n x 4 bytes is past what a size can hold: such a side is refused as any
// buffer too large to size is, never drawn into a wrapped, smaller one.
TEST(TrayGlyph, ASideWhosePixelsCannotBeSizedIsRefused) {
  for (std::uint32_t side : {2'147'483'648u, 2'147'483'649u, 4'294'967'295u}) {
    SCOPED_TRACE(side);
    EXPECT_THROW((void)tray::glyph_rgba(side), std::length_error);
  }
}

// The windows' icon: 1024 x 1024 RGBA, the envelope's ink in black on an opaque white tile
// whose rounded corners are clear.
TEST(TrayGlyph, TheWindowIconIsTheEnvelopeOnAWhiteTile) {
  constexpr std::uint32_t kSide = 1024;
  const auto pixels = tray::tile_rgba(kSide);
  ASSERT_EQ(pixels.size(), 4'194'304u);
  struct Case {
    std::uint32_t column;
    std::uint32_t row;
    std::array<int, 4> rgba;
  };
  const std::vector<Case> cases = {
      {0, 0, {0, 0, 0, 0}},              // a rounded corner: clear
      {1023, 1023, {0, 0, 0, 0}},        //
      {512, 0, {255, 255, 255, 255}},    // the tile's straight edge
      {0, 512, {255, 255, 255, 255}},    //
      {512, 900, {255, 255, 255, 255}},  // paper below the envelope
      {512, 256, {0, 0, 0, 255}},        // the body's top edge (y 9 of 36)
      {113, 512, {0, 0, 0, 255}},        // its left edge (x 4 of 36)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.column) + "," + std::to_string(c.row));
    const std::size_t at = (std::size_t{c.row} * kSide + c.column) * 4;
    EXPECT_EQ((std::array<int, 4>{pixels[at], pixels[at + 1], pixels[at + 2], pixels[at + 3]}),
              c.rgba);
  }
}

// What the icon's menu and clicks did, in order.
struct TrayCalls {
  std::vector<std::string> calls;
  bool fail_focus = false;
  tray::Hooks hooks() {
    tray::Hooks h;
    h.focus_main = [this]() -> std::expected<void, kernel::ApiError> {
      calls.emplace_back("focus_main");
      if (fail_focus) return std::unexpected(kernel::ApiError(kernel::ErrorCode::kInternal, "x"));
      return {};
    };
    h.emit_action = [this](const std::string& command) { calls.push_back("action " + command); };
    h.quit = [this] { calls.emplace_back("quit"); };
    return h;
  }
};

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Peer::up()) GTEST_SKIP() << "no X server, bus or fake desktop";
    tray::remove();
    peer_do(kControl, "Clear", nullptr);
  }
  void TearDown() override { tray::remove(); }

  // Installs the icon and waits until the watcher reads it and its menu; that reading. The
  // menu goes on the bus a little after the icon registers (its server gets the bus on its
  // own), so a reading right after the registration may have no layout yet.
  Json install(bool russian) {
    EXPECT_TRUE(tray::install(calls.hooks(), russian).has_value());
    Json item;
    EXPECT_TRUE(pump_until([&item] {
      if (records_where("call", "RegisterStatusNotifierItem").empty()) return false;
      item = read();
      return item.contains("properties") && item.contains("layout");
    })) << item;
    return item;
  }
  static Json read() { return peer_json(kTray, "Read"); }
  static std::vector<std::string> labels(const Json& item) {
    std::vector<std::string> out;
    if (!item.contains("layout")) return out;
    for (const auto& child : item["layout"]["children"]) {
      out.push_back(child["props"].value("type", "") == "separator"
                        ? "---"
                        : child["props"].value("label", "?"));
    }
    return out;
  }
  static int item_id(const Json& item, std::string_view label) {
    if (!item.contains("layout")) return -1;
    for (const auto& child : item["layout"]["children"]) {
      if (child["props"].value("label", "") == label) return child["id"];
    }
    return -1;
  }

  TrayCalls calls;
};

TEST_F(TrayTest, WithoutTheIconNothingChanges) {
  EXPECT_FALSE(tray::set_count(3));
  tray::retitle(true);
  // Nothing of the above is kept for the icon installed later.
  const Json item = install(false);
  EXPECT_EQ(item["properties"]["XAyatanaLabel"], "");
  EXPECT_THAT(labels(item), ElementsAre("Open orvel", "New message", "---", "Quit orvel"));
}

TEST_F(TrayTest, WatcherReadsTheIconItsPixelsAndTheCount) {
  const Json item = install(false);
  const Json& p = item["properties"];
  EXPECT_EQ(p["Id"], "orvel-tray");
  EXPECT_EQ(p["Title"], "orvel");
  EXPECT_EQ(p["ToolTip"][2], "orvel");
  EXPECT_EQ(p["Status"], "Active");
  EXPECT_EQ(p["ItemIsMenu"], false);
  EXPECT_EQ(p["XAyatanaLabel"], "");
  EXPECT_EQ(p["Menu"], item["menuPath"]);
  ASSERT_EQ(p["IconPixmap"].size(), 2u);
  for (const auto& pixmap : p["IconPixmap"]) {
    const std::uint32_t side = pixmap["width"];
    EXPECT_EQ(pixmap["height"], side);
    gsize size = 0;
    guchar* bytes = g_base64_decode(pixmap["argb"].get<std::string>().c_str(), &size);
    const std::vector<std::uint8_t> got(bytes, bytes + size);
    g_free(bytes);
    EXPECT_EQ(got, tray::argb_network(tray::glyph_rgba(side))) << side;
    if (side == 36) {
      // Network order: alpha first.
      const std::size_t at = (9 * 36 + 18) * 4;
      EXPECT_THAT(std::vector<int>(got.begin() + at, got.begin() + at + 4),
                  ElementsAre(255, 0, 0, 0));
    }
  }

  const std::vector<std::pair<std::uint32_t, std::string>> counts = {
      {7, "7"}, {99, "99"}, {100, "99+"}, {4'000'000'000u, "99+"}, {0, ""}};
  for (const auto& [count, label] : counts) {
    SCOPED_TRACE(count);
    EXPECT_TRUE(tray::set_count(count));
    EXPECT_EQ(read()["properties"]["XAyatanaLabel"], label);
  }
  // Panels hear of each change.
  Json heard;
  ASSERT_TRUE(pump_until([&] {
    heard = read()["labels"];
    return heard.size() >= 5;
  }));
  EXPECT_EQ(heard, (Json{"7", "99", "99+", "99+", ""}));
}

TEST_F(TrayTest, MenuInBothLanguages) {
  const Json english = install(false);
  EXPECT_THAT(labels(english), ElementsAre("Open orvel", "New message", "---", "Quit orvel"));
  for (const auto& child : english["layout"]["children"]) {
    EXPECT_NE(child["props"].value("enabled", true), false);
  }
  tray::retitle(true);
  ASSERT_TRUE(pump_until([] {
    const auto now = labels(read());
    return !now.empty() && now[0] == "Открыть orvel";
  }));
  EXPECT_THAT(labels(read()),
              ElementsAre("Открыть orvel", "Новое письмо", "---", "Завершить orvel"));
}

TEST_F(TrayTest, MenuItemsAndTheLeftClickDoTheirWork) {
  const Json item = install(false);
  struct Case {
    const char* label;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"Open orvel", {"focus_main"}},
      {"New message", {"focus_main", "action compose.new"}},
      {"Quit orvel", {"quit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    calls.calls.clear();
    const int id = item_id(item, c.label);
    ASSERT_GE(id, 0);
    peer_do(kTray, "Event", g_variant_new("(is)", id, "clicked"));
    ASSERT_TRUE(pump_until([&] { return calls.calls.size() >= c.calls.size(); }));
    EXPECT_EQ(calls.calls, c.calls);
  }

  calls.calls.clear();
  peer_do(kTray, "Activate", nullptr);
  ASSERT_TRUE(pump_until([&] { return !calls.calls.empty(); }));
  EXPECT_THAT(calls.calls, ElementsAre("focus_main"));

  // A main window that cannot come forward is logged, and the compose action still goes.
  orvel::testing::LogCapture logs;
  calls.calls.clear();
  calls.fail_focus = true;
  peer_do(kTray, "Event", g_variant_new("(is)", item_id(item, "New message"), "clicked"));
  ASSERT_TRUE(pump_until([&] { return calls.calls.size() >= 2; }));
  EXPECT_THAT(calls.calls, ElementsAre("focus_main", "action compose.new"));
  EXPECT_EQ(logs.line("tray: main window not shown"),
            "warning orvel_desktop::tray tray: main window not shown code=INTERNAL");
}

}  // namespace
}  // namespace orvel::desktop
