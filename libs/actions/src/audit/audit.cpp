// The AI audit: the six sources merged newest first into a page, and one entry opened with
// its model call and the action's field changes.
#include "orvel/actions/audit.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "audit/audit_frame.h"
#include "audit/audit_sources.h"
#include "orvel/actions/db.h"
#include "orvel/actions/history.h"
#include "orvel/base/ascii.h"
#include "orvel/store/rev.h"
#include "stmt.h"

namespace orvel::actions::audit {
namespace {

using contract::actions::AuditDetail;
using contract::actions::AuditEntry;
using contract::actions::AuditKind;
using contract::actions::AuditSource;
using reading::Item;
using reading::kKindText;
using reading::kReaders;
using reading::not_found;
using reading::Query;
using reading::Reader;
using reading::tables_of;

// Works from an item whose row has already been completed: `call_id` leads to the model call and
// `entry.action` to the field changes, and either part stays empty when its source is absent. The
// item is taken by value so its entry can be moved into the result.
Result<AuditDetail> detail_of(const store::Connection& conn, const Query& q, Item item) {
  AuditDetail out;
  if (item.call_id) {
    const std::string sql = fmt::format(
        "SELECT c.id, c.task, c.provider, c.model, c.status, c.input_tokens, c.output_tokens, "
        "c.cache_read, c.cache_write, c.cost_micro_usd, c.created_at, l.prompt_text, "
        "l.response_text, l.expires_at FROM v_llm_call c LEFT JOIN {} l ON l.call_id = c.id WHERE "
        "c.id = ?1",
        q.tables.log);
    ORVEL_TRY(auto st, sqlx::query(conn, sql, *item.call_id));
    ORVEL_TRY(bool found, sqlx::step(st));
    // A call id with no row in v_llm_call is not an error; the detail then simply carries no call.
    if (found) {
      // Null and negative numbers read as 0. A plain cast to unsigned would turn -1 into
      // 18446744073709551615.
      auto count = [&](int col) -> std::uint64_t {
        if (st.is_null(col)) return 0;
        const auto v = st.column_int64(col);
        return v < 0 ? 0 : static_cast<std::uint64_t>(v);
      };
      contract::actions::AuditCall call;
      call.call_id = st.column_int64(0);
      call.task = st.column_text(1);
      call.provider = st.column_text(2);
      call.model = st.column_text(3);
      call.status = st.column_text(4);
      call.input_tokens = count(5);
      call.output_tokens = count(6);
      call.cache_read_tokens = count(7);
      call.cache_write_tokens = count(8);
      call.cost_micro_usd = count(9);
      call.created_at = contract::wire::Ts(st.column_int64(10));
      const auto expires = sqlx::opt_int(st, 13);
      if (expires) call.log_expires_at = contract::wire::Ts(*expires);
      // The log text is given only while it has not expired, and the expiry moment itself counts
      // as expired: with now at 100, an expiry of 100 withholds both texts and 101 shows them.
      // This is the test readable_log makes in SQL, so `has_log` and the detail follow one rule.
      if (!expires || *expires > q.now) {
        call.prompt = sqlx::opt_text(st, 11);
        call.response = sqlx::opt_text(st, 12);
      }
      out.call = std::move(call);
    }
  }
  if (item.entry.action) {
    ORVEL_TRY(auto effects, journal::effects(conn, item.entry.action->action_id));
    for (auto& e : effects) {
      out.fields.push_back({std::move(e.entity), std::move(e.entity_key), std::move(e.field),
                            std::move(e.before_json), std::move(e.after_json),
                            e.reverted_by.has_value()});
    }
  }
  // NaN and infinity are left out, so the confidence is either a finite number or absent.
  if (item.confidence && std::isfinite(*item.confidence)) out.confidence = item.confidence;
  // The entry moves last because the action id above is read from it.
  out.entry = std::move(item.entry);
  return out;
}

}  // namespace

// Asks each reader for its newest rows below the cursor, merges them by position, and completes
// only as many as the page needs. An error from any reader or completion ends the whole listing
// instead of giving a partial page.
Result<contract::wire::Page<AuditEntry>> list(const store::Connection& conn,
                                              const store::AccountFilter& caller,
                                              const contract::actions::AuditListInput& input,
                                              std::int64_t now) {
  Query q;
  const std::uint32_t limit = history::page_limit(input.limit);
  // Leaving the kinds out asks for all of them, while a list that is present but empty asks for
  // none, and kind_clause then yields no statement.
  if (input.kinds) {
    q.kinds.insert(input.kinds->begin(), input.kinds->end());
  } else {
    for (std::size_t i = 0; i < kKindText.size(); ++i) q.kinds.insert(static_cast<AuditKind>(i));
  }
  if (input.cursor) {
    q.cursor = parse_cursor(*input.cursor);
    // Cursor text that does not parse is refused; ignoring it would silently return the first page
    // again.
    if (!q.cursor) {
      return std::unexpected(ApiError(contract::error::ErrorCode::kValidationFailed, "bad cursor"));
    }
  }
  if (input.since) q.since = input.since->value();
  if (input.until) q.until = input.until->value();
  q.caller = caller;
  // The requested accounts stay apart from the caller's own filter. The account clauses combine
  // the two, so naming a mailbox cannot widen what the caller may see.
  if (input.account_ids) {
    std::set<std::int64_t> ids;
    for (const auto& a : *input.account_ids) ids.insert(a.value());
    q.request = store::AccountFilter::only(std::move(ids));
  }
  q.now = now;
  // One row beyond the page shows whether more follow: a limit of 50 fetches 51.
  q.fetch = limit + 1;
  ORVEL_TRY(q.tables, tables_of(conn));

  using Position = std::tuple<std::int64_t, std::uint8_t, std::int64_t>;
  const auto position = [](const Item& i) { return Position{i.ts, i.rank, i.key}; };
  std::vector<Item> items;
  // The lowest last row of a source that gave all the rows asked: past it that source may
  // hold rows it did not give, so the merge is whole only down to there.
  std::optional<Position> whole_to;
  for (Reader read : kReaders) {
    ORVEL_TRY(auto got, read(conn, q));
    if (got.size() >= q.fetch && !got.empty()) {
      const auto last = position(got.back());
      if (!whole_to || last < *whole_to) whole_to = last;
    }
    std::ranges::move(got, std::back_inserter(items));
  }
  // Newest first, with rank and then key settling equal times. It must stay the order
  // cursor_clause assumes, or the next page would repeat or skip rows that share a time.
  std::ranges::stable_sort(items, [](const Item& a, const Item& b) {
    return std::tie(a.ts, a.rank, a.key) > std::tie(b.ts, b.rank, b.key);
  });
  if (whole_to) {
    std::erase_if(items, [&](const Item& i) { return position(i) < *whole_to; });
  }
  // Every source gave its first rows; only those the page keeps are read further.
  ORVEL_TRY(items, fill_first(std::move(items), static_cast<std::size_t>(limit) + 1));
  contract::wire::Page<AuditEntry> page;
  // The extra entry only proves that another page exists. It is dropped here and read again by the
  // next page, whose cursor names the last entry shown, for example "500:6:12" for time 500, rank
  // 6, key 12.
  const bool cut = items.size() > limit;
  if (cut) items.resize(limit);
  // The empty test matters for a limit of zero, where the resize leaves no last entry to name.
  if (cut && !items.empty()) {
    const auto& last = items.back();
    page.next_cursor = fmt::format("{}:{}:{}", last.ts, last.rank, last.key);
  } else if (whole_to) {
    // Rows that did not read left the page short of a full one while a source still has
    // more: the next page starts below the last row looked at, or those entries would never
    // be listed.
    const auto [ts, rank, key] = *whole_to;
    page.next_cursor = fmt::format("{}:{}:{}", ts, rank, key);
  }
  for (auto& item : items) page.items.push_back(std::move(item.entry));
  // The revision only dates the page: a read of it that fails drops its error and leaves the
  // page it goes with.
  const auto rev = store::rev::current(conn);
  page.rev = rev ? *rev : contract::wire::Rev(0);
  return page;
}

// Opens an entry through the same readers and completion as the list, restricted to one id. Bad
// ids, rows the reader does not give and actions outside the caller's mailboxes all end in the
// same not-found error.
Result<AuditDetail> get(const store::Connection& conn, const store::AccountFilter& caller,
                        std::string_view entry_id, std::int64_t now) {
  const auto colon = entry_id.find(':');
  // The id is one letter, a colon and the rest. Requiring the colon at index 1 also rules out
  // empty text, which `front()` and `substr(2)` below depend on.
  if (colon != 1) return std::unexpected(not_found());
  const std::string_view rest = entry_id.substr(2);
  static constexpr std::string_view kPrefixes = "acdsml";
  const auto at = kPrefixes.find(entry_id.front());
  if (at == std::string_view::npos) return std::unexpected(not_found());
  // The array follows the letters of `kPrefixes`: "d:" is found at index 2 and picks kDraft.
  // Change both together, along with the prefixes in `source`.
  const auto which =
      std::array{AuditSource::kAction,     AuditSource::kClassification, AuditSource::kDraft,
                 AuditSource::kSuggestion, AuditSource::kMcpCall,        AuditSource::kLlmCall}[at];
  Query q;
  // Action and draft rows have text ids and the other sources integer ids, so the type stored in
  // `q.id` decides how run_source binds it.
  if (which == AuditSource::kAction || which == AuditSource::kDraft) {
    if (!contract::Uuid::parse(rest)) return std::unexpected(not_found());
    q.id = std::string(rest);
  } else {
    auto n = base::parse_decimal_i64(rest);
    if (!n) return std::unexpected(not_found());
    q.id = *n;
  }
  q.caller = caller;
  for (std::size_t i = 0; i < kKindText.size(); ++i) q.kinds.insert(static_cast<AuditKind>(i));
  q.now = now;
  q.fetch = 1;
  ORVEL_TRY(q.tables, tables_of(conn));
  ORVEL_TRY(auto found, kReaders[static_cast<std::size_t>(which)](conn, q));
  ORVEL_TRY(auto items, fill_first(std::move(found), 1));
  if (items.empty()) return std::unexpected(not_found());
  auto& item = items.front();
  // Every mailbox an action touched must be allowed: with accounts 3 and 7, a caller limited to 3
  // gets not found. An action that lists no account opens only for a caller of all mailboxes.
  if (const auto& action = item.entry.action) {
    if (action->account_ids.empty() && !caller.is_all()) return std::unexpected(not_found());
    for (const auto& a : action->account_ids) {
      if (!caller.allows(a.value())) return std::unexpected(not_found());
    }
  }
  return detail_of(conn, q, std::move(item));
}

}  // namespace orvel::actions::audit
