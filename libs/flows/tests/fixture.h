// The workflow tests' one fixture: a real encrypted store with the kernel over it (jobs,
// timers, approvals), the real actions service with the flowEdit effect registered, and the
// flow ports reaching them through the kernel context, as the runtime wires them.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "orvel/actions/actions.h"
#include "orvel/flows/flow_edit.h"
#include "orvel/flows/knowledge.h"
#include "orvel/flows/ops.h"
#include "orvel/flows/ports.h"
#include "orvel/flows/service.h"
#include "orvel/flows/store.h"
#include "orvel/kernel/clock.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/kernel/effects.h"
#include "orvel/kernel/event_bus.h"
#include "orvel/kernel/kernel.h"
#include "orvel/kernel/registry.h"
#include "orvel/store/connection.h"
#include "orvel/store/write_tx.h"
#include "orvel/testing/api_error.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/mailbox_rows.h"
#include "orvel/testing/sync_fixture.h"

namespace orvel::flows::testing {

using ::orvel::testing::ApiErrorIs;

class FlowsTest : public sync::testing::SyncRowsTest {
 protected:
  // Monday 1 March 2027, 12:00 UTC.
  static constexpr std::int64_t kNow = 1'803'902'400'000;

  FlowsTest() : FlowsTest(std::make_shared<kernel::ManualClock>(kNow)) {}
  explicit FlowsTest(std::shared_ptr<kernel::ManualClock> clock)
      : SyncRowsTest(false, ::orvel::store::kDefaultBusyTimeout, [clock] { return clock->now(); }),
        clock_(std::move(clock)) {
    kernel_ = kernel::Kernel::sqlite(db(), clock_, bus_, io_.get_executor());
    effects_ = std::make_shared<kernel::EffectRegistry>();
    actions_ = std::make_shared<actions::Actions>(
        actions::ActionsDeps{.effects = effects_, .timers = kernel_.due, .clock = clock_});
    auto builder = kernel::Ctx::builder();
    builder.clock(clock_);
    builder = kernel_.provide(std::move(builder));
    builder.provide<kernel::ActionsApi>(actions_);
    ctx_.emplace(builder.build());
    ports_ = std::make_shared<ports::KernelPorts>(*ctx_);
    flow_edit::register_effects(*effects_, ports_, clock_);
    knowledge::register_effects(*effects_);
  }

  // The one stored "ai.enabled" switch, in `scope`, set to `value` and made unreadable: the
  // setting table is put behind a view whose row for it fails to read. `restore_settings`
  // puts the table back.
  void unreadable_ai_switch(const std::string& scope, const std::string& value) {
    exec("DELETE FROM setting WHERE key = 'ai.enabled'");
    exec("INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('" + scope +
         "', 'ai.enabled', '" + value + "', 0)");
    exec("ALTER TABLE setting RENAME TO setting_rows");
    exec("CREATE VIEW setting AS SELECT scope, key, CASE WHEN key = 'ai.enabled' AND scope = '" +
         scope +
         "' THEN json('{') ELSE value_json END AS value_json, updated_at FROM setting_rows");
  }
  void restore_settings() {
    exec("DROP VIEW setting");
    exec("ALTER TABLE setting_rows RENAME TO setting");
  }

  // An account with its context group.
  void add_account(std::int64_t id) {
    auto r = write([&](sync::SyncTx& tx) {
      return sync::testing::put_account(tx, {.id = id, .labels = sync::testing::system_labels()});
    });
    ASSERT_TRUE(r.has_value()) << sync::to_text(r.error());
  }

  // The message's conversation as the thread index shows it: in the inbox, read.
  void index_conversation(std::int64_t message) {
    exec(
        "INSERT OR REPLACE INTO conv_index(conversation_id, account_id, cluster_id, "
        "last_message_at, in_inbox, unread, starred, placement, urgent, vip, pinned, tracked, "
        "has_attachments, has_otp, has_invite, has_draft, has_pending_intent, message_count, "
        "badges_json, rev) SELECT conversation_id, account_id, conversation_id, sent_at, 1, 0, 0, "
        "'primary', 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, '[]', 1 FROM message WHERE id = " +
        std::to_string(message));
  }

  std::optional<FlowRow> flow_row(FlowId id) {
    auto row = reading([&](const auto& c) { return store::flow(c, id); });
    return row ? *row : std::nullopt;
  }
  // The newest journaled action's id.
  std::string last_action() {
    return reading([](const ::orvel::store::Connection& c) {
      return c.query_text("SELECT id FROM action ORDER BY seq DESC LIMIT 1")->value_or("");
    });
  }
  Result<contract::actions::UndoResult> undo(const std::string& action) {
    auto id = contract::Uuid::parse(action);
    EXPECT_TRUE(id.has_value()) << action;
    return writing([&](::orvel::store::WriteTx& tx) {
      return actions_->undo(tx, kernel::Caller::ui("main"), contract::ids::ActionId(*id));
    });
  }
  // Pending timers of the kind and target, and their due times.
  std::vector<std::int64_t> timers(std::string_view kind, const std::string& target) {
    std::vector<std::int64_t> out;
    reading([&](const ::orvel::store::Connection& c) {
      auto st = c.prepare("SELECT due_at FROM scheduled_job WHERE kind = ?1 AND target = ?2");
      if (st && st->bind(1, kind) && st->bind(2, target)) {
        while (st->step().value_or(false)) out.push_back(st->column_int64(0));
      }
      return 0;
    });
    return out;
  }
  // Queued jobs of the kind and subject with their input versions.
  std::vector<std::int64_t> jobs(std::string_view kind, const std::string& subject) {
    std::vector<std::int64_t> out;
    reading([&](const ::orvel::store::Connection& c) {
      auto st = c.prepare("SELECT input_version FROM ai_job WHERE kind = ?1 AND subject_key = ?2");
      if (st && st->bind(1, kind) && st->bind(2, subject)) {
        while (st->step().value_or(false)) out.push_back(st->column_int64(0));
      }
      return 0;
    });
    return out;
  }

  std::shared_ptr<kernel::ManualClock> clock_;
  asio::io_context io_;
  kernel::EventBus bus_;
  kernel::Kernel kernel_;
  std::shared_ptr<kernel::EffectRegistry> effects_;
  std::shared_ptr<actions::Actions> actions_;
  std::optional<kernel::Ctx> ctx_;
  std::shared_ptr<ports::KernelPorts> ports_;
};

// The same, with the 25 operations registered and called through the kernel's dispatcher.
class FlowsOpsTest : public FlowsTest {
 protected:
  FlowsOpsTest() {
    add_account(1);
    add_account(2);
    ops::register_operations(registry_);
    auto builder = kernel::Ctx::builder();
    builder.clock(clock_);
    builder = kernel_.provide(std::move(builder));
    builder.provide<kernel::ActionsApi>(actions_);
    builder.provide<::orvel::store::Db>(
        std::shared_ptr<::orvel::store::Db>(std::shared_ptr<void>(), &db()));
    builder.provide(std::make_shared<Flows>(db(), ports_));
    dispatcher_.emplace(registry_, builder.build(), io_.get_executor());
  }

  kernel::OpResult call(const std::string& name, nlohmann::json input,
                        kernel::Caller caller = kernel::Caller::ui("main")) {
    return orvel::testing::run(io_, dispatcher_->call(name, std::move(caller), std::move(input)));
  }

  kernel::Registry registry_;
  std::optional<kernel::Dispatcher> dispatcher_;
};

}  // namespace orvel::flows::testing
