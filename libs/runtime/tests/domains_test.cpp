// Assembly helpers: the screen tracker, moved context groups and the class of the
// housekeeping writes, the MCP configuration, the store's clock, the action kinds without an
// effect, modules joining the runtime, and the progress tracker.
#include "orvel/runtime/domains.h"
#include "orvel/runtime/maintenance.h"

#include <date/tz.h>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <limits>
#include <thread>

#include "fixture.h"
#include "modules/mcp_module.h"
#include "orvel/actions/actions.h"
#include "orvel/actions/hooks.h"
#include "orvel/actions/selection.h"
#include "orvel/actions/write_job.h"
#include "orvel/assist/assist.h"
#include "orvel/assist/assist_ingest.h"
#include "orvel/base/civil.h"
#include "orvel/compose/drafts_api.h"
#include "orvel/compose/hooks.h"
#include "orvel/flows/hooks.h"
#include "orvel/flows/mcp_client.h"
#include "orvel/flows/service.h"
#include "orvel/kernel/actions_api.h"
#include "orvel/kernel/effects.h"
#include "orvel/kernel/llm_client.h"
#include "orvel/kernel/outcome_hooks.h"
#include "orvel/people/ingest.h"
#include "orvel/runtime/progress.h"
#include "orvel/runtime/resync.h"
#include "orvel/sync/engine.h"
#include "orvel/sync/sql_store.h"
#include "orvel/testing/log_capture.h"
#include "orvel/triage/hooks.h"

namespace orvel::runtime {
namespace {

using namespace std::chrono_literals;
using Shown = ScreenTracker::Shown;

TEST(ScreenTracker, ThreadsLeaveTheScreenWhenNoWindowShowsThem) {
  ScreenTracker screens;
  EXPECT_EQ(screens.show("main", 7), (Shown{false, std::nullopt}));
  EXPECT_EQ(screens.show("print", 7), (Shown{false, std::nullopt}));
  EXPECT_EQ(screens.show("main", 8), (Shown{false, 7}));  // "print" still shows 7
  EXPECT_EQ(screens.show("print", std::nullopt), (Shown{true, 7}));
  EXPECT_EQ(screens.show("main", 8), (Shown{false, 8}));  // the same thread again
  EXPECT_TRUE(screens.on_screen(8));
  EXPECT_FALSE(screens.on_screen(7));
}

TEST(MovedGroups, Cases) {
  using Map = std::map<std::int64_t, std::int64_t>;
  EXPECT_EQ(domains::moved_groups(Map{{1, 10}, {2, 20}}, Map{}), (std::set<std::int64_t>{10, 20}));
  EXPECT_EQ(domains::moved_groups(Map{{1, 10}, {2, 20}}, Map{{1, 10}, {2, 30}, {3, 40}}),
            (std::set<std::int64_t>{20, 30}));
  EXPECT_EQ(domains::moved_groups(Map{{1, 10}}, Map{{1, 10}}), (std::set<std::int64_t>{}));
}

TEST(LocalMidnight, DayStartsAtTheClocksEndsAndInItsZone) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const auto* berlin = date::locate_zone("Europe/Berlin");
  struct Case {
    std::int64_t now;
    const date::time_zone* zone;
    std::int64_t midnight;
  };
  const Case cases[] = {
      // Past the calendar's ends the day starts at the UTC midnight, held at the clock's end.
      {kMin, nullptr, kMin},
      {kMax, nullptr, 9'223'372'036'828'800'000},
      {kMin, berlin, kMin},
      {kMax, berlin, 9'223'372'036'828'800'000},
      {base::kLatestCalendarMs + 1, berlin, 253'402'128'000'000},
      // 2024-03-05 10:00 UTC is 11:00 in Berlin: its day began at 23:00 UTC the day before.
      {1'709'632'800'000, berlin, 1'709'593'200'000},
      {base::kLatestCalendarMs, berlin, 253'402'124'400'000},
      // São Paulo skipped its midnight of 2018-11-04 (-03 to -02); Havana had two on
      // 2010-10-31 (-04 to -05): the offset before the change gives the day's start.
      {1'541'332'800'000, date::locate_zone("America/Sao_Paulo"), 1'541'300'400'000},
      {1'288'526'400'000, date::locate_zone("America/Havana"), 1'288'497'600'000},
  };
  for (const auto& c : cases) {
    kernel::ManualClock clock(c.now);
    clock.set_tz(c.zone);
    EXPECT_EQ(domains::local_midnight(c.now, clock), c.midnight) << c.now;
  }
}

// The housekeeping writes are background writes: while an open read keeps the log above its
// bound they wait behind the writer, and they run once the log is truncated.
TEST(MaintenanceWrites, WaitWhileBackgroundWritesArePaused) {
  asio::io_context io;
  testing::TempDb db([](store::DbOptions& options) {
    options.wal_high_water = 1;  // every commit leaves the log above its bound
    options.reader_wait_limit = std::chrono::milliseconds(5);
  });
  db.add_account(1);
  const auto saved = [&] { return db.stored("global", "runtime.cacheGroups"); };
  std::promise<void> entered;
  std::promise<void> release;
  std::thread holder([&] {
    auto held =
        db.db().read([&](const store::Connection&) -> std::expected<void, store::StoreError> {
          entered.set_value();
          release.get_future().wait();
          return {};
        });
    EXPECT_TRUE(held.has_value());
  });
  entered.get_future().wait();
  // This commit leaves the log above its bound, and the open read keeps it there.
  db.exec("INSERT INTO context_group(id, name) VALUES (2, 'other')");
  ASSERT_TRUE(db.db().paused());

  kernel::CancelToken shutdown;
  auto clock = std::make_shared<kernel::ManualClock>(1'700'000'000'000);
  auto task = domains::spawn_maintenance(
      io.get_executor(), kernel::Ctx::builder().clock(clock).build(), db.db(), nullptr, shutdown);
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  // The first start saves the assignment it found: that write waits for the pause to end.
  while (db.db().writes_deferred() == 0 && !saved()) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(saved(), std::nullopt);

  release.set_value();
  holder.join();
  // A bound against a hang, not a speed check.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (saved() != "[[1,1]]" && std::chrono::steady_clock::now() < until) {
    // Spaced out, so these reads leave the log's truncation room to run.
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(saved(), "[[1,1]]");
  shutdown.cancel();
  while (!task.finished()) std::this_thread::yield();
  work.reset();
  io.stop();
  runner.join();
}

TEST(McpConfig, SocketUnderTheDataFolderAndTheBridgeBesideTheProgram) {
  PathEnv env;
  env.home = "/home/a";
  auto paths = Paths::resolve(env);
  ASSERT_TRUE(paths.has_value());
  auto config = domains::mcp_config(*paths, std::filesystem::path("/home/b"));
  EXPECT_EQ(config.app_id, kBundleId);
  EXPECT_EQ(config.home, "/home/b");
  EXPECT_EQ(config.socket_path, paths->mcp_socket_path);
  EXPECT_EQ(std::filesystem::path(config.bridge_program).filename(), "orvel-mcp");
}

// The store's times are wall-clock epoch milliseconds, not seconds or a monotonic count.
TEST(StoreClock, ReadsTheWallClockInMilliseconds) {
  const auto wall_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const std::int64_t before = wall_ms();
  const std::int64_t read = StoreClock::now_ms();
  const std::int64_t after = wall_ms();
  EXPECT_GE(read, before);
  EXPECT_LE(read, after);
}

// The actions library plans the 34 mail, send and calendar kinds itself; the 19 others
// change only through the effect functions their owners register.
TEST(EffectKinds, ThirtyFourKindsNeedNoRegisteredEffect) {
  using K = contract::actions::ActionKindTag;
  const auto& kinds = domains::kinds_without_effect();
  EXPECT_EQ(kinds.size(), 34u);
  EXPECT_EQ(contract::actions::kActionKindCount - kinds.size(), 19u);
  for (K planned : {K::kArchive, K::kSnooze, K::kRecategorize, K::kSend, K::kEventCreate,
                    K::kAcceptSuggestion, K::kOtpConsume, K::kDeleteForever}) {
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), planned), kinds.end());
  }
  for (K registered : {K::kVip, K::kSettingsPatch, K::kViewEdit, K::kTodoEdit}) {
    EXPECT_EQ(std::find(kinds.begin(), kinds.end(), registered), kinds.end());
  }
}

// The runtime registers its two effects and the settings revert writer under its own name,
// in that order; a second writer for settings stops start-up naming both registrars.
TEST(EffectKinds, TheRuntimesOwnEffectsCarryItsName) {
  using K = contract::actions::ActionKindTag;
  kernel::EffectRegistry registry;
  glue::register_effects(registry);
  for (K kind : {K::kSettingsPatch, K::kAccountDisconnect}) {
    ASSERT_EQ(registry.hooks(kind).size(), 1u);
    EXPECT_EQ(registry.hooks(kind)[0].registrar, "runtime");
  }
  EXPECT_EQ(registry.revert_entities(), std::vector<std::string>{"setting"});
  EXPECT_DEATH(registry.register_revert("setting", "other", {}),
               "revert writer for setting registered twice \\(runtime, other\\)");
}

// Only the user changes settings: a front-end caller acting for the user, or the system
// acting for the user or for itself. Both effects refuse every other caller and origin, and
// each refuses a kind that is not its own.
TEST(EffectKinds, TheRuntimesEffectsAdmitOnlyTheUser) {
  using contract::enums::Origin;
  using kernel::Caller;
  testing::TempDb db;
  namespace rt = contract::types::runtime;
  const contract::actions::ActionKind patch = contract::actions::kind::SettingsPatch{
      rt::SettingsPatchInput{rt::scope::Global{},
                             {{"layout.railExpanded", contract::AnyValue(nlohmann::json(true))}}}};
  const contract::actions::ActionKind disconnect =
      contract::actions::kind::AccountDisconnect{"a@example.com"};
  // The first effect's result and the second's, in one transaction that is kept.
  const auto run = [&](const Caller& caller, Origin origin,
                       const contract::actions::ActionKind& k) {
    actions::EffectCtx ctx;
    ctx.caller = caller;
    ctx.origin = origin;
    const actions::ResolvedTarget target;
    std::pair<std::expected<void, kernel::ApiError>, std::expected<void, kernel::ApiError>> out;
    EXPECT_TRUE(db.db()
                    .write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
                      kernel::EffectLog log;
                      out.first = glue::settings_patch_effect(tx, ctx, target, k, log);
                      out.second = glue::account_disconnect_effect(tx, ctx, target, k);
                      return {};
                    })
                    .has_value());
    return out;
  };
  const auto denied = testing::RefusalIs(kernel::ErrorCode::kPermissionDenied,
                                         "settings can only be changed by the user");
  struct Case {
    const char* name;
    Caller caller;
    Origin origin;
    bool allowed;
  };
  const Case cases[] = {
      {"front end for the user", Caller::ui("main"), Origin::kUser, true},
      {"front end for the AI", Caller::ui("main"), Origin::kAi, false},
      {"front end for the system", Caller::ui("main"), Origin::kSystem, false},
      {"system for the user", Caller::system(), Origin::kUser, true},
      {"system for itself", Caller::system(), Origin::kSystem, true},
      {"system for the AI", Caller::system(), Origin::kAi, false},
      {"system for a rule", Caller::system(), Origin::kRule, false},
      {"system for a workflow", Caller::system(), Origin::kWorkflow, false},
      {"system for an MCP client", Caller::system(), Origin::kMcp, false},
      {"workflow", Caller::workflow(1, {}), Origin::kUser, false},
      {"MCP client", Caller::mcp(1, {}, {}), Origin::kUser, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto as_patch = run(c.caller, c.origin, patch).first;
    auto as_disconnect = run(c.caller, c.origin, disconnect).second;
    if (c.allowed) {
      EXPECT_THAT(as_patch, orvel::testing::IsOk());
      EXPECT_THAT(as_disconnect, orvel::testing::IsOk());
    } else {
      EXPECT_THAT(as_patch, denied);
      EXPECT_THAT(as_disconnect, denied);
    }
  }
  // Another kind is refused before the caller is judged, a caller not allowed included.
  for (const Caller& caller : {Caller::ui("main"), Caller::mcp(1, {}, {})}) {
    EXPECT_THAT(
        run(caller, Origin::kUser, disconnect).first,
        testing::RefusalIs(kernel::ErrorCode::kInternal, "settings effect on another kind"));
    EXPECT_THAT(
        run(caller, Origin::kUser, patch).second,
        testing::RefusalIs(kernel::ErrorCode::kInternal, "disconnect record on another kind"));
  }
  EXPECT_EQ(db.stored("global", "layout.railExpanded"), "true");
}

// Every kind that changes only through its owner's effect has one once the runtime is
// assembled (notarize, the last, is the flows library's), so assembly warns of none.
TEST(EffectKinds, AssemblyLeavesNoKindWithoutItsOwnersEffect) {
  testing::TempHome home;
  ::orvel::testing::LogCapture logs;
  asio::thread_pool pool(2);
  auto runtime = testing::home_builder().build(pool.get_executor());
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  auto warned = logs.find("action kinds without an effect");
  EXPECT_FALSE(warned.has_value()) << (warned ? warned->field("kinds").value_or("") : "");
  ASSERT_TRUE(runtime->assembled().has_value());
  EXPECT_TRUE(runtime->assembled()->effects->unhandled().empty());
  EXPECT_NE(runtime->assembled()->effects->revert_writer("setting"), nullptr);
  EXPECT_NE(runtime->assembled()->effects->revert_writer("draft"), nullptr);
  EXPECT_NE(runtime->assembled()->effects->revert_writer("sender_policy"), nullptr);
  // Sync tells compose of the provider drafts it sees.
  auto engine = runtime->ctx().get<sync::engine::SyncEngine>();
  ASSERT_TRUE(engine);
  const auto& hooks = engine->hooks();
  EXPECT_TRUE(std::any_of(hooks.begin(), hooks.end(), [](const auto& hook) {
    return std::dynamic_pointer_cast<compose::ComposeHooks>(hook) != nullptr;
  }));
  // The outbox freezes and hands back drafts through the compose service, which holds the
  // context its send preparation needs until shutdown.
  auto actions = runtime->ctx().get<actions::Actions>();
  ASSERT_TRUE(actions);
  EXPECT_NE(std::dynamic_pointer_cast<compose::ComposeDrafts>(actions->deps().drafts), nullptr);
  auto compose = runtime->ctx().get<compose::Compose>();
  ASSERT_TRUE(compose);
  EXPECT_TRUE(compose->context().has_value());
  runtime->shutdown(2s);
  EXPECT_FALSE(compose->context().has_value());
}

// Every sync write hands its events to the other domains' hooks in one order: the resync
// step first, then compose, actions, triage, people, assist and flows.
TEST(EffectKinds, IngestHooksRunInTheDomainsOrder) {
  testing::TempHome home;
  asio::thread_pool pool(2);
  auto runtime = testing::home_builder().build(pool.get_executor());
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  auto engine = runtime->ctx().get<sync::engine::SyncEngine>();
  ASSERT_TRUE(engine);
  const auto name_of = [](const std::shared_ptr<kernel::IngestHooks>& hook) -> std::string {
    if (std::dynamic_pointer_cast<resync::ReattachHook>(hook)) return "reattach";
    if (std::dynamic_pointer_cast<compose::ComposeHooks>(hook)) return "compose";
    if (std::dynamic_pointer_cast<actions::ActionsIngest>(hook)) return "actions";
    if (std::dynamic_pointer_cast<triage::TriageIngest>(hook)) return "triage";
    if (std::dynamic_pointer_cast<people::PeopleIngest>(hook)) return "people";
    if (std::dynamic_pointer_cast<assist::AssistIngest>(hook)) return "assist";
    if (std::dynamic_pointer_cast<flows::FlowHooks>(hook)) return "flows";
    return {};
  };
  std::vector<std::string> order;
  for (const auto& hook : engine->hooks()) {
    if (auto name = name_of(hook); !name.empty()) order.push_back(std::move(name));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"reattach", "compose", "actions", "triage", "people",
                                             "assist", "flows"}));
  runtime->shutdown(2s);
}

// Outcomes reach compose first (the draft is sent before others look at it), then the
// workflow triggers, then the language feedback.
TEST(EffectKinds, OutcomeHooksRunComposeFlowsThenAssist) {
  testing::TempHome home;
  asio::thread_pool pool(2);
  auto runtime = testing::home_builder().build(pool.get_executor());
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  ASSERT_TRUE(runtime->assembled().has_value());
  EXPECT_EQ(runtime->assembled()->outcomes->names(),
            (std::vector<std::string>{"compose", "flows", "assist"}));
  runtime->shutdown(2s);
}

// The context holds the assembled services that workers look up by type: a classification
// reaches the outcome hooks, and the workflows' outside-server manager is one object under
// both of its types.
TEST(Assembly, TheContextHoldsTheAssembledRegistriesAndServices) {
  testing::TempHome home;
  asio::thread_pool pool(2);
  auto runtime = testing::home_builder().build(pool.get_executor());
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  ASSERT_TRUE(runtime->assembled().has_value());
  const auto& ctx = runtime->ctx();
  const auto& assembled = *runtime->assembled();
  EXPECT_EQ(ctx.get<kernel::EffectRegistry>(), assembled.effects);
  EXPECT_EQ(ctx.get<kernel::OutcomeHooks>(), assembled.outcomes);
  EXPECT_NE(ctx.get<kernel::FeedbackSink>(), nullptr);
  const auto flows = ctx.get<flows::Flows>();
  ASSERT_NE(flows, nullptr);
  ASSERT_NE(flows->mcp(), nullptr);
  EXPECT_EQ(ctx.get<flows::mcp_client::McpManager>(), flows->mcp());
  EXPECT_EQ(ctx.get<kernel::McpClientPort>(), flows->mcp());
  runtime->shutdown(2s);
}

// A settings patch that synchronisation applies for the user is a journaled action of the
// runtime's settings effect, and its undo puts the setting back through the revert writer.
TEST(EffectKinds, SettingsPatchFromTheSyncStoreIsJournaledAndUndone) {
  testing::TempHome home;
  asio::thread_pool pool(2);
  auto runtime = testing::home_builder().build(pool.get_executor());
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  namespace rt = contract::types::runtime;
  rt::SettingsPatchInput patch{rt::scope::Global{},
                               {{"ai.enabled", contract::AnyValue(nlohmann::json(false))}}};
  auto store = runtime->services()->sign_in->sync_store;
  const auto apply = [&] {
    return store
        ->write_dyn({},
                    [&](sync::SyncTx& tx) -> sync::Result<void> {
                      ORVEL_TRY(bool applied, tx.settings_patch(kernel::Caller::ui("main"), patch));
                      EXPECT_TRUE(applied);
                      return {};
                    })
        .has_value();
  };
  ASSERT_TRUE(apply());
  auto text = [&](const std::string& sql) {
    auto v = runtime->db().read([&](const store::Connection& c) { return c.query_text(sql); });
    return v && *v ? **v : std::string("-");
  };
  EXPECT_EQ(text("SELECT value_json FROM setting WHERE scope = 'global' AND key = 'ai.enabled'"),
            "false");
  const std::string id = text("SELECT id FROM action WHERE kind = 'settings_patch'");
  EXPECT_EQ(
      text("SELECT entity || '|' || entity_key FROM action_effect WHERE action_id = '" + id + "'"),
      "setting|global|ai.enabled");
  auto actions = runtime->ctx().get<actions::Actions>();
  ASSERT_NE(actions, nullptr);
  // The status of the undo of the action `id`, or the failure.
  const auto undo = [&](const std::string& id) -> std::string {
    auto parsed = contract::Uuid::parse(id);
    if (!parsed) return "bad id " + id;
    auto undone = actions::write_job(runtime->db(), [&](store::WriteTx& tx) {
      return actions->undo(tx, kernel::Caller::ui("main"), contract::ids::ActionId(*parsed));
    });
    return undone ? undone->status : undone.error().message;
  };
  EXPECT_EQ(undo(id), "undone");
  EXPECT_EQ(text("SELECT value_json FROM setting WHERE scope = 'global' AND key = 'ai.enabled'"),
            "-");

  // A stored null is a value like any other: the undo stores it again, not a missing row.
  ASSERT_TRUE(runtime->db()
                  .write([](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
                    return tx.conn().exec(
                        "INSERT INTO setting(scope, key, value_json, updated_at) "
                        "VALUES('global', 'ai.enabled', 'null', 1)");
                  })
                  .has_value());
  ASSERT_TRUE(apply());
  EXPECT_EQ(
      undo(text("SELECT id FROM action WHERE kind = 'settings_patch' ORDER BY seq DESC LIMIT 1")),
      "undone");
  EXPECT_EQ(text("SELECT value_json FROM setting WHERE scope = 'global' AND key = 'ai.enabled'"),
            "null");
  runtime->shutdown(2s);
}

// A job that synchronisation queues inside its write (the contact enrichment after a contacts
// pass) lands in the kernel's job table: the sync store is wired to the jobs host.
TEST(Assembly, JobsTheSyncStoreQueuesReachTheJobsHost) {
  testing::TempHome home;
  asio::thread_pool pool(2);
  auto runtime = testing::home_builder().build(pool.get_executor());
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  auto store = runtime->services()->sign_in->sync_store;
  ASSERT_TRUE(store
                  ->write_dyn({},
                              [](sync::SyncTx& tx) -> sync::Result<void> {
                                tx.enqueue_job(kernel::JobKind::kContactEnrich, "remote:7", 3, 1);
                                return {};
                              })
                  .has_value());
  auto queued = runtime->db().read([](const store::Connection& c) {
    return c.query_text("SELECT kind || '|' || subject_key FROM ai_job");
  });
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(queued->value_or("none"), "contact_enrich|remote:7");
  runtime->shutdown(2s);
}

// A module that joins through the builder: its service in the context, its host
// registration, its account service and its loop.
class ProbeModule final : public domains::Module {
 public:
  std::string_view name() const override { return "probe"; }
  void provide(kernel::CtxBuilder& builder) const override {
    builder.provide<std::string>(std::make_shared<std::string>("probe service"));
  }
  std::expected<void, kernel::ApiError> register_hosts(const kernel::Ctx& ctx) const override {
    if (!ctx.get<std::string>()) return std::unexpected(kernel::ApiError());
    hosts_registered = true;
    return {};
  }
  std::vector<TaskHandle> spawn(const kernel::Ctx&, const kernel::CancelToken& token,
                                const asio::any_io_executor& executor) const override {
    return {spawn_until_cancelled(
        executor, "probe", token,
        [](kernel::CancelToken t) -> asio::awaitable<void> { co_await t.wait(); }(token))};
  }
  mutable bool hosts_registered = false;
};

TEST(Assembly, ModulesJoinTheRuntime) {
  testing::TempHome home;
  asio::thread_pool pool(2);
  auto probe = std::make_shared<ProbeModule>();
  auto builder = testing::home_builder();
  builder.extra_modules.emplace_back(
      [probe](const domains::DomainInputs&)
          -> std::expected<std::shared_ptr<domains::Module>, kernel::ApiError> { return probe; });
  auto runtime = std::move(builder).build(pool.get_executor());
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  EXPECT_EQ(*runtime->ctx().get<std::string>(), "probe service");
  EXPECT_TRUE(probe->hosts_registered);
  EXPECT_TRUE(runtime->shutdown(1s).timed_out.empty());

  auto failing = testing::home_builder();
  failing.extra_modules.emplace_back(
      [](const domains::DomainInputs&)
          -> std::expected<std::shared_ptr<domains::Module>, kernel::ApiError> {
        return std::unexpected(
            kernel::ApiError(kernel::ErrorCode::kInternal, "llm transport unavailable"));
      });
  auto refused = std::move(failing).build(pool.get_executor());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "startup: llm transport unavailable");
}

// Sends filed over MCP are decided through the approval gate: a context without one is a
// start that fails, not a server whose send requests can never end.
TEST(Assembly, TheMcpModuleRefusesAContextWithoutTheApprovalGate) {
  testing::TempDb store;
  auto module = domains::mcp_module(domains::DomainInputs{
      .mcp_listener = false, .db = store.db(), .clock = std::make_shared<kernel::ManualClock>(0)});
  ASSERT_TRUE(module.has_value()) << module.error().message;
  const auto refused = (*module)->register_hosts(kernel::Ctx::builder().build());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, kernel::ErrorCode::kInternal);
  EXPECT_EQ(refused.error().message, "service not wired");
}

TEST(Assembly, AssistJoinsWithItsPortsTheModelClientAndItsErase) {
  testing::TempHome home;
  asio::thread_pool pool(2);
  auto runtime = testing::home_builder().build(pool.get_executor());
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  auto assist = runtime->ctx().get<assist::Assist>();
  ASSERT_NE(assist, nullptr);
  EXPECT_NE(assist->ports(), nullptr);
  EXPECT_NE(assist->llm(), nullptr);
  EXPECT_EQ(assist->llm(), runtime->ctx().get<kernel::LlmClient>());
  bool erase_hook = false;
  for (const auto& [owner, hook] : runtime->assembled()->erase_hooks()) {
    if (owner == "assist") erase_hook = true;
  }
  EXPECT_TRUE(erase_hook);
  EXPECT_TRUE(runtime->shutdown(1s).timed_out.empty());
}

TEST(ProgressTracker, StatesOrderScopeAndForgetting) {
  auto clock = std::make_shared<kernel::ManualClock>(1'000);
  ProgressTracker tracker(clock);
  auto event = [](std::string key, std::optional<std::int64_t> account, std::uint64_t done,
                  std::uint64_t total) {
    kernel::ProgressEvent e;
    e.job_key = std::move(key);
    if (account) e.account_id = kernel::AccountId(*account);
    e.done = done;
    e.total = total;
    return e;
  };
  tracker.record(event("b", std::nullopt, 5, 0));
  tracker.record(event("a", 1, 10, 10));
  tracker.record(event("c", 2, 12, 10));
  auto all = tracker.jobs([](std::int64_t) { return true; });
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].job_key, "a");
  EXPECT_EQ(all[0].state, ProgressState::kDone);
  EXPECT_EQ(all[1].state, ProgressState::kRunning);
  EXPECT_EQ(all[2].state, ProgressState::kDone);
  EXPECT_FALSE(all[0].error.has_value());
  auto scoped = tracker.jobs([](std::int64_t account) { return account == 2; });
  ASSERT_EQ(scoped.size(), 2u);
  EXPECT_EQ(scoped[0].job_key, "b");
  clock->advance(600'000);
  EXPECT_EQ(tracker.jobs([](std::int64_t) { return true; }).size(), 3u);
  clock->advance(1);
  auto left = tracker.jobs([](std::int64_t) { return true; });
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].job_key, "b");
  tracker.record(event("b", std::nullopt, 7, 9));
  EXPECT_EQ(tracker.jobs([](std::int64_t) { return true; })[0].done, 7u);

  // A failed job says its error's code and stays listed.
  auto failed = event("ai:4", std::nullopt, 0, 0);
  failed.error = contract::error::ErrorCode::kLlmInvalidOutput;
  tracker.record(failed);
  clock->advance(700'000);
  const auto kept = tracker.jobs([](std::int64_t) { return true; });
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].job_key, "ai:4");
  EXPECT_EQ(kept[0].state, ProgressState::kFailed);
  EXPECT_EQ(kept[0].error, "LLM_INVALID_OUTPUT");
}

// A finished job is forgotten ten minutes after its last event however far apart the clock
// readings lie: the age between them must not wrap.
TEST(ProgressTracker, FinishedJobsAreForgottenAcrossFarApartClockReadings) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t recorded;
    std::int64_t listed;
    bool kept;
  };
  const Case cases[] = {
      {kMin, kMax, false},          {kMin, kMin + 600'000, true}, {kMin, kMin + 600'001, false},
      {kMax - 600'000, kMax, true}, {kMax, kMin, true},
  };
  for (const auto& c : cases) {
    auto clock = std::make_shared<kernel::ManualClock>(c.recorded);
    ProgressTracker tracker(clock);
    kernel::ProgressEvent done;
    done.job_key = "export";
    done.done = 1;
    done.total = 1;
    tracker.record(done);
    clock->set(c.listed);
    EXPECT_EQ(tracker.jobs([](std::int64_t) { return true; }).size(), c.kept ? 1u : 0u)
        << c.recorded << " -> " << c.listed;
  }
}

TEST(ProgressTracker, ListensToTheBusUntilShutdown) {
  asio::thread_pool pool(2);
  auto tracker = std::make_shared<ProgressTracker>(std::make_shared<kernel::ManualClock>(5));
  kernel::EventBus bus;
  kernel::CancelToken token;
  auto task = tracker->spawn(pool.get_executor(), bus, token);
  kernel::ProgressEvent progress;
  progress.job_key = "sync:1";
  bus.emit(kernel::ToastEvent{});
  bus.emit(progress);
  for (int i = 0; i < 200 && tracker->jobs([](std::int64_t) { return true; }).empty(); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(tracker->jobs([](std::int64_t) { return true; }).size(), 1u);
  token.cancel();
  EXPECT_TRUE(task.wait_for(1s));
}

// A listener that fell behind goes on with what the bus still holds, and a closed bus ends it
// with its records kept: nothing runs until every event is sent and the bus is gone.
TEST(ProgressTracker, ALaggingListenerGoesOnAndAClosedBusEndsIt) {
  asio::io_context io;
  auto tracker = std::make_shared<ProgressTracker>(std::make_shared<kernel::ManualClock>(5));
  constexpr std::size_t kSent = kernel::EventBus::kCapacity + 6;
  const auto key = [](std::size_t i) {
    const std::string digits = std::to_string(i);
    return "job:" + std::string(4 - digits.size(), '0') + digits;
  };
  const TaskHandle task = [&] {
    kernel::EventBus bus;
    auto handle = tracker->spawn(io.get_executor(), bus, kernel::CancelToken{});
    for (std::size_t i = 0; i < kSent; ++i) {
      kernel::ProgressEvent progress;
      progress.job_key = key(i);
      bus.emit(progress);
    }
    return handle;
  }();
  io.run_for(30s);
  EXPECT_TRUE(task.finished());
  const auto kept = tracker->jobs([](std::int64_t) { return true; });
  ASSERT_EQ(kept.size(), kernel::EventBus::kCapacity);
  EXPECT_EQ(kept.front().job_key, "job:0006");
  EXPECT_EQ(kept.back().job_key, key(kSent - 1));
}

}  // namespace
}  // namespace orvel::runtime
