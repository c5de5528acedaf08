// The render thread: each call gets its own render back whatever runs beside it, an overrun
// gives the plain-text fallback at once, and going away waits for renders still finishing.
#include "render_thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvel::sync::pipeline {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// An empty text leaves job.text at its default, so such a job carries no plain alternative.
RenderJob job_of(std::string html, std::string text = "") {
  RenderJob job;
  job.html = std::move(html);
  job.scope = "7";
  if (!text.empty()) job.text = std::move(text);
  return job;
}

std::string big_html(int paragraphs) {
  std::string html;
  for (int i = 0; i < paragraphs; ++i) {
    html += "<p style=\"color:#333\">line <i>" + std::to_string(i) + "</i></p>";
  }
  return html;
}

TEST(RenderThread, ConcurrentCallersEachGetTheirOwnRender) {
  // The budget is generous so that no render here ends in the timed-out fallback, which would lack
  // the expected paragraph.
  RenderThread renders(std::chrono::seconds(30));
  constexpr int kCallers = 6;
  // Sized before the threads start. Each thread writes only its own element, so no lock is needed
  // as long as the vector is not resized.
  std::vector<std::string> seen(kCallers);
  std::vector<std::thread> callers;
  callers.reserve(kCallers);
  for (int i = 0; i < kCallers; ++i) {
    // i is captured by value because the loop goes on changing it; the rest may be captured by
    // reference, as all threads are joined before it goes out of scope.
    callers.emplace_back([&, i] {
      seen[i] = renders.render(job_of("<p>message number " + std::to_string(i) + "</p>")).html;
    });
  }
  for (auto& caller : callers) caller.join();
  for (int i = 0; i < kCallers; ++i) {
    EXPECT_THAT(seen[i], HasSubstr("message number " + std::to_string(i)));
    for (int j = 0; j < kCallers; ++j) {
      if (j != i) {
        // The closing "<" ends the number, so that "number 1" would not match "number 10" if
        // kCallers grew beyond ten.
        EXPECT_THAT(seen[i], Not(HasSubstr("number " + std::to_string(j) + "<")));
      }
    }
  }
  EXPECT_EQ(renders.running(), 0u);
}

TEST(RenderThread, OverrunGivesTheTimedOutFallbackWithoutWaitingForTheRender) {
  // The test relies on 30,000 paragraphs taking longer than 1 ms. The destructor still waits for
  // the abandoned render when the test ends.
  RenderThread renders(std::chrono::milliseconds(1));
  const auto body = renders.render(job_of(big_html(30'000), "the plain alternative"));
  EXPECT_EQ(body.mode.kind, html::RenderMode::Kind::kFallback);
  EXPECT_EQ(body.mode.reason, html::RenderLimit::kTimedOut);
  EXPECT_THAT(body.html, HasSubstr("the plain alternative"));
  EXPECT_TRUE(body.image_tokens.empty());
  EXPECT_TRUE(body.links.empty());
}

TEST(RenderThread, GoingAwayWaitsForAbandonedRenders) {
  // Renders held until the test lets them go, so all three overrun their budget.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> ended = 0;
  };
  auto gate = std::make_shared<Gate>();
  // Holds its own reference to the gate, because these renders run on after their callers have
  // been answered.
  auto held = [gate](const RenderJob&) {
    {
      std::unique_lock lock(gate->mu);
      // The predicate covers spurious wake-ups and a render that arrives after the gate has
      // opened.
      gate->cv.wait(lock, [&] { return gate->open; });
    }
    // Counted before the render returns, so whoever waits for its end sees the count.
    ++gate->ended;
    return html::RenderedBody{};
  };
  // The optional lets the test choose the moment of destruction through reset().
  std::optional<RenderThread> renders(std::in_place, std::chrono::milliseconds(1), held);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(renders->render(job_of("<p>held</p>")).mode.reason, html::RenderLimit::kTimedOut);
  }
  EXPECT_EQ(renders->running(), 3u);
  int ended_when_gone = -1;
  // reset() blocks until the gate opens, and this test's own thread opens it, so calling it there
  // would deadlock.
  std::thread going([&] {
    renders.reset();  // returns only once every abandoned render has ended
    ended_when_gone = gate->ended.load();
  });
  {
    std::lock_guard lock(gate->mu);
    // Changed under the mutex, so that a render between its check and its sleep cannot miss the
    // notification.
    gate->open = true;
  }
  gate->cv.notify_all();
  going.join();
  EXPECT_EQ(ended_when_gone, 3);
}

TEST(RenderThread, QuotedHistoryAndSignatureAreMarkedAndTheMediaBlockStaysInFront) {
  const std::string html =
      "<style>@media (max-width: 600px) { .x { padding-top: 4px } }</style>"
      "<div class=\"x\">Yes, Thursday works.</div><div>--<br>Ann Example<br>Example Ltd</div>"
      "<div class=\"gmail_quote\">On Mon, Bob wrote:<blockquote class=\"gmail_quote\">"
      "Does Thursday work?</blockquote></div>";
  RenderJob job = job_of(html);
  job.quotes.sender_name = "Ann Example";
  job.quotes.sender_address = "ann@example.com";
  const auto body = render_marked(job);
  EXPECT_THAT(body.html, HasSubstr("data-quote=\"1\""));
  // The mark sits on the outer element, so the attribution line belongs to the quote.
  EXPECT_THAT(body.html,
              HasSubstr("<div class=\"gmail_quote\" data-quote=\"1\">On Mon, Bob wrote:"));
  EXPECT_THAT(body.html, HasSubstr("<div data-signature=\"1\">--<br>Ann Example"));
  // Nothing may precede the block, since splitting a forward expects it at the front of the HTML.
  EXPECT_TRUE(body.html.starts_with("<style data-orvel-media=\"1\">@media (max-width:600px)"))
      << body.html;
}

}  // namespace
}  // namespace orvel::sync::pipeline
