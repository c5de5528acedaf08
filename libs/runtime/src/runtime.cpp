#include <asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "kernel_seam.h"
#include "log_targets.h"
#include "notify/feed_wait.h"
#include "orvel/base/log.h"
#include "orvel/compose/service.h"
#include "orvel/contract/json_int.h"
#include "orvel/kernel/doorbell.h"
#include "orvel/kernel/fair_pick.h"
#include "orvel/kernel/race.h"
#include "orvel/mcp/service.h"
#include "orvel/runtime/builder.h"
#include "orvel/runtime/image_host.h"
#include "orvel/runtime/link_open.h"
#include "orvel/runtime/meeting.h"
#include "orvel/runtime/notify.h"
#include "orvel/triage/learning.h"
#include "runtime_state.h"

namespace orvel::runtime {

void clear_open_copies(const std::filesystem::path& open_dir, std::error_code& ec);

namespace {

bool shows_threads(std::string_view window) {
  return window == "main" || window == "print" || window.starts_with("compose-") ||
         window.starts_with("print-");
}

}  // namespace

asio::awaitable<bool> feed_ready(store::ChangeReceiver& rx, const kernel::CancelToken& token) {
  using namespace asio::experimental::awaitable_operators;
  // The sender may ring before the wait below has begun (on a pool, from another thread);
  // the bell keeps that ring for the wait.
  auto bell = std::make_shared<kernel::Doorbell>(co_await asio::this_coro::executor);
  if (rx.notify_when_ready([bell] { bell->ring(); })) co_return !token.cancelled();
  auto woke = co_await kernel::on_strand(bell->wait() || token.wait());
  co_return woke.index() == 0 && std::get<0>(woke) && !token.cancelled();
}

TaskHandle spawn_change_bridge(const asio::any_io_executor& executor, const store::Db& db,
                               kernel::EventBus bus, kernel::CancelToken shutdown) {
  auto bridge = [](store::ChangeReceiver rx, kernel::EventBus out,
                   kernel::CancelToken token) -> asio::awaitable<void> {
    enum Source { kShutdown, kFeed };
    kernel::FairPick pick;
    for (;;) {
      auto read = rx.try_recv();
      // A change and the shutdown both there: either is taken, so that writes still coming
      // in do not hold shutdown back; a change left queued goes with the process.
      if (token.cancelled() && (read.status == base::ReceiveStatus::kEmpty ||
                                pick(std::vector<Source>{kShutdown, kFeed}) == kShutdown)) {
        co_return;
      }
      switch (read.status) {
        case base::ReceiveStatus::kValue:
          out.emit((*read)->to_event());
          continue;
        case base::ReceiveStatus::kLagged:
          log::warn(log_target::kBuilder, "change feed lagged");
          continue;
        case base::ReceiveStatus::kClosed:
          co_return;
        case base::ReceiveStatus::kEmpty:
          break;
      }
      if (!co_await feed_ready(rx, token)) co_return;
    }
  };
  // Subscribed here, so that nothing committed after this call is missed.
  return spawn_task(executor, "change-bridge",
                    bridge(db.subscribe(), std::move(bus), std::move(shutdown)));
}

ShutdownReport Runtime::shutdown(std::chrono::milliseconds timeout) const {
  if (state_->stopped.exchange(true)) return {};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  state_->kernel->cancel_streams();
  ShutdownReport report = state_->services->supervisor->shutdown(timeout);

  std::vector<TaskHandle> tasks;
  {
    std::lock_guard lock(state_->tasks_mutex);
    tasks = std::exchange(state_->tasks, {});
  }
  for (const auto& task : tasks) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (task.wait_for(std::max(left, kTaskGrace))) continue;
    task.abort();
    // Nothing after this may run beside a task still finishing: the checkpoint, and the
    // home released to another instance.
    while (!task.wait_for(std::chrono::seconds(1))) {
    }
  }

  // The health watch reads the file outside the tasks above; the process must not end (its
  // cipher torn down at exit) under a read still running.
  if (const auto& health = state_->services->db_health) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!health->wait_reads(std::max(left, kTaskGrace)))
      log::warn(log_target::kBuilder, "database health read still running at shutdown");
  }

  auto checkpoint = state_->db.raw([](store::Writer& writer) {
    return store::writer_connection(writer).query_int64("PRAGMA wal_checkpoint(TRUNCATE)");
  });
  report.checkpointed = checkpoint && *checkpoint == 0;

  std::error_code ec;
  clear_open_copies(state_->services->paths.open_dir, ec);
  if (ec) log::warn(log_target::kBuilder, "open copies cleanup failed");
  log::info(log_target::kBuilder, "runtime stopped",
            {{"timed_out", static_cast<std::int64_t>(report.timed_out.size())}});
  state_->home_lock.reset();
  return report;
}

bool Runtime::stopped() const { return state_->stopped.load(); }

void Runtime::show_thread(const std::string& window, std::optional<std::int64_t> thread) const {
  if (auto images = state_->ctx.get<RuntimeImageHost>()) images->thread_shown(window, thread);
  // Its links are found ahead of a click, which then needs no second parse of a large body.
  if (auto links = state_->ctx.get<LinkCache>(); links && thread) links->thread_shown(*thread);
  const auto& assembled = state_->assembled;
  if (!assembled) return;
  // A thread that left the screen gets its held-back moves applied.
  const auto shown = assembled->screens->show(window, thread);
  if (!shown.left || !shown.previous || state_->stopped.load()) return;
  if (state_->services->supervisor->token().cancelled()) return;
  auto task = domains::spawn_deferred_moves(state_->executor, state_->ctx, *shown.previous);
  std::lock_guard lock(state_->tasks_mutex);
  // Finished ones leave the list, which would otherwise grow with every switch.
  std::erase_if(state_->tasks, [](const TaskHandle& handle) {
    return handle.name() == "deferred-moves" && handle.finished();
  });
  state_->tasks.push_back(std::move(task));
}

void Runtime::forget_window(const std::string& window) const { show_thread(window, std::nullopt); }

void Runtime::observe(const kernel::Caller& caller, std::string_view op,
                      const nlohmann::json& input) const {
  if (op != "thread.get" || caller.kind != kernel::CallerKind::kUi || !caller.window) return;
  if (!input.is_object()) return;
  auto thread = input.find("threadId");
  if (thread == input.end()) return;
  const auto thread_id = contract::json_i64(*thread);
  if (!thread_id || !shows_threads(*caller.window)) return;
  show_thread(*caller.window, *thread_id);
}

void Runtime::set_notification_language(std::uint8_t language) const {
  state_->language.store(language == 1 ? 1 : 0);
  // Views learning writes new notes in this language when a view has none yet.
  triage::learning::set_ui_language(language == 1 ? "ru" : "en");
  if (auto policy = state_->ctx.get<notify::NotifyPolicy>()) policy->set_russian(language == 1);
  if (auto compose = state_->ctx.get<compose::Compose>())
    compose->set_language(language == 1 ? 1 : 0);
}

std::uint8_t Runtime::notification_language() const { return state_->language.load(); }

void Runtime::wake() const {
  state_->services->supervisor->wake();
  if (auto meetings = state_->ctx.get<meeting::MeetingReminders>()) meetings->wake();
}

Runtime::State::~State() {
  // The MCP service may outlive the runtime (the context holds it): its tool calls must not
  // reach the dispatcher once it is gone.
  if (auto mcp = ctx.get<mcp::McpService>()) mcp->set_dispatcher(nullptr);
}

const kernel::Dispatcher& Runtime::dispatcher() const { return *state_->dispatcher; }
const kernel::Ctx& Runtime::ctx() const { return state_->ctx; }
const store::Db& Runtime::db() const { return state_->db; }
const kernel::EventBus& Runtime::output_bus() const { return state_->output; }
const std::shared_ptr<RuntimeServices>& Runtime::services() const { return state_->services; }
const std::optional<domains::Assembled>& Runtime::assembled() const { return state_->assembled; }

}  // namespace orvel::runtime
