// The Home meeting card of a calendar event or of a meeting found in mail, and the small facts
// of one event for the Home meeting list. Read only, inside the caller's read transaction.
#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "orvel/base/ascii.h"
#include "orvel/base/saturating.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/contract/codec.h"
#include "orvel/contract/json_int.h"
#include "orvel/triage/meeting.h"
#include "stmt.h"

namespace orvel::triage::meeting {

namespace {

namespace cx = contract::types::extraction;
using contract::types::extraction::GuestStatus;
using contract::types::extraction::MeetingRole;
using contract::types::extraction::RsvpChannel;

// Length of the window conflict_hint checks when a meeting has no usable end.
constexpr std::int64_t kCardHourMs = 3'600'000;
// Either of these two scopes is enough for calendar_write.
constexpr std::string_view kCalendarScope = "https://www.googleapis.com/auth/calendar";
constexpr std::string_view kEventsScope = "https://www.googleapis.com/auth/calendar.events";

// card_event_row reads these columns by position, 0 to 27, so the list here and the reads there
// have to change together. The joins are inner ones: an event whose calendar or account row is
// absent yields nothing.
constexpr std::string_view kEventRowSql =
    "SELECT e.id, c.account_id, COALESCE(e.title,''), e.starts_at, e.ends_at, e.all_day, "
    "e.location,\ne.ical_uid, e.my_partstat, e.event_type, e.organizer_email, e.organizer_name, "
    "e.organizer_self, e.attendees_json,\ne.attendees_omitted, e.conference_json, e.start_tz, "
    "e.description, e.recurring_event_id IS NOT NULL,\ne.reminders_json, e.html_link, "
    "e.orvel_thread, c.name, c.color, c.access_role, c.default_reminders_json,\na.address, "
    "a.granted_scopes\nFROM v_calendar_event e JOIN v_calendar c ON c.id = e.calendar_id JOIN "
    "v_account a ON a.id = c.account_id\nWHERE e.id = ?1";

// Invitation data and job payloads that do not read name nothing here and are passed over.
constexpr std::string_view kInvitationSql =
    "SELECT m.conversation_id, m.id FROM extraction x JOIN v_message m ON m.id = x.message_id\n"
    "WHERE x.kind = 'invite' AND m.account_id = ?1 AND m.deleted_at IS NULL AND "
    "CASE WHEN json_valid(x.data_json) THEN json_extract(x.data_json,'$.uid') = ?2 ELSE 0 END\n"
    "AND UPPER(COALESCE(CASE WHEN json_valid(x.data_json) THEN json_extract(x.data_json,"
    "'$.method') END,'')) NOT IN ('REPLY','COUNTER','DECLINECOUNTER','REFRESH')\n"
    "ORDER BY COALESCE(CASE WHEN json_valid(x.data_json) THEN json_extract(x.data_json,"
    "'$.invite.startsAt') END, -1) = ?3 DESC, m.sent_at DESC, m.id DESC LIMIT 1";

// One row of kEventRowSql. Optional members keep SQL NULL apart from an empty text; the title and
// the start are exceptions, where NULL becomes "" and 0.
struct EventRow {
  std::int64_t id = 0;
  std::int64_t account = 0;
  std::string title;
  std::int64_t starts_at = 0;
  std::optional<std::int64_t> ends_at;
  bool all_day = false;
  std::optional<std::string> location;
  std::optional<std::string> ical_uid;
  std::optional<std::string> my_partstat;
  std::string event_type;
  std::optional<std::string> organizer_email;
  std::optional<std::string> organizer_name;
  bool organizer_self = false;
  std::optional<std::string> attendees_json;
  bool attendees_omitted = false;
  std::optional<std::string> conference_json;
  std::optional<std::string> start_tz;
  std::optional<std::string> description;
  bool recurring = false;
  std::optional<std::string> reminders_json;
  std::optional<std::string> html_link;
  std::optional<std::string> orvel_thread;
  std::optional<std::string> calendar_name;
  std::optional<std::string> calendar_color;
  std::optional<std::string> access_role;
  std::optional<std::string> default_reminders_json;
  std::string address;
  std::string granted_scopes;
};

// One entry of the stored attendee list. `status` keeps the stored spelling, which event_detail
// compares with "needsAction" and card_guest_status turns into a guest status.
struct Attendee {
  std::string email;
  std::optional<std::string> name;
  std::optional<std::string> status;
  bool organizer = false;
  bool self = false;
  bool optional = false;
  // A room or other resource. event_detail lists these as rooms and keeps them out of the guests
  // and the tally.
  bool resource = false;
};

// An error means the query failed; an empty optional means there is no such event.
Result<std::optional<EventRow>> card_event_row(const store::Connection& conn, std::int64_t id) {
  ORVEL_TRY(auto st, sqlx::query(conn, kEventRowSql, id));
  ORVEL_TRY(const bool found, sqlx::step(st));
  if (!found) return std::optional<EventRow>{};
  EventRow r;
  r.id = st.column_int64(0);
  r.account = st.column_int64(1);
  r.title = st.column_text(2);
  r.starts_at = sqlx::opt_int(st, 3).value_or(0);
  r.ends_at = sqlx::opt_int(st, 4);
  r.all_day = st.column_int64(5) != 0;
  r.location = sqlx::opt_text(st, 6);
  r.ical_uid = sqlx::opt_text(st, 7);
  r.my_partstat = sqlx::opt_text(st, 8);
  r.event_type = st.column_text(9);
  r.organizer_email = sqlx::opt_text(st, 10);
  r.organizer_name = sqlx::opt_text(st, 11);
  r.organizer_self = st.column_int64(12) != 0;
  r.attendees_json = sqlx::opt_text(st, 13);
  r.attendees_omitted = st.column_int64(14) != 0;
  r.conference_json = sqlx::opt_text(st, 15);
  r.start_tz = sqlx::opt_text(st, 16);
  r.description = sqlx::opt_text(st, 17);
  r.recurring = st.column_int64(18) != 0;
  r.reminders_json = sqlx::opt_text(st, 19);
  r.html_link = sqlx::opt_text(st, 20);
  r.orvel_thread = sqlx::opt_text(st, 21);
  r.calendar_name = sqlx::opt_text(st, 22);
  r.calendar_color = sqlx::opt_text(st, 23);
  r.access_role = sqlx::opt_text(st, 24);
  r.default_reminders_json = sqlx::opt_text(st, 25);
  r.address = st.column_text(26);
  r.granted_scopes = st.column_text(27);
  return std::optional<EventRow>(std::move(r));
}

// Missing text and text that does not parse both become JSON null, so callers need just a type
// test such as is_array and no error path of their own.
nlohmann::json card_json(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return contract::parse_json(*text).value_or(nlohmann::json());
}

// The attendees, with the owner's entries marked when the owner organizes (step E2).
std::vector<Attendee> card_attendees(const EventRow& row) {
  std::vector<Attendee> out;
  const auto list = card_json(row.attendees_json);
  if (!list.is_array()) return out;
  const auto flag = [](const nlohmann::json& o, const char* key) {
    // JSON true alone sets a flag; a missing member, a number or the string "true" reads as false.
    const auto it = o.find(key);
    return it != o.end() && it->is_boolean() && it->get<bool>();
  };
  const auto text = [](const nlohmann::json& o, const char* key) -> std::optional<std::string> {
    const auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  for (const auto& o : list) {
    if (!o.is_object()) continue;
    auto email = text(o, "email");
    // An entry without an address is skipped, as the address is what identifies a guest here.
    if (!email || email->empty()) continue;
    Attendee a;
    a.email = std::move(*email);
    // A blank name is treated as none, which lets event_detail show a room's address in its place.
    if (auto name = text(o, "name"); name && !base::trim_unicode_space(*name).empty()) {
      a.name = std::move(name);
    }
    a.status = text(o, "status");
    a.organizer = flag(o, "organizer");
    a.self = flag(o, "self");
    a.optional = flag(o, "optional");
    a.resource = flag(o, "resource");
    // When the owner organizes, the organizer's entry is the owner's even if the list does not
    // mark it so. Without this, an event listing the owner alone would count one other person, and
    // assign_role would make it kOrganizer instead of kOwn.
    if (row.organizer_self &&
        (a.organizer ||
         (row.organizer_email && base::ascii_iequals(*row.organizer_email, a.email)))) {
      a.self = true;
    }
    out.push_back(std::move(a));
  }
  return out;
}

// `ok` tells an unusable list from an empty one. An empty array is a valid answer, no reminders,
// and does not lead event_detail to the calendar's defaults; a missing or malformed list does.
std::vector<std::uint32_t> card_reminders(const std::optional<std::string>& text, bool& ok) {
  std::vector<std::uint32_t> out;
  const auto list = card_json(text);
  ok = list.is_array();
  if (!ok) return out;
  for (const auto& v : list) {
    // One value that is negative, fractional or above 32 bits rejects the whole list, so a partly
    // read one is not shown.
    if (!v.is_number_unsigned() ||
        v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
      ok = false;
      return {};
    }
    out.push_back(static_cast<std::uint32_t>(v.get<std::uint64_t>()));
  }
  return out;
}

std::optional<std::string> card_member_text(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The stored spelling has to match exactly. A missing status, "needsAction" and unknown words all
// count as awaiting.
GuestStatus card_guest_status(const std::optional<std::string>& status) {
  if (status == "accepted") return GuestStatus::kAccepted;
  if (status == "tentative") return GuestStatus::kTentative;
  if (status == "declined") return GuestStatus::kDeclined;
  return GuestStatus::kAwaiting;
}

GuestStatus card_own_status(PartStat s) {
  switch (s) {
    case PartStat::kAccepted:
      return GuestStatus::kAccepted;
    case PartStat::kDeclined:
      return GuestStatus::kDeclined;
    case PartStat::kTentative:
      return GuestStatus::kTentative;
  }
  // Reached for a value outside the three cases above.
  return GuestStatus::kAwaiting;
}

// A JSON integer that fits a signed 64-bit number; 0 for anything else.
std::int64_t card_int(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return 0;
  const auto it = object.find(key);
  if (it == object.end()) return 0;
  return contract::json_i64(*it).value_or(0);
}
// Unlike card_int, keeps a missing or unusable number apart from 0, which matters for an end time
// that may be absent.
std::optional<std::int64_t> card_opt_int(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return contract::json_i64(*it);
}

ApiError card_event_not_found() { return ApiError(ErrorCode::kNotFound, "event not found"); }
ApiError card_no_meeting() {
  return ApiError(ErrorCode::kNotFound, "no meeting in this conversation");
}

// An account without a row, or with a NULL in can_write, counts as unable to send.
Result<bool> card_can_send(const store::Connection& conn, std::int64_t account) {
  ORVEL_TRY(const auto can,
            sqlx::one_int(conn, "SELECT can_write FROM v_account WHERE id = ?1", account));
  return can.value_or(0) != 0;
}

// `row.ical_uid` must be set, as it is dereferenced here; both callers test it first. The out
// pointers may be null, and they are left untouched when no invitation is found.
Result<bool> card_invitation_found(const store::Connection& conn, const EventRow& row,
                                   std::optional<std::int64_t>* conversation,
                                   std::optional<std::int64_t>* message) {
  // An invitation with the event's own start is preferred over a newer one with another start;
  // among equals the latest sent wins.
  ORVEL_TRY(auto st, sqlx::query(conn, kInvitationSql, row.account, *row.ical_uid, row.starts_at));
  ORVEL_TRY(const bool found, sqlx::step(st));
  if (found && conversation != nullptr) *conversation = st.column_int64(0);
  if (found && message != nullptr) *message = st.column_int64(1);
  return found;
}

std::optional<std::string> card_conference_url(const EventRow& row) {
  return card_member_text(card_json(row.conference_json), "url");
}

}  // namespace

// Ignores ASCII case. Anything but the three answers gives an empty result, including
// "needsAction", which therefore reads as no answer yet.
std::optional<PartStat> partstat_of(std::string_view text) {
  const std::string lower = base::ascii_lower(text);
  if (lower == "accepted") return PartStat::kAccepted;
  if (lower == "declined") return PartStat::kDeclined;
  if (lower == "tentative") return PartStat::kTentative;
  return std::nullopt;
}

// A calendar whose role is not known counts as writable.
bool writable_role(const std::optional<std::string>& access_role) {
  return !access_role || *access_role == "writer" || *access_role == "owner";
}

// Splits the granted scopes at white space and compares whole pieces. A search for a substring
// would be wrong here, because the read-only calendar scope begins with the text of the full one.
bool calendar_write(std::string_view scopes) {
  std::size_t i = 0;
  while (i < scopes.size()) {
    std::size_t j = i;
    while (j < scopes.size()) {
      const auto ch = base::decode_utf8_lossy(scopes, j);
      if (base::is_unicode_space(ch.cp)) break;
      j += ch.length;
    }
    // Two separators in a row give an empty piece, which equals neither scope.
    const std::string_view piece = scopes.substr(i, j - i);
    if (piece == kCalendarScope || piece == kEventsScope) return true;
    if (j >= scopes.size()) break;
    // Steps over the separator by its decoded length, since a white space character may take
    // several bytes.
    i = j + base::decode_utf8_lossy(scopes, j).length;
  }
  return false;
}

// The newest calendar answer queued or sent for the event. Jobs in state 'done' count too, so the
// answer still holds after it was sent, whatever the stored event says.
Result<std::optional<PartStat>> pending_answer(const store::Connection& conn, std::int64_t event) {
  // json_extract raises an error on malformed JSON. The CASE makes SQLite test json_valid first,
  // so one unreadable payload does not fail the whole query.
  ORVEL_TRY(const auto text,
            sqlx::one_text(conn,
                           "SELECT CASE WHEN json_valid(payload_json) THEN json_extract("
                           "payload_json,'$.partstat') END FROM v_remote_job\nWHERE kind = "
                           "'rsvp_api' AND CASE WHEN json_valid(payload_json) THEN json_extract("
                           "payload_json,'$.eventId') = ?1 ELSE 0 END\nAND state IN "
                           "('pending','running','done','unknown') ORDER BY id DESC LIMIT 1",
                           event));
  if (!text) return std::optional<PartStat>{};
  // A payload with an unknown answer is treated like no pending answer.
  return partstat_of(*text);
}

// Looks up by message instead of event and also takes answers sent by mail. It returns the raw
// text, which card_of_mail passes through partstat_of.
Result<std::optional<std::string>> pending_answer_by_message(const store::Connection& conn,
                                                             std::int64_t message) {
  return sqlx::one_text(conn,
                        "SELECT CASE WHEN json_valid(payload_json) THEN json_extract("
                        "payload_json,'$.partstat') END FROM v_remote_job\nWHERE kind IN "
                        "('rsvp_api','rsvp_mail') AND CASE WHEN json_valid(payload_json) THEN "
                        "json_extract(payload_json,'$.messageId') = ?1 ELSE 0 END\nAND state IN "
                        "('pending','running','done','unknown') ORDER BY id DESC LIMIT 1",
                        message);
}

// Picks from the newest message still present that carries an invitation or a meeting. The kind is
// returned with the raw data, as card_of_mail reads the two differently.
Result<std::optional<MailMeeting>> mail_meeting(const store::Connection& conn,
                                                std::int64_t conversation) {
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT m.id, m.account_id, x.kind, x.data_json FROM extraction "
                                 "x JOIN v_message m ON m.id = x.message_id\n"
                                 "WHERE m.conversation_id = ?1 AND x.kind IN ('invite','meeting') "
                                 "AND m.deleted_at IS NULL\n"
                                 "ORDER BY m.sent_at DESC, m.id DESC LIMIT 1",
                                 conversation));
  ORVEL_TRY(const bool found, sqlx::step(st));
  if (!found) return std::optional<MailMeeting>{};
  return std::optional<MailMeeting>(
      MailMeeting{st.column_int64(0), st.column_int64(1), st.column_text(2), st.column_text(3)});
}

// Two things count as added: an insert job not yet done, or a stored event that carries this
// conversation's remote id in the same account. A 'done' job is not counted; from then on the
// stored event is the evidence, and without it the answer is no.
Result<bool> added_from(const store::Connection& conn, std::int64_t conversation) {
  ORVEL_TRY(
      const auto found,
      sqlx::one_int(conn,
                    "SELECT EXISTS(SELECT 1 FROM v_remote_job WHERE kind = 'event_insert' AND "
                    "state IN ('pending','running','unknown')\n"
                    "AND CASE WHEN json_valid(payload_json) THEN json_extract(payload_json,"
                    "'$.threadId') = ?1 ELSE 0 END)\n"
                    "OR EXISTS(SELECT 1 FROM v_calendar_event e JOIN v_conversation c ON "
                    "c.remote_id = e.orvel_thread\n"
                    "JOIN v_calendar k ON k.id = e.calendar_id AND k.account_id = "
                    "c.account_id WHERE c.id = ?1)",
                    conversation));
  return found.value_or(0) != 0;
}

// The lowest id wins if an account has several primary calendars. A NULL role stays empty, which
// writable_role accepts.
Result<std::optional<PrimaryCalendar>> primary_calendar(const store::Connection& conn,
                                                        std::int64_t account) {
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT id, remote_id, access_role FROM v_calendar WHERE "
                                 "account_id = ?1 AND is_primary = 1 ORDER BY id LIMIT 1",
                                 account));
  ORVEL_TRY(const bool found, sqlx::step(st));
  if (!found) return std::optional<PrimaryCalendar>{};
  return std::optional<PrimaryCalendar>(
      PrimaryCalendar{st.column_int64(0), st.column_text(1), sqlx::opt_text(st, 2)});
}

// Finds the earliest event that overlaps the given time in the account's calendars selected for
// availability. All-day, cancelled, declined and transparent events and working locations do not
// count as busy.
Result<MeetingHint> conflict_hint(const store::Connection& conn, std::int64_t account,
                                  std::int64_t start, std::optional<std::int64_t> end,
                                  const std::optional<Exclusion>& exclusion) {
  // Near the end of the time range the hour's window stops at the largest moment.
  const std::int64_t until = end && *end > start ? *end : base::sat_add(start, kCardHourMs);
  // The query compares this with event ids; -1 stands for nothing to leave out.
  const std::int64_t excluded = exclusion ? exclusion->event : -1;
  // A UID no stored event has, not even an empty one.
  const std::string uid = exclusion && exclusion->uid ? *exclusion->uid : std::string("\x01");
  // Both bounds are strict, so touching is no conflict: for 10:00 to 11:00, events ending at 10:00
  // or starting at 11:00 are ignored. A stored event without an end is a single moment and
  // conflicts just when it lies inside the window.
  ORVEL_TRY(auto st,
            sqlx::query(conn,
                        "SELECT COALESCE(e.title,''), e.starts_at FROM v_calendar_event e JOIN "
                        "v_calendar c ON c.id = e.calendar_id\n"
                        "WHERE c.account_id = ?1 AND c.selected_availability = 1 AND e.all_day = "
                        "0 AND e.starts_at < ?3\n"
                        "AND COALESCE(e.ends_at, e.starts_at) > ?2 AND COALESCE(e.status,'') <> "
                        "'cancelled'\n"
                        "AND COALESCE(e.my_partstat,'') <> 'declined' AND "
                        "COALESCE(e.transparency,'') <> 'transparent'\n"
                        "AND e.event_type <> 'workingLocation' AND e.id <> ?4 AND "
                        "COALESCE(e.ical_uid,'') <> ?5\n"
                        "ORDER BY e.starts_at LIMIT 1",
                        account, start, until, excluded, uid));
  ORVEL_TRY(const bool found, sqlx::step(st));
  MeetingHint out;
  if (found) {
    out.free = false;
    out.conflict_title = st.column_text(0);
    out.conflict_at = contract::wire::Ts(st.column_int64(1));
  }
  return out;
}

// Chooses the message that represents a conversation: the preferred one if it is still there, else
// incoming before outgoing, then the newest. A conversation with no message left gives an empty
// result, not an error.
Result<std::optional<MeetingMail>> mail_of(const store::Connection& conn, std::int64_t conversation,
                                           std::optional<std::int64_t> preferred) {
  MeetingMail out;
  std::int64_t message = 0;
  {
    // The statement lives in this inner block, so it is gone before sender_of queries the same
    // connection.
    ORVEL_TRY(auto st, sqlx::query(conn,
                                   "SELECT id, subject, sent_at FROM v_message WHERE "
                                   "conversation_id = ?1 AND deleted_at IS NULL\n"
                                   "ORDER BY id = ?2 DESC, is_outgoing ASC, sent_at DESC, id DESC "
                                   "LIMIT 1",
                                   conversation, preferred.value_or(-1)));
    ORVEL_TRY(const bool found, sqlx::step(st));
    if (!found) return std::optional<MeetingMail>{};
    message = st.column_int64(0);
    out.subject = sqlx::opt_text(st, 1);
    out.at = contract::wire::Ts(sqlx::opt_int(st, 2).value_or(0));
  }
  out.thread_id = contract::ids::ThreadId(conversation);
  ORVEL_TRY(auto sender, db::sender_of(conn, message));
  // An empty address leaves the sender unset, and card_of_mail then offers no reply to it.
  if (!sender.address.empty()) out.sender = std::move(sender);
  return std::optional<MeetingMail>(std::move(out));
}

namespace {

// The guests, organizers first, then the owner, then the others; and their answers counted.
void add_guests(MeetingDetail& out, const EventRow& row, const std::vector<const Attendee*>& people,
                const Attendee* own) {
  for (const auto* p : people) {
    cx::MeetingGuest g;
    g.name = p->name;
    g.email = p->email;
    g.optional = p->optional;
    g.is_self = p->self;
    // The organizer is recognized by the flag or by the address, since the list may lack the flag.
    g.organizer = p->organizer ||
                  (row.organizer_email && base::ascii_iequals(*row.organizer_email, p->email));
    // The owner's own entry shows the answer already placed in my_status, which may still be
    // queued, so the list and the tally agree with the card. my_status therefore has to be set
    // before this call.
    g.status =
        p == own && out.my_status ? card_own_status(*out.my_status) : card_guest_status(p->status);
    out.guests.push_back(std::move(g));
  }
  std::ranges::stable_sort(out.guests, [](const cx::MeetingGuest& a, const cx::MeetingGuest& b) {
    // False sorts before true, hence the negations: an organizer has the key (0, x), the owner (1,
    // 0) and other guests (1, 1). The stable sort keeps the stored order within each group.
    return std::pair(!a.organizer, !a.is_self) < std::pair(!b.organizer, !b.is_self);
  });
  // Each guest adds to one of the four counts. Rooms are not among `people` and so are not
  // counted.
  for (const auto& g : out.guests) {
    switch (g.status) {
      case GuestStatus::kAccepted:
        ++out.tally.accepted;
        break;
      case GuestStatus::kTentative:
        ++out.tally.tentative;
        break;
      case GuestStatus::kDeclined:
        ++out.tally.declined;
        break;
      case GuestStatus::kAwaiting:
        ++out.tally.awaiting;
        break;
    }
  }
}

// Which of the owner's removals the role allows before write rights are known.
struct Removals {
  // For an organizer with other people invited. At most one of the two flags is set.
  bool cancel = false;
  // For an event that is the owner's alone.
  bool remove = false;
};

// The owner's role in the event and the removal it would allow.
Removals assign_role(MeetingDetail& out, const EventRow& row,
                     const std::vector<const Attendee*>& people, const Attendee* own,
                     std::size_t others) {
  bool cancel_candidate = false;
  bool remove_candidate = false;
  // Tested before anything else: these event types are read-only even when the owner is the
  // organizer.
  if (row.event_type == "fromGmail" || row.event_type == "birthday") {
    out.role = MeetingRole::kReadonly;
  } else if (row.organizer_self && others > 0) {
    out.role = MeetingRole::kOrganizer;
    cancel_candidate = true;
  } else if (row.organizer_self) {
    out.role = MeetingRole::kOwn;
    remove_candidate = true;
  } else if (own != nullptr) {
    // Reached when the owner is on the list but does not organize.
    out.role = MeetingRole::kGuest;
  } else if (row.organizer_email) {
    // Someone else organizes and the owner is not on the list, so the event can just be looked at.
    out.role = MeetingRole::kReadonly;
  } else if (people.empty() && writable_role(row.access_role)) {
    // No organizer and no people: a plain entry, the owner's own if the calendar can be written.
    out.role = MeetingRole::kOwn;
    remove_candidate = true;
  } else {
    out.role = MeetingRole::kReadonly;
  }
  return Removals{cancel_candidate, remove_candidate};
}

// Where the event came from, and the mail it links: the thread it was added from, else the
// invitation.
Result<void> link_mail(const store::Connection& conn, const EventRow& row, MeetingDetail& out) {
  out.source = MeetingSource::kCalendar;
  // The thread the event was added from takes precedence over an invitation with the same UID. The
  // source is set even if that conversation is not found; the card then merely has no mail.
  if (row.orvel_thread) {
    out.source = MeetingSource::kAddedFromMail;
    ORVEL_TRY(const auto conversation,
              sqlx::one_int(
                  conn, "SELECT id FROM v_conversation WHERE account_id = ?1 AND remote_id = ?2",
                  row.account, *row.orvel_thread));
    if (conversation) {
      ORVEL_TRY(out.mail, mail_of(conn, *conversation, std::nullopt));
    }
  } else if (row.ical_uid) {
    std::optional<std::int64_t> conversation;
    std::optional<std::int64_t> message;
    ORVEL_TRY(const bool invited, card_invitation_found(conn, row, &conversation, &message));
    if (invited) {
      out.source = MeetingSource::kInvite;
      // Passing the message makes mail_of show the invitation itself rather than a later mail of
      // the conversation.
      ORVEL_TRY(out.mail, mail_of(conn, *conversation, message));
    }
  }
  return {};
}

// The notes, the video link, the place (the location unless it is the link, else the rooms)
// and the organizer's name.
void describe_place(MeetingDetail& out, const EventRow& row,
                    const std::vector<std::string>& rooms) {
  if (row.description) {
    auto split = split_description(*row.description);
    out.notes = std::move(split.notes);
    out.boilerplate = std::move(split.boilerplate);
  }
  // The conference data, the location and the description are all handed over as possible places
  // of the link.
  if (auto link = join_link(card_conference_url(row), row.location, row.description)) {
    out.video = cx::MeetingVideo{link->kind, link->url,
                                 card_member_text(card_json(row.conference_json), "name")};
  }
  std::optional<std::string> place_text;
  // A location that contains the video link is not shown as a place, and the rooms are used in its
  // stead. Any other location wins over the rooms.
  if (row.location && (!out.video || row.location->find(out.video->url) == std::string::npos)) {
    place_text = row.location;
  } else if (!rooms.empty()) {
    std::string joined;
    for (const auto& r : rooms) joined += (joined.empty() ? "" : ", ") + r;
    place_text = std::move(joined);
  }
  if (place_text) out.place = place(*place_text);
  if (row.organizer_name) {
    out.organizer_name = row.organizer_name;
  } else {
    // Reads the guests that add_guests has filled in, so it must run after that. The first
    // organizer decides, even if that entry has no name.
    for (const auto& g : out.guests) {
      if (g.organizer) {
        out.organizer_name = g.name;
        break;
      }
    }
  }
}

// How the owner may answer, and which actions the card offers with the rights there are.
Result<void> offer_actions(const store::Connection& conn, const EventRow& row, std::size_t others,
                           Removals removals, bool cw, bool writable, MeetingDetail& out) {
  const bool guest = out.role == MeetingRole::kGuest;
  if (guest && cw) out.actions.rsvp = RsvpChannel::kEvent;
  // For a guest this starts as true when the calendar scope is missing. If there is a linked mail
  // and the account can send, the answer goes by mail and reconnecting is no longer asked for.
  bool reconnect0 = !guest || !cw;
  if (out.mail && guest && !cw) {
    ORVEL_TRY(const bool can_send, card_can_send(conn, row.account));
    if (can_send) out.actions.rsvp = RsvpChannel::kMail;
    reconnect0 = !can_send;
  }
  ORVEL_TRY(
      const auto removal,
      sqlx::one_int(conn,
                    "SELECT EXISTS(SELECT 1 FROM v_remote_job WHERE kind = 'event_delete' AND "
                    "state IN ('pending','running')\n"
                    "AND CASE WHEN json_valid(payload_json) THEN "
                    "json_extract(payload_json,'$.eventId') = ?1 ELSE 0 END)",
                    row.id));
  // While a deletion of the event is queued or running, neither cancel nor remove is offered,
  // which prevents a second request.
  out.pending_removal = removal.value_or(0) != 0;
  out.actions.email_guests = others > 0 && (guest || out.role == MeetingRole::kOrganizer);
  out.actions.cancel = removals.cancel && writable && !out.pending_removal;
  out.actions.remove = removals.remove && writable && !out.pending_removal;
  // Depends on the granted scope alone, not on the calendar's role, as connecting the account
  // again does not change a role. For kReadonly the field keeps its default.
  if (out.role == MeetingRole::kOrganizer || out.role == MeetingRole::kOwn) {
    out.reconnect = !cw;
  } else if (guest) {
    out.reconnect = reconnect0;
  }
  return {};
}

}  // namespace

Result<MeetingDetail> event_detail(const store::Connection& conn, const store::AccountFilter& scope,
                                   std::int64_t event, const core::time::TimeZone& zone) {
  // Builds the card in steps that depend on each other: my_status before the guests, role and mail
  // before the actions, guests before the organizer's name.
  ORVEL_TRY(const auto found, card_event_row(conn, event));
  // An event of an account outside the scope gives the same error as one that does not exist.
  if (!found || !scope.allows(found->account)) return std::unexpected(card_event_not_found());
  const EventRow& row = *found;
  MeetingDetail out;

  // E2-E3: attendees, rooms, people and the owner's own entry.
  const auto attendees = card_attendees(row);
  std::vector<std::string> rooms;
  std::vector<const Attendee*> people;
  for (const auto& a : attendees) {
    if (a.resource) {
      rooms.push_back(a.name.value_or(a.email));
    } else {
      people.push_back(&a);
    }
  }
  // The first entry marked as the owner's. It stays null if the owner is not on the list.
  const Attendee* own = nullptr;
  for (const auto* p : people) {
    if (p->self) {
      own = p;
      break;
    }
  }

  // E4: the owner's answer; a queued or sent calendar answer wins over the stored one.
  ORVEL_TRY(const auto pending, pending_answer(conn, row.id));
  if (pending) {
    out.my_status = pending;
    out.needs_answer = false;
  } else {
    out.my_status = row.my_partstat ? partstat_of(*row.my_partstat) : std::nullopt;
    // An answer is needed when the owner is a guest whose stored status is exactly "needsAction";
    // a missing status does not ask for one.
    out.needs_answer = own != nullptr && !row.organizer_self && own->status == "needsAction";
  }

  // E5: guests, organizers first, then the owner, then the others.
  add_guests(out, row, people, own);

  // E6-E7: role and the actions it allows.
  const auto others = static_cast<std::size_t>(
      std::ranges::count_if(people, [](const Attendee* p) { return !p->self; }));
  const Removals removals = assign_role(out, row, people, own, others);

  // E8-E9: write rights, the linked mail and where the event came from.
  const bool cw = calendar_write(row.granted_scopes);
  // Changing the event takes both the scope and a role that permits it. Answering as a guest
  // depends on `cw` alone.
  const bool writable = cw && writable_role(row.access_role);
  ORVEL_TRY_VOID(link_mail(conn, row, out));

  // E10-E12: the answer channel and the actions.
  ORVEL_TRY_VOID(offer_actions(conn, row, others, removals, cw, writable, out));

  // E13-E16: description, video, place and organizer.
  describe_place(out, row, rooms);

  // E17-E20.
  if (out.needs_answer && !row.all_day) {
    // The event's id and UID are both left out of the search, because a copy of the same meeting
    // in another calendar has the same UID and would otherwise conflict with itself.
    ORVEL_TRY(out.hint, conflict_hint(conn, row.account, row.starts_at, row.ends_at,
                                      Exclusion{row.id, row.ical_uid}));
  }
  out.local_city = local_city(zone);
  if (!row.organizer_self)
    out.organizer_tz = tz_hint(row.starts_at, row.all_day, row.start_tz, zone);
  cx::MeetingCalendar calendar{row.calendar_name, row.calendar_color, row.address, {}};
  bool ok = false;
  calendar.reminders = card_reminders(row.reminders_json, ok);
  // The calendar's defaults apply if the event's own list is missing or unusable. If they are
  // unusable too, the reminders stay empty.
  if (!ok) calendar.reminders = card_reminders(row.default_reminders_json, ok);
  out.calendar = std::move(calendar);
  out.title = row.title;
  out.starts_at = contract::wire::Ts(row.starts_at);
  if (row.ends_at) out.ends_at = contract::wire::Ts(*row.ends_at);
  out.all_day = row.all_day;
  out.account_id = contract::ids::AccountId(row.account);
  out.event_id = contract::ids::EventId(row.id);
  out.recurring = row.recurring;
  out.guests_omitted = row.attendees_omitted;
  out.html_link = row.html_link;
  // Without a linked mail the card has no conversation to open.
  if (out.mail) out.thread_id = out.mail->thread_id;
  return out;
}

namespace {

Result<MeetingDetail> card_of_mail(const store::Connection& conn, const store::AccountFilter& scope,
                                   std::int64_t conversation, const core::time::TimeZone& zone) {
  ORVEL_TRY(const auto mm, mail_meeting(conn, conversation));
  // Here too, a conversation of an account outside the scope looks the same as one without a
  // meeting.
  if (!mm || !scope.allows(mm->account)) return std::unexpected(card_no_meeting());
  MeetingDetail out;
  const bool invite = mm->kind == "invite";
  // An invitation shows the very message that carries it; for a meeting found in text, mail_of
  // chooses by its own order.
  ORVEL_TRY(out.mail, mail_of(conn, conversation,
                              invite ? std::optional<std::int64_t>(mm->message) : std::nullopt));
  ORVEL_TRY(
      const auto scopes,
      sqlx::one_text(conn, "SELECT granted_scopes FROM v_account WHERE id = ?1", mm->account));
  if (!scopes) return std::unexpected(db::sql(store::StoreError::query("account not found")));
  out.local_city = local_city(zone);
  out.thread_id = contract::ids::ThreadId(conversation);
  out.account_id = contract::ids::AccountId(mm->account);
  // These hold for a meeting found in text; the invitation branch below replaces both.
  out.role = MeetingRole::kProposed;
  out.source = MeetingSource::kProposed;
  // Unreadable data becomes JSON null. The card is still built, with an empty title and a start of
  // 0.
  auto data = contract::parse_json(mm->data_json).value_or(nlohmann::json());

  if (invite) {
    // The two arms have different value categories, so the result is a temporary copy whose life
    // the reference extends. A missing member reads as JSON null.
    const auto& inv =
        data.is_object() && data.contains("invite") ? data["invite"] : nlohmann::json();
    out.title = card_member_text(inv, "title").value_or("");
    // A start that is missing or not an integer becomes 0, which the tests for a value above 0
    // further down treat as unknown.
    out.starts_at = contract::wire::Ts(card_int(inv, "startsAt"));
    if (const auto end = card_opt_int(inv, "endsAt")) out.ends_at = contract::wire::Ts(*end);
    // `inv` is const, and operator[] on a const JSON object requires the key to exist, so contains
    // has to come first.
    out.all_day = inv.is_object() && inv.contains("allDay") && inv["allDay"].is_boolean() &&
                  inv["allDay"].get<bool>();
    const auto location = card_member_text(inv, "location");
    if (location) out.place = place(*location);
    if (auto link = join_link(std::nullopt, location, std::nullopt))
      out.video = cx::MeetingVideo{link->kind, link->url, std::nullopt};
    if (inv.is_object() && inv.contains("organizer")) {
      const auto& organizer = inv["organizer"];
      out.organizer_name = card_member_text(organizer, "name");
      // The address stands in if the organizer has no name.
      if (!out.organizer_name) out.organizer_name = card_member_text(organizer, "address");
    }
    const bool rsvp_possible = inv.is_object() && inv.contains("rsvpPossible") &&
                               inv["rsvpPossible"].is_boolean() && inv["rsvpPossible"].get<bool>();
    ORVEL_TRY(const auto answered, pending_answer_by_message(conn, mm->message));
    if (answered) out.my_status = partstat_of(*answered);
    // A queued or sent answer wins; the status stored with the invitation is used if there is none
    // or it does not read.
    if (!out.my_status) {
      if (auto mine = card_member_text(inv, "myStatus")) out.my_status = partstat_of(*mine);
    }
    out.needs_answer = rsvp_possible && !out.my_status;
    out.source = MeetingSource::kInvite;
    out.role = MeetingRole::kInviteOnly;
    // An invitation in mail can be answered by mail alone here. If the account cannot send, the
    // card asks to reconnect instead.
    if (rsvp_possible) {
      ORVEL_TRY(const bool can_send, card_can_send(conn, mm->account));
      if (can_send) out.actions.rsvp = RsvpChannel::kMail;
      out.reconnect = !can_send;
    }
    // An all-day or undated invitation has no time window to compare with the calendar.
    if (out.needs_answer && !out.all_day && out.starts_at.value() > 0) {
      ORVEL_TRY(out.hint,
                conflict_hint(conn, mm->account, out.starts_at.value(),
                              out.ends_at ? std::optional(out.ends_at->value()) : std::nullopt,
                              std::nullopt));
    }
    // Invitations end here; the stored proposals and the offer to add to the calendar below apply
    // to meetings found in text.
    return out;
  }

  const auto& meet =
      data.is_object() && data.contains("meeting") ? data["meeting"] : nlohmann::json();
  out.title = card_member_text(meet, "what").value_or("");
  out.starts_at = contract::wire::Ts(card_int(meet, "when"));
  {
    // Adds place, end and notes from a stored proposal, if there is one with exactly the same
    // start that is tied to this conversation directly or through one of its sources. The most
    // recently updated wins.
    ORVEL_TRY(auto st,
              sqlx::query(conn,
                          "SELECT e.location, e.ends_at, e.notes FROM calendar_ai_event e\n"
                          "WHERE e.starts_at = ?2 AND (e.thread_id = ?1 OR EXISTS(SELECT 1 FROM "
                          "calendar_ai_event_source s\n"
                          "WHERE s.ai_event_id = e.id AND s.thread_id = ?1))\n"
                          "ORDER BY e.updated_at DESC, e.id DESC LIMIT 1",
                          conversation, out.starts_at.value()));
    ORVEL_TRY(const bool found, sqlx::step(st));
    if (found) {
      if (const auto location = sqlx::opt_text(st, 0)) out.place = place(*location);
      // An end that does not lie after the start is dropped.
      if (const auto end = sqlx::opt_int(st, 1); end && *end > out.starts_at.value()) {
        out.ends_at = contract::wire::Ts(*end);
      }
      if (auto notes = sqlx::opt_text(st, 2); notes && !base::trim_unicode_space(*notes).empty()) {
        out.notes = std::move(notes);
      }
    }
  }
  ORVEL_TRY(const bool added, added_from(conn, conversation));
  if (added) out.source = MeetingSource::kAddedFromMail;
  ORVEL_TRY(const auto primary, primary_calendar(conn, mm->account));
  const bool cw = calendar_write(*scopes);
  // Offered when the meeting is not in the calendar yet, its start is known, the scope is granted
  // and the account has a primary calendar that can be written.
  out.actions.add_to_calendar =
      !added && out.starts_at.value() > 0 && cw && primary && writable_role(primary->access_role);
  out.actions.reply_to_sender = out.mail && out.mail->sender;
  // Reconnecting is suggested when the missing scope stands in the way of adding; without a
  // primary calendar, or once the meeting is added, it is not.
  out.reconnect = !added && !cw && primary;
  return out;
}

}  // namespace

Result<MeetingDetail> detail(const store::Connection& conn, const store::AccountFilter& scope,
                             const MeetingGetInput& input, const core::time::TimeZone& zone) {
  // The event wins if the input has both ids.
  if (input.event_id) return event_detail(conn, scope, input.event_id->value(), zone);
  if (input.thread_id) return card_of_mail(conn, scope, input.thread_id->value(), zone);
  return std::unexpected(
      ApiError(ErrorCode::kValidationFailed, "an event or a conversation is needed"));
}

// A lighter companion of event_detail for lists: it skips guests, actions and the linked mail. It
// takes no AccountFilter, so limiting the accounts rests with the caller.
Result<std::optional<EventFacts>> event_facts(const store::Connection& conn, std::int64_t event,
                                              const core::time::TimeZone& zone) {
  ORVEL_TRY(const auto found, card_event_row(conn, event));
  if (!found) return std::optional<EventFacts>{};
  const EventRow& row = *found;
  const auto attendees = card_attendees(row);
  const Attendee* own = nullptr;
  for (const auto& a : attendees) {
    if (a.self) {
      own = &a;
      break;
    }
  }
  EventFacts out;
  ORVEL_TRY(const auto pending, pending_answer(conn, row.id));
  // The same rule as in event_detail; the two must stay in step or the list and the card would
  // disagree.
  out.needs_answer =
      !pending && own != nullptr && !row.organizer_self && own->status == "needsAction";
  if (auto link = join_link(card_conference_url(row), row.location, row.description))
    out.video = link->kind;
  // Follows the precedence of link_mail without loading the mail. An event with neither a thread
  // nor a UID keeps the default source.
  if (row.orvel_thread) {
    out.source = MeetingSource::kAddedFromMail;
  } else if (row.ical_uid) {
    // Whether an invitation exists is enough here, so no ids are asked for.
    ORVEL_TRY(const bool invited, card_invitation_found(conn, row, nullptr, nullptr));
    out.source = invited ? MeetingSource::kInvite : MeetingSource::kCalendar;
  }
  if (!row.organizer_self)
    out.organizer_tz = tz_hint(row.starts_at, row.all_day, row.start_tz, zone);
  // Counts neither rooms nor the owner, whereas the guests on the card include the owner's entry.
  out.guest_count = static_cast<std::uint32_t>(
      std::ranges::count_if(attendees, [](const Attendee& a) { return !a.resource && !a.self; }));
  return std::optional<EventFacts>(std::move(out));
}

}  // namespace orvel::triage::meeting
