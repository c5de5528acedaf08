// Ctx: what every operation handler, job worker and timer handler is given — the clock, the
// event bus and the shared services, looked up by type. Built once at start-up and
// immutable afterwards; copies share it.
//
//   auto ctx = Ctx::builder().clock(clock).provide<StreamJobs>(jobs).build();
//   auto jobs = ctx.get<StreamJobs>();              // null when never provided
//   auto host = ctx.service<ApprovalGate>();        // INTERNAL "service not wired" when absent
//   auto worker_ctx = ctx.with_job({"thread:9", JobKind::kClassify});
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "orvel/kernel/clock.h"
#include "orvel/kernel/contract_types.h"
#include "orvel/kernel/current_job.h"
#include "orvel/kernel/event_bus.h"
#include "orvel/kernel/kstore.h"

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

  // The same context, naming the AI job its holder works for. The job host gives it to
  // the worker it runs; the job travels with the context rather than with a thread,
  // because a coroutine may resume on any thread of the pool.
  Ctx with_job(CurrentJob job) const;
  // The job named by with_job; none in the context the dispatcher gives handlers.
  std::optional<CurrentJob> current_job() const;

  // INTERNAL "service not wired": what service() answers for a type never provided.
  static ApiError not_wired();

 private:
  friend class CtxBuilder;
  struct Inner {
    std::shared_ptr<const Clock> clock;
    EventBus bus;
    std::unordered_map<std::type_index, std::shared_ptr<void>> services;
  };
  explicit Ctx(std::shared_ptr<const Inner> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<const Inner> inner_;
  std::shared_ptr<const CurrentJob> job_;
};

namespace jobs {
// The AI job the holder of `ctx` works for, or none outside a job worker.
inline std::optional<CurrentJob> current_job(const Ctx& ctx) { return ctx.current_job(); }
}  // namespace jobs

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
