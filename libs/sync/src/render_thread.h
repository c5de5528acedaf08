// The render thread of the body pipeline: each message's HTML is rendered on a short-lived
// thread of its own, and the caller (inside a sync write transaction) waits for it at most a
// fixed time. A render that overruns is left to finish on its own and the message is shown as
// its plain-text fallback, so one hostile message never holds the store's writer.
//
//   RenderThread renders(std::chrono::seconds(10));
//   html::RenderedBody body = renders.render(job);   // never fails
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "orvel/html/render.h"
#include "orvel/sync/pipeline.h"

namespace orvel::sync::pipeline {

// What one render needs; owned, so that an overrunning render can outlive its caller's frame.
struct RenderJob {
  std::string html;
  std::string scope;                // namespace of the image tokens
  std::optional<std::string> text;  // the plain-text alternative, for the fallback
  html::RenderOptions options;
  QuoteContext quotes;
};

// The display document of one job on the calling thread: rendered, its quoted parts and
// signature marked, the own media block kept in front.
[[nodiscard]] html::RenderedBody render_marked(const RenderJob& job);

class RenderThread {
 public:
  // What one render does on its thread; render_marked unless a test holds renders back.
  using Renderer = std::function<html::RenderedBody(const RenderJob&)>;

  explicit RenderThread(std::chrono::milliseconds budget, Renderer renderer = render_marked);
  // Waits for renders that overran their budget and are still finishing.
  ~RenderThread();
  RenderThread(const RenderThread&) = delete;
  RenderThread& operator=(const RenderThread&) = delete;

  // The rendered body, or the plain-text fallback when the render panicked (reason 4), no
  // thread could be made (5) or the budget ran out (6). Safe to call from many threads.
  [[nodiscard]] html::RenderedBody render(RenderJob job) const;
  // Renders started and not yet ended, overrunning ones included.
  [[nodiscard]] std::size_t running() const;
  std::chrono::milliseconds budget() const { return budget_; }

 private:
  struct Shared;
  std::chrono::milliseconds budget_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace orvel::sync::pipeline
