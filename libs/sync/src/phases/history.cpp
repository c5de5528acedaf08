#include "history.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/sync/phases.h"
#include "orvel/sync/step_tx.h"
#include "steps/ingest_steps.h"

namespace orvel::sync::phases {
namespace {

// The step transactions create and change messages through message ingest.
const ingest::IngestSteps kHistoryIngest;

using kernel::provider::FetchFailure;
using kernel::provider::RemoteMessage;

constexpr std::string_view kHistoryLog = "orvel_sync::history";
constexpr std::string_view kDiagTarget = "orvel_diag::sync";

const std::string& id_of(const FetchedMessage& item) {
  if (const auto* message = std::get_if<RemoteMessage>(&item)) return message->id;
  return std::get<FetchFailure>(item).id;
}

// Logged outside the coroutines: g++ 12 cannot keep a braced field list in a coroutine frame.
void log_expired(AccountId account, std::uint64_t pages) {
  log::info(kDiagTarget, "history expired; reconcile",
            {{"account", account.value()}, {"pages", pages}});
}

void log_token_stuck(AccountId account) {
  log::warn(kHistoryLog, "history page token did not advance", {{"account", account.value()}});
}

// Fetches the messages a page left as stubs, batch by batch, and applies them one by one
// under the history record that reported each.
asio::awaitable<Result<void>> fetch_added(StepHost& host, AccountId account,
                                          const PendingFetches& pending) {
  std::vector<std::string> ids;
  ids.reserve(pending.size());
  for (const auto& [id, record] : pending) ids.push_back(id);
  const std::size_t size = std::max<std::uint64_t>(host.fetch_batch(account), 1);

  for (std::size_t start = 0; start < ids.size(); start += size) {
    const auto first = ids.begin() + static_cast<std::ptrdiff_t>(start);
    std::vector<std::string> chunk(
        first, first + static_cast<std::ptrdiff_t>(std::min(size, ids.size() - start)));
    ORVEL_CO_TRY(Fetched batch,
                 co_await fetch_messages(host, account, std::move(chunk), Priority::kDelta,
                                         MessageFormat::kMetadata));
    for (const FetchedMessage& item : batch.items) {
      const auto found = pending.find(id_of(item));
      const std::uint64_t record = found == pending.end() ? 0 : found->second;
      Fetched single{.generation = batch.generation, .format = batch.format};
      single.items.push_back(item);
      ORVEL_CO_TRY_VOID(host.apply_fetched(account, single, "h:" + std::to_string(record)));
    }
    // Not found, permanent and expired items were settled by the apply; the rest stop here.
    ORVEL_CO_TRY_VOID(raise_unless_struck(batch.items, /*keeps_strikes=*/false));
  }
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<bool>> delta(StepHost& host, AccountId account, std::uint64_t max_pages) {
  ORVEL_CO_TRY(auto mail, host.mail(account));
  // Every token sent in this run: a page pointing back to any of them would go round for
  // ever (or until the page cap, at a provider request per page).
  std::set<std::string> sent;
  for (std::uint64_t pages = 1;; ++pages) {
    if (pages > max_pages) {
      co_return std::unexpected(SyncError::internal(kHistoryUnterminated));
    }
    ORVEL_CO_TRY(const auto cursor,
                 host.access().read([&](SyncTx& tx) { return tx.cursor(account); }));
    if (!cursor) co_return std::unexpected(SyncError::not_found());
    if (!cursor->history_id) co_return true;
    const std::optional<std::string> token = cursor->history_page_token;
    if (token) sent.insert(*token);

    auto asking = mail->changes(*cursor->history_id, token, Priority::kDelta);
    auto page = co_await std::move(asking);
    if (!page) {
      if (!page.error().is<PError::CursorExpired>()) {
        co_return std::unexpected(SyncError::provider(std::move(page).error()));
      }
      log_expired(account, pages);
      ORVEL_CO_TRY_VOID(
          host.access().write([&](SyncTx& tx) { return expire_history(tx, account); }));
      co_return false;
    }
    const std::optional<std::string>& next_token = page->next_page_token;
    if (next_token && sent.contains(*next_token)) {
      log_token_stuck(account);
      co_return std::unexpected(SyncError::internal(kHistoryTokenStuck));
    }

    const Ts now = host.now();
    ORVEL_CO_TRY(const PendingFetches pending, host.access().write([&](SyncTx& tx) {
      return apply_history_page(tx, kHistoryIngest, account, *page, now);
    }));
    if (!pending.empty()) {
      // Kept in a named value: g++ 12 can lose a co_await temporary bound to a reference.
      auto fetched = co_await fetch_added(host, account, pending);
      if (!fetched) co_return std::unexpected(std::move(fetched).error());
    }
    if (!next_token) co_return true;
  }
}

}  // namespace orvel::sync::phases
