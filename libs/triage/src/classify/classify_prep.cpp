// Classify preparation: every fact one pass needs about a message, read in the caller's one
// read transaction; plus the record of which AI outputs a message's pass produced, the
// owner's day labels and the account's active prompt views.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvel/base/civil.h"
#include "orvel/base/saturating.h"
#include "orvel/contract/codec.h"
#include "orvel/contract/json_int.h"
#include "orvel/core/gate.h"
#include "orvel/extract/otp.h"
#include "orvel/extract/quote.h"
#include "orvel/store/account_filter.h"
#include "orvel/store/ai_gate.h"
#include "orvel/store/meta.h"
#include "orvel/store/names.h"
#include "orvel/store/write_tx.h"
#include "orvel/triage/classify.h"
#include "orvel/triage/eligibility.h"
#include "orvel/triage/group_mail.h"
#include "orvel/triage/sender_history.h"
#include "orvel/triage/todos.h"
#include "stmt.h"

namespace orvel::triage {
namespace classify {
namespace {

// Gathers into one Prep the facts that plan and lifted decide on, along with labels, history and
// examples for the same message. prepare runs the read steps in a fixed order: the message row
// comes first because the rest use its account, sender and conversation, and the account's context
// group is read before the recent subjects that filter on it. A message that is gone gives an
// empty optional, while an error caught by the ORVEL_TRY macros ends the preparation.
// record_outputs and done_outputs share one meta row per message, through which a later pass
// learns which outputs are still missing.
constexpr std::int64_t kPrepDayMs = 86'400'000;
// Counted in Unicode scalar values by first_chars, not in bytes, so a body can take up to 16,000
// bytes.
constexpr std::size_t kBodyChars = 4000;

// record_outputs and done_outputs must build the same key, so a change of format hides the records
// already stored. Account 3 and message 42 give "ai.pass:3:42".
std::string pass_key(std::int64_t account, std::int64_t message) {
  return "ai.pass:" + std::to_string(account) + ":" + std::to_string(message);
}

// The first `n` Unicode scalar values of a UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size() && count < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = 1;
    // The lead byte alone gives the length: 0xE2 starts three bytes, so a euro sign counts as one.
    // A stray continuation byte, 0x80 to 0xBF, keeps length 1, so the loop still moves on.
    if (c >= 0xF0) {
      len = 4;
    } else if (c >= 0xE0) {
      len = 3;
    } else if (c >= 0xC0) {
      len = 2;
    }
    // The clamp keeps i inside the text when its last sequence is cut short.
    i = std::min(text.size(), i + len);
    ++count;
  }
  return std::string(text.substr(0, i));
}

// Decodes one scalar value at `i`, moving past it; U+FFFD for a broken sequence.
char32_t next_scalar(std::string_view text, std::size_t& i) {
  // Needs i < text.size(); the loop condition in all_invisible sees to that.
  const auto c = static_cast<unsigned char>(text[i]);
  std::size_t len = 1;
  char32_t v = c;
  if (c >= 0xF0) {
    len = 4;
    v = c & 0x07U;
  } else if (c >= 0xE0) {
    len = 3;
    v = c & 0x0FU;
  } else if (c >= 0xC0) {
    len = 2;
    v = c & 0x1FU;
  }
  // A sequence that would run past the end uses up the rest of the text. invisible does not list
  // U+FFFD, so such a tail counts as visible.
  if (i + len > text.size()) {
    i = text.size();
    return 0xFFFD;
  }
  for (std::size_t k = 1; k < len; ++k) {
    // Each continuation byte adds its low six bits. For the bytes C3 A9, v starts as 0x03 and
    // becomes (0x03 << 6) | 0x29 = 0xE9.
    v = (v << 6U) | (static_cast<unsigned char>(text[i + k]) & 0x3FU);
  }
  i += len;
  return v;
}

// Covers zero-width characters, direction marks and the byte order mark as well as spaces, so a
// body padded with U+200B alone still counts as blank.
bool invisible(char32_t c) {
  if (c <= 0x20 || (c >= 0x7F && c <= 0xA0)) return true;  // controls, space, NEL, NBSP
  switch (c) {
    case 0x00AD:
    case 0x061C:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return true;
    default:
      break;
  }
  // U+2000 to U+200F holds the fixed-width spaces, the zero-width characters and two direction
  // marks; U+2010, a hyphen, is the first character left out.
  return (c >= 0x2000 && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069);
}

// Stops at the first visible character. Empty text gives true, so prepare can mark an empty body
// as blank.
bool all_invisible(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!invisible(next_scalar(text, i))) return false;
  }
  return true;
}

// Drops the conversion error on purpose of a simple test: the label functions answer with empty
// text, and local_midnight goes on to its UTC calculation.
std::optional<core::time::CivilDateTime> civil_of(std::int64_t moment,
                                                  const core::time::TimeZone& zone) {
  auto civil = core::time::to_civil(moment, zone);
  if (!civil) return std::nullopt;
  return *civil;
}

// The order is tied to the index in day_text, which subtracts 1 from weekday(d): 1 must be Monday
// and 7 Sunday.
constexpr std::array<std::string_view, 7> kWeekdays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

std::string day_text(const core::time::CivilDate& d) {
  return fmt::format("{} ({})", base::iso_date_text(d.year, d.month, d.day),
                     kWeekdays[core::time::weekday(d) - 1U]);
}

// Takes the civil date of now in the zone and turns its 00:00 back into an instant. If either
// conversion gives no value, the start of the UTC day is used instead.
std::int64_t local_midnight(std::int64_t now, const core::time::TimeZone& zone) {
  if (auto civil = civil_of(now, zone)) {
    core::time::CivilDateTime start{civil->date, 0, 0, 0, 0};
    if (auto at = core::time::to_instant(start, zone)) return *at;
  }
  // For now = 90,000,000 the remainder is 3,600,000 and the day starts at 86,400,000. C++ keeps
  // the sign of the dividend, so now = -1 gives -1 and out = 0, which is the end of that day and
  // needs one more day taken off.
  std::int64_t rem = now % kPrepDayMs;
  std::int64_t out = now - rem;
  // The day before the clock's first whole day starts before its range: keep its first moment.
  if (rem < 0) out = base::sat_sub(out, kPrepDayMs);
  return out;
}

}  // namespace

// ---- outputs record ------------------------------------------------------------------------

Result<void> record_outputs(store::WriteTx& tx, std::int64_t account, std::int64_t message,
                            const std::set<std::string>& names) {
  std::string value;
  for (const auto& name : names) {
    if (!value.empty() || &name != &*names.begin()) value += ",";
    value += name;
  }
  // Written through the caller's transaction, and also for an empty set, so the fact that a pass
  // was made is stored with the caller's other writes. The value replaces the whole list, so names
  // must include the outputs of earlier passes that should still count.
  ORVEL_TRY_VOID_MAP(store::meta::put(tx.conn(), pass_key(account, message), value), db::sql);
  return {};
}

// Empty means that no pass is known, which is different from a pass whose set lacks some names:
// read_settings turns the first into passed_before = false and the second into missing outputs.
std::optional<std::set<std::string>> done_outputs(const store::Connection& conn,
                                                  std::int64_t account, std::int64_t message,
                                                  const std::set<std::string>& current) {
  auto row = store::meta::get(conn, pass_key(account, message));
  if (!row) (void)db::sql(row.error());  // logged; the pass then counts as not done
  if (row && row->has_value()) {
    std::set<std::string> out;
    std::string_view rest = **row;
    while (true) {
      const auto comma = rest.find(',');
      out.emplace(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return out;
  }
  // Without a record, a mark for any prompt version up to the present one counts as a pass that
  // made all current outputs. The missing set then comes out empty, and the message is not asked
  // about again just because its record is absent.
  for (std::uint32_t v = 1; v <= kPromptVersion; ++v) {
    if (store::ai_gate::already_classified(conn, message, v)) return current;
  }
  return std::nullopt;
}

// Loads the outputs in force afresh and compares them with the set prepare captured, so it notices
// an output switched on in between. One switched off in between does not count.
bool switched_on_since(const store::Connection& conn, const Prep& prep) {
  const auto now_on = ClassifySettings::outputs_in_force(conn, prep.account_id);
  return std::ranges::any_of(now_on,
                             [&](const std::string& n) { return !prep.outputs.contains(n); });
}

std::string today_label(std::int64_t now, const core::time::TimeZone& zone) {
  auto civil = civil_of(now, zone);
  if (!civil) return {};
  return day_text(civil->date);
}

std::string sent_label(std::int64_t sent, const core::time::TimeZone& zone) {
  auto civil = civil_of(sent, zone);
  if (!civil) return {};
  // The time is in the given zone, with two digits each: 9 hours and 7 minutes read 09:07.
  return fmt::format("{} {:02}:{:02}", day_text(civil->date), civil->hour, civil->minute);
}

bool otp_code_in(std::string_view subject, std::string_view text) {
  return extract::otp::analyse(extract::otp::OtpInput{subject, text, {}}).code.has_value();
}

// ---- preparation ---------------------------------------------------------------------------

namespace {

template <class A>
Result<bool> prep_flag(const store::Connection& conn, std::string_view sql, const A& a) {
  ORVEL_TRY(auto v, sqlx::one_int(conn, sql, a));
  // A query that yields no value counts as false, so callers need no separate test for a sender or
  // row that does not exist.
  return v.value_or(0) != 0;
}

Result<std::vector<std::string>> recent_subjects(const store::Connection& conn, std::int64_t sender,
                                                 std::int64_t message, std::int64_t group) {
  // Looks across the accounts of one context group, not just the message's own, and leaves out the
  // message itself. Rows come newest first.
  const std::string sql =
      "SELECT m.account_id, COALESCE(m.subject,''), COALESCE(m.snippet,'') FROM v_message m\n"
      "                     JOIN v_account a ON a.id=m.account_id\n"
      "                     WHERE m.from_participant=?1 AND m.id<>?2 AND m.deleted_at IS NULL "
      "AND a.context_group_id=?3\n"
      "                       AND " +
      eligibility::sql_condition("m", "a") +
      "\n"
      "                     ORDER BY m.sent_at DESC LIMIT 20";
  ORVEL_TRY(auto st, sqlx::query(conn, sql, sender, message, group));
  // Remembers the AI switch per account, so the up to 20 rows ask eligibility::ai_on once for each
  // account among them.
  std::map<std::int64_t, bool> on;
  std::vector<std::string> out;
  while (true) {
    ORVEL_TRY(const bool row, sqlx::step(st));
    if (!row) break;
    const std::int64_t account = st.column_int64(0);
    auto found = on.find(account);
    if (found == on.end()) {
      ORVEL_TRY(const bool yes, eligibility::ai_on(conn, account));
      found = on.emplace(account, yes).first;
    }
    if (!found->second) continue;
    const std::string subject = st.column_text(1);
    const std::vector<std::string> bodies{st.column_text(2)};
    // The SQL condition cannot stand in for this test, which looks at the subject and snippet
    // text. A row that fails it is passed over, not replaced from beyond the limit.
    if (!eligibility::text_eligible(subject, bodies)) continue;
    out.push_back(db::short_text(subject, 120));
    // Two bounds work together: 20 rows are looked at and 5 subjects kept, so fewer than 5 may
    // come back even when older mail would qualify.
    if (out.size() == 5) break;
  }
  return out;
}

// For each of the sender's 20 latest inbound messages, takes the time to the first later outgoing
// message in the same conversation, then returns the median in whole hours. Messages without a
// reply use up a place among the 20 but add no value; with no reply at all the result is empty,
// not zero.
Result<std::optional<std::int64_t>> reply_hours(const store::Connection& conn, std::int64_t sender,
                                                std::int64_t account) {
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT (SELECT MIN(o.sent_at) FROM v_message o WHERE "
                                 "o.conversation_id=m.conversation_id AND o.is_outgoing=1\n"
                                 "                       AND o.sent_at>m.sent_at) - m.sent_at\n"
                                 "             FROM v_message m WHERE m.from_participant=?1 AND "
                                 "m.account_id=?2 AND m.is_outgoing=0\n"
                                 "             ORDER BY m.sent_at DESC LIMIT 20",
                                 sender, account));
  std::vector<std::int64_t> values;
  while (true) {
    ORVEL_TRY(const bool row, sqlx::step(st));
    if (!row) break;
    if (!st.is_null(0)) values.push_back(st.column_int64(0));
  }
  if (values.empty()) return std::optional<std::int64_t>{};
  std::ranges::sort(values);
  // With an even count this picks the upper middle value: delays of 1, 3, 5 and 9 hours give index
  // 2, so 5. The division drops the remainder, so a median of 90 minutes gives 1.
  return std::optional<std::int64_t>(values[values.size() / 2] / 3'600'000);
}

std::optional<AddressingFact> addressing_of(const store::ai_gate::GateAddressing& g) {
  AddressingFact out;
  out.position = g.position;
  // Skip and Indirect both count as indirect, but just Skip brings a reason to use as the label.
  // Any other class leaves the flag at its default and still passes the position on.
  if (const auto* skip = std::get_if<core::addressing::Skip>(&g.cls)) {
    out.indirect = true;
    out.indirect_label = skip->reason;
  } else if (std::holds_alternative<core::addressing::Indirect>(g.cls)) {
    out.indirect = true;
  }
  return out;
}

// The columns of the message row that only preparation reads.
struct MessageRow {
  std::optional<std::string> text;  // the reply text, else the plain body
  std::optional<std::string> auto_submitted;
  std::optional<std::string> precedence;
  std::optional<std::string> auth_json;
  // Kept apart from text, which prefers the reply part: the moderation test needs the plain body
  // as a whole.
  std::optional<std::string> plain_text;
  std::optional<std::string> dkim_domain;
};

// The message, its body and its sender; false when the message is gone.
Result<bool> read_message(const store::Connection& conn, std::int64_t message, Prep& p,
                          MessageRow& row) {
  // The reads below go by column number, 0 to 19, so a column added in the middle shifts all that
  // follow. The left joins keep a message that has no stored body or no known sender.
  ORVEL_TRY_MAP(
      auto st,
      conn.prepare_cached(
          "SELECT m.account_id, m.conversation_id, m.from_participant, COALESCE(m.subject,''), "
          "COALESCE(m.snippet,''),\n"
          "                    COALESCE(b.reply_text, b.text_plain), m.list_id, "
          "m.list_unsubscribe, m.list_unsubscribe_post,\n"
          "                    m.auto_submitted, m.precedence, m.auth_json, m.is_outgoing, "
          "m.has_attachments, m.logical_id,\n"
          "                    m.from_name, COALESCE(p.value_norm,''), p.domain, b.text_plain, "
          "m.dkim_domain\n"
          "             FROM v_message m LEFT JOIN v_message_body b ON b.message_id=m.id LEFT JOIN "
          "v_participant p ON p.id=m.from_participant\n"
          "             WHERE m.id=?1 AND m.deleted_at IS NULL"),
      db::sql);
  ORVEL_TRY_VOID_MAP(st.bind(1, message), db::sql);
  ORVEL_TRY(const bool found, sqlx::step(st));
  if (!found) return false;
  p.message_id = message;
  p.account_id = st.column_int64(0);
  p.conversation_id = st.column_int64(1);
  p.sender = sqlx::opt_int(st, 2);
  p.subject = st.column_text(3);
  p.snippet = st.column_text(4);
  // Stays empty when there is neither a reply text nor a plain body; prepare then falls back to
  // the snippet.
  row.text = sqlx::opt_text(st, 5);
  p.list_id = sqlx::opt_text(st, 6);
  p.list_unsubscribe = sqlx::opt_text(st, 7);
  p.list_unsubscribe_post = sqlx::opt_text(st, 8);
  row.auto_submitted = sqlx::opt_text(st, 9);
  row.precedence = sqlx::opt_text(st, 10);
  row.auth_json = sqlx::opt_text(st, 11);
  p.outgoing = st.column_int64(12) != 0;
  p.has_attachments = st.column_int64(13) != 0;
  p.logical_id = sqlx::opt_int(st, 14);
  p.from_name = sqlx::opt_text(st, 15);
  p.sender_address = st.column_text(16);
  const auto domain = sqlx::opt_text(st, 17);
  // The stored domain wins. Otherwise the part after the last @ is used, and an address without
  // one leaves the domain as it was.
  if (domain) {
    p.sender_domain = *domain;
  } else if (const auto at = p.sender_address.rfind('@'); at != std::string::npos) {
    p.sender_domain = p.sender_address.substr(at + 1);
  }
  row.plain_text = sqlx::opt_text(st, 18);
  row.dkim_domain = sqlx::opt_text(st, 19);

  return true;
}

// The sender's and its domain's policies; true when either keeps AI away.
Result<bool> read_sender_policies(const store::Connection& conn, Prep& p) {
  bool policy_never_ai = false;
  if (p.sender) {
    // Either the blocked flag or a gate decision of 'blocked' blocks the sender. A sender without
    // a policy row keeps the defaults of Prep.
    ORVEL_TRY(auto pol, sqlx::query(conn,
                                    "SELECT vip, blocked OR gate_decision='blocked', never_ai "
                                    "FROM v_sender_policy WHERE participant_id=?1",
                                    *p.sender));
    ORVEL_TRY(const bool row, sqlx::step(pol));
    if (row) {
      p.vip = pol.column_int64(0) != 0;
      p.blocked = pol.column_int64(1) != 0;
      policy_never_ai = pol.column_int64(2) != 0;
    }
  }
  bool sender_never = policy_never_ai;
  // The wider eligibility test runs just when the policy row has not already settled the matter.
  if (!sender_never && p.sender) {
    ORVEL_TRY(sender_never, eligibility::sender_never_ai(conn, p.sender));
  }
  if (p.sender) {
    ORVEL_TRY(p.known_sender,
              prep_flag(conn,
                        "SELECT has_sent_to OR has_contact OR contact_sent_to FROM v_sender "
                        "WHERE participant_id=?1",
                        *p.sender));
  }
  // Asked even when the message has no sender row, since the domain may come from the address
  // alone.
  ORVEL_TRY(
      auto dom_never,
      sqlx::one_int(conn, "SELECT never_ai FROM v_domain_policy WHERE domain=?1", p.sender_domain));
  return sender_never || dom_never.value_or(0) != 0;
}

// The account's context group and owner name; false when AI is off for the account.
Result<bool> read_account(const store::Connection& conn, Prep& p) {
  bool account_ai = true;
  {
    ORVEL_TRY(auto acc, sqlx::query(conn,
                                    "SELECT ai_enabled, context_group_id, COALESCE(sender_name, "
                                    "display_name, address) FROM v_account WHERE id=?1",
                                    p.account_id));
    ORVEL_TRY(const bool row, sqlx::step(acc));
    if (row) {
      account_ai = acc.column_int64(0) != 0;
      // read_extractions filters the recent subjects by this group, so read_account has to run
      // before it.
      p.context_group_id = acc.column_int64(1);
      p.owner_name = acc.column_text(2);
    }
  }
  return account_ai;
}

// Codes and invitations found in the message, the conversation's place and the sender's
// recent subjects; true when a code was extracted.
Result<bool> read_extractions(const store::Connection& conn, std::int64_t message, Prep& p) {
  bool code_extraction = false;
  {
    // An aggregate without GROUP BY gives one row even when nothing matches. HAVING removes that
    // row, so the presence of a row means a code or link was found; MAX makes it trusted as soon
    // as one of them is.
    ORVEL_TRY(auto code, sqlx::query(conn,
                                     "SELECT MAX(trusted) FROM extraction WHERE message_id=?1 AND "
                                     "kind IN ('otp','magic_link') HAVING COUNT(*)>0",
                                     message));
    ORVEL_TRY(const bool row, sqlx::step(code));
    if (row) {
      code_extraction = true;
      p.code_trusted = code.column_int64(0) != 0;
    }
  }
  ORVEL_TRY(p.has_invite,
            prep_flag(conn,
                      "SELECT EXISTS(SELECT 1 FROM extraction WHERE message_id=?1 AND "
                      "kind='invite')",
                      message));
  {
    ORVEL_TRY(auto inbox,
              sqlx::one_int(conn, "SELECT in_inbox FROM v_conv_index WHERE conversation_id=?1",
                            p.conversation_id));
    // A conversation that the index does not hold counts as being in the inbox.
    p.in_inbox = inbox.value_or(1) != 0;
  }
  if (p.sender) {
    ORVEL_TRY(p.recent_subjects, recent_subjects(conn, *p.sender, message, p.context_group_id));
  }

  return code_extraction;
}

// The settings, the outputs an earlier pass made and the prompt views.
Result<void> read_settings(const store::Connection& conn, std::int64_t message, Prep& p) {
  // Settings and the outputs of an earlier pass.
  p.settings = ClassifySettings::load(conn, p.account_id);
  // Taken before the switches below are narrowed, so outputs keeps the full set in force, which
  // switched_on_since compares against.
  p.outputs = p.settings.outputs();
  const auto done = done_outputs(conn, p.account_id, message, p.outputs);
  p.passed_before = done.has_value();
  p.pass_outputs = p.outputs;
  if (done) {
    p.pass_outputs.insert(done->begin(), done->end());
    std::set<std::string> missing;
    for (const auto& name : p.outputs) {
      if (!done->contains(name)) missing.insert(name);
    }
    if (!missing.empty()) {
      auto& s = p.settings;
      s.todos = s.todos && missing.contains("todos");
      s.prepare_drafts = s.prepare_drafts && missing.contains("prepare_drafts");
      // One-liners also run again when categorize is missing, even if they were made before.
      s.one_liners =
          s.one_liners && (missing.contains("one_liners") || missing.contains("categorize"));
      s.archive_delivered = s.archive_delivered && missing.contains("categorize");
      std::erase_if(s.suggestion_kinds,
                    [&](const std::string& kind) { return !missing.contains("review:" + kind); });
      // Set just when something is missing, because place_gate and ask_gate test its presence and
      // not its size. It is moved last, as the tests above still read missing.
      p.missing_outputs = std::move(missing);
    }
  }
  // Prompt views are loaded just when mail is to be categorized; otherwise the list keeps its
  // default.
  if (p.settings.categorize) {
    ORVEL_TRY(p.prompt_views, prompt_views::active(conn, p.account_id));
  }

  return {};
}

// The first enabled rule the message matches.
Result<void> match_rule(const store::Connection& conn, const std::string& full_text,
                        std::int64_t now, const core::time::TimeZone& zone, Prep& p) {
  {
    ORVEL_TRY(auto rules, rules::enabled(conn));
    RuleFacts facts;
    facts.conversation = p.conversation_id;
    facts.sender_address = p.sender_address;
    facts.sender_domain = p.sender_domain;
    facts.subject = p.subject;
    // Rules see the whole text, not the body that prepare cuts to 4000 characters, so a match far
    // down a long message still counts.
    facts.text = full_text;
    facts.list_id = p.list_id;
    facts.account = p.account_id;
    facts.has_attachments = p.has_attachments;
    const MatchContext ctx{conn, core::search::TimeContext{zone, now}};
    ORVEL_TRY(const StoredRule* hit, rules::first_match(ctx, rules, facts));
    // Copied into Prep because rules is local to this block, and a pointer into it would not
    // outlive the block.
    if (hit != nullptr) p.rule = *hit;
  }

  return {};
}

// The automated-sender test, authentication, reply habits, send time and dismissals.
Result<void> read_sending(const store::Connection& conn, std::int64_t message,
                          const MessageRow& row, Prep& p) {
  // Together with newer_inbound this lets ask_gate skip automated mail that a later message in the
  // conversation has followed.
  p.automated = core::gate::is_automated({.list_id = p.list_id,
                                          .list_unsubscribe = p.list_unsubscribe,
                                          .auto_submitted = row.auto_submitted,
                                          .precedence = row.precedence,
                                          .from = p.sender_address});
  if (row.auth_json) {
    const auto parsed = contract::parse_json(*row.auth_json);
    // auth_ok is set just from a real boolean. Text that does not parse, a value that is no
    // object, or an "ok" of another type leaves it at its default instead of failing the
    // preparation.
    if (parsed && parsed->is_object()) {
      const auto ok = parsed->find("ok");
      if (ok != parsed->end() && ok->is_boolean()) p.auth_ok = ok->get<bool>();
    }
  }
  if (p.sender) {
    ORVEL_TRY(p.reply_hours, reply_hours(conn, *p.sender, p.account_id));
  }
  {
    ORVEL_TRY(auto sent,
              sqlx::one_int(conn, "SELECT sent_at FROM v_message WHERE id = ?1", message));
    // A time of zero or less counts as unknown, so sent_at stays unset and prepare makes no sent
    // label.
    if (sent && *sent > 0) p.sent_at = *sent;
  }
  if (!p.outgoing) {
    ORVEL_TRY(p.dismissal_notes,
              group_mail::notes_for(
                  conn, p.account_id, p.sender,
                  p.list_id ? std::optional<std::string_view>(*p.list_id) : std::nullopt));
  }
  return {};
}

// Today's inbox mail and calendar events in the owner's day.
Result<void> read_today(const store::Connection& conn, std::int64_t now,
                        const core::time::TimeZone& zone, Prep& p) {
  {
    // Both counts start from the same moment, so the inbox and the calendar speak of the same day.
    const std::int64_t midnight = local_midnight(now, zone);
    const auto filter = store::AccountFilter::only({p.account_id});
    ORVEL_TRY(auto inbox, sqlx::one_int(conn,
                                        "SELECT COUNT(*) FROM v_conv_index WHERE in_inbox=1 AND "
                                        "last_inbound_at>=?1 AND " +
                                            filter.clause("account_id"),
                                        midnight));
    p.inbox_today = inbox.value_or(0);
    // The range is half open: an event at midnight counts, one exactly 24 hours later does not.
    // The saturating addition keeps the upper end from overflowing when the clock is near the
    // limit of its range.
    ORVEL_TRY(auto events,
              sqlx::one_int(conn,
                            "SELECT COUNT(*) FROM v_calendar_event e JOIN v_calendar c ON "
                            "c.id=e.calendar_id\n"
                            "             WHERE c.account_id=?3 AND e.starts_at>=?1 AND "
                            "e.starts_at<?2 AND e.event_type <> 'workingLocation'",
                            midnight, base::sat_add(midnight, kPrepDayMs), p.account_id));
    p.events_today = events.value_or(0);
  }
  return {};
}

// Whether a reply-to address is a person's.
Result<void> read_reply_to(const store::Connection& conn, std::int64_t message, Prep& p) {
  {
    ORVEL_TRY(auto rt,
              sqlx::query(conn,
                          "SELECT p.value_norm FROM v_message_recipient r JOIN v_participant "
                          "p ON p.id = r.participant_id\n"
                          "                 WHERE r.message_id = ?1 AND r.role = "
                          "'reply_to'",
                          message));
    while (true) {
      ORVEL_TRY(const bool row, sqlx::step(rt));
      if (!row) break;
      // One address that is not a no-reply address is enough, and later rows do not reset the
      // flag. lifted takes it as a sign of personal mail even when the sender itself is a no-reply
      // address.
      if (!core::gate::is_noreply_address(rt.column_text(0))) p.reply_to_person = true;
    }
  }
  return {};
}

// How the owner was addressed, the thread's facts and a held moderation notice.
Result<void> read_addressing(const store::Connection& conn, std::int64_t message,
                             const MessageRow& row, Prep& p) {
  // Outgoing mail gets no addressing, thread facts or moderation notice; plan skips it before any
  // of these could matter.
  if (!p.outgoing) {
    ORVEL_TRY_MAP(auto how, store::ai_gate::addressing(conn, message), db::sql);
    if (how) p.addressing = addressing_of(*how);
    ORVEL_TRY_MAP(auto own, store::own::own_addresses(conn, p.account_id), db::sql);
    ORVEL_TRY(auto facts, thread_facts::load(conn, message, own, p.owner_name));
    p.thread_facts = std::move(facts);
    if (row.plain_text) {
      // Built from all the account's own addresses, so detect can compare the mail with each
      // domain the owner uses. Repeated domains are kept.
      std::vector<std::string> own_domains;
      for (const auto& address : own) {
        if (const auto at = address.rfind('@'); at != std::string::npos) {
          own_domains.push_back(address.substr(at + 1));
        }
      }
      p.moderation = moderation::detect(p.sender_address, p.from_name, row.dkim_domain,
                                        p.list_unsubscribe, *row.plain_text, own_domains);
      if (p.moderation) {
        // The notice is about other people's held mail, so each held sender is looked up by
        // address, not by the sender of the notice.
        for (auto& held : p.moderation->held) {
          ORVEL_TRY(held.known, prep_flag(conn,
                                          "SELECT has_sent_to OR has_contact OR contact_sent_to "
                                          "FROM v_sender\n"
                                          "                          WHERE kind = 'email' AND "
                                          "value_norm = ?1",
                                          held.address));
        }
      }
    }
  }
  return {};
}

}  // namespace

// The result describes the message at the moment now, in the owner's zone, as the given connection
// sees it. An empty optional inside a success means that the message is gone; callers have to tell
// that from an error.
Result<std::optional<Prep>> prepare(const store::Connection& conn, std::int64_t message,
                                    std::int64_t now, const core::time::TimeZone& zone) {
  Prep p;
  MessageRow row;
  ORVEL_TRY(const bool found, read_message(conn, message, p, row));
  if (!found) return std::optional<Prep>{};
  const std::string full_text = row.text.value_or("");
  ORVEL_TRY(const bool sender_or_domain_never, read_sender_policies(conn, p));
  ORVEL_TRY(const bool account_ai, read_account(conn, p));
  ORVEL_TRY(const bool code_extraction, read_extractions(conn, message, p));
  ORVEL_TRY_VOID(read_settings(conn, message, p));
  ORVEL_TRY_VOID(match_rule(conn, full_text, now, zone, p));
  ORVEL_TRY_VOID(read_sending(conn, message, row, p));
  ORVEL_TRY_VOID(read_today(conn, now, zone, p));
  if (row.text) {
    // Needs a stored text, so a message without one is not called blank. An attachment also rules
    // it out, since the content may be there.
    p.body_blank = !p.has_attachments && all_invisible(*row.text);
    p.body = first_chars(*row.text, kBodyChars);
  } else {
    p.body = first_chars(extract::quote::snippet_reply(p.snippet), kBodyChars);
  }
  // Looked for in the cut body, so it must come after body is set. A stored extraction is enough
  // by itself, and the text is then not analysed again.
  p.has_code = code_extraction || otp_code_in(p.subject, p.body);
  // Messages with the same internal_at are ordered by id, so of two that arrived together just the
  // one with the lower id counts as followed.
  ORVEL_TRY(p.newer_inbound,
            prep_flag(conn,
                      "SELECT EXISTS(SELECT 1 FROM v_message x JOIN v_message m ON m.id = ?1\n"
                      "                            WHERE x.conversation_id = m.conversation_id "
                      "AND x.is_outgoing = 0\n"
                      "                              AND x.deleted_at IS NULL AND x.id <> m.id\n"
                      "                              AND (x.internal_at > m.internal_at OR "
                      "(x.internal_at = m.internal_at AND x.id > m.id)))",
                      message));
  ORVEL_TRY_VOID(read_reply_to(conn, message, p));
  ORVEL_TRY_VOID(read_addressing(conn, message, row, p));
  {
    // Recognizes a lift by the prefix that lifted puts at the start of why, and requires that the
    // model decided. Comparing with substr takes the prefix literally, where LIKE would read % and
    // _ as wildcards.
    ORVEL_TRY(auto st2, sqlx::query(conn,
                                    "SELECT EXISTS(SELECT 1 FROM classification WHERE message_id "
                                    "= ?1 AND decided_by = 'llm'\n"
                                    "                             AND substr(COALESCE(why, ''), "
                                    "1, length(?2)) = ?2)",
                                    message, kLiftedPrefix));
    ORVEL_TRY(const bool stepped, sqlx::step(st2));
    p.lifted_before = stepped && st2.column_int64(0) != 0;
  }
  if (!p.outgoing) {
    ORVEL_TRY(p.sender_history,
              sender_history(conn, message, p.sender,
                             p.list_id ? std::optional<std::string_view>(*p.list_id) : std::nullopt,
                             p.context_group_id));
  }
  ORVEL_TRY(p.few_shots, feedback::few_shots(conn, p.account_id, 20));
  p.today_label = today_label(now, zone);
  if (p.sent_at) p.sent_label = sent_label(*p.sent_at, zone);
  {
    ORVEL_TRY(auto load, todos::load(conn, now, zone));
    p.owner_load = load.describe();
  }
  p.current_conversation = store::ai_gate::current_conversation(conn, p.conversation_id);
  // Fallback rows are left out, so a fallback placement may be renewed, while place_gate keeps it
  // from covering a decision made by a rule or the model.
  ORVEL_TRY(p.has_classification,
            prep_flag(conn,
                      "SELECT EXISTS(SELECT 1 FROM classification WHERE message_id = ?1 AND "
                      "decided_by <> 'fallback')",
                      message));
  // AI stays on just if the account allows it, neither sender nor domain forbids it and the
  // settings enable it. With the account on and the settings enabled, one domain policy of
  // never_ai is enough to make this true.
  p.ai_off = !(account_ai && !sender_or_domain_never && p.settings.enabled);
  return std::optional<Prep>(std::move(p));
}

}  // namespace classify

// ---- prompt views --------------------------------------------------------------------------

namespace prompt_views {

// No scope at all means all accounts, while a scope that does not parse or is no array allows
// none. An empty array also allows none.
bool scope_allows(const std::optional<std::string>& scope, std::int64_t account) {
  if (!scope) return true;
  const auto parsed = contract::parse_json(*scope);
  if (!parsed || !parsed->is_array()) return false;
  bool found = false;
  for (const auto& v : *parsed) {
    const auto id = contract::json_i64(v);
    // The loop goes on after a match so that one unreadable entry rejects the whole scope. For
    // account 7, [7, 9] allows it, but [7, null] does not.
    if (!id) return false;
    if (*id == account) found = true;
  }
  return found;
}

Result<std::vector<classify::PromptView>> active(const store::Connection& conn,
                                                 std::int64_t account) {
  ORVEL_TRY(auto st,
            sqlx::query(conn,
                        "SELECT id, prompt, account_scope_json, activated_at FROM "
                        "v_view_def WHERE kind = 'prompt' AND activated_at IS NOT NULL AND "
                        "prompt IS NOT NULL ORDER BY ord, id"));
  std::vector<classify::PromptView> out;
  while (true) {
    ORVEL_TRY(const bool row, sqlx::step(st));
    if (!row) break;
    // The scope is JSON text and is checked here row by row, so the query returns views of other
    // accounts too. The order by ord, then id, is kept in the result.
    if (!scope_allows(sqlx::opt_text(st, 2), account)) continue;
    out.push_back(
        {st.column_int64(0), classify::first_chars(st.column_text(1), 1000), st.column_int64(3)});
  }
  return out;
}

Result<std::optional<classify::PromptView>> current_for(const store::Connection& conn,
                                                        std::int64_t view, std::int64_t account) {
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT activated_at, prompt, account_scope_json FROM v_view_def "
                                 "WHERE id = ?1 AND kind = 'prompt'",
                                 view));
  ORVEL_TRY(const bool row, sqlx::step(st));
  // The query does not filter on these columns, so a view that is gone, not active, without a
  // prompt or out of scope gives the same empty result here. These are the conditions under which
  // active leaves a view out.
  if (!row || st.is_null(0) || st.is_null(1) || !scope_allows(sqlx::opt_text(st, 2), account)) {
    return std::optional<classify::PromptView>{};
  }
  // Cut to 1000 characters just as in active, so an unchanged view gives the same prompt text from
  // both functions and the two can be compared.
  return std::optional<classify::PromptView>(classify::PromptView{
      view, classify::first_chars(st.column_text(1), 1000), st.column_int64(0)});
}

}  // namespace prompt_views

}  // namespace orvel::triage
