// Shared pieces of the runtime tests: a temporary home folder that the process's
// environment points at (HOME, the XDG folders, no session bus, so keys go to the key
// folder), a thread pool for the runtime's tasks, and a builder over that home.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "orvel/runtime/builder.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::runtime::testing {

inline void PrintTo(const StartError& error, std::ostream* os) { *os << error.display(); }

class TempHome {
 public:
  TempHome() {
    for (const char* name :
         {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME",
          "ORVEL_DATA_DIR", "ORVEL_E2E_PROFILE", "DBUS_SESSION_BUS_ADDRESS"}) {
      const char* value = std::getenv(name);
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
      ::unsetenv(name);
    }
    ::setenv("HOME", dir_.path().c_str(), 1);
  }
  ~TempHome() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path key_dir() const { return dir_.path() / ".config" / "orvel" / "keys"; }

 private:
  orvel::testing::TempDir dir_;
  std::map<std::string, std::optional<std::string>> saved_;
};

inline RuntimeBuilder home_builder() {
  auto builder = RuntimeBuilder::from_env();
  EXPECT_TRUE(builder.has_value()) << (builder ? "" : builder.error().display());
  return std::move(*builder);
}

}  // namespace orvel::runtime::testing
