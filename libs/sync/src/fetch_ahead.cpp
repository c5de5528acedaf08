#include "fetch_ahead.h"

#include <limits>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "orvel/base/log.h"
#include "orvel/sync/phase_machine.h"
#include "run_here.h"

namespace orvel::sync::phases {
namespace {

constexpr std::string_view kAheadLog = "orvel_sync::phases";

void log_ahead_failed(AccountId account, std::size_t ids) {
  log::debug(kAheadLog, "batch fetched ahead failed; its pass fetches it again",
             {{"account", account.value()}, {"ids", ids}});
}

// Whether the kept batch is the one asked for and young enough to stand for a fetch now.
bool ahead_answers(const std::optional<AheadBatch>& kept, const std::vector<std::string>& ids,
                   Priority lane, MessageFormat format) {
  return kept && kept->ask.ids == ids && kept->ask.lane == lane && kept->ask.format == format &&
         std::chrono::steady_clock::now() - kept->fetched_at <= kAheadMaxAge;
}

}  // namespace

std::uint64_t plan_limit(std::uint64_t limit) {
  return limit > std::numeric_limits<std::uint64_t>::max() / 2
             ? std::numeric_limits<std::uint64_t>::max()
             : 2 * limit;
}

BatchPlan split_plan(std::vector<std::string> selected, std::uint64_t limit) {
  BatchPlan plan;
  if (selected.size() > limit) {
    const auto cut = selected.begin() + static_cast<std::ptrdiff_t>(limit);
    plan.next.assign(std::make_move_iterator(cut), std::make_move_iterator(selected.end()));
    selected.erase(cut, selected.end());
  }
  plan.now = std::move(selected);
  return plan;
}

asio::awaitable<Result<Fetched>> fetch_or_take(engine::SyncEngine& engine, AccountId account,
                                               std::vector<std::string> ids, Priority lane,
                                               MessageFormat format) {
  auto kept = engine.take_ahead(account);
  if (ahead_answers(kept, ids, lane, format)) co_return std::move(kept->batch);
  EngineSteps host(engine);
  co_return co_await fetch_isolating(host, account, std::move(ids), lane, format);
}

Result<void> write_while_fetching(engine::SyncEngine& engine, AccountId account, AheadAsk next,
                                  const std::function<Result<void>()>& write) {
  if (next.ids.empty()) return write();
  // The pass's stop also ends the fetch; a copy, since the pass may end its scope first.
  std::optional<kernel::CancelToken> stop;
  if (detail::thread_stop) stop = *detail::thread_stop;
  std::optional<Result<Fetched>> fetched;
  std::jthread ahead;
  try {
    ahead = std::jthread([&] {
      std::optional<ThreadStopScope> scope;
      if (stop) scope.emplace(*stop);
      EngineSteps host(engine);
      auto fetching = fetch_isolating(host, account, next.ids, next.lane, next.format);
      if (auto done = run_here(std::move(fetching), stop ? &*stop : nullptr)) {
        fetched = std::move(*done);
      }
    });
  } catch (const std::system_error&) {
    return write();  // no thread to spare: the next pass fetches its batch itself
  }
  Result<void> written = write();
  ahead.join();
  if (!written) return written;
  if (!fetched || !*fetched) {
    if (!(stop && stop->cancelled())) log_ahead_failed(account, next.ids.size());
    return written;
  }
  // Its age counts from its answer: a paced fetch may wait long for its quota first.
  engine.keep_ahead(account, AheadBatch{.ask = std::move(next),
                                        .fetched_at = std::chrono::steady_clock::now(),
                                        .batch = std::move(**fetched)});
  return written;
}

}  // namespace orvel::sync::phases
