// Two short tasks the runtime starts: the fill of AI calendar event details after the
// start-up backfill, and the held-back triage moves of a thread that left the screen. Both
// join the runtime's task list, which shutdown waits for before it checkpoints the store.
// The fill also holds a clone of the shutdown token: one cut short leaves its event without
// details, as a failed model call does. The moves run to their end (see below).
#include <optional>
#include <utility>
#include <vector>

#include <date/tz.h>

#include "log_targets.h"
#include "orvel/base/log.h"
#include "orvel/kernel/errors.h"
#include "orvel/kernel/llm_client.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/kernel/outcome_hooks.h"
#include "orvel/runtime/repair_pass.h"
#include "orvel/runtime/task.h"
#include "orvel/store/write_tx.h"
#include "orvel/triage/ai_event_details.h"

namespace orvel::runtime {
namespace {

namespace details = triage::ai_event_details;

core::time::TimeZone zone_of(const kernel::Clock& clock) {
  if (const auto* tz = clock.tz()) {
    if (auto named = core::time::TimeZone::named(tz->name())) return *named;
  }
  return core::time::TimeZone::utc();
}

// Every event filled here is stamped with `now`, the moment the task was started with.
asio::awaitable<void> fill_details(store::Db db, std::shared_ptr<kernel::LlmClient> llm,
                                   std::vector<std::int64_t> messages, core::time::TimeZone zone,
                                   std::int64_t now) {
  for (std::int64_t message : messages) {
    auto reading = kernel::frame::read<std::optional<details::PendingDetails>>(
        db, [message](const store::Connection& conn) { return details::pending(conn, message); });
    auto pending = co_await std::move(reading);
    if (!pending) {
      log::warn(log_target::kDomains, "ai event details failed",
                {{"code", contract::error::camel_name(pending.error().code)}});
      continue;
    }
    if (!*pending) continue;
    const details::PendingDetails entry = std::move(**pending);
    if (!llm->admit(kernel::AccountId(entry.mail.account), 1)) continue;
    auto asking = llm->run(details::request(entry.mail, entry.group, zone, false), nullptr,
                           kernel::CancelToken());
    auto answer = co_await std::move(asking);
    if (!answer) {
      // The event keeps no details; it is not asked about again through this path.
      log::info(log_target::kDomains, "ai event details: model call failed",
                {{"error", kernel::to_text(answer.error())}});
      continue;
    }
    std::optional<details::Checked> grounded;
    if (auto read = details::answer_of(answer->tool.get())) {
      grounded = details::checked(entry.mail, *read);
    }
    auto writing = kernel::frame::write<bool>(
        db, [entry, grounded, now](store::WriteTx& tx) -> kernel::ApiResult<bool> {
          auto filled = details::fill(tx, entry.event, grounded ? grounded->place : std::nullopt,
                                      grounded ? grounded->notes : std::nullopt, entry.mail.thread,
                                      entry.mail.account, now);
          if (!filled) return std::unexpected(std::move(filled.error()));
          return true;
        });
    auto written = co_await std::move(writing);
    if (!written) {
      log::warn(log_target::kDomains, "ai event details failed",
                {{"code", contract::error::camel_name(written.error().code)}});
    }
  }
}

asio::awaitable<void> flush_moves(kernel::Ctx ctx, std::int64_t thread) {
  auto db = ctx.service<store::Db>();
  auto moves = ctx.get<kernel::DeferredMoves>();
  std::optional<kernel::ApiError> failure;
  std::uint32_t applied = 0;
  if (!db) {
    failure = db.error();
  } else if (moves) {
    const std::int64_t now = ctx.clock().now();
    auto writing =
        kernel::frame::write<std::uint32_t>(**db, [ctx, moves, thread, now](store::WriteTx& tx) {
          return moves->flush(tx, ctx, kernel::ThreadId(thread), now);
        });
    auto flushed = co_await std::move(writing);
    if (flushed) {
      applied = *flushed;
    } else {
      failure = std::move(flushed.error());
    }
  }
  if (failure) {
    log::warn(log_target::kDomains, "deferred moves failed",
              {{"code", contract::error::camel_name(failure->code)}});
  } else if (applied > 0) {
    log::debug(log_target::kDomains, "deferred moves applied",
               {{"thread", thread}, {"moves", static_cast<std::int64_t>(applied)}});
  }
}

}  // namespace

namespace domains {

kernel::TaskHandle spawn_event_details(const asio::any_io_executor& executor, kernel::Ctx ctx,
                                       store::Db db, std::vector<std::int64_t> messages,
                                       kernel::CancelToken shutdown) {
  auto llm = ctx.get<kernel::LlmClient>();
  auto zone = zone_of(ctx.clock());
  const std::int64_t now = ctx.clock().now();
  return spawn_until_cancelled(
      executor, "ai-event-details", std::move(shutdown),
      fill_details(std::move(db), std::move(llm), std::move(messages), std::move(zone), now));
}

kernel::TaskHandle spawn_deferred_moves(const asio::any_io_executor& executor, kernel::Ctx ctx,
                                        std::int64_t thread) {
  // Not raced against shutdown: a flush abandoned there would leave the moves held back until
  // the thread is shown and left again. The runtime's shutdown waits for it like any task.
  return spawn_task(executor, "deferred-moves", flush_moves(std::move(ctx), thread));
}

}  // namespace domains

}  // namespace orvel::runtime
