// One reconciliation: list, compare, apply in chunks, then back to the metadata phase.
#include "orvel/sync/reconcile.h"

#include <algorithm>
#include <map>
#include <set>
#include <span>
#include <utility>

#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/sync/account_write.h"
#include "orvel/sync/engine.h"
#include "orvel/sync/engine_steps.h"
#include "orvel/sync/phase_steps.h"
#include "orvel/sync/phases.h"
#include "orvel/sync/work_select.h"
#include "steps/ingest_steps.h"
#include "steps/listing_tx.h"

namespace orvel::sync::reconcile {
namespace {

using kernel::provider::ListQuery;
using kernel::provider::Priority;
using phases::kReconcileChunk;
using phases::ListedEntry;

// The chunked writes create and mark messages through message ingest.
const ingest::IngestSteps kReconcileIngest;

// The account's sync depth as a window start and the listings' search text.
struct DepthWindow {
  // Empty when the account has no depth limit; the query is then empty too, and the listings cover
  // the whole mailbox.
  std::optional<Ts> start;
  std::optional<std::string> query;
};

// The distinct listed messages in first-listed order, found by provider id.
struct ListedSet {
  std::vector<ListedEntry> entries;
  // Maps a provider id to its position in `entries`. Positions stay valid because entries are only
  // appended, never removed or reordered.
  std::map<std::string, std::size_t, std::less<>> index;

  // A repeated id keeps its first entry and thread. The index copies the id before the entry takes
  // it by move; the other order would index a moved-from string. Labels start empty and are filled
  // by add_label.
  void add(MessageRef ref) {
    if (index.contains(ref.id)) return;
    index.emplace(ref.id, entries.size());
    entries.push_back({std::move(ref.id), std::move(ref.thread_id), {}});
  }
  void add_label(std::string_view id, const std::string& label) {
    const auto it = index.find(id);
    // A label listing can name a message the main listing did not show, for example one that
    // arrived between the two. It is ignored here, so labels never create entries.
    if (it == index.end()) return;
    auto& labels = entries[it->second].label_ids;
    if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(label);
  }
};

std::set<std::string> ids_of(const std::vector<MessageRef>& refs) {
  std::set<std::string> out;
  for (const MessageRef& ref : refs) out.insert(ref.id);
  return out;
}

// Both from one read, so the listings and the compare agree on the window.
Result<DepthWindow> depth_window(SyncEngine& engine, AccountId account, Ts now) {
  ORVEL_TRY(const std::optional<Ts> start, phases::depth_start(engine, account, now));
  // An empty DepthWindow switches off every window rule further down: no search text, no drops, no
  // rows counted as outside.
  if (!start) return DepthWindow{};
  return DepthWindow{start, phases::depth_search(*start)};
}

// Runs `write` over `items` in chunks, each its own background write; the summed counts.
template <class T, class F>
Result<std::uint64_t> in_chunks(SyncEngine& engine, std::span<const T> items, F&& write) {
  // An empty span returns 0 without opening a write. The first failing chunk ends the loop with
  // its error, and the chunks after it are not attempted.
  std::uint64_t total = 0;
  for (std::size_t at = 0; at < items.size(); at += kReconcileChunk) {
    // The last chunk may be short: if the chunk size were 100, 250 items would be written as 100,
    // 100 and 50.
    const auto chunk = items.subspan(at, std::min(kReconcileChunk, items.size() - at));
    ORVEL_TRY(const std::uint64_t n,
              engine.access().write_background([&](SyncTx& tx) { return write(tx, chunk); }));
    total += n;
  }
  return total;
}

// Local rows the listing did not show: never-fetched stubs that nothing keeps are dropped,
// rows older than the window are left, the rest are verified.
struct Unlisted {
  std::vector<MessageId> verify;
  std::vector<MessageId> drop;
  std::uint64_t outside = 0;
};

Unlisted sort_unlisted(std::vector<MessageWindowEntry> local, const ListedSet& listed,
                       const DepthWindow& window, const TrimProtection& kept,
                       const std::set<std::int64_t>& starred_threads) {
  // `local` is a copy owned by this function, so it can be sorted in place. Sorting by id gives
  // both result lists, and so the chunks cut from them, ascending id order.
  std::sort(local.begin(), local.end(),
            [](const auto& a, const auto& b) { return a.id.value() < b.id.value(); });
  Unlisted out;
  for (const MessageWindowEntry& row : local) {
    // Tombstoned rows and rows the listing showed need no decision here.
    if (row.tombstoned || listed.index.contains(row.remote_id)) continue;
    // A zero time on an unfetched body means the date is unknown, not that the message is old.
    // Without this test such a row would compare as older than a positive window start and be
    // counted as outside.
    const bool never_fetched = row.internal_at == 0 && (row.body_state == BodyState::kStub ||
                                                        row.body_state == BodyState::kFailed);
    if (window.start && never_fetched) {
      // A never-fetched row that trim protection or a starred conversation keeps is left as it is:
      // neither dropped, verified nor counted.
      if (!kept.keeps(row.id, row.conversation_id) &&
          !starred_threads.contains(row.conversation_id.value())) {
        out.drop.push_back(row.id);
      }
    } else if (window.start && row.internal_at < *window.start) {
      // The comparison is strict: with a window start of 1000, a row at 999 is outside, while one
      // at exactly 1000 should have been listed and goes to verify.
      ++out.outside;
    } else {
      // Without a window every remaining row lands here, never-fetched ones included, so nothing
      // is dropped on the listing's word alone.
      out.verify.push_back(row.id);
    }
  }
  return out;
}

// Logged outside the coroutine: g++ 12 cannot keep a braced field list in a coroutine frame.
void log_done(AccountId account, const ReconcileSummary& s) {
  log::info("orvel_diag::sync", "reconcile done",
            {{"account", account.value()},
             {"expired", s.expired},
             {"listed", s.listed},
             {"unknown", s.unknown},
             {"verify", s.verify},
             {"dropped", s.dropped},
             {"outside", s.outside},
             {"trash", s.trash}});
}

// After an expired history every label's members are listed, so each listed message
// carries its whole label set.
asio::awaitable<Result<void>> list_label_members(SyncEngine& engine, AccountId account,
                                                 const DepthWindow& window,
                                                 const std::set<std::string>& trash,
                                                 ListedSet& listed) {
  ORVEL_CO_TRY(const auto labels,
               engine.access().read([&](SyncTx& tx) { return phases::read_labels(tx, account); }));
  for (const LabelRow& label : labels) {
    // The caller has already listed the trash under the same query, so that set is reused instead
    // of asking the provider again.
    if (label.remote_id == "TRASH") {
      for (const std::string& id : trash) listed.add_label(id, label.remote_id);
      continue;
    }
    // The same window query as the main listing bounds each label's members. One failed label
    // listing fails the whole call, so a partly filled label set is never passed on as complete.
    ORVEL_CO_TRY(const auto members,
                 co_await list_remote_ids(engine, account, label.remote_id, window.query));
    for (const MessageRef& ref : members) listed.add_label(ref.id, label.remote_id);
  }
  co_return Result<void>{};
}

// One page of starred mail, which stays even outside the window.
asio::awaitable<Result<std::set<std::string>>> starred_page(SyncEngine& engine, AccountId account) {
  phases::EngineSteps host(engine);
  ORVEL_CO_TRY(auto mail, host.mail(account));
  // No window query is set, because starred mail counts whatever its age.
  ListQuery ask{.label_id = "STARRED", .page_size = kStarredPage};
  auto asking = mail->list_ids(std::move(ask), std::nullopt, Priority::kBackground);
  auto page = co_await std::move(asking);
  if (!page) co_return std::unexpected(SyncError::provider(std::move(page).error()));
  co_return ids_of(page->messages);
}

}  // namespace

// Runs in a fixed order: enter the phase, snapshot local rows, read the profile, refresh labels,
// list the provider, then write. All listings finish before the first chunk is applied, so a
// listing failure returns before any message is created, marked or deleted by the chunks.
asio::awaitable<Result<ReconcileSummary>> reconcile_report(SyncEngine& engine, AccountId account) {
  ReconcileSummary summary;
  ORVEL_CO_TRY(summary.expired, engine.access().write([&](SyncTx& tx) {
    return phases::enter_reconcile(tx, account);
  }));
  ORVEL_CO_TRY(const DepthWindow window, depth_window(engine, account, engine.now()));
  // The local snapshot is taken before the listings. A row created locally while they run is not
  // in it, and so cannot be mistaken for one the provider no longer lists.
  ORVEL_CO_TRY(auto local, engine.access().read([&](SyncTx& tx) {
    return phases::read_message_window(tx, account);
  }));

  phases::EngineSteps host(engine);
  ORVEL_CO_TRY(auto mail, host.mail(account));
  // The history id is read before any listing. Changes that happen during the listings are then
  // later than this id, so adopting it does not skip them.
  auto asking = mail->profile(Priority::kDelta);
  auto profile = co_await std::move(asking);
  if (!profile) co_return std::unexpected(SyncError::provider(std::move(profile).error()));
  const std::uint64_t seen_at = phases::parse_cursor(profile->history_id);
  // list_label_members walks the locally stored labels, so they have to be brought up to date
  // first.
  ORVEL_CO_TRY_VOID(co_await labels::refresh(engine, account));

  ListedSet listed;
  ORVEL_CO_TRY(auto everything,
               co_await list_remote_ids(engine, account, std::nullopt, window.query));
  for (MessageRef& ref : everything) listed.add(std::move(ref));
  summary.listed = listed.entries.size();
  // The main listing already includes trashed messages; this second one tells which of them are in
  // the trash.
  ORVEL_CO_TRY(const auto trash_refs,
               co_await list_remote_ids(engine, account, "TRASH", window.query));
  const std::set<std::string> trash = ids_of(trash_refs);
  if (summary.expired) {
    ORVEL_CO_TRY_VOID(co_await list_label_members(engine, account, window, trash, listed));
  }
  std::set<std::string> starred;
  // Starred ids only guard rows against being dropped, and drops happen only with a window.
  if (window.start) {
    ORVEL_CO_TRY(starred, co_await starred_page(engine, account));
  }

  // Only the expired path ran list_label_members. Otherwise the entries' label lists are empty
  // because nobody asked, and must not be taken for messages without labels.
  const bool labels_known = summary.expired;
  ORVEL_CO_TRY_VOID(in_chunks<ListedEntry>(
      engine, listed.entries,
      [&](SyncTx& tx, std::span<const ListedEntry> chunk) -> Result<std::uint64_t> {
        ORVEL_TRY(const auto counts,
                  phases::apply_listing_chunk(tx, kReconcileIngest, account, chunk, labels_known,
                                              trash, seen_at));
        // The three counts go straight into the summary, so the chunk reports 0 and the sum from
        // in_chunks is not used.
        summary.verify += counts.newly_stale;
        summary.unknown += counts.stubs;
        summary.trash += counts.skipped;
        return std::uint64_t{0};
      }));

  TrimProtection kept;
  std::set<std::int64_t> starred_threads;
  if (window.start) {
    ORVEL_CO_TRY(kept, engine.access().read([&](SyncTx& tx) {
      return phases::read_trim_protection(tx, account, *window.start);
    }));
    // The provider names starred messages, while protection works per conversation, so the ids are
    // translated through the local rows. One starred message protects its whole conversation. This
    // has to run before `local` is moved away below.
    for (const MessageWindowEntry& row : local) {
      if (starred.contains(row.remote_id)) starred_threads.insert(row.conversation_id.value());
    }
  }
  const Unlisted unlisted = sort_unlisted(std::move(local), listed, window, kept, starred_threads);
  summary.outside = unlisted.outside;
  // Unlisted rows inside the window are marked stale rather than deleted; absence from a listing
  // is not proof that the message is gone.
  ORVEL_CO_TRY(const std::uint64_t marked,
               in_chunks<MessageId>(engine, unlisted.verify,
                                    [](SyncTx& tx, std::span<const MessageId> chunk) {
                                      return phases::mark_labels_stale(tx, chunk);
                                    }));
  summary.verify += marked;
  ORVEL_CO_TRY(
      summary.dropped,
      in_chunks<MessageId>(engine, unlisted.drop, [](SyncTx& tx, std::span<const MessageId> chunk) {
        return phases::delete_local_messages(tx, chunk);
      }));

  // The history id read at the start is adopted only after an expired history; otherwise the
  // finish write is given none.
  std::optional<std::string> adopt;
  if (summary.expired) adopt = profile->history_id;
  const Ts now = engine.now();
  // The finish comes last on purpose. Any earlier error returns before it, so an incomplete
  // reconciliation neither records its end nor adopts a history id.
  ORVEL_CO_TRY_VOID(engine.access().write(
      [&](SyncTx& tx) { return engine::write_reconcile_finish(tx, account, now, adopt); }));
  // The engine is told only once the write that carries the adopted id has succeeded.
  if (adopt) engine.history_adopted(account);
  log_done(account, summary);
  co_return summary;
}

}  // namespace orvel::sync::reconcile
