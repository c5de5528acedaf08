// What enrichment knows of a contact (its account's current window, whether it stays away
// from the AI, its home account, its latest signature block) and the one way automatic data
// enters its name, company and title.
#include <limits>

#include <nlohmann/json.hpp>

#include "internal.h"
#include "orvel/base/saturating.h"
#include "orvel/contract/codec.h"
#include "orvel/people/enrich.h"
#include "orvel/store/ai_gate.h"
#include "orvel/store/connection.h"
#include "sqlx.h"

namespace orvel::people::enrich {
namespace {

// A month is taken as 30 days of 86,400,000 ms.
constexpr std::int64_t kMonthMs = 2'592'000'000;
constexpr std::int64_t kFactsYearMs = 31'536'000'000;

// True at the end of the text or where no UTF-8 continuation byte (10xxxxxx) stands. In a two-byte
// "é", offsets 0 and 2 are boundaries and 1 is not. The caller must keep the offset within the
// text size.
bool boundary(std::string_view text, std::size_t at) {
  return at == text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

// Unsigned values are tested first, because the library also reports them as integers and a very
// large one would turn negative when read as signed. Negative, fractional and non-numeric values
// give nothing.
std::optional<std::size_t> offset(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::size_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return static_cast<std::size_t>(v.get<std::int64_t>());
  }
  return std::nullopt;
}

}  // namespace

// Start of the account's window. A depth of 12 months goes back 360 days; an unknown account or a
// depth of zero or less goes back 365.
Result<std::int64_t> current_since(const store::Connection& conn, std::int64_t account,
                                   std::int64_t now) {
  ORVEL_TRY(auto months,
            sqlx::one_int(conn, "SELECT sync_depth_months FROM v_account WHERE id=?1", account));
  if (!months || *months <= 0) return base::sat_sub(now, kFactsYearMs);
  // A depth near the largest the account holds spans more than 64-bit milliseconds: the
  // window then starts at the earliest time there is, so every message falls inside it.
  std::int64_t span = 0;
  std::int64_t since = 0;
  if (__builtin_mul_overflow(*months, kMonthMs, &span) ||
      __builtin_sub_overflow(now, span, &since)) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return since;
}

// One match is enough to keep the whole contact away: a single address whose sender is marked, or
// a single address that came from an account with AI turned off.
Result<bool> never_ai(const store::Connection& conn, std::int64_t contact) {
  ORVEL_TRY(auto hit,
            sqlx::one_int(conn,
                          "SELECT EXISTS(SELECT 1 FROM contact_address ca JOIN v_sender s ON "
                          "s.participant_id = ca.participant_id WHERE ca.contact_id = ?1 AND "
                          "s.never_ai = 1) OR EXISTS(SELECT 1 FROM contact_address ca JOIN "
                          "v_account a ON a.id = ca.source_account_id WHERE ca.contact_id = ?1 AND "
                          "a.ai_enabled = 0)",
                          contact));
  return hit.value_or(0) != 0;
}

// Prefers the account an address was taken from and falls back to the account of a message the
// contact sent. Empty if there is neither.
Result<std::optional<std::int64_t>> home_account(const store::Connection& conn,
                                                 std::int64_t contact) {
  return sqlx::one_int(conn,
                       "SELECT COALESCE((SELECT source_account_id FROM contact_address WHERE "
                       "contact_id = ?1 AND source_account_id IS NOT NULL LIMIT 1), (SELECT "
                       "m.account_id FROM v_message m WHERE m.from_participant IN (SELECT "
                       "participant_id FROM contact_address WHERE contact_id = ?1) LIMIT 1))",
                       contact);
}

// Reads the offsets either from the top level or from a nested "span" object. They count bytes and
// the end is exclusive: start 3 and end 7 in "Hi\nAnna", with the line break as one byte, give
// "Anna".
std::optional<std::string> span_text(std::string_view body, std::string_view span_json) {
  const auto parsed = contract::parse_json(span_json);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& v = *parsed;
  const nlohmann::json* span = &v;
  if (!v.contains("start")) {
    auto it = v.find("span");
    if (it == v.end()) return std::nullopt;
    span = &*it;
  }
  if (!span->is_object() || !span->contains("start") || !span->contains("end")) {
    return std::nullopt;
  }
  const auto start = offset(span->at("start"));
  const auto end = offset(span->at("end"));
  // The range test must come before the boundary test, which indexes the body. An empty span is
  // refused, while an end equal to the body size is allowed.
  if (!start || !end || *start >= *end || *end > body.size()) return std::nullopt;
  if (!boundary(body, *start) || !boundary(body, *end)) return std::nullopt;
  return std::string(body.substr(*start, *end - *start));
}

// Takes the newest incoming message that qualifies: AI enabled on its account, not deleted, not
// junk, and no otp or magic_link extracted from it. If that message's span turns out to be
// unusable the result is empty; older messages are not tried.
Result<std::optional<std::string>> latest_signature(const store::Connection& conn,
                                                    std::int64_t contact) {
  ORVEL_TRY(auto st,
            sqlx::query(conn,
                        "SELECT b.text_plain, b.signature_span_json FROM v_message m JOIN "
                        "v_message_body b ON b.message_id = m.id JOIN v_account a ON a.id = "
                        "m.account_id WHERE m.from_participant IN (SELECT participant_id FROM "
                        "contact_address WHERE contact_id = ?1) AND a.ai_enabled = 1 AND "
                        "m.is_outgoing = 0 AND m.deleted_at IS NULL AND b.text_plain IS NOT NULL "
                        "AND b.signature_span_json IS NOT NULL AND NOT EXISTS(SELECT 1 FROM "
                        "v_extraction x WHERE x.message_id = m.id AND x.kind IN ('otp', "
                        "'magic_link')) AND " +
                            store::ai_gate::not_junk_sql("m") + " ORDER BY m.sent_at DESC LIMIT 1",
                        contact));
  ORVEL_TRY(bool row, sqlx::step(st));
  if (!row) return std::optional<std::string>{};
  return span_text(st.column_text(0), st.column_text(1));
}

// Writes an offered value only where the column is null and the provenance does not list the field
// under "manual". Returns the fields written. Each field is its own UPDATE, so the caller's
// transaction is what keeps them together.
Result<std::vector<std::string>> fill_blanks(
    store::WriteTx& tx, std::int64_t contact,
    const std::vector<std::pair<std::string, std::string>>& offered, std::string_view source) {
  const auto& conn = tx.conn();
  std::vector<std::string> filled;
  std::array<std::optional<std::string>, 3> current;
  std::optional<std::string> text;
  {
    ORVEL_TRY(auto st, sqlx::query(conn,
                                   "SELECT name, company, title, provenance_json FROM contact "
                                   "WHERE id = ?1 AND merged_into IS NULL",
                                   contact));
    ORVEL_TRY(bool row, sqlx::step(st));
    // A contact that is gone or merged away is not an error; nothing is filled.
    if (!row) return filled;
    for (int i = 0; i < 3; ++i) current[i] = sqlx::opt_text(st, i);
    text = sqlx::opt_text(st, 3);
  }
  nlohmann::json doc = nlohmann::json::object();
  if (text) {
    auto parsed = contract::parse_json(*text);
    if (!parsed) {
      // Rebuilding it would lose the owner's own fields and the Google link: nothing is
      // filled and the text stays.
      detail::warn_unreadable_provenance(contact);
      return filled;
    }
    doc = std::move(*parsed);
  }
  std::vector<std::string> manual;
  if (doc.is_object()) {
    if (auto it = doc.find("manual"); it != doc.end() && it->is_array()) {
      for (const auto& v : *it) {
        if (v.is_string()) manual.push_back(v.get<std::string>());
      }
    }
  }
  constexpr std::array<std::string_view, 3> kFields = {"name", "company", "title"};
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    const std::string field(kFields[i]);
    // The first offer for a field wins, and offers under other names are ignored.
    auto it = std::find_if(offered.begin(), offered.end(),
                           [&](const auto& o) { return o.first == field; });
    if (it == offered.end() || current[i] ||
        std::find(manual.begin(), manual.end(), field) != manual.end()) {
      continue;
    }
    // A column name cannot be bound as a parameter, so it is joined into the SQL. It comes from
    // kFields, not from the offered pairs; the value itself is bound.
    ORVEL_TRY_VOID(sqlx::run(conn, "UPDATE contact SET " + field + "=?2, updated_at=?3 WHERE id=?1",
                             contact, it->second, tx.now()));
    ORVEL_TRY_VOID(db::non_action_write(conn, "contact", std::to_string(contact), field));
    filled.push_back(field);
  }
  // Without a filled field the provenance stays as it was and no change is announced.
  if (filled.empty()) return filled;
  std::string out_text;
  if (doc.is_object()) {
    // Replaces the entry of an earlier fill, so it names only the fields of this one; other keys
    // are kept.
    doc["enriched"] = {{"from", std::string(source)}, {"fields", filled}};
    out_text = detail::dump(doc);
  } else {
    // The text is present here, because a null one starts as an empty object and takes the other
    // branch.
    out_text = *text;
  }
  ORVEL_TRY_VOID(
      sqlx::run(conn, "UPDATE contact SET provenance_json=?2 WHERE id=?1", contact, out_text));
  detail::changed_contact(tx, contact);
  return filled;
}

// Tells whether a message falls inside its account's window, the first instant included. A missing
// or deleted message does not.
Result<bool> trigger_current(const store::Connection& conn, std::int64_t message,
                             std::int64_t now) {
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT account_id, internal_at, sent_at FROM v_message WHERE "
                                 "id=?1 AND deleted_at IS NULL",
                                 message));
  ORVEL_TRY(bool row, sqlx::step(st));
  if (!row) return false;
  const std::int64_t account = st.column_int64(0);
  // A null or non-positive internal_at counts as unknown, and sent_at is used in its place.
  const std::int64_t internal = st.is_null(1) ? 0 : st.column_int64(1);
  const std::int64_t at = internal > 0 ? internal : st.column_int64(2);
  ORVEL_TRY(auto since, current_since(conn, account, now));
  return at >= since;
}

}  // namespace orvel::people::enrich
