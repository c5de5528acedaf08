/*
 * Builds the home brief, a list of typed blocks drawn from conversations, to-dos, the digest and
 * meetings, and writes it as JSON. brief first settles the account filter and the local day and
 * week limits, because the later queries share them. It then appends a block only where there is
 * something to offer, and to_json keeps the order of those appends. The important and owed
 * conversations must be loaded before the to-dos are filtered, since reply tasks are dropped by
 * comparing with both. An error from a loading step ends the whole brief rather than leaving a
 * block out.
 */
#include "orvel/triage/home.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <set>
#include <tuple>

#include <nlohmann/json.hpp>

#include "orvel/base/saturating.h"
#include "orvel/base/unicode_space.h"
#include "orvel/contract/codec.h"
#include "orvel/store/settings.h"
#include "orvel/triage/ai_events.h"
#include "orvel/triage/digest.h"
#include "orvel/triage/extraction.h"
#include "orvel/triage/meeting.h"
#include "orvel/triage/todos.h"
#include "stmt.h"
#include "text_words.h"

namespace orvel::triage::home {

namespace {

namespace time = core::time;
using Ordered = nlohmann::ordered_json;

// A fixed 24 hours. Real local days can be shorter or longer when clocks change, so bounds uses
// this only where no calendar date can be worked out.
constexpr std::int64_t kHomeDayMs = 86'400'000;
constexpr std::size_t kShown = 30;
constexpr std::int64_t kRepliesLimit = 10;
// A timed meeting stays in today's list for this long after its end.
constexpr std::int64_t kEndedGraceMs = 3'600'000;
constexpr std::size_t kWeekLimit = 5;
constexpr std::string_view kQuiet = "Suspiciously quiet";

// These names serve both as setting values and as placement values in SQL, so an entry must match
// the stored placement exactly.
constexpr std::string_view kInboxSources[] = {
    "primary", "other", "gated", "bullshit", "deliveries", "paper_trail", "notifications"};

std::string trimmed_lower(std::string_view text) {
  return words::lower(base::trim_unicode_space(text));
}

Result<std::vector<std::int64_t>> home_ids(const store::Connection& conn, const std::string& sql) {
  return sqlx::ints(conn, sql);
}

template <class... A>
Result<std::vector<std::int64_t>> home_ids(const store::Connection& conn, const std::string& sql,
                                           const A&... args) {
  return sqlx::ints(conn, sql, args...);
}

// Gives the number of rows left out of a block capped at kShown: 42 found gives 12, while 30 or
// fewer gives 0. The upper clamp keeps a huge count from wrapping when it is narrowed to 32 bits.
std::uint32_t more_than_shown(std::size_t n) {
  return n >= kShown ? static_cast<std::uint32_t>(std::min<std::size_t>(
                           n - kShown, std::numeric_limits<std::uint32_t>::max()))
                     : 0U;
}

// Loads only the first ids up to the limit, so callers must pass them already sorted. The min
// keeps the end iterator inside a list shorter than the limit.
Result<std::vector<ThreadRow>> rows_of(const store::Connection& conn,
                                       const std::vector<std::int64_t>& ids, std::size_t limit) {
  const std::vector<std::int64_t> shown(
      ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(std::min(limit, ids.size())));
  return db::thread_rows(conn, shown);
}

// Turns the setting into a look-ahead in milliseconds. No value means no limit, which is different
// from an unknown or empty text: that falls back to one day.
std::optional<std::int64_t> tracking_window(std::string_view text) {
  if (text == "12h") return 43'200'000;
  if (text == "3d") return 259'200'000;
  if (text == "all") return std::nullopt;
  return kHomeDayMs;
}

std::string_view video_name(contract::types::sync::VideoKind kind) {
  using V = contract::types::sync::VideoKind;
  switch (kind) {
    case V::kMeet:
      return "meet";
    case V::kZoom:
      return "zoom";
    case V::kTeams:
      return "teams";
    case V::kWebex:
      return "webex";
    case V::kOther:
      return "other";
  }
  // Reached only by a value outside the listed enumerators. The switch has no default, so a
  // compiler that warns about unhandled enumerators can point out a new kind.
  return "other";
}

// Goes through the contract codec's text and parses it again, so that keys keep the codec's order.
// A value the codec cannot encode becomes null, and parsing is told not to throw.
template <class T>
Ordered ordered(const T& value) {
  auto text = contract::to_text(value);
  if (!text) return Ordered();
  return Ordered::parse(*text, nullptr, false);
}

// Each input gives one entry even if it fails to encode, so the length and positions match the
// source list.
template <class T>
Ordered ordered_list(const std::vector<T>& list) {
  Ordered out = Ordered::array();
  for (const auto& v : list) out.push_back(ordered(v));
  return out;
}

// Absent optional fields are written as null, so readers find the same keys on each meeting. The
// exception is aiEventId, which is left out entirely when there is none.
Ordered meeting_json(const MeetingItem& m) {
  Ordered o;
  o["title"] = m.title;
  o["startsAt"] = m.starts_at;
  o["endsAt"] = m.ends_at ? Ordered(*m.ends_at) : Ordered();
  o["allDay"] = m.all_day;
  o["accountId"] = m.account_id;
  o["eventId"] = m.event_id ? Ordered(*m.event_id) : Ordered();
  o["threadId"] = m.thread_id ? Ordered(*m.thread_id) : Ordered();
  o["fromMail"] = m.from_mail;
  o["source"] = m.source;
  o["organizerTz"] = m.organizer_tz ? Ordered(*m.organizer_tz) : Ordered();
  o["video"] = m.video ? Ordered(*m.video) : Ordered();
  o["guestCount"] = m.guest_count;
  o["needsAnswer"] = m.needs_answer;
  if (m.ai_event_id) o["aiEventId"] = *m.ai_event_id;
  return o;
}

Ordered meetings_json(const std::vector<MeetingItem>& list) {
  Ordered out = Ordered::array();
  for (const auto& m : list) out.push_back(meeting_json(m));
  return out;
}

// Visitor for the block variant, with one overload for each block type and a "type" tag that tells
// readers which shape follows. A new block type needs its own overload here for the visit in
// to_json to compile. The nested braces become JSON objects because each inner pair starts with a
// string.
struct BlockJson {
  Ordered operator()(const home_block::Important& b) const {
    return Ordered{{"type", "important"}, {"rows", ordered_list(b.rows)}, {"more", b.more}};
  }
  Ordered operator()(const home_block::Todos& b) const {
    return Ordered{{"type", "todos"},
                   {"today", ordered_list(b.today)},
                   {"overdue", ordered_list(b.overdue)},
                   {"upcomingCount", b.upcoming_count},
                   {"upcoming", ordered_list(b.upcoming)}};
  }
  Ordered operator()(const home_block::Replies& b) const {
    return Ordered{{"type", "replies"},
                   {"iOwe", ordered_list(b.i_owe)},
                   {"theyOwe", ordered_list(b.they_owe)}};
  }
  Ordered operator()(const home_block::Digest& b) const {
    return Ordered{{"type", "digest"},
                   {"digestId", b.digest_id},
                   {"headline", b.headline},
                   {"count", b.count}};
  }
  Ordered operator()(const home_block::Meetings& b) const {
    return Ordered{
        {"type", "meetings"}, {"today", meetings_json(b.today)}, {"week", meetings_json(b.week)}};
  }
  Ordered operator()(const home_block::Tracking& b) const {
    return Ordered{{"type", "tracking"}, {"rows", ordered_list(b.rows)}, {"more", b.more}};
  }
  Ordered operator()(const home_block::BackToday& b) const {
    return Ordered{{"type", "backToday"}, {"rows", ordered_list(b.rows)}};
  }
};

}  // namespace

// Works out local midnight today, local midnight tomorrow and the start of next Monday. Callers
// use them as half-open limits, so a meeting at exactly tomorrow_start belongs to the week and not
// to today.
HomeBounds bounds(std::int64_t now, const time::TimeZone& zone) {
  // A moment outside the range the time library accepts has no civil date, so the limits are
  // counted from now in fixed days. Saturating sums are needed because now may lie close to the
  // ends of the 64-bit range.
  if (now < time::kMinMoment || now > time::kMaxMoment) {
    return {now, base::sat_add(now, kHomeDayMs), base::sat_add(now, 7 * kHomeDayMs)};
  }
  HomeBounds b;
  auto civil = time::to_civil(now, zone);
  if (!civil) return {now, now + kHomeDayMs, now + 7 * kHomeDayMs};
  b.today_start = time::to_instant({civil->date, 0, 0, 0, 0}, zone).value_or(now);
  // Tomorrow comes from the date and not from adding 24 hours, because a day on which clocks
  // change may last 23 or 25 hours. The fixed day is only the fallback when the date or its
  // midnight cannot be converted.
  auto tomorrow = time::add_days(civil->date, 1);
  std::optional<std::int64_t> t;
  if (tomorrow) {
    if (auto at = time::to_instant({*tomorrow, 0, 0, 0, 0}, zone)) t = *at;
  }
  b.tomorrow_start = t.value_or(b.today_start + kHomeDayMs);
  // Weeks run Monday to Sunday; on a Sunday the next week starts tomorrow.
  std::optional<std::int64_t> w;
  // With Monday as 1 and Sunday as 7, a Wednesday gives 8 - 3 = 5 days ahead, a Monday gives 7 and
  // a Sunday gives 1.
  if (auto monday = time::add_days(civil->date, 8 - time::weekday(civil->date))) {
    if (auto at = time::to_instant({*monday, 0, 0, 0, 0}, zone)) w = *at;
  }
  b.next_week_start = w.value_or(b.tomorrow_start + 6 * kHomeDayMs);
  return b;
}

// Maps a source name to a condition on the alias ci, or to nothing when the name is unknown. Each
// fragment carries its own parentheses so that it can be joined with OR. The SQL is built from
// constants, so text from the settings is compared but not copied into the query.
std::optional<std::string> important_source(std::string_view name) {
  if (name == "vip") {
    return "(ci.in_inbox = 1 AND ci.vip = 1 AND ci.placement NOT IN ('aside', 'gated', "
           "'blocked', 'snoozed', 'ai_spam', 'spam', 'trash', 'out'))";
  }
  if (name == "urgent") return "(ci.in_inbox = 1 AND ci.placement = 'primary' AND ci.urgent = 1)";
  if (name == "aside") return "(ci.placement = 'aside')";
  for (auto known : kInboxSources) {
    if (known == name) {
      return "(ci.in_inbox = 1 AND ci.placement = '" + std::string(known) + "')";
    }
  }
  return std::nullopt;
}

// Reads the chosen sources, keeping their order and skipping entries that are not strings, are
// unknown or repeat an earlier one. A setting that is not an array gives an empty list.
// important_ids relies on this check when it dereferences important_source without testing it.
std::vector<std::string> important_sources(const store::Connection& conn) {
  const nlohmann::json value = db::setting_for(conn, std::nullopt, "home.importantSources");
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& v : value) {
    if (!v.is_string()) continue;
    const auto& name = v.get_ref<const std::string&>();
    if (!important_source(name)) continue;
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  return out;
}

namespace {

// Calendar events of the home calendars from today to next week, one per UID and per (title,
// start, all-day), with their facts.
Result<std::vector<MeetingItem>> calendar_meetings(const store::Connection& conn,
                                                   const store::AccountFilter& filter,
                                                   const HomeBounds& b,
                                                   const time::TimeZone& zone) {
  std::vector<MeetingItem> items;
  ORVEL_TRY(
      auto st,
      sqlx::query(conn,
                  "SELECT e.id, e.ical_uid, COALESCE(e.title, ''), e.starts_at, e.ends_at, "
                  "e.all_day, c.account_id FROM v_calendar_event e JOIN v_calendar c ON c.id = "
                  "e.calendar_id WHERE c.selected_home = 1 AND e.starts_at >= ?1 AND "
                  "e.starts_at < ?2 AND COALESCE(e.status, '') <> 'cancelled' AND "
                  "e.event_type NOT IN ('workingLocation', 'focusTime', 'outOfOffice') AND "
                  "COALESCE(e.my_partstat, '') <> 'declined' AND " +
                      filter.clause("c.account_id") + " ORDER BY e.starts_at, e.id",
                  b.today_start, b.next_week_start));
  // Rows arrive by start and then id, so among duplicates the earliest one is kept. Two tests are
  // needed: the UID catches the same event held in several calendars, and the title with its start
  // catches copies that have different UIDs or none.
  std::set<std::string> uids;
  std::set<std::tuple<std::string, std::int64_t, bool>> seen;
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) break;
    const auto uid = sqlx::opt_text(st, 1);
    // A row without a UID skips this test and is judged by title and start alone.
    if (uid && !uids.insert(*uid).second) continue;
    MeetingItem m;
    m.event_id = st.column_int64(0);
    m.title = st.column_text(2);
    m.starts_at = st.column_int64(3);
    m.ends_at = sqlx::opt_int(st, 4);
    m.all_day = st.column_int64(5) != 0;
    m.account_id = st.column_int64(6);
    // Titles are compared without outer spaces or letter case, so " Standup" and "standup" at the
    // same start count as one meeting. The listed title keeps its stored form.
    if (!seen.emplace(trimmed_lower(m.title), m.starts_at, m.all_day).second) continue;
    m.source = "calendar";
    items.push_back(std::move(m));
  }
  for (auto& m : items) {
    ORVEL_TRY(auto facts, meeting::event_facts(conn, *m.event_id, zone));
    // Without facts the meeting is still listed, with the default details and "calendar" as its
    // source.
    if (!facts) continue;
    if (facts->organizer_tz) m.organizer_tz = facts->organizer_tz->iana;
    if (facts->video) m.video = std::string(video_name(*facts->video));
    m.guest_count = facts->guest_count;
    m.needs_answer = facts->needs_answer;
    if (facts->source == contract::types::extraction::MeetingSource::kAddedFromMail) {
      m.source = "added_from_mail";
    }
  }
  return items;
}

// Whether a meeting already listed starts then with that title.
bool taken(const std::vector<MeetingItem>& items, std::int64_t start, const std::string& title) {
  return std::any_of(items.begin(), items.end(), [&](const MeetingItem& m) {
    return m.starts_at == start && m.title == title;
  });
}

// Invitations in mail that no calendar event lists.
Result<void> add_invites(const store::Connection& conn, const store::AccountFilter& filter,
                         const HomeBounds& b, const time::TimeZone& zone,
                         std::vector<MeetingItem>& items) {
  ORVEL_TRY(auto invites,
            extraction::invites(conn, filter, b.today_start, b.next_week_start, zone));
  for (const auto& entry : invites) {
    const auto& inv = entry.invite;
    if (!inv.starts_at || taken(items, *inv.starts_at, inv.title)) continue;
    if (entry.uid) {
      // The lookup is not limited to calendars selected for home or to the caller's accounts. An
      // invitation whose event sits in a calendar hidden from home is therefore dropped here as
      // well, and does not come back through mail.
      ORVEL_TRY(bool listed, sqlx::exists(conn,
                                          "SELECT 1 FROM v_calendar_event WHERE ical_uid = ?1 AND "
                                          "COALESCE(status, '') <> 'cancelled'",
                                          *entry.uid));
      if (listed) continue;
    } else if (!inv.rsvp_possible) {
      continue;
    }
    MeetingItem m;
    m.title = inv.title;
    m.starts_at = *inv.starts_at;
    m.ends_at = inv.ends_at;
    m.all_day = inv.all_day;
    m.account_id = entry.account_id;
    if (inv.event_id) m.event_id = *inv.event_id;
    m.thread_id = entry.conversation_id;
    m.from_mail = true;
    m.source = "invite";
    // An answer is wanted only while one can be sent and none has been recorded.
    m.needs_answer = inv.rsvp_possible && !inv.my_status;
    items.push_back(std::move(m));
  }
  return {};
}

// Events the AI proposed from mail that nothing listed yet covers.
Result<void> add_proposed(const store::Connection& conn, const store::AccountFilter& filter,
                          const HomeBounds& b, const time::TimeZone& zone,
                          std::vector<MeetingItem>& items) {
  ORVEL_TRY(auto proposed, ai_events::list(conn, filter, b.today_start, b.next_week_start,
                                           /*include_all=*/false, zone));
  for (const auto& e : proposed) {
    // Proposals in any other state are skipped, even if the list returns them.
    if (e.status != contract::types::extraction::AiEventStatus::kProposed) continue;
    if (taken(items, e.starts_at.value(), e.title)) continue;
    MeetingItem m;
    m.title = e.title;
    m.starts_at = e.starts_at.value();
    if (e.ends_at) m.ends_at = e.ends_at->value();
    m.all_day = e.all_day;
    m.account_id = e.account_id.value();
    // Prefers the event's own thread and otherwise takes the first source thread. With neither,
    // the meeting has no thread to link to.
    if (e.thread_id) {
      m.thread_id = e.thread_id->value();
    } else if (!e.source_thread_ids.empty()) {
      m.thread_id = e.source_thread_ids.front().value();
    }
    m.from_mail = true;
    m.source = "proposed";
    m.ai_event_id = e.ai_event_id.to_string();
    items.push_back(std::move(m));
  }
  return {};
}

}  // namespace

// Merges the three meeting sources and splits them at tomorrow's start. The calendar must be read
// first, because the invitation and proposal steps leave out what is already in items. An error in
// any source fails the whole call.
Result<home_block::Meetings> meetings(const store::Connection& conn,
                                      const store::AccountFilter& filter, std::int64_t now,
                                      const HomeBounds& b, const time::TimeZone& zone) {
  ORVEL_TRY(auto items, calendar_meetings(conn, filter, b, zone));
  ORVEL_TRY_VOID(add_invites(conn, filter, b, zone, items));
  ORVEL_TRY_VOID(add_proposed(conn, filter, b, zone, items));
  // The sort is stable, so meetings with the same start stay in the order calendar, invitation,
  // proposal.
  std::stable_sort(items.begin(), items.end(), [](const MeetingItem& a, const MeetingItem& c) {
    return a.starts_at < c.starts_at;
  });
  home_block::Meetings out;
  for (auto& m : items) {
    if (m.needs_answer) continue;
    if (m.starts_at < b.tomorrow_start) {
      // A timed meeting that ended at 10:00 is still listed at 10:59 and is gone at 11:00. One
      // without an end is measured from its start, and all-day entries stay until the day is over.
      if (!m.all_day && m.ends_at.value_or(m.starts_at) <= base::sat_sub(now, kEndedGraceMs))
        continue;
      // Today's list has no cap. The week takes the first kWeekLimit entries, which are the
      // earliest ones because items is sorted.
      out.today.push_back(std::move(m));
    } else if (out.week.size() < kWeekLimit) {
      out.week.push_back(std::move(m));
    }
  }
  return out;
}

namespace {

// The conversations the important sources pick, newest first.
Result<std::vector<std::int64_t>> important_ids(const store::Connection& conn,
                                                const std::string& accounts) {
  std::vector<std::int64_t> important;
  const auto sources = important_sources(conn);
  // With no sources the query is skipped, since an empty pair of parentheses would not be valid
  // SQL.
  if (!sources.empty()) {
    std::string any;
    for (const auto& name : sources) {
      if (!any.empty()) any += " OR ";
      any += *important_source(name);
    }
    // There is no LIMIT because brief needs the full list, both to count the rows beyond those
    // shown and to match to-dos against it.
    ORVEL_TRY(important, home_ids(conn, "SELECT ci.conversation_id FROM v_conv_index ci WHERE (" +
                                            any + ") AND " + accounts +
                                            " ORDER BY ci.last_message_at DESC, "
                                            "ci.conversation_id DESC"));
  }
  return important;
}

// Conversations tracked past their window, and those returned to the Inbox for tracking.
Result<void> add_tracking(const store::Connection& conn, const std::string& accounts,
                          std::int64_t now, HomeBrief& out) {
  // The bound is now plus the window, so a one-day window picks tracking that runs out within the
  // next day as well as tracking that already has. With "all" the bound is NULL and every tracked
  // conversation passes that test.
  const auto window = tracking_window(db::setting_str(conn, std::nullopt, "home.trackingWindow"));
  std::optional<std::int64_t> bound;
  if (window) bound = base::sat_add(now, *window);
  ORVEL_TRY(
      auto tracked,
      home_ids(conn,
               "SELECT ci.conversation_id FROM v_conv_index ci LEFT JOIN v_conversation_state "
               "cs ON cs.conversation_id = ci.conversation_id WHERE ((ci.returned_flag = "
               "'track' AND ci.in_inbox = 1) OR (ci.tracked = 1 AND (?1 IS NULL OR "
               "cs.track_until < ?1))) AND ci.placement NOT IN ('trash', 'spam', "
               "'ai_spam', 'blocked') AND " +
                   accounts +
                   " ORDER BY COALESCE(cs.track_until, ci.last_message_at), "
                   "ci.conversation_id",
               bound));
  if (!tracked.empty()) {
    ORVEL_TRY(auto rows, rows_of(conn, tracked, kShown));
    out.blocks.emplace_back(home_block::Tracking{std::move(rows), more_than_shown(tracked.size())});
  }
  return {};
}

}  // namespace

Result<HomeBrief> brief(const store::Connection& conn, const store::AccountFilter& caller,
                        const contract::types::triage::HomeBriefInput& input, std::int64_t now,
                        const time::TimeZone& zone) {
  store::AccountFilter filter = caller;
  // A scope in the request is combined with the caller's filter rather than replacing it. The
  // queries below must use filter, or the SQL text made from it, for the scope to take effect.
  if (input.scope && input.scope->account_ids) {
    std::vector<std::int64_t> ids;
    for (auto a : *input.scope->account_ids) ids.push_back(a.value());
    filter = db::narrowed(caller, ids);
  }
  const std::string accounts = filter.clause("ci.account_id");
  const HomeBounds b = bounds(now, zone);
  HomeBrief out;

  ORVEL_TRY(auto important, important_ids(conn, accounts));
  // Finds conversations whose newest incoming message, deleted ones aside, is classified as
  // needing a reply and has no later outgoing message. The subquery matters: an older request is
  // ignored once a newer incoming message needs no answer.
  ORVEL_TRY(auto i_owe,
            home_ids(conn,
                     "SELECT ci.conversation_id FROM v_conv_index ci JOIN v_message m ON m.id = "
                     "(SELECT x.id FROM v_message x WHERE x.conversation_id = ci.conversation_id "
                     "AND x.is_outgoing = 0 AND x.deleted_at IS NULL ORDER BY x.sent_at DESC, "
                     "x.id DESC LIMIT 1) JOIN classification c ON c.message_id = m.id WHERE "
                     "ci.in_inbox = 1 AND c.needs_reply = 1 AND c.category = 'primary' AND " +
                         accounts +
                         // An answer counts once sent, even when its copy was deleted since.
                         " AND NOT EXISTS(SELECT 1 FROM v_message o WHERE o.conversation_id = "
                         "ci.conversation_id AND o.is_outgoing = 1 AND o.sent_at > m.sent_at) "
                         "ORDER BY ci.last_message_at DESC, "
                         "ci.conversation_id DESC LIMIT ?1",
                     kRepliesLimit));

  ORVEL_TRY(auto split, todos::home_split(conn, filter, b.today_start, b.tomorrow_start, zone));
  // This set holds at most kRepliesLimit conversations, while the important set is not cut to the
  // rows shown. A reply task for an owed conversation beyond that limit therefore stays in the
  // to-dos.
  const std::set<std::int64_t> owe_set(i_owe.begin(), i_owe.end());
  const std::set<std::int64_t> important_set(important.begin(), important.end());
  // Removes the to-dos that merely repeat a listed reply. All conditions must hold: the task has a
  // thread, that thread is both owed and important, and the text reads as a reply task. "Send the
  // contract" on the same thread would stay unless is_reply_task accepts it.
  const auto keep = [&](std::vector<TodoItem>& list) {
    std::erase_if(list, [&](const TodoItem& t) {
      return t.thread_id && owe_set.contains(t.thread_id->value()) &&
             important_set.contains(t.thread_id->value()) && todos::is_reply_task(t.text);
    });
  };
  keep(split.today);
  keep(split.overdue);
  keep(split.upcoming);

  ORVEL_TRY(
      auto they_owe,
      home_ids(conn,
               "SELECT ci.conversation_id FROM v_conv_index ci WHERE ci.tracked = 1 AND " +
                   accounts + " ORDER BY ci.last_message_at DESC, ci.conversation_id DESC LIMIT ?1",
               kRepliesLimit));

  if (!important.empty()) {
    ORVEL_TRY(auto rows, rows_of(conn, important, kShown));
    out.blocks.emplace_back(
        home_block::Important{std::move(rows), more_than_shown(important.size())});
  }
  if (!split.today.empty() || !split.overdue.empty() || !split.upcoming.empty()) {
    home_block::Todos t;
    // Taken before the list may be moved away below. The count is sent even when the caller did
    // not ask for the upcoming items, so a block can hold only a count.
    t.upcoming_count = static_cast<std::uint32_t>(split.upcoming.size());
    t.today = std::move(split.today);
    t.overdue = std::move(split.overdue);
    if (input.show_upcoming_todos.value_or(false)) t.upcoming = std::move(split.upcoming);
    out.blocks.emplace_back(std::move(t));
  }
  if (!i_owe.empty() || !they_owe.empty()) {
    home_block::Replies r;
    ORVEL_TRY(r.i_owe, db::thread_rows(conn, i_owe));
    ORVEL_TRY(r.they_owe, db::thread_rows(conn, they_owe));
    out.blocks.emplace_back(std::move(r));
  }
  ORVEL_TRY(auto head, digest::headline(conn, filter));
  // The open digest gives its block even when none of its items can be shown here (count 0,
  // empty line): the front end still offers the digest itself.
  if (head) {
    out.blocks.emplace_back(home_block::Digest{head->digest_id, head->text, head->count});
  }
  ORVEL_TRY(auto meets, meetings(conn, filter, now, b, zone));
  if (!meets.today.empty() || !meets.week.empty()) out.blocks.emplace_back(std::move(meets));

  ORVEL_TRY_VOID(add_tracking(conn, accounts, now, out));
  // Picks snoozes that end between now and local midnight. A snooze whose time has already passed
  // is not included, even if its placement still says snoozed.
  ORVEL_TRY(auto back,
            home_ids(conn,
                     "SELECT ci.conversation_id FROM v_conv_index ci WHERE ci.placement "
                     "= 'snoozed' AND ci.snoozed_until >= ?1 AND ci.snoozed_until < "
                     "?2 AND " +
                         accounts + " ORDER BY ci.snoozed_until, ci.conversation_id LIMIT ?3",
                     now, b.tomorrow_start, static_cast<std::int64_t>(kShown)));
  if (!back.empty()) {
    ORVEL_TRY(auto rows, db::thread_rows(conn, back));
    out.blocks.emplace_back(home_block::BackToday{std::move(rows)});
  }

  // The headline is set only when no block was added. A setting made of spaces alone counts as
  // empty and gives way to kQuiet, while any other text is used as stored, outer spaces included.
  if (out.blocks.empty()) {
    const std::string text = db::setting_str(conn, std::nullopt, "home.emptyHeadline");
    out.empty_headline = base::trim_unicode_space(text).empty() ? std::string(kQuiet) : text;
  }
  out.rev = db::rev(conn);
  return out;
}

// Writes compact JSON with keys in insertion order. emptyHeadline is present in each brief and is
// null when there are blocks.
std::string to_json(const HomeBrief& brief) {
  Ordered blocks = Ordered::array();
  for (const auto& b : brief.blocks) blocks.push_back(std::visit(BlockJson{}, b));
  Ordered out;
  out["blocks"] = std::move(blocks);
  out["emptyHeadline"] = brief.empty_headline ? Ordered(*brief.empty_headline) : Ordered();
  out["rev"] = brief.rev;
  // Titles, names and subjects come from stored rows; one that is not UTF-8 is written
  // replaced rather than failing the whole brief.
  return out.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

}  // namespace orvel::triage::home
