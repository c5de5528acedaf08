// Remote search and remote listing: what to ask Gmail for, one page of message ids from
// it, those messages stored as metadata through the ingest service, and the thread rows of
// the conversations that hold them.
#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "../db.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_space.h"
#include "orvel/core/search.h"
#include "orvel/query/ops.h"
#include "orvel/query/remote.h"
#include "orvel/query/rows.h"
#include "remote_common.h"

namespace orvel::query {

// The description is built on the first call and kept for the rest of the run, so the returned
// reference stays valid. Only the token is marked optional, as a last page has none.
ORVEL_CONTRACT_TYPE(RemoteThreadPage) {
  using P = RemoteThreadPage;
  static const contract::TypeInfo info =
      contract::RecordBuilder<P>("RemoteThreadPage")
          .field("rows", &P::rows)
          .field("nextPageToken", &P::next_page_token, contract::Presence::kOptional)
          .field("failed", &P::failed)
          .describe(
              "One Gmail page as thread rows, and how many of its messages failed to "
              "store.")
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(HistoryLoadResult) {
  using H = HistoryLoadResult;
  static const contract::TypeInfo info =
      contract::RecordBuilder<H>("HistoryLoadResult")
          .field("fetched", &H::fetched)
          .field("failed", &H::failed)
          .describe("Older messages of a conversation stored, and those that failed.")
          .build();
  return info;
}

namespace remote {

// Named, not file-local: coroutine frames hold these.
namespace detail {

struct AccountFacts {
  std::string address;
  // Empty when the column is null. `offline_cutoff` then gives no cutoff, and `list_query` has
  // nothing to ask for the All and Pinned lists.
  std::optional<std::int64_t> sync_depth_months;
};

// A missing account is a success holding an empty optional, distinct from a failed read. The
// lambda lets the early returns of ORVEL_TRY carry a store error, which `db::mapped` turns into an
// API result in one place.
ApiResult<std::optional<AccountFacts>> account_facts(const store::Connection& conn,
                                                     contract::ids::AccountId account) {
  auto read = [&]() -> db::StoreResult<std::optional<AccountFacts>> {
    ORVEL_TRY(auto st, conn.prepare_cached(
                           "SELECT address, sync_depth_months FROM v_account WHERE id = ?1"));
    ORVEL_TRY_VOID(st.bind(1, account.value()));
    ORVEL_TRY(bool row, st.step());
    if (!row) return std::optional<AccountFacts>{};
    return AccountFacts{st.column_text(0), db::opt_int(st, 1)};
  }();
  return db::mapped(std::move(read));
}

}  // namespace detail

namespace {

using contract::error::ErrorCode;
using contract::ids::AccountId;

constexpr std::string_view kLogTarget = "orvel_query::remote";

// `fetch_list` answers this both for an account that is gone and for one the caller may not see,
// so the two look alike from outside.
ApiError account_not_found() { return ApiError(ErrorCode::kNotFound, "account not found"); }
ApiError empty_query() { return ApiError(ErrorCode::kValidationFailed, "empty query"); }

bool blank_text(std::string_view text) { return base::trim_unicode_space(text).empty(); }

// Turns milliseconds into the whole seconds that Gmail's `before:` accepts. The division rounds
// down, so one is added to keep messages from the cutoff's own second in the list: a cutoff of
// 1500 gives `before:2`, and 0 gives `before:1`.
std::string before_query(std::int64_t cutoff) {
  return "before:" + std::to_string(cutoff / 1000 + 1);
}

RemoteThreadPage empty_page() { return RemoteThreadPage{}; }

// The ids of the page's first `keep` references, in Gmail's order.
std::vector<std::string> first_ids(const kernel::provider::MessagePage& page, std::size_t keep) {
  std::vector<std::string> ids;
  for (const auto& ref : page.messages) {
    if (ids.size() == keep) break;
    ids.push_back(ref.id);
  }
  return ids;
}

// Stores the page's messages and reads back their conversations' rows.
asio::awaitable<ApiResult<RemoteThreadPage>> ingest_page(detail::RemoteServices services,
                                                         kernel::Ctx ctx, kernel::Caller caller,
                                                         AccountId account,
                                                         std::vector<std::string> ids,
                                                         std::optional<std::string> next_token,
                                                         std::string_view log_message) {
  // The coroutine suspends before `log_message` is used, and a view does not own its text, so
  // callers must pass something that lasts; both pass a literal.
  RemoteThreadPage out;
  out.next_page_token = std::move(next_token);
  // The token is already in `out`, so a page without ids can still lead on to the next one.
  if (ids.empty()) co_return out;
  auto ensuring = services.ingest->ensure_hydrated(caller, account, std::move(ids),
                                                   kernel::provider::MessageFormat::kMetadata,
                                                   kernel::provider::Priority::kInteractive);
  auto items = co_await std::move(ensuring);
  if (!items) co_return std::unexpected(std::move(items.error()));
  std::vector<std::int64_t> hits;
  // A message that failed by itself is counted, not treated as an error of the page: five items
  // with one failure give four hits and `failed` 1.
  for (const auto& item : *items) {
    if (const auto* id = std::get_if<contract::ids::MessageId>(&item)) {
      hits.push_back(id->value());
    } else {
      ++out.failed;
    }
  }
  log::info(kLogTarget, log_message,
            {{"account", account.value()},
             {"hits", static_cast<std::int64_t>(hits.size())},
             {"failed", static_cast<std::int64_t>(out.failed)}});
  const auto scope = sql::scoped(caller, std::vector<AccountId>{account});
  const auto zone = ops::zone_of(ctx.clock());
  const std::int64_t now = ctx.clock().now();
  // `hits` is moved into the lambda, so its size has to be logged before this point. Scope, zone
  // and time are captured by value, which leaves the read with no reference to these locals.
  auto reading = ops::read<std::vector<contract::types::query::ThreadRow>>(
      services.query->db(),
      [scope, zone, now, hits = std::move(hits)](const store::Connection& conn)
          -> ApiResult<std::vector<contract::types::query::ThreadRow>> {
        ORVEL_TRY(auto conversations_found, conversations(conn, scope, hits));
        return rows::rows_for(conn, conversations_found, scope, false, zone, now);
      });
  auto rows = co_await std::move(reading);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  out.rows = std::move(*rows);
  co_return out;
}

// The account's address and offline window; NOT_FOUND "account not found" when it is gone.
asio::awaitable<ApiResult<detail::AccountFacts>> read_account(const QueryService& service,
                                                              AccountId account) {
  auto reading = ops::read<std::optional<detail::AccountFacts>>(
      service.db(),
      [account](const store::Connection& conn) { return detail::account_facts(conn, account); });
  auto facts = co_await std::move(reading);
  if (!facts) co_return std::unexpected(std::move(facts.error()));
  auto& found = *facts;
  if (!found) co_return std::unexpected(account_not_found());
  co_return std::move(*found);
}

}  // namespace

// An error means that the text has no Gmail form. An empty optional means that it names accounts
// and this is not one of them, which `fetch` and `fetch_list` answer with an empty page.
ApiResult<std::optional<std::string>> gmail_query(std::string_view text, std::string_view address) {
  const auto parsed = core::search::parse(text);
  const auto translated = core::search::remote_query(parsed.tree);
  if (!translated) {
    return std::unexpected(
        ApiError(ErrorCode::kValidationFailed, "query cannot be searched in Gmail"));
  }
  if (!translated->accounts.empty()) {
    // A term may match any part of the address, without regard to case, and one match is enough:
    // `WORK` picks a mailbox that begins with `work`.
    const std::string mailbox = base::unicode_lower(address, base::IllFormedUtf8::kKeep);
    const bool named = std::any_of(
        translated->accounts.begin(), translated->accounts.end(), [&](const std::string& value) {
          return mailbox.find(base::unicode_lower(value, base::IllFormedUtf8::kKeep)) !=
                 std::string::npos;
        });
    if (!named) return std::optional<std::string>{};
  }
  return translated->query;
}

// Errors and an empty optional are told apart as in `gmail_query`. All and Pinned look for mail
// older than the cutoff and ignore `text`; Search uses `text` and ignores the cutoff.
ApiResult<std::optional<ListQuery>> list_query(RemoteList list,
                                               const std::optional<std::string>& text,
                                               std::string_view address,
                                               std::optional<std::int64_t> cutoff) {
  ListQuery query;
  switch (list) {
    case RemoteList::kAll:
      if (!cutoff) return std::optional<ListQuery>{};
      query.q = before_query(*cutoff);
      query.page_size = kListPage;
      return query;
    case RemoteList::kPinned:
      if (!cutoff) return std::optional<ListQuery>{};
      query.label_id = "STARRED";
      query.q = before_query(*cutoff);
      query.page_size = kPinnedPage;
      return query;
    case RemoteList::kSearch:
      break;
  }
  if (!text || blank_text(*text)) return std::unexpected(empty_query());
  ORVEL_TRY(auto gmail, gmail_query(*text, address));
  if (!gmail) return std::optional<ListQuery>{};
  query.q = std::move(*gmail);
  query.page_size = kSearchPage;
  return query;
}

// Gives the time in milliseconds where the offline window begins. A depth of 0 gives `now`, and no
// depth gives no cutoff.
std::optional<std::int64_t> offline_cutoff(std::optional<std::int64_t> months, std::int64_t now) {
  if (!months) return std::nullopt;
  // A depth of billions of months reaches back past any 64-bit time: it keeps everything
  // offline, so the cutoff is the epoch rather than a wrapped-around date.
  std::int64_t back = 0;
  std::int64_t cutoff = 0;
  // The subtraction runs only if the product fitted, so `back` is valid by then. On overflow the
  // sign of the depth decides: a huge positive one gives 0, a huge negative one the largest time.
  if (__builtin_mul_overflow(*months, kMonthMs, &back) ||
      __builtin_sub_overflow(now, back, &cutoff)) {
    return *months > 0 ? 0 : std::numeric_limits<std::int64_t>::max();
  }
  // A window that starts before the epoch is cut to it: with `now` 1000 and `back` 5000, -4000
  // becomes 0.
  return std::max<std::int64_t>(0, cutoff);
}

// Gives each conversation once, in the order of the first message that led to it: messages 5, 6, 7
// in conversations 20, 10, 20 give 20, 10. Deleted messages and those outside the filter are
// skipped without an error.
ApiResult<std::vector<std::int64_t>> conversations(const store::Connection& conn,
                                                   const store::AccountFilter& filter,
                                                   std::span<const std::int64_t> messages) {
  auto found = [&]() -> db::StoreResult<std::vector<std::int64_t>> {
    std::vector<std::int64_t> out;
    ORVEL_TRY(auto st, conn.prepare_cached(
                           "SELECT conversation_id FROM v_message WHERE id = ?1 AND deleted_at IS "
                           "NULL AND " +
                           filter.clause("account_id")));
    for (std::int64_t message : messages) {
      // One statement serves all the ids, and SQLite refuses a new binding until the statement
      // stepped for the previous id is reset.
      st.reset();
      ORVEL_TRY_VOID(st.bind(1, message));
      ORVEL_TRY(bool row, st.step());
      if (!row) continue;
      const std::int64_t conversation = st.column_int64(0);
      if (std::find(out.begin(), out.end(), conversation) == out.end()) out.push_back(conversation);
    }
    return out;
  }();
  return db::mapped(std::move(found));
}

asio::awaitable<ApiResult<RemoteThreadPage>> fetch_list(kernel::Ctx ctx, kernel::Caller caller,
                                                        ListRemoteInput input,
                                                        kernel::FrameSender frames) {
  auto services = detail::remote_services(ctx);
  if (!services) co_return std::unexpected(std::move(services.error()));
  const AccountId account = input.account_id;
  // Comes first so that no account row is read for an account outside the caller's view.
  if (!detail::caller_sees(caller, account)) co_return std::unexpected(account_not_found());
  auto reading = read_account(*services->query, account);
  auto facts = co_await std::move(reading);
  if (!facts) co_return std::unexpected(std::move(facts.error()));
  const auto cutoff = offline_cutoff(facts->sync_depth_months, ctx.clock().now());
  auto query = list_query(input.list, input.query, facts->address, cutoff);
  if (!query) co_return std::unexpected(std::move(query.error()));
  const auto& asked = *query;
  if (!asked) co_return empty_page();
  // Repeated because the account read suspended the coroutine; nothing has been asked of Gmail yet
  // at this point.
  if (!detail::caller_sees(caller, account)) co_return std::unexpected(account_not_found());

  auto provider = services->hub->mail(account.value());
  if (!provider) co_return std::unexpected(std::move(provider.error()));
  const std::size_t keep = asked->page_size.value_or(kListPage);
  auto listing =
      (*provider)->list_ids(*asked, input.page_token, kernel::provider::Priority::kInteractive);
  auto page = co_await std::move(listing);
  // A listing stopped while Gmail answered reports nothing listed.
  auto cancellation = co_await asio::this_coro::cancellation_state;
  // Tested ahead of `page`, so a cancelled call answers kCancelled even when the provider also
  // returned an error, and it neither sends the frame nor stores anything.
  if (cancellation.cancelled() != asio::cancellation_type::none) {
    co_return std::unexpected(ApiError(ErrorCode::kCancelled, "cancelled"));
  }
  if (!page) co_return std::unexpected(kernel::to_api_error(page.error()));
  std::vector<std::string> ids = first_ids(*page, keep);
  // The frame carries the number of ids, not the ids, and must be built before they are moved on.
  // It goes out before storing starts, so the size of the page can be known early; a failed send
  // does not stop the listing.
  nlohmann::json listed = {{"type", "listed"}, {"ids", ids.size()}};
  (void)frames.send(kernel::FrameMsg{kernel::share_json(std::move(listed)), 1});
  auto storing = ingest_page(std::move(*services), ctx, caller, account, std::move(ids),
                             std::move(page->next_page_token), "remote list page ingested");
  co_return co_await std::move(storing);
}

// Takes a shorter path than `fetch_list`: the text alone decides what is asked, with no offline
// cutoff, and no frame is sent.
asio::awaitable<ApiResult<RemoteThreadPage>> fetch(kernel::Ctx ctx, kernel::Caller caller,
                                                   SearchRemoteInput input) {
  auto services = detail::remote_services(ctx);
  if (!services) co_return std::unexpected(std::move(services.error()));
  const AccountId account = input.account_id;
  auto reading = read_account(*services->query, account);
  auto facts = co_await std::move(reading);
  if (!facts) co_return std::unexpected(std::move(facts.error()));
  auto gmail = gmail_query(input.query, facts->address);
  if (!gmail) co_return std::unexpected(std::move(gmail.error()));
  const auto& searched = *gmail;
  if (!searched) co_return empty_page();
  if (!detail::caller_sees(caller, account)) co_return std::unexpected(account_not_found());
  // Looks at the translated text, so a query that leaves nothing to send ends as an error instead
  // of a search without terms.
  if (blank_text(*searched)) co_return std::unexpected(empty_query());

  auto provider = services->hub->mail(account.value());
  if (!provider) co_return std::unexpected(std::move(provider.error()));
  auto searching = (*provider)->search_remote(*searched, input.page_token);
  auto page = co_await std::move(searching);
  if (!page) co_return std::unexpected(kernel::to_api_error(page.error()));
  // `search_remote` is given no page size, so the limit is applied to its reply.
  std::vector<std::string> ids = first_ids(*page, kSearchPage);
  auto storing = ingest_page(std::move(*services), ctx, caller, account, std::move(ids),
                             std::move(page->next_page_token), "remote search page ingested");
  co_return co_await std::move(storing);
}

}  // namespace remote
}  // namespace orvel::query
