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

using kernel::provider::MessagePage;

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

void log_page_ahead_failed(AccountId account) {
  log::debug(kAheadLog, "listing page fetched ahead failed; its pass lists it again",
             {{"account", account.value()}});
}

bool stopped() { return detail::thread_stop && detail::thread_stop->cancelled(); }

// The same page of the same listing, asked at the same point of the mailbox's history.
bool same_page(const PageAsk& kept, const PageAsk& ask) {
  return kept.role == ask.role && kept.query.label_id == ask.query.label_id &&
         kept.query.q == ask.query.q &&
         kept.query.include_spam_trash == ask.query.include_spam_trash &&
         kept.query.page_size == ask.query.page_size && kept.token == ask.token &&
         kept.lane == ask.lane && kept.history_id == ask.history_id &&
         kept.generation == ask.generation;
}

// Runs `fetch` on a thread of its own, under this thread's pass stop, while `write` runs
// here; without a thread to spare only `write` runs (the next pass fetches for itself).
template <class Fetch>
Result<void> write_beside(const std::function<Result<void>()>& write, Fetch&& fetch) {
  // The pass's stop also ends the fetch; a copy, since the pass may end its scope first.
  std::optional<kernel::CancelToken> stop;
  if (detail::thread_stop) stop = *detail::thread_stop;
  std::jthread ahead;
  try {
    ahead = std::jthread([&] {
      std::optional<ThreadStopScope> scope;
      if (stop) scope.emplace(*stop);
      fetch(stop ? &*stop : nullptr);
    });
  } catch (const std::system_error&) {
    return write();
  }
  Result<void> written = write();
  ahead.join();
  return written;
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
  std::optional<Result<Fetched>> fetched;
  Result<void> written = write_beside(write, [&](const kernel::CancelToken* stop) {
    EngineSteps host(engine);
    auto fetching = fetch_isolating(host, account, next.ids, next.lane, next.format);
    if (auto done = run_here(std::move(fetching), stop)) fetched = std::move(*done);
  });
  if (!written) return written;
  if (!fetched || !*fetched) {
    if (!stopped()) log_ahead_failed(account, next.ids.size());
    return written;
  }
  // Its age counts from its answer: a paced fetch may wait long for its quota first.
  engine.keep_ahead(account, AheadBatch{.ask = std::move(next),
                                        .fetched_at = std::chrono::steady_clock::now(),
                                        .batch = std::move(**fetched)});
  return written;
}

kernel::provider::Result<MessagePage> list_or_take(engine::SyncEngine& engine, AccountId account,
                                                   MailProvider& mail, const PageAsk& ask) {
  auto kept = engine.take_ahead_page(account);
  if (kept && same_page(kept->ask, ask) &&
      std::chrono::steady_clock::now() - kept->fetched_at <= kAheadMaxAge) {
    co_return std::move(kept->page);
  }
  auto asking = mail.list_ids(ask.query, ask.token, ask.lane);
  co_return co_await std::move(asking);
}

Result<void> write_while_listing(engine::SyncEngine& engine, AccountId account,
                                 std::shared_ptr<MailProvider> mail, std::optional<PageAsk> next,
                                 const std::function<Result<void>()>& write) {
  if (!next || !mail) return write();
  std::optional<std::expected<MessagePage, kernel::PError>> listed;
  Result<void> written = write_beside(write, [&](const kernel::CancelToken* stop) {
    auto listing = mail->list_ids(next->query, next->token, next->lane);
    if (auto done = run_here(std::move(listing), stop)) listed = std::move(*done);
  });
  if (!written) return written;
  if (!listed || !*listed) {
    if (!stopped()) log_page_ahead_failed(account);
    return written;
  }
  engine.keep_ahead_page(account, AheadPage{.ask = std::move(*next),
                                            .fetched_at = std::chrono::steady_clock::now(),
                                            .page = std::move(**listed)});
  return written;
}

}  // namespace orvel::sync::phases
