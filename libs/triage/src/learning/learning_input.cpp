// What a views learning run gathers about one context group: the decision lines, the other
// recent mail of the decided senders, the current notes and sender lists, and the sender
// profiles whose verdicts decide which sender-list entries an answer may hold.
#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_class.h"
#include "orvel/base/unicode_space.h"
#include "orvel/core/addressing.h"
#include "orvel/extract/lang.h"
#include "orvel/extract/otp.h"
#include "orvel/store/ai_gate.h"
#include "orvel/triage/eligibility.h"
#include "orvel/triage/learning.h"
#include "orvel/triage/rules.h"
#include "orvel/triage/senders.h"
#include "stmt.h"
#include "text_words.h"

namespace orvel::triage::learning {

namespace {

// Matches the LIMIT 400 in the query of read_decisions. That LIMIT counts rows before the filters
// in the reading loop, so a group with more than 400 decisions can still end up with fewer lines.
constexpr std::size_t kMaxLines = 400;
// Applies to each sender query and each list query on its own, not to the whole gathering: 10
// senders and 2 lists can bring up to 720 placements.
constexpr int kPlacementsPer = 60;
constexpr std::size_t kMaxProfiles = 60;
constexpr std::size_t kMaxComments = 60;
constexpr std::string_view kDot = " \u00b7 ";

// Guards language_value(), which may only be touched while this lock is held. Being a
// function-local static, it is built on first use, so no initialisation order between globals
// matters.
std::shared_mutex& language_lock() {
  static std::shared_mutex m;
  return m;
}
std::string& language_value() {
  static std::string v = "en";
  return v;
}

std::string lower(std::string_view s) { return words::lower(s); }

// White space in the Unicode sense: a header holding only a no-break space says nothing.
std::string trim(std::string_view s) { return std::string(base::trim_unicode_space(s)); }

// "{key} {count}" items, count descending, then key ascending.
std::string counts(const std::map<std::string, std::uint32_t>& m) {
  // The map hands over its items in key order and the sort below is stable, so equal counts stay
  // in key order. For example cc 2, other 5, to 2 becomes "other 5, cc 2, to 2".
  std::vector<std::pair<std::string, std::uint32_t>> items(m.begin(), m.end());
  std::ranges::stable_sort(items, [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string out;
  for (const auto& [k, n] : items) {
    if (!out.empty()) out += ", ";
    out += k + " " + std::to_string(n);
  }
  return out;
}

// The evidence columns every message query reads, after the message alias `m`. An invitation
// whose data does not read has no method.
constexpr std::string_view kKindColumns =
    "(SELECT CASE WHEN json_valid(x.data_json) THEN json_extract(x.data_json, '$.method') END "
    "FROM extraction x WHERE x.message_id = m.id "
    "AND x.kind = 'invite'), EXISTS (SELECT 1 FROM extraction x WHERE x.message_id = m.id AND "
    "x.kind IN ('otp', 'magic_link')), EXISTS (SELECT 1 FROM extraction x WHERE x.message_id = "
    "m.id AND x.kind = 'paper'), COALESCE(m.list_unsubscribe, '') <> '', m.precedence, "
    "m.auto_submitted";

// Reads the six columns of kKindColumns starting at `col`, in exactly that order: method, code or
// link, paper, unsubscribe, precedence, auto-submitted. Both queries put these columns last; a new
// column placed before them shifts the `col` their callers pass, 15 for decisions and 8 for recent
// mail.
std::string kind_at(store::Statement& st, int col, std::string_view subject) {
  const auto method = sqlx::opt_text(st, col);
  const auto precedence = sqlx::opt_text(st, col + 4);
  const auto auto_submitted = sqlx::opt_text(st, col + 5);
  // The string views point into the local optionals above, which live until message_kind has
  // returned its own string.
  return message_kind(
      method ? std::optional<std::string_view>(*method) : std::nullopt,
      st.column_int64(col + 1) != 0, st.column_int64(col + 2) != 0, st.column_int64(col + 3) != 0,
      precedence ? std::optional<std::string_view>(*precedence) : std::nullopt,
      auto_submitted ? std::optional<std::string_view>(*auto_submitted) : std::nullopt, subject);
}

// Tells three cases apart: a failed lookup is an error, a message with no addressing result has an
// empty role, and otherwise the position picks the name.
Result<std::optional<std::string>> role_of(const store::Connection& conn, std::int64_t message) {
  auto got = store::ai_gate::addressing(conn, message);
  if (!got) return std::unexpected(db::sql(got.error()));
  if (!*got) return std::optional<std::string>{};
  static constexpr std::array<std::string_view, 3> kRoles = {"to", "cc", "other"};
  // Positions above 2 are clamped so that the array lookup stays in range: 0 gives "to", 1 gives
  // "cc", and 2, 3 or 7 all give "other".
  return std::optional<std::string>(
      std::string(kRoles.at(std::min<std::uint8_t>((*got)->position, 2))));
}

// Folds the two spellings of a model decision into "ai" and passes other values through. A missing
// value becomes an empty string, which the callers take as a reason to leave placed_by unset.
std::string placed_by(std::optional<std::string> by) {
  if (!by) return {};
  return *by == "llm" || *by == "ai" ? std::string("ai") : *by;
}

std::string_view kind_label(ProfileKind k) {
  switch (k) {
    case ProfileKind::kSender:
      return "sender";
    case ProfileKind::kDomain:
      return "domain";
    case ProfileKind::kListId:
      return "list-id";
  }
  // Reached only for a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new kind lacks a label.
  return "sender";
}

// Wording for the reason inside Profile::text(). Each phrase has to agree with the condition under
// which Input::profile() picks that NoRule, so change the two together.
std::string_view no_rule_text(NoRule r) {
  switch (r) {
    case NoRule::kTooFew:
      return "too few decisions";
    case NoRule::kSeveralViews:
      return "decisions into several views";
    case NoRule::kOtherKinds:
      return "other kinds of mail than the decisions show";
    case NoRule::kCopiesOnly:
      return "also writes to the owner directly, he decided only copies";
    case NoRule::kManyAuthors:
      return "group address with many authors, decisions cover a small part of its mail";
    case NoRule::kOneAddress:
      return "decisions on one address of the domain only";
  }
  return "too few decisions";
}

// Works for both Line and Placement, which share the three fields by name. The comparison is
// exact, so `value` must be in the same normal form as the gathered rows; mail without a list id
// never matches a list profile.
template <class T>
bool key_matches(const T& item, ProfileKind kind, std::string_view value) {
  switch (kind) {
    case ProfileKind::kSender:
      return item.sender == value;
    case ProfileKind::kDomain:
      return item.domain == value;
    case ProfileKind::kListId:
      return item.list_id && *item.list_id == value;
  }
  return false;
}

// The author behind a display name, and whether it came through a group.
std::string author_of(std::string_view name, bool& via) {
  // Lower-casing comes first, so that " Via " is found too and one person written in different
  // cases counts as one author.
  std::string l = lower(name);
  // `via` is only ever set here, never cleared, so a caller can pass one flag through many names
  // and learn whether any came through a group. "Anna via Team" yields "anna" and sets it.
  if (const auto at = l.find(" via "); at != std::string::npos) {
    via = true;
    l.resize(at);
  }
  // Blanks of any kind, such as a no-break space, and quotes of any kind, straight or
  // typographic (« », “ ”), in any mix at either end.
  std::string_view t = l;
  // Repeats until a pass removes nothing, because blanks and quotes can be nested. "« anna »" is
  // 10 bytes: the first pass drops the quotes and leaves 6, the second drops the blanks and leaves
  // 4, the third changes nothing and ends the loop. Starting one above the size forces the first
  // pass.
  for (std::size_t before = t.size() + 1; t.size() != before;) {
    before = t.size();
    t = base::trim_unicode_space(t);
    while (!t.empty()) {
      const auto ch = base::decode_utf8_lossy(t, 0);
      if (!base::is_unicode_quotation_mark(ch.cp)) break;
      t.remove_prefix(ch.length);
    }
    while (!t.empty()) {
      const auto ch = base::decode_utf8_before(t, t.size());
      if (!base::is_unicode_quotation_mark(ch.cp)) break;
      t.remove_suffix(ch.length);
    }
  }
  // The view points into the local string, so the result has to be copied out. A name made up of
  // blanks and quotes alone comes back empty, and profile() then counts no author for it.
  return std::string(t);
}

}  // namespace

// The order here is also the order in which gather() lists the built-in views, ahead of the custom
// ones.
const std::vector<std::string>& category_keys() {
  static const std::vector<std::string> keys = {"primary",       "urgent",     "other",
                                                "notifications", "deliveries", "paper_trail",
                                                "bullshit",      "spam"};
  return keys;
}

// Returns a copy made under the shared lock; a reference would let the caller read the string
// while a writer replaces it.
std::string ui_language() {
  std::shared_lock lock(language_lock());
  return language_value();
}

// Taking the string by value keeps any copying outside the exclusive lock, which then covers only
// the move.
void set_ui_language(std::string language) {
  std::unique_lock lock(language_lock());
  language_value() = std::move(language);
}

// The checks run from the most telling sign to the weakest and the first hit wins. A receipt that
// also carries an unsubscribe header is therefore a "receipt", and an invitation sent as bulk mail
// stays an "invite".
std::string message_kind(std::optional<std::string_view> invite_method, bool otp, bool paper,
                         bool unsubscribe, std::optional<std::string_view> precedence,
                         std::optional<std::string_view> auto_submitted, std::string_view subject) {
  // Entries must be lower case, since they are compared with the lower-cased subject. They count
  // only at its very start: "Accepted: Lunch" matches, "Re: Accepted: Lunch" does not.
  static constexpr std::array<std::string_view, 14> kAnswers = {
      "accepted:",     "declined:",
      "tentative:",    "tentatively accepted:",
      "принято:",      "отклонено:",
      "под вопросом:", "aceptado:",
      "rechazado:",    "aceptado provisionalmente:",
      "akzeptiert:",   "abgelehnt:",
      "accepté :",     "refusé :"};
  std::string method;
  if (invite_method) method = base::unicode_upper(*invite_method);
  // Fully lower-cased, so "ПРИНЯТО:" meets its prefix as "Accepted:" does.
  const std::string subj = lower(subject);
  const bool answer_prefix =
      std::ranges::any_of(kAnswers, [&](std::string_view p) { return subj.starts_with(p); });
  // A subject prefix is enough even without invitation data, so an answer whose method is absent
  // or did not read is still recognised. This test must stay ahead of the plain invite test, which
  // would otherwise claim REPLY and COUNTER messages.
  if ((invite_method && (method == "REPLY" || method == "COUNTER" || method == "DECLINECOUNTER")) ||
      answer_prefix) {
    return "calendar_reply";
  }
  if (invite_method) return "invite";
  if (otp) return "otp";
  if (paper) return "receipt";
  // A precedence other than bulk or list decides nothing and falls through to the checks below.
  if (precedence) {
    const auto p = lower(*precedence);
    if (p == "bulk" || p == "list") return "newsletter";
  }
  if (unsubscribe) return "newsletter";
  // In this header "no" means that a person sent the message, so "no" and a blank value both fall
  // through to "personal".
  if (auto_submitted) {
    const auto a = lower(trim(*auto_submitted));
    if (!a.empty() && a != "no") return "automated";
  }
  return "personal";
}

std::map<std::string, std::string> current_notes(const store::Connection& conn,
                                                 const Group& group) {
  // A whole group reads the setting without an account; any other group reads it for its first
  // account.
  const auto value =
      db::setting_for(conn, group.whole ? std::nullopt : group.first(), "ai.categoryNotes");
  std::map<std::string, std::string> out;
  // A setting that is not an object counts as no notes, and entries that are not strings are
  // dropped one by one, so a malformed value does not stop the run.
  if (!value.is_object()) return out;
  for (const auto& [k, v] : value.items()) {
    if (v.is_string()) out[k] = v.get<std::string>();
  }
  return out;
}

// Trusts the detector when it names a language and counts letters only when it answers "unknown".
// An empty result means that the language could not be told.
std::string note_language(std::string_view text) {
  auto code = extract::lang::detect(text);
  if (code != "unknown") return code;
  std::size_t letters = 0;
  std::size_t cyrillic = 0;
  bool ascii_only = true;
  bool serbian = false;
  bool ukrainian = false;
  // Only letters count: punctuation, digits and symbols beyond ASCII (dashes, quotes) neither
  // make a text non-English nor thin out its Cyrillic share.
  for (std::size_t i = 0; i < text.size();) {
    const auto ch = base::decode_utf8_lossy(text, i);
    i += ch.length;
    const char32_t cp = ch.cp;
    // ASCII is handled apart: its letters count towards the total but leave ascii_only set, which
    // is what allows the "en" answer at the end.
    if (cp < 0x80) {
      if (base::ascii_is_alpha(static_cast<char>(cp))) ++letters;
      continue;
    }
    if (!base::is_unicode_alphabetic(cp)) continue;
    ascii_only = false;
    ++letters;
    if (base::is_unicode_cyrillic(cp)) {
      ++cyrillic;
      // One letter from either table is enough to set its flag. Both tables hold capitals as well
      // as small letters because the text is not lower-cased first.
      static constexpr std::array<std::uint32_t, 12> kSr = {
          0x452, 0x458, 0x459, 0x45A, 0x45B, 0x45F, 0x402, 0x408, 0x409, 0x40A, 0x40B, 0x40F};
      static constexpr std::array<std::uint32_t, 8> kUk = {0x456, 0x457, 0x454, 0x491,
                                                           0x406, 0x407, 0x404, 0x490};
      if (std::ranges::find(kSr, cp) != kSr.end()) serbian = true;
      if (std::ranges::find(kUk, cp) != kUk.end()) ukrainian = true;
    }
  }
  // Needs at least 70 percent Cyrillic, in whole numbers to avoid rounding. Of 20 letters, 14
  // Cyrillic give 140 against 140 and pass; 13 give 130 and return an empty string, as ascii_only
  // is already false. Without any letters the result is empty as well.
  if (letters == 0 || cyrillic * 10 < letters * 7) return ascii_only && letters > 0 ? "en" : "";
  // Serbian is tested first, so a text with marks of both languages is taken as Serbian. Cyrillic
  // without either mark falls back to Russian.
  if (serbian) return "sr";
  if (ukrainian) return "uk";
  return "ru";
}

std::string language_name(std::string_view code) {
  // The transparent comparator lets find() take the string view without building a string. A code
  // not listed gets a description that still carries the code.
  static const std::map<std::string, std::string, std::less<>> kNames = {
      {"en", "English"},    {"ru", "Russian"},   {"es", "Spanish"},    {"de", "German"},
      {"fr", "French"},     {"it", "Italian"},   {"pt", "Portuguese"}, {"nl", "Dutch"},
      {"sr", "Serbian"},    {"hr", "Croatian"},  {"bs", "Bosnian"},    {"uk", "Ukrainian"},
      {"be", "Belarusian"}, {"bg", "Bulgarian"}, {"mk", "Macedonian"}, {"sl", "Slovenian"},
      {"pl", "Polish"},     {"cs", "Czech"},     {"sv", "Swedish"},    {"da", "Danish"},
      {"tr", "Turkish"}};
  if (auto it = kNames.find(code); it != kNames.end()) return it->second;
  return "the language with ISO 639 code " + std::string(code);
}

// A subject "Lunch" that the model put in primary, the owner in urgent, reads "s | d | - | Lunch :
// primary -> urgent | by: ai | to" for sender s and domain d. A dash stands for a missing list id
// or model view; the parts after the arrow appear only when known.
std::string Line::text() const {
  std::string out = sender + " | " + domain + " | " + list_id.value_or("-") + " | " + subject +
                    " : " + model_view.value_or("-") + " -> " + owner_view;
  if (placed_by) out += " | by: " + *placed_by;
  if (role) out += " | " + *role;
  // "personal" is the ordinary case and is left out, so a kind is printed only when it says
  // something about the mail.
  if (kind && *kind != "personal") out += " | kind: " + *kind;
  if (review) out += " [review]";
  return out;
}

// Writes one row per view the owner chose, in key order, so the same lines give the same text. The
// grouped pointers refer into `lines` and are used only during this call.
std::string view_evidence(const std::vector<Line>& lines) {
  std::map<std::string, std::vector<const Line*>> by_view;
  for (const auto& l : lines) by_view[l.owner_view].push_back(&l);
  std::string out;
  for (const auto& [view, group] : by_view) {
    // Senders, written-to senders and VIPs are sets, while roles, kinds and comments are counted
    // per decision. Five decisions on one VIP give "5 decisions", "1 senders" and "VIP senders:
    // 1".
    std::set<std::string> senders;
    std::set<std::string> written;
    std::set<std::string> vips;
    std::map<std::string, std::uint32_t> roles;
    std::map<std::string, std::uint32_t> kinds;
    std::uint32_t comments = 0;
    for (const Line* l : group) {
      senders.insert(l->sender);
      if (l->written_to) written.insert(l->sender);
      if (l->vip) vips.insert(l->sender);
      if (l->role) ++roles[*l->role];
      if (l->kind) ++kinds[*l->kind];
      if (l->comment && !l->comment->empty()) ++comments;
    }
    if (!out.empty()) out += "\n";
    out += view + ": " + std::to_string(group.size()) + " decisions" + std::string(kDot) +
           std::to_string(senders.size()) + " senders";
    if (!roles.empty()) out += std::string(kDot) + "owner role: " + counts(roles);
    out += std::string(kDot) + "senders he writes to: " + std::to_string(written.size()) +
           std::string(kDot) + "VIP senders: " + std::to_string(vips.size());
    if (!kinds.empty()) out += std::string(kDot) + "kinds: " + counts(kinds);
    if (comments > 0) out += std::string(kDot) + "owner comments: " + std::to_string(comments);
  }
  return out;
}

std::optional<std::string> comments_block(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < lines.size() && out.size() < kMaxComments; ++i) {
    if (!lines[i].comment) continue;
    // Link words go before the cut, so they use up none of the 280 allowed. The emptiness test
    // comes last because a comment can have nothing left after these two steps.
    std::string kept = words::without_link_words(*lines[i].comment);
    kept = db::short_text(kept, 280);
    if (kept.empty()) continue;
    // The label is the line's own position counted from 1, not the position in this block, so it
    // still points at the right decision when lines between have no comment. Comments on lines[0]
    // and lines[4] become L1 and L5.
    out.push_back("L" + std::to_string(i + 1) + ": " + kept);
  }
  if (out.empty()) return std::nullopt;
  std::string text;
  for (const auto& l : out) text += (text.empty() ? "" : "\n") + l;
  return text;
}

// Counts the decided lines and then the other mail that match the key, and derives a verdict from
// both: a view name when a rule is justified, a NoRule reason otherwise. A key that matches
// nothing ends as kTooFew.
Profile Input::profile(ProfileKind kind, std::string_view value) const {
  Profile p{.kind = kind, .value = std::string(value)};
  std::set<std::string> authors;
  std::set<std::string> addresses;
  std::set<std::string> decided_kinds;
  bool decided_to = false;
  std::uint32_t matched = 0;
  for (const auto& l : lines) {
    if (!key_matches(l, kind, value)) continue;
    ++matched;
    ++p.decided[l.owner_view];
    if (l.role) {
      ++p.roles[*l.role];
      if (*l.role == "to") decided_to = true;
    }
    if (l.kind) {
      ++p.kinds[*l.kind];
      decided_kinds.insert(*l.kind);
    }
    addresses.insert(l.sender);
    if (!l.display_name.empty()) {
      // p.via_group gathers over all names of both loops, so one name with " via " marks the whole
      // profile.
      if (auto a = author_of(l.display_name, p.via_group); !a.empty()) authors.insert(a);
    }
  }
  // The decided lines hold the decided kinds and no "to" role, so only other mail counts.
  std::uint32_t other_kinds = 0;
  std::uint32_t to_count = 0;
  std::uint32_t placements_n = 0;
  // Has to run after the loop over the lines: the tests below compare with decided_kinds and
  // decided_to, which must be complete by then.
  for (const auto& pl : placements) {
    if (!key_matches(pl, kind, value)) continue;
    ++placements_n;
    ++p.other[pl.view];
    if (pl.kind) {
      ++p.kinds[*pl.kind];
      // With no known kind among the decisions there is nothing to differ from, so no mail is
      // counted as another kind.
      if (!decided_kinds.empty() && !decided_kinds.contains(*pl.kind)) ++other_kinds;
    }
    if (pl.role) {
      ++p.roles[*pl.role];
      if (!decided_to && *pl.role == "to") ++to_count;
    }
    if (!pl.display_name.empty()) {
      if (auto a = author_of(pl.display_name, p.via_group); !a.empty()) authors.insert(a);
    }
  }
  p.authors = static_cast<std::uint32_t>(authors.size());
  p.addresses = static_cast<std::uint32_t>(addresses.size());
  // A double, so that the shares below are not cut to whole numbers.
  const double all = static_cast<double>(matched + placements_n);
  std::uint32_t decided = 0;
  for (const auto& [v, n] : p.decided) decided += n;
  // The tests form a chain and the first that holds names the reason. Decisions into two views
  // rule out a rule however many there are, so this comes ahead of the count test.
  if (p.decided.size() >= 2) {
    p.verdict = NoRule::kSeveralViews;
  } else if (decided < 2) {
    p.verdict = NoRule::kTooFew;
  } else if (kind == ProfileKind::kDomain && p.addresses < 2) {
    // Two decisions on one address say nothing about the rest of the domain; at least two
    // different decided senders are needed.
    p.verdict = NoRule::kOneAddress;
  } else if (!decided_kinds.empty() && other_kinds >= 2 && other_kinds >= 0.2 * all) {
    // Other kinds must reach both two messages and a fifth of the mail. With 5 decisions and 15
    // placements the share is 4, so 4 such messages block the rule and 3 do not; with 5 messages
    // in all the share is 1 and the floor of two decides.
    p.verdict = NoRule::kOtherKinds;
  } else if (!decided_to && to_count >= 2 && to_count >= 0.2 * all) {
    // Uses the same two limits as the kinds test. One decided message addressed "to" the owner
    // turns it off, since the decisions then cover direct mail too.
    p.verdict = NoRule::kCopiesOnly;
  } else if ((p.authors <= 2 && !p.via_group) || 2.0 * decided >= all) {
    // Exactly one view is left here, as none or several were sorted out above, so begin() is
    // valid. With more than two authors or a group, the decisions must make up at least half: 6 of
    // 12 pass, while 4 of 20 end as kManyAuthors.
    p.verdict = p.decided.begin()->first;
  } else {
    p.verdict = NoRule::kManyAuthors;
  }
  return p;
}

// Three decisions and two other messages can read "sender (s): decided urgent 3 · other mail:
// urgent 2 · verdict: rule -> urgent". Empty parts are left out; the verdict always closes the
// text.
std::string Profile::text() const {
  std::string out = std::string(kind_label(kind)) + " (" + value + "): decided " + counts(decided);
  if (!other.empty()) out += std::string(kDot) + "other mail: " + counts(other);
  if (!kinds.empty()) out += std::string(kDot) + "kinds: " + counts(kinds);
  if (!roles.empty()) out += std::string(kDot) + "roles: " + counts(roles);
  // A single author without a group is the plain case and is not mentioned.
  if (authors > 1 || via_group) {
    out += std::string(kDot) + "authors " + std::to_string(authors);
    if (via_group) out += " (via a group)";
  }
  if (const auto* view = std::get_if<std::string>(&verdict)) {
    out += std::string(kDot) + "verdict: rule -> " + *view;
  } else {
    out += std::string(kDot) + "verdict: no rule (" +
           std::string(no_rule_text(std::get<NoRule>(verdict))) + ")";
  }
  return out;
}

std::vector<Profile> Input::profiles() const {
  struct Key {
    ProfileKind kind;
    std::string value;
    std::uint32_t n;
  };
  std::map<std::pair<ProfileKind, std::string>, std::uint32_t> seen;
  for (const auto& l : lines) {
    ++seen[{ProfileKind::kSender, l.sender}];
    // Free mail domains are shared by unrelated people, so decisions on a few of their addresses
    // would say nothing about the domain. Their senders still get profiles of their own.
    if (!l.domain.empty() && !core::addressing::is_free_mail_domain(l.domain)) {
      ++seen[{ProfileKind::kDomain, l.domain}];
    }
    if (l.list_id) ++seen[{ProfileKind::kListId, *l.list_id}];
  }
  std::vector<Key> keys;
  for (const auto& [k, n] : seen) keys.push_back({k.first, k.second, n});
  // Orders by number of decisions, then kind, then value. No two keys are equal, so the cut below
  // drops the same keys on every run over the same lines.
  std::ranges::sort(keys, [](const Key& a, const Key& b) {
    if (a.n != b.n) return a.n > b.n;
    if (a.kind != b.kind) return a.kind < b.kind;
    return a.value < b.value;
  });
  // Cut before the profiles are built, because profile() walks all lines and placements again for
  // each key.
  if (keys.size() > kMaxProfiles) keys.resize(kMaxProfiles);
  std::vector<Profile> out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.push_back(profile(k.kind, k.value));
  return out;
}

// Collects names from the decided lines only; placements add nothing. Unlike profiles(), it keeps
// free mail domains as well.
Grounding Input::grounding() const {
  Grounding g;
  for (const auto& l : lines) {
    g.senders.insert(l.sender);
    if (!l.domain.empty()) g.domains.insert(l.domain);
    if (l.list_id) g.list_ids.insert(*l.list_id);
  }
  return g;
}

namespace {

// The owner's latest decisions in the group's accounts, on mail the AI may read, as lines.
Result<void> read_decisions(const store::Connection& conn, const std::string& ids, Input& in) {
  // The aliases passed here must be those the query below gives to the message and the account.
  const std::string eligible = eligibility::sql_condition("m", "a");
  // Decisions, with the legacy moves kept as feedback rows when no decision repeats them.
  const std::string sql =
      "WITH d AS (SELECT vd.id AS id, vd.source AS source, vd.user_view AS user_view, "
      "vd.ai_view AS ai_view, vd.participant_id AS participant_id, vd.message_id AS "
      "message_id, vd.created_at AS created_at FROM view_decision vd WHERE vd.account_id IN (" +
      ids +
      ") UNION ALL SELECT NULL, 'move', f.to_value, NULL, f.participant_id, f.message_id, "
      "f.created_at FROM feedback f WHERE f.kind = 'recategorize' AND f.to_value IS NOT NULL "
      "AND f.account_id IN (" +
      ids +
      ") AND NOT EXISTS (SELECT 1 FROM view_decision x WHERE x.message_id = f.message_id AND "
      "x.user_view = f.to_value)) "
      "SELECT p.value_norm, COALESCE(p.registrable_domain, p.domain, ''), m.list_id, "
      "COALESCE(m.subject, ''), COALESCE(m.snippet, ''), d.ai_view, d.user_view, m.account_id, "
      "m.id, d.source, c.decided_by, (SELECT t.note FROM feedback t WHERE t.kind = 'teach_note' "
      "AND d.id IS NOT NULL AND t.from_value = 'decision:' || d.id ORDER BY t.created_at DESC, "
      "t.id DESC LIMIT 1), COALESCE(p.display_name_seen, ''), EXISTS (SELECT 1 FROM "
      "v_sent_recipient sr WHERE sr.participant_id = p.id AND sr.account_id IN (" +
      ids +
      ")), COALESCE((SELECT sp.vip FROM v_sender_policy sp WHERE sp.participant_id = p.id), "
      "0), " +
      std::string(kKindColumns) +
      " FROM d JOIN v_message m ON m.id = d.message_id AND m.deleted_at IS NULL JOIN v_account a "
      "ON a.id = m.account_id JOIN v_participant p ON p.id = COALESCE(d.participant_id, "
      "m.from_participant) LEFT JOIN classification c ON c.message_id = m.id WHERE " +
      eligible + " ORDER BY d.created_at DESC LIMIT 400";
  // The legacy moves come with a NULL id, so they can carry no teaching note, and with no model
  // view, which Line::text() shows as a dash. The sender is the decision's participant, or else
  // the message's author. Newest decisions come first.
  ORVEL_TRY(auto st, sqlx::query(conn, sql));
  // Remembers the answer per account, so the setting is looked up once for each account rather
  // than for each row.
  std::map<std::int64_t, bool> ai_on;
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) break;
    const std::int64_t account = st.column_int64(7);
    auto on = ai_on.find(account);
    if (on == ai_on.end()) {
      ORVEL_TRY(bool yes, eligibility::ai_on(conn, account));
      on = ai_on.emplace(account, yes).first;
    }
    if (!on->second) continue;
    const std::string subject = st.column_text(3);
    // Mail whose subject or snippet looks like a one-time code is dropped before a line is made
    // from it, so its subject does not enter the input.
    if (extract::otp::has_trigger(subject, st.column_text(4))) continue;
    Line l;
    l.sender = st.column_text(0);
    l.domain = st.column_text(1);
    // An empty list id counts as none. Others are normalised, so that lines, placements and list
    // keys can be compared by plain equality.
    if (auto list = sqlx::opt_text(st, 2); list && !list->empty()) {
      l.list_id = rules::list_id_norm(*list);
    }
    l.subject = db::short_text(subject, 60);
    l.model_view = sqlx::opt_text(st, 5);
    l.owner_view = st.column_text(6);
    l.account_id = account;
    l.message_id = st.column_int64(8);
    l.review = st.column_text(9) == "review";
    if (auto by = placed_by(sqlx::opt_text(st, 10)); !by.empty()) l.placed_by = by;
    l.comment = sqlx::opt_text(st, 11);
    l.display_name = st.column_text(12);
    l.written_to = st.column_int64(13) != 0;
    l.vip = st.column_int64(14) != 0;
    ORVEL_TRY(l.role, role_of(conn, l.message_id));
    // Gets the full subject, not the shortened l.subject.
    l.kind = kind_at(st, 15, subject);
    in.lines.push_back(std::move(l));
    if (in.lines.size() >= kMaxLines) break;
  }

  return {};
}

// Other recent mail of the decided senders and lists, each message once, with where it went.
Result<void> read_recent_mail(const store::Connection& conn, const std::string& ids, Input& in) {
  // Needs in.lines to be filled already, since the decided senders and lists are what is searched
  // for. Sets keep a sender with many decisions from being queried more than once.
  std::set<std::string> senders;
  std::set<std::string> lists;
  for (const auto& l : in.lines) {
    senders.insert(l.sender);
    if (l.list_id) lists.insert(*l.list_id);
  }
  // Shared by all queries below, so a message found both by its sender and by its list is stored
  // only once.
  std::set<std::int64_t> placed;
  // Ends in an open AND that each query completes with its own condition. Urgent mail is reported
  // as "urgent" whatever its category, and unclassified mail gets an empty view.
  const std::string base =
      "SELECT m.id, p.value_norm, COALESCE(p.registrable_domain, p.domain, ''), m.list_id, "
      "COALESCE(p.display_name_seen, ''), COALESCE(m.subject, ''), CASE WHEN c.urgent <> 0 "
      "THEN 'urgent' ELSE COALESCE(c.category, '') END, c.decided_by, " +
      std::string(kKindColumns) +
      " FROM v_message m JOIN v_participant p ON p.id = m.from_participant LEFT JOIN "
      "classification c ON c.message_id = m.id WHERE m.is_outgoing = 0 AND m.deleted_at IS "
      "NULL AND m.account_id IN (" +
      ids + ") AND ";
  const auto read_placements = [&](store::Statement& q) -> Result<void> {
    for (;;) {
      ORVEL_TRY(bool row, sqlx::step(q));
      if (!row) return {};
      Placement pl;
      pl.message_id = q.column_int64(0);
      if (!placed.insert(pl.message_id).second) continue;
      pl.sender = q.column_text(1);
      pl.domain = q.column_text(2);
      if (auto list = sqlx::opt_text(q, 3); list && !list->empty()) {
        pl.list_id = rules::list_id_norm(*list);
      }
      pl.display_name = q.column_text(4);
      pl.subject = q.column_text(5);
      pl.view = q.column_text(6);
      if (auto by = placed_by(sqlx::opt_text(q, 7)); !by.empty()) pl.placed_by = by;
      pl.kind = kind_at(q, 8, pl.subject);
      ORVEL_TRY(pl.role, role_of(conn, pl.message_id));
      in.placements.push_back(std::move(pl));
    }
  };
  for (const auto& s : senders) {
    ORVEL_TRY(auto q, sqlx::query(conn,
                                  base + "p.value_norm = ?1 ORDER BY m.sent_at DESC LIMIT " +
                                      std::to_string(kPlacementsPer),
                                  s));
    ORVEL_TRY_VOID(read_placements(q));
  }
  // The column is not normalised, so the id is searched for inside the lower-cased header. A
  // longer id that contains this one is found too, but profile() compares whole ids and does not
  // count it here.
  for (const auto& list : lists) {
    ORVEL_TRY(auto q, sqlx::query(conn,
                                  base +
                                      "instr(lower(m.list_id), ?1) > 0 ORDER BY m.sent_at "
                                      "DESC LIMIT " +
                                      std::to_string(kPlacementsPer),
                                  list));
    ORVEL_TRY_VOID(read_placements(q));
  }

  return {};
}

}  // namespace

Result<Input> gather(const store::Connection& conn, const Group& group, const DecisionStats& stats,
                     bool force) {
  Input in;
  in.group = group;
  in.stats = stats;
  in.forced = force;
  // The ids are integers, so they can be joined into the SQL text. An empty group becomes IN
  // (NULL), which matches no row, where an empty string would stand for no valid value.
  std::string ids;
  for (auto a : group.accounts) ids += (ids.empty() ? "" : ",") + std::to_string(a);
  if (ids.empty()) ids = "NULL";
  // Must come before read_recent_mail, which takes its senders and lists from these lines.
  ORVEL_TRY_VOID(read_decisions(conn, ids, in));
  ORVEL_TRY_VOID(read_recent_mail(conn, ids, in));
  for (const auto& key : category_keys())
    in.views.emplace_back(key, senders::view_label(conn, key));
  ORVEL_TRY(auto custom, sqlx::query(conn,
                                     "SELECT id, name FROM v_view_def WHERE kind IN ('prompt', "
                                     "'rule') ORDER BY ord, id"));
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(custom));
    if (!row) break;
    // The "v:" prefix sets custom views apart from the built-in keys: id 7 becomes "v:7".
    in.views.emplace_back("v:" + std::to_string(custom.column_int64(0)), custom.column_text(1));
  }
  // Copied once into the input, so a language change during the run does not affect it.
  in.ui_language = ui_language();
  in.notes = current_notes(conn, group);
  ORVEL_TRY(auto rules, rules::enabled(conn));
  for (const auto& r : rules) {
    if (r.kind != RuleKind::kSender && r.kind != RuleKind::kDomain && r.kind != RuleKind::kListId) {
      continue;
    }
    // A rule without an account list applies everywhere and is kept. One with a list is kept when
    // at least one of its accounts belongs to the group.
    if (r.account_ids && std::ranges::none_of(*r.account_ids, [&](std::int64_t a) {
          return std::ranges::find(group.accounts, a) != group.accounts.end();
        })) {
      continue;
    }
    // Grouped by the view the rule routes to, which gives the current sender list of each view.
    in.sender_lists[r.route].push_back(r.matcher);
  }
  return in;
}

}  // namespace orvel::triage::learning
