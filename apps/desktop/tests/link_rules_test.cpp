// Links and the quick-compose shortcut without a display: what a link means, which links a
// second launch hands over, how many wait for the runtime, the desktop entry that makes
// the application their handler, and how a shortcut setting is read and normalised.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "deep_link.h"
#include "default_mail.h"
#include "global_shortcut.h"
#include "orvel/testing/log_capture.h"
#include "orvel/testing/temp_dir.h"
#include "scoped_env.h"
#include "state.h"

namespace orvel::desktop {
namespace {

using namespace std::chrono_literals;
using deep_link::DeepLink;
using deep_link::Mailto;
using deep_link::Route;

TEST(DeepLinks, WhatALinkMeans) {
  const std::string mailto_limit = "mailto:" + std::string(8192 - 7, 'a');
  // The limit counts bytes of the trimmed link: 4,092 two-byte letters and one "a".
  std::string accents;
  for (int i = 0; i < 4092; ++i) accents += "\u00e9";
  const std::string mailto_accents = "mailto:" + accents + "a";
  const std::vector<std::pair<std::string, std::optional<DeepLink>>> cases = {
      {"orvel://inbox", Route{"/inbox"}},
      {"ORVEL://inbox", Route{"/inbox"}},
      {"orvel://inbox/", Route{"/inbox"}},
      {"orvel://", Route{"/inbox"}},
      {"orvel://thread/42", Route{"/inbox?thread=42"}},
      {"Orvel://settings", Route{"/settings"}},
      {" \u00a0orvel://settings\n", Route{"/settings"}},
      {"orvel:inbox", std::nullopt},
      {"orvel:/", std::nullopt},
      {"orvel:", std::nullopt},
      {"orvel://thread/abc", std::nullopt},
      {"orvel:///inbox", std::nullopt},
      {"orvel://nowhere-known", std::nullopt},
      {"mailto:a@example.com?subject=Hi", Mailto{"mailto:a@example.com?subject=Hi"}},
      {"MAILTO:a@example.com", Mailto{"mailto:a@example.com"}},
      {"  mailto:a@example.com  ", Mailto{"mailto:a@example.com"}},
      // Trimming comes first: U+0085 is white space at an end and a control inside.
      {"\u3000mailto:a@example.com\u0085", Mailto{"mailto:a@example.com"}},
      {"\u2028orvel://inbox\u2007", Route{"/inbox"}},
      {"mailto:", Mailto{"mailto:"}},
      {mailto_limit, Mailto{mailto_limit}},
      {mailto_limit + "a", std::nullopt},
      {"  " + mailto_limit + "\n", Mailto{mailto_limit}},
      {mailto_accents, Mailto{mailto_accents}},
      {mailto_accents + "\u00e9", std::nullopt},
      {"mailto:a@example.com\tb", std::nullopt},
      {"mailto:a@example.com\nBcc:c@example.com", std::nullopt},
      {"mailto:a\x7f@example.com", std::nullopt},
      {"mailto:a\xc2\x85@example.com", std::nullopt},  // U+0085, a C1 control
      {"mailto:j\xc3\xb6rg@example.com", Mailto{"mailto:j\xc3\xb6rg@example.com"}},
      {"https://example.com/", std::nullopt},
      {"orvel-app://app/thread/1", std::nullopt},
      {"no colon at all", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [link, want] : cases) {
    EXPECT_EQ(deep_link::parse_deep_link(link), want) << link.substr(0, 60);
  }
}

TEST(DeepLinks, ASecondLaunchHandsOverOnlyItsLinks) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(deep_link::second_instance_links({"orvel", "--flag", "orvel://settings"}),
            Args{"orvel://settings"});
  EXPECT_EQ(deep_link::second_instance_links(
                {"/usr/bin/orvel", " MAILTO:a@example.com", "https://x", "orvel://thread/7"}),
            (Args{" MAILTO:a@example.com", "orvel://thread/7"}));
  // The program path is never a link, whatever it looks like.
  EXPECT_EQ(deep_link::second_instance_links({"orvel://inbox"}), Args{});
  EXPECT_EQ(deep_link::second_instance_links({}), Args{});
}

TEST(DeepLinks, NewUrlPayloads) {
  using Urls = std::optional<std::vector<std::string>>;
  EXPECT_EQ(deep_link::new_url_payload(R"(["orvel://inbox","mailto:a@b.c"])"),
            (Urls{{"orvel://inbox", "mailto:a@b.c"}}));
  EXPECT_EQ(deep_link::new_url_payload("[]"), (Urls{std::vector<std::string>{}}));
  for (const char* bad : {"", "\"orvel://inbox\"", "[1]", "[\"a\",null]", "{\"a\":1}", "[\"a\""}) {
    EXPECT_EQ(deep_link::new_url_payload(bad), std::nullopt) << bad;
  }
}

TEST(DeepLinks, TheDraftOfAMailtoAnswer) {
  using Json = nlohmann::json;
  const std::string id = "0189f7a2-5c3e-7d41-9a6b-2f3c4d5e6f70";
  // Every text form a draft id reads in names the same draft.
  const std::vector<std::pair<Json, std::optional<std::string>>> cases = {
      {Json{{"draftId", id}}, id},
      {Json{{"draftId", "0189F7A2-5C3E-7D41-9A6B-2F3C4D5E6F70"}}, id},
      {Json{{"draftId", "0189f7a25c3e7d419a6b2f3c4d5e6f70"}}, id},
      {Json{{"draftId", "{" + id + "}"}}, id},
      {Json{{"draftId", "urn:uuid:" + id}}, id},
      {Json{{"draftId", "not-a-uuid"}}, std::nullopt},
      {Json{{"draftId", ""}}, std::nullopt},
      {Json{{"draftId", 7}}, std::nullopt},
      {Json{{"draftId", nullptr}}, std::nullopt},
      {Json{{"id", id}}, std::nullopt},
      {Json::object(), std::nullopt},
      {Json::array({id}), std::nullopt},
  };
  for (const auto& [answer, want] : cases) {
    EXPECT_EQ(deep_link::mailto_draft_id(answer), want) << answer;
  }
}

TEST(DeepLinks, UntilTheRuntimeIsUpAtMostThirtyTwoWaitInOrder) {
  asio::io_context io;
  AppState state;
  deep_link::Links links(state, io.get_executor(), {});
  std::vector<std::string> forty;
  for (int i = 0; i < 40; ++i) forty.push_back("orvel://thread/" + std::to_string(i));
  links.handle_urls(forty);
  ASSERT_EQ(state.pending_links,
            std::vector<std::string>(forty.begin(), forty.begin() + deep_link::kMaxPending));
  // Flushing without a runtime keeps them, in the same order.
  links.flush_pending();
  EXPECT_EQ(state.pending_links.size(), 32u);
  EXPECT_EQ(state.pending_links.front(), "orvel://thread/0");

  state.pending_links.resize(30);
  links.handle_urls({"mailto:a@example.com", "not ours", "orvel://inbox"});
  ASSERT_EQ(state.pending_links.size(), 32u);
  // Anything is held, ours or not: the reading comes when they are handled.
  EXPECT_EQ(state.pending_links[30], "mailto:a@example.com");
  EXPECT_EQ(state.pending_links[31], "not ours");
}

TEST(DesktopEntry, DeclaresBothSchemesAndPassesTheValidator) {
  std::ifstream in(ORVEL_DESKTOP_ENTRY);
  ASSERT_TRUE(in) << ORVEL_DESKTOP_ENTRY;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_THAT(lines, ::testing::Contains("Exec=orvel %u"));
  EXPECT_THAT(lines,
              ::testing::Contains("MimeType=x-scheme-handler/orvel;x-scheme-handler/mailto;"));
  auto ran = default_mail::run({"desktop-file-validate", ORVEL_DESKTOP_ENTRY}, 20s);
  if (!ran) GTEST_SKIP() << "desktop-file-validate is not installed";
  EXPECT_EQ(ran->status, 0) << ran->out;
  EXPECT_THAT(ran->out, ::testing::Not(::testing::HasSubstr("error")));
}

// A stand-in xdg-mime first on the path, running `script`, beside the desktop entries folder
// of a data home, both under `dir`.
struct XdgStandIn {
  std::filesystem::path bin;
  std::filesystem::path apps;
  XdgStandIn(const std::filesystem::path& dir, const std::string& script)
      : bin(dir / "bin"), apps(dir / "data" / "applications") {
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(apps);
    std::ofstream(bin / "xdg-mime") << "#!/bin/sh\n" << script;
    ::chmod((bin / "xdg-mime").c_str(), 0755);
  }
  [[nodiscard]] std::string path() const {
    return bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  }
  void install(const std::string& entry) const {
    std::ofstream(apps / entry) << "[Desktop Entry]\nType=Application\nName=orvel\nExec=true\n";
  }
};

// A stand-in xdg-mime on the path: "query" prints the handler file, "default" exits with
// the status in the status file and records the entry only when that status is 0.
TEST(DefaultMail, TheOutcomeOfAChangeIsTheFreshStatusNeverAnError) {
  orvel::testing::TempDir dir;
  const std::string handler = (dir.path() / "handler").string();
  const std::string status_file = (dir.path() / "status").string();
  const XdgStandIn xdg(dir.path(), "if [ \"$1\" = query ]; then cat '" + handler +
                                       "' 2>/dev/null; exit 0; fi\ncode=$(cat '" + status_file +
                                       "')\n[ \"$code\" = 0 ] && printf '%s\\n' \"$2\" > '" +
                                       handler + "'\nexit $code\n");
  const std::string own = "org.orvel.test.desktop";
  xdg.install(own);
  Env env({{"PATH", xdg.path()}, {"XDG_DATA_HOME", (dir.path() / "data").string()}});

  struct Case {
    const char* what;
    const char* before;  // the handler file's text; nullptr: no handler file
    int exit_status;
    std::optional<std::string> handler;
    bool is_default;
    const char* logged;  // nullptr: nothing logged
    bool tool = true;    // false: no xdg-mime on the path at all
  };
  const Case cases[] = {
      {"accepted", "other-mail.desktop\n", 0, own, true, nullptr},
      {"declined", "other-mail.desktop\n", 1, "other-mail.desktop", false,
       "default mail handler change declined or failed"},
      {"declined with no handler", nullptr, 4, std::nullopt, false,
       "default mail handler change declined or failed"},
      // A tool that cannot start has failed; it did not leave the change unanswered.
      {"no tool to ask", "other-mail.desktop\n", 0, std::nullopt, false,
       "default mail handler change declined or failed", false},
  };
  const auto empty_bin = dir.path() / "empty-bin";
  std::filesystem::create_directories(empty_bin);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Env> without_tool;
    if (!c.tool) {
      without_tool.emplace(std::vector<std::pair<std::string, std::optional<std::string>>>{
          {"PATH", empty_bin.string()}});
    }
    std::filesystem::remove(handler);
    if (c.before) std::ofstream(handler) << c.before;
    std::ofstream(status_file) << c.exit_status << "\n";
    orvel::testing::LogCapture logs;
    auto after = default_mail::set_default(own, false);
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_EQ(after->current_handler, c.handler);
    EXPECT_EQ(after->is_default, c.is_default);
    std::vector<std::string> lines;
    for (const auto& r : logs.records()) {
      if (r.target == "orvel_desktop::default_mail") lines.push_back(r.message);
    }
    if (c.logged) {
      EXPECT_THAT(lines, ::testing::ElementsAre(c.logged));
    } else {
      EXPECT_THAT(lines, ::testing::IsEmpty());
    }
  }
  // In background mode no change is asked for, even with the entry installed: the handler
  // stays as it was.
  std::ofstream(handler) << "other-mail.desktop\n";
  std::ofstream(status_file) << "0\n";
  auto refused = default_mail::set_default(own, /*background=*/true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, kernel::ErrorCode::kPermissionDenied);
  EXPECT_EQ(refused.error().message, "default mail dialog refused in background mode");
  auto still = default_mail::status(own);
  EXPECT_EQ(still.current_handler, "other-mail.desktop");
}

// This application counts as the handler only while its desktop entry is installed: a
// handler list still naming an entry that is gone opens nothing, as a change is refused then.
TEST(DefaultMail, AnEntryNotInstalledIsNeverTheDefault) {
  orvel::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "system");
  const std::string own = "org.orvel.test.desktop";
  const XdgStandIn xdg(dir.path(), "printf '%s\\n' '" + own + "'\n");
  Env env({{"PATH", xdg.path()},
           {"XDG_DATA_HOME", (dir.path() / "data").string()},
           {"XDG_DATA_DIRS", (dir.path() / "system").string()}});

  const auto gone = default_mail::status(own);
  EXPECT_EQ(gone.current_handler, own);
  EXPECT_FALSE(gone.is_default);
  auto refused = default_mail::set_default(own, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, kernel::ErrorCode::kUnsupported);

  xdg.install(own);
  const auto installed = default_mail::status(own);
  EXPECT_EQ(installed.current_handler, own);
  EXPECT_TRUE(installed.is_default);
}

// What the handler query prints, read as the status: the handler's name as printed, and this
// application only when the name is its own entry byte for byte.
TEST(DefaultMail, TheHandlerIsThisApplicationOnlyByItsExactName) {
  orvel::testing::TempDir dir;
  const std::string printed = (dir.path() / "printed").string();
  const std::string code = (dir.path() / "code").string();
  const XdgStandIn xdg(dir.path(), "cat '" + printed + "'\nexit $(cat '" + code + "')\n");
  const std::string own = "org.orvel.test.desktop";
  xdg.install(own);
  Env env({{"PATH", xdg.path()}, {"XDG_DATA_HOME", (dir.path() / "data").string()}});
  struct Case {
    const char* what;
    std::string printed;
    int exit_status;
    std::optional<std::string> handler;
    bool is_default;
  };
  const Case cases[] = {
      {"own", own + "\n", 0, own, true},
      {"own without a line end", own, 0, own, true},
      {"differs in case only", "ORG.orvel.test.desktop\n", 0, "ORG.orvel.test.desktop", false},
      {"another", "other-mail.desktop\n", 0, "other-mail.desktop", false},
      {"none named", "", 0, std::nullopt, false},
      {"only a line end", "\n", 0, std::nullopt, false},
      {"query failed", own + "\n", 4, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(printed, std::ios::trunc) << c.printed;
    std::ofstream(code, std::ios::trunc) << c.exit_status << "\n";
    const auto status = default_mail::status(own);
    EXPECT_EQ(status.current_handler, c.handler);
    EXPECT_EQ(status.is_default, c.is_default);
  }
}

// A change that never ends is told from one that could not start: only the first went
// unanswered.
TEST(DefaultMail, AChildThatDoesNotEndInTimeIsEndedAndToldApart) {
  const auto no_end = default_mail::run_or_why({"sh", "-c", "sleep 30"}, 200ms);
  ASSERT_FALSE(no_end);
  EXPECT_EQ(no_end.error(), default_mail::RunFailure::kNoEnd);
  const auto no_start = default_mail::run_or_why({"/nonexistent/xdg-mime"}, 5s);
  ASSERT_FALSE(no_start);
  EXPECT_EQ(no_start.error(), default_mail::RunFailure::kNotStarted);
  const auto ended = default_mail::run_or_why({"sh", "-c", "echo x; exit 3"}, 10s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, 3);
  EXPECT_EQ(ended->out, "x\n");
}

TEST(QuickCompose, Normalise) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Ctrl+Alt+Space", "Ctrl+Alt+Space"},
      {"  Ctrl+Alt+Space\t", "Ctrl+Alt+Space"},
      {"cmdorctrl+shift+k", "cmdorctrl+shift+k"},
      {"Command+Option+N", "Command+Option+N"},
      {"Super+Meta+Control+CommandOrControl+X", "Super+Meta+Control+CommandOrControl+X"},
      {"OFF", std::nullopt},
      {"None", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"Space", std::nullopt},
      {"Ctrl+Alt", std::nullopt},
      {"Fn+K", std::nullopt},
      {"Ctrl++", std::nullopt},
      {"Ctrl+", "Ctrl+"},  // an empty key passes here; the portal read refuses it
      {"+K", std::nullopt},
      {"Ctrl+K+L", std::nullopt},
      // Trimmed of Unicode white space; inside the text a blank stays part of its name.
      {"\u00a0Ctrl+Alt+Space\u3000", "Ctrl+Alt+Space"},
      {"\u2028Ctrl+Alt+Space\u0085", "Ctrl+Alt+Space"},
      {"\u2007off\u00a0", std::nullopt},
      {"\u3000\u2028", std::nullopt},
      {"Ctrl +K", std::nullopt},
      {"Ctrl+Alt+ Space", "Ctrl+Alt+ Space"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(shortcut::normalize(text), want) << text;
}

TEST(QuickCompose, PortalTriggers) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Ctrl+Alt+Space", "CTRL+ALT+space"},    {"cmdorctrl+shift+k", "CTRL+SHIFT+k"},
      {"Cmd+Option+Enter", "LOGO+ALT+Return"}, {"Control+Ctrl+F12", "CTRL+F12"},
      {"Meta+Super+,", "LOGO+comma"},          {"Ctrl+Alt+Nothing", std::nullopt},
      {"Ctrl+Alt+\xc3\xa9", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(shortcut::portal_trigger(text), want) << text;
}

TEST(QuickCompose, TheSettingTextOrTheDefault) {
  using Json = nlohmann::json;
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json{{"global", {{"shortcuts.globalCompose", "Ctrl+Shift+M"}}}}, "Ctrl+Shift+M"},
      {Json{{"global", {{"shortcuts.globalCompose", ""}}}}, ""},
      {Json{{"global", {{"shortcuts.globalCompose", 5}}}}, "Ctrl+Alt+Space"},
      {Json{{"global", {{"other", "x"}}}}, "Ctrl+Alt+Space"},
      {Json{{"global", "x"}}, "Ctrl+Alt+Space"},
      {Json::array(), "Ctrl+Alt+Space"},
  };
  for (const auto& [answer, want] : cases)
    EXPECT_EQ(shortcut::setting_text(answer), want) << answer;
}

}  // namespace
}  // namespace orvel::desktop
