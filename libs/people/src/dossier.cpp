/*
 * Gathers what is known about one mail sender into a single record and turns it into JSON. The
 * main function first checks that the sender is visible to the given accounts, then collects
 * address, history, authentication results, recent subjects, reasons the sender is known,
 * lookalike finding and contact, each with its own query. A gate suggestion is worked out only for
 * a sender that nothing else vouches for or blocks, and it needs the authentication and lookalike
 * results, so those steps come first. Database errors end the work and go to the caller.
 */
#include "orvel/people/dossier.h"

#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <variant>

#include <nlohmann/json.hpp>

#include "internal.h"
#include "orvel/base/expected.h"
#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/contract/actions.h"
#include "orvel/contract/codec.h"
#include "orvel/people/contacts.h"
#include "orvel/people/lookalike.h"
#include "orvel/people/screener.h"
#include "orvel/people/visibility.h"
#include "sqlx.h"

namespace orvel::people::dossier {
namespace {

using mail::auth::AuthStatus;
using nlohmann::json;

constexpr std::uint32_t kCountMax = std::numeric_limits<std::uint32_t>::max();
// Stands alone in a known_via list. dossier() compares against it to decide whether a suggestion
// is needed, so both places must use this constant.
constexpr std::string_view kKnownNone = "triage.gate.knownVia.none";

// Clamps instead of wrapping: -1 becomes 0, and 4294967296 becomes 4294967295 where a plain cast
// would give 0.
std::uint32_t dossier_count(std::int64_t n) {
  if (n < 0) return 0;
  return n > static_cast<std::int64_t>(kCountMax) ? kCountMax : static_cast<std::uint32_t>(n);
}

// The front of `text` without its first `count` characters.
std::string_view drop_chars(std::string_view text, std::size_t count) {
  // Steps over whole UTF-8 characters: after one lead byte, the bytes of the form 10xxxxxx belong
  // to the same character. Dropping 6 characters from "ответ: x" removes 11 bytes, as each
  // Cyrillic letter takes two. A count beyond the end leaves an empty view.
  std::size_t i = 0;
  while (count > 0 && i < text.size()) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    --count;
  }
  return text.substr(i);
}

std::size_t char_count(std::string_view text) {
  // Every byte that does not continue a character starts one, so "ответ:" counts 6 in its 11
  // bytes.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Empty for an outgoing message as well as for an id that does not exist.
Result<std::optional<std::int64_t>> message_sender(const store::Connection& conn,
                                                   std::int64_t message) {
  return sqlx::one_int(conn, "SELECT from_participant FROM v_message WHERE id=?1 AND is_outgoing=0",
                       message);
}

// The sender of the newest incoming message that is not deleted stands for the whole conversation;
// equal times are settled by the higher id.
Result<std::optional<std::int64_t>> conversation_sender(const store::Connection& conn,
                                                        std::int64_t conversation) {
  return sqlx::one_int(conn,
                       "SELECT from_participant FROM v_message WHERE conversation_id=?1 AND "
                       "is_outgoing=0 AND deleted_at IS NULL AND from_participant IS NOT NULL "
                       "ORDER BY sent_at DESC, id DESC LIMIT 1",
                       conversation);
}

struct PendingRow {
  std::int64_t id = 0;
  std::optional<std::string> params;
  std::optional<std::string> why;
  std::optional<std::string> action_id;
  std::optional<std::int64_t> conversation;
  std::optional<std::int64_t> message;
};

// Reads the newest pending suggestions on conversations in which the participant wrote. This is
// only a first cut: the conversation may have other senders, so suggestion() still checks whom
// each row is about. The account filter is applied to both the suggestion and the message, and at
// most 50 rows are considered.
Result<std::vector<PendingRow>> pending_suggestions(const store::Connection& conn,
                                                    const store::AccountFilter& accounts,
                                                    std::int64_t participant) {
  const std::string sql =
      "SELECT s.id, s.params_json, s.why, s.action_id, s.conversation_id, s.message_id FROM "
      "v_suggestion s WHERE s.status = 'pending' AND " +
      accounts.clause("s.account_id") +
      " AND s.conversation_id IN (SELECT m.conversation_id FROM v_message m WHERE "
      "m.from_participant = ?1 AND m.deleted_at IS NULL AND " +
      accounts.clause("m.account_id") + ") ORDER BY s.created_at DESC, s.id DESC LIMIT 50";
  ORVEL_TRY(auto st, sqlx::query(conn, sql, participant));
  std::vector<PendingRow> rows;
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) break;
    rows.push_back({st.column_int64(0), sqlx::opt_text(st, 1), sqlx::opt_text(st, 2),
                    sqlx::opt_text(st, 3), sqlx::opt_int(st, 4), sqlx::opt_int(st, 5)});
  }
  return rows;
}

// The route a pending gate suggestion proposes; none for any other suggestion.
std::optional<std::string> proposed_route(const std::optional<std::string>& params) {
  if (!params) return std::nullopt;
  // The parameters are stored as the text of an action. Text that does not parse counts as no gate
  // proposal, not as an error.
  auto kind = contract::from_text<contract::actions::ActionKind>(*params);
  if (!kind) return std::nullopt;
  if (std::holds_alternative<contract::actions::kind::GateBlock>(*kind)) return "block";
  if (const auto* a = std::get_if<contract::actions::kind::GateApprove>(&*kind)) {
    // An approval counts only when its route is one the gate knows; any other falls through to no
    // proposal.
    if (gate::is_route(a->route.value())) return a->route.value();
  }
  return std::nullopt;
}

// The distinct senders a pending suggestion is about; none when the row names nothing usable.
Result<std::optional<std::vector<std::int64_t>>> suggestion_senders(const store::Connection& conn,
                                                                    const PendingRow& row) {
  using Out = std::optional<std::vector<std::int64_t>>;
  constexpr std::string_view kTarget = "target:";
  std::optional<contract::actions::Target> target;
  // An action id may carry the full target after "target:", and that takes precedence over the
  // row's own conversation and message. If the text does not parse, the row's ids are used
  // instead.
  if (row.action_id && row.action_id->starts_with(kTarget)) {
    auto parsed =
        contract::from_text<contract::actions::Target>(row.action_id->substr(kTarget.size()));
    if (parsed) target = std::move(*parsed);
  }
  // A set, so ten threads from one sender count as one sender. The caller relies on this when it
  // asks for exactly one.
  std::set<std::int64_t> found;
  if (target) {
    namespace t = contract::actions::target;
    if (const auto* threads = std::get_if<t::Threads>(&*target)) {
      for (const auto& id : threads->thread_ids) {
        ORVEL_TRY(auto s, conversation_sender(conn, id.value()));
        if (s) found.insert(*s);
      }
    } else if (const auto* messages = std::get_if<t::Messages>(&*target)) {
      for (const auto& id : messages->message_ids) {
        ORVEL_TRY(auto s, message_sender(conn, id.value()));
        if (s) found.insert(*s);
      }
    } else if (const auto* senders = std::get_if<t::Senders>(&*target)) {
      for (const auto& id : senders->participant_ids) found.insert(id.value());
    } else {
      // A target of another kind names no senders, so the result is empty and does not fall back
      // to the conversation. An empty list, by contrast, means the target was understood but no
      // sender was found.
      return Out{};
    }
  } else if (row.conversation) {
    ORVEL_TRY(auto s, conversation_sender(conn, *row.conversation));
    if (s) found.insert(*s);
  } else if (row.message) {
    ORVEL_TRY(auto s, message_sender(conn, *row.message));
    if (s) found.insert(*s);
  } else {
    return Out{};
  }
  return Out(std::vector<std::int64_t>(found.begin(), found.end()));
}

bool is_blank(std::string_view text) { return base::trim_unicode_space(text).empty(); }

std::string_view auth_text(AuthStatus status) { return mail::auth::to_text(status); }

}  // namespace

// Reduces a subject to a key under which replies and forwards match the first message. "Re: FWD:
// Hello   World" loses "re:", then "fwd:", and ends as "hello world".
std::string subject_key(std::string_view subject) {
  static constexpr std::array<std::string_view, 8> kPrefixes = {
      "re:", "fwd:", "fw:", "aw:", "wg:", "ответ:", "re :", "fwd :"};
  // No prefix is longer than six characters: lower-casing only the head of the remainder
  // keeps a subject of a long run of prefixes linear.
  constexpr std::size_t kHeadChars = 8;
  std::string_view rest = base::trim_unicode_space(subject);
  for (;;) {
    // The prefixes are matched on a lower-cased copy while the text is cut from the original.
    const std::string lower = base::unicode_lower(
        rest.substr(0, base::utf8_prefix_length(rest, kHeadChars)), base::IllFormedUtf8::kKeep);
    // The shortest prefix, "re:", has three bytes, so a shorter remainder cannot match. Each hit
    // removes at least three characters, so the loop ends.
    if (lower.size() < 3) break;
    const auto* hit = std::find_if(kPrefixes.begin(), kPrefixes.end(),
                                   [&](std::string_view p) { return lower.starts_with(p); });
    if (hit == kPrefixes.end()) break;
    // The cut is by characters because lower-casing can change how many bytes a letter takes. The
    // trim then brings the next prefix to the front.
    rest = base::trim_unicode_space_start(drop_chars(rest, char_count(*hit)));
  }
  return base::unicode_lower(base::collapse_unicode_space(rest), base::IllFormedUtf8::kKeep);
}

// An empty result means v_sender has no row for the participant, which dossier() treats as an
// unknown sender.
Result<std::optional<Facts>> facts(const store::Connection& conn, std::int64_t participant) {
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT has_sent_to, vip, has_contact, contact_sent_to, "
                                 "gate_decision, blocked FROM v_sender WHERE participant_id=?1",
                                 participant));
  ORVEL_TRY(bool row, sqlx::step(st));
  if (!row) return std::optional<Facts>{};
  Facts f;
  f.has_sent_to = st.column_int64(0) != 0;
  f.vip = st.column_int64(1) != 0;
  f.has_contact = st.column_int64(2) != 0;
  f.contact_sent_to = st.column_int64(3) != 0;
  // A decision text that does not parse is read as no decision.
  f.gate_decision = parse_gate_decision(st.column_text(4)).value_or(GateDecision::kNone);
  f.blocked = st.column_int64(5) != 0;
  return std::optional<Facts>(f);
}

// Lists each reason that holds, with a block first. A sender can be both blocked and, say, a VIP,
// and then both keys appear.
std::vector<std::string> known_via(const Facts& f) {
  std::vector<std::string> out;
  if (f.blocked || f.gate_decision == GateDecision::kBlocked) {
    out.emplace_back("triage.gate.knownVia.blocked");
  }
  if (f.has_sent_to) out.emplace_back("triage.gate.knownVia.sentTo");
  if (f.vip) out.emplace_back("triage.gate.knownVia.vip");
  if (f.has_contact) out.emplace_back("triage.gate.knownVia.contact");
  if (f.contact_sent_to) out.emplace_back("triage.gate.knownVia.contactHistory");
  if (f.gate_decision == GateDecision::kApproved) {
    out.emplace_back("triage.gate.knownVia.approved");
    return out;
  }
  // Added only when nothing else was, so this key never appears beside a real reason.
  if (out.empty()) out.emplace_back(kKnownNone);
  return out;
}

// Tries the sources in order and returns the first that answers: a pending gate suggestion, the
// lookalike finding, failed authentication, then the latest classification. Only the first of
// these carries a suggestion id and possibly a written reason; the others have just a route and a
// reason key.
Result<std::optional<Suggestion>> suggestion(const store::Connection& conn,
                                             const store::AccountFilter& accounts,
                                             std::int64_t participant, bool lookalike,
                                             AuthStatus dkim, AuthStatus spf) {
  using Out = std::optional<Suggestion>;
  ORVEL_TRY(auto pending, pending_suggestions(conn, accounts, participant));
  for (const auto& row : pending) {
    auto route = proposed_route(row.params);
    if (!route) continue;
    ORVEL_TRY(auto senders, suggestion_senders(conn, row));
    // The suggestion must be about this participant and no one else. One that covers several
    // senders would otherwise be shown as advice on this one.
    if (!senders || senders->size() != 1 || senders->front() != participant) continue;
    Suggestion s{std::move(*route), "triage.gate.suggest.review", std::nullopt, row.id};
    // A reason of nothing but white space is treated as none, which leaves the general key to
    // explain the suggestion.
    if (row.why && !is_blank(*row.why)) s.why = row.why;
    return Out(std::move(s));
  }
  if (lookalike) return Out(Suggestion{"block", "triage.gate.suggest.lookalike", {}, {}});
  // Both checks must fail. Forwarding commonly breaks SPF while DKIM still passes, so one failure
  // alone suggests nothing.
  if (spf == AuthStatus::kFail && dkim == AuthStatus::kFail) {
    return Out(Suggestion{"block", "triage.gate.suggest.authFail", {}, {}});
  }
  // Only the newest message with an accepted classification counts. If its category is neither
  // spam nor a route, there is no suggestion, even when an older message has one.
  ORVEL_TRY(auto category,
            sqlx::one_text(conn,
                           "SELECT c.category FROM v_message m JOIN v_classification c ON "
                           "c.message_id = m.id WHERE m.from_participant = ?1 AND m.deleted_at "
                           "IS NULL AND m.is_outgoing = 0 AND " +
                               accounts.clause("m.account_id") +
                               " AND c.decided_by IN ('llm', 'ai', 'rule', 'user') ORDER BY "
                               "m.sent_at DESC, m.id DESC LIMIT 1",
                           participant));
  if (!category) return Out{};
  if (*category == "spam") return Out(Suggestion{"block", "triage.gate.suggest.spam", {}, {}});
  if (gate::is_route(*category)) {
    return Out(Suggestion{*category, "triage.gate.suggest.category", {}, {}});
  }
  return Out{};
}

Result<SenderDossier> dossier(const store::Connection& conn, const store::AccountFilter& accounts,
                              std::int64_t participant) {
  // Checked before anything is read, so a sender outside these accounts gives the same "not found"
  // whether or not it exists elsewhere.
  ORVEL_TRY(bool seen, gate::visible(conn, accounts, participant));
  if (!seen) return std::unexpected(ApiError(ErrorCode::kNotFound, "sender not found"));
  SenderDossier d;
  ORVEL_TRY(d.sender, detail::sender_ref(conn, participant));
  // The last "@" separates the domain. An address without one leaves the domain as it was
  // initialised.
  if (const auto at = d.sender.address.rfind('@'); at != std::string::npos) {
    d.domain = d.sender.address.substr(at + 1);
  }
  const std::string in_accounts = accounts.clause("account_id");
  {
    // Adds live messages and the archive together. Three messages from time 200 on and two
    // archived from time 100 on give first_seen 100 and a count of 5. MIN skips NULL, so an empty
    // side does not disturb the date, and with both sides empty first_seen stays unset and the
    // count is 0.
    ORVEL_TRY(auto st, sqlx::query(conn,
                                   "SELECT MIN(f), SUM(n) FROM (SELECT MIN(sent_at) AS f, "
                                   "COUNT(*) AS n FROM v_message WHERE from_participant=?1 AND "
                                   "deleted_at IS NULL AND " +
                                       in_accounts +
                                       " UNION ALL SELECT MIN(sent_at), COUNT(*) FROM "
                                       "received_archive WHERE participant_id=?1 AND " +
                                       in_accounts + ")",
                                   participant));
    ORVEL_TRY(bool row, sqlx::step(st));
    if (row) {
      d.first_seen = sqlx::opt_int(st, 0);
      d.message_count = dossier_count(st.is_null(1) ? 0 : st.column_int64(1));
    }
  }
  {
    ORVEL_TRY(auto auth, sqlx::one_text(conn,
                                        "SELECT auth_json FROM v_message WHERE from_participant=?1 "
                                        "AND deleted_at IS NULL AND " +
                                            in_accounts + " ORDER BY sent_at DESC, id DESC LIMIT 1",
                                        participant));
    if (auth) {
      // Only the newest message is consulted. When its summary cannot be read, dkim and spf keep
      // their initial values; no older message is tried.
      if (auto summary = mail::auth::read_summary(*auth)) {
        d.dkim = summary->dkim;
        d.spf = summary->spf;
      }
    }
  }
  {
    ORVEL_TRY(auto st, sqlx::query(conn,
                                   "SELECT COALESCE(subject, '') FROM v_message WHERE "
                                   "from_participant=?1 AND deleted_at IS NULL AND " +
                                       in_accounts + " ORDER BY sent_at DESC, id DESC LIMIT 100",
                                   participant));
    std::set<std::string> keys;
    // Walks from the newest subject back until five distinct ones are found or the 100 rows run
    // out. "Re: Lunch", "Lunch", "Invoice" gives "Re: Lunch" and "Invoice": the newest spelling of
    // each key is kept as written.
    while (d.recent_subjects.size() < 5) {
      ORVEL_TRY(bool row, sqlx::step(st));
      if (!row) break;
      std::string subject = st.column_text(0);
      if (keys.insert(subject_key(subject)).second) d.recent_subjects.push_back(std::move(subject));
    }
  }
  ORVEL_TRY(auto sender_facts, facts(conn, participant));
  d.known_via =
      sender_facts ? known_via(*sender_facts) : std::vector<std::string>{std::string(kKnownNone)};
  // A view into d.sender.name, so that string must stay unchanged until the report has been made.
  std::optional<std::string_view> display;
  if (d.sender.name) display = *d.sender.name;
  ORVEL_TRY(auto finding,
            lookalike::report(conn, accounts, participant, d.sender.address, display));
  auto mark = lookalike::read_finding(finding);
  d.lookalike_of = std::move(mark.of);
  // A sender with any reason on record, a block included, gets no suggestion.
  if (d.known_via.size() == 1 && d.known_via.front() == kKnownNone) {
    ORVEL_TRY(d.suggestion, suggestion(conn, accounts, participant, mark.lookalike, d.dkim, d.spf));
  }
  // Looks across all accounts, unlike the message queries above, which keep to the given ones.
  ORVEL_TRY(d.contact_id,
            contacts::contact_for_participant_in(conn, store::AccountFilter::all(), participant));
  return d;
}

// Missing values are written as null so that their keys are still present, and so is a sender that
// cannot be converted.
json to_json(const SenderDossier& d) {
  auto sender = contract::to_value(d.sender);
  json out = {{"sender", sender ? std::move(*sender) : json(nullptr)},
              {"domain", d.domain},
              {"firstSeen", d.first_seen ? json(*d.first_seen) : json(nullptr)},
              {"messageCount", d.message_count},
              {"dkim", auth_text(d.dkim)},
              {"spf", auth_text(d.spf)},
              {"lookalikeOf", d.lookalike_of ? json(*d.lookalike_of) : json(nullptr)},
              {"knownVia", d.known_via},
              {"recentSubjects", d.recent_subjects},
              {"contactId", d.contact_id ? json(*d.contact_id) : json(nullptr)}};
  // This key is the exception: without a suggestion it is left out altogether, so readers must
  // test for its presence. Within it, a missing reason or id is null.
  if (d.suggestion) {
    const auto& s = *d.suggestion;
    out["suggestion"] = {
        {"route", s.route},
        {"whyKey", s.why_key},
        {"why", s.why ? json(*s.why) : json(nullptr)},
        {"suggestionId", s.suggestion_id ? json(*s.suggestion_id) : json(nullptr)}};
  }
  return out;
}

}  // namespace orvel::people::dossier
