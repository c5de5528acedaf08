// A message that ends a run while one of its steps has it in hand is set aside at the next
// start, and every channel a person reads names it by its label: the status, the terminal's
// line and the written log line.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "fixture.h"
#include "orvel/base/crash_guard.h"
#include "orvel/runtime/builder.h"
#include "orvel/runtime/logging.h"
#include "orvel/testing/log_capture.h"

namespace orvel::runtime {
namespace {

using namespace std::chrono_literals;
using testing::home_builder;
using testing::TempHome;

// A message that ended the last run while a step had it in hand is set aside at the next
// start, and every channel names it: the status, the terminal's line and the log's line.
TEST(SetAside, AMessageThatEndedTheLastRunIsSaidByItsLabel) {
  namespace guard = base::crash_guard;
  TempHome home;
  orvel::testing::LogCapture logs;
  auto builder = home_builder();
  builder.start_accounts = false;
  std::filesystem::create_directories(builder.paths.data_dir);
  const std::filesystem::path data_dir = builder.paths.data_dir;
  EXPECT_EXIT(
      {
        if (!guard::open(data_dir)) std::_Exit(3);
        const guard::Scope hold(guard::Step::kRender, guard::key_of("<p>soup</p>"), "message 42");
        std::abort();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  asio::thread_pool pool(2);
  auto runtime = std::move(builder).build(pool.get_executor());
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();

  ASSERT_EQ(runtime->services()->set_aside.size(), 1u);
  EXPECT_EQ(set_aside_text(runtime->services()->set_aside[0]),
            "orvel: message 42 was set aside: the last run ended while its render step had it in "
            "hand; it is kept from that step and stored with its headers, raw bytes and plain "
            "text");
  auto calling = runtime->dispatcher().call("app.status", kernel::Caller::ui("main"),
                                            nlohmann::json::object());
  const auto status = asio::co_spawn(pool, std::move(calling), asio::use_future).get();
  ASSERT_TRUE(status.has_value());
  const auto issues = (*status)["issues"];
  const auto aside = std::find_if(issues.begin(), issues.end(), [](const nlohmann::json& issue) {
    return issue["kind"] == "message_set_aside";
  });
  ASSERT_NE(aside, issues.end()) << issues.dump();
  EXPECT_EQ((*aside)["key"], "set_aside:render:message 42");

  const auto record = logs.find("the last run ended while this message was in hand");
  ASSERT_TRUE(record.has_value());
  const auto line = nlohmann::json::parse(logging::json_line(*record, 0));
  EXPECT_EQ(line["fields"]["label"], "message 42") << line.dump();
  EXPECT_EQ(line["fields"]["step"], "render");
  runtime->shutdown(2s);
}

}  // namespace
}  // namespace orvel::runtime
