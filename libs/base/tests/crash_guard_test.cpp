// The guard as a start finds it after runs that ended in every way: a fault in a guarded step
// bars only the input of the thread it hit, a kill from outside bars nothing until the same
// input is in hand at a second one, and a run that ends normally leaves nothing behind.
#include "orvel/base/crash_guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "orvel/testing/temp_dir.h"

namespace orvel::base::crash_guard {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::uint64_t kPrepared = key_of("From: a@example.com\r\n\r\nprepared meanwhile");
const std::uint64_t kFatal = key_of("<table><svg><title><![CDATA[>]]>r");

// A run in a child process: the guard opened in `dir`, one message in hand on another thread,
// then `end` on this thread with a second message in hand.
template <typename End>
void run_then(const std::filesystem::path& dir, End end) {
  if (!open(dir)) std::_Exit(3);
  std::atomic<bool> holding{false};
  std::thread beside([&] {
    const Scope hold(Step::kPrepare, kPrepared, "message 1");
    holding = true;
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  });
  while (!holding) std::this_thread::yield();
  const Scope hold(Step::kRender, kFatal, "message 2");
  end();
}

TEST(CrashGuardTest, AFaultBarsTheInputOfTheThreadItHitAndNoOther) {
  const ::orvel::testing::TempDir dir;
  EXPECT_EXIT(run_then(dir.path(), [] { std::abort(); }), ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_EXIT(run_then(dir.path(), [] { std::raise(SIGSEGV); }), ::testing::KilledBySignal(SIGSEGV),
              "");
  auto opened = open(dir.path());
  ASSERT_TRUE(opened.has_value()) << opened.error();
  // The second run's fault found the same input already barred: it is not reported twice.
  EXPECT_THAT(opened->newly_barred, IsEmpty());
  EXPECT_THAT(barred_list(), ElementsAre(Barred{Step::kRender, kFatal, "message 2"}));
  EXPECT_TRUE(barred(Step::kRender, kFatal));
  EXPECT_FALSE(barred(Step::kPrepare, kFatal));
  EXPECT_FALSE(barred(Step::kPrepare, kPrepared));
  EXPECT_THAT(opened->suspected, IsEmpty());
}

TEST(CrashGuardTest, TheFirstFaultIsReportedAsNewlyBarred) {
  const ::orvel::testing::TempDir dir;
  EXPECT_EXIT(run_then(dir.path(), [] { std::abort(); }), ::testing::KilledBySignal(SIGABRT), "");
  auto opened = open(dir.path());
  ASSERT_TRUE(opened.has_value());
  EXPECT_THAT(opened->newly_barred, ElementsAre(Barred{Step::kRender, kFatal, "message 2"}));
  // Kept at every later start too.
  ASSERT_TRUE(open(dir.path()).has_value());
  EXPECT_TRUE(barred(Step::kRender, kFatal));
}

TEST(CrashGuardTest, AKillFromOutsideBarsOnlyWhatWasInHandAtTwoInARow) {
  const auto killed = [] { std::raise(SIGKILL); };
  {
    const ::orvel::testing::TempDir dir;
    EXPECT_EXIT(run_then(dir.path(), killed), ::testing::KilledBySignal(SIGKILL), "");
    auto opened = open(dir.path());
    ASSERT_TRUE(opened.has_value());
    EXPECT_THAT(opened->newly_barred, IsEmpty());
    EXPECT_EQ(opened->suspected.size(), 2u);
    EXPECT_FALSE(barred(Step::kRender, kFatal));
  }
  // Each run opens the guard as it starts: the second finds the first's suspects in hand.
  const ::orvel::testing::TempDir dir;
  EXPECT_EXIT(run_then(dir.path(), killed), ::testing::KilledBySignal(SIGKILL), "");
  EXPECT_EXIT(run_then(dir.path(), killed), ::testing::KilledBySignal(SIGKILL), "");
  auto opened = open(dir.path());
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->newly_barred.size(), 2u);
  EXPECT_TRUE(barred(Step::kRender, kFatal));
  EXPECT_TRUE(barred(Step::kPrepare, kPrepared));
}

TEST(CrashGuardTest, ARunThatEndsNormallyLeavesNothingInHand) {
  const ::orvel::testing::TempDir dir;
  const auto killed = [] { std::raise(SIGKILL); };
  EXPECT_EXIT(run_then(dir.path(), killed), ::testing::KilledBySignal(SIGKILL), "");
  // A run that returns from main (here: exit) between two kills clears the suspicion, even
  // with a message still in hand on another thread.
  EXPECT_EXIT(run_then(dir.path(), [] { std::exit(0); }), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(run_then(dir.path(), killed), ::testing::KilledBySignal(SIGKILL), "");
  auto opened = open(dir.path());
  ASSERT_TRUE(opened.has_value());
  EXPECT_THAT(opened->newly_barred, IsEmpty());
  EXPECT_THAT(barred_list(), IsEmpty());
}

TEST(CrashGuardTest, AFolderThatCannotBeWrittenIsRefusedWithItsName) {
  auto refused = open("/proc/orvel-no-such-folder");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("/proc/orvel-no-such-folder"), std::string::npos);
}

}  // namespace
}  // namespace orvel::base::crash_guard
