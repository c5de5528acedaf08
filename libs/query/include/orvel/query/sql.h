// What every query of the mailbox shares: which accounts a read may see, how a database
// failure becomes an operation error, the page cursors bound to the query that made them,
// and the one-line texts lists show (reason texts, message previews).
//
//   auto filter = sql::scoped(caller, input.account_ids);
//   auto [at, id] = *sql::decode_cursor(*input.cursor, hash);  // refused for another query
//   page.next_cursor = sql::encode_cursor(last.at, last.id, hash);
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/contract/error.h"
#include "orvel/contract/ids.h"
#include "orvel/kernel/caller.h"
#include "orvel/store/account_filter.h"
#include "orvel/store/connection.h"
#include "orvel/store/error.h"

namespace orvel::query {

using ApiError = orvel::contract::error::ApiError;
template <class T>
using ApiResult = std::expected<T, ApiError>;

namespace sql {

// The caller's accounts (all when it carries no restriction) narrowed to the requested
// ones; an empty requested list sees nothing.
[[nodiscard]] store::AccountFilter scoped(
    const kernel::Caller& caller,
    const std::optional<std::vector<contract::ids::AccountId>>& requested);
// The same from a bare restriction list (absent: every account).
[[nodiscard]] store::AccountFilter scoped(
    const std::optional<std::vector<contract::ids::AccountId>>& caller_accounts,
    const std::optional<std::vector<contract::ids::AccountId>>& requested);

// The filter's accounts that exist, in the user's account order (ties by id).
[[nodiscard]] ApiResult<std::vector<contract::ids::AccountId>> visible_accounts(
    const store::Connection& conn, const store::AccountFilter& filter);

// INTERNAL "database error"; the driver's error only reaches the log.
[[nodiscard]] ApiError sql_err(const store::StoreError& error);

// "k<sort key>.<id>.<16 hex digits of the query hash>".
[[nodiscard]] std::string encode_cursor(std::int64_t sort_key, std::int64_t id,
                                        std::uint64_t query_hash);
// (sort key, id); VALIDATION_FAILED "cursor does not belong to this query" for a malformed
// cursor or one of another query (the two are not told apart).
[[nodiscard]] ApiResult<std::pair<std::int64_t, std::int64_t>> decode_cursor(
    std::string_view cursor, std::uint64_t query_hash);
// "o<offset>.<16 hex digits of the query hash>".
[[nodiscard]] std::string encode_offset(std::uint32_t offset, std::uint64_t query_hash);
[[nodiscard]] ApiResult<std::uint32_t> decode_offset(std::string_view cursor,
                                                     std::uint64_t query_hash);

// 64-bit FNV-1a over the bytes: the query hash of cursor-paged lists.
[[nodiscard]] std::uint64_t fnv1a64(std::string_view bytes);
// The hash that binds a search cursor to its query text, its kind ("lexical", or semantic
// search's own) and the accounts searched: FNV-1a of "<query>|<kind>|<filter on a>".
[[nodiscard]] std::uint64_t query_hash(std::string_view query, std::string_view kind,
                                       const store::AccountFilter& filter);

// A short reason on one line: bidirectional controls dropped, other controls made spaces,
// white space collapsed and trimmed, at most 140 characters.
[[nodiscard]] std::string clean_why(std::string_view text);
// The preview line under a thread's subject, from a message's text and the subject.
[[nodiscard]] std::string snippet_line(std::string_view text, std::string_view subject);
// The forms of a subject whose echo a preview loses at its start: the subject with invisible
// characters dropped and white space collapsed, and its base (no reply or forward prefix).
// `had_invisible`: whether any were dropped. Worked out once where a row also shows the
// subject.
struct SubjectEcho {
  std::string cleaned;
  std::string base;
  bool had_invisible = false;
};
[[nodiscard]] SubjectEcho subject_echo(std::string_view subject);
[[nodiscard]] std::string snippet_line(std::string_view text, const SubjectEcho& subject);

}  // namespace sql

}  // namespace orvel::query
