// The fake Google server's threads carry its name, so that a benchmark can take the server's
// CPU time out of the client's: a thread left unnamed would count as the client's.
#include "orvel/testing/fake_google.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <httplib.h>

#include "orvel/testing/thread_names.h"

namespace orvel::testing {
namespace {

std::string own_name() {
  std::ifstream comm("/proc/thread-self/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

TEST(FakeGoogleThreads, TheListenerAndItsWorkersCarryTheServersNameAndNoOtherThreadDoes) {
  const std::string mine = own_name();
  const auto before = thread_names().count("fake-google");
  FakeGoogle google;
  httplib::Client client(google.base_url());
  ASSERT_TRUE(client.Get("/gmail/v1/users/me/profile"));
  // The listener and the worker that answered, at least.
  EXPECT_GE(thread_names().count("fake-google") - before, 2u);
  EXPECT_EQ(own_name(), mine);
}

}  // namespace
}  // namespace orvel::testing
