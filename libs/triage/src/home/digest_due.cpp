/*
 * Handles the timer that builds the digest, then uses the same firing to run the learning loops
 * over each group. The digest and the booking of the next build go into one write, and learning
 * starts only once that write has succeeded. Learning outcomes do not change the result of the
 * firing. arm books a timer only when none is pending, and it shares next_build_at with fire, so
 * both follow one timetable.
 */
#include "orvel/triage/digest_due.h"

#include <date/tz.h>

#include "orvel/kernel/clock.h"
#include "orvel/kernel/llm_client.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/store/db.h"
#include "orvel/store/write_tx.h"
#include "orvel/triage/digest.h"
#include "orvel/triage/learning_run.h"
#include "stmt.h"

namespace orvel::triage {

asio::awaitable<std::expected<void, ApiError>> DigestDue::fire(kernel::Ctx ctx,
                                                               kernel::DueKind kind,
                                                               std::string /*target*/,
                                                               std::int64_t /*generation*/) {
  // A kind this handler does not own ends as a success with nothing done.
  if (kind != kernel::DueKind::kDigestBuild) co_return std::expected<void, ApiError>();
  auto db_found = ctx.service<store::Db>();
  if (!db_found) co_return std::unexpected(kernel::Ctx::not_wired());
  const store::Db db = **db_found;
  auto due = ctx.get<kernel::DueScheduler>();
  const std::int64_t now = ctx.clock().now();
  const core::time::TimeZone zone = digest::zone_of(ctx.clock());
  // An error from either step fails the firing before any learning. The lambda refers to locals of
  // this coroutine, which stay alive because the write is awaited below.
  auto building = kernel::frame::write<bool>(db, [&](store::WriteTx& tx) -> Result<bool> {
    ORVEL_TRY_VOID(digest::ensure(tx, now, zone));
    if (due) {
      ORVEL_TRY_VOID(due->schedule(tx, kernel::DueKind::kDigestBuild, digest::kTimerTarget,
                                   digest::next_build_at(now, zone)));
    }
    return true;
  });
  auto built = co_await std::move(building);
  if (!built) co_return std::unexpected(std::move(built.error()));
  auto llm = ctx.get<kernel::LlmClient>();
  // The digest is already written here, so a missing client skips learning without failing the
  // firing.
  if (!llm) co_return std::expected<void, ApiError>();
  auto listing =
      kernel::frame::read<std::vector<learning::Group>>(db, [](const store::Connection& conn) {
        return learning::groups(conn, store::AccountFilter::all());
      });
  // A failed read is treated as an empty list of groups.
  auto listed = co_await std::move(listing);
  // A failed run of one loop or group never stops the others: each is tried again when due.
  for (auto& group : listed ? *listed : std::vector<learning::Group>{}) {
    for (auto loop : {learning::Loop::kViews, learning::Loop::kTodos}) {
      auto running = learning::run_group(db, llm, loop, group, now, false);
      (void)co_await std::move(running);
    }
  }
  co_return std::expected<void, ApiError>();
}

namespace digest {

// Uses UTC when the clock has no zone or its name cannot be resolved.
core::time::TimeZone zone_of(const kernel::Clock& clock) {
  if (clock.tz() != nullptr) {
    if (auto named = core::time::TimeZone::named(clock.tz()->name())) return *named;
  }
  return core::time::TimeZone::utc();
}

Result<void> arm(store::WriteTx& tx, kernel::DueScheduler& due, std::int64_t now,
                 const core::time::TimeZone& zone) {
  ORVEL_TRY(bool pending,
            sqlx::exists(tx.conn(),
                         "SELECT 1 FROM v_scheduled_job WHERE kind = 'digest_build' AND "
                         "target = ?1",
                         kTimerTarget));
  // An existing job keeps its time, so calling arm again does not move the next build.
  if (pending) return {};
  ORVEL_TRY_VOID(
      due.schedule(tx, kernel::DueKind::kDigestBuild, kTimerTarget, next_build_at(now, zone)));
  return {};
}

}  // namespace digest

}  // namespace orvel::triage
