// The older history of one conversation: the messages Gmail has in the conversation's
// thread and this device lacks, stored as metadata in chunks on the background lane. A
// load that ends without real failures is marked, and is not repeated while the
// conversation's number of live messages stands; a failed one holds back for ten minutes.
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "../db.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/query/ops.h"
#include "orvel/query/remote.h"
#include "orvel/query/threads.h"
#include "remote_common.h"

namespace orvel::query::remote {

// Named, not file-local: the coroutine frame holds it.
namespace detail {

// What the first read brings back for load_history. An empty conversation means the thread id has
// no row under the caller's account filter, and checked says nothing about that, so it has to be
// tested on its own.
struct HistoryFacts {
  bool checked = false;
  std::optional<std::pair<contract::ids::AccountId, std::string>>
      conversation;  // account and Gmail thread
};

// Both lookups run on the one connection passed in. The inner lambda exists so that the
// statement's store errors can leave through ORVEL_TRY as a StoreResult; db::mapped then turns
// that result into the ApiResult this function returns.
ApiResult<HistoryFacts> history_facts(const store::Connection& conn,
                                      const store::AccountFilter& filter,
                                      contract::ids::ThreadId thread) {
  HistoryFacts facts;
  ORVEL_TRY(facts.checked, threads::history_checked(conn, thread));
  auto read =
      [&]() -> db::StoreResult<std::optional<std::pair<contract::ids::AccountId, std::string>>> {
    ORVEL_TRY(auto st, conn.prepare_cached(
                           "SELECT account_id, remote_id FROM v_conversation WHERE id = ?1 AND " +
                           filter.clause("account_id")));
    ORVEL_TRY_VOID(st.bind(1, thread.value()));
    ORVEL_TRY(bool row, st.step());
    // A thread that does not exist and one in an account outside the filter both end here with an
    // empty optional rather than an error, and load_history answers both with the same "thread not
    // found".
    if (!row) return std::optional<std::pair<contract::ids::AccountId, std::string>>{};
    return std::pair{contract::ids::AccountId(st.column_int64(0)), st.column_text(1)};
  }();
  ORVEL_TRY(facts.conversation, db::mapped(std::move(read)));
  return facts;
}

}  // namespace detail

namespace {

using contract::error::ErrorCode;
using contract::ids::AccountId;
using contract::ids::ThreadId;

constexpr std::string_view kHistoryLogTarget = "orvel_query::ops";

ApiError thread_not_found() { return ApiError(ErrorCode::kNotFound, "thread not found"); }

}  // namespace

// Runs in stages: read the local facts, ask the provider for the thread's message ids, find those
// missing here, hydrate them chunk by chunk, then record the outcome. Only the remote stages start
// the hold-off on failure; an error from a local read or a missing service returns without it.
asio::awaitable<ApiResult<HistoryLoadResult>> load_history(kernel::Ctx ctx, kernel::Caller caller,
                                                           ThreadIdInput input) {
  auto query = ctx.service<QueryService>();
  if (!query) co_return std::unexpected(std::move(query.error()));
  const ThreadId thread = input.thread_id;
  const auto filter = sql::scoped(caller, std::nullopt);
  auto reading = ops::read<detail::HistoryFacts>(
      (*query)->db(), [filter, thread](const store::Connection& conn) {
        return detail::history_facts(conn, filter, thread);
      });
  auto facts = co_await std::move(reading);
  if (!facts) co_return std::unexpected(std::move(facts.error()));
  const auto& conversation = facts->conversation;
  if (!conversation) co_return std::unexpected(thread_not_found());
  const AccountId account = conversation->first;
  const std::string remote_thread = conversation->second;
  if (!detail::caller_sees(caller, account)) co_return std::unexpected(thread_not_found());

  // Taken once, before the provider is asked. Every failure below is stamped with this value, so
  // the time a slow load took is not added to it.
  const std::int64_t now = ctx.clock().now();
  HistoryLoadResult out;
  // Tested after the account checks, so a thread the caller may not see gives "not found" even
  // when its history is already marked. Here and during the hold-off the answer is a success with
  // zero counts, not an error.
  if (facts->checked) co_return out;
  if ((*query)->history_backoff(thread, now)) co_return out;

  auto hub = ctx.service<kernel::ProviderHub>();
  if (!hub) co_return std::unexpected(std::move(hub.error()));
  auto ingest = ctx.service<kernel::MailIngestApi>();
  if (!ingest) co_return std::unexpected(std::move(ingest.error()));
  auto provider = (*hub)->mail(account.value());
  if (!provider) co_return std::unexpected(std::move(provider.error()));
  auto asking =
      (*provider)->thread_message_ids(remote_thread, kernel::provider::Priority::kInteractive);
  auto remote_ids = co_await std::move(asking);
  // The hold-off is set before the error is returned, so a repeated call soon afterwards ends at
  // the history_backoff test instead of asking the provider again.
  if (!remote_ids) {
    (*query)->mark_history_failed(thread, now);
    co_return std::unexpected(kernel::to_api_error(remote_ids.error()));
  }

  auto finding = ops::read<std::vector<std::string>>(
      (*query)->db(), [account, ids = std::move(*remote_ids)](const store::Connection& conn) {
        return threads::missing_messages(conn, account, ids);
      });
  auto missing = co_await std::move(finding);
  if (!missing) co_return std::unexpected(std::move(missing.error()));

  bool real_failures = false;
  // The last chunk is cut to what is left: with 120 missing ids and a chunk of 50 the ranges would
  // be 0-50, 50-100 and 100-120. With nothing missing the loop is skipped and the thread still
  // gets marked as checked.
  for (std::size_t from = 0; from < missing->size(); from += kHistoryChunk) {
    const std::size_t to = std::min(missing->size(), from + kHistoryChunk);
    std::vector<std::string> chunk(missing->begin() + static_cast<std::ptrdiff_t>(from),
                                   missing->begin() + static_cast<std::ptrdiff_t>(to));
    auto ensuring = (*ingest)->ensure_hydrated(caller, account, std::move(chunk),
                                               kernel::provider::MessageFormat::kMetadata,
                                               kernel::provider::Priority::kBackground);
    auto items = co_await std::move(ensuring);
    // An error for the whole call ends the load: later chunks are not requested and the counts
    // gathered so far are not returned. Failures of single messages arrive as items instead and
    // let the loop go on.
    if (!items) {
      (*query)->mark_history_failed(thread, now);
      co_return std::unexpected(std::move(items.error()));
    }
    for (const auto& item : *items) {
      if (std::holds_alternative<contract::ids::MessageId>(item)) {
        ++out.fetched;
        continue;
      }
      // Counts every failure, including messages the provider no longer has. Three stored messages
      // and one not found give fetched 3 and failed 1, and the thread is still marked as checked.
      ++out.failed;
      // A message Gmail no longer has is gone for good; asking again would not help.
      if (!std::get<kernel::IngestFailure>(item).error.is<kernel::PError::NotFound>())
        real_failures = true;
    }
  }
  (*query)->mark_history_loaded(thread);
  // Partial failure still returns success with its counts. The stored checked mark is left
  // unwritten, so a call after the hold-off compares the ids again and requests only what is still
  // missing.
  if (real_failures) {
    (*query)->mark_history_failed(thread, now);
  } else {
    auto marking = ops::run_write((*query)->db(), [thread](store::WriteTx& tx) {
      return threads::mark_history_checked(tx.conn(), thread);
    });
    auto marked = co_await std::move(marking);
    if (!marked) co_return std::unexpected(std::move(marked.error()));
  }
  log::info(kHistoryLogTarget, "thread history loaded",
            {{"account", account.value()},
             {"fetched", static_cast<std::int64_t>(out.fetched)},
             {"failed", static_cast<std::int64_t>(out.failed)}});
  co_return out;
}

}  // namespace orvel::query::remote
