// One private X server and session bus for a whole test binary: a GoogleTest environment,
// started before the first test and stopped after the last.
//
//   if (!Display::up()) GTEST_SKIP() << "no X server could be started";
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "x_session.h"

namespace orvel::desktop {

class Display : public ::testing::Environment {
 public:
  void SetUp() override { session_ = std::make_unique<XSession>(); }
  void TearDown() override { session_.reset(); }
  static bool up() { return session_ && session_->up(); }

 private:
  static inline std::unique_ptr<XSession> session_;
};

inline const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new Display);

}  // namespace orvel::desktop
