// Unsubscribe routes of a message, misleading links, the newest unsubscribe of a thread
// and the durable mark that a thread's older history was looked at.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db.h"
#include "orvel/base/ascii.h"
#include "orvel/base/expected.h"
#include "orvel/base/unicode_space.h"
#include "orvel/contract/codec.h"
#include "orvel/query/threads.h"
#include "orvel/store/meta.h"

namespace orvel::query::threads {

namespace {

using contract::enums::UnsubMethod;
using db::StoreResult;

// Splits the header at commas and strips spaces and angle brackets from each piece; pieces left
// empty are dropped. "<one>, , <two>" gives "one" and "two".
std::vector<std::string> header_entries(std::string_view header) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The test is <= because start may equal the size after a trailing comma: for "a," the second
  // pass sees an empty piece and drops it. The last piece sets start to size + 1, which ends the
  // loop.
  while (start <= header.size()) {
    auto comma = header.find(',', start);
    if (comma == std::string_view::npos) comma = header.size();
    std::string_view piece = base::trim_unicode_space(header.substr(start, comma - start));
    while (!piece.empty() && piece.front() == '<') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == '>') piece.remove_suffix(1);
    // Trims again for spaces that stood inside the brackets.
    piece = base::trim_unicode_space(piece);
    if (!piece.empty()) out.emplace_back(piece);
    start = comma + 1;
  }
  return out;
}

// Expects a link that begins with the eight characters of the https scheme, in any case;
// unsub_info checks this first, and substr would throw on a shorter text.
std::optional<std::string> web_host(std::string_view link) {
  std::string_view rest = link.substr(8);
  // The path and query go first, so that an @ inside them is not taken for the end of a user part.
  // After the scheme, "me@Host:443/u?x" becomes "me@Host:443" and then "host:443": a port stays in
  // the result.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.empty()) return std::nullopt;
  return base::ascii_lower(rest);
}

// Skips the seven characters of "mailto:" and cuts the query before looking for the last @, as a
// query may hold one too. "x@List?subject=a" gives "list"; with no @, or nothing after it, there
// is no host.
std::optional<std::string> mail_host(std::string_view link) {
  std::string_view rest = link.substr(7);
  rest = rest.substr(0, rest.find('?'));
  const auto at = rest.rfind('@');
  if (at == std::string_view::npos || at + 1 == rest.size()) return std::nullopt;
  return base::ascii_lower(rest.substr(at + 1));
}

// Shared by history_checked and mark_history_checked, so a change here orphans the marks already
// stored.
std::string history_key(contract::ids::ThreadId thread) {
  return "history.checked:" + std::to_string(thread.value());
}

// This count is the value of the history mark, so writing and checking the mark must both go
// through this query.
StoreResult<std::int64_t> live_messages(const store::Connection& conn,
                                        contract::ids::ThreadId thread) {
  ORVEL_TRY(auto st, db::bound(conn,
                               "SELECT count(*) FROM v_message WHERE conversation_id = ?1 AND "
                               "deleted_at IS NULL",
                               {thread.value()}));
  ORVEL_TRY(bool row, st.step());
  return row ? st.column_int64(0) : 0;
}

}  // namespace

// Gives nothing when the header is absent or offers neither an https nor a mailto entry; a plain
// http link is ignored.
std::optional<UnsubscribeInfo> unsub_info(const std::optional<std::string>& list_unsubscribe,
                                          const std::optional<std::string>& list_unsubscribe_post,
                                          const std::optional<std::string>& list_id) {
  if (!list_unsubscribe) return std::nullopt;
  std::optional<std::string> web;
  std::optional<std::string> mail;
  // The first entry of each kind is kept and later ones are passed over.
  for (const auto& entry : header_entries(*list_unsubscribe)) {
    const std::string lower = base::ascii_lower(entry);
    if (!web && lower.size() >= 8 && lower.starts_with("https://")) web = entry;
    if (!mail && lower.starts_with("mailto:")) mail = entry;
  }
  if (!web && !mail) return std::nullopt;
  // The post header alone is not enough: one-click is offered only together with an https entry,
  // so with a mailto entry alone the sole method is kMailto.
  const bool one_click =
      list_unsubscribe_post &&
      base::ascii_lower(*list_unsubscribe_post).find("list-unsubscribe=one-click") !=
          std::string::npos;
  UnsubscribeInfo out;
  if (web && one_click) out.methods.push_back(UnsubMethod::kOneClick);
  if (mail) out.methods.push_back(UnsubMethod::kMailto);
  if (web) out.methods.push_back(UnsubMethod::kBrowser);
  // The https host is preferred. Reading *mail is sound because the return above leaves at least
  // one of the two set. The host may still be empty while methods are listed.
  out.host = web ? web_host(*web) : mail_host(*mail);
  out.list_id = list_id;
  return out;
}

// Absent, unreadable or non-array JSON counts as no mismatch. An item counts only with a boolean
// true, so "mismatch": 1 does not; the type test also keeps get<bool> from throwing.
bool links_mismatch(const std::optional<std::string>& links_json) {
  if (!links_json) return false;
  auto parsed = contract::parse_json(*links_json);
  if (!parsed || !parsed->is_array()) return false;
  for (const auto& item : *parsed) {
    if (!item.is_object()) continue;
    auto m = item.find("mismatch");
    if (m != item.end() && m->is_boolean() && m->get<bool>()) return true;
  }
  return false;
}

ApiResult<std::optional<std::int64_t>> newest_unsubscribe(const store::Connection& conn,
                                                          contract::ids::ThreadId thread) {
  return db::mapped([&]() -> StoreResult<std::optional<std::int64_t>> {
    // An action belongs to the thread through its suggestion or through threadIds in its target;
    // the LEFT JOIN keeps actions that have no suggestion. The CASE hands json_each a NULL for
    // malformed JSON, which yields no rows where the bad text would fail the whole query.
    ORVEL_TRY(auto st,
              db::bound(conn,
                        "SELECT MAX(a.created_at) FROM v_remote_job j JOIN v_action a ON a.id = "
                        "j.action_id LEFT JOIN v_suggestion s ON s.id = a.suggestion_id WHERE "
                        "j.kind IN ('unsubscribe_post', 'unsubscribe_mailto') AND j.state NOT IN "
                        "('cancelled', 'failed') AND a.undo_of IS NULL AND a.status IN "
                        "('applied', 'partially_failed', 'partially_undone') AND "
                        "(s.conversation_id = ?1 OR EXISTS(SELECT 1 FROM "
                        "json_each(CASE WHEN json_valid(a.target_json) THEN a.target_json END, "
                        "'$.threadIds') t WHERE t.value = ?1))",
                        {thread.value()}));
    ORVEL_TRY(bool row, st.step());
    if (!row) return std::nullopt;
    // MAX over no rows still returns one row, holding NULL, so "never unsubscribed" arrives here
    // as an empty value.
    return db::opt_int(st, 0);
  }());
}

// The mark holds only while the live count equals the stored one: marked at 5, a sixth message
// makes this false again. A missing or unreadable mark also gives false.
ApiResult<bool> history_checked(const store::Connection& conn, contract::ids::ThreadId thread) {
  return db::mapped([&]() -> StoreResult<bool> {
    ORVEL_TRY(auto value, store::meta::get(conn, history_key(thread)));
    std::optional<std::int64_t> mark;
    if (value) mark = base::parse_decimal_i64(*value);
    ORVEL_TRY(auto count, live_messages(conn, thread));
    return mark && *mark == count;
  }());
}

// Keeps the order of remote_ids, and a missing id given twice is returned twice. The query sets no
// condition on deleted_at, unlike live_messages.
ApiResult<std::vector<std::string>> missing_messages(const store::Connection& conn,
                                                     contract::ids::AccountId account,
                                                     const std::vector<std::string>& remote_ids) {
  return db::mapped([&]() -> StoreResult<std::vector<std::string>> {
    std::vector<std::string> out;
    for (const auto& remote : remote_ids) {
      ORVEL_TRY(auto st,
                db::bound(conn, "SELECT 1 FROM v_message WHERE account_id = ?1 AND remote_id = ?2",
                          {account.value(), remote}));
      ORVEL_TRY(bool found, st.step());
      if (!found) out.push_back(remote);
    }
    return out;
  }());
}

// Records the count as it stands now, so call it after newly fetched messages are stored;
// otherwise their arrival changes the count and voids the mark.
ApiResult<void> mark_history_checked(const store::Connection& conn,
                                     contract::ids::ThreadId thread) {
  return db::mapped([&]() -> StoreResult<void> {
    ORVEL_TRY(auto count, live_messages(conn, thread));
    return store::meta::put(conn, history_key(thread), std::to_string(count));
  }());
}

}  // namespace orvel::query::threads
