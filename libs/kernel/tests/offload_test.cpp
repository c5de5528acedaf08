// Named worker pools: every worker carries the pool's name as the system shows it, numbered
// when there are several, from the moment the pool is handed out.
#include "orvel/kernel/offload.h"

#include <gtest/gtest.h>

#include <future>

#include "orvel/testing/thread_names.h"

namespace orvel::kernel {
namespace {

TEST(NamedPool, EveryWorkerCarriesThePoolsName) {
  auto one = named_pool("orvel-test-single", 1);
  auto three = named_pool("orvel-test-pool", 3);
  const auto names = orvel::testing::thread_names();
  EXPECT_EQ(names.count("test-single"), 1u);
  for (const char* name : {"test-pool-0", "test-pool-1", "test-pool-2"})
    EXPECT_EQ(names.count(name), 1u) << name;
  // The naming tasks are done: the workers take work.
  std::promise<int> ran;
  asio::post(*three, [&] { ran.set_value(7); });
  EXPECT_EQ(ran.get_future().get(), 7);
}

}  // namespace
}  // namespace orvel::kernel
