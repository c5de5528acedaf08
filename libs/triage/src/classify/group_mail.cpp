/*
 * Judges whether a message reached the owner through a group address rather than directly, and
 * looks up what the owner wrote when rejecting suggestions for a sender or list. The group test is
 * a pure function over addresses and the list id; a wrapper loads those from the store and passes
 * them in. The feedback lookups tie a rejected suggestion to its note and to incoming messages of
 * the same conversation.
 */
#include "orvel/triage/group_mail.h"

#include <algorithm>

#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/core/addressing.h"
#include "orvel/store/ai_gate.h"
#include "orvel/store/names.h"
#include "stmt.h"

namespace orvel::triage::group_mail {

namespace {

// Compared for equality with a lower-cased local part whose plus tag is gone, so entries must be
// lower case and hold no '+'.
constexpr std::string_view kGroupLocalParts[] = {
    "hi",       "hello",     "info",     "team",      "all",    "everyone", "staff",
    "office",   "contact",   "contacts", "support",   "help",   "sales",    "admin",
    "services", "service",   "mail",     "press",     "jobs",   "careers",  "billing",
    "accounts", "marketing", "partners", "community", "events", "hr",       "dev",
    "devs",     "founders",  "board",    "group",     "list",   "members"};
// List-Id domain of Google Groups lists.
constexpr std::string_view kGoogleGroupsListDomain = "googlegroups.com";

// Both sides of each address comparison go through this, so case and outer white space never
// decide a match.
std::string clean(std::string_view text) {
  return base::unicode_lower(base::trim_unicode_space(text), base::IllFormedUtf8::kKeep);
}

struct Split {
  std::string local;
  std::string domain;
};

std::optional<Split> split(std::string_view address) {
  const std::string a = clean(address);
  const auto at = a.rfind('@');
  if (at == std::string::npos) return std::nullopt;
  std::string local = a.substr(0, at);
  if (const auto plus = local.find('+'); plus != std::string::npos) local.resize(plus);
  return Split{std::move(local), a.substr(at + 1)};
}

}  // namespace

// The order of tests matters: an own address among the recipients settles the answer as false
// before any sign of a group is considered, even for list mail. After that a single sign is
// enough.
bool via_group_address(std::optional<std::string_view> list_id, std::span<const std::string> to,
                       std::span<const std::string> cc, std::span<const std::string> own) {
  std::vector<std::string> owned;
  for (const auto& o : own) owned.push_back(clean(o));
  std::vector<std::string> recipients;
  for (const auto& r : to) recipients.push_back(clean(r));
  for (const auto& r : cc) recipients.push_back(clean(r));
  if (recipients.empty()) return false;
  for (const auto& r : recipients) {
    if (std::find(owned.begin(), owned.end(), r) != owned.end()) return false;
  }
  const std::string list =
      list_id ? base::unicode_lower(*list_id, base::IllFormedUtf8::kKeep) : std::string();
  if (list_id && list.find(kGoogleGroupsListDomain) != std::string::npos) return true;
  std::vector<std::string> own_domains;
  for (const auto& o : owned) {
    if (auto s = split(o)) own_domains.push_back(s->domain);
  }
  for (const auto& r : recipients) {
    const auto s = split(r);
    if (!s) continue;
    if (list_id && list.find(s->local + "." + s->domain) != std::string::npos) return true;
    // A recipient in one of the owner's domains, with the owner not addressed, suggests a shared
    // address there. Free-mail domains are left out because strangers share them.
    if (std::find(own_domains.begin(), own_domains.end(), s->domain) != own_domains.end() &&
        !core::addressing::is_free_mail_domain(s->domain)) {
      return true;
    }
    if (std::find(std::begin(kGroupLocalParts), std::end(kGroupLocalParts), s->local) !=
        std::end(kGroupLocalParts)) {
      return true;
    }
  }
  return false;
}

// The message is found by id alone; account only selects which own addresses count. An unknown
// message is a not-found error, so it cannot be mistaken for direct mail.
Result<bool> message_via_group(const store::Connection& conn, std::int64_t account,
                               std::int64_t message) {
  auto st = sqlx::query(conn, "SELECT list_id FROM v_message WHERE id = ?1", message);
  if (!st) return std::unexpected(st.error());
  auto row = sqlx::step(*st);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(db::sql(store::StoreError::not_found()));
  const auto list_id = sqlx::opt_text(*st, 0);
  auto recipients = store::ai_gate::recipients(conn, message);
  if (!recipients) return std::unexpected(db::sql(recipients.error()));
  auto own = store::own::own_addresses(conn, account);
  if (!own) return std::unexpected(db::sql(own.error()));
  return via_group_address(list_id ? std::optional<std::string_view>(*list_id) : std::nullopt,
                           recipients->first, recipients->second, *own);
}

// Notes are trimmed of any Unicode white space (the store's orvel_trim): the engine's TRIM
// takes off spaces only, so a note of tabs, line breaks or ideographic spaces counted as given.
Result<bool> dismissed_with_note(const store::Connection& conn, std::int64_t account,
                                 std::string_view kind, std::optional<std::int64_t> sender,
                                 std::optional<std::string_view> list_id) {
  // With neither sender nor list there is nothing to match on, so the query is skipped.
  if (!sender && !list_id) return false;
  // Feedback has no link to the suggestion other than the account and an equal time, so created_at
  // and decided_at must be written with the same value. The CASE keeps json_extract away from
  // malformed params_json, which would otherwise fail the whole query; such a row yields NULL and
  // does not match.
  auto v = sqlx::one_int(
      conn,
      "SELECT EXISTS(\n"
      "    SELECT 1 FROM suggestion s\n"
      "      JOIN feedback f ON f.kind = 'reject_suggestion' AND f.account_id = s.account_id AND "
      "f.created_at = s.decided_at\n"
      "                     AND orvel_trim(COALESCE(f.note, '')) <> ''\n"
      "      JOIN v_message m ON m.conversation_id = s.conversation_id AND m.is_outgoing = 0\n"
      "     WHERE s.status = 'rejected' AND s.account_id = ?1\n"
      "       AND CASE WHEN json_valid(s.params_json) THEN json_extract(s.params_json, '$.kind') "
      "END = ?2\n"
      "       AND ((?3 IS NOT NULL AND m.from_participant = ?3) OR (?4 IS NOT NULL AND m.list_id "
      "= ?4)))",
      account, kind, sender, list_id);
  if (!v) return std::unexpected(v.error());
  return v->value_or(0) != 0;
}

// Returns at most the three newest notes, newest first, for suggestions of any kind. The join
// gives one row per matching incoming message, so DISTINCT is needed before the limit: a note on a
// conversation with five such messages would otherwise fill all three places. The same text given
// at two different times still appears twice.
Result<std::vector<std::string>> notes_for(const store::Connection& conn, std::int64_t account,
                                           std::optional<std::int64_t> sender,
                                           std::optional<std::string_view> list_id) {
  std::vector<std::string> out;
  if (!sender && !list_id) return out;
  auto st = sqlx::bound(
      conn,
      "SELECT DISTINCT orvel_trim(f.note), f.created_at FROM suggestion s\n"
      "               JOIN feedback f ON f.kind = 'reject_suggestion' AND f.account_id = "
      "s.account_id\n"
      "                              AND f.created_at = s.decided_at AND "
      "orvel_trim(COALESCE(f.note, "
      "'')) <> ''\n"
      "               JOIN v_message m ON m.conversation_id = s.conversation_id AND m.is_outgoing "
      "= 0\n"
      "              WHERE s.status = 'rejected' AND s.account_id = ?1\n"
      "                AND ((?2 IS NOT NULL AND m.from_participant = ?2) OR (?3 IS NOT NULL AND "
      "m.list_id = ?3))\n"
      "              ORDER BY f.created_at DESC LIMIT 3",
      sqlx::Cache::kCached, account, sender, list_id);
  if (!st) return std::unexpected(st.error());
  for (;;) {
    auto row = sqlx::step(*st);
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    // The notes go to the model as the owner's words: bytes that are no text fail the read.
    auto note = st->column_text(0);
    if (!base::is_valid_utf8(note)) {
      return std::unexpected(db::sql(store::StoreError::invalid("note is not text")));
    }
    out.push_back(std::move(note));
  }
  return out;
}

}  // namespace orvel::triage::group_mail
