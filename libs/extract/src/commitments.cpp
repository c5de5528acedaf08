#include "orvel/extract/commitments.h"
#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_class.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "pattern.h"
#include "unicode.h"

namespace orvel::extract::commitments {
namespace {

constexpr std::string_view kMonths =
    "(?:jan(?:uary)?|feb(?:ruary)?|mar(?:ch)?|apr(?:il)?|may|jun(?:e)?|jul(?:y)?|aug(?:ust)?|sep(?"
    ":t(?:ember)?)?|oct(?:ober)?|nov(?:ember)?|dec(?:ember)?|январ[яь]|феврал[яь]|марта?|апрел[яь]"
    "|ма[яй]|июн[яь]|июл[яь]|августа?|сентябр[яь]|октябр[яь]|ноябр[яь]|декабр[яь]|januar[a]?|"
    "februar[a]?|mart[a]?|april[a]?|maj[a]?|jun[a]?|jul[a]?|avgust[a]?|septemb(?:a)?r[a]?|oktob(?"
    ":a)?r[a]?|novemb(?:a)?r[a]?|decemb(?:a)?r[a]?|јануар[а]?|фебруар[а]?|март[а]?|април[а]?|мај["
    "а]?|јун[а]?|јул[а]?|август[а]?|септемб(?:а)?р[а]?|октоб(?:а)?р[а]?|новемб(?:а)?р[а]?|децемб(?"
    ":а)?р[а]?|jänner|januar|februar|märz|april|mai|juni|juli|august|september|oktober|november|"
    "dezember)";
constexpr std::string_view kWeekdays =
    "(?:monday|tuesday|wednesday|thursday|friday|saturday|sunday|понедельник[а]?|вторник[а]?|сред["
    "уаы]|четверг[а]?|пятниц[уаы]|суббот[уаы]|воскресень[яеи]|ponedelja?k[a]?|utorak|utorka|sred["
    "ua]|četvrt(?:ak|ka)|petak|petka|subot[ua]|nedelj[ua]|понедељак|уторак|сред[уа]|четвртак|петак"
    "|субот[уа]|недељ[уа]|montag|dienstag|mittwoch|donnerstag|freitag|samstag|sonntag)";

const Regex& agreement_re() {
  static const Regex re(
      "(?i)\\b(?:i\\s+(?:agree|accept|confirm)|we\\s+(?:agree|accept|confirm)|(?:it'?s\\s+a\\s+)?"
      "deal\\b|agreed\\b|sounds\\s+good,?\\s+let'?s|we\\s+can\\s+do\\s+(?:it|that)|i\\s+can\\s+do"
      "\\s+(?:it|that)|(?:i|we)(?:['’]?ll|\\s+will|\\s+shall)\\s+(?:send|deliver|pay|do|have|"
      "transfer|sign|bring|finish|provide|book|be\\s+there)|i\\s+promise|count\\s+me\\s+in|"
      "согласен|согласна|согласны|договорились|подтверждаю|принимаем|принимаю|сделаю|пришлю|оплачу|"
      "отправлю|беремся|берёмся|по\\s+рукам|slažem\\s+se|slazem\\s+se|dogovoreno|dogovorili\\s+"
      "smo|potvrđujem|potvrdjujem|prihvatam|uradiću|uradicu|poslaću|poslacu|platiću|platicu|"
      "слажем\\s+се|договорено|потврђујем|прихватам|урадићу|послаћу|платићу|einverstanden|"
      "abgemacht|ich\\s+bestätige|wir\\s+bestätigen|ich\\s+schicke|ich\\s+sende|machen\\s+wir|"
      "geht\\s+klar)");
  return re;
}
const Regex& meeting_re() {
  static const Regex re(
      "(?i)\\b(?:let'?s\\s+meet|meet\\s+(?:you|on|at|up)|(?:schedule|book|set\\s+up)\\s+(?:a\\s+)"
      "?(?:call|meeting)|let'?s\\s+(?:have\\s+a\\s+)?call|call\\s+(?:you\\s+)?(?:at|on|tomorrow)|"
      "see\\s+you\\s+(?:on|at|tomorrow|next)|встретимся|давай(?:те)?\\s+встретимся|созвонимся|"
      "созвон|встреч[ауи]\\s+(?:в|на|завтра)|позвоню|vidimo\\s+se|nađimo\\s+se|nadjimo\\s+se|"
      "čujemo\\s+se|cujemo\\s+se|sastanak|видимо\\s+се|нађимо\\s+се|чујемо\\s+се|састанак|"
      "treffen\\s+wir\\s+uns|lass\\s+uns\\s+treffen|termin\\s+(?:am|um)|ich\\s+rufe\\s+(?:dich|"
      "sie)\\s+an)");
  return re;
}
// The number run of an amount before its unit is possessive: every unit starts with a letter or a
// currency sign, which the run can never match, so giving characters back never finds another
// match; over a very long run it would only use up the matcher's work limit, which ends the
// whole search with no answer. A sign-first amount's run ends at its last digit: written as
// separators-then-digit steps, each possessive, it ends there without giving anything back.
const Regex& money_re() {
  static const Regex re(
      // A sign-first amount, a lone sign and digit, then a number before its unit or sign.
      "(?i)(?:[$€£₽]\\s?\\d(?:[\\s.,']*+\\d)++|"
      "[$€£₽]\\s?\\d|"
      "\\b\\d[\\d\\s.,']*+(?:\\s?(?:k|m|тыс\\.?|млн|hiljad[ae]|хиљад[ае]))?\\s?"
      "(?:eur(?:o|os)?|usd|rsd|rub|gbp|chf|din(?:ara?)?|дин(?:ара?)?|руб(?:\\.|л[ейяь]*)?|р\\.|"
      "долл\\w*|dollars?|euros?|евро|evra)\\b|"
      "\\b\\d[\\d\\s.,']*+(?:\\s?(?:k|m|тыс\\.?|млн))?\\s?(?:р\\.|[€$£₽]))");
  return re;
}
const Regex& date_re() {
  static const Regex re(
      std::string("(?i)\\b(?:\\d{1,2}[./]\\d{1,2}(?:[./]\\d{2,4})?\\.?|\\d{4}-\\d{2}-\\d{2}|\\d{1,"
                  "2}\\.?\\s+") +
      std::string(kMonths) + "\\b(?:\\s+\\d{4})?|" + std::string(kMonths) +
      "\\s+\\d{1,2}(?:st|nd|rd|th)?(?:,?\\s+\\d{4})?|(?:by|until|till|before|on|next|this|до|к|в|"
      "во|на|следующ\\w+|do|u|na|sledeć\\w+|bis|am|nächste\\w*)\\s+" +
      std::string(kWeekdays) + "|" + std::string(kWeekdays) +
      "|tomorrow|tonight|today|next\\s+week|end\\s+of\\s+(?:the\\s+)?(?:day|week|month)|eod|eow|"
      "завтра|послезавтра|сегодня|на\\s+следующей\\s+неделе|до\\s+конца\\s+(?:дня|недели|месяца)|"
      "sutra|prekosutra|danas|sledeće\\s+nedelje|до\\s+краја\\s+(?:дана|недеље|месеца)|сутра|"
      "прекосутра|данас|morgen|übermorgen|heute|nächste\\s+woche|bis\\s+ende\\s+der\\s+woche|(?:"
      "at|в|u|um|у)\\s+\\d{1,2}(?::\\d{2})?\\s*(?:am|pm|h|ч|uhr)?\\b|\\d{1,2}:\\d{2}\\s*(?:am|pm)?"
      "|\\d{1,2}\\s*(?:am|pm)\\b)");
  return re;
}

constexpr std::u32string_view kClauseDelimiters = U"\n!\"(,.:;?\u2013\u2014\u00AB";
constexpr std::string_view kFillers[] = {"so", "hi", "and", "but", "now", "also", "well", "hello"};
constexpr std::string_view kOwnWords[] = {
    "i",       "we",   "i'm",    "i've",  "i'll", "i'd",   "we're", "we've", "we'll",
    "we'd",    "i’m",  "i’ve",   "i’ll",  "i’d",  "we’re", "we’ve", "we’ll", "we’d",
    "me",      "us",   "yes",    "ok",    "okay", "sure",  "fine",  "great", "good",
    "perfect", "then", "agreed", "agree", "deal", "it's",  "it’s"};
constexpr std::string_view kAgreementWords[] = {"agreed",    "agrees",   "accepted", "accepts",
                                                "confirmed", "confirms", "deal"};

template <std::size_t N>
bool among(const std::string_view (&list)[N], std::string_view s) {
  return std::find(std::begin(list), std::end(list), s) != std::end(list);
}

bool boundary(std::string_view s, std::size_t i) {
  return i == s.size() || (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80);
}

bool word_char(char32_t c) {
  return base::is_unicode_alphanumeric(c) || c == '\'' || c == U'\u2019';
}

// The word of one piece between white space: surrounding non-word characters stripped,
// lower-cased; empty when nothing is left.
std::string word_of(std::string_view piece) {
  while (!piece.empty() && !word_char(base::decode_utf8_lossy(piece, 0).cp))
    piece.remove_prefix(base::decode_utf8_lossy(piece, 0).length);
  while (!piece.empty()) {
    const base::Utf8Char last = base::decode_utf8_before(piece, piece.size());
    if (word_char(last.cp)) break;
    piece.remove_suffix(last.length);
  }
  return piece.empty() ? std::string() : base::unicode_lower(piece, base::IllFormedUtf8::kReplace);
}

bool space_at(std::string_view s, std::size_t i) {
  return base::is_unicode_space(base::decode_utf8_lossy(s, i).cp);
}

// Who speaks in the clause of each span, for spans asked in ascending order. The clause
// start and the words already passed over are kept between questions, so a long run of
// matches in one clause (hostile mail: "deal deal deal ...") costs one pass, not one per match.
class ClauseReader {
 public:
  explicit ClauseReader(std::string_view text) : text_(text) {}

  bool said_of_others(std::size_t start, std::size_t end) {
    while (scanned_ < start) {
      const auto d = base::decode_utf8_lossy(text_, scanned_);
      if (kClauseDelimiters.find(d.cp) != std::u32string_view::npos) {
        clause_ = scanned_ + d.length;
        resume_ = clause_;
        decided_.reset();
      }
      scanned_ += d.length;
    }
    if (decided_) return *decided_;
    std::size_t i = resume_;
    while (i < end) {
      while (i < end && space_at(text_, i)) i += base::decode_utf8_lossy(text_, i).length;
      std::size_t e = i;
      while (e < end && !space_at(text_, e)) e += base::decode_utf8_lossy(text_, e).length;
      if (e == i) break;
      // A piece cut by the span's end may read differently for a later span.
      const bool whole = e < end || e == text_.size() || space_at(text_, e);
      const std::string w = word_of(text_.substr(i, e - i));
      if (!w.empty() && !among(kFillers, w)) {
        const bool others = !among(kOwnWords, w);
        if (whole) decided_ = others;
        return others;
      }
      if (whole) resume_ = e;
      i = e;
    }
    return false;
  }

 private:
  std::string_view text_;
  std::size_t scanned_ = 0;  // delimiters are known up to here
  std::size_t clause_ = 0;
  std::size_t resume_ = 0;  // the words from the clause start up to here are fillers
  std::optional<bool> decided_;
};

}  // namespace

bool said_of_others(std::string_view text, std::size_t start, std::size_t end) {
  if (start > end || !boundary(text, start) || !boundary(text, end)) return false;
  return ClauseReader(text).said_of_others(start, end);
}

bool agreement_of_others(std::string_view text, std::size_t start, std::size_t end) {
  if (start >= end || !boundary(text, start) || !boundary(text, end)) return false;
  const auto lowered =
      base::unicode_lower(text.substr(start, end - start), base::IllFormedUtf8::kReplace);
  std::string_view s = lowered;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t e = i;
    while (e < s.size() && base::is_unicode_alphanumeric(base::decode_utf8_lossy(s, e).cp))
      e += base::decode_utf8_lossy(s, e).length;
    if (e > i && among(kAgreementWords, s.substr(i, e - i)))
      return said_of_others(text, start, end);
    i = e > i ? e : i + base::decode_utf8_lossy(s, i).length;
  }
  return false;
}

std::vector<Commitment> detect(std::string_view text) {
  const std::pair<const Regex*, Kind> kPatterns[] = {{&agreement_re(), Kind::kAgreement},
                                                     {&meeting_re(), Kind::kMeeting},
                                                     {&money_re(), Kind::kMoney},
                                                     {&date_re(), Kind::kDate}};
  // The kept spans never overlap, so ordered by start their ends are ordered too: only the
  // kept span starting last before a match's end can overlap it.
  std::map<std::size_t, Commitment> kept;
  ClauseReader clauses(text);
  for (const auto& [re, kind] : kPatterns) {
    for (const auto& m : re->find_all(text)) {
      const auto whole = m.text(text);
      const auto trimmed = base::trim_unicode_space(whole);
      if (trimmed.empty()) continue;
      const std::size_t a = m.start() + static_cast<std::size_t>(trimmed.data() - whole.data());
      const std::size_t b = a + trimmed.size();
      if (auto after = kept.lower_bound(b);
          after != kept.begin() && std::prev(after)->second.end > a)
        continue;
      if (kind == Kind::kAgreement) {
        const auto low = base::unicode_lower(trimmed, base::IllFormedUtf8::kReplace);
        if ((low == "deal" || low == "agreed") && boundary(text, a) && boundary(text, b) &&
            clauses.said_of_others(a, b))
          continue;
      }
      kept.emplace(a, Commitment{a, b, kind});
    }
  }
  std::vector<Commitment> out;
  out.reserve(kept.size());
  for (auto& [start, c] : kept) out.push_back(c);
  return out;
}

}  // namespace orvel::extract::commitments
