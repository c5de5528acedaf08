// Ctx: what every operation handler, job worker and timer handler is given — the clock, the
// event bus and the shared services, looked up by type. Built once at start-up and
// immutable afterwards; copies share it.
//
//   auto ctx = Ctx::builder().clock(clock).provide<StreamJobs>(jobs).build();
//   auto jobs = ctx.get<StreamJobs>();              // null when never provided
//   auto host = ctx.service<ApprovalGate>();        // INTERNAL "service not wired" when absent
#pragma once

#include <expected>
#include <memory>
#include <typeindex>
#include <unordered_map>

#include "orvel/kernel/clock.h"
#include "orvel/kernel/contract_types.h"
#include "orvel/kernel/event_bus.h"

namespace orvel::kernel {

class CtxBuilder;

class Ctx {
 public:
  static CtxBuilder builder();

  const Clock& clock() const { return *inner_->clock; }
  std::shared_ptr<const Clock> clock_handle() const { return inner_->clock; }
  const EventBus& bus() const { return inner_->bus; }

  template <typename T>
  std::shared_ptr<T> get() const {
    auto found = inner_->services.find(std::type_index(typeid(T)));
    if (found == inner_->services.end()) return nullptr;
    return std::static_pointer_cast<T>(found->second);
  }

  template <typename T>
  [[nodiscard]] std::expected<std::shared_ptr<T>, ApiError> service() const {
    if (auto found = get<T>()) return found;
    return std::unexpected(not_wired());
  }

 private:
  friend class CtxBuilder;
  struct Inner {
    std::shared_ptr<const Clock> clock;
    EventBus bus;
    std::unordered_map<std::type_index, std::shared_ptr<void>> services;
  };
  explicit Ctx(std::shared_ptr<const Inner> inner) : inner_(std::move(inner)) {}
  static ApiError not_wired();

  std::shared_ptr<const Inner> inner_;
};

class CtxBuilder {
 public:
  CtxBuilder();

  CtxBuilder& clock(std::shared_ptr<const Clock> clock);
  CtxBuilder& bus(EventBus bus);
  // Stores `service` under T; a service already stored under T is replaced. A concrete host
  // and its interface are provided as two entries sharing one object.
  template <typename T>
  CtxBuilder& provide(std::shared_ptr<T> service) {
    inner_.services[std::type_index(typeid(T))] = std::move(service);
    return *this;
  }
  Ctx build();

 private:
  Ctx::Inner inner_;
};

}  // namespace orvel::kernel
