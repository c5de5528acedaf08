// The render thread: every render runs on a fresh thread with a 16 MiB stack and a time budget;
// whatever goes wrong there turns into the plain-text fallback instead of reaching the caller.
// The caller joins the thread, or (BoundedRenders) waits for it at most the budget.
#include <pthread.h>

#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "orvel/html/dom.h"
#include "orvel/html/media.h"
#include "orvel/html/profile.h"
#include "orvel/html/render.h"
#include "render/render_internal.h"
#include "style/style_memo.h"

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

// The renders of one BoundedRenders still going; a job's outcome is guarded by the lock too.
struct Running {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t count = 0;
};

}  // namespace detail

namespace {

constexpr std::size_t kRenderStack = 16 * 1024 * 1024;
// Linux keeps 15 characters of a thread name.
constexpr const char* kThreadName = "orvel-html-rend";

// What the render thread leaves: either a body or the reason it has none.
struct Outcome {
  std::optional<RenderedBody> body;
  std::optional<RenderLimit> failed;
};

struct Job {
  const std::function<RenderedBody()>* work = nullptr;
  std::chrono::milliseconds budget{};
  bool finish = true;
  Outcome outcome;
};

// A render the caller may stop waiting for: it owns its work, and tells `running` when it ends.
struct DetachedJob {
  std::function<RenderedBody()> work;
  std::chrono::milliseconds budget{};
  std::shared_ptr<detail::Running> running;
  Outcome outcome;  // guarded by running->mu
  bool done = false;
};

// The flags of a rich body come from what it shows, its own media block left out.
void finish(RenderedBody& body) {
  auto [block, rest] = media::split_own(body.html);
  body.shown_tree = dom::fragment_of(rest, body.shown_tree);
  const auto stats = profile::visible_stats(body.shown_tree->html());
  body.explicit_bg = stats.background;
  body.simple = profile::is_simple(stats);
  if (block) {
    body.html = std::string(media::kBlockStart) + *block + "</style>" + rest;
  } else {
    body.html = std::move(rest);
  }
}

// The work of one render thread.
Outcome perform(const std::function<RenderedBody()>& work, std::chrono::milliseconds budget,
                bool finish_body) {
  pthread_setname_np(pthread_self(), kThreadName);
  detail::set_deadline(std::chrono::steady_clock::now() + budget);
  Outcome out;
  try {
    const style::memo::Scope styles;
    auto body = work();
    if (finish_body && body.mode.kind != RenderMode::Kind::kFallback) finish(body);
    out.body = std::move(body);
  } catch (const detail::OutOfTime&) {
    out.failed = RenderLimit::kTimedOut;
  } catch (...) {
    out.failed = RenderLimit::kRenderPanicked;
  }
  detail::set_deadline(std::nullopt);
  return out;
}

void* run_job(void* arg) {
  auto& job = *static_cast<Job*>(arg);
  job.outcome = perform(*job.work, job.budget, job.finish);
  return nullptr;
}

void* run_detached(void* arg) {
  const std::unique_ptr<std::shared_ptr<DetachedJob>> owner(
      static_cast<std::shared_ptr<DetachedJob>*>(arg));
  DetachedJob& job = **owner;
  Outcome out = perform(job.work, job.budget, true);
  // What the work owned goes before the render counts as ended.
  job.work = nullptr;
  const std::shared_ptr<detail::Running> running = job.running;
  {
    std::lock_guard lock(running->mu);
    job.outcome = std::move(out);
    job.done = true;
    --running->count;
  }
  running->cv.notify_all();
  return nullptr;
}

// Starts a render thread (16 MiB stack); false when none could be made.
bool start(pthread_t& thread, void* (*entry)(void*), void* arg, bool detached) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  const bool started =
      pthread_attr_setstacksize(&attr, kRenderStack) == 0 &&
      (!detached || pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0) &&
      pthread_create(&thread, &attr, entry, arg) == 0;
  pthread_attr_destroy(&attr);
  return started;
}

RenderedBody result(const RenderInput& input, Outcome& outcome) {
  if (!outcome.body) {
    return text_fallback(input, outcome.failed.value_or(RenderLimit::kRenderPanicked));
  }
  return std::move(*outcome.body);
}

// Runs `work` on a render thread and waits for it; `finish` recomputes the body's flags from
// its text.
RenderedBody run(const RenderInput& input, const std::function<RenderedBody()>& work,
                 std::chrono::milliseconds budget, bool finish) {
  Job job;
  job.work = &work;
  job.budget = budget;
  job.finish = finish;
  pthread_t thread;
  if (!start(thread, run_job, &job, false))
    return text_fallback(input, RenderLimit::kNoRenderThread);
  // The job lives on this stack, so a join that fails leaves no safe way on.
  if (pthread_join(thread, nullptr) != 0) std::abort();
  return result(input, job.outcome);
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

BoundedRenders::BoundedRenders(std::chrono::milliseconds budget)
    : budget_(budget), running_(std::make_shared<detail::Running>()) {}

BoundedRenders::~BoundedRenders() {
  std::unique_lock lock(running_->mu);
  running_->cv.wait(lock, [&] { return running_->count == 0; });
}

std::size_t BoundedRenders::running() const {
  std::lock_guard lock(running_->mu);
  return running_->count;
}

RenderedBody BoundedRenders::render(const RenderInput& input,
                                    std::function<RenderedBody()> work) const {
  auto job = std::make_shared<DetachedJob>();
  job->work = std::move(work);
  job->budget = budget_;
  job->running = running_;
  {
    std::lock_guard lock(running_->mu);
    ++running_->count;
  }
  auto owner = std::make_unique<std::shared_ptr<DetachedJob>>(job);
  pthread_t thread;
  if (!start(thread, run_detached, owner.get(), true)) {
    {
      std::lock_guard lock(running_->mu);
      --running_->count;
    }
    return text_fallback(input, RenderLimit::kNoRenderThread);
  }
  (void)owner.release();  // the thread's now
  std::unique_lock lock(running_->mu);
  if (!running_->cv.wait_for(lock, budget_, [&] { return job->done; })) {
    lock.unlock();
    return text_fallback(input, RenderLimit::kTimedOut);
  }
  Outcome outcome = std::move(job->outcome);
  lock.unlock();
  return result(input, outcome);
}

RenderedBody render_reparsing(const RenderInput& input, const RenderOptions& options) {
  return render_with(input, [&] { return detail::render_body(input, options, true, false); });
}

}  // namespace orvel::html::render
