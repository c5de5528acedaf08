/*
 * Holds the shared reads of the triage code: thread rows for display, settings, account lists,
 * category names, account filters and senders. The functions that return a Result pass a failed
 * read on to the caller, while the settings and revision readers answer with a fallback value. A
 * thread row starts as the store's own row, and its one-liner, draft, subject and snippet are then
 * worked out anew.
 */
#include "orvel/triage/db.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "orvel/base/log.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/core/classify.h"
#include "orvel/extract/quote.h"
#include "orvel/extract/subject.h"
#include "orvel/store/api_error.h"
#include "orvel/store/names.h"
#include "orvel/store/rev.h"
#include "orvel/store/settings.h"
#include "stmt.h"

namespace orvel::triage::db {

namespace {
using contract::enums::Category;

// The position of a name is the number of its Category, used in both directions below, so the
// order must follow the enum.
constexpr std::string_view kCategoryNames[] = {
    "primary", "notifications", "paper_trail", "bullshit", "spam", "deliveries", "other"};
}  // namespace

// The limit counts characters, not bytes, and includes the ellipsis: "abcdef" with a limit of 4
// becomes "abc…".
std::string short_text(std::string_view text, std::size_t max) {
  const std::string clean = core::classify::sanitize_text(text);
  const std::string_view trimmed = base::trim_unicode_space(clean);
  if (base::utf8_char_count(trimmed) <= max) return std::string(trimmed);
  std::string out;
  // With a limit of 0, max - 1 would wrap to a huge number, so the prefix is skipped and only the
  // ellipsis remains.
  if (max > 0) out = std::string(trimmed.substr(0, base::utf8_prefix_length(trimmed, max - 1)));
  out += "\u2026";
  return out;
}

// An empty optional means the store has no row for the conversation; an error means a read failed.
Result<std::optional<contract::types::query::ThreadRow>> thread_row(const store::Connection& conn,
                                                                    std::int64_t conversation) {
  auto base = store::rows::thread_row(conn, conversation);
  if (!base) return std::unexpected(sql(base.error()));
  if (!*base) return std::optional<contract::types::query::ThreadRow>{};
  auto row = std::move(**base);
  {
    // This takes the newest live message that has a one-liner, which need not be the newest
    // message. When none has one, the field ends up empty whatever the store's row held.
    auto st = sqlx::query(conn,
                          "SELECT c.one_liner FROM classification c JOIN v_message m ON "
                          "m.id=c.message_id\n"
                          "             WHERE m.conversation_id=?1 AND m.deleted_at IS NULL AND "
                          "c.one_liner IS NOT NULL\n"
                          "             ORDER BY m.sent_at DESC LIMIT 1",
                          conversation);
    if (!st) return std::unexpected(st.error());
    auto got = sqlx::step(*st);
    if (!got) return std::unexpected(got.error());
    row.one_liner.reset();
    if (*got) row.one_liner = st->column_text(0);
  }
  row.draft_id.reset();
  if (auto st = conn.prepare_cached(
          "SELECT id FROM v_draft WHERE conversation_id=?1 AND state IN ('editing','ai_proposed') "
          "ORDER BY rowid DESC LIMIT 1");
      st && st->bind(1, conversation)) {
    // A draft that cannot be read simply does not show.
    if (auto got = st->step(); got && *got && !st->is_null(0)) {
      if (auto id = contract::Uuid::parse(st->column_text(0))) {
        row.draft_id = contract::ids::DraftId(*id);
      }
    }
  }
  // If nothing is left of the subject once it is reduced, the stored subject stays, so the row
  // does not lose its title.
  if (std::string base_subject = extract::subject::base_subject(row.subject);
      !base_subject.empty()) {
    row.subject = std::move(base_subject);
  }
  row.snippet = std::string(extract::quote::snippet_reply(row.snippet));
  return std::optional(std::move(row));
}

// Rows keep the order of the ids, but conversations without a row are left out, so results must
// not be paired with the ids by index. The first error discards the rows gathered so far.
Result<std::vector<contract::types::query::ThreadRow>> thread_rows(
    const store::Connection& conn, std::span<const std::int64_t> conversations) {
  std::vector<contract::types::query::ThreadRow> out;
  for (std::int64_t id : conversations) {
    auto row = thread_row(conn, id);
    if (!row) return std::unexpected(row.error());
    if (*row) out.push_back(std::move(**row));
  }
  return out;
}

// An account's object is laid over the global one key by key: {"a":1,"b":2} with {"b":3} gives
// {"a":1,"b":3}. Nested objects are replaced whole. If either side is not an object, the account's
// value replaces the global one.
nlohmann::json setting_for(const store::Connection& conn, std::optional<std::int64_t> account,
                           std::string_view key) {
  nlohmann::json global = store::settings::value(conn, key, std::nullopt);
  if (!account) return global;
  auto stored = store::settings::stored(conn, store::settings::account_scope(*account), key);
  if (!stored) return global;
  if (stored->is_object() && global.is_object()) {
    for (auto it = stored->begin(); it != stored->end(); ++it) global[it.key()] = it.value();
    return global;
  }
  return std::move(*stored);
}

// Reads the global value only. Fractions are cut toward zero, 2.9 to 2 and -2.9 to -2, and
// anything but a number gives the default.
std::int64_t setting_i64(const store::Connection& conn, std::string_view key, std::int64_t def) {
  const nlohmann::json value = store::settings::value(conn, key, std::nullopt);
  if (!value.is_number()) return def;
  const double d = std::trunc(value.get<double>());
  if (std::isnan(d)) return def;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // Converting a double out of range to an integer is undefined, so the limits are tested first.
  // The largest int64 rounds up to 2^63 as a double, which is why equality must count as too
  // large.
  if (d >= static_cast<double>(kMax)) return kMax;
  if (d <= static_cast<double>(kMin)) return kMin;
  return static_cast<std::int64_t>(d);
}

// A missing value and one of another type both read as an empty string.
std::string setting_str(const store::Connection& conn, std::optional<std::int64_t> account,
                        std::string_view key) {
  const nlohmann::json value = setting_for(conn, account, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

Result<std::vector<std::int64_t>> all_accounts(const store::Connection& conn) {
  auto st = sqlx::query(conn, "SELECT id FROM v_account WHERE status <> 'removing' ORDER BY id");
  if (!st) return std::unexpected(st.error());
  std::vector<std::int64_t> out;
  for (;;) {
    auto row = sqlx::step(*st);
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    out.push_back(st->column_int64(0));
  }
  return out;
}

std::optional<Category> parse_category(std::string_view text) {
  // An extra spelling that is only read: category_name gives "spam" for it.
  if (text == "ai_spam") return Category::kSpam;
  for (std::size_t i = 0; i < std::size(kCategoryNames); ++i) {
    if (kCategoryNames[i] == text) return static_cast<Category>(i);
  }
  return std::nullopt;
}

// The category must be one of the named values, as its number is used as an index without a check.
std::string_view category_name(Category category) {
  return kCategoryNames[static_cast<std::size_t>(category)];
}

std::int64_t rev(const store::Connection& conn) {
  // The store's own reading: a page carries the revision its change events count from, not
  // what SQL would cast from part of the text.
  auto current = store::rev::current(conn);
  // A revision that cannot be read is reported as 0, which callers cannot tell from a real 0.
  return current ? current->value() : 0;
}

// A request can only shrink the filter: allowed accounts {1,2} and requested {2,3} leave {2}.
// Without a request the filter is returned unchanged.
store::AccountFilter narrowed(const store::AccountFilter& filter,
                              const std::optional<std::vector<std::int64_t>>& requested) {
  if (!requested) return filter;
  std::set<std::int64_t> wanted(requested->begin(), requested->end());
  if (filter.is_all()) return store::AccountFilter::only(std::move(wanted));
  return store::AccountFilter::only(std::move(wanted)).intersect(filter);
}

Result<contract::types::common::AddressRef> sender_of(const store::Connection& conn,
                                                      std::int64_t message) {
  auto from = sqlx::one_int(conn, "SELECT from_participant FROM v_message WHERE id=?1", message);
  if (!from) return std::unexpected(from.error());
  // No sender on record gives an empty reference, not an error.
  if (!*from) return contract::types::common::AddressRef{};
  auto ref = store::names::address_ref(conn, **from);
  if (!ref) return std::unexpected(sql(ref.error()));
  return std::move(*ref);
}

}  // namespace orvel::triage::db
