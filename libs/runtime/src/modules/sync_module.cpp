#include "modules/sync_module.h"

#include "orvel/actions/hooks.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "log_targets.h"
#include "modules/llm_module.h"
#include "orvel/assist/assist.h"
#include "orvel/assist/assist_ingest.h"
#include "orvel/base/log.h"
#include "orvel/compose/drafts_api.h"
#include "orvel/compose/hooks.h"
#include "orvel/flows/hooks.h"
#include "orvel/kernel/mail_ingest.h"
#include "orvel/kernel/provider_hub.h"
#include "orvel/kernel/sync_control.h"
#include "orvel/people/ingest.h"
#include "orvel/runtime/resync.h"
#include "orvel/runtime/sign_in.h"
#include "orvel/runtime/supervisor.h"
#include "orvel/runtime/sync_settings.h"
#include "orvel/store/projection.h"
#include "orvel/sync/attachment_prefetch.h"
#include "orvel/sync/calendar_poll.h"
#include "orvel/sync/contacts.h"
#include "orvel/sync/engine.h"
#include "orvel/sync/on_demand.h"
#include "orvel/sync/phase_machine.h"
#include "orvel/sync/pipeline.h"
#include "orvel/sync/repair.h"
#include "orvel/sync/repo.h"
#include "orvel/sync/sql_store.h"
#include "orvel/sync/starred.h"
#include "orvel/sync/steady.h"
#include "orvel/sync/supervisor.h"
#include "orvel/sync/sync_control.h"
#include "orvel/triage/effects.h"
#include "orvel/triage/hooks.h"

namespace orvel::runtime::domains {
namespace {

using sync::AccountId;
using sync::engine::SyncEngine;

// Where the sync engine's notices go without a notification policy: the log.
class LoggedNotifications final : public kernel::Notifier {
 public:
  std::expected<void, kernel::ApiError> notify(const kernel::Notification& note) override {
    log::info(
        log_target::kSyncModule, "sync notification",
        {{"account", note.account.value_or(0)}, {"title", note.title}, {"group", note.identifier}});
    return {};
  }
};

// The account loops of the engine as the runtime supervisor's per-account service.
class SyncService final : public AccountService {
 public:
  explicit SyncService(std::shared_ptr<SyncEngine> engine) : engine_(std::move(engine)) {}

  std::string_view name() const override { return "sync"; }
  void start(std::int64_t account) override { engine_->start_account(AccountId(account)); }
  asio::awaitable<void> stop(std::int64_t account) override {
    co_await engine_->supervisor().stop(AccountId(account));
  }
  // After the machine wakes: calendars of every running account, then a pass each.
  void wake() override {
    for (const AccountId account : engine_->supervisor().running()) {
      engine_->want_calendars(account, std::chrono::seconds(30), false);
    }
    engine_->supervisor().nudge_all();
  }
  // Also waits for loops whose account stop was given up at the shutdown deadline, so a
  // pass still running shows in the shutdown report instead of outliving it unnoticed.
  asio::awaitable<void> stop_all() override { co_await engine_->supervisor().stop_all(); }

 private:
  std::shared_ptr<SyncEngine> engine_;
};

// The one-time repairs of stored messages, start-up steps 25 to 29 in this order.
constexpr std::array<sync::Result<std::uint64_t> (*)(sync::SqlStore&), 5> kStartupRepairs{
    sync::repair::repair_previews, sync::repair::repair_preview_markup,
    sync::repair::repair_forward_previews, sync::repair::repair_signature_previews,
    sync::repair::repair_short_langs};

// Rows of the navigation tallies one write of their recount sets at most.
constexpr std::size_t kRecountRowsPerWrite = 2000;

// The navigation tallies counted afresh against the ones the projection keeps: the count
// is a read, and only what differs is written, in short writes. When another change was
// committed in between, the count is made again (a few times at most; the next start
// tries again).
void recount_tallies(const store::Db& db, const kernel::CancelToken& shutdown) {
  using store::projection::CountDrift;
  for (int attempt = 0; attempt < 3 && !shutdown.cancelled(); ++attempt) {
    auto drift =
        db.read([](const store::Connection& c) { return store::projection::count_drift(c); });
    if (!drift) {
      log::warn(log_target::kSyncModule, "navigation count check failed; retried at next start",
                {{"error", drift.error().display()}});
      return;
    }
    if (drift->empty()) return;
    // The drift in slices; each write that changes something moves the revision by one.
    std::vector<CountDrift> slices;
    auto slice = [&]() -> CountDrift& {
      if (slices.empty() || slices.back().size() >= kRecountRowsPerWrite) {
        slices.emplace_back().rev =
            store::Rev(drift->rev.value() + static_cast<std::int64_t>(slices.size()));
      }
      return slices.back();
    };
    for (auto& row : drift->combinations) slice().combinations.push_back(std::move(row));
    for (auto& row : drift->labels) slice().labels.push_back(std::move(row));
    for (auto& row : drift->states) slice().states.push_back(std::move(row));
    for (std::int64_t row : drift->stale_states) slice().stale_states.push_back(row);
    bool applied = true;
    for (const CountDrift& part : slices) {
      if (shutdown.cancelled()) return;
      auto written = db.write(
          [&](store::WriteTx& tx) { return store::projection::apply_count_drift(tx, part); });
      if (!written) {
        log::warn(log_target::kSyncModule, "navigation count repair failed; retried at next start",
                  {{"error", written.error().display()}});
        return;
      }
      if (!*written) {
        applied = false;
        break;
      }
    }
    if (applied) {
      log::info(log_target::kSyncModule, "navigation counts repaired",
                {{"rows", static_cast<std::int64_t>(drift->size())}});
      return;
    }
  }
  if (shutdown.cancelled()) return;
  // Background work (sync, classification) kept committing between the count and its
  // writes: count and write in one transaction instead, so the repair does not wait for a
  // quiet moment that may never come. It holds the writer for one count, once.
  std::size_t rows = 0;
  auto written = db.write([&](store::WriteTx& tx) -> std::expected<bool, store::StoreError> {
    ORVEL_TRY(auto drift, store::projection::count_drift(tx.conn()));
    rows = drift.size();
    if (drift.empty()) return true;
    return store::projection::apply_count_drift(tx, drift);
  });
  if (!written || !*written) {
    log::warn(log_target::kSyncModule, "navigation count repair failed; retried at next start",
              {{"error", written ? std::string("changed meanwhile") : written.error().display()}});
    return;
  }
  if (rows > 0) {
    log::info(log_target::kSyncModule, "navigation counts repaired",
              {{"rows", static_cast<std::int64_t>(rows)}});
  }
}

class SyncModule final : public Module {
 public:
  SyncModule(std::shared_ptr<SyncEngine> engine, std::shared_ptr<sync::SqlStore> repairs,
             store::Db db)
      : engine_(std::move(engine)),
        accounts_(std::make_shared<SyncService>(engine_)),
        ingest_(std::make_shared<sync::SyncIngest>(engine_)),
        control_(std::make_shared<sync::SyncControlPort>(sync::HookHost(engine_->hooks()))),
        repairs_(std::move(repairs)),
        db_(std::move(db)) {}
  ~SyncModule() override {
    const std::lock_guard lock(repair_mu_);
    if (repair_thread_.joinable()) repair_thread_.join();
  }
  SyncModule(const SyncModule&) = delete;
  SyncModule& operator=(const SyncModule&) = delete;

  std::string_view name() const override { return "sync"; }
  void provide(kernel::CtxBuilder& builder) const override {
    builder.provide<SyncEngine>(engine_);
    builder.provide<kernel::MailIngestApi>(ingest_);
    builder.provide<kernel::SyncControl>(control_);
  }
  std::vector<std::shared_ptr<AccountService>> account_services() const override {
    return {accounts_};
  }
  std::vector<EraseCoordinator::Hook> erase_hooks() const override {
    return {{"sync", std::make_shared<sync::SyncErase>()}};
  }
  // The repairs walk messages in batches, each in its own transactions; the pass runs
  // them on a thread of their own.
  std::vector<RepairBody> repairs() const override {
    if (!repairs_) return {};
    std::vector<RepairBody> out;
    int step = 25;
    for (auto pass : kStartupRepairs) {
      out.push_back({.step = step++, .own = [store = repairs_, pass](const RepairEnv&) {
                       auto changed = pass(*store);
                       if (!changed) {
                         return RepairResult(std::unexpected(kernel::ApiError(
                             kernel::ErrorCode::kInternal, std::string(changed.error().text()))));
                       }
                       return RepairResult(RepairCounts{});
                     }});
    }
    return out;
  }
  // The recount of the navigation tallies runs beside the start of synchronisation; the
  // runtime's shutdown waits for it like for any task.
  std::vector<TaskHandle> spawn(const kernel::Ctx& /*ctx*/, const kernel::CancelToken& token,
                                const asio::any_io_executor& /*executor*/) const override {
    if (!repairs_) return {};
    const std::lock_guard lock(repair_mu_);
    if (repair_thread_.joinable()) return {};
    kernel::CancelToken ended;
    repair_thread_ = std::thread([db = db_, token, ended]() mutable {
      if (!token.cancelled()) recount_tallies(db, token);
      ended.cancel();
    });
    return {TaskHandle::adopt("sync-recount", std::move(ended))};
  }

 private:
  std::shared_ptr<SyncEngine> engine_;
  std::shared_ptr<SyncService> accounts_;
  std::shared_ptr<sync::SyncIngest> ingest_;
  std::shared_ptr<sync::SyncControlPort> control_;
  std::shared_ptr<sync::SqlStore> repairs_;
  store::Db db_;
  mutable std::mutex repair_mu_;
  mutable std::thread repair_thread_;
};

// The steady refresh with its starred, attachment and contacts steps; reconcile and the
// profile's contacts import keep their defaults.
sync::phases::PhaseSteps phase_steps() {
  sync::phases::PhaseSteps steps;
  steps.steady = sync::phases::steady_pass({.starred = sync::starred::starred_step,
                                            .attachments = sync::phases::prefetch_attachments,
                                            .contacts = steps.contacts});
  return steps;
}

// Other domains' ingest hooks, run inside every sync write, join here in their order.
sync::HookList ingest_hooks(const DomainInputs& inputs) {
  sync::HookList hooks;
  // References and sorting parked by a clean resync come back first, so the hooks after it
  // see the message as it was.
  hooks.push_back(std::make_shared<resync::ReattachHook>());
  if (inputs.compose) hooks.push_back(std::make_shared<compose::ComposeHooks>(inputs.compose));
  if (inputs.actions_ingest) hooks.push_back(inputs.actions_ingest);
  hooks.push_back(std::make_shared<triage::TriageIngest>(inputs.jobs, inputs.clock));
  hooks.push_back(std::make_shared<people::PeopleIngest>(inputs.jobs));
  std::shared_ptr<kernel::DraftsApi> drafts;
  if (inputs.compose) drafts = std::make_shared<compose::ComposeDrafts>(inputs.compose);
  hooks.push_back(std::make_shared<assist::AssistIngest>(
      std::make_shared<assist::KernelPorts>(inputs.jobs, inputs.approvals, drafts)));
  if (inputs.flow_ports) hooks.push_back(std::make_shared<flows::FlowHooks>(inputs.flow_ports));
  // The embedding queue takes the message once every domain above has seen it.
  hooks.push_back(embed_hook(inputs.jobs));
  return hooks;
}

}  // namespace

std::expected<std::shared_ptr<Module>, kernel::ApiError> sync_module(const DomainInputs& inputs) {
  // Triage's hooks and revert writers: moves, suggestions, rule edits, the digest, the codes
  // that otpConsume marks used and undo puts back, and the owner's to-do edits.
  if (inputs.effects) triage::effects::register_effects(*inputs.effects);
  auto store = inputs.sync_store ? inputs.sync_store : std::make_shared<sync::SqlStore>(inputs.db);
  // Copies of the sync store share its ports: without the jobs port the jobs that sync queues
  // in its writes (contact enrichment after a contacts pass) would be dropped.
  if (auto sql = std::dynamic_pointer_cast<sync::SqlStore>(store); sql && inputs.jobs) {
    (void)sync::SqlStore(*sql).with_jobs(inputs.jobs);
  }
  auto builder = SyncEngine::builder(store, inputs.hub, inputs.clock);
  builder.hooks(ingest_hooks(inputs))
      .settings(std::make_shared<RuntimeSyncSettings>(inputs.db))
      .notifier(inputs.notifier ? inputs.notifier : std::make_shared<LoggedNotifications>())
      .bus(inputs.bus)
      .body_processor(std::make_shared<sync::PipelineBodyProcessor>())
      .calendar_polls(std::make_shared<sync::calendar_poll::CalendarPoller>())
      .pass(sync::phases::pass(phase_steps()));
  // Without a provider hub (a runtime assembled without sign-in) no loop can run.
  if (inputs.hub && inputs.executor) {
    builder.loop_host(sync::supervisor::real_time_host(inputs.executor));
  }
  auto engine = builder.build();
  // The repairs rewrite rows through the database's own sync store; a store of another kind
  // (a test's) has nothing of earlier versions to repair.
  auto repairs = std::dynamic_pointer_cast<sync::SqlStore>(store);
  if (inputs.join) {
    std::weak_ptr<SyncEngine> weak = engine;
    inputs.join->set_register([weak](const kernel::ConnectedAccount& grant,
                                     std::string_view scopes) -> sync::Result<sync::AccountRow> {
      auto held = weak.lock();
      if (!held) return std::unexpected(sync::SyncError::internal("sync engine stopped"));
      return held->register_connected(grant, scopes);
    });
    inputs.join->set_nudge([weak](std::int64_t account) {
      if (auto held = weak.lock()) held->supervisor().nudge(sync::AccountId(account));
    });
  }
  return std::make_shared<SyncModule>(std::move(engine), std::move(repairs), inputs.db);
}

}  // namespace orvel::runtime::domains
