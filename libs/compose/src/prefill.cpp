// Reply and forward prefill: the source message, its recipients as a reply addresses them,
// the subject with its prefix, the sending identity and the lead-in of the body.
#include <algorithm>
#include <unordered_set>

#include <date/tz.h>

#include "orvel/base/ascii.h"
#include "orvel/base/civil.h"
#include "orvel/base/expected.h"
#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_space.h"
#include "orvel/compose/db.h"
#include "orvel/compose/prefill.h"
#include "orvel/core/addressing.h"
#include "orvel/core/relay.h"
#include "orvel/mail/subject.h"
#include "orvel/store/connection.h"
#include "orvel/store/names.h"

namespace orvel::compose::prefill {

namespace node = contract::docv1::node;
using contract::docv1::DocContent;
using contract::docv1::DocNode;

namespace {

using StoreResult = std::expected<void, store::StoreError>;

// Lets the query lambdas below work with store errors throughout and turns the error into the
// API's kind at one place.
template <class T>
ApiResult<T> mapped(std::expected<T, store::StoreError> value) {
  if (!value) return std::unexpected(db::sql(value.error()));
  return std::move(*value);
}

bool blank(const std::optional<std::string>& name) {
  return !name || base::trim_unicode_space(*name).empty();
}

// Folds ASCII letters only; other bytes must match exactly. The size test has to come first,
// because this form of std::equal reads as many characters from b as a has.
bool same_address(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return base::ascii_lower(x) == base::ascii_lower(y);
         });
}

bool own(const std::vector<std::string>& mine, std::string_view address) {
  return std::any_of(mine.begin(), mine.end(),
                     [&](const std::string& a) { return same_address(a, address); });
}

// A recipient list being filled, with its addresses ASCII-folded beside it: a mail with many
// thousand recipients must not make every addition a pass over the list.
class Filling {
 public:
  // Keeps a reference, so the list must outlive this object. It must also start empty: entries
  // already in it would not be known to the set.
  explicit Filling(std::vector<Mailbox>& list) : list_(list) {}

  [[nodiscard]] bool has(std::string_view address) const {
    return folded_.contains(base::ascii_lower(address));
  }

  // The common rule of every addition to a recipient list.
  void add(const Mailbox& mailbox) {
    // The insert both tests and records the address, so the first spelling and name win over later
    // repeats. The test for an empty address comes first, which keeps the empty string out of the
    // set.
    if (mailbox.address.empty() || !folded_.insert(base::ascii_lower(mailbox.address)).second) {
      return;
    }
    list_.push_back({mailbox.address, blank(mailbox.name) ? std::nullopt : mailbox.name});
  }

 private:
  std::vector<Mailbox>& list_;
  std::unordered_set<std::string> folded_;
};

// The name is neither quoted nor escaped: the result is text for the body, not for a header.
std::string written(const Mailbox& m) {
  if (!blank(m.name)) return *m.name + " <" + m.address + ">";
  return m.address;
}

// An empty text gives a paragraph without children rather than one holding an empty text node.
DocNode paragraph(std::string text) {
  node::Paragraph p;
  if (!text.empty()) p.content.emplace_back(node::Text{std::move(text), {}});
  return p;
}

// A condition to be pasted into a larger statement, which must give v_message the alias m.
constexpr std::string_view kDraftLabelled =
    "EXISTS (SELECT 1 FROM v_message_label ml JOIN v_label l ON l.id = ml.label_id WHERE "
    "ml.message_id = m.id AND l.role = 'draft')";

// Returns the To list and appends to cc and reply_to, so both should come in empty. Bcc entries
// are dropped, and a role other than the three named ones counts as To. Within each role the
// stored order is kept.
std::expected<std::vector<Mailbox>, store::StoreError> recipients_of(
    const store::Connection& conn, std::int64_t account, std::int64_t message,
    std::vector<Mailbox>& cc, std::vector<Mailbox>& reply_to) {
  ORVEL_TRY(auto st, conn.prepare_cached(
                         "SELECT r.role, p.value_norm, r.name, r.participant_id FROM "
                         "v_message_recipient r JOIN v_participant p ON p.id = r.participant_id "
                         "WHERE r.message_id=?1 ORDER BY r.role, r.ord"));
  ORVEL_TRY_VOID(st.bind(1, message));
  struct Raw {
    std::string role, address;
    std::optional<std::string> name;
    std::int64_t participant;
  };
  // The rows are read to the end before the first name lookup, so no lookup runs on this
  // connection in the middle of the cursor.
  std::vector<Raw> raw;
  for (;;) {
    ORVEL_TRY(bool more, st.step());
    if (!more) break;
    Raw r{st.column_text(0), st.column_text(1), std::nullopt, st.column_int64(3)};
    if (!st.is_null(2)) r.name = st.column_text(2);
    raw.push_back(std::move(r));
  }
  std::vector<Mailbox> to;
  for (auto& r : raw) {
    ORVEL_TRY(auto name,
              store::names::compose_recipient_name(conn, account, r.participant, r.name));
    Mailbox m{std::move(r.address), std::move(name)};
    if (r.role == "reply_to") {
      reply_to.push_back(std::move(m));
    } else if (r.role == "cc") {
      cc.push_back(std::move(m));
    } else if (r.role != "bcc") {
      to.push_back(std::move(m));
    }
  }
  return to;
}

}  // namespace

// Gathers what the rest of the prefill needs, so that planning recipients, picking an identity and
// building the body run without the store. A deleted message is reported just like an unknown one.
ApiResult<SourceMessage> load_source(const store::Connection& conn, std::int64_t message) {
  struct Head {
    SourceMessage source;
    std::optional<std::int64_t> from_participant;
    std::optional<std::string> from_name;
    bool deleted = false;
  };
  ORVEL_TRY(auto head, mapped([&]() -> std::expected<std::optional<Head>, store::StoreError> {
              ORVEL_TRY(auto st, conn.prepare_cached(
                                     "SELECT account_id, conversation_id, subject, "
                                     "from_participant, from_name, is_outgoing, sent_at, "
                                     "rfc_message_id, deleted_at FROM v_message WHERE id=?1"));
              ORVEL_TRY_VOID(st.bind(1, message));
              ORVEL_TRY(bool found, st.step());
              if (!found) return std::nullopt;
              Head h;
              h.source.id = message;
              h.source.account_id = st.column_int64(0);
              h.source.conversation_id = st.column_int64(1);
              h.source.subject = st.column_text(2);
              if (!st.is_null(3)) h.from_participant = st.column_int64(3);
              if (!st.is_null(4)) {
                const std::string stored = st.column_text(4);  // the trimmed view points into it
                auto trimmed = base::trim_unicode_space(stored);
                if (!trimmed.empty()) h.from_name = std::string(trimmed);
              }
              h.source.is_outgoing = st.column_int64(5) != 0;
              h.source.sent_at = st.column_int64(6);
              if (!st.is_null(7)) {
                auto id = db::strip_brackets(st.column_text(7));
                // An id that is empty once its brackets are off is left unset, so later code has
                // one way to see that there is none.
                if (!id.empty()) h.source.rfc_message_id = std::move(id);
              }
              h.deleted = !st.is_null(8);
              return h;
            }()));
  if (!head || head->deleted) {
    return std::unexpected(ApiError(ErrorCode::kNotFound, "message not found"));
  }
  SourceMessage source = std::move(head->source);
  if (head->from_participant) {
    ORVEL_TRY(auto address,
              mapped([&]() -> std::expected<std::optional<std::string>, store::StoreError> {
                ORVEL_TRY(auto st,
                          conn.prepare_cached("SELECT value_norm FROM v_participant WHERE id=?1"));
                ORVEL_TRY_VOID(st.bind(1, *head->from_participant));
                ORVEL_TRY(bool found, st.step());
                if (!found) return std::nullopt;
                return st.column_text(0);
              }()));
    // If the participant row is missing, from stays unset; plan_recipients then falls back to the
    // Reply-To list.
    if (address) {
      std::optional<std::string> name;
      // A relay address takes its name from the sender lookup, which gets the address and the name
      // from the header; other senders are named by the same rule as the recipients.
      if (core::relay::is_relay_address(*address)) {
        store::names::SenderFacts facts{std::nullopt, *address, head->from_name, std::nullopt};
        ORVEL_TRY(name, mapped(store::names::sender_name(conn, source.account_id,
                                                         *head->from_participant, facts)));
      } else {
        ORVEL_TRY(name, mapped(store::names::compose_recipient_name(
                            conn, source.account_id, *head->from_participant, head->from_name)));
      }
      source.from = Mailbox{*address, std::move(name)};
    }
  }
  ORVEL_TRY(source.to,
            mapped(recipients_of(conn, source.account_id, message, source.cc, source.reply_to)));
  // Filled for outgoing mail only, the one case in which choose_identity_with reads it.
  if (source.is_outgoing) {
    ORVEL_TRY(source.thread_received,
              thread_received(conn, source.conversation_id, source.sent_at));
  }
  return source;
}

// A draft cannot be the message replied to, so one is swapped for the newest real message of the
// conversation, taking the caller's conversation over the draft's own. The result is empty when
// that conversation holds nothing but drafts and deleted messages.
ApiResult<std::optional<std::int64_t>> reply_target(const store::Connection& conn,
                                                    std::int64_t message,
                                                    std::optional<std::int64_t> conversation) {
  std::string text = "SELECT m.conversation_id, ";
  text += kDraftLabelled;
  text += " FROM v_message m WHERE m.id=?1";
  ORVEL_TRY(
      auto row,
      mapped(
          [&]() -> std::expected<std::optional<std::pair<std::int64_t, bool>>, store::StoreError> {
            ORVEL_TRY(auto st, conn.prepare_cached(text));
            ORVEL_TRY_VOID(st.bind(1, message));
            ORVEL_TRY(bool found, st.step());
            if (!found) return std::nullopt;
            return std::pair{st.column_int64(0), st.column_int64(1) != 0};
          }()));
  // An unknown id is handed back as it came; load_source is where it turns into a not-found error.
  if (!row || !row->second) return message;
  return latest_message(conn, conversation.value_or(row->first));
}

ApiResult<std::optional<std::int64_t>> latest_message(const store::Connection& conn,
                                                      std::int64_t conversation) {
  std::string text =
      "SELECT m.id FROM v_message m WHERE m.conversation_id=?1 AND m.deleted_at IS NULL AND NOT ";
  text += kDraftLabelled;
  // The id breaks ties between messages with the same time, so the answer is stable.
  text += " ORDER BY m.sent_at DESC, m.id DESC LIMIT 1";
  return mapped([&]() -> std::expected<std::optional<std::int64_t>, store::StoreError> {
    ORVEL_TRY(auto st, conn.prepare_cached(text));
    ORVEL_TRY_VOID(st.bind(1, conversation));
    ORVEL_TRY(bool found, st.step());
    if (!found) return std::nullopt;
    return st.column_int64(0);
  }());
}

// Finds the addresses at which the conversation last got mail, seen from the moment an outgoing
// message was sent. An empty list means that it has no incoming message.
ApiResult<std::vector<Mailbox>> thread_received(const store::Connection& conn,
                                                std::int64_t conversation, std::int64_t at) {
  std::string pick =
      "SELECT m.id FROM v_message m WHERE m.conversation_id=?1 AND m.is_outgoing=0 AND "
      "m.deleted_at IS NULL AND NOT ";
  pick += kDraftLabelled;
  // The comparison yields 1 or 0, so messages up to the given time sort first, newest at the top.
  // At time 100, messages sent at 80, 95 and 120 give 95; with only 120 and 150 the answer is 150.
  pick += " ORDER BY m.sent_at <= ?2 DESC, m.sent_at DESC, m.id DESC LIMIT 1";
  return mapped([&]() -> std::expected<std::vector<Mailbox>, store::StoreError> {
    ORVEL_TRY(auto st, conn.prepare_cached(pick));
    ORVEL_TRY_VOID(st.bind(1, conversation));
    ORVEL_TRY_VOID(st.bind(2, at));
    ORVEL_TRY(bool found, st.step());
    if (!found) return std::vector<Mailbox>{};
    const std::int64_t message = st.column_int64(0);
    // Descending role order puts 'to' before 'cc', which matters because choose_identity_with
    // takes the first match. Names are left out, as only the addresses are compared there.
    ORVEL_TRY(auto rows,
              conn.prepare_cached(
                  "SELECT p.value_norm FROM v_message_recipient r JOIN v_participant p ON "
                  "p.id = r.participant_id WHERE r.message_id=?1 AND r.role IN "
                  "('to','cc') ORDER BY r.role DESC, r.ord"));
    ORVEL_TRY_VOID(rows.bind(1, message));
    std::vector<Mailbox> out;
    for (;;) {
      ORVEL_TRY(bool more, rows.step());
      if (!more) break;
      out.push_back({rows.column_text(0), std::nullopt});
    }
    return out;
  }());
}

// Only the leading prefix counts, so prefixes of the same kind do not pile up: a reply to "Re:
// Plan" keeps that subject, while forwarding it gives "Fwd: Re: Plan". A new mail gets the trimmed
// subject alone.
std::string subject_for(std::string_view subject, ReplyMode mode) {
  std::string trimmed(base::trim_unicode_space(subject));
  if (mode == ReplyMode::kNew) return trimmed;
  const auto word = mail::subject::leading_prefix(trimmed);
  if (mode == ReplyMode::kForward) {
    if (word && mail::subject::is_forward_prefix(*word)) return trimmed;
    return "Fwd: " + trimmed;
  }
  if (word && mail::subject::is_reply_prefix(*word)) return trimmed;
  return "Re: " + trimmed;
}

// The account's own address comes first, followed by those of its identities. An address may occur
// twice, which does no harm where the list is only searched.
ApiResult<std::vector<std::string>> my_addresses(const store::Connection& conn,
                                                 std::int64_t account_id) {
  ORVEL_TRY(auto acc, account(conn, account_id));
  ORVEL_TRY(auto list, identities(conn, account_id));
  std::vector<std::string> out{acc.address};
  for (auto& identity : list) out.push_back(std::move(identity.address));
  return out;
}

// First picks whom a plain reply goes to, then adds the others for a reply to all. For a mail from
// Ann to me and Bob with Cid on Cc, a reply goes to Ann; a reply to all goes to Ann and Bob, with
// Cid on Cc. New mails and forwards start without recipients.
RecipientPlan plan_recipients(const SourceMessage& source, ReplyMode mode,
                              const std::vector<std::string>& mine) {
  RecipientPlan plan;
  if (mode == ReplyMode::kNew || mode == ReplyMode::kForward) return plan;
  std::vector<Mailbox> targets;
  bool from_to_line = false;
  // Replying to one's own mail means writing on to the people it went to, so its To list is used.
  // The same holds for a mail not marked outgoing whose sender is one of the account's addresses.
  // Otherwise Reply-To goes before From.
  if (source.is_outgoing) {
    targets = source.to;
    from_to_line = true;
  } else if (!source.from) {
    targets = source.reply_to;
  } else if (own(mine, source.from->address)) {
    targets = source.to;
    from_to_line = true;
  } else if (!source.reply_to.empty()) {
    targets = source.reply_to;
  } else {
    targets = {*source.from};
  }
  Filling to(plan.to);
  Filling cc(plan.cc);
  for (const auto& target : targets) {
    // Own addresses are left out only among several targets; a mail sent to oneself alone can
    // still be answered.
    if (own(mine, target.address) && targets.size() > 1) continue;
    to.add(target);
  }
  if (mode != ReplyMode::kReplyAll) return plan;
  // Sees the To list as it grows, so To has to be complete before Cc is filled; that keeps a
  // person from landing on both. The drops_mail test covers just these extra people: a direct
  // target is added regardless.
  auto skipped = [&](const Mailbox& m) {
    return own(mine, m.address) || to.has(m.address) || core::addressing::drops_mail(m.address);
  };
  // When the targets came from the To line, its people are in the plan already.
  if (!from_to_line) {
    for (const auto& m : source.to) {
      if (!skipped(m)) to.add(m);
    }
  }
  for (const auto& m : source.cc) {
    if (!skipped(m)) cc.add(m);
  }
  return plan;
}

// Tries in turn the address the mail came to, the account's default, the identity flagged as
// default, the first verified one and the first of the list. The result is empty only for an empty
// list.
std::optional<std::int64_t> choose_identity_with(const std::vector<IdentityRow>& list,
                                                 const SourceMessage* source,
                                                 std::optional<std::int64_t> account_default,
                                                 bool use_default) {
  if (source != nullptr && !use_default) {
    std::vector<Mailbox> candidates;
    // For one's own mail, the addresses at which the conversation was received go before the one
    // it was sent from.
    if (source->is_outgoing) {
      candidates = source->thread_received;
      if (source->from) candidates.push_back(*source->from);
    } else {
      candidates = source->to;
      candidates.insert(candidates.end(), source->cc.begin(), source->cc.end());
    }
    // The outer loop runs over the mail's addresses, so their order decides, not that of the
    // identities: for a mail to B with A on Cc, B is chosen even if A is listed first. An identity
    // not yet verified cannot win here.
    for (const auto& candidate : candidates) {
      for (const auto& identity : list) {
        if (identity.verified && same_address(identity.address, candidate.address)) {
          return identity.id;
        }
      }
    }
  }
  // The default id may name an identity that is not in this list, in which case the search goes
  // on. It is not required to be verified.
  if (account_default) {
    for (const auto& identity : list) {
      if (identity.id == *account_default) return identity.id;
    }
  }
  if (list.empty()) return std::nullopt;
  for (const auto& identity : list) {
    if (identity.is_default) return identity.id;
  }
  for (const auto& identity : list) {
    if (identity.verified) return identity.id;
  }
  return list.front().id;
}

// Writes the date in English whatever the locale; without a zone the time is shown in UTC. Time 0
// without a zone gives "Thu, Jan 1, 1970 at 00:00", or "12:00 AM" at the end with the twelve-hour
// clock. A time outside the calendar range gives an empty string.
std::string format_date_with(std::int64_t at_ms, const date::time_zone* zone, bool twelve_hour) {
  constexpr std::int64_t kEarliest = base::kEarliestCalendarMs;
  constexpr std::int64_t kLatest = base::kLatestCalendarMs;
  if (at_ms < kEarliest || at_ms > kLatest) return {};
  const std::chrono::sys_time<std::chrono::milliseconds> at{std::chrono::milliseconds(at_ms)};
  // The exact time moves into the zone before the minute is taken: an offset may have seconds.
  const auto local = std::chrono::floor<std::chrono::minutes>(
      zone != nullptr ? zone->to_local(at)
                      : date::local_time<std::chrono::milliseconds>(at.time_since_epoch()));
  // Floor rounds towards the past, also before 1970: one millisecond before the epoch is Dec 31 at
  // 23:59, not a negative time on Jan 1.
  const auto day = date::floor<date::days>(local);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<std::chrono::minutes> time{
      std::chrono::floor<std::chrono::minutes>(local - day)};
  static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                            "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string out;
  // c_encoding counts from Sunday as 0, which is the order of kDays. Months count from 1, hence
  // the subtraction below.
  out += kDays[date::weekday{day}.c_encoding()];
  out += ", ";
  out += kMonths[static_cast<unsigned>(ymd.month()) - 1];
  out += ' ' + std::to_string(static_cast<unsigned>(ymd.day())) + ", ";
  // The year takes four digits (a sign before them when it is negative), as "%Y" writes it.
  const int year = static_cast<int>(ymd.year());
  const std::string digits = std::to_string(year < 0 ? -year : year);
  if (year < 0) out += '-';
  // Year 987 becomes "0987" and year -5 becomes "-0005". The padding is computed only below four
  // digits, since the subtraction is unsigned and would wrap for longer years.
  out += std::string(digits.size() < 4 ? 4 - digits.size() : 0, '0') + digits + " at ";
  const auto hours = time.hours().count();
  const auto minutes = time.minutes().count();
  std::string mm = (minutes < 10 ? "0" : "") + std::to_string(minutes);
  if (twelve_hour) {
    // Hours 0 and 12 both show as 12: 0 is 12 AM, 12 is 12 PM and 13 is 1 PM.
    const auto h12 = hours % 12 == 0 ? 12 : hours % 12;
    out += std::to_string(h12) + ":" + mm + (hours < 12 ? " AM" : " PM");
  } else {
    out += (hours < 10 ? "0" : "") + std::to_string(hours) + ":" + mm;
  }
  return out;
}

// The body starts with an empty paragraph, so there is room to write above the quoted mail. For a
// new mail or without a source that is all of it. A reply and a reply to all get the same lead-in.
DocContent body_for_with(const SourceMessage* source, ReplyMode mode, const date::time_zone* zone,
                         bool twelve_hour) {
  DocContent out;
  out.push_back(paragraph(""));
  if (source == nullptr || mode == ReplyMode::kNew) return out;
  const std::string sender = source->from ? written(*source->from) : std::string();
  const std::string when = format_date_with(source->sent_at, zone, twelve_hour);
  if (mode == ReplyMode::kForward) {
    out.push_back(paragraph("---------- Forwarded message ---------"));
    out.push_back(paragraph("From: " + sender));
    out.push_back(paragraph("Date: " + when));
    out.push_back(paragraph("Subject: " + source->subject));
    // The To line is left out entirely when the source has no such recipients.
    if (!source->to.empty()) {
      std::string line = "To: ";
      for (std::size_t i = 0; i < source->to.size(); ++i) {
        if (i > 0) line += ", ";
        line += written(source->to[i]);
      }
      out.push_back(paragraph(std::move(line)));
    }
  } else {
    out.push_back(paragraph("On " + when + ", " + sender + " wrote:"));
  }
  // The quote refers to the source by its id; its text is not copied into the body.
  out.emplace_back(
      node::Quote{{contract::ids::MessageId(source->id), mode != ReplyMode::kForward}});
  return out;
}

// Suggests a reply to all when the account is on the To line and at least two distinct addresses
// that take mail are on To and Cc together. To me with Bob on Cc gives reply to all; to me alone,
// or to Bob with me on Cc, gives a plain reply.
ApiResult<ReplyMode> ai_reply_mode(const store::Connection& conn, std::int64_t account_id,
                                   std::int64_t conversation, std::optional<std::int64_t> message) {
  if (!message) {
    ORVEL_TRY(
        message, mapped([&]() -> std::expected<std::optional<std::int64_t>, store::StoreError> {
          ORVEL_TRY(auto st,
                    conn.prepare_cached("SELECT id FROM v_message WHERE conversation_id=?1 AND "
                                        "is_outgoing=0 AND deleted_at IS NULL ORDER BY sent_at "
                                        "DESC, id DESC LIMIT 1"));
          ORVEL_TRY_VOID(st.bind(1, conversation));
          ORVEL_TRY(bool found, st.step());
          if (!found) return std::nullopt;
          return st.column_int64(0);
        }()));
    // With no incoming message in the conversation there is nobody else to include.
    if (!message) return ReplyMode::kReply;
  }
  ORVEL_TRY(auto mine, my_addresses(conn, account_id));
  // Both sides of the comparison below get the same Unicode lowercasing, because std::find needs
  // exact equality. Changing the folding on one side only would make own addresses go unnoticed.
  for (auto& a : mine) a = base::unicode_lower(a, base::IllFormedUtf8::kKeep);
  ORVEL_TRY(
      auto rows, mapped([&]() -> std::expected<std::vector<std::pair<std::string, std::string>>,
                                               store::StoreError> {
        ORVEL_TRY(auto st,
                  conn.prepare_cached("SELECT p.value_norm, r.role FROM v_message_recipient r JOIN "
                                      "v_participant p ON p.id = r.participant_id WHERE "
                                      "r.message_id=?1 AND r.role IN ('to','cc')"));
        ORVEL_TRY_VOID(st.bind(1, *message));
        std::vector<std::pair<std::string, std::string>> out;
        for (;;) {
          ORVEL_TRY(bool more, st.step());
          if (!more) break;
          out.emplace_back(base::unicode_lower(st.column_text(0), base::IllFormedUtf8::kKeep),
                           st.column_text(1));
        }
        return out;
      }()));
  bool on_to_line = false;
  std::vector<std::string> distinct;
  for (const auto& [address, role] : rows) {
    // Tested before the drops_mail filter, so an own address on To counts even if that filter
    // would pass over it.
    if (role == "to" && std::find(mine.begin(), mine.end(), address) != mine.end()) {
      on_to_line = true;
    }
    if (core::addressing::drops_mail(address)) continue;
    // The account's own address is counted too, so the threshold of more than one below normally
    // means one other person besides it.
    if (std::find(distinct.begin(), distinct.end(), address) == distinct.end()) {
      distinct.push_back(address);
    }
  }
  return on_to_line && distinct.size() > 1 ? ReplyMode::kReplyAll : ReplyMode::kReply;
}

}  // namespace orvel::compose::prefill
