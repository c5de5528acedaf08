// The next batch of a phase step, fetched on a thread of its own while the step writes the
// current one, and kept for the pass that follows. That pass picks its batch exactly as it
// would without it and takes the kept one only when it names the same messages in the same
// form and lane; anything else drops it. A kept batch is plain data read under the reconcile
// generation it carries, and its label sets carry their history ids, so writing it a moment
// later is refused or superseded exactly as a batch fetched then would be.
//
//   ORVEL_CO_TRY(Fetched batch, co_await fetch_or_take(engine, account, plan.now, lane, form));
//   ORVEL_TRY_VOID(write_while_fetching(engine, account, {plan.next, lane, form}, write));
//
// The ids listing does the same with its next page: list_or_take, then write_while_listing.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kept_ahead.h"
#include "orvel/sync/batch_fetch.h"
#include "orvel/sync/engine.h"

namespace orvel::sync::phases {

// A step's batch now and, when the selection goes on past it, the one its next pass takes;
// `retry`, the selected messages that failed once, fetched beside for their last attempt.
struct BatchPlan {
  std::vector<std::string> now;
  std::vector<std::string> next;
  std::vector<std::string> retry;
};
// How many to select for a plan of batches of `limit`: twice as many, saturating.
[[nodiscard]] std::uint64_t plan_limit(std::uint64_t limit);
// Splits a selection of up to plan_limit(limit) ids.
[[nodiscard]] BatchPlan split_plan(std::vector<std::string> selected, std::uint64_t limit);
// Splits a selection of up to plan_limit(limit) + struck.size() ids, holding the struck ones
// back for `retry` so that they stall no batch; when nothing else is selected they are the
// batch now.
[[nodiscard]] BatchPlan plan_around(std::vector<std::string> selected,
                                    std::span<const std::string> struck, std::uint64_t limit);

// How a step prepares a batch that came for its write, on the thread that fetched it.
using Prepare = std::function<void(Fetched&)>;

// What a step does beside its fetch ahead: its own batch when none was kept (`own`) and the
// held-back messages fetched again (`retry`), each on a thread of its own in the ask's lane
// and form; how it stores a batch (`store`, for those); and the ids of one batch behind the
// ones out, fetched beside and written meanwhile (`more`, given the ids out; none when there
// is no other). With `later`, what is still out when the step has nothing else to start is
// left beside the pass, and a later pass stores it so (write_set_aside); with `next_form`,
// the batches behind take the form it chooses by each batch that came. With `prepare`, each
// batch that came (the batch ahead too) is prepared for its write on the thread that fetched
// it, while the step writes what came before; it may run after the pass ended, for the fetches
// left beside it.
struct Beside {
  std::vector<std::string> own;
  std::vector<std::string> retry;
  std::function<Result<void>(const Fetched&)> store;
  std::function<Result<std::vector<std::string>>(const std::vector<std::string>&)> more;
  std::function<Result<void>(const Fetched&)> later;
  std::function<MessageFormat(const Fetched&)> next_form;
  Prepare prepare;
};

// How long a pass waits for its batch ahead alone before it leaves it beside (when it may):
// a healthy batch answers well within it; one in its back-off waits at least a second. A
// batch out twice as long as one asked with it took is in its back-off already, and waited
// for no more.
inline constexpr std::chrono::milliseconds kAheadSlow{1000};

// The ids of the account's fetches left beside earlier passes and not yet written.
[[nodiscard]] std::vector<std::string> set_aside_ids(engine::SyncEngine& engine, AccountId account);
// Writes what came of the account's fetches left beside earlier passes; with `wait`, while
// none came and any is out, first waits (asleep) for whichever of them comes first. A failed
// fetch of a pass's own batch fails this pass, as it would have failed its own.
Result<void> write_set_aside(engine::SyncEngine& engine, AccountId account, bool wait);

// How long the writes wait for a fetch beside before the batches behind go on without it:
// a healthy batch answers within it; one the server refuses in part is tried again after
// at least a second.
inline constexpr std::chrono::milliseconds kBesideGrace{50};

// The batch kept for exactly this ask, taken; none when the one kept (if any) is another.
std::optional<Fetched> take_kept(engine::SyncEngine& engine, AccountId account,
                                 const std::vector<std::string>& ids, Priority lane,
                                 MessageFormat format);

// The batch kept for these ids in this lane in any of `formats`, taken; none otherwise.
std::optional<Fetched> take_kept(engine::SyncEngine& engine, AccountId account,
                                 const std::vector<std::string>& ids, Priority lane,
                                 std::span<const MessageFormat> formats);

// The batch kept for exactly this ask, else one fetched now.
asio::awaitable<Result<Fetched>> fetch_or_take(engine::SyncEngine& engine, AccountId account,
                                               std::vector<std::string> ids, Priority lane,
                                               MessageFormat format);

// Runs `write` on this thread while `next` is fetched on another under this thread's pass
// stop; what came is kept for the next pass when the write succeeded. With `beside`, its own
// batch and its retry are fetched on threads of their own and stored here once they came;
// while a fetch still out after kBesideGrace holds up the others (one asked with or after it
// came first; a fetch waiting its turn at the quota gate holds up nobody), the batches `more`
// names are fetched beside too, a few at once, and written here as they come. With `later` as well,
// a few such batches are written even when nothing is held up, and what is still out once the step
// has nothing more to start (or only fetches in their back-off) is left to the engine for a later
// pass (write_set_aside); meanwhile what came of those that earlier passes left is written
// here as it comes. Without ids it only writes.
Result<void> write_while_fetching(engine::SyncEngine& engine, AccountId account, AheadAsk next,
                                  const std::function<Result<void>()>& write,
                                  const Beside& beside = {});

// The page kept for exactly this ask, else one listed now. A kept page stands for a listing
// now only while the mailbox has not changed since it was asked for: same listing, query,
// token and lane, the same history id and generation, and no older than kAheadMaxAge.
kernel::provider::Result<kernel::provider::MessagePage> list_or_take(engine::SyncEngine& engine,
                                                                     AccountId account,
                                                                     MailProvider& mail,
                                                                     const PageAsk& ask);

// The search text of the listing the page kept ahead continues, when it is the page of
// `role` at `token`: a listing keeps the query it began with across its pages (its page
// tokens belong to that query), though the depth window's start moves on with the clock.
std::optional<std::optional<std::string>> kept_listing_query(
    engine::SyncEngine& engine, AccountId account, std::uint32_t role,
    const std::optional<std::string>& token);

// The page kept for this ask, else one listed now on a thread of its own while what comes
// of the fetches earlier passes left beside is written here as it comes (a listing waits its
// turn at the quota gate behind them). None when the pass was stopped first.
Result<std::optional<std::expected<kernel::provider::MessagePage, kernel::PError>>>
list_writing_aside(engine::SyncEngine& engine, AccountId account, MailProvider& mail,
                   const PageAsk& ask);

// Runs `write` on this thread while the page `next` asks for is listed on another, kept for
// the next pass when both succeeded. Without a page to ask for it only writes.
Result<void> write_while_listing(engine::SyncEngine& engine, AccountId account,
                                 std::shared_ptr<MailProvider> mail, std::optional<PageAsk> next,
                                 const std::function<Result<void>()>& write);

}  // namespace orvel::sync::phases
