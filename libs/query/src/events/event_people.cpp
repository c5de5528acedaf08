// Who the guests of an event are among the known people, the calendars' synchronised
// span, and whether an event may be edited.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

#include "../db.h"
#include "orvel/base/expected.h"
#include "orvel/base/saturating.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/contract/text.h"
#include "orvel/query/events.h"
#include "orvel/store/settings.h"

namespace orvel::query::events {

namespace {

// Guests are matched by a normalised address, which is both the query parameter and the cache key,
// so spellings that differ in case or outer white space share one answer. The synchronised span
// comes from two month settings counted from now. Editing needs both a calendar role that allows
// it and a granted scope that does.
constexpr std::string_view kKnownPersonSql =
    "SELECT p.id, (SELECT COALESCE(c.merged_into, c.id) FROM v_contact_address ca JOIN v_contact c "
    "ON c.id = ca.contact_id\n"
    "WHERE ca.participant_id = p.id ORDER BY ca.confirmed DESC, c.id LIMIT 1)\n"
    "FROM v_participant p WHERE p.kind = 'email' AND p.value_norm = ?1";

constexpr std::string_view kCalendarScope = "https://www.googleapis.com/auth/calendar";
constexpr std::string_view kCalendarEventsScope = "https://www.googleapis.com/auth/calendar.events";

std::string normalised_address(std::string_view email) {
  std::size_t start = 0;
  while (start < email.size()) {
    const auto ch = base::decode_utf8_lossy(email, start);
    if (!base::is_unicode_space(ch.cp)) break;
    start += ch.length;
  }
  return contract::text::lower(base::trim_unicode_space_end(email.substr(start)));
}

// Months of a setting as whole days (rounded up): a JSON number clamped to [low, high],
// anything else the fallback.
Ts setting_days(const nlohmann::json& value, double low, double high, double fallback) {
  // The fallback is clamped too, so the result stays in range whatever is stored.
  const double months = std::clamp(value.is_number() ? value.get<double>() : fallback, low, high);
  // Whole months in integers, so that 25 months are exactly 761 days.
  if (months == std::floor(months)) {
    const auto whole = static_cast<Ts>(months);
    // Adding 99 before the division rounds up: 6 months are 18264 hundredths of a day, which gives
    // 183 days.
    return (whole * 3044 + 99) / 100;
  }
  return static_cast<Ts>(std::ceil(months * 30.44));
}

}  // namespace

ApiResult<std::optional<KnownPerson>> known_person(const store::Connection& conn,
                                                   std::string_view email) {
  const std::string address = normalised_address(email);
  if (address.empty()) return std::optional<KnownPerson>{};
  // Of several contacts with this address, a confirmed link goes first, then the lowest contact
  // id; a merged contact is replaced by the one it was merged into.
  ORVEL_TRY_MAP(auto st, db::bound(conn, kKnownPersonSql, {address}), sql::sql_err);
  ORVEL_TRY_MAP(const bool row, st.step(), sql::sql_err);
  if (!row) return std::optional<KnownPerson>{};
  KnownPerson person{contract::ids::ParticipantId(st.column_int64(0)), std::nullopt};
  if (auto contact = db::opt_int(st, 1)) person.contact = contract::ids::ContactId(*contact);
  return std::optional<KnownPerson>(person);
}

ApiResult<std::optional<KnownPerson>> cached_person(PersonCache& cache,
                                                    const store::Connection& conn,
                                                    std::string_view email) {
  std::string address = normalised_address(email);
  // A hit may hold no person: unknown addresses are cached too, so a repeated stranger costs one
  // query. A failed query returns before the insert and is not cached.
  if (auto hit = cache.find(address); hit != cache.end()) return hit->second;
  ORVEL_TRY(auto answer, known_person(conn, address));
  cache.emplace(std::move(address), answer);
  return answer;
}

std::pair<Ts, Ts> synced_window(const store::Connection& conn, Ts now) {
  const Ts back =
      setting_days(store::settings::value(conn, "calendar.syncMonthsBack", std::nullopt), 0, 60, 6);
  const Ts ahead = setting_days(
      store::settings::value(conn, "calendar.syncMonthsAhead", std::nullopt), 1, 60, 12);
  // At most 60 months are 1827 days, so the product fits; only the sum with now can overflow, and
  // it saturates.
  return {base::sat_sub(now, back * kDayMs), base::sat_add(now, ahead * kDayMs)};
}

bool writable(const std::optional<std::string>& access_role, std::string_view granted_scopes) {
  // An absent role does not refuse by itself; the scopes then decide.
  if (access_role && *access_role != "writer" && *access_role != "owner") return false;
  // Words between runs of any white space, as the scopes text may be written.
  const std::string words = base::collapse_unicode_space(granted_scopes);
  std::string_view rest = words;
  while (!rest.empty()) {
    const auto end = rest.find(' ');
    const auto word = rest.substr(0, end);
    // Whole words are compared, so a longer scope such as calendar.readonly does not pass as
    // calendar.
    if (word == kCalendarScope || word == kCalendarEventsScope) return true;
    // The last word has no space after it. Without this break, npos + 1 would wrap to 0, nothing
    // would be removed and the loop would not end.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace orvel::query::events
