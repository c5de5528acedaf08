// Account scoping, database error mapping and the page cursors of every query.
#include "orvel/query/sql.h"

#include <charconv>
#include <set>
#include <string>

#include <fmt/format.h>

#include "orvel/base/ascii.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"

namespace orvel::query::sql {

namespace {

using contract::error::ErrorCode;
using contract::ids::AccountId;

std::set<std::int64_t> id_set(const std::vector<AccountId>& ids) {
  std::set<std::int64_t> out;
  for (const auto& id : ids) out.insert(id.value());
  return out;
}

ApiError foreign_cursor() {
  return ApiError(ErrorCode::kValidationFailed, "cursor does not belong to this query");
}

bool all_digits(std::string_view text, int base) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool dec = c >= '0' && c <= '9';
    const bool hex = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!dec && !(base == 16 && hex)) return false;
  }
  return true;
}

// An optional "+", then one or more digits of `base` and nothing else.
template <class T>
std::optional<T> parse_unsigned(std::string_view text, int base) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (!all_digits(text, base)) return std::nullopt;
  T value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // Digits alone do not guarantee a fit: "4294967296" overflows a 32-bit T and gives none instead
  // of a wrapped value.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// An absent list means no restriction, while an empty list admits no account. The requested
// accounts are intersected with the caller's, so a request can narrow the scope but not widen it:
// caller {1, 2} asking for {2, 3} gets {2}.
store::AccountFilter scoped(const std::optional<std::vector<AccountId>>& caller_accounts,
                            const std::optional<std::vector<AccountId>>& requested) {
  auto mine = caller_accounts ? store::AccountFilter::only(id_set(*caller_accounts))
                              : store::AccountFilter::all();
  if (!requested) return mine;
  return mine.intersect(store::AccountFilter::only(id_set(*requested)));
}

store::AccountFilter scoped(const kernel::Caller& caller,
                            const std::optional<std::vector<AccountId>>& requested) {
  return scoped(caller.accounts, requested);
}

ApiResult<std::vector<AccountId>> visible_accounts(const store::Connection& conn,
                                                   const store::AccountFilter& filter) {
  // The lambda keeps StoreError as its error type, so a failed prepare and a failed step both
  // leave through the one sql_err call below.
  auto fetch = [&]() -> std::expected<std::vector<AccountId>, store::StoreError> {
    ORVEL_TRY(auto st, conn.prepare("SELECT id FROM v_account WHERE " + filter.clause("id") +
                                    " ORDER BY ord, id"));
    std::vector<AccountId> out;
    for (;;) {
      ORVEL_TRY(bool row, st.step());
      if (!row) break;
      out.emplace_back(st.column_int64(0));
    }
    return out;
  };
  auto ids = fetch();
  if (!ids) return std::unexpected(sql_err(ids.error()));
  return std::move(*ids);
}

// Logs a warning on each call, so convert a failure once. Only the primary SQLite code is logged,
// with 255 for failures that are not from the engine, and the caller gets the same fixed text
// either way.
ApiError sql_err(const store::StoreError& error) {
  std::int64_t code = 255;
  if (error.kind() == store::StoreErrorKind::kSqlite && error.sqlite_error().engine) {
    code = error.sqlite_error().primary;
  }
  log::warn("orvel_query::sql", "query sql error", {{"code", code}});
  return ApiError(ErrorCode::kInternal, "database error");
}

// Sort key 1700, id 42 and hash 0xab give "k1700.42.00000000000000ab". decode_cursor relies on the
// leading letter and on there being exactly two dots.
std::string encode_cursor(std::int64_t sort_key, std::int64_t id, std::uint64_t query_hash) {
  return fmt::format("k{}.{}.{:016x}", sort_key, id, query_hash);
}

ApiResult<std::pair<std::int64_t, std::int64_t>> decode_cursor(std::string_view cursor,
                                                               std::uint64_t query_hash) {
  if (cursor.empty() || cursor.front() != 'k') return std::unexpected(foreign_cursor());
  cursor.remove_prefix(1);
  const auto first = cursor.find('.');
  if (first == std::string_view::npos) return std::unexpected(foreign_cursor());
  const auto second = cursor.find('.', first + 1);
  if (second == std::string_view::npos || cursor.find('.', second + 1) != std::string_view::npos) {
    return std::unexpected(foreign_cursor());
  }
  const auto key = base::parse_decimal_i64(cursor.substr(0, first));
  const auto id = base::parse_decimal_i64(cursor.substr(first + 1, second - first - 1));
  const auto hash = parse_unsigned<std::uint64_t>(cursor.substr(second + 1), 16);
  // The hash ties a cursor to its query: one taken from another text, kind or account filter fails
  // here with the same error as a malformed cursor.
  if (!key || !id || !hash || *hash != query_hash) return std::unexpected(foreign_cursor());
  return std::pair{*key, *id};
}

std::string encode_offset(std::uint32_t offset, std::uint64_t query_hash) {
  return fmt::format("o{}.{:016x}", offset, query_hash);
}

ApiResult<std::uint32_t> decode_offset(std::string_view cursor, std::uint64_t query_hash) {
  if (cursor.empty() || cursor.front() != 'o') return std::unexpected(foreign_cursor());
  cursor.remove_prefix(1);
  const auto dot = cursor.find('.');
  if (dot == std::string_view::npos) return std::unexpected(foreign_cursor());
  const auto offset = parse_unsigned<std::uint32_t>(cursor.substr(0, dot), 10);
  // An extra dot needs no check of its own: it ends up in the hash part, where parse_unsigned
  // refuses it.
  const auto hash = parse_unsigned<std::uint64_t>(cursor.substr(dot + 1), 16);
  if (!offset || !hash || *hash != query_hash) return std::unexpected(foreign_cursor());
  return *offset;
}

// 64-bit FNV-1a: the XOR comes before the multiplication, which wraps modulo 2^64. Reading the
// bytes as unsigned char matters, since a sign-extended byte from 0x80 up would flip the high bits
// of the hash as well.
std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// The account clause is part of the hashed text, so a change of scope invalidates cursors already
// handed out. So does any change to this layout, or to the text that clause() produces.
std::uint64_t query_hash(std::string_view query, std::string_view kind,
                         const store::AccountFilter& filter) {
  std::string text;
  text.append(query).append("|").append(kind).append("|").append(filter.clause("a"));
  return fnv1a64(text);
}

}  // namespace orvel::query::sql
