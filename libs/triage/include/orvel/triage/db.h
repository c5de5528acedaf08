// Store helpers of the triage library: the one database error every failed statement
// becomes, text clipping, thread rows of triage views, settings as one account sees them,
// live accounts, category parsing, the store revision, account narrowing and the sender of a
// message. Plain functions over a connection the caller's job holds; none opens a
// transaction.
//
//   ORVEL_TRY_MAP(auto st, conn.prepare(sql), db::sql);
//   std::string why = db::short_text(reason, 140);
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvel/contract/enums.h"
#include "orvel/contract/error.h"
#include "orvel/contract/types/common.h"
#include "orvel/contract/types/query.h"
#include "orvel/store/account_filter.h"
#include "orvel/store/error.h"
#include "orvel/triage/sql_error.h"

namespace orvel::store {
class Connection;
}

namespace orvel::triage {

using contract::error::ApiError;
using contract::error::ErrorCode;
template <class T>
using Result = std::expected<T, ApiError>;

}  // namespace orvel::triage

namespace orvel::triage::db {

// The text cleaned (controls dropped, white-space runs made one space, trimmed) and clipped
// to `max` characters, the last of them "…" when clipped.
[[nodiscard]] std::string short_text(std::string_view text, std::size_t max);

// The conversation's thread row with its newest one-liner, open draft, base subject and
// reply snippet; none without a conv_index row.
[[nodiscard]] Result<std::optional<contract::types::query::ThreadRow>> thread_row(
    const store::Connection& conn, std::int64_t conversation);
// The rows of the conversations that have one, in the order given; all or nothing.
[[nodiscard]] Result<std::vector<contract::types::query::ThreadRow>> thread_rows(
    const store::Connection& conn, std::span<const std::int64_t> conversations);

// The global value with the account's stored value laid over it (objects one level deep).
[[nodiscard]] nlohmann::json setting_for(const store::Connection& conn,
                                         std::optional<std::int64_t> account, std::string_view key);
// The global value as an integer (truncated toward zero, saturating), else `def`.
[[nodiscard]] std::int64_t setting_i64(const store::Connection& conn, std::string_view key,
                                       std::int64_t def);
// setting_for as text; any other JSON value gives "".
[[nodiscard]] std::string setting_str(const store::Connection& conn,
                                      std::optional<std::int64_t> account, std::string_view key);

// Accounts not being removed, ascending.
[[nodiscard]] Result<std::vector<std::int64_t>> all_accounts(const store::Connection& conn);
// Exact, case-sensitive; "ai_spam" reads as spam.
[[nodiscard]] std::optional<contract::enums::Category> parse_category(std::string_view text);
// The wire name of a category.
[[nodiscard]] std::string_view category_name(contract::enums::Category category);
// The store revision; 0 when it cannot be read.
[[nodiscard]] std::int64_t rev(const store::Connection& conn);
// The filter a read applies: the requested accounts the caller may see, else the caller's.
[[nodiscard]] store::AccountFilter narrowed(
    const store::AccountFilter& filter, const std::optional<std::vector<std::int64_t>>& requested);
// The message's sender; an empty reference without a row or sender.
[[nodiscard]] Result<contract::types::common::AddressRef> sender_of(const store::Connection& conn,
                                                                    std::int64_t message);

}  // namespace orvel::triage::db
