// The plan of a step's batches, the batch kept for a pass, and the bell the fetches beside a
// pass ring.
#include <algorithm>
#include <chrono>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fetch_ahead.h"
#include "orvel/sync/engine_steps.h"

namespace orvel::sync::phases {
namespace {

// Whether the kept batch is the one asked for and young enough to stand for a fetch now.
bool ahead_answers(const std::optional<AheadBatch>& kept, const std::vector<std::string>& ids,
                   Priority lane, MessageFormat format) {
  return kept && kept->ask.ids == ids && kept->ask.lane == lane && kept->ask.format == format &&
         std::chrono::steady_clock::now() - kept->fetched_at <= kAheadMaxAge;
}

}  // namespace

std::uint64_t SideBell::rung() const {
  const std::lock_guard lock(mu_);
  return rung_;
}

void SideBell::ring() {
  {
    const std::lock_guard lock(mu_);
    ++rung_;
  }
  cv_.notify_all();
}

bool SideBell::await_since(std::uint64_t seen, std::optional<Clock::time_point> until) {
  std::unique_lock lock(mu_);
  const auto rang = [&] { return rung_ != seen; };
  if (!until) {
    cv_.wait(lock, rang);
    return true;
  }
  return cv_.wait_until(lock, *until, rang);
}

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

std::optional<Fetched> take_kept(engine::SyncEngine& engine, AccountId account,
                                 const std::vector<std::string>& ids, Priority lane,
                                 MessageFormat format) {
  return take_kept(engine, account, ids, lane, std::span<const MessageFormat>(&format, 1));
}

std::optional<Fetched> take_kept(engine::SyncEngine& engine, AccountId account,
                                 const std::vector<std::string>& ids, Priority lane,
                                 std::span<const MessageFormat> formats) {
  auto kept = engine.take_ahead(account);
  for (const MessageFormat format : formats) {
    if (ahead_answers(kept, ids, lane, format)) return std::move(kept->batch);
  }
  return std::nullopt;
}

asio::awaitable<Result<Fetched>> fetch_or_take(engine::SyncEngine& engine, AccountId account,
                                               std::vector<std::string> ids, Priority lane,
                                               MessageFormat format) {
  if (auto kept = take_kept(engine, account, ids, lane, format)) co_return std::move(*kept);
  EngineSteps host(engine);
  co_return co_await fetch_isolating(host, account, std::move(ids), lane, format);
}

BatchPlan plan_around(std::vector<std::string> selected, std::span<const std::string> struck,
                      std::uint64_t limit) {
  std::vector<std::string> held;
  std::erase_if(selected, [&](const std::string& id) {
    if (std::find(struck.begin(), struck.end(), id) == struck.end()) return false;
    held.push_back(id);
    return true;
  });
  if (selected.empty()) return split_plan(std::move(held), limit);
  if (selected.size() > plan_limit(limit)) {
    selected.resize(static_cast<std::size_t>(plan_limit(limit)));
  }
  BatchPlan plan = split_plan(std::move(selected), limit);
  plan.retry = std::move(held);
  return plan;
}

}  // namespace orvel::sync::phases
