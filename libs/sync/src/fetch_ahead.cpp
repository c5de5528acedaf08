#include "fetch_ahead.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "orvel/base/expected.h"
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
    ahead = std::jthread([&, spans = log::SpanChain::here()] {
      // The fetch is part of the pass: its records carry the pass's spans.
      const log::SpanChain::Enter in_pass(spans);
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

// The fetches beside a pass's write, each on a thread of its own under the pass's stop; the
// pass waits on them without spinning.
class Sides {
 public:
  enum class Kind : std::uint8_t { kOwn, kAhead, kRetry, kMore };
  struct Side {
    Kind kind;
    std::vector<std::string> ids;
    bool out = true;
    bool written = false;
    std::optional<Result<Fetched>> came;
    std::jthread thread;
  };

  Sides(engine::SyncEngine& engine, AccountId account, const AheadAsk& form,
        const kernel::CancelToken* stop)
      : engine_(engine),
        account_(account),
        lane_(form.lane),
        format_(form.format),
        stop_(stop),
        spans_(log::SpanChain::here()) {}
  ~Sides() {
    for (Side& side : sides_) {
      if (side.thread.joinable()) side.thread.join();
    }
  }
  Sides(const Sides&) = delete;
  Sides& operator=(const Sides&) = delete;

  // Starts fetching `ids`; none without ids. Without a thread to spare the side comes at once
  // with nothing (the pass then goes on without it).
  Side* start(Kind kind, std::vector<std::string> ids) {
    if (ids.empty()) return nullptr;
    Side* side = nullptr;
    {
      const std::lock_guard lock(mu_);
      side = &sides_.emplace_back(Side{.kind = kind, .ids = std::move(ids)});
    }
    try {
      side->thread = std::jthread([this, side] {
        std::optional<Result<Fetched>> came;
        {
          const log::SpanChain::Enter in_pass(spans_);
          std::optional<ThreadStopScope> scope;
          if (stop_) scope.emplace(*stop_);
          EngineSteps host(engine_);
          auto fetching = fetch_isolating(host, account_, side->ids, lane_, format_);
          if (auto done = run_here(std::move(fetching), stop_)) came = std::move(*done);
        }
        finish(*side, std::move(came));
      });
    } catch (const std::system_error&) {
      finish(*side, std::nullopt);
    }
    return side;
  }
  std::size_t out_of(Kind kind) {
    const std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count_if(
        sides_.begin(), sides_.end(), [&](const Side& s) { return s.kind == kind && s.out; }));
  }
  bool any_out() { return any_out_but(nullptr); }
  bool any_out_but(const Side* except) {
    const std::lock_guard lock(mu_);
    return std::any_of(sides_.begin(), sides_.end(),
                       [&](const Side& s) { return s.out && &s != except; });
  }
  // Whether every side came within `wait`.
  bool all_within(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, wait, [&] {
      return std::none_of(sides_.begin(), sides_.end(), [](const Side& s) { return s.out; });
    });
  }
  // How many sides came so far, and waiting until one more than `seen` came.
  std::size_t came_count() {
    const std::lock_guard lock(mu_);
    return came_;
  }
  void await_since(std::size_t seen) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return came_ != seen; });
  }
  // A side that came and is not yet written, of a kind that `writes_now` takes.
  template <class Pred>
  Side* came_unwritten(Pred&& writes_now) {
    const std::lock_guard lock(mu_);
    for (Side& side : sides_) {
      if (!side.out && !side.written && writes_now(side)) return &side;
    }
    return nullptr;
  }
  // The ids of the sides not yet written.
  std::vector<std::string> busy() {
    const std::lock_guard lock(mu_);
    std::vector<std::string> ids;
    for (const Side& side : sides_) {
      if (!side.written) ids.insert(ids.end(), side.ids.begin(), side.ids.end());
    }
    return ids;
  }
  void join_all() {
    for (Side& side : sides_) {
      if (side.thread.joinable()) side.thread.join();
    }
  }

 private:
  void finish(Side& side, std::optional<Result<Fetched>> came) {
    {
      const std::lock_guard lock(mu_);
      side.came = std::move(came);
      side.out = false;
      ++came_;
    }
    cv_.notify_all();
  }

  engine::SyncEngine& engine_;
  AccountId account_;
  Priority lane_;
  MessageFormat format_;
  const kernel::CancelToken* stop_;
  // The spans of the pass that made the sides, which its fetches' records carry.
  const log::SpanChain spans_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<Side> sides_;
  std::size_t came_ = 0;
};

// At most this many of a pass's batches behind are out at once beside its own.
constexpr std::size_t kMoreOut = 4;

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

Result<void> write_while_fetching(engine::SyncEngine& engine, AccountId account, AheadAsk next,
                                  const std::function<Result<void>()>& write,
                                  const Beside& beside) {
  const bool stores = static_cast<bool>(beside.store);
  const bool own = !beside.own.empty() && stores;
  const bool retrying = !beside.retry.empty() && stores;
  if (next.ids.empty() && !retrying && !own) return write();
  // The fetches beside stop with the pass; a copy, since the pass may end its scope first.
  std::optional<kernel::CancelToken> stop;
  if (detail::thread_stop) stop = *detail::thread_stop;
  Sides sides(engine, account, next, stop ? &*stop : nullptr);
  using Kind = Sides::Kind;
  Sides::Side* mine = own ? sides.start(Kind::kOwn, beside.own) : nullptr;
  Sides::Side* ahead = sides.start(Kind::kAhead, next.ids);
  // Each held-back message alone: a single get's retries take half as long as a batch
  // part's, and the messages do not wait for each other.
  if (retrying) {
    for (const std::string& id : beside.retry) {
      (void)sides.start(Kind::kRetry, std::vector<std::string>(1, id));
    }
  }
  Result<void> written = write();

  // A batch the server refuses in part answers only after its retries: the batches behind
  // go on beside it meanwhile (a few at once), each written here once it came, and what
  // waits sleeps. The batch ahead stays for the next pass unless others still hold this one.
  const auto store_side = [&](Sides::Side& side) -> Result<void> {
    side.written = true;
    if (side.came && *side.came) return beside.store(**side.came);
    // A failed fetch of the pass's own batch fails the pass; any other is only dropped.
    if (side.came && side.kind == Kind::kOwn) {
      return std::unexpected(std::move(*side.came).error());
    }
    if (!stopped()) log_ahead_failed(account, side.ids.size());
    return {};
  };
  if (written && stores) {
    bool more_left = static_cast<bool>(beside.more) && !sides.all_within(kBesideGrace);
    while (!stopped()) {
      const std::size_t seen = sides.came_count();
      const bool others_out = sides.any_out_but(ahead);
      Sides::Side* came = sides.came_unwritten(
          [&](const Sides::Side& side) { return side.kind != Kind::kAhead || others_out; });
      if (came != nullptr) {
        written = store_side(*came);
        if (!written) break;
        continue;
      }
      if (!sides.any_out()) break;
      if (more_left && sides.out_of(Kind::kMore) < kMoreOut) {
        std::vector<std::string> busy = sides.busy();
        auto ids = beside.more(busy);
        if (!ids) {
          written = std::unexpected(std::move(ids).error());
          break;
        }
        if (!ids->empty()) {
          (void)sides.start(Kind::kMore, std::move(*ids));
          continue;
        }
        more_left = false;
      }
      // Nothing to start: wait for what is out, unless only the batch ahead is (it is kept).
      if (!others_out) break;
      sides.await_since(seen);
    }
  }
  sides.join_all();
  if (!written) return written;
  // What came after the loop ended: the pass's own batch and the others are written; the
  // batch ahead is kept.
  while (Sides::Side* came = sides.came_unwritten(
             [](const Sides::Side& side) { return side.kind != Kind::kAhead; })) {
    if (came->kind == Kind::kOwn && !came->came && stopped()) {
      return std::unexpected(SyncError::cancelled());
    }
    ORVEL_TRY_VOID(store_side(*came));
  }
  if (mine != nullptr && !mine->written) return std::unexpected(SyncError::cancelled());
  if (ahead == nullptr || ahead->written) return written;
  if (!ahead->came || !*ahead->came) {
    if (!stopped()) log_ahead_failed(account, next.ids.size());
    return written;
  }
  // Its age counts from its answer: a paced fetch may wait long for its quota first.
  engine.keep_ahead(account, AheadBatch{.ask = std::move(next),
                                        .fetched_at = std::chrono::steady_clock::now(),
                                        .batch = std::move(**ahead->came)});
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
