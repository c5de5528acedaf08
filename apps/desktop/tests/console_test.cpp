// The operation console of the main window, driven as a person drives it: type in the filter,
// pick an operation, fill the input box or press a shortcut, press Call, read what the page
// shows. The real shell on a private X server, the real runtime signing in to the fake Google
// server through the page, the MCP server reached through orvel-mcp by the official SDK
// client with the token of a client the page created.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "fetching_browser.h"
#include "orvel/contract/type_info.h"
#include "orvel/kernel/caller.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/kernel/registry.h"
#include "orvel/runtime/builder.h"
#include "orvel/testing/fake_google.h"
#include "orvel/testing/mailbox_gen.h"
#include "orvel/testing/sdk_client.h"
#include "orvel/testing/temp_dir.h"
#include "own_shell.h"
#include "shell.h"
#include "state.h"
#include "x_display.h"

namespace orvel::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr std::string_view kSendRequest = "POST /gmail/v1/users/me/messages/send";
constexpr std::string_view kListRequest = "GET /gmail/v1/users/me/messages";
constexpr const char* kFriend = "friend@example.org";
constexpr const char* kHostileHtml =
    "<p>Hello console</p><script>parent.document.title = 'pwned'</script>"
    "<img src=\"https://remote.example/pixel.png\" onerror=\"parent.document.title = 'pwned'\">"
    "<a href=\"javascript:parent.document.title = 'pwned'\">open</a>"
    "<iframe src=\"https://remote.example/frame\"></iframe>";
// HTML the parser stops on its own check for (ends the process where that check aborts).
constexpr const char* kStopperHtml = "Lunch on Friday? <table><svg><title><![CDATA[>]]>r";
// The threads the fixture adds to the generated mailbox.
constexpr std::size_t kAddedThreads = 2;

// A message's Date header for a time in milliseconds.
std::string rfc5322_date(std::int64_t ms) {
  const std::time_t t = ms / 1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return text;
}

// The shell block of the README marked as a step done beside the window.
std::string readme_window_step() {
  std::ifstream in(ORVEL_README);
  std::string line;
  std::string block;
  bool marked = false;
  bool inside = false;
  while (std::getline(in, line)) {
    if (inside) {
      if (line.starts_with("```")) return block;
      block += line + "\n";
    } else if (line.starts_with("<!-- readme-test: window")) {
      marked = true;
    } else if (marked && line.starts_with("```")) {
      inside = true;
    } else if (!line.empty()) {
      marked = false;
    }
  }
  return {};
}

// Runs a README step as a person runs it from the repository's folder, in a scratch folder
// laid out like it: testing/ and third_party/ of the sources, build/bin of this build, and
// the socket of the orvel that `scripts/run` would have started where the README says it
// is. Answers the step's standard output.
std::string run_readme_step(const std::string& step, const fs::path& socket,
                            const std::string& token) {
  orvel::testing::TempDir dir;
  const fs::path root(ORVEL_SOURCE_ROOT);
  fs::create_symlink(root / "testing", dir.path() / "testing");
  fs::create_symlink(root / "third_party", dir.path() / "third_party");
  fs::create_directories(dir.path() / "build");
  fs::create_symlink(fs::path(ORVEL_MCP_BINARY).parent_path(), dir.path() / "build" / "bin");
  const fs::path run = dir.path() / "build/run-home/data/org.orvel.desktop/run";
  fs::create_directories(run);
  fs::create_symlink(socket, run / "mcp.sock");
  { std::ofstream(dir.path() / "step.sh") << step; }
  const std::string command = "cd '" + dir.path().string() + "' && PATH='" +
                              fs::path(ORVEL_NODE_BINARY).parent_path().string() +
                              "':\"$PATH\" ORVEL_MCP_TOKEN='" + token +
                              "' timeout 60 bash -euo pipefail step.sh";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char chunk[4096];
  while (const auto n = std::fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
  ::pclose(pipe);
  return out;
}

// What a person does on the page, as script: each step through the page's own controls.
constexpr const char* kUi = R"js(
  const $ = (id) => document.getElementById(id);
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const ui = {
    filter(text) {
      $("op-filter").value = text;
      $("op-filter").dispatchEvent(new Event("input"));
      return [...document.querySelectorAll("#op-list li")].map((li) => li.dataset.op);
    },
    pick(name) {
      ui.filter(name);
      const li = [...document.querySelectorAll("#op-list li")].find((l) => l.dataset.op === name);
      if (!li) throw new Error("not listed: " + name);
      li.click();
      return $("op-name").textContent;
    },
    async shortcut(name) {
      document.querySelector('#shortcuts button[data-shortcut="' + name + '"]').click();
      // A shortcut may ask the core before it fills the box.
      for (let i = 0; i < 500 && $("shortcuts").dataset.filled !== name; i++) await sleep(10);
      return JSON.parse($("op-input").value);
    },
    type(text) { $("op-input").value = typeof text === "string" ? text : JSON.stringify(text); },
    press() { $("call").click(); },
    async settled() {
      for (let i = 0; i < 1500 && $("call-status").dataset.state === "running"; i++) await sleep(10);
      return ui.read();
    },
    async call() { ui.press(); return await ui.settled(); },
    read() {
      const text = $("result").textContent;
      return { state: $("call-status").dataset.state || "", status: $("call-status").textContent,
               kind: $("answer-kind").textContent, result: text ? JSON.parse(text) : null,
               frames: Number($("frame-count").textContent), framesText: $("frames").textContent,
               op: $("op-name").textContent };
    },
  };
)js";

class Console : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Display::up()) return;
    home_ = std::make_unique<orvel::testing::TempDir>();
    google_ = std::make_unique<orvel::testing::FakeGoogle>();
    google_->mailbox([](orvel::testing::FakeMailbox& box) {
      // Enough mail that the demo's words are among it: the Search shortcut finds an invoice.
      made_ = orvel::testing::generate_mailbox(box, {.seed = 11, .messages = 28});
      // The newest mail: HTML that tries to run script and load from afar.
      const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
      box.add_message({.id = "hostile-1",
                       .thread_id = "hostile",
                       .label_ids = {"INBOX"},
                       .raw = std::string("From: Mallory <mallory@example.net>\r\n"
                                          "To: me@example.com\r\n"
                                          "Subject: Look at this\r\n"
                                          "Message-ID: <hostile-1@example.net>\r\n"
                                          "Date: " +
                                          rfc5322_date(now) +
                                          "\r\n"
                                          "MIME-Version: 1.0\r\n"
                                          "Content-Type: text/html; charset=utf-8\r\n\r\n") +
                              kHostileHtml,
                       .internal_date = now,
                       .snippet = "Hello console"});
      box.add_message({.id = "stopper-1",
                       .thread_id = "stopper",
                       .label_ids = {"INBOX"},
                       .raw = std::string("From: Ann Example <ann@example.com>\r\n"
                                          "To: me@example.com\r\n"
                                          "Subject: Menu\r\n"
                                          "Message-ID: <stopper-1@example.com>\r\n"
                                          "Date: " +
                                          rfc5322_date(now - 60'000) +
                                          "\r\n"
                                          "MIME-Version: 1.0\r\n"
                                          "Content-Type: text/html; charset=utf-8\r\n\r\n") +
                              kStopperHtml,
                       .internal_date = now - 60'000,
                       .snippet = "Lunch on Friday?"});
    });
    use_home(home_->path());
    browser_ = std::make_shared<FetchingBrowser>([](const std::string&) {});
    ShellOptions options;
    options.app_id = "org.orvel.desktop.console" + std::to_string(getpid());
    shell_ = start_shell(
        std::move(options), google_->base_url(),
        [](runtime::RuntimeBuilder& builder) {
          builder.sign_in.shell = browser_;
          builder.sign_in.pace = {.mail_unit = std::chrono::microseconds(1),
                                  .other_unit = std::chrono::microseconds(1)};
        },
        60s);
  }
  static void TearDownTestSuite() {
    shell_.reset();
    if (browser_) browser_->close();
    browser_.reset();
    google_.reset();
    home_.reset();
  }
  void SetUp() override {
    if (!Display::up() || !shell_) GTEST_SKIP() << "no X server could be started";
    ASSERT_TRUE(shell_->pump_until([] { return shell_->page_ready("main"); }, 10s))
        << shell_->uri("main");
  }

  // Runs script after the page helper and parses its JSON result.
  static Json page(std::string_view body) {
    auto answer = shell_->eval("main", std::string(kUi) + std::string(body), 30s);
    if (!answer) return Json{{"timeout", true}};
    return Json::parse(*answer, nullptr, false);
  }

  // Signed in through the page once: the client file, then account.connect as a stream, then
  // the first sync's threads all listed. The page's read-outs of the two calls.
  static const Json& signed_in() {
    static const Json read = [] {
      const orvel::testing::FakeOAuth fake;
      const Json file = {
          {"installed", {{"client_id", fake.client_id}, {"client_secret", fake.client_secret}}}};
      Json out;
      out["client"] =
          page("ui.pick('google.setClient'); ui.type(" +
               Json(Json{{"json", file.dump()}}.dump()).dump() + "); return await ui.call();");
      out["connect"] = page(R"js(
        ui.pick("account.connect");
        ui.type({ profile: "full" });
        return await ui.call();
      )js");
      // The first sync has stored every thread of the mailbox (setup, not the check).
      shell_->pump_until(
          [] {
            const Json n = page(R"js(
              const page = await orvel.op("thread.list", { scope: { type: "section", section: "all" }, limit: 500 });
              return (page.rows || page.threads || page.items || []).length;
            )js");
            return n.is_number() && n.get<std::size_t>() >= made_.threads + kAddedThreads;
          },
          120s);
      return out;
    }();
    return read;
  }

  static inline std::unique_ptr<orvel::testing::TempDir> home_;
  static inline std::unique_ptr<orvel::testing::FakeGoogle> google_;
  static inline std::shared_ptr<FetchingBrowser> browser_;
  static inline std::unique_ptr<Shell> shell_;
  static inline orvel::testing::GeneratedMailbox made_;
};

// The rows of a thread listing as the page shows it.
const Json& rows_of(const Json& listing) {
  for (const char* key : {"rows", "threads", "items"}) {
    if (listing.contains(key)) return listing[key];
  }
  static const Json none = Json::array();
  return none;
}

TEST_F(Console, ListsEveryOperationTheMainWindowMayCallWithItsInputSchema) {
  const Json got = page(R"js(
    const all = ui.filter("");
    const approvals = ui.filter("APPROVAL.");
    ui.pick("thread.list");
    return { all, approvals, schema: JSON.parse($("op-schema").textContent),
             input: JSON.parse($("op-input").value), meta: $("op-meta").textContent };
  )js");
  ASSERT_TRUE(got["all"].is_array()) << got;
  // Exactly the running registry's operations that the main window may call.
  const runtime::Runtime* rt = shell_->state().runtime();
  ASSERT_NE(rt, nullptr);
  std::set<std::string> want;
  const auto main_window = kernel::Caller::ui("main");
  for (const auto& [name, entry] : rt->dispatcher().registry().entries()) {
    if (main_window.authorize(entry.spec)) want.insert(name);
  }
  const std::set<std::string> shown(got["all"].begin(), got["all"].end());
  EXPECT_EQ(shown, want);
  EXPECT_EQ(got["all"].size(), shown.size());
  EXPECT_FALSE(shown.contains("attachment.get"));  // MCP clients only
  EXPECT_EQ(got["approvals"], Json::array({"approval.decide", "approval.list"}));
  // The schema beside the box is the contract's, and the box holds an input it describes.
  EXPECT_EQ(got["schema"]["title"], "ThreadListInput");
  EXPECT_EQ(got["schema"]["required"], Json::array({"scope"}));
  EXPECT_TRUE(got["input"].contains("scope")) << got["input"];
  EXPECT_THAT(got["meta"].get<std::string>(), ::testing::HasSubstr("query"));
  // Each operation's input type is the one the running handler reads.
  const Json types = page(R"js(
    return Object.fromEntries(globalThis.orvelOps.map((op) => [op.name, op.input]));
  )js");
  for (const auto& name : want) {
    const auto* entry = rt->dispatcher().registry().find(name);
    ASSERT_NE(entry->input, nullptr) << name;
    EXPECT_EQ(types.value(name, ""), entry->input->name) << name;
  }
}

// The header says what app.status says of the database file: a sound one is "sound".
TEST_F(Console, TheHeaderSaysWhetherTheDatabaseIsSound) {
  const Json got = page(R"js(
    for (let i = 0; i < 1000 && $("database").textContent === "unknown"; i++) await sleep(10);
    return $("database").textContent;
  )js");
  EXPECT_EQ(got, "sound");
}

// The header follows the first sync: the phase in words with its counts as the progress
// events bring them, until the account is up to date.
TEST_F(Console, TheHeaderShowsTheSyncsPhaseAndCountsAsTheyMove) {
  signed_in();
  const Json got = page(R"js(
    for (let i = 0; i < 3000 && !/: up to date$/.test($("sync").textContent); i++) await sleep(10);
    return { now: $("sync").textContent, seen: orvelSyncSeen() };
  )js");
  ASSERT_TRUE(got.contains("seen")) << got.dump();
  EXPECT_THAT(got["now"].get<std::string>(), ::testing::MatchesRegex("account [0-9]+: up to date"));
  bool counted = false;
  for (const auto& text : got["seen"]) {
    counted = counted || std::regex_search(text.get<std::string>(),
                                           std::regex("account [0-9]+: (listing the mailbox, the "
                                                      "Inbox's headers and recent bodies first|"
                                                      "fetching headers) [0-9]+ / [0-9]+"));
  }
  EXPECT_TRUE(counted) << got["seen"].dump();
  // The Inbox's headers come in while the listing's count stands still.
  const bool headers = std::ranges::any_of(got["seen"], [](const Json& text) {
    return std::regex_search(text.get<std::string>(),
                             std::regex("first( [0-9]+ / [0-9]+)?, headers [1-9][0-9]* / [0-9]+"));
  });
  EXPECT_TRUE(headers) << got["seen"].dump();
}

TEST_F(Console, SignInStreamsItsStepsAndTheFirstSyncsThreadsAreListed) {
  const Json& done = signed_in();
  EXPECT_EQ(done["client"]["state"], "ok") << done["client"];
  const Json& connect = done["connect"];
  EXPECT_EQ(connect["state"], "ok") << connect;
  EXPECT_GT(connect["frames"].get<int>(), 0) << connect;
  EXPECT_THAT(connect["framesText"].get<std::string>(), ::testing::HasSubstr("#1 "));
  EXPECT_EQ(connect["result"]["account"]["address"], "me@example.com") << connect;

  const Json listed = page(R"js(
    const input = await ui.shortcut("thread.list");
    return { input, read: await ui.call() };
  )js");
  EXPECT_EQ(listed["read"]["op"], "thread.list");
  ASSERT_EQ(listed["read"]["state"], "ok") << listed;
  EXPECT_THAT(listed["read"]["status"].get<std::string>(),
              ::testing::MatchesRegex("ok in [0-9]+ ms"));
  EXPECT_EQ(rows_of(listed["read"]["result"]).size(), made_.threads + kAddedThreads) << listed;

  // A thread, then one of its messages as the shell shows it.
  const Json opened = page(R"js(
    await ui.shortcut("thread.get");
    const thread = await ui.call();
    await ui.shortcut("message.body");
    const body = await ui.call();
    const frame = $("message-frame");
    await new Promise((r) => { frame.addEventListener("load", r, { once: true }); setTimeout(r, 2000); });
    return { thread: thread.state, body: body.state, hidden: $("message-pane").hidden,
             sandbox: frame.getAttribute("sandbox"), srcdoc: frame.srcdoc, title: document.title };
  )js");
  EXPECT_EQ(opened["thread"], "ok") << opened;
  EXPECT_EQ(opened["body"], "ok") << opened;
  EXPECT_EQ(opened["hidden"], false);
  EXPECT_EQ(opened["sandbox"], "");  // no scripts, no same origin
  // The newest mail is the hostile one: shown, but nothing of it runs or loads from afar.
  const std::string srcdoc = opened["srcdoc"];
  EXPECT_THAT(srcdoc, ::testing::HasSubstr("default-src 'none'; img-src orvel-img: data:"));
  EXPECT_THAT(srcdoc, ::testing::HasSubstr("Hello console"));
  for (const char* bad : {"<script", "onerror", "javascript:", "https://remote.example"}) {
    EXPECT_THAT(srcdoc, ::testing::Not(::testing::HasSubstr(bad))) << srcdoc;
  }
  EXPECT_EQ(opened["title"], "orvel console");

  const fs::path shot = home_->path() / "console.png";
  ASSERT_TRUE(shell_->snapshot("main", shot.string()));
  EXPECT_GT(fs::file_size(shot), 1000u);
  if (const char* keep = std::getenv("ORVEL_TEST_SCREENSHOT")) {
    fs::copy_file(shot, keep, fs::copy_options::overwrite_existing);
  }
}

// A mail whose HTML stops the parser is listed with the rest and opens as its words.
TEST_F(Console, AMailTheHtmlParserStopsOnIsListedAndShownAsItsText) {
  signed_in();
  const Json opened = page(R"js(
    ui.pick("thread.list");
    ui.type({ scope: { type: "section", section: "all" }, limit: 500 });
    const listed = await ui.call();
    const rows = listed.result.rows || listed.result.threads || listed.result.items || [];
    const row = rows.find((r) => r.subject === "Menu");
    if (!row) return { listed, missing: true };
    ui.pick("thread.get");
    ui.type({ threadId: row.threadId ?? row.id });
    const thread = await ui.call();
    const frame = $("message-frame");
    const loaded = new Promise((r) => { frame.addEventListener("load", r, { once: true }); setTimeout(r, 2000); });
    ui.shortcut("message.body");
    const body = await ui.call();
    await loaded;
    return { row, thread: thread.state, body, srcdoc: frame.srcdoc };
  )js");
  ASSERT_FALSE(opened.contains("missing")) << opened;
  EXPECT_EQ(opened["row"]["snippet"], "Lunch on Friday?") << opened;
  EXPECT_EQ(opened["thread"], "ok") << opened;
  ASSERT_EQ(opened["body"]["state"], "ok") << opened;
  const std::string srcdoc = opened["srcdoc"];
  EXPECT_THAT(srcdoc, ::testing::HasSubstr("Lunch on Friday?"));
  for (const char* markup : {"<svg", "<title", "CDATA"}) {
    EXPECT_THAT(srcdoc, ::testing::Not(::testing::HasSubstr(markup))) << srcdoc;
  }
}

TEST_F(Console, TheEventPaneShowsTheNewestFirstBoundedAndFiltersByTopic) {
  ASSERT_TRUE(page("bridgeTest.clear(); $('event-filter').value = ''; return true;").is_boolean());
  const runtime::Runtime* rt = shell_->state().runtime();
  ASSERT_NE(rt, nullptr);
  for (int i = 0; i < 250; ++i)
    rt->output_bus().emit(kernel::ToastEvent{.code = "t" + std::to_string(i)});
  rt->output_bus().emit(
      kernel::ProgressEvent{.job_key = "pane-job", .phase = "p", .done = 1, .total = 2});
  // The suite's runtime keeps working (the earlier sign-in's sync and jobs), so its own events
  // may land among these: the checks pick this test's lines out of what the pane shows.
  const Json shown = page(R"js(
    const lines = () => [...$("events").children].map((d) => d.textContent);
    const mine = (list) => list.filter((l) => /"t\d+"/.test(l) || l.includes('"pane-job"'));
    for (let i = 0; i < 500 && !lines().some((l) => l.includes('"pane-job"')); i++) await sleep(10);
    await sleep(100);
    const all = lines();
    $("event-filter").value = "toast";
    $("event-filter").dispatchEvent(new Event("input"));
    const toasts = lines();
    $("event-filter").value = "";
    $("event-filter").dispatchEvent(new Event("input"));
    return { count: Number($("count").textContent), shown: all.length, all: mine(all),
             toasts: toasts.length, mineToasts: mine(toasts) };
  )js");
  const int count = shown["count"];
  ASSERT_GE(count, 251) << shown;
  const std::size_t others = static_cast<std::size_t>(count - 251);
  ASSERT_EQ(shown["shown"], 200) << shown;  // bounded
  const Json& all = shown["all"];
  ASSERT_GE(all.size() + others, 200u) << shown;
  EXPECT_THAT(all[0].get<std::string>(), ::testing::StartsWith("orvel://progress "));
  // Newest first: the toasts follow from t249 down without a gap.
  for (std::size_t k = 1; k < all.size(); ++k) {
    EXPECT_THAT(all[k].get<std::string>(),
                ::testing::HasSubstr("\"t" + std::to_string(250 - k) + "\""))
        << k;
  }
  ASSERT_EQ(shown["toasts"], 200) << shown;
  const Json& toasts = shown["mineToasts"];
  ASSERT_GE(toasts.size() + others, 200u) << shown;
  for (std::size_t k = 0; k < toasts.size(); ++k) {
    EXPECT_THAT(toasts[k].get<std::string>(),
                ::testing::HasSubstr("\"t" + std::to_string(249 - k) + "\""))
        << k;
  }
}

// An input the operation's schema refuses is not sent: the page names the field it breaks.
// One that only the core's reader refuses (a key given twice) comes back as the contract's
// one error, which says no more.
TEST_F(Console, ABadInputIsNamedByThePageOrAnsweredWithTheContractsError) {
  (void)signed_in();
  struct Case {
    const char* name;
    const char* op;
    const char* text;
    const char* status;  // how the status line starts
    bool sent;
  };
  const Case cases[] = {
      {"wrong shape", "thread.list", R"({"scope": 5})", "not sent: scope should be object", false},
      {"unknown member", "search.query", R"({"query": "x", "colour": "red"})",
       "not sent: colour is not a field of this input", false},
      {"nested member missing", "settings.patch",
       R"({"scope": {"type": "global"}, "changes": [{"key": "a", "value": 1}, {"value": 2}]})",
       "not sent: changes[1].key is missing", false},
      {"wrong tag", "thread.list", R"({"scope": {"type": "everywhere"}})",
       "not sent: scope.type must be one of", false},
      {"not an input record", "thread.list", "[1, 2]", "not sent: the input should be object",
       false},
      {"key given twice", "search.query", R"({"query": "x", "query": "y"})",
       "VALIDATION_FAILED: input does not match the operation schema", true},
      {"not JSON", "thread.list", R"({"scope": )", "the input is not JSON", false},
      {"no such thread", "thread.get", R"({"threadId": 999999})", "NOT_FOUND: ", true},
      // The refusal keeps its own words; the page says which setting turns the feature on.
      {"switched off", "ai.draft.start", R"({"threadId": 1})",
       "PERMISSION_DENIED: this AI feature is off in Settings (", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Read at once after the press: a call that goes out says "calling" until it settles.
    const Json got =
        page(std::string("ui.pick(") + Json(c.op).dump() + "); ui.type(" + Json(c.text).dump() +
             "); ui.press(); const now = ui.read(); return { now, end: await "
             "ui.settled() };");
    const Json& now = got["now"];
    const Json& end = got["end"];
    EXPECT_EQ(now["state"], c.sent ? "running" : "error") << got;
    EXPECT_EQ(end["state"], "error") << got;
    EXPECT_THAT(end["status"].get<std::string>(), ::testing::StartsWith(c.status)) << got;
    if (std::string_view(c.name) == "switched off") {
      EXPECT_THAT(end["status"].get<std::string>(),
                  ::testing::EndsWith("; turned on by the feature's ai.* setting (settings.get "
                                      "lists them, settings.patch turns one on)"))
          << got;
    }
    if (!c.sent) {
      EXPECT_EQ(end["kind"], "") << got;
      EXPECT_TRUE(end["result"].is_null()) << got;
      continue;
    }
    EXPECT_EQ(end["kind"], "error");
    // The error itself, as the contract writes it.
    EXPECT_TRUE(end["result"].contains("code") && end["result"].contains("message") &&
                end["result"].contains("retryable"))
        << got;
    if (std::string_view(c.status).starts_with("VALIDATION_FAILED")) {
      EXPECT_EQ(end["result"], (Json{{"code", "VALIDATION_FAILED"},
                                     {"message", "input does not match the operation schema"},
                                     {"details", nullptr},
                                     {"retryable", false}}));
    }
  }
}

TEST_F(Console, AStreamShowsItsFramesAndCancelStopsOne) {
  (void)signed_in();
  // To its end: the listing's frame, then the page of threads.
  const Json whole = page(R"js(
    ui.pick("thread.listRemote");
    ui.type(Object.assign(JSON.parse($("op-input").value), { accountId: 1, list: "all" }));
    return await ui.call();
  )js");
  EXPECT_EQ(whole["state"], "ok") << whole;
  EXPECT_EQ(whole["frames"], 1) << whole;
  EXPECT_THAT(whole["framesText"].get<std::string>(), ::testing::HasSubstr("\"listed\""));

  // Held at Gmail's listing: Cancel ends the stream there.
  // Shared with the server's thread, which may serve the held request after the test ends.
  auto release = std::make_shared<std::atomic<bool>>(false);
  google_->hold(std::string(kListRequest), [release] {
    for (int i = 0; i < 3000 && !*release; ++i) std::this_thread::sleep_for(10ms);
  });
  const int before = google_->count(std::string(kListRequest));
  const Json started = page(R"js(
    ui.pick("thread.listRemote");
    ui.type({ accountId: 1, list: "all" });
    ui.press();
    return { state: $("call-status").dataset.state, cancel: !$("cancel").disabled };
  )js");
  EXPECT_EQ(started, (Json{{"state", "running"}, {"cancel", true}}));
  EXPECT_TRUE(
      shell_->pump_until([&] { return google_->count(std::string(kListRequest)) > before; }, 30s));
  const Json cancelled = page(R"js(
    $("cancel").click();
    return await ui.settled();
  )js");
  *release = true;
  EXPECT_EQ(cancelled["state"], "error") << cancelled;
  EXPECT_THAT(cancelled["status"].get<std::string>(), ::testing::StartsWith("CANCELLED: "));
  EXPECT_EQ(cancelled["frames"], 0);
  EXPECT_EQ(page("return $('cancel').disabled;"), true);
}

// Enabling MCP and creating a client through the page; the official SDK client reaches the
// MCP server through orvel-mcp with that client's token, lists and calls tools, asks for a
// send, which waits in the page's pending approvals until it is approved there.
TEST_F(Console, AnOutsideAiClientConnectsWithATokenFromThePageAndItsSendIsApprovedThere) {
  (void)signed_in();
  // The sends the fake serves, as it tells them (shared with the server's thread).
  struct Notes {
    std::mutex mutex;
    std::vector<std::string> sends;
  };
  auto notes = std::make_shared<Notes>();
  google_->on_served([notes](const orvel::testing::ServedRequest& served) {
    if (served.note.empty()) return;
    std::lock_guard lock(notes->mutex);
    notes->sends.push_back(served.note);
  });
  const Json created = page(std::string(R"js(
    const input = await ui.shortcut("mcpClient.create");
    input.sendAllowlist = [)js") +
                            Json(kFriend).dump() + R"js(];
    ui.type(input);
    return { input, read: await ui.call() };
  )js");
  ASSERT_EQ(created["read"]["state"], "ok") << created;
  EXPECT_EQ(created["input"]["accountIds"], Json::array({1}));
  const std::string token = created["read"]["result"].value("token", "");
  ASSERT_FALSE(token.empty()) << created;

  const runtime::Runtime* rt = shell_->state().runtime();
  ASSERT_NE(rt, nullptr);
  const orvel::testing::SdkPaths paths{ORVEL_NODE_BINARY, ORVEL_MCP_SDK_DRIVER, ORVEL_MCP_SDK_DIR,
                                       ORVEL_MCP_BINARY};
  const fs::path socket = rt->services()->paths.mcp_socket_path;
  {
    // MCP is off until the setting is on: the server turns the client away at its hello.
    orvel::testing::SdkClient refused(paths, socket, token);
    ASSERT_TRUE(refused.started());
    EXPECT_TRUE(refused.run({{"op", "connect"}}).contains("thrown"));
  }
  const Json enabled = page(R"js(
    const input = await ui.shortcut("settings.patch");
    return { input, read: await ui.call() };
  )js");
  ASSERT_EQ(enabled["read"]["state"], "ok") << enabled;
  EXPECT_EQ(enabled["input"]["changes"][0], (Json{{"key", "mcp.enabled"}, {"value", true}}));

  orvel::testing::SdkClient sdk(paths, socket, token);
  ASSERT_TRUE(sdk.started());
  const Json connected = sdk.run({{"op", "connect"}});
  ASSERT_FALSE(connected.contains("thrown")) << connected;
  const Json listed = sdk.run({{"op", "list"}});
  std::set<std::string> tools;
  for (const auto& tool : listed["tools"]) tools.insert(tool["name"]);
  EXPECT_TRUE(tools.contains("search_mail")) << listed;
  EXPECT_TRUE(tools.contains("request_send"));
  EXPECT_FALSE(tools.contains("apply_action"));  // organize is not among the client's scopes

  const Json found = sdk.call("search_mail", {{"query", "a"}});
  EXPECT_EQ(orvel::testing::SdkClient::error_code(found), "") << found;
  EXPECT_TRUE(found["result"].contains("structuredContent")) << found;

  const Json made = sdk.call("create_draft", {{"accountId", 1},
                                              {"mode", "new"},
                                              {"to", {{{"address", kFriend}}}},
                                              {"subject", "From the console test"}});
  ASSERT_EQ(orvel::testing::SdkClient::error_code(made), "") << made;
  const Json& draft = made["result"]["structuredContent"];
  const Json asked =
      sdk.call("request_send", {{"draftId", draft["draftId"]}, {"rev", draft["rev"]}});
  const Json& requested = asked["result"]["structuredContent"];
  ASSERT_EQ(requested["status"], "approvalRequested") << asked;
  EXPECT_EQ(google_->count(std::string(kSendRequest)), 0);

  // The send leaves after the shortest undo window the setting allows, not the ten seconds
  // of its default: what this case checks happens after the window either way.
  const Json window = page(R"js(
    try {
      await orvel.op("settings.patch", { scope: { type: "global" },
        changes: [{ key: "compose.undoSendSeconds", value: 1 }] });
      return "ok";
    } catch (e) { return String((e && (e.message || e.code)) || e); }
  )js");
  ASSERT_EQ(window, "ok") << window;

  // The page's pending approvals hold it; approving it there sends it once.
  const Json pending = page(R"js(
    await ui.shortcut("approval.list");
    return await ui.call();
  )js");
  ASSERT_EQ(pending["state"], "ok") << pending;
  EXPECT_THAT(pending["result"].dump(),
              ::testing::HasSubstr(requested["approvalId"].get<std::string>()));
  const Json decided = page(R"js(
    const input = await ui.shortcut("approval.decide");
    const read = await ui.call();
    for (let i = 0; i < 300 && !$("notice").textContent.includes("leaves at"); i++) await sleep(10);
    return { input, read, notice: $("notice").textContent };
  )js");
  EXPECT_EQ(decided["input"]["approvalId"], requested["approvalId"]) << decided;
  EXPECT_EQ(decided["read"]["state"], "ok") << decided;
  EXPECT_TRUE(
      shell_->pump_until([] { return google_->count(std::string(kSendRequest)) >= 1; }, 30s));
  // Nothing more goes out once the send has settled.
  shell_->pump_until(
      [] {
        const Json left = page("return (await orvel.op('outbox.list', {})) ;");
        return left.dump().find("\"queued\"") == std::string::npos;
      },
      10s);
  EXPECT_EQ(google_->count(std::string(kSendRequest)), 1);
  // The fake saw that mail arrive, addressed as asked, and the page said when it left.
  google_->on_served(nullptr);
  {
    std::lock_guard lock(notes->mutex);
    EXPECT_THAT(notes->sends, ::testing::ElementsAre(::testing::AllOf(
                                  ::testing::HasSubstr(kFriend),
                                  ::testing::HasSubstr("subject From the console test"))));
  }
  EXPECT_THAT(decided["notice"].get<std::string>(), ::testing::HasSubstr("leaves at"));
  const Json said = page(R"js(
    for (let i = 0; i < 1000 && $("notice").dataset.kind !== "sent"; i++) await sleep(10);
    return { kind: $("notice").dataset.kind, text: $("notice").textContent };
  )js");
  EXPECT_EQ(said["kind"], "sent") << said;
  EXPECT_THAT(said["text"].get<std::string>(), ::testing::StartsWith("Sent at ")) << said;
}

// A window opened afresh, before any answer named an account: the shortcuts still fill what
// the mailbox holds, each answer goes when another operation is picked, the controls stay
// where they were, and the client's token is shown where the person looks.
TEST_F(Console, AFreshWindowsShortcutsFillWhatTheMailboxHolds) {
  (void)signed_in();
  shell_->reload("main");
  ASSERT_TRUE(shell_->pump_until(
      [] {
        return shell_->page_ready("main") &&
               page("return $('status').textContent;") == Json("ready");
      },
      20s));
  const Json made = page(R"js(
    const filled = await ui.shortcut("mcpClient.create");
    const read = await ui.call();
    const box = $("secret").getBoundingClientRect();
    return { filled, read, secret: $("secret-text").textContent, shown: !$("secret").hidden,
             inView: box.top >= 0 && box.bottom <= window.innerHeight && box.height > 0,
             notice: $("notice").textContent };
  )js");
  ASSERT_EQ(made["read"]["state"], "ok") << made;
  EXPECT_EQ(made["filled"]["accountIds"], Json::array({1})) << made;
  EXPECT_EQ(made["filled"]["sendAllowlist"], Json::array({"@example.com"})) << made;
  EXPECT_FALSE(made["read"]["result"].contains("warnings")) << made;
  const std::string token = made["read"]["result"].value("token", "");
  ASSERT_FALSE(token.empty()) << made;
  EXPECT_EQ(made["secret"], token);
  EXPECT_EQ(made["shown"], true);
  EXPECT_EQ(made["inView"], true) << made;

  // A client that can see no account is made, and the page says what it cannot do.
  const Json blind = page(R"js(
    ui.pick("mcpClient.create");
    ui.type({ name: "blind", kind: "custom", scopes: ["read"], accountIds: [], sendAllowlist: [] });
    const read = await ui.call();
    return { read, notice: $("notice").textContent, kind: $("notice").dataset.kind };
  )js");
  EXPECT_EQ(blind["read"]["state"], "ok") << blind;
  EXPECT_EQ(blind["kind"], "warning") << blind;
  EXPECT_THAT(blind["notice"].get<std::string>(),
              ::testing::HasSubstr("this client can see no account"));

  // The shortcuts fill what the README's steps show, and their inputs are taken.
  const Json filled = page(R"js(
    const out = {};
    for (const name of ["approval.list", "llm.setKey"]) out[name] = await ui.shortcut(name);
    out.listed = await (ui.shortcut("approval.list").then(() => ui.call()));
    return out;
  )js");
  EXPECT_EQ(made["filled"]["kind"], "claude_code") << made;
  EXPECT_EQ(filled["approval.list"], (Json{{"status", "pending"}})) << filled;
  EXPECT_EQ(filled["llm.setKey"], (Json{{"provider", "anthropic"}, {"key", "sk-ant-fake"}}))
      << filled;
  EXPECT_EQ(filled["listed"]["state"], "ok") << filled;

  // Picking another operation takes the last answer away; Call stays where it was.
  const Json moved = page(R"js(
    const tops = {};
    for (const name of ["app.status", "thread.list", "settings.patch", "account.connect",
                        "ai.draft.start", "mcpClient.create"]) {
      ui.pick(name);
      tops[name] = Math.round($("call").getBoundingClientRect().top);
    }
    ui.pick("app.status");
    await ui.call();
    const before = ui.read();
    ui.pick("thread.list");
    return { tops, before, after: ui.read(), notice: $("notice").textContent,
             secret: !$("secret").hidden };
  )js");
  EXPECT_EQ(moved["before"]["state"], "ok") << moved;
  EXPECT_EQ(moved["after"]["state"], "") << moved;
  EXPECT_EQ(moved["after"]["status"], "") << moved;
  EXPECT_EQ(moved["after"]["result"], nullptr) << moved;
  EXPECT_EQ(moved["notice"], "");
  EXPECT_EQ(moved["secret"], false);
  std::set<int> tops;
  for (const auto& [name, top] : moved["tops"].items()) tops.insert(top.get<int>());
  EXPECT_EQ(tops.size(), 1u) << moved["tops"];

  // The search shortcut's example finds mail of the mailbox; the examples of operations that
  // take a thread use one the page has seen.
  const Json searched = page(R"js(
    await ui.shortcut("search.query");
    const read = await ui.call();
    await ui.shortcut("thread.list");
    const listed = await ui.call();
    ui.pick("ai.draft.start");
    return { read, example: JSON.parse($("op-input").value),
             first: ((listed.result && (listed.result.items || listed.result.rows)) || [{}])[0].threadId };
  )js");
  ASSERT_EQ(searched["read"]["state"], "ok") << searched;
  EXPECT_THAT(searched["read"]["result"].dump(), ::testing::HasSubstr("threadId")) << searched;
  EXPECT_EQ(searched["example"]["threadId"], searched["first"]) << searched;

  // An outside client with the shortcut's token sees the account and finds its mail.
  const runtime::Runtime* rt = shell_->state().runtime();
  ASSERT_NE(rt, nullptr);
  const orvel::testing::SdkPaths paths{ORVEL_NODE_BINARY, ORVEL_MCP_SDK_DRIVER, ORVEL_MCP_SDK_DIR,
                                       ORVEL_MCP_BINARY};
  orvel::testing::SdkClient sdk(paths, rt->services()->paths.mcp_socket_path, token);
  ASSERT_TRUE(sdk.started());
  ASSERT_FALSE(sdk.run({{"op", "connect"}}).contains("thrown"));
  const Json accounts = sdk.call("list_accounts", Json::object());
  EXPECT_EQ(orvel::testing::SdkClient::error_code(accounts), "") << accounts;
  EXPECT_THAT(accounts.dump(), ::testing::HasSubstr("me@example.com")) << accounts;
  const Json found = sdk.call("search_mail", {{"query", "invoice"}});
  EXPECT_EQ(orvel::testing::SdkClient::error_code(found), "") << found;
  EXPECT_THAT(found["result"]["structuredContent"].dump(), ::testing::HasSubstr("threadId"))
      << found;

  // The README's SDK step, run as written beside this window with the token it showed: three
  // answers, the tools listed and the search's mail found.
  const std::string step = readme_window_step();
  ASSERT_THAT(step, ::testing::HasSubstr("sdk_driver.mjs"));
  std::istringstream printed(run_readme_step(step, rt->services()->paths.mcp_socket_path, token));
  std::vector<Json> answers;
  for (std::string line; std::getline(printed, line);) {
    answers.push_back(Json::parse(line, nullptr, false));
  }
  ASSERT_EQ(answers.size(), 3u) << printed.str();
  EXPECT_FALSE(answers[0].contains("thrown")) << answers[0];
  std::set<std::string> tools;
  for (const auto& tool : answers[1]["tools"]) tools.insert(tool.value("name", ""));
  EXPECT_TRUE(tools.contains("search_mail")) << answers[1];
  EXPECT_EQ(orvel::testing::SdkClient::error_code(answers[2]), "") << answers[2];
  EXPECT_THAT(answers[2]["result"]["structuredContent"].dump(), ::testing::HasSubstr("threadId"))
      << answers[2];
}

}  // namespace
}  // namespace orvel::desktop
