// A built runtime hands the domains the notification policy over the shell's notifier,
// keeps the launcher badge, follows the machine's wake with the meeting reminder and offers
// the update operations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "fixture.h"
#include "orvel/compose/service.h"
#include "orvel/runtime/builder.h"
#include "orvel/runtime/meeting.h"
#include "orvel/testing/recording_shell.h"
#include "orvel/triage/learning.h"

namespace orvel::runtime {
namespace {

using namespace std::chrono_literals;
using testing::home_builder;
using testing::TempHome;

template <class Done>
bool wired_soon(Done done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(RuntimeNotifications, TheDomainsNotifyThroughThePolicyAndTheShellGetsTheBadge) {
  TempHome home;
  asio::thread_pool pool(2);
  auto notifier = std::make_shared<orvel::testing::RecordingNotifier>();
  auto shell = std::make_shared<orvel::testing::RecordingShell>();
  auto builder = home_builder();
  builder.notifier = notifier;
  builder.sign_in.shell = shell;
  builder.start_accounts = false;
  auto runtime = std::move(builder).build(pool.get_executor());
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();

  // The badge is counted once at start, even when it is 0.
  EXPECT_TRUE(wired_soon([&] {
    const auto calls = shell->calls();
    return std::find(calls.begin(), calls.end(), "set_badge 0") != calls.end();
  }));

  auto domains_notifier = runtime->ctx().get<kernel::Notifier>();
  ASSERT_NE(domains_notifier, nullptr);
  kernel::Notification n;
  n.kind = kernel::Notification().kind;  // send_failed
  n.identifier = "send_failed:1";
  n.title = "notify.sendFailed";
  n.body = "b";
  n.link = "orvel://outbox/1";
  runtime->set_notification_language(1);
  ASSERT_TRUE(domains_notifier->notify(n).has_value());
  ASSERT_TRUE(domains_notifier->notify(n).has_value());  // a repeat is held back
  ASSERT_EQ(notifier->shown().size(), 1u);
  EXPECT_EQ(notifier->shown()[0].title, "Письмо не отправлено");
  EXPECT_EQ(runtime->notification_language(), 1);
  // Triage writes its new texts in the same language, and compose is told it too.
  auto compose = runtime->ctx().get<compose::Compose>();
  ASSERT_NE(compose, nullptr);
  EXPECT_EQ(triage::learning::ui_language(), "ru");
  EXPECT_EQ(compose->language(), 1);
  runtime->set_notification_language(0);
  EXPECT_EQ(triage::learning::ui_language(), "en");
  EXPECT_EQ(compose->language(), 0);
  runtime->set_notification_language(1);
  EXPECT_EQ(compose->language(), 1);

  // A click on the shown notification reaches the shell.
  ASSERT_TRUE(notifier->act("send_failed:1", "default"));
  EXPECT_TRUE(wired_soon([&] {
    const auto calls = shell->calls();
    return std::find(calls.begin(), calls.end(), "focus_main /outbox/1") != calls.end();
  }));

  // The update operations answer from the service: this build has no back-end.
  auto calling = runtime->dispatcher().call("app.updateStatus", kernel::Caller::ui("main"),
                                            nlohmann::json::object());
  auto status = asio::co_spawn(pool, std::move(calling), asio::use_future).get();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ((*status)["phase"], "disabled");

  // The machine's wake refreshes the reminder at once.
  auto meetings = runtime->ctx().get<meeting::MeetingReminders>();
  ASSERT_NE(meetings, nullptr);
  auto rx = meetings->subscribe();
  const auto now = kernel::SystemClock().now();
  auto seeded = runtime->db().write([&](store::WriteTx& tx) {
    return tx.conn().exec(
        "INSERT INTO context_group(id, name) VALUES (1, 'g'); INSERT INTO account(id, "
        "channel_kind, provider, address, color_hue, ord, status, granted_scopes, can_write, "
        "context_group_id, created_at) VALUES (1, 'email', 'gmail', 'a@example.com', 0, 1, "
        "'ok', '', 1, 1, 0); INSERT INTO calendar(id, account_id, remote_id, is_primary) "
        "VALUES (1, 1, 'p', 1); INSERT INTO calendar_event(id, calendar_id, remote_id, title, "
        "starts_at, all_day, attendees_json) VALUES (1, 1, 'e', 'Sync', " +
        std::to_string(now + 30'000) + ", 0, '[{\"name\":\"Bea\"}]')");
  });
  ASSERT_TRUE(seeded.has_value()) << seeded.error().display();
  runtime->wake();
  EXPECT_TRUE(rx.changed_for(5s));
  EXPECT_EQ(rx.borrow()->title, "Sync");

  EXPECT_TRUE(runtime->shutdown(2s).timed_out.empty());
}

}  // namespace
}  // namespace orvel::runtime
