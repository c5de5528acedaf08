// LogCapture: the log records written while it lives, for one test. It installs a default
// logger that keeps structured records and puts the previous logger back when it goes.
//
//   orvel::testing::LogCapture logs;
//   run_slow_query();
//   auto record = logs.find("slow query operation");   // first record whose message has it
//   EXPECT_EQ(record->field("ms"), "1500");
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/base/log.h"

namespace orvel::testing {

class LogCapture {
 public:
  // Records at `min` and above are kept (and log::enabled answers accordingly).
  explicit LogCapture(log::Level min = log::Level::kTrace);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every record so far, in writing order.
  std::vector<log::Record> records() const;
  // The first record whose message contains `text`.
  std::optional<log::Record> find(std::string_view text) const;
  // That record as one line, "<level> <target> <message> name=value ...", with spdlog's
  // level names ("warning", "error"); "" when there is none.
  std::string line(std::string_view text) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace orvel::testing
