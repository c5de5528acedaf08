// The program against mail that breaks its parts: an HTML body that fails one of the HTML
// parser's own checks is synced and shown as text at every start, and a message that ends the
// process while it is prepared ends one run only: the next start keeps it from that step,
// stores it with its headers, raw bytes and text, and finishes the first sync.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app_home.h"
#include "orvel/testing/child_process.h"
#include "orvel/testing/fake_google.h"

namespace orvel::desktop {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr auto kRunGuard = 90s;
constexpr std::string_view kAbortMarker = "orvel-test-abort-7f3a";

// Four messages of a small mailbox, the second with `body` as its only, HTML, part.
void four_messages(::orvel::testing::FakeMailbox& box, const std::string& body) {
  using ::orvel::testing::FakeMailbox;
  box.add_label({.id = "INBOX", .name = "INBOX", .type = "system"});
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"Planning the offsite", "Shall we meet on Thursday?"},
      {"Menu", body},
      {"Build failed on main", "The tests of the store failed again."},
      {"Re: Planning the offsite", "Thursday works for me."}};
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string type = i == 1 ? "text/html; charset=utf-8" : "text/plain; charset=utf-8";
    const std::string date = "Mon, 28 Dec 2026 1" + std::to_string(i) + ":00:00 +0000";
    box.add_message({.id = "m" + std::to_string(i + 1),
                     .thread_id = "t" + std::to_string(i == 3 ? 1 : i + 1),
                     .label_ids = {"INBOX"},
                     .raw = FakeMailbox::make_raw({{"From", "Ann Example <ann@example.com>"},
                                                   {"To", "demo@example.com"},
                                                   {"Subject", texts[i].first},
                                                   {"Date", date},
                                                   {"MIME-Version", "1.0"},
                                                   {"Content-Type", type}},
                                                  texts[i].second),
                     .internal_date = now - static_cast<std::int64_t>(4 - i) * 3'600'000});
  }
}

// Everything the program's runs in `home` have logged so far.
std::string logged(const AppHome& home) {
  std::string out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home.root() / "state")) {
    if (!entry.is_regular_file() || entry.path().extension() != ".log") continue;
    std::ifstream in(entry.path());
    std::ostringstream text;
    text << in.rdbuf();
    out += text.str();
  }
  return out;
}

std::size_t occurrences(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

::orvel::testing::ChildProcess start(const AppHome& home, const std::string& origin,
                                     const std::string& log,
                                     std::vector<AppHome::EnvChange> more = {}) {
  more.push_back({"DBUS_SESSION_BUS_ADDRESS", std::nullopt});
  return home.run({}, origin, home.client_file(), log, more);
}

// Runs the program until its sync is complete (the first start says "first sync complete",
// a later one "up to date"), then stops it; gives its output.
std::string run_to_complete(const AppHome& home, const std::string& origin, const std::string& log,
                            std::vector<AppHome::EnvChange> more = {}) {
  auto app = start(home, origin, log, std::move(more));
  EXPECT_TRUE(app.started());
  EXPECT_TRUE(app.wait_for_output("4 messages, 3 threads", kRunGuard)) << app.output();
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(kRunGuard), 0) << app.output();
  return app.output();
}

TEST(HostileMail, HtmlThatStopsTheParserIsSyncedAtEveryStart) {
  ::orvel::testing::FakeGoogle google;
  google.mailbox([](::orvel::testing::FakeMailbox& box) {
    four_messages(box, "<table><svg><title><![CDATA[>]]>r");
  });
  const AppHome home;
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE(run);
    const std::string output =
        run_to_complete(home, google.base_url(), "app" + std::to_string(run) + ".log");
    EXPECT_THAT(output, HasSubstr(run == 1 ? "first sync complete: 4 messages"
                                           : "account 1 up to date: 4 messages"));
  }
}

TEST(HostileMail, AMessageThatEndsItsPreparationEndsOneRunOnly) {
  ::orvel::testing::FakeGoogle google;
  google.mailbox([](::orvel::testing::FakeMailbox& box) {
    four_messages(box, "<p>Today: soup.</p><!-- " + std::string(kAbortMarker) + " -->");
  });
  const AppHome home;
  const std::vector<AppHome::EnvChange> fault = {
      {"ORVEL_TEST_ABORT_PREPARING", std::string(kAbortMarker)}};
  {
    auto app = start(home, google.base_url(), "app1.log", fault);
    ASSERT_TRUE(app.started());
    EXPECT_EQ(app.wait(kRunGuard), 128 + SIGABRT) << app.output();
  }
  constexpr std::string_view kSetAside = "the last run ended while this message was in hand";
  const std::string second = run_to_complete(home, google.base_url(), "app2.log", fault);
  EXPECT_THAT(second, HasSubstr("4 messages, 3 threads"));
  EXPECT_EQ(occurrences(logged(home), kSetAside), 1u);
  // The terminal names the message and why, and the log's line keeps the same label.
  std::smatch said;
  const std::regex line(
      "orvel: (message [0-9]+) was set aside: the last run ended while its "
      "prepare step had it in hand");
  ASSERT_TRUE(std::regex_search(second, said, line)) << second;
  EXPECT_THAT(logged(home), HasSubstr("\"label\":\"" + said[1].str() + "\""));
  // The message is stored now: the next start neither meets it again nor says it again.
  const std::string third = run_to_complete(home, google.base_url(), "app3.log", fault);
  EXPECT_THAT(third, HasSubstr("account 1 up to date: 4 messages"));
  EXPECT_EQ(occurrences(logged(home), kSetAside), 1u);
}

}  // namespace
}  // namespace orvel::desktop
