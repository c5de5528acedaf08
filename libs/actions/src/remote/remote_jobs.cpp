// Planning of unsubscribe and invitation-answer jobs, their undo, recovery and the helpers
// that read List-Unsubscribe headers, authentication results and mailto links.
#include "orvel/actions/remote_jobs.h"

#include <nlohmann/json.hpp>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/contract/actions.h"
#include "orvel/contract/codec.h"
#include "stmt.h"

namespace orvel::actions::remote_jobs {
namespace {

using contract::error::ErrorCode;
using Json = nlohmann::json;

// The <...> entries of a List-Unsubscribe value, in header order.
std::vector<std::string> header_entries(std::string_view value) {
  // The value is split at commas and both the piece and its inside are trimmed. The text "<a>, b,
  // < >, <c>" gives a and c: the second piece lacks brackets and the third is empty.
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto comma = value.find(',', start);
    auto piece = base::trim_unicode_space(
        value.substr(start, comma == value.npos ? value.npos : comma - start));
    // The size test keeps a lone bracket from being taken as both the opening and the closing one.
    if (piece.size() >= 2 && piece.front() == '<' && piece.back() == '>') {
      auto inner = base::trim_unicode_space(piece.substr(1, piece.size() - 2));
      if (!inner.empty()) out.emplace_back(inner);
    }
    if (comma == value.npos) break;
    start = comma + 1;
  }
  return out;
}

// Decodes %XX escapes and copies everything else as it stands, including a plus sign. "%41%2G"
// becomes "A%2G", since the second escape has no valid hex pair.
std::string percent_decode(std::string_view s) {
  std::string bytes;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The bounds test comes first, so an escape cut off at the end of the text is copied literally
    // and never read past.
    if (s[i] == '%' && i + 2 < s.size() && base::ascii_is_hex_digit(s[i + 1]) &&
        base::ascii_is_hex_digit(s[i + 2])) {
      const int hi = base::ascii_hex_value(s[i + 1]);
      const int lo = base::ascii_hex_value(s[i + 2]);
      {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(s[i]);
  }
  // UTF-8 is repaired after the loop, not byte by byte, because one character can span several
  // escapes: %C3%A9 is two bytes of a single letter.
  return base::lossy_utf8(bytes);
}

// NUL counts too: no header line may carry one, and a decoded %00 would end up in one.
bool has_line_break(std::string_view s) {
  // The length is given explicitly; built from the bare literal, the view would end at the leading
  // NUL and search for nothing.
  return s.find_first_of(std::string_view("\0\r\n", 3)) != s.npos;
}

// What planning needs from the chosen message. The header is present by the query's condition;
// post and auth can be null, and then one-click is refused.
struct UnsubRow {
  std::int64_t message = 0;
  std::int64_t account = 0;
  std::string header;
  std::optional<std::string> post;
  std::optional<std::string> auth;
};

// Picks the newest incoming, undeleted message that has the header. A later message without one
// does not hide an earlier one that does.
Result<std::optional<UnsubRow>> unsubscribe_message(const store::Connection& conn,
                                                    std::int64_t conversation) {
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT id, account_id, list_unsubscribe, list_unsubscribe_post, "
                                 "auth_json FROM v_message WHERE conversation_id=?1 AND deleted_at "
                                 "IS NULL AND is_outgoing=0 AND list_unsubscribe IS NOT NULL "
                                 "ORDER BY sent_at DESC LIMIT 1",
                                 conversation));
  ORVEL_TRY(bool row, sqlx::step(st));
  if (!row) return std::optional<UnsubRow>{};
  return UnsubRow{st.column_int64(0), st.column_int64(1), st.column_text(2), sqlx::opt_text(st, 3),
                  sqlx::opt_text(st, 4)};
}

// Walks nested objects key by key. A missing step, a non-object on the way or a non-string at the
// end gives an empty optional, so callers can chain fallbacks without JSON exceptions.
std::optional<std::string> string_at(const Json& j, std::initializer_list<const char*> path) {
  const Json* at = &j;
  for (const char* key : path) {
    if (!at->is_object()) return std::nullopt;
    auto it = at->find(key);
    if (it == at->end()) return std::nullopt;
    at = &*it;
  }
  if (!at->is_string()) return std::nullopt;
  return at->get<std::string>();
}

}  // namespace

// These words are stored in job payloads and read back by parse_partstat and the mail reply, so
// changing one affects rows already queued.
std::string_view partstat_text(PartStat p) {
  switch (p) {
    case PartStat::kAccepted:
      return "ACCEPTED";
    case PartStat::kDeclined:
      return "DECLINED";
    case PartStat::kTentative:
      return "TENTATIVE";
  }
  return "TENTATIVE";
}

// Case does not matter, but other words are rejected: "accepted" parses, while "NEEDS-ACTION"
// gives nothing.
std::optional<PartStat> parse_partstat(std::string_view text) {
  const std::string upper = base::ascii_upper(text);
  if (upper == "ACCEPTED") return PartStat::kAccepted;
  if (upper == "DECLINED") return PartStat::kDeclined;
  if (upper == "TENTATIVE") return PartStat::kTentative;
  return std::nullopt;
}

bool is_one_click_post(const std::optional<std::string>& value) {
  if (!value) return false;
  const auto v = base::trim_unicode_space(*value);
  // The whole trimmed value must match, 26 characters long; a value with further text after it is
  // refused.
  return v.size() == 26 && base::ascii_iequals(v, "list-unsubscribe=one-click");
}

// Accepts two shapes of stored results. A plain "pass" needs the separate listUnsubscribeCovered
// flag to be true; an array needs one signature that proves the coverage by itself.
bool dkim_covers_unsubscribe(const std::optional<std::string>& auth_json) {
  if (!auth_json) return false;
  const Json auth = db::parse_json(auth_json);
  if (!auth.is_object() || !auth.contains("dkim")) return false;
  const Json& dkim = auth["dkim"];
  if (dkim.is_string() && dkim.get<std::string>() == "pass") {
    auto covered = auth.find("listUnsubscribeCovered");
    return covered != auth.end() && covered->is_boolean() && covered->get<bool>();
  }
  if (!dkim.is_array()) return false;
  for (const auto& sig : dkim) {
    if (!sig.is_object()) continue;
    auto result = string_at(sig, {"result"});
    if (!result || !base::ascii_iequals(*result, "pass")) continue;
    auto headers = sig.find("headers");
    if (headers == sig.end() || !headers->is_array()) continue;
    // Both flags start afresh for each signature. One signature covering the link header and
    // another covering the post header do not add up to coverage.
    bool list = false;
    bool post = false;
    for (const auto& h : *headers) {
      if (!h.is_string()) continue;
      const std::string name = base::ascii_lower(h.get<std::string>());
      list = list || name == "list-unsubscribe";
      post = post || name == "list-unsubscribe-post";
    }
    if (list && post) return true;
  }
  return false;
}

// Splits the link into address and query before decoding, so an encoded question mark or ampersand
// stays part of its value.
std::optional<MailtoTarget> parse_mailto(std::string_view text) {
  if (!text.starts_with("mailto:") && !text.starts_with("MAILTO:")) return std::nullopt;
  const auto rest = text.substr(7);
  const auto q = rest.find('?');
  const auto address = rest.substr(0, q);
  const auto query = q == rest.npos ? std::string_view{} : rest.substr(q + 1);
  // Subject and body start as "unsubscribe" and are replaced when the link gives its own, even by
  // an empty value. When a key is repeated, the last one wins.
  MailtoTarget out{percent_decode(address), "unsubscribe", "unsubscribe"};
  // Tested after decoding, so that an encoded line break or comma is caught too. A comma could
  // turn one recipient into several.
  if (out.to.find('@') == std::string::npos || has_line_break(out.to) ||
      out.to.find(',') != std::string::npos) {
    return std::nullopt;
  }
  std::size_t start = 0;
  // start can equal the query's size after a trailing ampersand: for "a=1&" it becomes 4, the last
  // pair is empty and the loop then ends.
  while (start <= query.size() && !query.empty()) {
    const auto amp = query.find('&', start);
    const auto pair = query.substr(start, amp == query.npos ? query.npos : amp - start);
    const auto eq = pair.find('=');
    if (eq != pair.npos) {
      // The key is compared in lower case but not percent-decoded; only the value is. Keys other
      // than subject and body are ignored.
      const std::string key = base::ascii_lower(pair.substr(0, eq));
      if (key == "subject") out.subject = percent_decode(pair.substr(eq + 1));
      if (key == "body") out.body = percent_decode(pair.substr(eq + 1));
    }
    if (amp == query.npos) break;
    start = amp + 1;
  }
  // A subject is one header line: a decoded line break would start a header of its own.
  if (has_line_break(out.subject)) return std::nullopt;
  return out;
}

// Records the job's creation as a change of its state from nothing to pending. The last two fields
// are JSON text, which is why the word pending carries its own quotes.
kernel::FieldEffect job_effect(std::int64_t job) {
  return {"remote_job", std::to_string(job), "state", "null", "\"pending\""};
}

// Inserts a pending row and returns its id; nothing is sent here. The action_id ties the row to
// its action, and unsubscribe_sent later finds it by that value.
Result<std::int64_t> queue(const store::Connection& conn, std::int64_t account, RemoteJobKind kind,
                           const Json& payload, std::string_view action_id, std::int64_t next_at) {
  ORVEL_TRY(auto id, sqlx::one_int(conn,
                                   "INSERT INTO remote_job(account_id, kind, payload_json, "
                                   "action_id, state, next_at) VALUES(?1, ?2, ?3, ?4, 'pending', "
                                   "?5) RETURNING id",
                                   account, to_text(kind),
                                   payload.dump(-1, ' ', false, Json::error_handler_t::replace),
                                   action_id, next_at));
  return id.value_or(0);
}

// Plans at most one job per conversation. Conversations with no usable link are passed over, and
// the call fails if none of them could be planned.
Result<void> plan_unsubscribe(const store::Connection& conn,
                              const std::vector<contract::ids::ThreadId>& threads,
                              contract::enums::UnsubMethod method, std::string_view action_id,
                              std::int64_t next_at, kernel::EffectLog& log) {
  using contract::enums::UnsubMethod;
  // Kept apart from queued, because a browser unsubscribe or a repeated target counts as planned
  // without adding a job.
  bool planned = false;
  std::vector<std::string> queued;
  for (const auto& thread : threads) {
    ORVEL_TRY(auto row, unsubscribe_message(conn, thread.value()));
    if (!row) continue;
    const auto entries = header_entries(row->header);
    if (method == UnsubMethod::kBrowser) {
      // The browser method has nothing to run remotely, so no job and no effect are recorded.
      planned = true;
      continue;
    }
    if (method == UnsubMethod::kOneClick) {
      const std::string* url = nullptr;
      for (const auto& e : entries) {
        // The first https entry is taken; a plain http link does not qualify for one-click.
        if (e.starts_with("https://")) {
          url = &e;
          break;
        }
      }
      if (url == nullptr) continue;
      // Both proofs are required: the post header must announce one-click, and a passing signature
      // must cover it. Failing this stops the whole plan, and jobs queued for earlier
      // conversations are not removed here, so the caller has to discard them.
      if (!is_one_click_post(row->post) || !dkim_covers_unsubscribe(row->auth)) {
        return std::unexpected(ApiError(ErrorCode::kValidationFailed,
                                        "one-click unsubscribe is not available for this sender"));
      }
      planned = true;
      // Conversations from one list often carry the same link. Two with an equal URL give one
      // post, and both count as planned.
      if (std::find(queued.begin(), queued.end(), *url) != queued.end()) continue;
      queued.push_back(*url);
      ORVEL_TRY(auto id, queue(conn, row->account, RemoteJobKind::kUnsubscribePost,
                               Json{{"url", *url}}, action_id, next_at));
      log.push(job_effect(id));
      continue;
    }
    std::optional<MailtoTarget> target;
    for (const auto& e : entries) {
      // The assignment inside the condition keeps the first entry that parses. A failed attempt
      // resets target, so it is empty if none does.
      if ((target = parse_mailto(e))) break;
    }
    if (!target) continue;
    planned = true;
    // Repeats are judged by the address alone, so a second link to the same address with another
    // subject adds no job.
    if (std::find(queued.begin(), queued.end(), target->to) != queued.end()) continue;
    queued.push_back(target->to);
    ORVEL_TRY(auto id, queue(conn, row->account, RemoteJobKind::kUnsubscribeMailto,
                             Json{{"to", target->to},
                                  {"subject", target->subject},
                                  {"body", target->body},
                                  {"messageId", row->message}},
                             action_id, next_at));
    log.push(job_effect(id));
  }
  if (!planned) {
    return std::unexpected(
        ApiError(ErrorCode::kValidationFailed, "no unsubscribe link for this conversation"));
  }
  return {};
}

// For each conversation, finds the newest message with an invitation, works out the answer that
// held before, and queues an API job or a mail. Conversations without a usable invitation are
// skipped; the call fails if nothing was planned.
Result<void> plan_rsvp(const store::Connection& conn,
                       const std::vector<contract::ids::ThreadId>& threads, PartStat partstat,
                       std::string_view action_id, std::int64_t next_at, kernel::EffectLog& log) {
  bool planned = false;
  const std::string answer(partstat_text(partstat));
  for (const auto& thread : threads) {
    std::int64_t message = 0;
    std::int64_t account = 0;
    Json data;
    {
      ORVEL_TRY(auto st, sqlx::query(conn,
                                     "SELECT m.id, m.account_id, e.data_json FROM v_message m JOIN "
                                     "v_extraction e ON e.message_id=m.id AND e.kind='invite' "
                                     "WHERE m.conversation_id=?1 AND m.deleted_at IS NULL "
                                     "ORDER BY m.sent_at DESC LIMIT 1",
                                     thread.value()));
      ORVEL_TRY(bool row, sqlx::step(st));
      if (!row) continue;
      message = st.column_int64(0);
      account = st.column_int64(1);
      data = db::parse_json(st.column_text(2));
    }
    // The object test must come first, because value() and the keyed reads further down throw on
    // other JSON types. Without a uid there is nothing to match a calendar event by.
    if (!data.is_object() || !data.contains("uid") || !data["uid"].is_string()) continue;
    const std::string uid = data["uid"].get<std::string>();
    const Json invite = data.value("invite", Json());
    // Only an explicit false stops the answer; a missing or non-boolean flag lets it go ahead.
    if (invite.is_object() && invite.contains("rsvpPossible") &&
        invite["rsvpPossible"].is_boolean() && !invite["rsvpPossible"].get<bool>()) {
      continue;
    }
    // The nested invite fields are preferred, with the top-level ones as fallback and empty text
    // when neither exists.
    std::string organizer = string_at(data, {"invite", "organizer", "address"})
                                .value_or(string_at(data, {"organizer"}).value_or(""));
    std::string title =
        string_at(data, {"invite", "title"}).value_or(string_at(data, {"summary"}).value_or(""));
    std::optional<PartStat> invited;
    if (auto s = string_at(data, {"invite", "myStatus"})) invited = parse_partstat(*s);

    // These stay unset when no event with this uid exists in a calendar of the same account.
    // Whether event is set later decides between the API and mail.
    std::optional<std::string> calendar, event, my_partstat;
    {
      ORVEL_TRY(auto st, sqlx::query(conn,
                                     "SELECT c.remote_id, e.remote_id, e.my_partstat FROM "
                                     "v_calendar_event e JOIN v_calendar c ON c.id=e.calendar_id "
                                     "WHERE e.ical_uid=?1 AND c.account_id=?2 LIMIT 1",
                                     uid, account));
      ORVEL_TRY(bool row, sqlx::step(st));
      if (row) {
        calendar = st.column_text(0);
        event = st.column_text(1);
        my_partstat = sqlx::opt_text(st, 2);
      }
    }
    // Answers whose payload does not read name no message (guarded with CASE, not AND).
    ORVEL_TRY(auto previous,
              sqlx::one_text(conn,
                             "SELECT json_extract(payload_json,'$.partstat') FROM remote_job "
                             "WHERE kind IN ('rsvp_api','rsvp_mail') AND CASE WHEN "
                             "json_valid(payload_json) THEN "
                             "json_extract(payload_json,'$.messageId')=?1 ELSE 0 END AND state IN "
                             "('pending','running','done','unknown') ORDER BY id DESC LIMIT 1",
                             message));
    // The previous answer is chosen in this order: the latest earlier job, the event's own status,
    // then the status in the invitation. An earlier job comes first because the synced event may
    // not show it yet.
    if (!previous) {
      if (event && my_partstat) {
        previous = my_partstat;
      } else if (invited) {
        previous = std::string(partstat_text(*invited));
      }
    }
    std::int64_t id = 0;
    // The event is known in a calendar, so its remote ids are enough. Otherwise the job must carry
    // the uid, organizer, sequence and summary needed to build a reply by mail.
    if (event) {
      ORVEL_TRY(id, queue(conn, account, RemoteJobKind::kRsvpApi,
                          Json{{"calendar", *calendar},
                               {"event", *event},
                               {"partstat", answer},
                               {"messageId", message}},
                          action_id, next_at));
    } else {
      ORVEL_TRY(id, queue(conn, account, RemoteJobKind::kRsvpMail,
                          Json{{"uid", uid},
                               {"organizer", organizer},
                               {"sequence", data.value("sequence", Json(0))},
                               {"summary", title},
                               {"recurrenceId", data.value("recurrenceId", Json())},
                               {"partstat", answer},
                               {"messageId", message}},
                          action_id, next_at));
    }
    // The effect is keyed by message, not by job, and keeps the old answer next to the new one so
    // that it can be restored. An unknown old answer is written as null, for which compensate_rsvp
    // queues nothing.
    log.push({"rsvp", std::to_string(message), "partstat",
              previous ? Json(*previous).dump(-1, ' ', false, Json::error_handler_t::replace)
                       : std::string("null"),
              Json(answer).dump()});
    log.push(job_effect(id));
    planned = true;
  }
  if (!planned) {
    return std::unexpected(
        ApiError(ErrorCode::kValidationFailed, "no invitation in this conversation"));
  }
  return {};
}

// Returns true if the job was stopped before it started. The test and the change are one
// statement, so the state cannot shift between them; a started or finished job is left untouched.
Result<bool> cancel_pending(const store::Connection& conn, std::int64_t job) {
  // A job claimed for a pass but not started is still only a wish.
  ORVEL_TRY(auto n, sqlx::change(conn,
                                 "UPDATE remote_job SET state='cancelled', result_code=NULL WHERE "
                                 "id=?1 AND (state='pending' OR (state='running' AND "
                                 "result_code='claimed'))",
                                 job));
  return n > 0;
}

// Unknown counts as having run, since the request may have gone out. IS NOT is used because
// result_code can be null: a comparison with <> would yield null and drop those rows.
Result<bool> job_ran(const store::Connection& conn, std::int64_t job) {
  ORVEL_TRY(auto n, sqlx::one_int(conn,
                                  "SELECT 1 FROM remote_job WHERE id=?1 AND state IN "
                                  "('running','done','unknown') AND result_code IS NOT 'claimed'",
                                  job));
  return n.has_value();
}

// Asks about a whole action, not one job: a single unsubscribe that started is enough for true.
// Pending, cancelled, failed and merely claimed jobs do not count.
Result<bool> unsubscribe_sent(const store::Connection& conn, std::string_view action_id) {
  ORVEL_TRY(auto yes, sqlx::one_int(conn,
                                    "SELECT EXISTS(SELECT 1 FROM remote_job WHERE action_id=?1\n"
                                    "           AND kind IN ('unsubscribe_post', "
                                    "'unsubscribe_mailto') AND state NOT IN ('pending', "
                                    "'cancelled', 'failed') AND result_code IS NOT 'claimed')",
                                    action_id));
  return yes.value_or(0) != 0;
}

// Undoes an answer by queueing another that carries the previous status. True means such a job was
// queued; false means there was no earlier status or no job to copy from.
Result<bool> compensate_rsvp(const store::Connection& conn, std::int64_t message,
                             std::optional<PartStat> previous, std::string_view action_id,
                             std::int64_t next_at) {
  // Without a known earlier status there is nothing to send back.
  if (!previous) return false;
  std::int64_t account = 0;
  std::optional<RemoteJobKind> kind;
  Json payload;
  {
    // A newer answer whose payload does not read is no answer to this message.
    ORVEL_TRY(auto st, sqlx::query(conn,
                                   "SELECT account_id, kind, payload_json FROM remote_job WHERE "
                                   "kind IN ('rsvp_api','rsvp_mail') AND CASE WHEN "
                                   "json_valid(payload_json) THEN "
                                   "json_extract(payload_json,'$.messageId')=?1 ELSE 0 END ORDER "
                                   "BY id DESC LIMIT 1",
                                   message));
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) return false;
    account = st.column_int64(0);
    kind = parse_remote_job_kind(st.column_text(1));
    payload = db::parse_json(st.column_text(2));
  }
  // A stored kind that does not parse cannot be queued again, so nothing is sent.
  if (!kind) return false;
  if (!payload.is_object()) payload = Json::object();
  // The rest of the payload is kept, so the new job reaches the same event or organizer by the
  // same route. Declined after Accepted, for example, is undone by a copy whose partstat is
  // ACCEPTED.
  payload["partstat"] = partstat_text(*previous);
  payload["messageId"] = message;
  ORVEL_TRY_VOID(queue(conn, account, *kind, payload, action_id, next_at));
  return true;
}

// Tells whether a later API answer to the same event of the same account has been taken up, which
// would make this job outdated. Later jobs still pending, failed or cancelled do not count, nor do
// answers by mail.
Result<bool> newer_answer(const store::Connection& conn, std::int64_t job, std::int64_t account,
                          std::string_view payload) {
  // Either payload may not read (this job's own, or a newer row's); such a payload holds no
  // keys. Unguarded, one such row would fail every claim of the queue. A key that is missing
  // names no event, so `=` (never IS): two such jobs are not answers to one event.
  ORVEL_TRY(auto found,
            sqlx::one_int(conn,
                          "SELECT 1 FROM remote_job WHERE kind='rsvp_api' AND account_id=?2 AND "
                          "id>?1 AND state IN ('running','done','unknown') AND CASE WHEN "
                          "json_valid(payload_json) THEN json_extract(payload_json,'$.calendar') "
                          "END = CASE WHEN json_valid(?3) THEN json_extract(?3,'$.calendar') END "
                          "AND CASE WHEN json_valid(payload_json) THEN "
                          "json_extract(payload_json,'$.event') END = CASE WHEN json_valid(?3) "
                          "THEN json_extract(?3,'$.event') END LIMIT 1",
                          job, account, payload));
  return found.has_value();
}

// Sorts out jobs left in the running state. The order matters: the last update marks whatever is
// still running as unknown, so the rows that may run again must be moved out first.
Result<std::uint64_t> recover(const store::Connection& conn, RerunFilters rerun_filters) {
  // Claimed for a pass that never started them: nothing went out.
  ORVEL_TRY_VOID(sqlx::run(conn,
                           "UPDATE remote_job SET state='pending', result_code=NULL, "
                           "attempts=max(attempts-1, 0) WHERE state='running' AND "
                           "result_code='claimed'"));
  // Called before the final sweep, so filter jobs it takes out of running are not marked unknown.
  // An error here ends recovery with the later updates not done.
  ORVEL_TRY_VOID(rerun_filters(conn));
  // Deleting spam can be repeated, because delete_spam checks again what is still spam on both
  // sides before it removes anything. The attempt count is left as it was.
  ORVEL_TRY_VOID(sqlx::run(conn,
                           "UPDATE remote_job SET state='pending' WHERE state='running' AND "
                           "kind=?1",
                           "gmail_delete_forever"));
  ORVEL_TRY(auto n, sqlx::change(conn,
                                 "UPDATE remote_job SET state='unknown' WHERE "
                                 "state='running'"));
  // Counts just the jobs marked unknown, not those put back to pending.
  return static_cast<std::uint64_t>(n);
}

// Gives the conversation an action belongs to, judged by the first id in its target. Unreadable
// JSON, an empty id list and other kinds of target give an empty optional, not an error; a failed
// query is still an error.
Result<std::optional<std::int64_t>> thread_of(const store::Connection& conn,
                                              std::string_view target_json) {
  const auto parsed = contract::parse_json(target_json);
  if (!parsed) return std::optional<std::int64_t>{};
  auto target = contract::from_value<contract::actions::Target>(*parsed);
  if (!target) return std::optional<std::int64_t>{};
  namespace t = contract::actions::target;
  if (const auto* threads = std::get_if<t::Threads>(&*target)) {
    if (threads->thread_ids.empty()) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>(threads->thread_ids.front().value());
  }
  if (const auto* messages = std::get_if<t::Messages>(&*target)) {
    if (messages->message_ids.empty()) return std::optional<std::int64_t>{};
    // Message targets hold no conversation id, so it is looked up. A message that is not in the
    // view gives an empty optional.
    return sqlx::one_int(conn, "SELECT conversation_id FROM v_message WHERE id=?1",
                         messages->message_ids.front().value());
  }
  return std::optional<std::int64_t>{};
}

}  // namespace orvel::actions::remote_jobs
