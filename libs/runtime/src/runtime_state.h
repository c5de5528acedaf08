// What the Runtime handle holds; made by RuntimeBuilder::build.
#pragma once

#include <asio/any_io_executor.hpp>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kernel_seam.h"
#include "orvel/runtime/builder.h"

namespace orvel::runtime {

struct Runtime::State {
  asio::any_io_executor executor;
  std::unique_ptr<kernel::Dispatcher> dispatcher;
  kernel::Ctx ctx;
  store::Db db;
  kernel::EventBus output;
  std::shared_ptr<RuntimeServices> services;
  std::shared_ptr<RuntimeKernel> kernel;
  std::optional<domains::Assembled> assembled;
  std::atomic<std::uint8_t> language{0};
  std::mutex tasks_mutex;
  std::vector<TaskHandle> tasks;
  std::atomic<bool> stopped{false};
  // Held until the shutdown has checkpointed the database, then let go.
  std::shared_ptr<HomeLock> home_lock;

  State(kernel::Ctx c, store::Db d) : ctx(std::move(c)), db(std::move(d)) {}
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;
};

}  // namespace orvel::runtime
