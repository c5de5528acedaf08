/*
 * Walks an account's sent mail one listing page per step, from a position stored in its cursor
 * row, and writes each page together with the token of the next. A step lists the page, fetches
 * metadata for the messages not yet known locally, and applies the page only when every failed
 * item has been dealt with. If fetching fails, the finished part is kept in memory under the
 * page's token, so the next step asks only for the rest. Progress totals are cached per account or
 * per query. These maps share one mutex, which is never held across a co_await.
 */
#include "orvel/sync/sent_scan.h"

#include <algorithm>
#include <limits>
#include <span>
#include <utility>
#include <variant>

#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/base/saturating.h"
#include "orvel/sync/batch_fetch.h"
#include "orvel/sync/engine_steps.h"
#include "orvel/sync/phases.h"
#include "orvel/sync/work_select.h"
#include "steps/cursor_jobs.h"
#include "steps/listing_tx.h"

namespace orvel::sync::phases {
namespace {

using engine::ActivityKind;
using kernel::provider::FetchFailure;
using kernel::provider::ListQuery;
using kernel::provider::MessagePage;

constexpr std::string_view kScanDiag = "orvel_diag::sync";

// Epoch seconds, rounded towards minus infinity; a start saturated at the oldest time
// has no negation, so the remainder decides.
std::int64_t epoch_seconds(Ts ms) { return ms / 1000 - (ms % 1000 < 0 ? 1 : 0); }

// Counts above the signed maximum are capped; a plain cast would turn them negative.
std::int64_t clamp_count(std::uint64_t n) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(
      n, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
}

SyncError provider_failure(PError error) { return SyncError::provider(std::move(error)); }

// Starts the scan's position: the first page is about to be asked for. The cursor comes
// back as written; an account erased since the step read it has none.
Result<CursorRow> start_scan(SyncTx& tx, AccountId account, Ts now) {
  ORVEL_TRY(const bool started, mark_sent_scan_started(tx, account, now));
  // The start mark and the cursor read share one transaction, so the returned row includes the
  // start just written.
  if (!started) return std::unexpected(SyncError::not_found());
  ORVEL_TRY(auto cursor, tx.cursor(account));
  if (!cursor) return std::unexpected(SyncError::not_found());
  return std::move(*cursor);
}

// Failures that asking again is not expected to change. The step counts such items as dealt with,
// so they cannot hold up the page.
bool settled_at_provider(const PError& error) {
  return error.is<PError::NotFound>() || error.is<PError::Permanent>();
}

}  // namespace

// Bounds become whole seconds rounded down: since 1999 ms and until 5000 ms give "in:sent after:1
// before:5", and -1 ms gives -1 rather than 0. The text also serves as the cache key for counted
// totals, so a changed bound leads to a new count.
std::string sent_scan_query(const CursorRow& cursor) {
  std::string query = "in:sent";
  if (cursor.sent_scan.since)
    query += " after:" + std::to_string(epoch_seconds(*cursor.sent_scan.since));
  if (cursor.sent_scan.until)
    query += " before:" + std::to_string(epoch_seconds(*cursor.sent_scan.until));
  return query;
}

// Removes the account's record and hands it to the caller, who must give it back through
// keep_record for it to survive the step.
SentScan::PageRecord SentScan::take_record(AccountId account,
                                           const std::optional<std::string>& token) {
  std::lock_guard lock(mu_);
  const auto it = records_.find(account);
  if (it == records_.end()) return PageRecord{token, {}, {}};
  PageRecord record = std::move(it->second);
  records_.erase(it);
  // A record made for another page token is discarded, since its items belong to a different page.
  if (record.token != token) return PageRecord{token, {}, {}};
  return record;
}

void SentScan::keep_record(AccountId account, PageRecord record) {
  std::lock_guard lock(mu_);
  records_.insert_or_assign(account, std::move(record));
}

// Counts by paging through the whole query. `exact` is set only when the last page was reached; a
// provider error or a repeated token returns the partial count with `exact` false instead of an
// error, because progress display must not fail the scan.
asio::awaitable<SentScan::Count> SentScan::count_matches(MailProvider& mail, std::string query) {
  Count counted;
  std::optional<std::string> token;
  while (true) {
    ListQuery listing;
    listing.q = query;
    listing.page_size = kSentCountPage;
    auto asking = mail.list_ids(std::move(listing), token, Priority::kBackground);
    auto page = co_await std::move(asking);
    if (!page) co_return counted;
    counted.count = base::sat_add(counted.count, page->messages.size());
    if (!page->next_page_token) {
      counted.exact = true;
      co_return counted;
    }
    if (page->next_page_token == token) co_return counted;
    token = std::move(page->next_page_token);
  }
}

asio::awaitable<std::optional<std::int64_t>> SentScan::total(SyncEngine& engine, AccountId account,
                                                             const CursorRow& cursor,
                                                             const MessagePage& page) {
  auto mail = engine.hub().mail(account.value());
  const SentScanState& scan = cursor.sent_scan;
  // The SENT label's total covers all sent mail, so a scan with bounds has to count its own query
  // instead.
  if (scan.since || scan.until) {
    const std::pair<AccountId, std::string> key{account, sent_scan_query(cursor)};
    // The lock covers only the lookup and is released before the count below suspends.
    std::optional<Count> known;
    {
      std::lock_guard lock(mu_);
      if (const auto it = totals_.find(key); it != totals_.end()) known = it->second;
    }
    if (!known) {
      // An empty, inexact count is stored as well when there is no mail provider. An inexact
      // result is therefore not counted again for this key, and the page's estimate is used
      // instead.
      known = Count{};
      if (mail) known = co_await count_matches(**mail, key.second);
      std::lock_guard lock(mu_);
      totals_.insert_or_assign(key, *known);
    }
    std::optional<std::uint64_t> base;
    if (known->exact) {
      base = known->count;
    } else {
      base = page.result_size_estimate;
    }
    if (!base) co_return std::nullopt;
    // The total may not fall below what has already been seen: with a count of 100, 90 scanned and
    // 25 on this page, it becomes 115.
    const std::uint64_t floor = base::sat_add(scan.scanned, page.messages.size());
    co_return clamp_count(std::max(*base, floor));
  }

  // The outer optional tells whether the label was looked up, the inner one whether the provider
  // gave a number. Keeping them apart lets a lookup without a result be cached too.
  std::optional<std::optional<std::uint64_t>> label_total;
  {
    std::lock_guard lock(mu_);
    if (const auto it = label_totals_.find(account); it != label_totals_.end()) {
      label_total = it->second;
    }
  }
  if (!label_total) {
    // Makes the outer value present with an empty inner one, which is what gets cached if the
    // lookup below fails.
    label_total.emplace();
    if (mail) {
      auto asking = (*mail)->label_total("SENT");
      auto answer = co_await std::move(asking);
      if (answer) label_total.emplace(*answer);
    }
    std::lock_guard lock(mu_);
    label_totals_.insert_or_assign(account, *label_total);
  }
  if (*label_total) co_return clamp_count(**label_total);
  if (page.result_size_estimate) co_return clamp_count(*page.result_size_estimate);
  co_return std::nullopt;
}

// Returns false when the scan is complete or stopped and true after one page was applied. An error
// leaves the stored page token where it was, so the next step asks for the same page.
asio::awaitable<Result<bool>> SentScan::step(SyncEngine& engine, AccountId account) {
  ORVEL_CO_TRY(auto found, engine.access().read([&](SyncTx& tx) { return tx.cursor(account); }));
  if (!found) co_return std::unexpected(SyncError::not_found());
  CursorRow cursor = std::move(*found);
  if (cursor.sent_scan_complete || cursor.sent_scan.stopped) co_return false;

  const engine::SyncSettings settings = engine.settings(account);
  // Only the first step writes the start; it continues with the row as written, not the one read
  // above.
  if (!cursor.sent_scan_started_at) {
    const Ts now = engine.now();
    ORVEL_CO_TRY(cursor,
                 engine.access().write([&](SyncTx& tx) { return start_scan(tx, account, now); }));
  }

  EngineSteps host(engine);
  ORVEL_CO_TRY(auto mail, host.mail(account));
  ListQuery query;
  query.q = sent_scan_query(cursor);
  query.page_size = settings.list_page_size;
  auto asking = mail->list_ids(std::move(query), cursor.sent_page_token, Priority::kBackground);
  auto listed = co_await std::move(asking);
  if (!listed) co_return std::unexpected(provider_failure(std::move(listed).error()));
  const MessagePage page = std::move(*listed);
  // Storing the same token again would repeat this page forever, so the step fails before anything
  // is fetched or written.
  if (page.next_page_token && page.next_page_token == cursor.sent_page_token) {
    co_return std::unexpected(SyncError::internal(kSentTokenStuck));
  }

  const std::optional<std::int64_t> progress_total = co_await total(engine, account, cursor, page);
  // Shows the count before this page; it is raised only after the page has been written.
  engine.activity_set(account, ActivityKind::kSentScan, clamp_count(cursor.sent_scan.scanned),
                      progress_total);
  ORVEL_CO_TRY(auto unseen, engine.access().read([&](SyncTx& tx) {
    return unseen_sent_ids(tx, account, page.messages);
  }));
  PageRecord record = take_record(account, cursor.sent_page_token);
  // An earlier attempt at this page already fetched or settled these ids, and the messages it
  // fetched are waiting in `record.items`.
  std::erase_if(unseen, [&](const std::string& id) { return record.dealt_with.contains(id); });

  const std::size_t batch_size = settings.batch_size();
  for (std::size_t at = 0; at < unseen.size(); at += batch_size) {
    const auto end =
        unseen.begin() + static_cast<std::ptrdiff_t>(std::min(unseen.size(), at + batch_size));
    std::vector<std::string> ids(unseen.begin() + static_cast<std::ptrdiff_t>(at), end);
    auto fetching = fetch_isolating(host, account, std::move(ids), Priority::kBackground,
                                    MessageFormat::kMetadata);
    auto fetched = co_await std::move(fetching);
    if (!fetched) {
      // Keeps the batches fetched so far; without this the next step would fetch them all again.
      keep_record(account, std::move(record));
      co_return std::unexpected(std::move(fetched).error());
    }
    // Strikes are worked out while the batch is whole, before the loop below moves its messages
    // out.
    const std::vector<std::string> struck = host.item_strikes(account, *fetched, fetched->failed);
    for (auto& item : fetched->items) {
      if (auto* message = std::get_if<RemoteMessage>(&item)) {
        // The id is copied before the message is moved into the record.
        record.dealt_with.insert(message->id);
        record.items.push_back(std::move(*message));
        continue;
      }
      const auto& failure = std::get<FetchFailure>(item);
      // A failed item is closed either by a final provider answer or by having been struck; others
      // stay open and are judged after the loop.
      if (settled_at_provider(failure.error) ||
          std::find(struck.begin(), struck.end(), failure.id) != struck.end()) {
        record.dealt_with.insert(failure.id);
      }
    }
    // Transient item failures are the page's own to judge (below), struck or not.
    if (auto raised = raise_unless_struck(fetched->items, /*keeps_strikes=*/true); !raised) {
      keep_record(account, std::move(record));
      co_return std::unexpected(std::move(raised).error());
    }
    // Any failure still open stops the page here. Applying it would advance the token past a
    // message that was neither stored nor settled.
    const bool open_failure =
        std::any_of(fetched->items.begin(), fetched->items.end(), [&](const FetchedMessage& item) {
          const auto* failure = std::get_if<FetchFailure>(&item);
          return failure != nullptr && !record.dealt_with.contains(failure->id);
        });
    if (open_failure) {
      keep_record(account, std::move(record));
      co_return std::unexpected(provider_failure(PError::transient(std::string(kSentItemFailed))));
    }
  }

  // Items an older page left behind are not this page's.
  std::set<std::string> on_page;
  for (const auto& entry : page.messages) on_page.insert(entry.id);
  std::erase_if(record.items, [&](const RemoteMessage& m) { return !on_page.contains(m.id); });
  // A view into `page`, which lives until the end of the step and so outlasts the write that uses
  // it.
  std::optional<std::string_view> next;
  if (page.next_page_token) next = *page.next_page_token;
  // The page is prepared before the write begins, which keeps that work out of the transaction.
  const SentPage prepared = prepare_sent_page(record.items);
  ORVEL_CO_TRY(const std::uint64_t scanned, engine.access().write([&](SyncTx& tx) {
    // The scanned count grows by the whole listed page, not just by the messages fetched: a page
    // of 50 with 3 unseen adds 50.
    return apply_sent_page(tx, account, prepared, page.messages, page.messages.size(), next);
  }));
  engine.activity_set(account, ActivityKind::kSentScan, clamp_count(scanned), progress_total);
  // A page without a next token is the last one. The step still returns true; a later step finds
  // the scan complete and returns false.
  if (!next) engine.phase_done(account, ActivityKind::kSentScan);
  co_return true;
}

}  // namespace orvel::sync::phases
