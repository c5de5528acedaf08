#include <nlohmann/json.hpp>  // the contract headers need the full JSON type

#include "orvel/kernel/context.h"

#include "refusal.h"

namespace orvel::kernel {

CtxBuilder Ctx::builder() { return CtxBuilder(); }

ApiError Ctx::not_wired() { return detail::refusal(ErrorCode::Internal, "service not wired"); }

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
