/*
 * Looks for a one-time code in a message and returns a verdict, with the code itself only when one
 * candidate clearly wins. analyse needs a trigger phrase in the subject or the first 300
 * characters of the body, sets aside conference invites that have only weak triggers, and then
 * scans subject and body separately. Each scan takes the matches of code_shape_re, drops those
 * whose surroundings or make-up speak against a code, and scores the rest. The scored candidates
 * are sorted, reduced to distinct codes and judged by the best score and its lead. Texts are
 * indexed in bytes, but distances are counted in characters, because lower-casing can change byte
 * lengths.
 */
#include "orvel/extract/otp.h"
#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_class.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"

#include <algorithm>
#include <set>
#include <utility>

#include "orvel/base/ascii.h"
#include "otp_words.h"
#include "pattern.h"
#include "unicode.h"

namespace orvel::extract::otp {
namespace {

#include "otp_lists.inc"

constexpr std::size_t kSourceCap = 16384;  // bytes of a source that are scanned
constexpr std::size_t kBodyHead = 300;     // characters of the body read for triggers
// Applies to each source separately, so subject and body together give at most 128 candidates.
constexpr std::size_t kMaxCandidates = 64;

const PhraseList& trigger_ac() {
  static const PhraseList ac(kTriggerWords, MatchKind::kStandard);
  return ac;
}
const PhraseList& order_ac() {
  static const PhraseList ac(kOrderWords, MatchKind::kStandard);
  return ac;
}
const PhraseList& conference_ac() {
  static const PhraseList ac(kConferenceWords, MatchKind::kStandard);
  return ac;
}

// The phrase matches in either case, but the code must be six to eight ASCII capitals, because the
// (?i:) groups end before it. Only spaces, tabs, a linking verb and a colon or dash may come
// between: "Your code is: ABCDEF" yields ABCDEF.
const Regex& phrase_alpha_re() {
  static const Regex re(
      "(?i:verification code|security code|login code|log-in code|sign-in code|sign in "
      "code|one-time code|one-time password|confirmation code|authentication code|access "
      "code|your code|passcode|verifikacioni kod|kod za verifikaciju|jednokratni kod|kod za "
      "prijavu|sigurnosni kod|vaš kod|vas kod|код подтверждения|одноразовый код|код для "
      "входа|проверочный код|ваш код|код безопасности|верификациони код|код за "
      "верификацију|bestätigungscode|sicherheitscode|einmalcode|verifizierungscode|anmeldecode|"
      "ihr code|code de vérification|code de confirmation|votre code|code d'accès|código de "
      "acceso|codigo de acceso|código de verificación|su código|tu código|código de acesso|seu "
      "código|codice di accesso|codice di verifica|il tuo codice)(?i:[ \\t]+(?:is|ist|est|je|"
      "lautet|это|је|es|é|è))?[ \\t]*[:：—–-]?[ \\t]*([A-Z]{6,8})\\b");
  return re;
}
// The reverse order, code first: "ABCDEF is your login code" yields ABCDEF. Up to two words may
// stand between the possessive and the word for code.
const Regex& alpha_phrase_re() {
  static const Regex re(
      "\\b([A-Z]{6,8})\\s+(?i:is\\s+your|ist\\s+ihr|ist\\s+dein|est\\s+votre|je\\s+vaš|je\\s+"
      "vas|je\\s+tvoj|[—–-]\\s*ваш|это\\s+ваш|es\\s+su|es\\s+tu|è\\s+il\\s+tuo|é\\s+o\\s+seu)"
      "\\s+(?i:(?:[\\p{L}-]+\\s+){0,2}(?:code|kod|код|código|codigo|codice|passcode|password|"
      "bestätigungscode|verifizierungscode|sicherheitscode|einmalcode|anmeldecode))\\b");
  return re;
}
// Expects the text that starts right after a candidate. The ^ allows one space at most before the
// currency or percent sign, as in "1500 eur".
const Regex& currency_after_re() {
  static const Regex re(
      "(?i)^\\s?(?:rsd|din|dinara|eur|euro|usd|gbp|chf|rub|руб|₽|р\\.|дин|kn|kr|€|\\$|"
      "£|"
      "%"
      "|"
      "evra|"
      "долл|eur\\b)");
  return re;
}
const Regex& currency_before_re() {
  static const Regex re(
      "(?i)(?:\\b(?:rsd|din|dinara|eur|euro|usd|gbp|chf|rub|руб|дин|kn|kr|evra)\\.?|[€$"
      "£₽]"
      ")"
      "\\s?"
      "$");
  return re;
}
// Expects the line up to a candidate and recognises a house number before a postcode: in "Long
// Street 12, 11000" the text before 11000 ends in a word, a short number and a comma.
const Regex& street_number_re() {
  static const Regex re("\\p{L}[\\p{L}.]*\\s+\\d{1,4}[A-Za-z]?,\\s*$");
  return re;
}
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }

template <std::size_t N>
bool among(const std::string_view (&list)[N], std::string_view s) {
  return std::find(std::begin(list), std::end(list), s) != std::end(list);
}

std::string_view cut(std::string_view s, std::size_t bytes) {
  return s.substr(0, uni::floor_boundary(s, bytes));
}

std::optional<char32_t> char_before(std::string_view s, std::size_t i) {
  if (i == 0) return std::nullopt;
  return base::decode_utf8_before(s, i).cp;
}
std::optional<char32_t> char_at(std::string_view s, std::size_t i) {
  if (i >= s.size()) return std::nullopt;
  return base::decode_utf8_lossy(s, i).cp;
}

// The automaton finds phrases inside longer words too, so each match is checked against the text
// around it. Both arguments must refer to the same lowered text.
bool trigger_valid(std::string_view lowered, const AcMatch& m) {
  const auto phrase = trigger_ac().entry(m.pattern);
  const auto after = char_at(lowered, m.end);
  const auto rest = base::trim_unicode_space_start(lowered.substr(m.end));
  constexpr std::string_view kCodeWords[] = {"code",   "codi", "código", "codigo",
                                             "codice", "kod",  "код"};
  constexpr std::string_view kNotCodes[] = {"postal",  "zip",        "client",      "de client",
                                            "cliente", "de cliente", "del cliente", "do cliente",
                                            "fiscal",  "kunden"};
  if (std::any_of(std::begin(kCodeWords), std::end(kCodeWords),
                  [&](auto w) { return phrase.ends_with(w); })) {
    // A phrase ending in a word for code must end there in the text as well: "code" inside "codes"
    // is no trigger. The words that follow are checked next, which drops "code postal" and "codice
    // fiscale".
    if (after && base::is_unicode_alphanumeric(*after)) return false;
    if (std::any_of(std::begin(kNotCodes), std::end(kNotCodes),
                    [&](auto w) { return rest.starts_with(w); }))
      return false;
  }
  if (phrase == "otp" && (rest.starts_with("bank") || rest.starts_with("банк"))) return false;
  // Longer phrases count even inside a word; those of up to four characters need a boundary on
  // both sides, so "otp" in "hotplate" is dropped. The length is in characters because a Cyrillic
  // letter takes two bytes.
  if (base::utf8_char_count(phrase) > 4) return true;
  const auto before = char_before(lowered, m.start);
  return !(before && base::is_unicode_alphanumeric(*before)) &&
         !(after && base::is_unicode_alphanumeric(*after));
}

// Character offsets of the valid trigger matches (or only the strong ones) in lowered text.
std::vector<std::size_t> trigger_positions(std::string_view lowered, bool strong_only = false) {
  std::vector<std::size_t> out;
  for (const auto& m : trigger_ac().find_all(lowered)) {
    if (!trigger_valid(lowered, m)) continue;
    if (strong_only && among(kWeakTriggerWords, trigger_ac().entry(m.pattern))) continue;
    // Counted in characters of the lowered text, to be compared with the character position of a
    // candidate in the original text.
    out.push_back(base::utf8_char_count(lowered.substr(0, m.start)));
  }
  return out;
}

std::string body_head(std::string_view body) {
  return base::unicode_lower(body.substr(0, base::utf8_prefix_length(body, kBodyHead)),
                             base::IllFormedUtf8::kReplace);
}

}  // namespace

// The grouped and hyphenated forms come first in the alternation, so "1234-5678" is one match and
// not two. The last form also matches ordinary words of six to eight letters; normalised drops
// those unless a code phrase introduced them.
const Regex& code_shape_re() {
  static const Regex re(
      "(?:G-)?\\b(?:\\d{3,4}[ \\-]\\d{3,4}|[A-Z0-9]{3,5}-[A-Z0-9]{3,5}|\\d{4,8}|[A-Za-z0-9]{6,"
      "8})\\b");
  return re;
}
bool has_trigger(std::string_view subject, std::string_view body) {
  return !trigger_positions(base::unicode_lower(subject, base::IllFormedUtf8::kReplace)).empty() ||
         !trigger_positions(body_head(body)).empty();
}

// Reads the body up to kSourceCap bytes, much further than the trigger check does. A hit does not
// settle the verdict: analyse also requires that no strong trigger is present.
bool is_conference_invite(std::string_view subject, std::string_view body) {
  return conference_ac().contains_any(
             base::unicode_lower(subject, base::IllFormedUtf8::kReplace)) ||
         conference_ac().contains_any(
             base::unicode_lower(cut(body, kSourceCap), base::IllFormedUtf8::kReplace));
}

namespace {

struct Candidate {
  OtpCode code;
  // Set when an order word starts within 40 characters of the code; analyse reports it for the
  // best candidate only.
  bool near_order = false;
};

// The letter-only codes that a code phrase introduces, as (byte offset, text).
std::set<std::pair<std::size_t, std::string>> letter_codes(std::string_view t) {
  // The offset is part of the key, so a capitalised word counts as a code only at the place where
  // a phrase introduced it, not wherever it occurs again.
  std::set<std::pair<std::size_t, std::string>> out;
  for (const auto& m : alpha_phrase_re().find_all(t)) {
    const auto g = m.text(t, 1);
    if (!among(kAlphaStopWords, g)) out.emplace(m.groups[1].start, g);
  }
  for (const auto& m : phrase_alpha_re().find_all(t)) {
    const auto g = m.text(t, 1);
    // A phrase in capitals would otherwise turn the next capitalised word into a code.
    const auto lead = t.substr(m.start(), m.groups[1].start - m.start());
    bool has_lower = false;
    for (std::size_t i = 0; i < lead.size();) {
      const auto d = base::decode_utf8_lossy(lead, i);
      has_lower = has_lower || base::is_unicode_lowercase(d.cp);
      i += d.length;
    }
    const auto line_end = t.find('\n', m.groups[1].end);
    // Without a line feed, line_end is npos and the subtraction gives a huge length, which substr
    // clamps to the end of the text.
    const auto rest =
        base::trim_unicode_space_start(t.substr(m.groups[1].end, line_end - m.groups[1].end));
    constexpr std::string_view kEnds[] = {";", ",", ".", "!", ")", "(", "–", "—"};
    // The code must close the line or be followed by punctuation. "Your code EXPIRED yesterday"
    // matches the pattern, but the rest, "yesterday", rules it out.
    const bool ends_ok = rest.empty() || std::any_of(std::begin(kEnds), std::end(kEnds),
                                                     [&](auto e) { return rest.starts_with(e); });
    if (has_lower && ends_ok && !among(kAlphaStopWords, g)) out.emplace(m.groups[1].start, g);
  }
  return out;
}

// Whether the code at [s, e) stands alone on its line or after a colon ending the line's text.
bool line_value(std::string_view t, std::size_t s, std::size_t e) {
  // At offset 0 there is nothing before the code to search, and s - 1 would wrap around.
  const auto nl = s == 0 ? std::string_view::npos : t.rfind('\n', s - 1);
  const std::size_t from = nl == std::string_view::npos ? 0 : nl + 1;
  const auto to = std::min(t.find('\n', e), t.size());
  const auto line = base::trim_unicode_space(t.substr(from, to - from));
  const auto c = t.substr(s, e - s);
  if (line == c) return true;
  // The code must be the last thing on the trimmed line: "Code: 123456" passes, while "Code:
  // 123456." and "Use 123456" do not.
  if (!line.ends_with(c)) return false;
  const auto head = line.substr(0, line.size() - c.size());
  return head.ends_with(": ") || head.ends_with(":");
}

// Takes the bounds of the whole match, including a "G-" prefix; with the prefix cut off, its
// hyphen would count as a bad neighbour and reject the code.
bool rejected_by_neighbours(std::string_view t, std::size_t ms, std::size_t me) {
  constexpr std::u32string_view kBadBefore = U"#$%+,-./_£€№";
  constexpr std::u32string_view kBadAfter = U"#$%+-/:_£€";
  // Compared as decoded characters, because signs such as € and № take several bytes in UTF-8.
  if (const auto b = char_before(t, ms)) {
    if (kBadBefore.find(*b) != std::u32string_view::npos || base::is_unicode_alphanumeric(*b))
      return true;
    // A colon is fine after a label, as in "Code:1234", but not after a digit, as in "10:3045".
    if (*b == ':' && ms >= 2 && is_digit(static_cast<unsigned char>(t[ms - 2]))) return true;
  }
  if (const auto a = char_at(t, me)) {
    if (kBadAfter.find(*a) != std::u32string_view::npos || base::is_unicode_alphanumeric(*a))
      return true;
    // A comma or full stop may end a sentence, so it rejects only when something other than a
    // space follows: "1234.50" is dropped, "123456. Do" is kept.
    if ((*a == ',' || *a == '.') && me + 1 < t.size() &&
        !base::is_unicode_space(base::decode_utf8_lossy(t, me + 1).cp))
      return true;
  }
  // Part of a longer number written in groups.
  if (ms > 0 && t[ms - 1] == ' ') {
    // Skips back over spaces and hyphens to the previous group: in "064 - 1234567" it reaches the
    // 4, so 1234567 is rejected. The block after this one does the same forwards.
    std::size_t i = ms;
    while (i > 0 && (t[i - 1] == ' ' || t[i - 1] == '-')) --i;
    if (i > 0 && is_digit(static_cast<unsigned char>(t[i - 1]))) return true;
  }
  if (me < t.size() && t[me] == ' ') {
    std::size_t i = me;
    while (i < t.size() && (t[i] == ' ' || t[i] == '-')) ++i;
    if (i < t.size() && is_digit(static_cast<unsigned char>(t[i]))) return true;
  }
  // A telephone area code in parentheses just before.
  std::size_t i = ms;
  while (i > 0 && (t[i - 1] == ' ' || t[i - 1] == '-')) --i;
  if (i > 0 && t[i - 1] == ')') {
    const auto open = t.rfind('(', i - 1);
    const std::size_t from = open == std::string_view::npos ? 0 : open + 1;
    auto area = t.substr(from, i - 1 - from);
    // Up to six bytes between the parentheses, digits after an optional plus, count as an area
    // code: "(011) 5551234" is rejected, "(new) 5551234" is not.
    if (!area.empty() && area.size() <= 6) {
      while (!area.empty() && area.front() == '+') area.remove_prefix(1);
      if (std::all_of(area.begin(), area.end(), [](char c) { return is_digit(c); })) return true;
    }
  }
  return false;
}

bool rejected_by_money_or_address(std::string_view t, std::size_t ms, std::size_t me,
                                  std::string_view c) {
  if (currency_after_re().search(t.substr(me))) return true;
  // The house-number test is limited to fewer than six digits, so a six-digit code after an
  // address-like text is not lost to it.
  if (c.size() < 6 && std::all_of(c.begin(), c.end(), [](char ch) { return is_digit(ch); })) {
    const auto nl = ms == 0 ? std::string_view::npos : t.rfind('\n', ms - 1);
    const std::size_t from = nl == std::string_view::npos ? 0 : nl + 1;
    if (street_number_re().search(t.substr(from, ms - from))) return true;
  }
  // The pattern is anchored only at its end, so a window of about 12 bytes before the match is
  // enough and spares a search through the whole text before each candidate.
  const std::size_t w = ms >= 12 ? uni::floor_boundary(t, ms - 12) : 0;
  return currency_before_re().search(t.substr(w, ms - w));
}

// The normalised code when the code text has an acceptable make-up.
std::optional<std::string> normalised(
    std::string_view t, std::size_t cs, std::size_t me,
    const std::set<std::pair<std::size_t, std::string>>& letters) {
  // Starts at cs, after a "G-" prefix, while the separators inside stay in c for the checks on its
  // parts. n keeps only ASCII letters and digits, so "123-456" becomes 123456.
  const auto c = t.substr(cs, me - cs);
  std::string n;
  for (char ch : c)
    if (base::ascii_is_alnum(ch)) n += ch;
  const auto digits = static_cast<std::size_t>(
      std::count_if(n.begin(), n.end(), [](char ch) { return is_digit(ch); }));
  const bool dashed = c.find('-') != std::string_view::npos;
  // Applies pred to each part between hyphens and stops at the first that fails.
  auto parts_ok = [&](auto pred) {
    std::size_t from = 0;
    for (;;) {
      const auto dash = c.find('-', from);
      if (!pred(c.substr(from, dash - from))) return false;
      if (dash == std::string_view::npos) return true;
      from = dash + 1;
    }
  };
  // Without a digit the text could be a plain word, so it must be in letters with the same offset.
  // That set has to come from the same t, or the offsets mean nothing.
  if (digits == 0 && !letters.contains({cs, n})) return std::nullopt;
  // One digit is weak evidence: "ABCDE1" is accepted only alone on its line or after a colon that
  // introduces it.
  if (digits == 1 && n.size() > 1 && (n.size() < 6 || !line_value(t, cs, me))) return std::nullopt;
  if (digits == n.size()) {
    // Four digits starting with 19 or 20 read as a year, so 2024 is dropped; 202456 is not
    // affected.
    if (n.size() == 4 && (n.starts_with("19") || n.starts_with("20"))) return std::nullopt;
    // Digits on both sides of a hyphen may come in parts of up to four: "1234-5678" passes,
    // "12345-678" does not.
    if (dashed && !parts_ok([](std::string_view p) { return p.size() <= 4; })) return std::nullopt;
  } else if (dashed && !parts_ok([](std::string_view p) {
               // In a mixed code each part needs both a letter and a digit: "A1B-2CD" passes,
               // while "ABC-123", which looks like a reference or model number, does not.
               return std::any_of(p.begin(), p.end(), [](char ch) { return is_digit(ch); }) &&
                      std::any_of(p.begin(), p.end(),
                                  [](char ch) { return base::ascii_is_alpha(ch); });
             })) {
    return std::nullopt;
  }
  // The separator is not counted. A hyphenated code may reach ten characters, two parts of five;
  // others stop at eight.
  if (n.size() < 4 || n.size() > (dashed ? 10U : 8U)) return std::nullopt;
  return n;
}

std::size_t distance(std::size_t a, std::size_t b) { return a > b ? a - b : b - a; }

void scan_source(std::string_view text, OtpSource source, const OtpInput& input,
                 std::vector<Candidate>& out) {
  const auto t = cut(text, kSourceCap);
  const auto lowered = base::unicode_lower(t, base::IllFormedUtf8::kReplace);
  // Works on the original text, since the patterns depend on capitals, which lowered no longer
  // has.
  const auto letters = letter_codes(t);
  const auto triggers = trigger_positions(lowered);
  std::vector<std::size_t> orders;
  for (const auto& m : order_ac().find_all(lowered))
    orders.push_back(base::utf8_char_count(std::string_view(lowered).substr(0, m.start)));
  std::size_t kept = 0;
  for (const auto& m : code_shape_re().find_all(t)) {
    const std::size_t ms = m.start();
    const std::size_t me = m.end();
    // cs marks the code itself and ms the whole match. Neighbour checks use ms; position, make-up
    // and the reported start use cs.
    const std::size_t cs = me - ms > 1 && t.substr(ms).starts_with("G-") ? ms + 2 : ms;
    const auto c = t.substr(cs, me - cs);
    if (rejected_by_neighbours(t, ms, me) || rejected_by_money_or_address(t, ms, me, c)) continue;
    auto n = normalised(t, cs, me, letters);
    if (!n) continue;
    // Only matches that passed the filters count, so a long text full of ordinary words does not
    // use up the limit.
    if (++kept > kMaxCandidates) break;
    const std::size_t p = base::utf8_char_count(t.substr(0, cs));
    // Stays at npos when this source has no trigger, which leads to the lowest base score, 10.
    // That happens when only the other source triggered the analysis.
    std::size_t nearest = std::string_view::npos;
    for (auto tp : triggers) nearest = std::min(nearest, distance(tp, p));
    int score = nearest <= 80 ? 35 : nearest <= 200 ? 20 : 10;
    if (source == OtpSource::kSubject && !triggers.empty()) score += 20;
    // Emphasised text may hold the code as written or without separators: for "123-456" both
    // "123-456" and "123456" earn the bonus.
    const auto whole = base::trim_unicode_space(t.substr(ms, me - ms));
    if (std::any_of(input.emphasized.begin(), input.emphasized.end(), [&](const std::string& e) {
          const auto te = base::trim_unicode_space(e);
          return te == whole || te == *n;
        }))
      score += 30;
    if (line_value(t, cs, me)) score += 20;
    const bool near_order = std::any_of(orders.begin(), orders.end(),
                                        [&](std::size_t op) { return distance(op, p) < 41; });
    // Outweighs the best distance score: a digit code beside a trigger and an order word gets 35 +
    // 5 - 40 = 0 and needs emphasis as well as its own line to pass the threshold in the body.
    if (near_order) score -= 40;
    auto all = [&](auto pred) { return std::all_of(n->begin(), n->end(), pred); };
    if (all([](char ch) { return is_digit(ch); })) score += 5;
    if (std::any_of(n->begin(), n->end(), [](char ch) { return ch >= 'a' && ch <= 'z'; }))
      score -= 5;
    // Letter-only codes got this far only because a code phrase introduced them, which the bonus
    // reflects. A mix such as ABC123 gets neither this nor the digit bonus.
    if (all([](char ch) { return ch >= 'A' && ch <= 'Z'; })) score += 20;
    // n is moved from here, so the checks that read it must stay above this line.
    out.push_back({OtpCode{std::move(*n), source, cs, me, score}, near_order});
  }
}

}  // namespace

OtpAnalysis analyse(const OtpInput& input) {
  OtpAnalysis out;
  if (!has_trigger(input.subject, input.body)) return out;
  out.triggered = true;
  // Weak triggers alone do not outweigh the conference words; one strong trigger in the subject or
  // the body head lets the scan go on.
  if (is_conference_invite(input.subject, input.body) &&
      trigger_positions(base::unicode_lower(input.subject, base::IllFormedUtf8::kReplace), true)
          .empty() &&
      trigger_positions(body_head(input.body), true).empty()) {
    out.verdict = OtpVerdict::kConferenceInvite;
    return out;
  }
  std::vector<Candidate> all;
  scan_source(input.subject, OtpSource::kSubject, input, all);
  scan_source(input.body, OtpSource::kBody, input, all);
  // Equal scores are ordered by offset within their own source. If that ties too, the stable sort
  // keeps the subject's candidate first, because the subject is scanned first.
  std::stable_sort(all.begin(), all.end(), [](const Candidate& a, const Candidate& b) {
    if (a.code.score != b.code.score) return a.code.score > b.code.score;
    return a.code.start < b.code.start;
  });
  std::vector<Candidate> distinct;
  for (auto& c : all) {
    // The list is already sorted, so the copy that stays is the best-scored one. Without this
    // step, a code repeated in subject and body would compete with itself and come out as
    // ambiguous.
    if (std::none_of(distinct.begin(), distinct.end(),
                     [&](const Candidate& d) { return d.code.code == c.code.code; }))
      distinct.push_back(std::move(c));
  }
  out.candidates = distinct.size();
  if (distinct.empty()) {
    out.verdict = OtpVerdict::kNoCandidates;
    return out;
  }
  const auto& best = distinct.front();
  out.near_order_words = best.near_order;
  // A body code of digits 100 characters from the trigger gets 20 + 5 = 25 and fails; on its own
  // line it gets 45 and passes.
  if (best.code.score <= 29) {
    out.verdict = OtpVerdict::kLowScore;
  } else if (distinct.size() >= 2 && best.code.score - distinct[1].code.score < 15) {
    out.verdict = OtpVerdict::kAmbiguous;
  } else {
    out.verdict = OtpVerdict::kFound;
    out.code = best.code;
  }
  return out;
}

}  // namespace orvel::extract::otp
