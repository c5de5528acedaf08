// The shell's pure rules: the stream table, in-app routes, the navigation guard, the compose
// close rule, the image scheme's paths and headers, the event payloads and the lag rule, and
// when a headless run may say its background fetches are done, what its printer says when
// the status cannot be read, and when the development sign-in signs an account in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "orvel/kernel/registry.h"
#include "orvel/testing/log_capture.h"

#include "assets.h"
#include "desktop_ops.h"
#include "dev_sign_in.h"
#include "events.h"
#include "ipc.h"
#include "protocols.h"
#include "routes.h"
#include "shell.h"
#include "state.h"
#include "sync_progress.h"

namespace orvel::desktop {
namespace {

// Builds a job id from a small number, so that cases can tell jobs apart by their last digits:
// job(3) is 00000000-0000-4000-8000-000000000003. The number must not be negative, because the
// minus sign would land inside the id and the parse result is used unchecked.
kernel::JobId job(int n) {
  // The text is 36 characters, 24 of them the fixed front and 12 the zero-padded number, and the
  // last byte holds the terminating null.
  char text[37];
  std::snprintf(text, sizeof(text), "00000000-0000-4000-8000-%012d", n);
  return kernel::JobId(*contract::Uuid::parse(text));
}

// Covers the table from stream id to job together with the order the ids came in. The two have to
// stay in step: an id that leaves the one must leave the other, whether it was pushed out by a
// newer stream or removed by its job.
TEST(Streams, KeepTheNewestAndTheirPlaces) {
  Streams streams;
  // The ids run from s0 to s512, one more than the table holds. The first 512 fit, and the insert
  // of s512 pushes out s0, the oldest.
  for (int i = 0; i < 513; ++i) streams.insert("s" + std::to_string(i), job(i));
  EXPECT_EQ(streams.size(), 512u);
  EXPECT_EQ(streams.order().size(), 512u);
  EXPECT_FALSE(streams.job("s0"));
  EXPECT_EQ(streams.order().front(), "s1");

  // Replacing a job keeps the id where it was.
  streams.insert("s5", job(9000));
  EXPECT_EQ(*streams.job("s5"), job(9000));
  // With s0 gone, s1 is at place 0 and s5 at place 4. A replacement that removed and appended the
  // id would put it at place 511 and so make it outlive streams newer than itself.
  EXPECT_EQ(streams.order()[4], "s5");

  // Another job's removal leaves the mapping.
  streams.remove_job("s5", job(5));
  // job(5) was the job first stored under s5 and has since been replaced by job(9000). A late
  // removal for the old job must not take away the mapping of the new one, which is why the
  // removal names both the id and the job.
  EXPECT_TRUE(streams.job("s5"));
  streams.remove_job("s5", job(9000));
  EXPECT_FALSE(streams.job("s5"));
  // Looking up the job would not show an id left behind in the order, so the order is searched as
  // well. A leftover there would take up a place and later be picked as the oldest.
  EXPECT_EQ(std::count(streams.order().begin(), streams.order().end(), "s5"), 0);
}

// Covers the cancels remembered for stream ids ahead of their use. The queue holds 64 distinct
// ids, drops the oldest when another comes, and gives an id up once.
TEST(Streams, CancelledEarlyQueueIsBoundedAndUnique) {
  Streams streams;
  streams.cancel_early("a");
  streams.cancel_early("a");
  EXPECT_EQ(streams.cancelled_early().size(), 1u);
  // One entry, "a", is already there, so c0 to c62 fill the queue to 64 and c63 is the one that
  // pushes "a" out.
  for (int i = 0; i < 64; ++i) streams.cancel_early("c" + std::to_string(i));
  EXPECT_EQ(streams.cancelled_early().size(), 64u);
  EXPECT_FALSE(streams.take_cancelled_early("a"));  // pushed out by the 65th
  EXPECT_TRUE(streams.take_cancelled_early("c63"));
  // Taking an id also removes it, so the second take finds nothing. Were it left in place, one
  // cancel would go on to hit a later stream with the same id.
  EXPECT_FALSE(streams.take_cancelled_early("c63"));
  EXPECT_FALSE(streams.take_cancelled_early("never"));
}

// Two drafts are put under one pool window and a third under a window of its own, so that
// forgetting the pool window has to remove several entries by their label while leaving the
// unrelated one.
TEST(AppStateTest, ForgetWindowDropsOnlyItsDrafts) {
  AppState state;
  state.set_compose_label("d1", "compose-pool-1");
  state.set_compose_label("d2", "compose-pool-1");
  state.set_compose_label("d3", "compose-d3");
  state.forget_window("compose-pool-1");
  EXPECT_FALSE(state.compose_label("d1"));
  EXPECT_FALSE(state.compose_label("d2"));
  EXPECT_EQ(state.compose_label("d3"), "compose-d3");
  // A new state has no runtime. The image scheme and bridge tests further down depend on this when
  // they use a plain AppState to stand for the time before the start.
  EXPECT_EQ(state.runtime(), nullptr);
}

// Covers how a route asked for from outside the page becomes one the page knows. The result is the
// route itself, a rewritten one such as /inbox?thread=5, or none when it is refused.
TEST(Routes, AppRoute) {
  // The part in front is 12 characters, so with 500 more the route is 512 long, the longest one
  // taken. The last use of it in the table adds one character and is refused at 513.
  const std::string long_route = "/inbox?view=" + std::string(500, 'a');
  struct Case {
    std::string route;
    std::optional<std::string> want;
  };
  // A thread id is the whole second segment and must be ASCII digits, so "123?x=1" is refused
  // rather than cut at the question mark. Eighteen digits are taken and nineteen refused, which
  // keeps any id that passes within a signed 64-bit integer. A trailing slash is dropped, but an
  // empty segment in the middle, as in /settings//x, refuses the route.
  const std::vector<Case> cases = {
      {"/", "/inbox"},
      {"/?x=1", "/inbox"},
      {"/?x/y", std::nullopt},
      {"/thread/123", "/inbox?thread=123"},
      {"/thread/123/", "/inbox?thread=123"},
      {"/?x/", "/inbox"},
      {"/thread/abc", std::nullopt},
      {"/thread/123?x=1", std::nullopt},
      {"/inbox?view=a/b", "/inbox?view=a/b"},
      {"/inbox\u00a0", std::nullopt},
      {"/thread/", std::nullopt},
      {"/thread/1/2", std::nullopt},
      {"/thread/" + std::string(19, '1'), std::nullopt},
      {"/thread/" + std::string(18, '1'), "/inbox?thread=" + std::string(18, '1')},
      {"/approval", "/review"},
      {"/approval/x", "/review"},
      // The page name ends at its first "?"; the thread id is still the second segment.
      {"/thread?x/5", "/inbox?thread=5"},
      {"/approval?from=mail", "/review"},
      {"/inbox?x", "/inbox?x"},
      {"/settings/accounts/", "/settings/accounts"},
      {"/inbox?view=x", "/inbox?view=x"},
      {"/settings//x", std::nullopt},
      {"/inbox/../x", std::nullopt},
      {"/inbox#x", std::nullopt},
      {"/Inbox", std::nullopt},
      {"/unknown", std::nullopt},
      {"inbox", std::nullopt},
      {"", std::nullopt},
      {long_route, long_route},
      {long_route + "a", std::nullopt},
      // Only ASCII letters, digits and the eight marks; white space of any kind is refused.
      {"/inbox\u3000", std::nullopt},
      {"/inbox\u2028", std::nullopt},
      {"/inbox\u0085", std::nullopt},
      {"/inbox\t", std::nullopt},
      {"/inbox\f", std::nullopt},
      {"/inbox ", std::nullopt},
      {"/thread/0", "/inbox?thread=0"},
      {"/thread/-1", std::nullopt},
      {"/thread/\u0661", std::nullopt},
      // Deeper segments are the page's own; encoded dots are not the two-dot segment.
      {"/inbox/%2e%2e", "/inbox/%2e%2e"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(routes::app_route(c.route), c.want) << c.route;
  }
}

// Covers the JavaScript text handed to a page. Ids and routes go in as quoted string literals, so
// the expected texts here are compared character by character.
TEST(Routes, Scripts) {
  EXPECT_EQ(routes::navigate_script("/inbox?thread=1"),
            "window.location.hash=\"#/inbox?thread=1\";");
  // The draft id holds a double quote, which has to come out escaped. Unescaped, it would end the
  // literal early and the rest of the id would be read as script.
  EXPECT_EQ(routes::dock_script("d\"1", ComposeMode::kPane),
            "window.dispatchEvent(new CustomEvent(\"orvel:dock\",{detail:{draftId:\"d\\\"1\","
            "mode:\"pane\"}}));");
  // A lone 0xff byte is not valid UTF-8. The result is an empty literal, so the script around it
  // still parses, and no exception reaches the caller.
  EXPECT_EQ(routes::js_string("\xff"), "\"\"");
}

// The label tells windows apart and the route says what they load. Pool windows carry their number
// in the label alone and share one route, while a draft's own window has the draft id in both.
TEST(Routes, WindowKinds) {
  struct Case {
    WindowKind kind;
    std::string label;
    std::string route;
  };
  const std::string draft = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  // The number 4294967295 is the largest 32-bit unsigned value. It shows that the label prints the
  // number unsigned; through a signed int it would come out as compose-pool--1.
  const std::vector<Case> cases = {
      {WindowKind{MainWindow{}}, "main", "/inbox"},
      {WindowKind{ComposeWindow{draft}}, "compose-" + draft, "/compose/" + draft},
      {WindowKind{ComposePoolWindow{7}}, "compose-pool-7", "/compose/pool"},
      {WindowKind{ComposePoolWindow{4'294'967'295U}}, "compose-pool-4294967295", "/compose/pool"},
      {WindowKind{PrintWindow{}}, "print", "/print/0"},
      {WindowKind{MeetingWindow{}}, "meeting", "/meeting"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.kind.label(), c.label);
    EXPECT_EQ(c.kind.initial_route(), c.route);
  }
}

// Covers which addresses a window may move to. The two about: addresses must match exactly, in
// lower case and without a fragment, and the app's own origin must be followed by its end, a slash
// or a hash.
TEST(Routes, NavigationAllowed) {
  struct Case {
    std::string url;
    bool allowed;
  };
  // The refused orvel-app cases all begin with the allowed origin's text: a plain prefix test
  // would let through apps, app.evil, app:8080 and app@evil, whose hosts or ports differ. A query
  // straight after the host is refused as well.
  const std::vector<Case> cases = {
      {"about:blank", true},
      {"about:srcdoc", true},
      {"about:blank#x", false},
      {"orvel-app://app", true},
      {"orvel-app://app/index.html#/inbox", true},
      {"orvel-app://app#/inbox", true},
      {"orvel-app://apps/index.html", false},
      {"orvel-app://app.evil/", false},
      {"orvel-app://app?x=1", false},
      {"orvel-app://app:8080/", false},
      {"orvel-app://app@evil/", false},
      {"about:blank/", false},
      {"About:blank", false},
      {"about:srcdoc#x", false},
      {"https://example.com/", false},
      {"http://localhost/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(routes::navigation_allowed(c.url, false), c.allowed) << c.url;
  }
  EXPECT_EQ(routes::scheme_of("https://example.com/a?b"), "https");
  // Text without a colon has no scheme, and the answer is then an empty string rather than the
  // whole text.
  EXPECT_EQ(routes::scheme_of("no scheme"), "");
}

// The bridge commands each window may send; any other window sends none.
TEST(Routes, CommandsByWindow) {
  struct Case {
    std::string_view label;
    bool op;
    // One flag serves both op_stream and op_cancel because they are allowed to the same windows:
    // one that may start a stream may also cancel it.
    bool stream_and_cancel;
  };
  // The labels main, meeting and print are compared whole, with case and spaces counting. Compose
  // windows go by the prefix "compose-", so the bare prefix passes and "compose" without the
  // hyphen does not.
  const Case cases[] = {
      {"main", true, true},       {"compose-42", true, true}, {"compose-pool-0", true, true},
      {"compose-", true, true},   {"meeting", true, false},   {"print", true, false},
      {"settings", false, false}, {"compose", false, false},  {"Main", false, false},
      {"main ", false, false},    {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label));
    EXPECT_EQ(routes::command_allowed(c.label, "op"), c.op);
    EXPECT_EQ(routes::command_allowed(c.label, "op_stream"), c.stream_and_cancel);
    EXPECT_EQ(routes::command_allowed(c.label, "op_cancel"), c.stream_and_cancel);
    // A command outside the known three is refused for every label in the table, main included, so
    // a new bridge command has to be added to the rule before a window can use it.
    EXPECT_FALSE(routes::command_allowed(c.label, "open_url"));
  }
}

// Decides whether a caller may close the compose window of draft d. The inputs are the caller's
// label, the label the draft is now held under, if there is one, and the draft id.
TEST(Routes, CloseAllowed) {
  const std::string d = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  struct Case {
    std::optional<std::string> caller;
    std::optional<std::string> current;
    bool allowed;
  };
  // The main window may close it whoever holds the draft. A compose window must either hold the
  // draft now or carry the draft's id in its own label. Holding is not enough for other windows:
  // print is refused even where it is named as the holder, and a missing caller is refused too.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, false},      {"main", std::nullopt, true},
      {"main", "compose-pool-2", true},         {"compose-pool-2", "compose-pool-2", true},
      {"compose-" + d, "compose-pool-2", true}, {"compose-other", "compose-pool-2", false},
      {"compose-other", std::nullopt, false},   {"print", "print", false},
      {"meeting", std::nullopt, false},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> caller;
    std::optional<std::string_view> current;
    // The views borrow the strings of the case, which live in the table for the whole loop. An
    // absent string stays an absent view, which the rule treats differently from an empty label.
    if (c.caller) caller = *c.caller;
    if (c.current) current = *c.current;
    EXPECT_EQ(routes::close_allowed(caller, current, d), c.allowed)
        << c.caller.value_or("-") << " " << c.current.value_or("-");
  }
}

// The front end's own routes load the single page; files are served as themselves.
TEST(Assets, PathsThatAreNotFilesServeThePage) {
  struct Case {
    std::string path;
    std::string served;
  };
  // The query and the fragment are cut off before the lookup, so /console.js?v=2 is still the
  // script. Names are case-sensitive: /Console.js matches no file and so gets the page.
  const std::vector<Case> cases = {
      {"/inbox/thread/1", "/index.html"},        {"/", "/index.html"},
      {"/compose/5?draft=5#top", "/index.html"}, {"/console.js", "/console.js"},
      {"/console.js?v=2", "/console.js"},        {"/Console.js", "/index.html"},
  };
  const auto page = assets::find("/index.html");
  ASSERT_TRUE(page);
  for (const auto& c : cases) {
    const auto asset = assets::find(c.path);
    ASSERT_TRUE(asset) << c.path;
    EXPECT_EQ(asset->path, c.served) << c.path;
    if (c.served == "/index.html") {
      // Comparing the bytes as well as the path shows that a fallback route carries the same page
      // as a direct request for /index.html, and not an empty asset under its name.
      EXPECT_EQ(asset->bytes, page->bytes) << c.path;
    }
  }
  // Hash sources go to scripts only: a hash in style-src would switch inline styles off.
  const std::string& policy = assets::content_security_policy();
  EXPECT_THAT(policy, ::testing::HasSubstr("; style-src 'self' 'unsafe-inline'; img-src"));
  EXPECT_FALSE(policy.ends_with(";"));
}

// The page's policy: eleven directives in their fixed order, each with its sources, joined by
// "; " with none at the end; script-src adds only hash sources of the page's inline scripts.
TEST(Assets, ThePolicyNamesItsDirectivesInOrder) {
  const std::string& policy = assets::content_security_policy();
  std::vector<std::string> directives;
  // Cuts the policy at each "; ". The loop has no condition of its own, since the last directive
  // has no separator after it and must still be stored before the loop ends.
  for (std::size_t at = 0;;) {
    const auto next = policy.find("; ", at);
    directives.push_back(policy.substr(at, next == std::string::npos ? next : next - at));
    if (next == std::string::npos) break;
    at = next + 2;
  }
  // The sources listed here are compared whole, apart from three directives: script-src and
  // img-src may go on after the listed ones, and connect-src is left empty because it is checked
  // just for having some source.
  const std::vector<std::pair<std::string, std::string>> fixed = {
      {"default-src", "'self'"},
      {"script-src", "'self'"},
      {"style-src", "'self' 'unsafe-inline'"},
      {"img-src", "'self' data: blob: orvel-img:"},
      {"font-src", "'self' data:"},
      {"connect-src", ""},
      {"frame-src", "'self'"},
      {"object-src", "'none'"},
      {"base-uri", "'self'"},
      {"form-action", "'none'"},
      {"frame-ancestors", "'none'"},
  };
  ASSERT_EQ(directives.size(), fixed.size()) << policy;
  for (std::size_t i = 0; i < fixed.size(); ++i) {
    const auto& [name, sources] = fixed[i];
    SCOPED_TRACE(name);
    // The space after the name is part of the test. It keeps a longer name such as script-src-elem
    // from passing as script-src, and makes sure that something follows the name before it is cut
    // off.
    ASSERT_TRUE(directives[i].starts_with(name + " ")) << directives[i];
    const std::string rest = directives[i].substr(name.size() + 1);
    if (name == "script-src") {
      // 'self', then only 'sha256-' + 44 base64 characters + "'" sources.
      ASSERT_TRUE(rest.starts_with(sources)) << rest;
      // One hash source takes 54 characters: a space, a quote, the 7 of "sha256-", the 44 that 32
      // bytes make in base64, and the closing quote. The rest must therefore be a multiple of 54,
      // and zero hashes are fine.
      std::string hashes = rest.substr(sources.size());
      EXPECT_EQ(hashes.size() % 54, 0u) << hashes;
      for (std::size_t at = 0; at + 54 <= hashes.size(); at += 54) {
        // The first 9 characters of a piece are the space, the quote and "sha256-", and the
        // closing quote is at offset 53. Any other kind of source between the hashes would shift
        // these places and fail.
        EXPECT_TRUE(hashes.substr(at, 9) == " 'sha256-" && hashes[at + 53] == '\'') << hashes;
      }
    } else if (name == "img-src") {
      EXPECT_TRUE(rest.starts_with(sources)) << rest;
    } else if (name == "connect-src") {
      EXPECT_FALSE(rest.empty());
    } else {
      EXPECT_EQ(rest, sources);
    }
  }
}

// Covers how a request for an image becomes either the token to look up or the HTTP status to
// refuse it with, both held in one variant.
TEST(ImageScheme, PathRules) {
  using Result = std::variant<std::string, std::uint16_t>;
  struct Case {
    std::string method;
    std::string path;
    Result want;
  };
  // A method other than GET gives 405 even where the path is good, and HEAD is no exception. A GET
  // with a bad path gives 404. The token may be 40 characters long and 41 is refused; a query
  // after it is cut off and does not count.
  const std::vector<Case> cases = {
      {"GET", "/c/123", std::string("123")},
      {"GET", "/r/123-4", std::string("123-4")},
      {"GET", "/c/123?size=2", std::string("123")},
      {"GET", "/c/" + std::string(40, '1'), std::string(40, '1')},
      {"GET", "/c/" + std::string(41, '1'), std::uint16_t{404}},
      {"GET", "/c/", std::uint16_t{404}},
      {"GET", "/c/12a", std::uint16_t{404}},
      {"GET", "/x/1", std::uint16_t{404}},
      {"GET", "/C/1", std::uint16_t{404}},
      {"GET", "", std::uint16_t{404}},
      {"POST", "/c/1", std::uint16_t{405}},
      {"HEAD", "/c/1", std::uint16_t{405}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(protocols::image_token(c.method, c.path), c.want) << c.method << " " << c.path;
  }
}

// The three fixed headers go out with every answer tried here, failures included. Content-Type
// joins them when the answer is a success and names a type.
TEST(ImageScheme, EveryAnswerIsLockedDown) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const Headers fixed = {{"X-Content-Type-Options", "nosniff"},
                         {"Content-Security-Policy", "default-src 'none'; sandbox"},
                         {"Cache-Control", "no-store"}};
  for (std::uint16_t status : {404, 405, 502, 503}) {
    EXPECT_EQ(protocols::headers(ImageResponse::bare(status)), fixed) << status;
  }
  Headers with_type = fixed;
  // The lists are compared in order, so the type has to come after the fixed headers.
  with_type.emplace_back("Content-Type", "image/png");
  EXPECT_EQ(protocols::headers({200, "image/png", "x"}), with_type);
  EXPECT_EQ(protocols::headers({200, "", "x"}), fixed);
  // A failed answer may still have a type set, but it is not sent: the 502 with image/png gets the
  // same headers as a bare one.
  EXPECT_EQ(protocols::headers({502, "image/png", ""}), fixed);
}

TEST(ImageScheme, AnswersUnavailableBeforeTheRuntime) {
  AppState state;
  asio::io_context io;
  std::optional<ImageResponse> got;
  protocols::serve_image(state, io.get_executor(), "main", "1",
                         [&](ImageResponse r) { got = std::move(r); });
  // The io_context is never run, so an answer here means the callback was called before
  // serve_image returned. Without a runtime nothing is posted to the executor, and a caller must
  // be ready for its callback to run inside the call.
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 503);
}

// A stream id is 1 to 64 ASCII letters, digits or hyphens. The refused ones are one character too
// long, empty, and two with a character outside that set.
TEST(Bridge, StreamIdsAndEnvelope) {
  EXPECT_TRUE(ipc::valid_stream_id(std::string(64, 'a')));
  EXPECT_TRUE(ipc::valid_stream_id("A-9"));
  for (const std::string& bad :
       {std::string(65, 'a'), std::string(), std::string("a_b"), std::string("a b")}) {
    EXPECT_FALSE(ipc::valid_stream_id(bad)) << bad;
  }
  auto env = ipc::envelope(job(3), 7, nlohmann::json{{"t", 1}});
  // The keys come out in alphabetical order, as nlohmann::json keeps its objects sorted: frame,
  // jobId, seq. The frame is nested as JSON and not as a quoted string.
  EXPECT_EQ(env.dump(),
            R"({"frame":{"t":1},"jobId":"00000000-0000-4000-8000-000000000003","seq":7})");
}

TEST(Bridge, ReplyTextKeepsTheErrorRecordsKeyOrder) {
  using contract::error::ErrorCode;
  struct Case {
    kernel::OpResult result;
    std::string text;
  };
  // An ordinary value is written with sorted keys, so b and a come out as a and b. Sorting the
  // error record the same way would put details before message, so its fields need an order of
  // their own: code, message, details, retryable. The object around them is still sorted, with
  // error before ok.
  const std::vector<Case> cases = {
      {nlohmann::json{{"b", 1}, {"a", 2}}, R"({"ok":true,"value":{"a":2,"b":1}})"},
      {std::unexpected(kernel::ApiError(ErrorCode::kNotFound, "draft not found")),
       R"({"error":{"code":"NOT_FOUND","message":"draft not found","details":null,)"
       R"("retryable":false},"ok":false})"},
      {std::unexpected(kernel::ApiError(ErrorCode::kConflict, "stale", true,
                                        contract::error::details::Revision{3, 5})),
       R"({"error":{"code":"CONFLICT","message":"stale","details":{"type":"revision",)"
       R"("expected":3,"actual":5},"retryable":true},"ok":false})"},
      // A message that is not UTF-8 is written with its bad byte replaced, still in order and
      // with the error's own code, details and flag.
      {std::unexpected(kernel::ApiError(ErrorCode::kConflict, "bad \xff", true,
                                        contract::error::details::Revision{3, 5})),
       "{\"error\":{\"code\":\"CONFLICT\",\"message\":\"bad \xEF\xBF\xBD\","
       "\"details\":{\"type\":\"revision\",\"expected\":3,\"actual\":5},"
       "\"retryable\":true},\"ok\":false}"},
  };
  for (const auto& c : cases) EXPECT_EQ(ipc::reply_text(c.result), c.text);
}

// Covers the order of the checks: the arguments are read, then the stream id is looked at, then
// the runtime. The message tells which of them stopped the call.
TEST(Bridge, CommandsBeforeTheRuntimeReadTheirArgumentsThenAnswerNotStarted) {
  AppState state;
  asio::io_context io;
  struct Case {
    std::string command;
    std::string body;
    std::string message;
  };
  // The unknown operation "nope.unknown" gets "runtime not started", since operations are not
  // looked up without a runtime. A repeated key inside the input, a missing id and a negative
  // fromSeq all fail while reading. The id s_1 reads well as a string, so it gets the later
  // "invalid streamId".
  const std::vector<Case> cases = {
      {"op", R"({"id":"nope.unknown","input":{},"idempotencyKey":"k"})", "runtime not started"},
      // Arguments that do not read are refused by the shell before the runtime is looked at.
      {"op", R"({"input":{}})", "input does not match the operation schema"},
      {"op", R"({"id":"a","input":{"k":1,"k":2}})", "input does not match the operation schema"},
      {"op_stream", R"({"id":"x","streamId":"s1","fromSeq":-1})",
       "input does not match the operation schema"},
      {"op_stream", R"({"id":"x","input":null,"streamId":"s1"})", "runtime not started"},
      {"op_stream", R"({"id":"x","input":null,"streamId":"s_1"})", "invalid streamId"},
      {"op_cancel", R"({"streamId":""})", "invalid streamId"},
      {"op_cancel", R"({"streamId":"s1"})", "runtime not started"},
  };
  // A start that failed changes no answer: its error is the shell's to tell, not the calls'.
  AppState failed;
  failed.set_start_failure("database: written by a newer build");
  for (AppState* with : {&state, &failed}) {
    for (const auto& c : cases) {
      // Declared anew for each case, so an answer left from the one before cannot hide a call that
      // never replied. The io_context is not run, so the reply has to come during the call itself.
      std::optional<kernel::OpResult> got;
      auto reply = [&](const kernel::OpResult& r) { got = r; };
      if (c.command == "op") ipc::op(*with, io.get_executor(), "main", c.body, reply);
      if (c.command == "op_stream") {
        // No frame is ever sent in these cases, as each is refused before a stream begins, so null
        // is enough in this place.
        ipc::op_stream(*with, io.get_executor(), "main", c.body, nullptr, reply);
      }
      if (c.command == "op_cancel") {
        ipc::op_cancel(*with, io.get_executor(), "main", c.body, reply);
      }
      ASSERT_TRUE(got) << c.body;
      ASSERT_FALSE(*got) << c.body;
      EXPECT_EQ(got->error().message, c.message) << c.body;
      EXPECT_FALSE(got->error().retryable) << c.body;
    }
  }
}

TEST(Events, Payloads) {
  kernel::ChangedEvent changed;
  changed.rev = kernel::Rev(7);
  changed.topics = {kernel::Topic::kSetting, kernel::Topic::kThread};
  // The optional list has three states on the wire: unset becomes null, empty becomes [], and
  // filled becomes the ids. Null and [] must not be mixed up, as the second says that no
  // conversation at all is meant.
  changed.thread_ids = std::vector<kernel::ThreadId>{kernel::ThreadId(3)};
  kernel::ProgressEvent progress{.job_key = "sync:1",
                                 .kind = kernel::ProgressKind::kSentScan,
                                 .account_id = std::nullopt,
                                 .phase = "p",
                                 .done = 0,
                                 .total = 0};
  // Narrowed to no conversation at all: [] rather than null.
  kernel::ChangedEvent narrowed;
  narrowed.rev = kernel::Rev(-1);
  narrowed.thread_ids = std::vector<kernel::ThreadId>{};
  narrowed.account_ids = std::vector<kernel::AccountId>{kernel::AccountId(-2)};
  narrowed.cause_action_id =
      kernel::ActionId(*contract::Uuid::parse("0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B"));
  // Every topic under its name, in the topics' order; the lowest revision in full.
  kernel::ChangedEvent every;
  every.rev = kernel::Rev(std::numeric_limits<std::int64_t>::min());
  every.topics = kernel::all_topics();
  // The largest unsigned 64-bit counts must come out digit by digit. Passing through a signed
  // integer would give -1, and through a double a rounded number.
  kernel::ProgressEvent full{.job_key = "",
                             .kind = kernel::ProgressKind::kStyleBuild,
                             .account_id = kernel::AccountId(4),
                             .phase = "",
                             .done = std::numeric_limits<std::uint64_t>::max(),
                             .total = std::numeric_limits<std::uint64_t>::max()};
  kernel::ToastEvent toast{.code = "sent", .args = {{"n", "2"}}};
  kernel::ApprovalEvent approval{
      .approval_id =
          kernel::ApprovalId(*contract::Uuid::parse("00000000-0000-4000-8000-000000000001")),
      .kind = kernel::ApprovalKind::kResearchQueries};
  struct Case {
    kernel::Event event;
    std::string name;
    std::string payload;
  };
  // Payloads are compared as text, so the key order counts too: rev, topics, threadIds is not
  // alphabetical and would be lost in a sorted JSON object. Topics keep the order the event gives
  // them, so setting comes before thread in the first case although the full list has them the
  // other way round.
  const std::vector<Case> cases = {
      {changed, "orvel://changed",
       R"({"rev":7,"topics":["setting","thread"],"threadIds":[3],"accountIds":null,"causeActionId":null})"},
      {narrowed, "orvel://changed",
       R"({"rev":-1,"topics":[],"threadIds":[],"accountIds":[-2],"causeActionId":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"})"},
      {every, "orvel://changed",
       R"({"rev":-9223372036854775808,"topics":["thread","message","label","account","draft","outbox","suggestion","view","contact","setting","llm","flow","mcp","sync","knowledge","approval"],"threadIds":null,"accountIds":null,"causeActionId":null})"},
      {full, "orvel://progress",
       R"({"jobKey":"","kind":"style_build","accountId":4,"phase":"","done":18446744073709551615,"total":18446744073709551615})"},
      {progress, "orvel://progress",
       R"({"jobKey":"sync:1","kind":"sent_scan","accountId":null,"phase":"p","done":0,"total":0})"},
      {toast, "orvel://toast",
       R"({"code":"sent","args":[{"name":"n","value":"2"}],"actionId":null,"undoable":false})"},
      // Standard escapes; undoable is the producer's value even without an action.
      {kernel::ToastEvent{.code = "a\"b\\\n\x01\u00e9", .undoable = true}, "orvel://toast",
       R"({"code":"a\"b\\\n\u0001é","args":[],"actionId":null,"undoable":true})"},
      {kernel::ActionEvent{"compose.new"}, "orvel://action", R"({"commandId":"compose.new"})"},
      {approval, "orvel://approval",
       R"({"approvalId":"00000000-0000-4000-8000-000000000001","kind":"research_queries"})"},
  };
  for (const auto& c : cases) {
    auto ui = events::ui_event(c.event);
    EXPECT_EQ(ui.name, c.name);
    EXPECT_EQ(ui.payload, c.payload);
  }
}

// Every progress and approval kind is written under its own name, in the kinds' order.
TEST(Events, EveryKindUnderItsName) {
  // The position in the list is the numeric value of the kind, so index 3 must be written as
  // sent_scan. Putting a new kind in the middle of the enum shifts the later ones, and this list
  // must then change in the same way.
  const std::vector<std::string> progress_names = {"sync",      "backfill",  "bodies",
                                                   "sent_scan", "reconcile", "ai_queue",
                                                   "export",    "notarize",  "style_build"};
  for (std::size_t i = 0; i < progress_names.size(); ++i) {
    kernel::ProgressEvent e{.job_key = "j", .kind = static_cast<kernel::ProgressKind>(i)};
    EXPECT_EQ(events::ui_event(e).payload,
              R"({"jobKey":"j","kind":")" + progress_names[i] +
                  R"(","accountId":null,"phase":"","done":0,"total":0})");
  }
  // Read by position like the progress names: index 2 is research_queries, the same pair that the
  // payload test checks by the enum's own name.
  const std::vector<std::string> approval_names = {"mcp_send", "workflow_step", "research_queries",
                                                   "external_write"};
  for (std::size_t i = 0; i < approval_names.size(); ++i) {
    kernel::ApprovalEvent e{.approval_id = kernel::ApprovalId(
                                *contract::Uuid::parse("00000000-0000-4000-8000-00000000000a")),
                            .kind = static_cast<kernel::ApprovalKind>(i)};
    EXPECT_EQ(events::ui_event(e).payload,
              R"({"approvalId":"00000000-0000-4000-8000-00000000000a","kind":")" +
                  approval_names[i] + R"("})");
  }
}

// Records what the forwarder hands on.
class Recorder final : public events::Emitter {
 public:
  // Each call is flattened to one string, the name, a space and the payload, so that a single list
  // keeps the order across both kinds of send.
  void emit_all(const std::string& name, const std::string& payload) override {
    seen.push_back(name + " " + payload);
  }
  void emit_action(const std::string& payload) override { seen.push_back("action " + payload); }
  // Counted apart from the list, because this call carries no payload and would otherwise disturb
  // the checks on the first and last entries.
  void settings_changed() override { ++settings; }
  std::vector<std::string> seen;
  int settings = 0;
};

TEST(Events, InBusOrderAndAfterALagTheOldestHeldGoesOn) {
  asio::io_context io;
  kernel::EventBus bus;
  // The subscription has to come before the first event, since the events emitted below are meant
  // to pile up in this receiver while nothing reads it.
  auto receiver = bus.subscribe();
  // The numbers in the codes are what the checks below count by. With the two events after them
  // 1102 are waiting, more than the receiver holds, so the oldest toasts fall out.
  for (int i = 0; i < 1100; ++i) bus.emit(kernel::ToastEvent{.code = "t" + std::to_string(i)});
  kernel::ChangedEvent setting;
  setting.rev = kernel::Rev(9);
  setting.topics = {kernel::Topic::kSetting};
  bus.emit(setting);
  bus.emit(kernel::ActionEvent{"a"});
  auto recorder = std::make_shared<Recorder>();
  const orvel::testing::LogCapture logs;
  events::spawn_forwarder(io.get_executor(), std::move(receiver), recorder);
  // Run for a set time rather than until idle: the bus is still open, so the forwarder may go on
  // waiting for further events after the held ones are delivered.
  io.run_for(std::chrono::milliseconds(200));
  ASSERT_GE(recorder->seen.size(), 3u);
  // Nothing stands in for the lost toasts: delivery goes on with the oldest one still held.
  EXPECT_THAT(recorder->seen.front(), ::testing::StartsWith("orvel://toast {\"code\":\"t"));
  std::vector<int> toasts;
  const std::string prefix = "orvel://toast {\"code\":\"t";
  for (const auto& line : recorder->seen) {
    // The prefix ends with the letter t, so what is left starts with the number, and stoi stops at
    // the quote after it. Lines of other events do not match and are passed over.
    if (line.starts_with(prefix)) toasts.push_back(std::stoi(line.substr(prefix.size())));
  }
  ASSERT_FALSE(toasts.empty());
  EXPECT_GT(toasts.front(), 0);  // the oldest were lost
  // One warning counts exactly the events lost.
  EXPECT_EQ(logs.line("event forwarder lagged"),
            "warning orvel_desktop::events event forwarder lagged dropped=" +
                std::to_string(toasts.front()));
  // Consecutive numbers show that there is a single gap, the one at the front, and that nothing
  // was delivered twice or out of order.
  for (std::size_t i = 1; i < toasts.size(); ++i) EXPECT_EQ(toasts[i], toasts[i - 1] + 1);
  EXPECT_EQ(toasts.back(), 1099);
  // The action was emitted last and arrives through emit_action, hence the different front of the
  // line.
  EXPECT_EQ(recorder->seen.back(), "action {\"commandId\":\"a\"}");
  // Only the setting change that was held starts the refreshes.
  EXPECT_EQ(recorder->settings, 1);
}

// An emitter whose first window send fails: the event is dropped and the next ones still go out.
class FailingOnce final : public events::Emitter {
 public:
  void emit_all(const std::string& name, const std::string& payload) override {
    if (!failed) {
      // Set before the throw, so the second call passes. The flag also lets the test tell that the
      // failing send was really tried.
      failed = true;
      throw std::runtime_error("refused");
    }
    seen.push_back(name + " " + payload);
  }
  void emit_action(const std::string& payload) override { seen.push_back("action " + payload); }
  bool failed = false;
  std::vector<std::string> seen;
};

TEST(Events, AnEventThatCannotBeSentIsDroppedAndTheLoopGoesOn) {
  asio::io_context io;
  kernel::EventBus bus;
  auto receiver = bus.subscribe();
  bus.emit(kernel::ToastEvent{.code = "lost"});
  bus.emit(kernel::ToastEvent{.code = "kept"});
  bus.emit(kernel::ActionEvent{"a"});
  auto emitter = std::make_shared<FailingOnce>();
  // In place before the forwarder runs, so that the line about the failed send is caught.
  const orvel::testing::LogCapture logs;
  auto forwarder = events::spawn_forwarder(io.get_executor(), std::move(receiver), emitter);
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(emitter->failed);
  // The text after error= is the exception's own message. The failure is logged at debug level and
  // goes no further than the one event.
  EXPECT_EQ(logs.line("event not delivered"),
            "debug orvel_desktop::events event not delivered error=refused");
  // The lost toast is missing, while the next toast and the action arrive in their order. An
  // exception that left the loop would have ended delivery for all three.
  EXPECT_EQ(emitter->seen,
            (std::vector<std::string>{
                R"(orvel://toast {"code":"kept","args":[],"actionId":null,"undoable":false})",
                R"(action {"commandId":"a"})"}));
}

TEST(Setup, NativeStepsThatRun) {
  std::vector<std::string> running;
  for (const auto& step : setup_steps()) {
    // The table also lists steps that do not run, marked by their flag, so the names are filtered
    // before the comparison.
    if (step.runs) running.emplace_back(step.name);
  }
  // The match is exact in content and order, so adding, dropping, moving or switching a step means
  // changing this list as well.
  EXPECT_THAT(running, ::testing::ElementsAre(
                           "notification language", "system formats and hour cycle",
                           "event forwarder", "meeting island", "wake", "termination flush",
                           "occlusion", "menu", "tray", "language task", "main window", "badge",
                           "deep links", "global shortcut", "compose pre-warm"));
}

// The hook's own reader of the system formats stands back for one already registered.
TEST(Setup, ARegisteredSystemFormatsOperationIsKept) {
  // A first registry serves to obtain a complete entry, with its spec, handler and input. The
  // pointer found in it is used until the end of the test, so this registry has to live that long.
  kernel::Registry first;
  ops::register_ops(first, nullptr, [] { return ops::SystemFormats{}; });
  const kernel::OpEntry* own = first.find("shell.systemFormats");
  ASSERT_NE(own, nullptr);
  kernel::Registry registry;
  // Put in before register_ops runs on this registry, so the operation is already taken when the
  // hook comes to add its own.
  registry.insert(own->spec, own->handler, own->input);
  ops::register_ops(registry, nullptr, [] { return ops::SystemFormats{}; });
  const kernel::OpEntry* kept = registry.find("shell.systemFormats");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->handler.fn, own->handler.fn);
  // Finding one operation already there must not stop the registration of the others.
  EXPECT_TRUE(registry.contains("window.closeCompose"));
}

// The background fetches are done only once nothing holds them up: a mailbox that stopped
// changing because a pass failed, or because the database is damaged, is not done.
TEST(BackgroundSettled, OnlyAQuietMailboxWithNothingHoldingItUpIsDone) {
  // A look that passes every condition. Each case below takes a copy and spoils one field, so a
  // refusal can be traced to that field alone.
  AccountLook settled;
  settled.phase = "steady";
  settled.sent_scanned = true;
  const auto with = [&](auto change) {
    AccountLook look = settled;
    change(look);
    return look;
  };
  struct Case {
    const char* name;
    AccountLook look;
    int unchanged;
    bool done;
  };
  // The count of unchanged looks has its limit at 8: 7 is not yet quiet. The cases with something
  // still open use 100, far past the limit, so that waiting longer cannot be what they lack.
  const Case cases[] = {
      {"quiet for long enough", settled, 8, true},
      {"still changing", settled, 7, false},
      {"a pass failed and waits for its retry",
       with([](AccountLook& l) { l.error = "UNAVAILABLE"; }), 100, false},
      {"the database is damaged", with([](AccountLook& l) { l.damaged = true; }), 100, false},
      {"the database not yet looked at", with([](AccountLook& l) { l.unchecked = true; }), 100,
       false},
      {"a fetch recorded for a later step", with([](AccountLook& l) { l.pending_fetches = 2; }),
       100, false},
      {"the Sent scan goes on", with([](AccountLook& l) { l.sent_scanned = false; }), 100, false},
      {"not steady", with([](AccountLook& l) { l.phase = "reconcile"; }), 100, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(background_settled(c.look, c.unchanged), c.done) << c.name;
  }
}

// Each phase is named for what it does, and a failure no retry mends says what does.
TEST(HeadlessPrinter, AProgressLineSaysWhatThePhaseDoesAndWhatMendsAFailure) {
  AccountLook look;
  look.account = 2;
  look.counts = {.listed = 40, .headers = 30, .bodies = 5};
  struct Case {
    const char* phase;
    std::optional<std::string> error;
    std::string line;
  };
  // The first number of the headers pair is what has been fetched and the second what has been
  // listed, 30 of 40 here. The two steady cases differ just in the error code, which picks the
  // ending: a wait for the retry, or the command to reconnect, with the account's number filled
  // in.
  const Case cases[] = {
      {"ids", std::nullopt,
       "sync account 2: ids (listing the mailbox, the Inbox's headers and recent bodies "
       "first); headers 30 / 40, bodies 5"},
      {"steady", "PROVIDER_UNAVAILABLE",
       "sync account 2: steady (behind); headers 30 / 40, bodies 5; waiting to retry after "
       "PROVIDER_UNAVAILABLE"},
      {"steady", "AUTH_REAUTH_REQUIRED",
       "sync account 2: steady (behind); headers 30 / 40, bodies 5; Google refused the "
       "account's sign-in, so no retry can help: reconnect it with account.reconnect "
       "{\"accountId\": 2} in the console"},
  };
  for (const Case& c : cases) {
    // The look is shared by all cases, so both fields are set every time; otherwise the error of
    // one case would stay for the next.
    look.phase = c.phase;
    look.error = c.error;
    EXPECT_EQ(progress_line(look), c.line) << c.phase;
  }
}

// The disk where the data is: nearly full below four times the log's room, full once a pass
// fails with less than the log's room left; each line names the folder and the room.
TEST(HeadlessPrinter, TheDiskIsSaidNearlyFullThenFullWithTheRoomNeeded) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  struct Case {
    std::uint64_t free;
    bool failing;
    DiskState state;
  };
  // The limits are 256 MiB, four times 64, and 64 MiB, and the exact value belongs to the better
  // state: 256 is still room, one byte less is nearly full. Full also needs a failing pass, so
  // even 0 bytes free counts as nearly full while nothing fails.
  const Case cases[] = {
      {256 * kMiB, true, DiskState::kRoom},      {256 * kMiB - 1, false, DiskState::kNearlyFull},
      {64 * kMiB, true, DiskState::kNearlyFull}, {64 * kMiB - 1, true, DiskState::kFull},
      {0, false, DiskState::kNearlyFull},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(disk_state(c.free, c.failing), c.state) << c.free << (c.failing ? " failing" : "");
  }
  // With room enough there is no line to print, which is told apart from an empty line.
  EXPECT_EQ(disk_line(DiskState::kRoom, "/d", 0), std::nullopt);
  EXPECT_EQ(disk_line(DiskState::kFull, "/data/orvel", 3 * kMiB),
            "disk full: /data/orvel has 3 MiB free and the sync waits for room: orvel needs at "
            "least 64 MiB free there, more for the mail still to come; it goes on by itself "
            "once there is room");
  EXPECT_THAT(disk_line(DiskState::kNearlyFull, "/data/orvel", 100 * kMiB).value_or(""),
              ::testing::StartsWith("disk nearly full: /data/orvel has 100 MiB free; "));
}

// A status that cannot be read is said, once while the same failure lasts, so an account's
// "up to date" does not stand over it; each account's line is said again once it reads.
TEST(HeadlessPrinter, AStatusThatCannotBeReadIsSaidAndNoLineStandsOverIt) {
  // The run began at 1000 and the account's last sync is at 2000, so the pass belongs to this run
  // and the account may be called up to date.
  ProgressBoard board(1000);
  AccountLook steady;
  steady.account = 1;
  steady.phase = "steady";
  steady.last_sync_at = 2000;
  steady.counts.headers = 5;
  // The board is given the time by its caller, so the test moves it on by seconds without waiting.
  const auto at = [](int second) {
    return ProgressBoard::Clock::time_point(std::chrono::seconds(second));
  };
  using ::testing::ElementsAre;
  using ::testing::HasSubstr;
  using ::testing::StartsWith;

  const auto up = progress_line(steady);
  EXPECT_THAT(up, HasSubstr("(up to date)"));
  // The first look gives two lines, the state of the account and the end of its sync. The same
  // look a second later gives none, since the board speaks on a change.
  EXPECT_THAT(board.next(Looks(std::vector{steady}), std::nullopt, at(1)),
              ElementsAre(up, up_to_date_line(steady)));
  EXPECT_TRUE(board.next(Looks(std::vector{steady}), std::nullopt, at(2)).empty());

  const Looks failed = std::unexpected("INTERNAL: disk I/O error");
  const auto said = board.next(failed, std::nullopt, at(3));
  ASSERT_EQ(said.size(), 1u);
  EXPECT_THAT(said[0], StartsWith(std::string(kUnreadText)));
  EXPECT_THAT(said[0], HasSubstr("INTERNAL: disk I/O error"));
  EXPECT_TRUE(board.next(failed, std::nullopt, at(4)).empty()) << "said once while it lasts";
  // The failure's text is what is compared, so a different reason is said at once although a
  // failure already stands.
  EXPECT_THAT(board.next(Looks(std::unexpected("UNAVAILABLE: stopping")), std::nullopt, at(5)),
              ElementsAre(HasSubstr("UNAVAILABLE: stopping")));

  // Read again: the account's line comes back at once, the end of its sync is not told twice.
  EXPECT_THAT(board.next(Looks(std::vector{steady}), std::nullopt, at(6)), ElementsAre(up));
  EXPECT_TRUE(board.next(Looks(std::vector{steady}), std::nullopt, at(7)).empty());
  // This is the failure first said at second 3. The good reading in between cleared it, so it
  // counts as new and is said again.
  EXPECT_THAT(board.next(failed, std::nullopt, at(8)),
              ElementsAre(StartsWith(std::string(kUnreadText))));
}

// The runtime's passes start before the printer's first look, and a short one can end
// before it: an account this run signed in is told as a first sync complete, and one that
// was there is up to date after any pass since the run began, even one ended before the look.
TEST(HeadlessPrinter, APassEndedBeforeTheFirstLookCountsForThisRun) {
  AccountLook steady;
  steady.account = 1;
  steady.phase = "steady";
  steady.last_sync_at = 2000;  // after the run's start, before the board's first look
  steady.counts.headers = 4;
  struct Case {
    const char* name;
    bool accounts_new;
    std::int64_t began;
    std::string told;  // the line that ends the account's sync, empty for none
  };
  // The last sync is at 2000. A run begun at 1000 has had a pass, and whether the account is new
  // to it picks between a completed first sync and up to date. A run begun at 3000 has had none
  // yet, so the old sync must not be reported as its own.
  const Case cases[] = {
      {"signed in by this run", true, 1000,
       complete_line(steady, std::chrono::milliseconds(0), false)},
      {"there before, a pass of this run", false, 1000, up_to_date_line(steady)},
      {"there before, no pass of this run yet", false, 3000, ""},
  };
  const auto at = ProgressBoard::Clock::time_point(std::chrono::seconds(5));
  for (const Case& c : cases) {
    ProgressBoard board(c.began, c.accounts_new);
    const auto lines = board.next(Looks(std::vector{steady}), std::nullopt, at);
    ASSERT_FALSE(lines.empty()) << c.name;
    if (c.told.empty()) {
      // Just the state line appears, and it says that the check is still going on. A second line
      // would be an end of sync told too early.
      EXPECT_EQ(lines.size(), 1u) << c.name;
      EXPECT_THAT(lines[0], ::testing::HasSubstr("checking with the server")) << c.name;
    } else {
      // The state line comes first, so the line that ends the sync is looked for at the back.
      EXPECT_EQ(lines.back(), c.told) << c.name;
    }
  }
}

// Only an account list that reads empty calls for a sign-in: one that cannot be read is said,
// and nothing signs a second account in over the first.
TEST(DevSignIn, AnAccountListThatCannotBeReadIsSaidNotTakenAsNone) {
  using Listed = std::expected<std::vector<runtime::AccountKey>, kernel::ApiError>;
  struct Case {
    const char* name;
    Listed listed;
    // Three answers are possible: sign in, do not sign in, or no decision with a reason.
    std::optional<bool> wanted;  // none: refused with the reason
  };
  const Case cases[] = {
      {"no account yet", Listed(std::vector<runtime::AccountKey>{}), true},
      {"an account there", Listed(std::vector<runtime::AccountKey>{1}), false},
      {"the list failed",
       Listed(std::unexpected(kernel::ApiError(kernel::ErrorCode::kInternal, "disk I/O error"))),
       std::nullopt},
  };
  for (const Case& c : cases) {
    // The lister refers to the case instead of copying it, which holds because it is used and
    // dropped within the same turn of the loop.
    const runtime::AccountLister lister{[&c] { return c.listed; }};
    const auto wanted = sign_in_wanted(lister);
    // This asks whether an answer is expected at all, not whether it is yes: the case with an
    // account there holds false and still takes this branch.
    if (c.wanted) {
      ASSERT_TRUE(wanted.has_value()) << c.name;
      EXPECT_EQ(*wanted, *c.wanted) << c.name;
    } else {
      ASSERT_FALSE(wanted.has_value()) << c.name;
      // The message has to open with the fixed text that says what could not be read and also
      // carry the cause, so both parts are checked.
      EXPECT_THAT(wanted.error(), ::testing::StartsWith(std::string(kAccountsUnread))) << c.name;
      EXPECT_THAT(wanted.error(), ::testing::HasSubstr("disk I/O error")) << c.name;
    }
  }
}

}  // namespace
}  // namespace orvel::desktop
