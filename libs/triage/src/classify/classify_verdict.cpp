// The model's classify answer checked and resolved: the interpretation of the LLM outcome,
// the category with triage's corrections, the reason shown, the meeting check, the verdict
// of the same mail in another account, and the small detectors the plan shares.
#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvel/base/ascii.h"
#include "orvel/base/log.h"
#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_class.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/contract/codec.h"
#include "orvel/core/classify.h"
#include "orvel/core/gate.h"
#include "orvel/triage/classify.h"
#include "orvel/triage/dates.h"
#include "orvel/triage/extraction.h"
#include "stmt.h"

namespace orvel::triage::classify {
namespace {

using contract::types::triage::DeliveryStatus;
using contract::types::triage::SuggestedActionKind;
using contract::types::triage::VerdictCategory;

constexpr std::string_view kDiagTarget = "orvel_diag::ai";

// The log receives only the short fixed code, not the reason text. The reason is carried in
// Invalid, worded as a clause that fits behind the "was rejected: " of retry_request.
Interpretation verdict_invalid(std::string reason, std::string_view code) {
  log::info(kDiagTarget, "invalid verdict", {{"task", "classify"}, {"reason", code}});
  return Invalid{std::move(reason)};
}

// Translates the error texts by exact match into clauses the model can act on. An unknown text, or
// one whose spelling has changed, falls through to the general last clause.
std::string invalid_output_reason(std::string_view text) {
  if (text == "tool json") return "its tool input was not valid JSON";
  if (text == "wrong tool" || text == "no tool call") return "it did not call the tool";
  if (text == "schema mismatch") {
    return "it did not match the tool schema (a missing field, a wrong type or an unknown value)";
  }
  if (text == "output truncated")
    return "it was cut off at the output limit, so keep every text short";
  return "it could not be read";
}

// Brings a confidence into [0,1]: 1.7 becomes 1 and -0.2 becomes 0. The finite test has to come
// first, because std::clamp would pass NaN through, and it also means that infinity counts as 0
// and not as 1.
float clamped(float v) {
  if (!std::isfinite(v)) return 0.0F;
  return std::clamp(v, 0.0F, 1.0F);
}

// Returns a reference into the argument, so the result must not outlive it. The return after the
// switch covers a value that matches no enumerator.
const VerdictCategory& category_of(const contract::types::triage::VerdictCategories& c,
                                   Category cat) {
  switch (cat) {
    case Category::kPrimary:
      return c.primary;
    case Category::kNotifications:
      return c.notifications;
    case Category::kPaperTrail:
      return c.paper_trail;
    case Category::kBullshit:
      return c.bullshit;
    case Category::kSpam:
      return c.spam;
    case Category::kDeliveries:
      return c.deliveries;
    case Category::kOther:
      return c.other;
  }
  return c.primary;
}

// Relies on the enumerators having the same order as kCategoryKeys, which fills the array.
float threshold_of(const Prep& p, Category cat) {
  return p.settings.thresholds.at(static_cast<std::size_t>(cat));
}

// A category qualifies when the model said yes and the confidence reaches the threshold; equality
// is enough, so 0.6 passes at 0.6. A high confidence on a no does not count.
bool qualifies(const Prep& p, const LlmVerdict& v, Category cat) {
  const auto& c = category_of(v.categories, cat);
  return c.yes && clamped(c.confidence) >= threshold_of(p, cat);
}

// True for a no-reply address on incoming mail, unless replies go to a person: in that case the
// address alone does not make the mail impersonal.
bool impersonal_sender(const Prep& p) {
  return !p.outgoing && !p.reply_to_person && core::gate::is_noreply_address(p.sender_address);
}

// Counts letters by code point and not by byte, so Cyrillic or accented text is measured like
// ASCII: "да" gives 2, although it takes four bytes. Digits and punctuation do not count.
std::size_t letters(std::string_view text) {
  std::size_t n = 0;
  for (const char32_t c : base::lossy_code_points(text)) {
    if (c < 0x80 ? base::ascii_is_alpha(static_cast<char>(c)) : base::is_unicode_alphabetic(c)) {
      ++n;
    }
  }
  return n;
}

// The domain test: the second label from the end is "github".
bool github_domain(std::string_view text) {
  // The caller cuts a list id after its last "<", so the closing ">" is still there and is removed
  // here, followed by any trailing dots of the domain.
  std::string_view t = base::trim_unicode_space(text);
  while (!t.empty() && t.back() == '>') t.remove_suffix(1);
  while (!t.empty() && t.back() == '.') t.remove_suffix(1);
  std::string lower(t);
  std::ranges::transform(lower, lower.begin(), [](char c) { return base::ascii_lower(c); });
  const auto last = lower.rfind('.');
  if (last == std::string::npos) return false;
  // For "github.com" the head is "github", which has no further dot and is itself the label. For
  // "github.example.com" the head is "github.example" and the label is "example", so it does not
  // match.
  const std::string_view head = std::string_view(lower).substr(0, last);
  const auto prev = head.rfind('.');
  const std::string_view label = prev == std::string_view::npos ? head : head.substr(prev + 1);
  return label == "github";
}

}  // namespace

std::string_view decided_by_name(DecidedBy by) {
  switch (by) {
    case DecidedBy::kRule:
      return "rule";
    case DecidedBy::kLlm:
      return "llm";
    case DecidedBy::kUser:
      return "user";
    case DecidedBy::kFallback:
      return "fallback";
    case DecidedBy::kGate:
      return "gate";
    case DecidedBy::kVip:
      return "vip";
  }
  return "fallback";
}

// Reverses decided_by_name and also accepts "ai" as another spelling of "llm"; shared_verdict
// looks for both in the table as well. Unknown text gives nullopt, leaving the choice of a default
// to the caller.
std::optional<DecidedBy> parse_decided_by(std::string_view text) {
  if (text == "rule") return DecidedBy::kRule;
  if (text == "llm" || text == "ai") return DecidedBy::kLlm;
  if (text == "user") return DecidedBy::kUser;
  if (text == "fallback") return DecidedBy::kFallback;
  if (text == "gate") return DecidedBy::kGate;
  if (text == "vip") return DecidedBy::kVip;
  return std::nullopt;
}

// Sorts a model outcome into four results: a budget stop, an unusable answer with a reason,
// another failure that keeps its error, or a checked verdict. Errors are looked at first, and only
// then the tool input, its shape and its content, since each check needs the one before it to have
// passed.
Interpretation interpret_why(const std::expected<kernel::LlmResponse, kernel::LlmError>& outcome) {
  if (!outcome) {
    const auto& error = outcome.error();
    if (error.is<kernel::LlmError::BudgetExceeded>()) return BudgetStop{};
    if (const auto* bad = std::get_if<kernel::LlmError::InvalidOutput>(&error.value)) {
      return verdict_invalid(invalid_output_reason(bad->text), "invalid_output");
    }
    return Failed{error};
  }
  if (!outcome->tool) return verdict_invalid("it did not call the tool", "no_tool_output");
  auto verdict = contract::from_value<LlmVerdict>(*outcome->tool);
  if (!verdict)
    return verdict_invalid("a field was missing or had the wrong type", "verdict_shape");
  // sanitize changes the verdict in place and has to run before validate, so that the check judges
  // the same values that are returned.
  core::classify::sanitize(*verdict);
  if (auto problem = core::classify::validate(*verdict)) {
    return verdict_invalid(std::string(core::classify::message(*problem)), "validation");
  }
  return VerdictAnswer{outcome->model, std::move(*verdict)};
}

// Starts from the category the core rules choose and then applies triage's corrections in a fixed
// order: "other", moderation notices, answers with no category at all, and finally "primary" given
// to impersonal mail. The order matters, because an earlier step can move mail to primary and so
// hand it to the last one, while the moderation and no-category steps can return early.
Resolution resolve_verdict(const Prep& p, const LlmVerdict& v) {
  const auto& t = p.settings.thresholds;
  const core::classify::Thresholds th{.primary = t[0],
                                      .notifications = t[1],
                                      .paper_trail = t[2],
                                      .bullshit = t[3],
                                      .spam = t[4],
                                      .deliveries = t[5],
                                      .other = t[6]};
  const auto core_r = core::classify::resolve(v.categories, v.urgent, th);
  // A result the core rules are not sure of is recorded as a fallback. The last correction below
  // requires kLlm, so it leaves such results alone.
  Resolution r{core_r.confidence, core_r.guess, core_r.category,
               core_r.sure ? DecidedBy::kLlm : DecidedBy::kFallback, core_r.urgent};

  // "Other" is meant for mail between people that is not aimed at the owner, so automated mail,
  // no-reply senders and VIPs are moved to primary without urgency. For an automated sender this
  // may be a stopover, since the last step can still move it on to notifications or another
  // category. Mail that asks the owner something, or a thread he answered last, also becomes
  // primary, but then takes the model's urgency.
  if (r.category == Category::kOther) {
    if (p.automated || impersonal_sender(p) || p.vip) {
      r.category = Category::kPrimary;
      r.urgent = false;
    } else if (v.needs_reply.yes || owner_asked_by_name(p) ||
               (p.thread_facts && p.thread_facts->owner_replied_last)) {
      r.category = Category::kPrimary;
      r.urgent = v.urgent.yes;
    }
  }

  const auto& c = v.categories;
  if (p.moderation) {
    // A notice is judged by what it holds: a real request is primary, anything else low-value.
    float threshold = t[0];
    if (!std::isfinite(threshold)) threshold = 0.5F;
    const float primary = clamped(c.primary.confidence);
    // The bar is never lower than 0.5, even if the owner set a lower threshold. With a threshold
    // of 0.3, a primary confidence of 0.4 is not enough here, while 0.55 is; with 0.7, the
    // confidence has to reach 0.7.
    if (c.primary.yes && primary >= std::max(threshold, 0.5F)) {
      return Resolution{primary, std::nullopt, Category::kPrimary, DecidedBy::kLlm, v.urgent.yes};
    }
    // Follows the moderation paragraph of the prompt, where held spam makes the notice bullshit.
    // Returning right after this skips the sender corrections below, which would judge the
    // notice's own sender and not the held one.
    if (r.category == Category::kSpam) {
      r.category = Category::kBullshit;
      r.urgent = false;
    }
    return r;
  }
  const bool all_no = !c.primary.yes && !c.notifications.yes && !c.paper_trail.yes &&
                      !c.bullshit.yes && !c.spam.yes && !c.deliveries.yes && !c.other.yes;
  // A delivery status without a need to reply is taken as a sign of automatic mail, even when the
  // sender was not recognised as such.
  const bool impersonal_mail =
      (v.delivery_status.has_value() && !v.needs_reply.yes) || p.automated || impersonal_sender(p);
  // The model said no to every category although the prompt asks for at least one yes. For
  // impersonal mail from an unknown sender a category is chosen from the remaining signals, with a
  // middle confidence and no urgency. Known senders, VIPs and urgent mail keep the core result.
  if (all_no && impersonal_mail && !p.known_sender && !p.vip && !v.urgent.yes) {
    Category cat = Category::kNotifications;
    // A delivery status wins over an unsubscribe suggestion, and that suggestion counts only if
    // the mail really offers a way to unsubscribe. Otherwise the mail stays in notifications.
    if (v.delivery_status) {
      cat = Category::kDeliveries;
    } else if (v.suggested_action.kind == SuggestedActionKind::kUnsubscribe && p.list_unsubscribe) {
      cat = Category::kBullshit;
    }
    return Resolution{0.5F, std::nullopt, cat, DecidedBy::kLlm, false};
  }

  // Only a sure, non-urgent primary from a sender who is neither known nor a VIP is questioned.
  // Urgent mail stays, so a failed payment reported by a robot is not moved out of sight.
  if (r.category == Category::kPrimary && r.decided_by == DecidedBy::kLlm && !r.urgent &&
      !p.known_sender && !p.vip) {
    if (impersonal_sender(p)) {
      if (qualifies(p, v, Category::kDeliveries)) {
        r.category = Category::kDeliveries;
        r.confidence = clamped(c.deliveries.confidence);
      } else {
        r.category = Category::kNotifications;
        // If the model did not say yes to notifications, there is no matching confidence, and the
        // one from the earlier result is kept.
        if (c.notifications.yes) r.confidence = clamped(c.notifications.confidence);
      }
      r.urgent = false;
    } else if (p.automated) {
      std::optional<Category> best;
      float best_conf = 0.0F;
      // The strict comparison makes the order of this list decide ties: with deliveries and
      // notifications both at 0.8, deliveries stays. If none qualifies, the mail remains primary.
      // "Other" is not a candidate, since it is not meant for automated mail.
      for (const Category cat : {Category::kDeliveries, Category::kNotifications,
                                 Category::kPaperTrail, Category::kBullshit, Category::kSpam}) {
        if (!qualifies(p, v, cat)) continue;
        const float conf = clamped(category_of(c, cat).confidence);
        if (!best || conf > best_conf) {
          best = cat;
          best_conf = conf;
        }
      }
      if (best) {
        r.category = *best;
        r.confidence = best_conf;
      }
      r.urgent = false;
    }
  }
  return r;
}

// Returns a copy of the verdict without the parts that make no sense for a notice, whatever the
// model answered: paper fields, meeting, delivery status, requested commitments and the need to
// reply. Categories, urgency and the one-liner pass through unchanged.
LlmVerdict moderation_verdict(const moderation::ModerationNotice& notice, const LlmVerdict& v) {
  LlmVerdict out = v;
  out.paper.reset();
  out.meeting.reset();
  out.delivery_status.reset();
  out.commitments_requested.clear();
  out.needs_reply.yes = false;
  // Only actions that deal with the notice itself may stay. A reply, an unsubscribe or any other
  // kind becomes kNone, and its preset id is cleared so that no leftover preset hangs on an empty
  // action.
  switch (out.suggested_action.kind) {
    case SuggestedActionKind::kNone:
    case SuggestedActionKind::kArchive:
    case SuggestedActionKind::kSnooze:
      break;
    default:
      out.suggested_action.kind = SuggestedActionKind::kNone;
      out.suggested_action.preset_id.reset();
      break;
  }
  out.todos.clear();
  // Reads from the original verdict, because the copy's list was just emptied. The first to-do
  // that belongs to the owner gives its due date, its text is replaced by the notice's review
  // task, and the loop stops there, so three owner to-dos still end up as one.
  for (const auto& todo : v.todos) {
    if (todo.owner != contract::types::triage::TodoOwner::kMe) continue;
    out.todos.push_back(
        {notice.review_task(), todo.due, contract::types::triage::TodoOwner::kMe, false});
    break;
  }
  return out;
}

// Picks the reason shown for the category. A text needs at least four letters to count, which
// rules out answers such as "ok" or a bare dash; the reason of the suggested action is tried next,
// and a general sentence comes last.
std::string placement_why(const LlmVerdict& v, Category category) {
  std::string w = db::short_text(category_of(v.categories, category).why, 140);
  if (letters(w) >= 4) return w;
  if (v.suggested_action.kind != SuggestedActionKind::kNone) {
    const std::string_view action = base::trim_unicode_space(v.suggested_action.why);
    if (letters(action) >= 4) return db::short_text(action, 140);
  }
  // A primary mail without any reason keeps the empty text and does not get the general sentence.
  if (category == Category::kPrimary && base::trim_unicode_space(w).empty()) return w;
  return "Sorted by the AI's other signals";
}

// Decides whether a proposed meeting is kept, corrected or dropped. It is dropped without a
// required signal in the text or when it is already over; when its date cannot be read or compared
// it is returned as it came, so a failure to check does not lose a meeting.
std::optional<contract::types::triage::VerdictMeeting> checked_meeting(
    const Prep& p, const std::optional<contract::types::triage::VerdictMeeting>& meeting,
    std::int64_t now, const core::time::TimeZone& zone) {
  if (!meeting) return std::nullopt;
  const std::string& text = base::trim_unicode_space(p.body).empty() ? p.snippet : p.body;
  if (dates::meeting_needs_signal(p.subject, text) && !dates::meeting_signal(p.subject, text)) {
    return std::nullopt;
  }
  if (!meeting->when) return meeting;
  const auto at = extraction::parse_when(*meeting->when, zone);
  if (!at) return meeting;
  const auto today = local_day(now, zone);
  const auto when_day = local_day(*at, zone);
  if (!today || !when_day) return meeting;
  // Relative dates count from the day the mail was sent, and from today only if that day is
  // unknown.
  const auto reference = p.sent_at ? local_day(*p.sent_at, zone) : today;
  if (!reference) return meeting;
  const Day fixed = dates::fix_day(*when_day, p.subject + "\n" + text, *reference, *today);
  auto out = *meeting;
  const std::string_view when_trim = base::trim_unicode_space(*meeting->when);
  // A plain date such as "2030-05-14" has exactly ten characters, so a longer text is taken to
  // include a time. The distinction keeps a date-only value from gaining a made-up hour when its
  // day is corrected.
  const bool date_only = base::utf8_char_count(when_trim) <= 10;
  if (!(fixed == *when_day)) {
    if (date_only) {
      out.when = fmt::format("{:04}-{:02}-{:02}", fixed.year, fixed.month, fixed.day);
    } else {
      // Only the day is replaced, and the clock time is kept as read in the owner's zone:
      // "2030-05-14T10:00" moved by one day becomes "2030-05-15T10:00:00".
      const auto civil = core::time::to_civil(*at, zone);
      if (!civil) return meeting;
      out.when = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", fixed.year, fixed.month,
                             fixed.day, civil->hour, civil->minute, civil->second);
    }
  }
  // The text may have been rewritten above, so it is parsed again before the test for the past.
  const auto again = extraction::parse_when(*out.when, zone);
  if (!again) return std::nullopt;
  const auto again_day = local_day(*again, zone);
  if (!again_day || *again_day < *today) return std::nullopt;
  // A meeting with a time is also dropped when it was earlier today: at 15:00 one set for 14:00
  // goes, while a date-only meeting for today stays, because its hour is not known.
  if (base::utf8_char_count(base::trim_unicode_space(*out.when)) > 10 && *again < now) {
    return std::nullopt;
  }
  return out;
}

// Looks for a verdict the model already gave to the same mail in another message of the same
// context group. Verdicts from rules or the user are not reused, as the query accepts only "llm"
// and "ai". A missing logical id, no row or an unknown category all give an empty optional, which
// is different from a failed query.
Result<std::optional<SharedVerdict>> shared_verdict(const store::Connection& conn, const Prep& p) {
  if (!p.logical_id) return std::optional<SharedVerdict>{};
  ORVEL_TRY(auto st,
            sqlx::query(conn,
                        "SELECT c.category, c.urgent, COALESCE(c.why,'') FROM classification c "
                        "JOIN v_message m ON m.id=c.message_id\n"
                        "         JOIN v_account a ON a.id=m.account_id\n"
                        "         WHERE m.logical_id=?1 AND m.id<>?2 AND a.context_group_id=?3 "
                        "AND c.decided_by IN ('llm','ai') LIMIT 1",
                        *p.logical_id, p.message_id, p.context_group_id));
  ORVEL_TRY(const bool row, sqlx::step(st));
  if (!row) return std::optional<SharedVerdict>{};
  const auto cat = db::parse_category(st.column_text(0));
  if (!cat) return std::optional<SharedVerdict>{};
  return std::optional<SharedVerdict>(
      SharedVerdict{*cat, st.column_int64(1) != 0, st.column_text(2)});
}

// Detects a line that addresses the owner by first name and asks a question, as in "Anna, can you
// send it?". resolve_verdict uses it to lift such mail from other to primary. The first word of
// the owner's name must have at least two characters, all of them letters, so an initial or an
// address in the name field does not match by accident.
bool owner_asked_by_name(const Prep& p) {
  const auto words = base::split_unicode_space(p.owner_name);
  if (words.empty()) return false;
  const std::string_view first = words.front();
  const auto points = base::lossy_code_points(first);
  if (points.size() < 2) return false;
  for (const char32_t c : points) {
    const bool alpha =
        c < 0x80 ? base::ascii_is_alpha(static_cast<char>(c)) : base::is_unicode_alphabetic(c);
    if (!alpha) return false;
  }
  const std::string name = base::unicode_lower(first, base::IllFormedUtf8::kReplace);
  std::string_view body = p.body;
  // Walks through the body line by line by shortening the view; without a further newline the rest
  // is the last line and the loop ends.
  while (!body.empty()) {
    const auto nl = body.find('\n');
    std::string_view raw = body.substr(0, nl);
    body = nl == std::string_view::npos ? std::string_view{} : body.substr(nl + 1);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string line = base::unicode_lower(raw, base::IllFormedUtf8::kReplace);
    // The length test also guarantees that the character after the name exists when it is read
    // below.
    if (!line.starts_with(name) || line.size() <= name.size()) continue;
    const char next = line[name.size()];
    if (next != ',' && next != ':' && next != '!') continue;
    const std::string_view rest = std::string_view(line).substr(name.size() + 1);
    for (std::size_t i = 0; i < rest.size(); ++i) {
      // Going byte by byte is enough here, because ASCII marks never occur inside a multi-byte
      // UTF-8 character.
      const char c = rest[i];
      if (c != '?' && c != '!' && c != '.') continue;
      // The character after the mark may be any white space, not only ASCII.
      const bool ends =
          i + 1 == rest.size() || base::is_unicode_space(base::decode_utf8_lossy(rest, i + 1).cp);
      // A mark inside a word or number, as in "3.5", does not end the sentence, so the search goes
      // on behind it.
      if (!ends) continue;
      if (c == '?') return true;
      // Only the first sentence after the name counts: "Anna, thanks. Can you call?" stops at the
      // full stop and is no match, and the next line is tried.
      break;
    }
  }
  return false;
}

// Needs automated mail and then either sign: a no-reply or notifications address at the domain, or
// a list id that belongs to it. One is enough, so mail without a list id can still match by its
// address.
bool is_github_notification(const Prep& p) {
  if (!p.automated) return false;
  bool address = false;
  if (const auto at = p.sender_address.rfind('@'); at != std::string::npos) {
    std::string local = p.sender_address.substr(0, at);
    std::ranges::transform(local, local.begin(), [](char c) { return base::ascii_lower(c); });
    address = github_domain(std::string_view(p.sender_address).substr(at + 1)) &&
              (local == "noreply" || local == "no-reply" || local == "notifications");
  }
  bool list = false;
  if (p.list_id) {
    const auto lt = p.list_id->rfind('<');
    list = github_domain(lt == std::string::npos ? std::string_view(*p.list_id)
                                                 : std::string_view(*p.list_id).substr(lt + 1));
  }
  return address || list;
}

// Recognises a policy update by its subject alone. It needs both the name of a legal document and
// a word of change: "We updated our Privacy Policy" matches, while "Privacy Policy" does not.
// Replies and forwards are ruled out by their prefix, since there a person is writing about such a
// notice.
bool is_policy_update_notice(std::string_view subject) {
  const std::string s =
      base::unicode_lower(base::trim_unicode_space(subject), base::IllFormedUtf8::kReplace);
  static constexpr std::array<std::string_view, 9> kPrefixes = {
      "re:", "fwd:", "fw:", "aw:", "wg:", "sv:", "отв:", "ответ:", "пересл:"};
  for (const auto prefix : kPrefixes) {
    if (s.starts_with(prefix)) return false;
  }
  // The entries are searched as substrings of the lowercased subject, so they must be lowercase,
  // and stems cover several word forms. The array size must equal the number of entries: a larger
  // size would add empty strings, and an empty string is found in every subject.
  static constexpr std::array<std::string_view, 26> kDocuments = {"terms of service",
                                                                  "terms of use",
                                                                  "terms and conditions",
                                                                  "terms & conditions",
                                                                  "our terms",
                                                                  "user agreement",
                                                                  "privacy policy",
                                                                  "privacy notice",
                                                                  "privacy statement",
                                                                  "cookie policy",
                                                                  "nutzungsbedingungen",
                                                                  "datenschutzerklärung",
                                                                  "datenschutzrichtlinie",
                                                                  "geschäftsbedingungen",
                                                                  "условия использования",
                                                                  "условий использования",
                                                                  "условия обслуживания",
                                                                  "условий обслуживания",
                                                                  "пользовательск",
                                                                  "конфиденциальност",
                                                                  "korišćenja",
                                                                  "korištenja",
                                                                  "koriscenja",
                                                                  "коришћења",
                                                                  "privatnost",
                                                                  "приватност"};
  static constexpr std::array<std::string_view, 15> kChanges = {
      "updat", "chang", "revis", "new terms", "обнов",    "измен",       "новые условия", "ažur",
      "azur",  "ажур",  "izmen", "promen",    "änderung", "aktualisier", "geändert"};
  const auto has = [&](std::string_view needle) { return s.find(needle) != std::string::npos; };
  return std::ranges::any_of(kDocuments, has) && std::ranges::any_of(kChanges, has);
}

}  // namespace orvel::triage::classify
