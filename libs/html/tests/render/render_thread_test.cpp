// The render threads: both ways of waiting run the work on a named thread with the large
// stack and turn its failures into the plain-text fallback; bounded renders give each caller its
// own render whatever runs beside it, an overrun gives the plain-text fallback at once, and going
// away waits for renders still finishing.
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orvel/html/render.h"

namespace orvel::html::render {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The size grows in step with the count: 30,000 paragraphs come to about 1.28 MB, each with its
// own style attribute and nested element to work through.
std::string big_html(int paragraphs) {
  std::string html;
  for (int i = 0; i < paragraphs; ++i) {
    html += "<p style=\"color:#333\">line <i>" + std::to_string(i) + "</i></p>";
  }
  return html;
}

// A render of the calling thread's text, owning its copy.
std::function<RenderedBody()> owned_render(std::string html, std::string key) {
  // The closure holds both strings itself, so a render that goes on after its caller has given up
  // still reads live memory.
  return [html = std::move(html), key = std::move(key)] {
    return render_on_current_thread({html, key, std::nullopt}, RenderOptions{});
  };
}

// Both ways of running a render; the bounded one's work owns what it reads.
using Runner = std::function<RenderedBody(const RenderInput&, std::function<RenderedBody()>)>;
// The bounded runner shares ownership of its BoundedRenders, which lives as long as any copy of
// that runner. Its 30 second budget is far above what the small inputs here need, so a timeout
// does not stand in for the result under test.
std::vector<std::pair<std::string, Runner>> runners() {
  auto bounded = std::make_shared<BoundedRenders>(std::chrono::seconds(30));
  return {{"joined", [](const RenderInput& input,
                        std::function<RenderedBody()> work) { return render_with(input, work); }},
          {"bounded", [bounded](const RenderInput& input, std::function<RenderedBody()> work) {
             return bounded->render(input, std::move(work));
           }}};
}

TEST(RenderThreads, TheWorkRunsOnANamedThreadWithTheLargeStack) {
  struct Seen {
    std::string name;
    std::size_t stack = 0;
    bool other_thread = false;
  };
  const RenderInput input{"<p>x</p>", "k", std::nullopt};
  for (const auto& [way, run] : runners()) {
    // Shared with the work rather than borrowed, since a bounded render may outlive the call that
    // started it.
    auto seen = std::make_shared<Seen>();
    (void)run(input, [seen, caller = std::this_thread::get_id()] {
      // Linux limits a thread name to 16 bytes with its terminator, so the 15 characters of
      // "orvel-html-rend" just fit.
      std::array<char, 16> name{};
      pthread_getname_np(pthread_self(), name.data(), name.size());
      seen->name = name.data();
      pthread_attr_t attr;
      // If the attributes can't be read, stack stays 0 and the size check below fails.
      if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &seen->stack);
        pthread_attr_destroy(&attr);
      }
      seen->other_thread = std::this_thread::get_id() != caller;
      return RenderedBody{};
    });
    EXPECT_EQ(seen->name, "orvel-html-rend") << way;
    EXPECT_GE(seen->stack, std::size_t{16} * 1024 * 1024) << way;
    EXPECT_TRUE(seen->other_thread) << way;
  }
}

TEST(RenderThreads, FailuresBecomeTheFallbackAndBodiesAreFinished) {
  const RenderInput input{"<p>a &lt; b</p>", "k", std::nullopt};
  for (const auto& [way, run] : runners()) {
    const auto panicked = run(input, []() -> RenderedBody { throw std::runtime_error("x"); });
    EXPECT_EQ(panicked.mode,
              (RenderMode{RenderMode::Kind::kFallback, RenderLimit::kRenderPanicked}))
        << way;
    // The fallback is built from the input's text: "&lt;" is escaped again on the way out, not
    // left as a bare "<".
    EXPECT_EQ(panicked.html,
              R"v(<div data-orvel-fallback="1" style="white-space:pre-wrap">a &lt; b</div>)v")
        << way;
    EXPECT_TRUE(panicked.simple) << way;
    EXPECT_EQ(panicked.sanitizer_version, 14U) << way;
    const auto finished = run(input, [] {
      // Only html is set here, so the explicit_bg expected below has to come from the runner's
      // finishing step, which reads it out of the markup.
      RenderedBody b;
      b.html = R"v(<style data-orvel-media="1">x{}</style><div style="background:#000">a</div>)v";
      return b;
    });
    EXPECT_TRUE(finished.html.starts_with(R"v(<style data-orvel-media="1">x{}</style><div)v"))
        << way;
    EXPECT_TRUE(finished.explicit_bg) << way;
    EXPECT_FALSE(finished.simple) << way;
    // A fallback the work gave itself is handed back as it is, not measured again.
    const auto fallback = run(input, [] {
      RenderedBody b;
      b.mode = {RenderMode::Kind::kFallback, RenderLimit::kTooLarge};
      // The same markup as above, but with a fallback mode: explicit_bg staying false shows that
      // the finishing step left this body alone.
      b.html = R"v(<style data-orvel-media="1">x{}</style><div style="background:#000">a</div>)v";
      b.simple = true;
      return b;
    });
    EXPECT_TRUE(fallback.html.starts_with(R"v(<style data-orvel-media="1">x{}</style><div)v"))
        << way;
    EXPECT_FALSE(fallback.explicit_bg) << way;
    EXPECT_TRUE(fallback.simple) << way;
  }
}

TEST(RenderThreads, RenderIsTheRunnerOverTheCurrentThreadRender) {
  // The shortcut render takes must give what the runner's finishing step gives.
  const std::vector<std::string> cases = {
      "<p>plain</p>",
      R"v(<body style="background:#222"><p style="color:#fff">dark</p></body>)v",
      "<style>@media (prefers-color-scheme: dark){p{color:#fff}}</style><p>x</p>",
      R"v(<style>@media (max-width:600px){td{display:block}}</style>)v"
      R"v(<table><tr><td style="background:#eee">cell</td></tr></table>)v",
      R"v(<div style="background-color:red"><img src="https://a.example/x.png"></div>)v",
      R"v(<body bgcolor="black" text="white"><p>old dark</p></body>)v",
      R"v(<body style="background-color:&quot;#000&quot;"><p>quoted</p></body>)v",
      R"v(<style>@media (prefers-color-scheme:dark){body{background:#000}}</style>)v"
      R"v(<body style="background:#fff"><table bgcolor="#333"><tr><td>t</td></tr></table></body>)v",
      "<p>\u00a0</p><div style=\"display:none\">hidden</div>",
  };
  const RenderOptions options{};
  for (const auto& html : cases) {
    const RenderInput input{html, "k", std::nullopt};
    const auto direct = render(input, options);
    // The work borrows input and options by reference, which relies on render_with not returning
    // while the work still runs.
    const auto run = render_with(input, [&] { return render_on_current_thread(input, options); });
    EXPECT_EQ(direct.html, run.html) << html;
    EXPECT_EQ(direct.explicit_bg, run.explicit_bg) << html;
    EXPECT_EQ(direct.simple, run.simple) << html;
    EXPECT_EQ(direct.mode, run.mode) << html;
  }
}

TEST(RenderThreads, NoThreadToBeHadGivesTheFallback) {
  // In a child whose address space has no room for another 16 MiB stack.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit on every path, so it never returns into the test runner it was
  // forked from. Codes 3 to 6 mean the setup failed, 1 means the result was wrong and 0 means it
  // passed.
  if (child == 0) {
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      // The first field of statm is the total size of the address space, in pages.
      if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    if (pages <= 0) _exit(3);
    // The limit is the present size plus 4 MiB. With 4096-byte pages and 10,000 of them in use,
    // that is 40,960,000 + 4,194,304 = 45,154,304 bytes, too little for a new 16 MiB mapping.
    const rlim_t room =
        static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{4} << 20);
    const rlimit limit{room, room};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(4);
    // Stacks of ended threads are kept for reuse: hold them all, so none is left to be had.
    int gate[2];
    // Nothing is ever written to this pipe and its write end stays open, so each holding thread
    // blocks in read and keeps its stack until _exit ends the process.
    if (pipe(gate) != 0) _exit(5);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, std::size_t{16} << 20);
    auto hold = [](void* fd) -> void* {
      char c;
      (void)!read(*static_cast<int*>(fd), &c, 1);
      return nullptr;
    };
    int held = 0;
    // Stops at the first thread that can't be created. Reaching 64, which is 1 GiB of stacks,
    // means the limit had no effect and the test would prove nothing.
    for (pthread_t t; held < 64 && pthread_create(&t, &attr, hold, &gate[0]) == 0;) ++held;
    if (held == 64) _exit(6);
    bool ran = false;
    const auto body = render_with({"<p>a &lt; b</p>", "k", std::nullopt}, [&] {
      ran = true;
      return RenderedBody{};
    });
    // The work must not have run at all, not even on the calling thread, and the message text must
    // still reach the reader.
    const bool ok =
        !ran &&
        body.mode == RenderMode{RenderMode::Kind::kFallback, RenderLimit::kNoRenderThread} &&
        body.html.find("a &lt; b") != std::string::npos;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit code only has meaning after a normal exit, so a child killed by a signal fails here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(BoundedRendersTest, ConcurrentCallersEachGetTheirOwnRender) {
  BoundedRenders renders(std::chrono::seconds(30));
  constexpr int kCallers = 6;
  // Sized before the threads start: each one writes only its own element, so no lock is needed,
  // and the joins come before the reads.
  std::vector<std::string> seen(kCallers);
  std::vector<std::thread> callers;
  callers.reserve(kCallers);
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      const std::string html = "<p>message number " + std::to_string(i) + "</p>";
      seen[i] = renders.render({html, "7", std::nullopt}, owned_render(html, "7")).html;
    });
  }
  for (auto& caller : callers) caller.join();
  for (int i = 0; i < kCallers; ++i) {
    EXPECT_THAT(seen[i], HasSubstr("message number " + std::to_string(i)));
    for (int j = 0; j < kCallers; ++j) {
      if (j != i) {
        // The closing "<" ends the number, so "number 1<" would not match "number 10<" if there
        // were more callers.
        EXPECT_THAT(seen[i], Not(HasSubstr("number " + std::to_string(j) + "<")));
      }
    }
  }
  // A finished render must be off the count once its caller has its body.
  EXPECT_EQ(renders.running(), 0u);
}

TEST(BoundedRendersTest, OverrunGivesTheTimedOutFallbackWithoutWaitingForTheRender) {
  BoundedRenders renders(std::chrono::milliseconds(1));
  // Large enough that rendering it takes longer than the 1 ms budget.
  const std::string html = big_html(30'000);
  // The fallback must show this text, passed as the input's third field, rather than text taken
  // from the html.
  const std::string text = "the plain alternative";
  const auto body = renders.render({html, "7", text}, owned_render(html, "7"));
  EXPECT_EQ(body.mode.kind, RenderMode::Kind::kFallback);
  EXPECT_EQ(body.mode.reason, RenderLimit::kTimedOut);
  EXPECT_THAT(body.html, HasSubstr("the plain alternative"));
  EXPECT_TRUE(body.image_tokens.empty());
  EXPECT_TRUE(body.links.empty());
}

TEST(BoundedRendersTest, GoingAwayWaitsForAbandonedRenders) {
  // Renders held until the test lets them go, so all three overrun their budget.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> ended = 0;
  };
  auto gate = std::make_shared<Gate>();
  auto held = [gate] {
    {
      std::unique_lock lock(gate->mu);
      // The predicate covers a render that gets here after notify_all: it sees open already set
      // and doesn't sleep.
      gate->cv.wait(lock, [&] { return gate->open; });
    }
    ++gate->ended;
    return RenderedBody{};
  };
  // Held in an optional so that the test can choose when, and on which thread, it is destroyed.
  std::optional<BoundedRenders> renders(std::in_place, std::chrono::milliseconds(1));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(renders->render({"<p>held</p>", "7", std::nullopt}, held).mode.reason,
              RenderLimit::kTimedOut);
  }
  // Renders whose callers have timed out still count as running until their work ends.
  EXPECT_EQ(renders->running(), 3u);
  int ended_when_gone = -1;
  // Destruction blocks until the gate opens, so it runs on a second thread; done here, it would
  // keep this thread from ever opening the gate.
  std::thread going([&] {
    renders.reset();  // returns only once every abandoned render has ended
    ended_when_gone = gate->ended.load();
  });
  {
    std::lock_guard lock(gate->mu);
    // Set under the mutex, so the change can't fall between a waiter's check of open and its going
    // to sleep, which would lose the wakeup.
    gate->open = true;
  }
  gate->cv.notify_all();
  going.join();
  // Each render adds to ended before it returns, so a destructor that left early could be seen as
  // a count below 3.
  EXPECT_EQ(ended_when_gone, 3);
}

}  // namespace
}  // namespace orvel::html::render
