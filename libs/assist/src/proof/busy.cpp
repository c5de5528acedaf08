/*
 * Collects the times when an account is busy, from stored calendar events and, if it answers in
 * time, from the calendar provider, and renders them as text. One query reads a single account;
 * the group functions repeat it for the accounts sharing a context group and merge the results
 * into one sorted list without repeats. The coroutine touches no database: it takes lists loaded
 * beforehand and swaps the account's own list for the provider's answer when that arrives before
 * the deadline. Instants are milliseconds, offsets are minutes, and spans that merely touch at an
 * endpoint do not overlap.
 */
#include "orvel/assist/busy.h"

#include <algorithm>
#include <cstdio>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "orvel/base/civil.h"
#include "orvel/base/saturating.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/kernel/provider.h"
#include "orvel/kernel/provider_hub.h"
#include "orvel/kernel/race.h"
#include "orvel/store/connection.h"
#include "sqlx.h"

namespace orvel::assist::availability {
namespace {

// Starts with AND, so it must follow a condition in a WHERE clause that names the event row `e`.
// COALESCE keeps events whose status, answer or transparency is NULL: in SQL, NULL <> 'cancelled'
// is NULL, which would drop the row. Both busy queries append it, so they agree on what counts as
// busy.
constexpr std::string_view kBusyFilter =
    "                AND COALESCE(e.status, '') <> 'cancelled' AND COALESCE(e.my_partstat, '') <> "
    "'declined'\n"
    "                AND COALESCE(e.transparency, '') <> 'transparent' AND e.event_type <> "
    "'workingLocation'\n";

// std::unique only removes neighbours, so the sort must come first. Overlapping spans are not
// merged: 1-3, 1-3 and 2-4 become 1-3 and 2-4.
void sorted_unique(std::vector<Busy>& busy) {
  std::stable_sort(busy.begin(), busy.end(), [](const Busy& a, const Busy& b) {
    return std::tie(a.from, a.to) < std::tie(b.from, b.to);
  });
  busy.erase(std::unique(busy.begin(), busy.end()), busy.end());
}

// Checks the upper bound only; spans that ended before the period have to be left out by whoever
// built `list`. A span starting exactly at `to` is outside.
void append_before(std::vector<Busy>& out, const std::vector<Busy>& list, std::int64_t to) {
  for (const auto& b : list) {
    if (b.from < to) out.push_back(b);
  }
}

std::string busy_local(std::int64_t instant, std::int32_t offset) {
  // A stored instant at either end of the range stops there rather than wrapping into a
  // date on the other side.
  const std::int64_t local = base::sat_add(instant, static_cast<std::int64_t>(offset) * 60'000);
  std::int64_t day = local / 86'400'000;
  std::int64_t into_day = local % 86'400'000;
  // C++ division rounds toward zero, so instants before 1970 leave a negative remainder. With
  // instant -60,000 and offset 0, day is 0 and the remainder -60,000; the step turns them into day
  // -1 and 86,340,000, which prints 23:59 on 1969-12-31.
  if (into_day < 0) {
    into_day += 86'400'000;
    --day;
  }
  const auto civil = base::civil_from_days(day);
  const auto minutes = into_day / 60'000;
  char buffer[48];
  // A 64-bit count of milliseconds reaches years of about nine digits, so the text fits in the 48
  // bytes even at the saturated ends.
  std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02u %02lld:%02lld",
                static_cast<long long>(civil.year), civil.month, civil.day,
                static_cast<long long>(minutes / 60), static_cast<long long>(minutes % 60));
  return buffer;
}

// Runs of white space become one blank, the ends lose theirs; over 80 characters, the first
// 79 and an ellipsis.
std::optional<std::string> clean_title(const std::optional<std::string>& title) {
  if (!title) return std::nullopt;
  std::string out = base::collapse_unicode_space(*title);
  // A title of nothing but white space counts as having no title.
  if (out.empty()) return std::nullopt;
  // Both calls count characters, not bytes, so the cut cannot split a UTF-8 sequence. A title of
  // 80 characters stays whole; one of 81 becomes 79 and the ellipsis, 80 again.
  if (base::utf8_char_count(out) > 80) {
    out.resize(base::utf8_prefix_length(out, 79));
    out += "\xe2\x80\xa6";
  }
  return out;
}

}  // namespace

// Returns every timed event of the account's selected calendars that overlaps the window of
// kBusyWindowMs starting at `from`, along with the account's calendar sync time. An event already
// running at `from` is included with its true start, not clipped.
Result<BusyList> local_busy(const store::Connection& conn, std::int64_t account,
                            std::int64_t from) {
  static const std::string kSql =
      "SELECT e.starts_at, e.ends_at FROM v_calendar_event e JOIN v_calendar c ON c.id = "
      "e.calendar_id\n"
      "              WHERE c.account_id = ?1 AND c.selected_availability = 1 AND e.all_day = 0\n"
      "                AND e.starts_at IS NOT NULL AND e.ends_at IS NOT NULL AND e.ends_at > ?2 "
      "AND e.starts_at < ?3\n" +
      std::string(kBusyFilter) + "              ORDER BY e.starts_at";
  ORVEL_TRY(auto st, sqlx::query(conn, kSql, account, from, base::sat_add(from, kBusyWindowMs)));
  BusyList out;
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) break;
    out.busy.push_back({st.column_int64(0), st.column_int64(1)});
  }
  ORVEL_TRY(out.synced_at, sqlx::one_int(conn,
                                         "SELECT calendars_synced_at FROM v_sync_cursor "
                                         "WHERE account_id = ?1",
                                         account));
  return out;
}

// Besides naming the calendars, the result tells local_busy_group whether the account has any
// calendar selected at all.
Result<std::vector<std::string>> availability_calendars(const store::Connection& conn,
                                                        std::int64_t account) {
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT remote_id FROM v_calendar WHERE account_id = ?1 AND "
                                 "selected_availability = 1 ORDER BY id",
                                 account));
  std::vector<std::string> out;
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) break;
    out.push_back(st.column_text(0));
  }
  return out;
}

// Accounts are paired by equal context_group_id, and NULL equals nothing in SQL, so an account
// outside any group gets an empty list.
Result<BusyList> other_busy_in_group(const store::Connection& conn, std::int64_t account,
                                     std::int64_t from) {
  ORVEL_TRY(auto others,
            sqlx::ints(conn,
                       "SELECT o.id FROM v_account o JOIN v_account a ON a.context_group_id = "
                       "o.context_group_id\n"
                       "              WHERE a.id = ?1 AND o.id <> ?1 AND o.status <> 'removing'\n"
                       "                AND EXISTS(SELECT 1 FROM v_calendar c WHERE c.account_id = "
                       "o.id AND c.selected_availability = 1)\n"
                       "              ORDER BY o.id",
                       account));
  BusyList out;
  for (auto other : others) {
    ORVEL_TRY(auto own, local_busy(conn, other, from));
    out.busy.insert(out.busy.end(), own.busy.begin(), own.busy.end());
    // The merged list is only as fresh as its stalest source, so the oldest sync time wins: 500
    // and 300 give 300.
    if (own.synced_at && (!out.synced_at || *own.synced_at < *out.synced_at)) {
      out.synced_at = own.synced_at;
    }
  }
  // The same span held by two accounts is kept once.
  sorted_unique(out.busy);
  return out;
}

Result<BusyList> local_busy_group(const store::Connection& conn, std::int64_t account,
                                  std::int64_t from) {
  ORVEL_TRY(auto out, local_busy(conn, account, from));
  ORVEL_TRY(auto calendars, availability_calendars(conn, account));
  ORVEL_TRY(auto others, other_busy_in_group(conn, account, from));
  out.busy.insert(out.busy.end(), others.busy.begin(), others.busy.end());
  sorted_unique(out.busy);
  // Without a selected calendar the account adds no events, so its sync time must not make the
  // merged list look older or newer. This has to precede the comparison below.
  if (calendars.empty()) out.synced_at.reset();
  if (others.synced_at && (!out.synced_at || *others.synced_at < *out.synced_at)) {
    out.synced_at = others.synced_at;
  }
  return out;
}

// Finds the earliest event overlapping the span from `from` to `to`, in the account itself or its
// group, with one query instead of merging lists. The account's own events count whatever its
// status; those of the others only while they are not being removed. An event ending exactly at
// `from` is no conflict, and the event id settles equal starts.
Result<std::optional<Conflict>> conflicting_event(const store::Connection& conn,
                                                  std::int64_t account, std::int64_t from,
                                                  std::int64_t to) {
  static const std::string kSql =
      "SELECT e.title, e.starts_at, e.ends_at FROM v_calendar_event e JOIN v_calendar c ON c.id = "
      "e.calendar_id\n"
      "               JOIN v_account o ON o.id = c.account_id JOIN v_account a ON a.id = ?1\n"
      "              WHERE (o.id = a.id OR (o.context_group_id = a.context_group_id AND o.status "
      "<> 'removing'))\n"
      "                AND c.selected_availability = 1 AND e.all_day = 0\n"
      "                AND e.starts_at IS NOT NULL AND e.ends_at IS NOT NULL AND e.starts_at < ?3 "
      "AND e.ends_at > ?2\n" +
      std::string(kBusyFilter) + "              ORDER BY e.starts_at, e.id LIMIT 1";
  ORVEL_TRY(auto st, sqlx::query(conn, kSql, account, from, to));
  ORVEL_TRY(bool row, sqlx::step(st));
  if (!row) return std::optional<Conflict>{};
  return std::optional(
      Conflict{clean_title(sqlx::opt_text(st, 0)), st.column_int64(1), st.column_int64(2)});
}

// The flag is true when the first part rests on the provider's answer and false when it rests on
// `local`. Lists are taken by value so that they live in the coroutine frame across the
// suspension.
asio::awaitable<std::pair<std::vector<Busy>, bool>> free_busy(
    std::vector<Busy> local, std::vector<std::string> calendars, std::vector<Busy> group,
    std::shared_ptr<kernel::ProviderHub> hub, std::int64_t account, std::int64_t from,
    std::int64_t days, std::chrono::milliseconds deadline) {
  const std::int64_t to = base::sat_add(from, base::sat_mul(days, std::int64_t{86'400'000}));
  // With no hub, calendars or provider, or with a late or failed answer, control falls through to
  // the stored spans at the end.
  if (hub && !calendars.empty()) {
    if (auto provider = hub->calendar(account)) {
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
      // The timer winning cancels the provider call rather than leaving it running.
      auto first = co_await kernel::on_strand((*provider)->free_busy(calendars, from, to) ||
                                              timer.async_wait(asio::use_awaitable));
      // Index 0 means the provider finished before the timer; the second test rules out an answer
      // that is an error.
      if (first.index() == 0 && std::get<0>(first)) {
        std::vector<Busy> out;
        for (const auto& b : *std::get<0>(first)) out.push_back({b.start, b.end});
        // The provider was asked about this account's calendars only, so the group's spans are
        // still added, while `local` is left out because the answer replaces it.
        append_before(out, group, to);
        sorted_unique(out);
        co_return std::pair{std::move(out), true};
      }
    }
  }
  std::vector<Busy> out;
  append_before(out, local, to);
  append_before(out, group, to);
  sorted_unique(out);
  co_return std::pair{std::move(out), false};
}

std::string describe(const std::vector<Busy>& busy, std::int32_t offset) {
  std::string out;
  // Caps the text at 40 lines; given a sorted list, those are the earliest spans.
  const auto n = std::min<std::size_t>(busy.size(), 40);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out.push_back('\n');
    out += "busy " + busy_local(busy[i].from, offset) + " \xe2\x80\x93 " +
           busy_local(busy[i].to, offset);
  }
  return out;
}

}  // namespace orvel::assist::availability
