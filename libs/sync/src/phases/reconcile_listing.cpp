// The listings of a reconciliation, and the second look before a "not found" may delete.
#include <utility>
#include <variant>

#include "orvel/base/expected.h"
#include "orvel/sync/engine.h"
#include "orvel/sync/phase_machine.h"
#include "orvel/sync/reconcile.h"

namespace orvel::sync::reconcile {
namespace {

using kernel::provider::FetchedMessage;
using kernel::provider::FetchFailure;
using kernel::provider::ListQuery;
using kernel::provider::Priority;
using kernel::provider::RemoteMessage;

// Holds only for a per-item failure of the NotFound kind; fetched messages and other failures give
// false.
bool not_found(const FetchedMessage& item) {
  const auto* failure = std::get_if<FetchFailure>(&item);
  return failure && failure->error.is<PError::NotFound>();
}

}  // namespace

// Returns either the complete listing or an error, never the pages gathered so far. The
// reconciliation treats a missing id as a reason to verify or drop a row, so a short list would
// mislead it. Duplicates are kept; callers remove them.
asio::awaitable<Result<std::vector<MessageRef>>> list_remote_ids(SyncEngine& engine,
                                                                 AccountId account,
                                                                 std::optional<std::string> label,
                                                                 std::optional<std::string> query) {
  phases::EngineSteps host(engine);
  ORVEL_CO_TRY(auto mail, host.mail(account));
  const std::uint32_t page_size = engine.settings(account).list_page_size;
  std::vector<MessageRef> out;
  std::optional<std::string> token;
  // The cap ends listings whose tokens keep changing without finishing, such as a cycle A, B, A, B
  // that the repeat check below cannot see.
  for (std::uint64_t pages = 0; pages < kMaxListingPages; ++pages) {
    ListQuery ask{
        .label_id = label, .q = query, .include_spam_trash = true, .page_size = page_size};
    auto asking = mail->list_ids(std::move(ask), token, Priority::kBackground);
    auto page = co_await std::move(asking);
    if (!page) co_return std::unexpected(SyncError::provider(std::move(page).error()));
    // Being handed back the token just used would fetch the same page again. On the first page
    // `token` is empty, so the check cannot fire.
    if (page->next_page_token && page->next_page_token == token) {
      co_return std::unexpected(SyncError::internal(kListingTokenStuck));
    }
    out.insert(out.end(), std::make_move_iterator(page->messages.begin()),
               std::make_move_iterator(page->messages.end()));
    if (!page->next_page_token) co_return out;
    token = std::move(page->next_page_token);
  }
  co_return std::unexpected(SyncError::internal(kListingUnterminated));
}

// Asks again, one message at a time, for each item reported as not found. Other items pass through
// untouched, and the batch keeps its order and size.
asio::awaitable<Result<phases::Fetched>> confirm_gone(phases::StepHost& host, AccountId account,
                                                      phases::Fetched batch, Priority lane) {
  for (FetchedMessage& item : batch.items) {
    if (!not_found(item)) continue;
    std::vector<std::string> one(1, std::get<FetchFailure>(item).id);
    ORVEL_CO_TRY(phases::Fetched again, co_await phases::fetch_messages(
                                            host, account, std::move(one), lane, batch.format));
    // A second look under another generation settles nothing: the reconcile that raised it
    // verifies the message itself.
    const bool settled = again.generation == batch.generation && again.items.size() == 1 &&
                         (not_found(again.items.front()) ||
                          std::holds_alternative<RemoteMessage>(again.items.front()));
    // One open question fails the whole batch as transient, so no caller acts on an unconfirmed
    // not found.
    if (!settled) {
      co_return std::unexpected(
          SyncError::provider(PError::transient(std::string(kGoneUnconfirmed))));
    }
    // The second answer replaces the first, so a message that has turned up again continues as an
    // ordinary fetched item.
    item = std::move(again.items.front());
  }
  co_return batch;
}

asio::awaitable<Result<bool>> reconcile_step(SyncEngine& engine, AccountId account) {
  // The summary is discarded here; the step reports only success or the error.
  ORVEL_CO_TRY_VOID(co_await reconcile_report(engine, account));
  co_return true;
}

}  // namespace orvel::sync::reconcile
