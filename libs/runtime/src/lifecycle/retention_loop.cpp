// The retention pass as a sequence of short store jobs, and the standing loop that runs it.
// No transaction is held across an await and the task yields between batches, so sync and
// the user's own writes get the writer between two trim batches.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "log_targets.h"
#include "orvel/actions/runtime_jobs.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/base/saturating.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/kernel/race.h"
#include "orvel/kernel/write_batch.h"
#include "orvel/runtime/retention.h"
#include "orvel/runtime/task.h"
#include "orvel/store/api_error.h"
#include "orvel/store/blob.h"
#include "orvel/store/connection.h"
#include "orvel/store/settings.h"
#include "orvel/store/write_tx.h"

namespace orvel::runtime::retention {
namespace {

using contract::enums::Topic;

constexpr std::string_view kRetentionLog = "orvel_runtime::retention";
// The loop looks at the clock at least this often: its hourly grid follows the context's
// clock, which tests move by hand.
constexpr auto kRetentionClockPoll = std::chrono::milliseconds(1000);

// The retention marks are bookkeeping rows under keys outside the catalogue, which
// the user's checked, journaled settings patch never takes, and no undo should bring back.
ApiResult<void> upsert_setting(const store::Connection& conn, const std::string& scope,
                               std::string_view key, const std::string& value, std::int64_t now) {
  ORVEL_TRY_VOID_MAP(store::settings::put(conn, scope, key, value, now), store::to_api_error);
  return {};
}

asio::awaitable<void> yield_once() {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
}

asio::awaitable<ApiResult<void>> trim_window(const store::Db& db, const WindowTrim& window,
                                             std::int64_t now, TrimReport& report) {
  auto reading = kernel::frame::read<std::int64_t>(
      db, [](const store::Connection& conn) -> ApiResult<std::int64_t> {
        ORVEL_TRY_MAP(auto max, actions::runtime_jobs::max_message_id(conn), store::to_api_error);
        return max;
      });
  ORVEL_CO_TRY(const std::int64_t mark, co_await std::move(reading));
  // Messages newer than the last pass's mark wait for the next pass.
  const std::int64_t upper = window.mark ? std::min(mark, *window.mark) : mark;
  std::int64_t lower = 0;
  std::int64_t limit = kBatch;
  for (;;) {
    // The candidates are searched for on a reader; the write only re-checks them.
    auto planning = kernel::frame::read<TrimPlan>(
        db, [window, lower, upper, limit](const store::Connection& conn) {
          return plan_batch(conn, window, lower, upper, limit);
        });
    ORVEL_CO_TRY(auto planned, co_await std::move(planning));
    auto plan = std::make_shared<const TrimPlan>(std::move(planned));
    auto batch = std::make_shared<TrimReport>();
    auto took_us = std::make_shared<std::int64_t>(0);
    // Each batch is a background write: it waits while the log is above its bound.
    auto writing = kernel::frame::write_background<std::optional<std::int64_t>>(
        db, [window, plan, batch, took_us](store::WriteTx& tx) {
          const auto started = std::chrono::steady_clock::now();
          auto next = trim_planned(tx, window, *plan, *batch);
          *took_us = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::steady_clock::now() - started)
                         .count();
          return next;
        });
    ORVEL_CO_TRY(auto next, co_await std::move(writing));
    limit = next_batch_limit(limit, *took_us);
    // Counted once the batch committed, so a rolled-back batch adds nothing.
    report.messages += batch->messages;
    report.kept += batch->kept;
    report.jobs += batch->jobs;
    report.archived += batch->archived;
    report.archived_sent += batch->archived_sent;
    if (!next) break;
    lower = *next;
    co_await yield_once();
  }
  nlohmann::json stored = {{"cutoff", window.cutoff}, {"mark", mark}};
  auto saving = kernel::frame::write<bool>(
      db,
      [account = window.account_id, text = stored.dump(),
       now](store::WriteTx& tx) -> ApiResult<bool> {
        ORVEL_TRY_VOID(
            upsert_setting(tx.conn(), "account:" + std::to_string(account), kWindowKey, text, now));
        return true;
      });
  ORVEL_CO_TRY_VOID(co_await std::move(saving));
  co_return ApiResult<void>{};
}

asio::awaitable<ApiResult<void>> daily_pass(const store::Db& db, std::int64_t now,
                                            TrimReport& report) {
  auto listing = kernel::frame::read<std::vector<std::int64_t>>(
      db, [](const store::Connection& conn) -> ApiResult<std::vector<std::int64_t>> {
        ORVEL_TRY_MAP(auto ids, actions::runtime_jobs::retention_account_ids(conn),
                      store::to_api_error);
        return ids;
      });
  ORVEL_CO_TRY(auto accounts, co_await std::move(listing));
  for (const std::int64_t account : accounts) {
    // Conversations a batch kept are not looked at again by the next one of this pass.
    std::int64_t after = 0;
    std::int64_t limit = kBatch;
    for (;;) {
      auto batch = std::make_shared<TrimReport>();
      auto took_us = std::make_shared<std::int64_t>(0);
      auto writing = kernel::frame::write_background<ConversationBatch>(
          db, [account, after, limit, batch, took_us](store::WriteTx& tx) {
            const auto started = std::chrono::steady_clock::now();
            auto done = empty_conversations_batch(tx, account, *batch, after, limit);
            *took_us = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();
            return done;
          });
      ORVEL_CO_TRY(const ConversationBatch selected, co_await std::move(writing));
      report.conversations += batch->conversations;
      // A full batch that deleted nothing ends the account, as it would without the keyset.
      if (selected.selected < static_cast<std::uint64_t>(limit) || batch->conversations == 0) {
        break;
      }
      after = selected.last;
      limit = next_batch_limit(limit, *took_us);
      co_await yield_once();
    }
  }
  const bool sweep = report.messages != 0;
  auto closing =
      kernel::frame::write<bool>(db, [sweep, now](store::WriteTx& tx) -> ApiResult<bool> {
        if (sweep) {
          ORVEL_TRY_MAP(auto swept, store::blob::sweep_unreferenced(tx.conn()),
                        store::to_api_error);
          (void)swept;
        }
        ORVEL_TRY_VOID(upsert_setting(tx.conn(), "global", kSweptKey,
                                      nlohmann::json{{"at", now}}.dump(), now));
        return true;
      });
  ORVEL_CO_TRY_VOID(co_await std::move(closing));
  co_return ApiResult<void>{};
}

asio::awaitable<void> trim_now(const store::Db& db, const kernel::Clock& clock) {
  auto running = run_due(db, clock.now());
  auto done = co_await std::move(running);
  if (!done) {
    log::warn(kRetentionLog, "standing window trim stopped; retried later",
              {{"code", contract::error::camel_name(done.error().code)}});
  }
}

}  // namespace

asio::awaitable<ApiResult<std::optional<TrimReport>>> run_due(store::Db db, std::int64_t now) {
  auto reading =
      kernel::frame::read<Due>(db, [now](const store::Connection& conn) { return due(conn, now); });
  ORVEL_CO_TRY(auto pending, co_await std::move(reading));
  if (pending.windows.empty() && !pending.daily) co_return std::optional<TrimReport>();
  TrimReport report;
  for (const auto& window : pending.windows) {
    auto trimming = trim_window(db, window, now, report);
    ORVEL_CO_TRY_VOID(co_await std::move(trimming));
  }
  if (pending.daily) {
    auto sweeping = daily_pass(db, now, report);
    ORVEL_CO_TRY_VOID(co_await std::move(sweeping));
  }
  log::info(kRetentionLog, "standing window trim ran",
            {{"messages", report.messages},
             {"kept", report.kept},
             {"conversations", report.conversations},
             {"jobs", report.jobs},
             {"archived", report.archived},
             {"archived_sent", report.archived_sent}});
  co_return std::optional<TrimReport>(report);
}

asio::awaitable<void> standing_loop(store::Db db, std::shared_ptr<const kernel::Clock> clock,
                                    kernel::EventReceiver events) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  // The clock's last hour has no next one: from there only account changes trim.
  constexpr std::int64_t kLastTick = std::numeric_limits<std::int64_t>::max();
  std::int64_t next = base::sat_add(clock->now(), kTickMs);
  co_await trim_now(db, *clock);
  for (;;) {
    const std::int64_t now = clock->now();
    if (now >= next && next != kLastTick) {
      // Ticks missed while a trim ran are skipped; the grid stays hourly.
      next = base::sat_next_on_grid(next, kTickMs, now);
      co_await trim_now(db, *clock);
      continue;
    }
    auto read = events.try_recv();
    if (read.status == base::ReceiveStatus::kEmpty) {
      timer.expires_after(std::min<std::chrono::milliseconds>(
          kRetentionClockPoll, std::chrono::milliseconds(next - now)));
      std::error_code ignored;
      co_await kernel::on_strand(
          timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored)) || events.ready());
      continue;
    }
    if (read.status == base::ReceiveStatus::kClosed) co_return;
    if (read.status == base::ReceiveStatus::kLagged) {
      // Lost events may have named the accounts.
      co_await trim_now(db, *clock);
      continue;
    }
    if (const auto* changed = std::get_if<kernel::ChangedEvent>(&*read)) {
      if (std::ranges::find(changed->topics, Topic::kAccount) != changed->topics.end()) {
        co_await trim_now(db, *clock);
      }
    }
  }
}

kernel::TaskHandle spawn_standing_loop(const asio::any_io_executor& executor, store::Db db,
                                       std::shared_ptr<const kernel::Clock> clock,
                                       const kernel::EventBus& bus, kernel::CancelToken shutdown) {
  // Subscribed before the task starts, so no account change from here on is missed.
  auto events = bus.subscribe();
  return spawn_until_cancelled(executor, "retention", std::move(shutdown),
                               standing_loop(std::move(db), std::move(clock), std::move(events)));
}

}  // namespace orvel::runtime::retention
