/*
 * Assembles the sync engine from the domain inputs and wraps it as a runtime module. The module
 * publishes the engine in the context, offers its account loops to the runtime supervisor as one
 * service and adds the sync erase hook. The engine is shared by the module and that service, while
 * the sign-in callback holds it only weakly. Everything the builder needs, the loop host included,
 * must be set before build is called.
 */
#include "orvel/runtime/sync_module.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log_targets.h"
#include "orvel/base/log.h"
#include "orvel/kernel/provider_hub.h"
#include "orvel/runtime/sign_in.h"
#include "orvel/runtime/supervisor.h"
#include "orvel/runtime/sync_settings.h"
#include "orvel/sync/attachment_prefetch.h"
#include "orvel/sync/calendar_poll.h"
#include "orvel/sync/contacts.h"
#include "orvel/sync/engine.h"
#include "orvel/sync/phase_machine.h"
#include "orvel/sync/pipeline.h"
#include "orvel/sync/repo.h"
#include "orvel/sync/sql_store.h"
#include "orvel/sync/starred.h"
#include "orvel/sync/steady.h"
#include "orvel/sync/supervisor.h"
#include "orvel/sync/sync_control.h"

namespace orvel::runtime::domains {
namespace {

using sync::AccountId;
using sync::engine::SyncEngine;

// Until the desktop shell shows notifications, the sync engine's go to the log.
class LoggedNotifications final : public sync::engine::Notifier {
 public:
  // Logs account 0 for a note that belongs to no account. It reports success every time, so the
  // engine sees each notification as delivered.
  std::expected<void, std::string> notify(const sync::engine::Notification& note) override {
    log::info(log_target::kSyncModule, "sync notification",
              {{"account", note.account ? note.account->value() : 0},
               {"title", note.title},
               {"group", note.group_key}});
    return {};
  }
};

// The account loops of the engine as the runtime supervisor's per-account service.
class SyncService final : public AccountService {
 public:
  explicit SyncService(std::shared_ptr<SyncEngine> engine) : engine_(std::move(engine)) {}

  std::string_view name() const override { return "sync"; }
  void start(std::int64_t account) override { engine_->start_account(AccountId(account)); }
  // Finishes only when the engine's own supervisor has finished stopping the account, which is
  // what the runtime's deadline measures.
  asio::awaitable<void> stop(std::int64_t account) override {
    co_await engine_->supervisor().stop(AccountId(account));
  }
  // After the machine wakes: calendars of every running account, then a pass each.
  void wake() override {
    // The calendar requests for all accounts go in before the one nudge, so no account is nudged
    // ahead of its request.
    for (const AccountId account : engine_->supervisor().running()) {
      engine_->want_calendars(account, std::chrono::seconds(30), false);
    }
    engine_->supervisor().nudge_all();
  }
  asio::awaitable<void> stop_all() override {
    // Goes by the engine's own list of running accounts, not the runtime supervisor's set, and
    // stops them one after another. The time taken adds up over the accounts.
    for (const AccountId account : engine_->supervisor().running()) {
      co_await engine_->supervisor().stop(account);
    }
  }

 private:
  std::shared_ptr<SyncEngine> engine_;
};

class SyncModule final : public Module {
 public:
  // The service is built from the member engine_, because the parameter of nearly the same name
  // has already been moved from.
  explicit SyncModule(std::shared_ptr<SyncEngine> engine)
      : engine_(std::move(engine)), accounts_(std::make_shared<SyncService>(engine_)) {}

  std::string_view name() const override { return "sync"; }
  void provide(kernel::CtxBuilder& builder) const override { builder.provide<SyncEngine>(engine_); }
  std::vector<std::shared_ptr<AccountService>> account_services() const override {
    return {accounts_};
  }
  std::vector<EraseCoordinator::Hook> erase_hooks() const override {
    return {{"sync", std::make_shared<sync::SyncErase>()}};
  }

 private:
  // Must stay declared before accounts_: members are initialized in declaration order, and
  // accounts_ is built from this one.
  std::shared_ptr<SyncEngine> engine_;
  std::shared_ptr<SyncService> accounts_;
};

// The steady refresh with its starred, attachment and contacts steps; reconcile and the
// profile's contacts import keep their defaults.
sync::phases::PhaseSteps phase_steps() {
  sync::phases::PhaseSteps steps;
  // The contacts step is read from the defaults of the fresh struct, so the steady pass runs the
  // same step that stays set beside it.
  steps.steady = sync::phases::steady_pass({.starred = sync::starred::starred_step,
                                            .attachments = sync::phases::prefetch_attachments,
                                            .contacts = steps.contacts});
  return steps;
}

// Other domains' ingest hooks, run inside every sync write, join here in their order.
sync::HookList ingest_hooks() { return {}; }

}  // namespace

// A store given in the inputs replaces the SQL one, but the settings still read from inputs.db. No
// path here returns an error; the expected type is the shape module factories share.
std::expected<std::shared_ptr<Module>, kernel::ApiError> sync_module(const DomainInputs& inputs) {
  auto store = inputs.sync_store ? inputs.sync_store : std::make_shared<sync::SqlStore>(inputs.db);
  auto builder = SyncEngine::builder(store, inputs.hub, inputs.clock);
  builder.hooks(ingest_hooks())
      .settings(std::make_shared<RuntimeSyncSettings>(inputs.db))
      .notifier(std::make_shared<LoggedNotifications>())
      .bus(inputs.bus)
      .body_processor(std::make_shared<sync::PipelineBodyProcessor>())
      .calendar_polls(std::make_shared<sync::calendar_poll::CalendarPoller>())
      .pass(sync::phases::pass(phase_steps()));
  // Without a provider hub (a runtime assembled without sign-in) no loop can run.
  if (inputs.hub && inputs.executor) {
    // Both parts are needed: with a hub but no executor the engine is still built and published,
    // just without a loop host.
    builder.loop_host(sync::supervisor::real_time_host(inputs.executor));
  }
  auto engine = builder.build();
  if (inputs.join) {
    // A strong pointer in the callback would keep the engine alive for as long as the join object
    // holds the callback, even after the module is gone.
    std::weak_ptr<SyncEngine> weak = engine;
    inputs.join->set_register([weak](const kernel::ConnectedAccount& grant,
                                     std::string_view scopes) -> sync::Result<sync::AccountRow> {
      // The lock keeps the engine alive until the registration returns; once the engine is gone,
      // the sign-in gets an internal error instead.
      auto held = weak.lock();
      if (!held) return std::unexpected(sync::SyncError::internal("sync engine stopped"));
      return held->register_connected(grant, scopes);
    });
  }
  return std::make_shared<SyncModule>(std::move(engine));
}

}  // namespace orvel::runtime::domains
