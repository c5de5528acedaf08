// render.h: a received message's HTML made into the display document: sanitised, links turned
// into local anchors, images into local image URLs with tokens, hidden text and trackers marked,
// the message's dark-mode rules kept as one own style block; or the escaped plain-text fallback
// when the document is too big, too deep or the render fails. Renders run on a thread of their
// own with a bounded stack and a time budget.
//
//   RenderedBody body = render::render({.html = html, .key = "1234"}, RenderOptions{});
//   if (body.mode.kind == RenderMode::Kind::kFallback) ... // plain text shown
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/html/links.h"
#include "orvel/html/rendered_body.h"

namespace orvel::html::render {

// How long a render may run before it is given up for the plain-text fallback.
inline constexpr std::chrono::milliseconds kTimeBudget{10'000};

// Renders on the render thread and waits for it. Never fails.
[[nodiscard]] RenderedBody render(const RenderInput& input, const RenderOptions& options);
// Runs `work` on a fresh render thread (16 MiB stack) and finishes its body: the own media
// block stays in front, the flags come from the rest. A throw, a missing thread or an
// exhausted budget give the fallback. `work` may use the caller's data.
[[nodiscard]] RenderedBody render_with(const RenderInput& input,
                                       const std::function<RenderedBody()>& work,
                                       std::chrono::milliseconds budget = kTimeBudget);

namespace detail {
struct Running;
}

// Renders whose caller waits no longer than the budget: each runs on a fresh render thread like
// render_with's, and one that overruns is left to end on its own (at its next budget check)
// while the caller gets the timed-out fallback. Going away waits for such renders.
//
//   BoundedRenders renders(std::chrono::seconds(10));
//   RenderedBody body = renders.render(input, [owned = copy] { return work(owned); });
class BoundedRenders {
 public:
  explicit BoundedRenders(std::chrono::milliseconds budget);
  ~BoundedRenders();
  BoundedRenders(const BoundedRenders&) = delete;
  BoundedRenders& operator=(const BoundedRenders&) = delete;

  // As render_with, but `work` may outlive this call, so it must own what it reads; `input` is
  // read only here, for the fallback. Never fails; safe to call from many threads.
  [[nodiscard]] RenderedBody render(const RenderInput& input,
                                    std::function<RenderedBody()> work) const;
  // Renders started and not yet ended, overrunning ones included.
  [[nodiscard]] std::size_t running() const;
  [[nodiscard]] std::chrono::milliseconds budget() const { return budget_; }

 private:
  std::chrono::milliseconds budget_;
  std::shared_ptr<detail::Running> running_;
};

// The links of render's body with their visible texts, in the order render numbers them,
// found by the same stages without writing the display document. Analysed with
// links::analyse_all(found, 0) they are render's links exactly.
[[nodiscard]] std::vector<links::FoundLink> render_links(const RenderInput& input,
                                                         const RenderOptions& options);
// The same as render, every stage reading the one before through the parser (the slow way the
// stages' trees are checked against).
[[nodiscard]] RenderedBody render_reparsing(const RenderInput& input, const RenderOptions& options);
// The whole display pipeline on the calling thread.
[[nodiscard]] RenderedBody render_on_current_thread(const RenderInput& input,
                                                    const RenderOptions& options);
// The escaped plain text of the message as the display document.
[[nodiscard]] RenderedBody text_fallback(const RenderInput& input, RenderLimit reason);

// One of the class names that mail programs use for quotes, signatures and layout.
[[nodiscard]] bool is_known_client_class(std::string_view name);

}  // namespace orvel::html::render
