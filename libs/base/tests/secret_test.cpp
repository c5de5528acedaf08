#include "orvel/base/secret.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

namespace orvel::base {
namespace {

// Whether any byte of the string's buffer, up to its capacity, still spells `secret`.
bool buffer_holds(const std::string& text, std::string_view secret) {
  const std::string_view buffer(text.data(), text.capacity());
  return buffer.find(secret) != std::string_view::npos;
}

// Short texts live inside the string object, long ones on the heap: both must leave no
// copy behind in the string they came from.
TEST(SecretWipe, LeavesNoCopyInTheSourceString) {
  for (const std::string secret : {"hunter2", "a-client-secret-longer-than-the-inline-buffer"}) {
    std::string source = secret;
    const Secret taken(std::move(source));
    EXPECT_EQ(taken.view(), secret);
    // NOLINTNEXTLINE(bugprone-use-after-move): the test checks what the move left
    EXPECT_FALSE(buffer_holds(source, secret.substr(1))) << secret;

    Secret first(std::string{secret});
    const Secret second(std::move(first));
    EXPECT_EQ(second.view(), secret);
    // NOLINTNEXTLINE(bugprone-use-after-move): the test checks what the move left
    EXPECT_TRUE(first.empty());

    std::string scratch = secret;
    scratch.resize(2);  // shortened: the rest of the text stays in the buffer
    wipe(scratch);
    EXPECT_TRUE(scratch.empty());
    EXPECT_FALSE(buffer_holds(scratch, secret.substr(2))) << secret;
  }
}

TEST(SecretWipe, CopyFromAnLvalueKeepsTheOriginal) {
  const std::string original = "kept";
  const Secret copy(original);
  EXPECT_EQ(original, "kept");
  EXPECT_EQ(copy.view(), "kept");
}

}  // namespace
}  // namespace orvel::base
