#include "fetch_ahead.h"

#include <algorithm>
#include <atomic>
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
#include "orvel/sync/engine_steps.h"
#include "run_here.h"

namespace orvel::sync::phases {
namespace {

using kernel::provider::MessagePage;

constexpr std::string_view kAheadLog = "orvel_sync::phases";

void log_ahead_failed(AccountId account, std::size_t ids) {
  log::debug(kAheadLog, "batch fetched ahead failed; its pass fetches it again",
             {{"account", account.value()}, {"ids", ids}});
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

// Runs `fetch` on a thread of its own under this thread's pass stop; a thread that cannot
// be joined when none was to spare.
template <class Fetch>
std::jthread start_beside(Fetch&& fetch) {
  // The pass's stop also ends the fetch; a copy, since the pass may end its scope first.
  std::optional<kernel::CancelToken> stop;
  if (detail::thread_stop) stop = *detail::thread_stop;
  try {
    return std::jthread([fetch = std::forward<Fetch>(fetch), stop = std::move(stop),
                         spans = log::SpanChain::here()] {
      // The fetch is part of the pass: its records carry the pass's spans.
      const log::SpanChain::Enter in_pass(spans);
      std::optional<ThreadStopScope> scope;
      if (stop) scope.emplace(*stop);
      fetch(stop ? &*stop : nullptr);
    });
  } catch (const std::system_error&) {
    return {};
  }
}

// Runs `fetch` on a thread of its own, under this thread's pass stop, while `write` runs
// here; without a thread to spare only `write` runs (the next pass fetches for itself).
template <class Fetch>
Result<void> write_beside(const std::function<Result<void>()>& write, Fetch&& fetch) {
  std::jthread ahead = start_beside(std::forward<Fetch>(fetch));
  Result<void> written = write();
  if (ahead.joinable()) ahead.join();
  return written;
}

// How many messages one provider request holds, headers and raw.
constexpr std::size_t kHeadersPiece = 20;
constexpr std::size_t kRawPiece = 6;

// At most this many of a pass's batches behind are out at once beside its own.
constexpr std::size_t kMoreOut = 4;
// How many batches behind a pass that is not held up writes beside its own.
constexpr std::size_t kMorePerPass = 3;

}  // namespace

// The fetches beside a pass's write, each on a thread of its own under a stop of their own
// that the pass's stop ends too; whoever waits on them sleeps on the account's bell. A pass
// may leave them to the engine when it ends (set_aside), and a later pass writes what came.
class SideFetches {
 public:
  enum class Kind : std::uint8_t { kOwn, kAhead, kRetry, kMore };
  struct Side {
    Kind kind;
    std::vector<std::string> ids;
    MessageFormat format;
    bool out = true;
    bool written = false;
    // Asked for: a side that waits for the one before it to come has not been yet.
    bool begun = true;
    // Its answer came: the side after it is asked for while it is prepared for its write.
    bool answered = false;
    std::optional<Result<Fetched>> came;
    std::jthread thread;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    // How long its fetch took when it came with an answer (a batch that failed at once is
    // no measure of the others).
    std::optional<std::chrono::steady_clock::duration> answered_in;
    // The batch ahead is kept for the next pass, not written.
    [[nodiscard]] bool kept() const { return kind == Kind::kAhead; }
  };
  using Store = std::function<Result<void>(const Fetched&)>;

  SideFetches(engine::SyncEngine& engine, AccountId account, Priority lane,
              const kernel::CancelToken* pass_stop, Prepare prepare = {})
      : engine_(engine),
        account_(account),
        lane_(lane),
        prepare_(std::move(prepare)),
        spans_(log::SpanChain::here()),
        bell_(engine.side_bell(account)) {
    if (pass_stop != nullptr) {
      pass_stop_ = *pass_stop;
      on_stop_ = pass_stop_->on_cancel([own = stop_] { own.cancel(); });
    }
    // A side waiting for its turn wakes when the fetches stop.
    on_own_stop_ = stop_.on_cancel([bell = bell_] { bell->ring(); });
  }
  ~SideFetches() {
    // Whatever is still out when nobody will write it is stopped.
    stop_.cancel();
    join_all();
    stop_.forget(on_own_stop_);
    if (pass_stop_) pass_stop_->forget(on_stop_);
  }
  SideFetches(const SideFetches&) = delete;
  SideFetches& operator=(const SideFetches&) = delete;

  // Starts fetching `ids` in `format`, with `after` once that side came; none without ids.
  // Without a thread to spare the side comes at once with nothing (the pass then goes on
  // without it).
  Side* start(Kind kind, std::vector<std::string> ids, MessageFormat format,
              const Side* after = nullptr) {
    if (ids.empty()) return nullptr;
    Side* side = nullptr;
    {
      const std::lock_guard lock(mu_);
      side = &sides_.emplace_back(
          Side{.kind = kind, .ids = std::move(ids), .format = format, .begun = after == nullptr});
    }
    try {
      side->thread = std::jthread([this, side, after] {
        // One that failed fails the pass: what was to follow it is not asked for.
        if (after != nullptr && !await_turn(*side, *after)) {
          finish(*side, std::nullopt);
          return;
        }
        std::optional<Result<Fetched>> came;
        {
          const log::SpanChain::Enter in_pass(spans_);
          const ThreadStopScope scope(stop_);
          EngineSteps host(engine_);
          auto fetching = fetch_isolating(host, account_, side->ids, lane_, side->format);
          if (auto done = run_here(std::move(fetching), &stop_)) came = std::move(*done);
          answer(*side, came && *came);
          // Prepared here, while the pass writes what came before it.
          if (prepare_ && came && *came && !stop_.cancelled()) prepare_(**came);
        }
        finish(*side, std::move(came));
      });
    } catch (const std::system_error&) {
      finish(*side, std::nullopt);
    }
    return side;
  }
  // The batches out in their turn (not behind the others; the batch ahead and last
  // attempts aside), of `kind` or of any kind: how many, and when the first of them will be
  // behind. At the quota's pace a batch waits long for its turn and is no later for it.
  struct InTurn {
    std::size_t count = 0;
    std::chrono::steady_clock::time_point ages;
  };
  InTurn in_turn(std::optional<Kind> kind = std::nullopt) {
    const std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    InTurn out{.ages = std::chrono::steady_clock::time_point::max()};
    for (const Side& s : sides_) {
      if (!s.out || s.kind == Kind::kAhead || s.kind == Kind::kRetry) continue;
      if (kind && s.kind != *kind) continue;
      const auto behind = behind_at(s);
      if (now >= behind) continue;
      ++out.count;
      out.ages = std::min(out.ages, behind);
    }
    return out;
  }
  // The sides a pass's own batch is asked in, one after the other (`after` before the
  // first): each piece as large as one provider request, so that the gate answers them in
  // turn and each is written as it comes. The last one; none without ids.
  Side* start_pieces(Kind kind, const std::vector<std::string>& ids, MessageFormat format,
                     std::vector<Side*>& pieces, const Side* after = nullptr) {
    const std::size_t piece = format == MessageFormat::kRaw ? kRawPiece : kHeadersPiece;
    for (std::size_t from = 0; from < ids.size(); from += piece) {
      const auto first = ids.begin() + static_cast<std::ptrdiff_t>(from);
      const auto last =
          ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), from + piece));
      Side* side = start(kind, std::vector<std::string>(first, last), format, after);
      pieces.push_back(side);
      after = side;
    }
    return pieces.empty() ? nullptr : pieces.back();
  }
  // Whether a fetch still out holds up the others: a last attempt (alone, in its back-off),
  // or a batch that one asked with it or after it has already overtaken. Batches waiting
  // their turn at the quota gate come in the order asked.
  bool held_up() {
    const std::lock_guard lock(mu_);
    return std::any_of(sides_.begin(), sides_.end(), [&](const Side& s) {
      if (!s.out || !s.begun) return false;
      if (s.kind == Kind::kRetry) return true;
      return std::any_of(sides_.begin(), sides_.end(), [&](const Side& other) {
        return &other != &s && other.answered_in && other.kind != Kind::kRetry &&
               other.started >= s.started;
      });
    });
  }
  // Waits until one more than `seen` came, or until `until`.
  void await_since(std::uint64_t seen, std::chrono::steady_clock::time_point until) {
    (void)bell_->await_since(seen, until);
  }
  void await_since(std::uint64_t seen) { (void)bell_->await_since(seen); }
  bool any_out() { return any_out_but(std::nullopt); }
  // What is left of the sides, in one look: one that came and is not yet written (the batch
  // ahead aside), else whether any is still out.
  enum class Left : std::uint8_t { kNothing, kOut, kCame };
  Left left() {
    const std::lock_guard lock(mu_);
    Left found = Left::kNothing;
    for (const Side& s : sides_) {
      if (!s.out && !s.written && !s.kept()) return Left::kCame;
      if (s.out) found = Left::kOut;
    }
    return found;
  }
  bool any_out_but(std::optional<Kind> except) {
    const std::lock_guard lock(mu_);
    return std::any_of(sides_.begin(), sides_.end(),
                       [&](const Side& s) { return s.out && s.kind != except; });
  }
  // Whether every side came within `wait`.
  bool all_within(std::chrono::milliseconds wait) {
    return within(wait, [&] {
      return std::none_of(sides_.begin(), sides_.end(), [](const Side& s) { return s.out; });
    });
  }
  // Whether `side` came within `wait`; false as soon as it is behind.
  bool came_within(const Side& side, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const std::uint64_t seen = bell_->rung();
      std::chrono::steady_clock::time_point behind;
      {
        const std::lock_guard lock(mu_);
        if (!side.out) return true;
        behind = behind_at(side);
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= until || now >= behind) return false;
      (void)bell_->await_since(seen, std::min(until, behind));
    }
  }
  // How often the account's bell rang so far: a fetch of any of its passes came.
  std::uint64_t came_count() const { return bell_->rung(); }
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
  // Whether a side not yet written asks for `id`.
  bool asks_for(const std::string& id) {
    const std::lock_guard lock(mu_);
    return std::any_of(sides_.begin(), sides_.end(), [&](const Side& s) {
      return !s.written && std::find(s.ids.begin(), s.ids.end(), id) != s.ids.end();
    });
  }
  // The batch ahead, still out in part as its pass ends without it, is written like a batch
  // behind, piece by piece; false when it came whole.
  bool adopt_ahead_if_out() {
    const std::lock_guard lock(mu_);
    const auto out = [](const Side& s) { return s.kind == Kind::kAhead && s.out; };
    if (std::none_of(sides_.begin(), sides_.end(), out)) return false;
    for (Side& side : sides_) {
      if (side.kind == Kind::kAhead) side.kind = Kind::kMore;
    }
    return true;
  }
  // The batch ahead that came whole, its pieces in order as one batch, taken; none when
  // there is none, or a piece failed or was read under another generation.
  std::optional<Fetched> take_ahead() {
    const std::lock_guard lock(mu_);
    std::optional<Fetched> whole;
    bool answered = true;
    for (Side& side : sides_) {
      if (side.kind != Kind::kAhead || side.written) continue;
      side.written = true;
      if (!side.came || !*side.came || (whole && (*side.came)->generation != whole->generation)) {
        answered = false;
        continue;
      }
      Fetched& piece = **side.came;
      if (!whole) {
        whole = std::move(piece);
        continue;
      }
      for (auto& item : piece.items) whole->items.push_back(std::move(item));
      for (auto& id : piece.failed) whole->failed.push_back(std::move(id));
      for (auto& ready : piece.prepared) whole->prepared.push_back(std::move(ready));
    }
    if (!answered) return std::nullopt;
    return whole;
  }
  // Whether a batch ahead is there and not yet written.
  bool has_ahead() {
    const std::lock_guard lock(mu_);
    return std::any_of(sides_.begin(), sides_.end(),
                       [](const Side& s) { return s.kind == Kind::kAhead && !s.written; });
  }
  void join_all() {
    for (Side& side : sides_) {
      if (side.thread.joinable()) side.thread.join();
    }
  }
  // How the sides are written once their pass ended.
  void store_later(Store store) { later_ = std::move(store); }
  const Store& later() const { return later_; }

 private:
  // Waits until `after` came (or the fetches stop); `side` is asked for from then on.
  // Whether `after` came with an answer.
  bool await_turn(Side& side, const Side& after) {
    for (;;) {
      const std::uint64_t seen = bell_->rung();
      {
        const std::lock_guard lock(mu_);
        if (after.answered || !after.out || stop_.cancelled()) {
          side.begun = true;
          side.started = std::chrono::steady_clock::now();
          // Only a fetch that answered with a batch has its answer time.
          return after.answered_in.has_value() && !stop_.cancelled();
        }
      }
      (void)bell_->await_since(seen);
    }
  }
  // The fetch of `side` answered (`batch`: with a batch); it is still out until finished.
  void answer(Side& side, bool batch) {
    {
      const std::lock_guard lock(mu_);
      side.answered = true;
      if (batch) side.answered_in = std::chrono::steady_clock::now() - side.started;
    }
    bell_->ring();
  }
  void finish(Side& side, std::optional<Result<Fetched>> came) {
    {
      const std::lock_guard lock(mu_);
      side.came = std::move(came);
      side.out = false;
    }
    bell_->ring();
  }
  // From when `side` counts as behind the batches asked with it: once it has been out twice
  // as long as one of them, in its form and asked at most kBesideGrace before it, took to
  // answer, and kBesideGrace more. Healthy batches answer in about the same time, so it is
  // in its back-off. Never while none of them answered.
  std::chrono::steady_clock::time_point behind_at(const Side& side) const {
    auto at = std::chrono::steady_clock::time_point::max();
    // A side not yet asked for waits its turn.
    if (side.kind == Kind::kRetry || !side.begun) return at;
    for (const Side& other : sides_) {
      if (!other.answered_in || other.kind == Kind::kRetry || other.format != side.format ||
          other.started + kBesideGrace < side.started) {
        continue;
      }
      at = std::min(at, side.started + 2 * *other.answered_in + kBesideGrace);
    }
    return at;
  }
  // Waits on the bell until `done` holds (read under the lock), or at most `wait`.
  template <class Done>
  bool within(std::chrono::milliseconds wait, Done&& done) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const std::uint64_t seen = bell_->rung();
      {
        const std::lock_guard lock(mu_);
        if (done()) return true;
      }
      if (!bell_->await_since(seen, until)) {
        const std::lock_guard lock(mu_);
        return done();
      }
    }
  }

  engine::SyncEngine& engine_;
  AccountId account_;
  Priority lane_;
  const Prepare prepare_;
  kernel::CancelToken stop_;
  std::optional<kernel::CancelToken> pass_stop_;
  std::uint64_t on_stop_ = 0;
  std::uint64_t on_own_stop_ = 0;
  // The spans of the pass that made the sides, which its fetches' records carry.
  const log::SpanChain spans_;
  const std::shared_ptr<SideBell> bell_;
  std::mutex mu_;
  std::list<Side> sides_;
  Store later_;
};

namespace {

using Kind = SideFetches::Kind;
using Side = SideFetches::Side;

// A side that came, stored; with `retries_now`, its failed messages' last attempts, each
// alone, start at once beside (a message that failed transiently once is struck, and held
// back from the batches until then).
Result<void> store_side(engine::SyncEngine& engine, AccountId account, SideFetches& sides,
                        Side& side, const SideFetches::Store& store, bool retries_now) {
  side.written = true;
  if (!side.came || !*side.came) {
    // A failed fetch of the pass's own batch fails the pass; any other is only dropped.
    if (side.came && side.kind == Kind::kOwn) {
      return std::unexpected(std::move(*side.came).error());
    }
    if (!stopped()) log_ahead_failed(account, side.ids.size());
    return {};
  }
  const Fetched& batch = **side.came;
  ORVEL_TRY_VOID(store(batch));
  if (!retries_now || stopped()) return {};
  const std::vector<std::string> struck = engine.struck_ids(account);
  for (const auto& item : batch.items) {
    const auto* failure = std::get_if<kernel::provider::FetchFailure>(&item);
    if (failure == nullptr || !failure->error.is<PError::Transient>()) continue;
    if (std::find(struck.begin(), struck.end(), failure->id) == struck.end()) continue;
    if (sides.asks_for(failure->id)) continue;
    (void)sides.start(Kind::kRetry, std::vector<std::string>(1, failure->id), batch.format);
  }
  return {};
}

// The batch ahead that came, kept for the next pass; one that failed is only dropped.
void keep_ahead_of(engine::SyncEngine& engine, AccountId account, AheadAsk next,
                   SideFetches& sides) {
  if (!sides.has_ahead()) return;
  std::optional<Fetched> whole = sides.take_ahead();
  if (!whole) {
    if (!stopped()) log_ahead_failed(account, next.ids.size());
    return;
  }
  // Its age counts from its answer: a paced fetch may wait long for its quota first.
  engine.keep_ahead(account, AheadBatch{.ask = std::move(next),
                                        .fetched_at = std::chrono::steady_clock::now(),
                                        .batch = std::move(*whole)});
}

// The pass ends with fetches still out: what came is written now, the batch ahead kept when
// it came and else written like a batch behind, and the rest left to the engine for a later
// pass to write.
Result<void> leave_beside(engine::SyncEngine& engine, AccountId account,
                          std::shared_ptr<SideFetches> sides, AheadAsk next, const Beside& beside) {
  if (!sides->adopt_ahead_if_out()) keep_ahead_of(engine, account, std::move(next), *sides);
  while (Side* came = sides->came_unwritten([](const Side& side) { return !side.kept(); })) {
    ORVEL_TRY_VOID(store_side(engine, account, *sides, *came, beside.store, true));
  }
  sides->store_later(beside.later);
  engine.set_aside(account, std::move(sides));
  return {};
}

// The step's next batch behind the ones out here and beside earlier passes, started in
// `form`; false when the step has no other.
Result<bool> start_one_more(engine::SyncEngine& engine, AccountId account, SideFetches& sides,
                            const Beside& beside, MessageFormat form) {
  std::vector<std::string> busy = sides.busy();
  const std::vector<std::string> aside = set_aside_ids(engine, account);
  busy.insert(busy.end(), aside.begin(), aside.end());
  ORVEL_TRY(auto ids, beside.more(busy));
  if (ids.empty()) return false;
  (void)sides.start(Kind::kMore, std::move(ids), form);
  return true;
}

// What came after the pass's loop ended (and the last attempts that started): the pass's
// own batch and the others are written; the batch ahead is kept.
Result<void> write_the_rest(engine::SyncEngine& engine, AccountId account, SideFetches& sides,
                            AheadAsk next, const std::vector<Side*>& mine, const Beside& beside,
                            Result<void> written) {
  const bool leaves = static_cast<bool>(beside.later);
  for (bool stored = true; stored;) {
    sides.join_all();
    if (!written) return written;
    stored = false;
    while (Side* came = sides.came_unwritten([](const Side& side) { return !side.kept(); })) {
      if (came->kind == Kind::kOwn && !came->came && stopped()) {
        return std::unexpected(SyncError::cancelled());
      }
      ORVEL_TRY_VOID(store_side(engine, account, sides, *came, beside.store, leaves));
      stored = true;
    }
  }
  if (std::any_of(mine.begin(), mine.end(), [](const Side* piece) { return !piece->written; })) {
    return std::unexpected(SyncError::cancelled());
  }
  keep_ahead_of(engine, account, std::move(next), sides);
  return written;
}

}  // namespace

std::vector<std::string> set_aside_ids(engine::SyncEngine& engine, AccountId account) {
  std::vector<std::string> ids;
  for (const auto& fetches : engine.set_aside_of(account)) {
    std::vector<std::string> busy = fetches->busy();
    ids.insert(ids.end(), busy.begin(), busy.end());
  }
  return ids;
}

Result<void> write_set_aside(engine::SyncEngine& engine, AccountId account, bool wait) {
  const auto unwritten = [](const Side& side) { return !side.kept(); };
  const std::shared_ptr<SideBell> bell = engine.side_bell(account);
  for (;;) {
    // Taken before looking, so that whatever comes after the look wakes the wait below.
    const std::uint64_t seen = bell->rung();
    const auto held = engine.set_aside_of(account);
    if (held.empty()) return {};
    bool wrote = false;
    bool out = false;
    for (const auto& fetches : held) {
      for (;;) {
        while (Side* came = fetches->came_unwritten(unwritten)) {
          ORVEL_TRY_VOID(store_side(engine, account, *fetches, *came, fetches->later(), true));
          wrote = true;
        }
        // One look decides: a fetch that comes after the writes above is written on the next
        // turn, not dropped with its set (a refused message's last attempt would go uncounted
        // and be fetched a third time; a batch of headers would be fetched again).
        const SideFetches::Left left = fetches->left();
        if (left == SideFetches::Left::kCame) continue;
        if (left == SideFetches::Left::kOut) {
          out = true;
        } else {
          engine.drop_aside(account, fetches.get());
        }
        break;
      }
    }
    if (!wait || wrote || !out || stopped()) return {};
    // Whichever of them comes first is written first.
    bell->await_since(seen);
  }
}

Result<void> write_while_fetching(engine::SyncEngine& engine, AccountId account, AheadAsk next,
                                  const std::function<Result<void>()>& write,
                                  const Beside& beside) {
  const bool stores = static_cast<bool>(beside.store);
  const bool own = !beside.own.empty() && stores;
  const bool retrying = !beside.retry.empty() && stores;
  if (next.ids.empty() && !retrying && !own) return write();
  // The fetches beside stop with the pass (or, left beside it, with its loop).
  auto sides = std::make_shared<SideFetches>(engine, account, next.lane, detail::thread_stop,
                                             beside.prepare);
  // The pass's own batch is answered before the batch ahead: asked together, their parts
  // would share the gate's turns and both come late.
  std::vector<Side*> mine;
  const Side* last_own =
      own ? sides->start_pieces(Kind::kOwn, beside.own, next.format, mine) : nullptr;
  // The batch ahead comes in pieces too: at the quota's pace it is written piece by piece by
  // a later pass; once it came whole it is kept whole.
  std::vector<Side*> ahead_pieces;
  const Side* ahead =
      sides->start_pieces(Kind::kAhead, next.ids, next.format, ahead_pieces, last_own);
  // Each held-back message alone: a single get's retries take half as long as a batch
  // part's, and the messages do not wait for each other.
  if (retrying) {
    for (const std::string& id : beside.retry) {
      (void)sides->start(Kind::kRetry, std::vector<std::string>(1, id), next.format);
    }
  }
  Result<void> written = write();

  // A batch the server refuses in part answers only after its retries: the batches behind
  // go on beside it meanwhile (a few at once), each written here once it came, and what
  // waits sleeps. When the step has nothing more to start, what is still out is left beside
  // the pass if the step can write it later (its failed messages' last attempts then start
  // at once); else the pass waits for it. The batch ahead stays for the next pass unless
  // others still hold this one.
  const bool leaves = static_cast<bool>(beside.later);
  MessageFormat more_form = next.format;
  const auto store_came = [&](Side& side) -> Result<void> {
    ORVEL_TRY_VOID(store_side(engine, account, *sides, side, beside.store, leaves));
    if (beside.next_form && side.came && *side.came) more_form = beside.next_form(**side.came);
    return {};
  };
  bool left = false;
  if (written && stores) {
    const bool held_up =
        static_cast<bool>(beside.more) && !sides->all_within(kBesideGrace) && sides->held_up();
    // A step that may leave fetches beside and is not held up still writes a few batches
    // behind its own in this pass, fetched while it writes: the pass's own work (the history
    // read, the selections, its bookkeeping) is then shared by them.
    // Only the archived mail's headers: raw and inbox batches keep their order, one a pass.
    const bool shares = leaves && beside.more && next.format == MessageFormat::kMetadata &&
                        next.lane == Priority::kBackground;
    std::size_t budget =
        held_up ? std::numeric_limits<std::size_t>::max() : (shares ? kMorePerPass : 0);
    bool more_left = static_cast<bool>(beside.more) && budget > 0;
    bool exhausted = false;
    while (!stopped()) {
      const std::uint64_t seen = sides->came_count();
      // What came of the fetches earlier passes left beside is written as it comes, not
      // after this pass: a refused message's last attempt starts as soon as its batch came.
      if (leaves) {
        written = write_set_aside(engine, account, /*wait=*/false);
        if (!written) break;
      }
      const bool others_out = sides->any_out_but(Kind::kAhead);
      Side* came = sides->came_unwritten(
          [&](const Side& side) { return side.kind != Kind::kAhead || (others_out && held_up); });
      if (came != nullptr) {
        written = store_came(*came);
        if (!written) break;
        continue;
      }
      if (!sides->any_out() && !more_left) break;
      // A batch behind the others is in its back-off: it holds no place of the few.
      const auto places = sides->in_turn(Kind::kMore);
      if (more_left && places.count < kMoreOut) {
        auto started = start_one_more(engine, account, *sides, beside, more_form);
        if (!started) {
          written = std::unexpected(std::move(started).error());
          break;
        }
        if (*started) {
          if (--budget == 0) more_left = false;
          continue;
        }
        more_left = false;
        exhausted = true;
      }
      // Nothing to start: wait for what is out, unless only the batch ahead is (it is kept).
      if (!others_out) break;
      // What is still out then is in its back-off (or the step has nothing else): left beside.
      // A batch still in its turn is waited for: passes that left it would only queue more.
      const auto in_turn = sides->in_turn();
      if (!more_left && leaves && (exhausted || in_turn.count == 0)) {
        left = true;
        break;
      }
      // A place frees, or the pass may leave, when one came or one falls behind.
      if (in_turn.ages != std::chrono::steady_clock::time_point::max()) {
        sides->await_since(seen, in_turn.ages);
      } else {
        sides->await_since(seen);
      }
    }
  }
  // A batch ahead still out after its grace, or behind the others, is in its back-off: it
  // goes beside as well. A pass that leaves anyway does not wait for it.
  if (written && stores && leaves && !left && !stopped() && ahead != nullptr &&
      !sides->came_within(*ahead, kAheadSlow)) {
    left = true;
  }
  if (left && written) {
    return leave_beside(engine, account, std::move(sides), std::move(next), beside);
  }
  return write_the_rest(engine, account, *sides, std::move(next), mine, beside, std::move(written));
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

std::optional<std::optional<std::string>> kept_listing_query(
    engine::SyncEngine& engine, AccountId account, std::uint32_t role,
    const std::optional<std::string>& token) {
  auto kept = engine.take_ahead_page(account);
  if (!kept) return std::nullopt;
  std::optional<std::optional<std::string>> query;
  if (kept->ask.role == role && kept->ask.token == token) query = kept->ask.query.q;
  engine.keep_ahead_page(account, std::move(*kept));
  return query;
}

Result<std::optional<std::expected<MessagePage, kernel::PError>>> list_writing_aside(
    engine::SyncEngine& engine, AccountId account, MailProvider& mail, const PageAsk& ask) {
  const std::shared_ptr<SideBell> bell = engine.side_bell(account);
  std::optional<std::expected<MessagePage, kernel::PError>> listed;
  std::atomic<bool> done = false;
  const auto list = [&](const kernel::CancelToken* stop) {
    if (auto page = run_here(list_or_take(engine, account, mail, ask), stop)) {
      listed = std::move(*page);
    }
  };
  std::jthread listing = start_beside([&](const kernel::CancelToken* stop) {
    list(stop);
    done.store(true);
    bell->ring();
  });
  // Without a thread to spare the listing is asked here.
  if (!listing.joinable()) {
    list(detail::thread_stop);
    return listed;
  }
  Result<void> written;
  for (;;) {
    const std::uint64_t seen = bell->rung();
    written = write_set_aside(engine, account, /*wait=*/false);
    // Looked at after the write, so that what came before the listing did is written.
    if (!written || done.load()) break;
    bell->await_since(seen);
  }
  listing.join();
  if (!written) return std::unexpected(std::move(written).error());
  return listed;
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
