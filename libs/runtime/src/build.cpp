// RuntimeBuilder::build: the start-up sequence, in order. Later steps use what earlier
// steps made; every background task exists before work resumed at start can emit changes,
// and the accounts start last.
#include <atomic>
#include <system_error>

#include <date/tz.h>

#include <nlohmann/json.hpp>

#include "autoexport.h"
#include "kernel_seam.h"
#include "log_targets.h"
#include "media/attachments.h"
#include "orvel/actions/runtime_jobs.h"
#include "orvel/assist/assist.h"
#include "orvel/base/crash_guard.h"
#include "orvel/base/log.h"
#include "orvel/kernel/coalescer.h"
#include "orvel/mcp/service.h"
#include "orvel/net/safe_http.h"
#include "orvel/runtime/builder.h"
#include "orvel/runtime/image_host.h"
#include "orvel/runtime/link_open.h"
#include "orvel/runtime/meeting.h"
#include "orvel/runtime/notify.h"
#include "orvel/runtime/recovery.h"
#include "orvel/runtime/shell_configuration.h"
#include "orvel/runtime/updates.h"
#include "orvel/runtime/wiring.h"
#include "orvel/store/api_error.h"
#include "orvel/sync/engine.h"
#include "runtime_state.h"
#include "startup/catchup.h"

namespace orvel::runtime {
namespace {

namespace fs = std::filesystem;
using kernel::ApiError;
using kernel::ErrorCode;

// The accounts to start, in display order; none before the account table exists.
std::expected<std::vector<std::int64_t>, store::StoreError> startup_accounts(const store::Db& db) {
  return db.read([](const store::Connection& conn)
                     -> std::expected<std::vector<std::int64_t>, store::StoreError> {
    std::vector<std::int64_t> ids;
    ORVEL_TRY(auto table,
              conn.query_int64("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND "
                               "name = 'account'"));
    if (!table || *table == 0) return ids;
    return actions::runtime_jobs::startup_account_ids(conn);
  });
}

// Erasures start and resume through one coordinator: the builder's hooks, then the
// kernel's, then the domains'.
std::shared_ptr<EraseCoordinator> make_erase_coordinator(
    const RuntimeBuilder& b, const store::Db& db, const std::shared_ptr<Supervisor>& supervisor,
    const RuntimeKernel& kernel, const std::optional<domains::Assembled>& assembled,
    std::shared_ptr<kernel::TokenStore> token_store) {
  auto erase = std::make_shared<EraseCoordinator>(db, std::move(token_store),
                                                  std::make_shared<SupervisorStopper>(supervisor),
                                                  b.paths.open_dir, b.paths.backups_dir);
  erase->copy_dirs({b.paths.auto_exports_dir, b.paths.set_aside_dir});
  erase->vacuum(true);
  erase->hooks(b.extra_erase_hooks);
  erase->hooks({{"kernel", kernel.kernel().erase_hook()}});
  if (assembled) erase->hooks(assembled->erase_hooks());
  return erase;
}

// The one guarded client through which the runtime reaches outside resources for mail
// content: the handed-in one, else a new one; without it the start fails.
std::expected<std::shared_ptr<kernel::SafeHttp>, StartError> guarded_http(const RuntimeBuilder& b) {
  if (b.safe_http) return b.safe_http;
  auto made = net::NetSafeHttp::create();
  if (!made) return std::unexpected(StartError{net::to_api_error(made.error())});
  return std::shared_ptr<kernel::SafeHttp>(std::move(*made));
}

// A message that ended the last run while it was prepared, rendered or indexed is kept from
// that step from now on, and the log says which; the sync then goes on past it. The messages
// set aside are returned for the terminal and the status.
std::vector<base::crash_guard::Barred> guard_messages(const std::filesystem::path& data_dir) {
  auto opened = base::crash_guard::open(data_dir);
  if (!opened) {
    log::warn(log_target::kBuilder,
              "message crash guard not started; a message that ends a run "
              "may end the next one too",
              {{"reason", opened.error()}});
    return {};
  }
  // The record's own text is its "message" field: the label goes under a name of its own.
  for (const auto& barred : opened->newly_barred) {
    log::error(log_target::kBuilder,
               "the last run ended while this message was in hand; it is kept from that step "
               "and stored with its headers, raw bytes and plain text",
               {{"step", base::crash_guard::to_text(barred.step)}, {"label", barred.label}});
  }
  for (const auto& suspect : opened->suspected) {
    log::warn(log_target::kBuilder,
              "the last run was ended from outside while this message was in hand; it is tried "
              "once more",
              {{"step", base::crash_guard::to_text(suspect.step)}, {"label", suspect.label}});
  }
  return std::move(opened->newly_barred);
}

// The store this runtime runs on: the pre-opened one, else opened now, once the profile and
// the folders are checked.
std::expected<store::Db, StartError> open_store(RuntimeBuilder& b, std::string& restored,
                                                std::vector<base::crash_guard::Barred>& aside) {
  // Profile check: this build has no end-to-end profile.
  if (auto profile = check_profile(b.e2e_profile, b.data_dir_override); !profile) {
    return std::unexpected(StartError{std::move(profile.error())});
  }
  // The folders are checked before the home lock, which would otherwise be the first thing
  // put into a folder this run must not touch.
  if (auto checked = b.paths.check(); !checked) return std::unexpected(StartError{checked.error()});
  // Before any file of the home is touched: a home another runtime runs on stays as it is.
  if (!b.home_lock) {
    auto lock = HomeLock::take(b.paths);
    if (!lock)
      return std::unexpected(StartError{ApiError(ErrorCode::kConflict, lock.error().text())});
    b.home_lock = std::move(*lock);
  }
  if (auto dirs = b.paths.ensure_dirs(); !dirs) return std::unexpected(StartError{dirs.error()});
  aside = guard_messages(b.paths.data_dir);

  // The database error goes back unchanged: the caller tells a newer or too old database
  // from other failures and offers recovery.
  std::optional<store::Db> opened = std::move(b.db);
  if (!opened) {
    auto db = b.open_db(&restored);
    if (!db) return std::unexpected(std::move(db.error()));
    opened = std::move(*db);
  }
  return std::move(*opened);
}

// The domain modules over the kernel, sign-in and the notification policy; none when the
// builder leaves them out.
std::expected<std::optional<domains::Assembled>, StartError> assemble(
    RuntimeBuilder& b, const store::Db& db, kernel::EventBus& input,
    const asio::any_io_executor& executor, const SignIn& sign_in, RuntimeKernel& kernel,
    const std::shared_ptr<notify::NotifyPolicy>& policy) {
  std::optional<domains::Assembled> assembled;
  if (b.assemble_domains) {
    domains::DomainInputs inputs{.mcp = domains::mcp_config(b.paths, b.home),
                                 .mcp_listener = b.mcp_listener,
                                 .db = db,
                                 .clock = b.clock,
                                 .bus = input,
                                 .executor = executor,
                                 .hub = sign_in.hub,
                                 .sync_store = sign_in.sync_store,
                                 .join = sign_in.join,
                                 .secrets = sign_in.secrets,
                                 .llm_link = sign_in.llm_link,
                                 .timers = kernel.kernel().due,
                                 .approvals = kernel.kernel().approvals,
                                 .jobs = kernel.kernel().jobs,
                                 .notifier = policy};
    auto made = domains::assemble(inputs, b.extra_modules);
    if (!made) return std::unexpected(StartError{std::move(made.error())});
    assembled = std::move(*made);
  }
  return assembled;
}

// What each part keeps in memory for an account goes when the account's rows are erased.
void forget_on_erase(EraseCoordinator& erase, const kernel::Ctx& ctx,
                     const std::shared_ptr<notify::NotifyPolicy>& policy,
                     const SignIn& signing_in) {
  // An erased account's grants and cached images go with its rows.
  if (auto host = ctx.get<RuntimeImageHost>()) {
    erase.on_rows_deleted("image host", [host](std::int64_t) { host->clear(); });
  }
  erase.on_rows_deleted("notification policy",
                        [policy](std::int64_t account) { policy->forget_account(account); });
  // Nothing cached for the account may sign it in or reach its mailbox again.
  if (auto host = signing_in.host) {
    erase.on_rows_deleted("auth host", [host](std::int64_t account) { host->invalidate(account); });
  }
  if (auto hub = signing_in.hub) {
    erase.on_rows_deleted("provider hub", [hub](std::int64_t account) { hub->forget(account); });
  }
  // The links kept for clicks are derived from the account's mail.
  if (auto links = ctx.get<LinkCache>()) {
    erase.on_rows_deleted("link cache", [links](std::int64_t) { links->clear(); });
  }
  // Once an account's rows are gone, its AI work in memory stops too.
  if (auto assist = ctx.get<assist::Assist>()) {
    erase.on_rows_deleted("assist",
                          [assist](std::int64_t account) { assist->forget_account(account); });
  }
}

// The background tasks, each with its own clone of the shutdown token.
std::vector<TaskHandle> spawn_background(const RuntimeBuilder& b,
                                         const asio::any_io_executor& executor, store::Db& db,
                                         kernel::EventBus& input, kernel::EventBus& output,
                                         const kernel::CancelToken& token,
                                         ProgressTracker& progress,
                                         const std::shared_ptr<kernel::ShellHost>& shell,
                                         const std::shared_ptr<meeting::MeetingReminders>& meetings,
                                         const std::shared_ptr<updates::Updates>& updater) {
  std::vector<TaskHandle> tasks;
  auto coalescer_done = kernel::bus::spawn_coalescer(executor, input, output, token);
  tasks.push_back(TaskHandle::adopt("coalescer", coalescer_done));
  tasks.push_back(spawn_change_bridge(executor, db, input, token));
  tasks.push_back(notify::spawn_badge(executor, db, shell, b.clock, token));
  tasks.push_back(progress.spawn(executor, input, token));
  tasks.push_back(updates::spawn_auto_check(executor, updater, db, b.clock, token));
  tasks.push_back(meeting::spawn_tick(executor, meetings, token));
  // Exports are of the domains' data: without them there is nothing to export.
  if (b.assemble_domains)
    tasks.push_back(autoexport::spawn(executor, db, b.paths.auto_exports_dir, b.clock, token));
  return tasks;
}

// Stored data and settings take their newer meaning before any worker, timer or account
// reads them.
std::expected<void, StartError> start_domains(const RuntimeBuilder& b, const kernel::Ctx& ctx,
                                              store::Db& db, const asio::any_io_executor& executor,
                                              Supervisor& supervisor, RuntimeKernel& kernel,
                                              RuntimeServices& services,
                                              std::optional<domains::Assembled>& assembled,
                                              std::vector<TaskHandle>& tasks) {
  const kernel::CancelToken& token = supervisor.token();
  if (assembled) {
    std::vector<TaskHandle> started;
    auto recovered = assembled->recover(ctx, db, executor, token, started);
    for (auto& task : started) tasks.push_back(std::move(task));
    if (!recovered) {
      supervisor.token().cancel();
      return std::unexpected(StartError{std::move(recovered.error())});
    }
  }
  for (auto& task : kernel.start(ctx, token)) tasks.push_back(std::move(task));
  if (assembled) {
    auto spawned = assembled->spawn(ctx, token, executor, b.mcp_listener);
    for (auto& task : spawned.tasks) tasks.push_back(std::move(task));
    services.listener = spawned.listener;
    services.listener_error = std::move(spawned.listener_error);
  }
  return {};
}

// The accounts of start-up, in display order.
std::expected<void, StartError> start_known_accounts(const RuntimeBuilder& b, const store::Db& db,
                                                     Supervisor& supervisor) {
  if (b.start_accounts) {
    auto accounts = startup_accounts(db);
    if (!accounts) {
      // The tasks started so far end with the token rather than run on unowned.
      supervisor.token().cancel();
      return std::unexpected(StartError{store::to_api_error(accounts.error())});
    }
    for (std::int64_t account : *accounts) supervisor.start_account(account);
  }
  return {};
}

// The context operations run in, with the parts the runtime keeps using of what it holds.
struct Provided {
  kernel::Ctx ctx;
  std::shared_ptr<meeting::MeetingReminders> meetings;
  std::shared_ptr<updates::Updates> updater;
};

// The runtime's own services, then the kernel's, sign-in's, the domains' and the builder's
// extra providers.
Provided provide_context(const RuntimeBuilder& b, const store::Db& db, kernel::EventBus& input,
                         const asio::any_io_executor& executor,
                         const std::shared_ptr<kernel::SafeHttp>& http,
                         const std::shared_ptr<RuntimeServices>& services,
                         const std::shared_ptr<AccountDirectory>& directory,
                         const std::shared_ptr<Supervisor>& supervisor,
                         const std::shared_ptr<ProgressTracker>& progress,
                         const std::shared_ptr<notify::NotifyPolicy>& policy,
                         const std::shared_ptr<kernel::ShellHost>& shell, RuntimeKernel& kernel,
                         SignIn& signing_in, std::optional<domains::Assembled>& assembled) {
  auto builder = kernel::Ctx::builder();
  builder.clock(b.clock).bus(input);
  builder.provide<store::Db>(std::make_shared<store::Db>(db));
  builder.provide<RuntimeServices>(services);
  builder.provide<AccountDirectory>(directory);
  builder.provide<Supervisor>(supervisor);
  builder.provide<ProgressTracker>(progress);
  builder.provide<kernel::SafeHttp>(http);
  // Message images reach the network only through the guarded client.
  auto images = std::make_shared<RuntimeImageHost>(db, http);
  builder.provide<RuntimeImageHost>(images);
  builder.provide<kernel::ImageHost>(images);
  builder.provide<LinkCache>(std::make_shared<LinkCache>(db));
  builder.provide<attachments::SavedFiles>(std::make_shared<attachments::SavedFiles>());
  builder.provide<notify::NotifyPolicy>(policy);
  builder.provide<kernel::Notifier>(policy);
  auto meetings = std::make_shared<meeting::MeetingReminders>(db, b.clock, shell, executor);
  builder.provide<meeting::MeetingReminders>(meetings);
  auto updater = std::make_shared<updates::Updates>(
      b.update_backend, b.paths.data_dir / updates::kStateFile, app_version(), b.paths.release);
  builder.provide<updates::Updates>(updater);
  kernel.provide(builder);
  signing_in.provide(builder);
  if (assembled) assembled->provide(builder);
  for (const auto& extra : b.extra_providers) extra(builder);
  return Provided{builder.build(), std::move(meetings), std::move(updater)};
}

// The operations the dispatcher answers: the builder's own set, else every wired one.
kernel::Registry registry_of(const RuntimeBuilder& b) {
  kernel::Registry registry;
  if (b.register_ops) {
    b.register_ops(registry);
  } else {
    wiring::register_all(registry);
  }
  return registry;
}

// The one notification policy, over the shell's notifier (or none), attached to its events.
std::shared_ptr<notify::NotifyPolicy> make_policy(const RuntimeBuilder& b, const store::Db& db,
                                                  const std::shared_ptr<kernel::ShellHost>& shell) {
  std::shared_ptr<kernel::Notifier> shell_notifier = b.notifier;
  if (!shell_notifier) shell_notifier = std::make_shared<NullNotifier>();
  auto policy = notify::NotifyPolicy::over_db(shell_notifier, shell, b.clock, db)
                    ->with_targets_file(b.paths.data_dir / notify::kRoutesFile);
  policy->attach();
  return policy;
}

DbHealthOptions health_options(const RuntimeBuilder& b) {
  return DbHealthOptions{.pass = b.integrity_pass,
                         .marker = b.paths.db_path.string() + std::string(kDamageMarkerSuffix),
                         .latest_copy = [paths = b.paths] { return recovery::latest_copy(paths); },
                         .now_ms = [clock = b.clock] { return clock->now(); }};
}

// Damage found or lifted is announced to the front end as a change of what app.status reads
// (straight to it: the domains have nothing to redo), and found damage is told once a run on
// the desktop, past the notification policy, which reads its switches from the very database
// that is damaged.
void watch_health(const RuntimeBuilder& b, DbHealth& health, const store::Db& db,
                  const kernel::EventBus& bus, const kernel::CancelToken& token) {
  auto told = std::make_shared<std::atomic<bool>>(false);
  health.on_change([bus, db, notifier = b.notifier, told, token](const DbHealthStatus& status) {
    if (token.cancelled()) return;
    kernel::ChangedEvent event;
    event.rev = db.current_rev();
    event.topics = {kernel::Topic::kSync, kernel::Topic::kAccount};
    bus.emit(std::move(event));
    if (!status.damage || !notifier || told->exchange(true)) return;
    kernel::Notification notification;
    notification.title = std::string(kDamageTitle);
    notification.body = damage_text(*status.damage);
    notification.identifier = "database_damaged";
    notification.interruption_level = 2;
    if (auto shown = notifier->notify(notification); !shown) {
      log::warn(log_target::kBuilder, "damage notification not shown",
                {{"error", shown.error().message}});
    }
  });
}

}  // namespace

std::string set_aside_text(const base::crash_guard::Barred& barred) {
  return "orvel: " + barred.label + " was set aside: the last run ended while its " +
         std::string(base::crash_guard::to_text(barred.step)) +
         " step had it in hand; it is kept from that step and stored with its headers, raw "
         "bytes and plain text";
}

void clear_open_copies(const fs::path& open_dir, std::error_code& ec) {
  auto cleared = attachments::clear_open_copies(open_dir);
  ec = cleared ? std::error_code() : cleared.error().code;
}

std::expected<Runtime, StartError> RuntimeBuilder::build(const asio::any_io_executor& executor) && {
  RuntimeBuilder b = std::move(*this);
  auto built = build_runtime(b, executor);
  // A step of the start that failed over a page it could not read says what opening would
  // have said (the database is damaged, and the ways on), not a bare "store error".
  if (!built && !built.error().path() && b.db_health && b.db_health->status().damaged_page &&
      !built.error().display().contains(kDamageTitle)) {
    return std::unexpected(b.damaged_in_start(built.error()));
  }
  return built;
}

std::expected<Runtime, StartError> RuntimeBuilder::build_runtime(
    RuntimeBuilder& b, const asio::any_io_executor& executor) {
  std::string restored;
  std::vector<base::crash_guard::Barred> aside;
  ORVEL_TRY(store::Db db, open_store(b, restored, aside));
  std::shared_ptr<AccountDirectory> directory = b.account_directory;
  if (!directory) directory = std::make_shared<DbAccountDirectory>(db);

  kernel::EventBus input;
  kernel::EventBus output;
  auto kernel = RuntimeKernel::make(b.kernel_store(db, input, executor), executor);

  // Sign-in comes before the domains: synchronisation needs its provider hub.
  auto sign_in = build_sign_in(b.paths, db, directory, b.clock, executor, std::move(b.sign_in));
  if (!sign_in) return std::unexpected(StartError{std::move(sign_in.error())});
  ORVEL_TRY(const auto http, guarded_http(b));

  // Every notification of the domains, synchronisation's included, passes the one policy.
  std::shared_ptr<kernel::ShellHost> shell = sign_in->shell;
  if (!shell) shell = std::make_shared<HeadlessShell>();
  auto policy = make_policy(b, db, shell);

  ORVEL_TRY(auto assembled, assemble(b, db, input, executor, *sign_in, *kernel, policy));

  auto services_list = b.extra_account_services;
  if (assembled) {
    auto own = assembled->account_services();
    services_list.insert(services_list.end(), own.begin(), own.end());
  }
  auto supervisor = std::make_shared<Supervisor>(
      std::move(services_list),
      std::vector<std::function<void()>>{[kernel] { kernel->wake_timers(); }}, executor);
  // A newly connected account starts like the accounts of start-up.
  sign_in->join->set_start(
      [supervisor](std::int64_t account) { supervisor->start_account(account); });
  auto erase = make_erase_coordinator(b, db, supervisor, *kernel, assembled, sign_in->tokens);
  auto progress = std::make_shared<ProgressTracker>(b.clock);
  auto services = std::make_shared<RuntimeServices>(b.paths, db);
  services->supervisor = supervisor;
  services->erase = erase;
  services->progress = progress;
  services->version = b.version;
  services->restored = std::move(restored);
  services->set_aside = std::move(aside);
  if (b.db_health) {
    watch_health(b, *b.db_health, db, output, supervisor->token());
    b.db_health->attach(db, executor, health_options(b), supervisor->token());
    services->db_health = b.db_health;
  }
  SignIn& signing_in = services->sign_in.emplace(std::move(*sign_in));

  auto provided = provide_context(b, db, input, executor, http, services, directory, supervisor,
                                  progress, policy, shell, *kernel, signing_in, assembled);
  kernel::Ctx ctx = std::move(provided.ctx);
  const auto meetings = std::move(provided.meetings);
  const auto updater = std::move(provided.updater);
  forget_on_erase(*erase, ctx, policy, signing_in);
  if (auto engine = ctx.get<sync::engine::SyncEngine>()) {
    updater->set_online_probe([engine] { return engine->online(); });
  }

  kernel::Registry registry = registry_of(b);
  auto state = std::make_shared<Runtime::State>(ctx, db);
  state->executor = executor;
  state->dispatcher = std::make_unique<kernel::Dispatcher>(std::move(registry), ctx, executor);
  // Outside clients' tool calls run through the same dispatcher as the front end's.
  if (auto mcp = ctx.get<mcp::McpService>()) mcp->set_dispatcher(state->dispatcher.get());
  state->output = output;
  state->services = services;
  state->kernel = kernel;
  state->home_lock = std::move(b.home_lock);
  if (assembled) {
    if (auto hosts = assembled->register_hosts(ctx); !hosts) {
      return std::unexpected(StartError{std::move(hosts.error())});
    }
  }

  // Background tasks, each with its own clone of the shutdown token.
  const kernel::CancelToken& token = supervisor->token();
  for (auto& task : spawn_background(b, executor, db, input, output, token, *progress, shell,
                                     meetings, updater)) {
    state->tasks.push_back(std::move(task));
  }
  state->language.store(policy->russian() ? 1 : 0);

  std::error_code ec;
  clear_open_copies(b.paths.open_dir, ec);
  if (ec) log::warn(log_target::kBuilder, "open copies cleanup failed");

  catchup::run_all({.db = db,
                    .paths = b.paths,
                    .erase = erase,
                    .clock = b.clock,
                    .executor = executor,
                    .domains = assembled.has_value()});

  ORVEL_TRY_VOID(start_domains(b, ctx, db, executor, *supervisor, *kernel, *services, assembled,
                               state->tasks));
  state->assembled = std::move(assembled);

  ORVEL_TRY_VOID(start_known_accounts(b, db, *supervisor));
  log::info(log_target::kBuilder, "runtime started",
            {{"channel", b.paths.release ? "release" : "dev"}});
  return Runtime(std::move(state));
}

}  // namespace orvel::runtime
