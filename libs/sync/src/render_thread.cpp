// The render thread: a fresh thread per message, a bounded wait for it, and the fallback when
// the wait runs out. The render itself also carries the budget, so an overrunning render stops
// at its next check instead of spinning on after the caller gave up on it.
#include "render_thread.h"

#include "pipeline_parts.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "orvel/extract/quote_html.h"
#include "orvel/html/dom.h"
#include "orvel/html/media.h"
#include "orvel/html/quote_wrap.h"

namespace orvel::sync::pipeline {
namespace {

using html::RenderedBody;
using html::RenderLimit;

html::RenderInput input_of(const RenderJob& job) {
  html::RenderInput input{.html = job.html, .key = job.scope, .text = std::nullopt};
  if (job.text) input.text = *job.text;
  return input;
}

// One render in flight; `body` and `done` are guarded by the shared lock.
struct Pending {
  explicit Pending(RenderJob j) : job(std::move(j)) {}
  const RenderJob job;
  std::optional<RenderedBody> body;
  bool done = false;
};

}  // namespace

struct RenderThread::Shared {
  explicit Shared(Renderer r) : renderer(std::move(r)) {}
  const Renderer renderer;
  std::mutex mu;
  std::condition_variable cv;
  std::size_t running = 0;
};

RenderedBody render_marked(const RenderJob& job) {
  RenderedBody body = html::render::render_on_current_thread(input_of(job), job.options);
  if (body.mode.kind == html::RenderMode::Kind::kFallback) return body;
  auto [block, rest] = html::media::split_own(body.html);
  const auto split = extract::quote::html::split_html(rest, split_context(job.quotes));
  if (!split.marks.empty()) {
    std::vector<html::quote_wrap::Mark> marks;
    marks.reserve(split.marks.size());
    for (const auto& mark : split.marks) marks.push_back({mark.element, mark.signature, mark.wrap});
    html::quote_wrap::Apply apply(marks);
    rest = html::dom::rewrite(rest, apply);
  }
  if (block) {
    body.html = std::string(html::media::kBlockStart) + *block + "</style>" + rest;
  } else {
    body.html = std::move(rest);
  }
  return body;
}

RenderThread::RenderThread(std::chrono::milliseconds budget, Renderer renderer)
    : budget_(budget), shared_(std::make_shared<Shared>(std::move(renderer))) {}

RenderThread::~RenderThread() {
  std::unique_lock lock(shared_->mu);
  shared_->cv.wait(lock, [&] { return shared_->running == 0; });
}

std::size_t RenderThread::running() const {
  std::lock_guard lock(shared_->mu);
  return shared_->running;
}

RenderedBody RenderThread::render(RenderJob job) const {
  auto pending = std::make_shared<Pending>(std::move(job));
  {
    std::lock_guard lock(shared_->mu);
    ++shared_->running;
  }
  try {
    // Detached: the thread owns what it reads, so the caller may stop waiting for it.
    std::thread([shared = shared_, pending, budget = budget_] {
      RenderedBody body = html::render::render_with(
          input_of(pending->job), [&] { return shared->renderer(pending->job); }, budget);
      {
        std::lock_guard lock(shared->mu);
        pending->body = std::move(body);
        pending->done = true;
        --shared->running;
      }
      shared->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    {
      std::lock_guard lock(shared_->mu);
      --shared_->running;
    }
    return html::render::text_fallback(input_of(pending->job), RenderLimit::kNoRenderThread);
  }
  std::unique_lock lock(shared_->mu);
  // A finished render has always set its body.
  const bool done = shared_->cv.wait_for(lock, budget_, [&] { return pending->done; });
  if (std::optional<RenderedBody>& body = pending->body; done && body) return std::move(*body);
  lock.unlock();
  return html::render::text_fallback(input_of(pending->job), RenderLimit::kTimedOut);
}

}  // namespace orvel::sync::pipeline
