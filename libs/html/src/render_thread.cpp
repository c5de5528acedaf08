// The render thread: every render runs on a fresh thread with a 16 MiB stack and a time budget;
// whatever goes wrong there turns into the plain-text fallback instead of reaching the caller.
#include <pthread.h>

#include <cstdlib>
#include <exception>

#include "orvel/html/media.h"
#include "orvel/html/profile.h"
#include "orvel/html/render.h"
#include "render_internal.h"
#include "style_memo.h"

namespace orvel::html::render {
namespace detail {
namespace {

thread_local std::optional<std::chrono::steady_clock::time_point> tl_deadline;
thread_local std::uint32_t tl_checks = 0;

}  // namespace

void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  tl_deadline = deadline;
  tl_checks = 0;
}

void check_deadline() {
  // Called per element by every stage: the clock is read on the first call and every 32nd.
  if (!tl_deadline || (tl_checks++ & 31U) != 0) return;
  if (std::chrono::steady_clock::now() > *tl_deadline) throw OutOfTime{};
}

}  // namespace detail

namespace {

constexpr std::size_t kRenderStack = 16 * 1024 * 1024;
// Linux keeps 15 characters of a thread name.
constexpr const char* kThreadName = "orvel-html-rend";

struct Job {
  const std::function<RenderedBody()>* work = nullptr;
  std::chrono::milliseconds budget{};
  bool finish = true;
  std::optional<RenderedBody> body;
  std::optional<RenderLimit> failed;
};

// The flags of a rich body come from what it shows, its own media block left out.
void finish(RenderedBody& body) {
  auto [block, rest] = media::split_own(body.html);
  const auto stats = profile::visible_stats(rest);
  body.explicit_bg = stats.background;
  body.simple = profile::is_simple(stats);
  if (block) {
    body.html = std::string(media::kBlockStart) + *block + "</style>" + rest;
  } else {
    body.html = std::move(rest);
  }
}

void* run_job(void* arg) {
  auto& job = *static_cast<Job*>(arg);
  pthread_setname_np(pthread_self(), kThreadName);
  detail::set_deadline(std::chrono::steady_clock::now() + job.budget);
  try {
    const style::memo::Scope styles;
    auto body = (*job.work)();
    if (job.finish && body.mode.kind != RenderMode::Kind::kFallback) finish(body);
    job.body = std::move(body);
  } catch (const detail::OutOfTime&) {
    job.failed = RenderLimit::kTimedOut;
  } catch (...) {
    job.failed = RenderLimit::kRenderPanicked;
  }
  detail::set_deadline(std::nullopt);
  return nullptr;
}

// Runs `work` on a render thread; `finish` recomputes the body's flags from its text.
RenderedBody run(const RenderInput& input, const std::function<RenderedBody()>& work,
                 std::chrono::milliseconds budget, bool finish) {
  Job job;
  job.work = &work;
  job.budget = budget;
  job.finish = finish;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return text_fallback(input, RenderLimit::kNoRenderThread);
  pthread_t thread;
  const bool started = pthread_attr_setstacksize(&attr, kRenderStack) == 0 &&
                       pthread_create(&thread, &attr, run_job, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return text_fallback(input, RenderLimit::kNoRenderThread);
  // The job lives on this stack, so a join that fails leaves no safe way on.
  if (pthread_join(thread, nullptr) != 0) std::abort();
  // The job leaves either a body or the reason it has none.
  if (!job.body) return text_fallback(input, job.failed.value_or(RenderLimit::kRenderPanicked));
  return std::move(*job.body);
}

}  // namespace

RenderedBody render_with(const RenderInput& input, const std::function<RenderedBody()>& work,
                         std::chrono::milliseconds budget) {
  return run(input, work, budget, true);
}

RenderedBody render(const RenderInput& input, const RenderOptions& options) {
  return run(
      input, [&] { return detail::render_body(input, options, false, true); }, kTimeBudget, false);
}

std::vector<links::FoundLink> render_links(const RenderInput& input, const RenderOptions& options) {
  std::vector<links::FoundLink> found;
  const auto body = run(
      input, [&] { return detail::render_body(input, options, false, false, &found); }, kTimeBudget,
      false);
  // A render that falls back shows plain text, which has no links.
  if (body.mode.kind == RenderMode::Kind::kFallback) return {};
  return found;
}

RenderedBody render_reparsing(const RenderInput& input, const RenderOptions& options) {
  return render_with(input, [&] { return detail::render_body(input, options, true, false); });
}

}  // namespace orvel::html::render
