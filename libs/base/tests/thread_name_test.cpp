#include "orvel/base/thread_name.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace orvel::base {
namespace {

// The prefix goes before the cut, so the part that tells threads apart survives.
TEST(ThreadNameTest, SystemNamesDropTheProductPrefixThenKeepFifteenBytes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"orvel-store-writer", "store-writer"},          {"orvel-net-transport-7", "net-transport-7"},
      {"orvel-a-rather-long-name", "a-rather-long-n"}, {"log-writer", "log-writer"},
      {"not-orvel-prefixed-name", "not-orvel-prefi"},
  };
  for (const auto& [full, shown] : cases) EXPECT_EQ(system_thread_name(full), shown) << full;
}

TEST(ThreadNameTest, NamesTheCallingThread) {
  std::string seen;
  std::thread([&] {
    name_this_thread("orvel-a-rather-long-name");
    char name[16] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) == 0) seen = name;
  }).join();
  EXPECT_EQ(seen, "a-rather-long-n");
}

}  // namespace
}  // namespace orvel::base
