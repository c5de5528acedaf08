#include "orvel/kernel/context_alive.h"

#include <asio/execution_context.hpp>

namespace orvel::kernel {

namespace {

// One per context; marks it gone when the context begins to be destroyed.
class AliveService final : public asio::execution_context::service {
 public:
  using key_type = AliveService;
  static inline asio::execution_context::id id;

  explicit AliveService(asio::execution_context& context)
      : asio::execution_context::service(context), flag_(std::make_shared<ContextAlive::Flag>()) {}

  const std::shared_ptr<ContextAlive::Flag>& flag() const { return flag_; }

 private:
  // Runs before the context's scheduler goes (services shut down newest first): an answer
  // being posted finishes first, later ones see the context gone.
  void shutdown() override {
    std::lock_guard lock(flag_->mutex);
    flag_->alive = false;
  }

  std::shared_ptr<ContextAlive::Flag> flag_;
};

}  // namespace

ContextAlive ContextAlive::of(asio::execution_context& context) {
  return ContextAlive(asio::use_service<AliveService>(context).flag());
}

}  // namespace orvel::kernel
