/*
 * Assembles a Ctx through CtxBuilder, starting with the system clock, and wraps the result as
 * shared const state; a context for one job is a copy that carries that job.
 */
#include "orvel/kernel/context.h"

#include "refusal.h"

namespace orvel::kernel {

CtxBuilder Ctx::builder() { return CtxBuilder(); }

ApiError Ctx::not_wired() { return detail::refusal(ErrorCode::kInternal, "service not wired"); }

Ctx Ctx::with_job(CurrentJob job) const {
  // The job is set on the copy alone, so other holders of this context still see their own job or
  // none.
  Ctx copy = *this;
  copy.job_ = std::make_shared<const CurrentJob>(std::move(job));
  return copy;
}

std::optional<CurrentJob> Ctx::current_job() const {
  if (!job_) return std::nullopt;
  return *job_;
}

CtxBuilder::CtxBuilder() { inner_.clock = std::make_shared<SystemClock>(); }

CtxBuilder& CtxBuilder::clock(std::shared_ptr<const Clock> clock) {
  inner_.clock = std::move(clock);
  return *this;
}

CtxBuilder& CtxBuilder::bus(EventBus bus) {
  inner_.bus = std::move(bus);
  return *this;
}

Ctx CtxBuilder::build() { return Ctx(std::make_shared<const Ctx::Inner>(inner_)); }

}  // namespace orvel::kernel
