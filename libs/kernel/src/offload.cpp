#include "orvel/kernel/offload.h"

#include <latch>

#include "orvel/base/thread_name.h"

namespace orvel::kernel {

std::unique_ptr<asio::thread_pool> named_pool(std::string_view name, std::size_t threads) {
  auto pool = std::make_unique<asio::thread_pool>(threads);
  // Each worker takes one naming task and holds it until every worker has taken one, so no
  // worker names itself twice and none is left unnamed.
  auto named = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(threads));
  for (std::size_t i = 0; i < threads; ++i) {
    std::string full(name);
    if (threads > 1) full += "-" + std::to_string(i);
    asio::post(*pool, [named, full = std::move(full)] {
      base::name_this_thread(full);
      named->arrive_and_wait();
    });
  }
  named->wait();
  return pool;
}

}  // namespace orvel::kernel
