// The triage operations through the kernel's dispatcher over the real actions service and
// triage's registered effects, on a real encrypted database.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "actions_fixture.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/kernel/registry.h"
#include "orvel/testing/coroutine.h"
#include "orvel/triage/ops.h"

namespace orvel::triage::testing {

class OpsTest : public EffectsTest {
 protected:
  OpsTest() : ctx_(services()) {
    ops::register_operations(registry_ops_);
    dispatcher_.emplace(registry_ops_, ctx_, io_.get_executor());
  }

  kernel::Ctx services() {
    auto builder = kernel::Ctx::builder();
    builder.clock(clock_);
    builder.provide<kernel::ActionsApi>(actions_);
    builder.provide<store::Db>(std::shared_ptr<store::Db>(std::shared_ptr<void>(), &db()));
    return builder.build();
  }

  kernel::OpResult call(const std::string& name, nlohmann::json input) {
    return ::orvel::testing::run(
        io_, dispatcher_->call(name, kernel::Caller::ui("main"), std::move(input)));
  }
  // The handler alone, for callers the operations' caller mask keeps out of the dispatcher.
  kernel::OpResult handler(const std::string& name, nlohmann::json input, kernel::Caller caller) {
    const auto& fn = *std::get<0>(registry_ops_.find(name)->handler.fn);
    return ::orvel::testing::run(io_, fn(ctx_, std::move(caller), std::move(input)));
  }
  static kernel::Caller limited_to(std::int64_t account) {
    return kernel::Caller::workflow(1, {contract::ids::AccountId(account)});
  }

  std::int64_t count(const std::string& sql) {
    return reading([&](const store::Connection& c) {
      auto st = c.prepare(sql);
      EXPECT_TRUE(st.has_value()) << sql;
      EXPECT_TRUE(st->step().value_or(false)) << sql;
      return st->column_int64(0);
    });
  }
  std::int64_t journaled() { return count("SELECT count(*) FROM action"); }

  // Undoes a journaled action named by its id as the operations answer it.
  Result<void> undo_id(const nlohmann::json& action_id) {
    auto uuid = contract::Uuid::parse(action_id.get<std::string>());
    if (!uuid) return std::unexpected(ApiError(ErrorCode::kInternal, "not an action id"));
    act::ActionResult done;
    done.action_id = contract::ids::ActionId(*uuid);
    return undo(done);
  }

  kernel::Registry registry_ops_;
  kernel::Ctx ctx_;
  std::optional<kernel::Dispatcher> dispatcher_;
};

// A result holding the operation error with this code and message.
inline auto OpFails(ErrorCode code, std::string message) {
  return ::orvel::testing::ErrorIs(ApiErrorIs(code, std::move(message)));
}

}  // namespace orvel::triage::testing
