#include "orvel/extract/commitments.h"
#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_class.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"

#include <algorithm>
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
const Regex& money_re() {
  static const Regex re(
      "(?i)(?:[$€£₽]\\s?\\d[\\d\\s.,']*\\d|[$€£₽]\\s?\\d|\\b\\d[\\d\\s.,']*(?:\\s?(?:k|m|"
      "тыс\\."
      "?|"
      "млн|hiljad[ae]|хиљад[ае]))?\\s?(?:eur(?:o|os)?|usd|rsd|rub|gbp|chf|din(?:ara?)?|дин(?:ара?)"
      "?|руб(?:\\.|л[ейяь]*)?|р\\.|долл\\w*|dollars?|euros?|евро|evra)\\b|\\b\\d[\\d\\s.,']*(?:\\s"
      "?(?:k|m|тыс\\.?|млн))?\\s?(?:р\\.|[€$£₽]))");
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

// Pieces between white space, stripped of surrounding non-word characters, lower-cased.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && base::is_unicode_space(base::decode_utf8_lossy(text, i).cp))
      i += base::decode_utf8_lossy(text, i).length;
    std::size_t e = i;
    while (e < text.size() && !base::is_unicode_space(base::decode_utf8_lossy(text, e).cp))
      e += base::decode_utf8_lossy(text, e).length;
    auto piece = text.substr(i, e - i);
    while (!piece.empty() && !word_char(base::decode_utf8_lossy(piece, 0).cp))
      piece.remove_prefix(base::decode_utf8_lossy(piece, 0).length);
    while (!piece.empty()) {
      const base::Utf8Char last = base::decode_utf8_before(piece, piece.size());
      if (word_char(last.cp)) break;
      piece.remove_suffix(last.length);
    }
    if (!piece.empty()) out.push_back(base::unicode_lower(piece, base::IllFormedUtf8::kReplace));
    i = e;
  }
  return out;
}

}  // namespace

bool said_of_others(std::string_view text, std::size_t start, std::size_t end) {
  if (start > end || !boundary(text, start) || !boundary(text, end)) return false;
  std::size_t clause = 0;
  for (std::size_t i = 0; i < start;) {
    const auto d = base::decode_utf8_lossy(text, i);
    if (kClauseDelimiters.find(d.cp) != std::u32string_view::npos) clause = i + d.length;
    i += d.length;
  }
  for (const auto& w : words(text.substr(clause, end - clause))) {
    if (among(kFillers, w)) continue;
    return !among(kOwnWords, w);
  }
  return false;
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
  std::vector<Commitment> out;
  for (const auto& [re, kind] : kPatterns) {
    for (const auto& m : re->find_all(text)) {
      const auto whole = m.text(text);
      const auto trimmed = base::trim_unicode_space(whole);
      if (trimmed.empty()) continue;
      const std::size_t a = m.start() + static_cast<std::size_t>(trimmed.data() - whole.data());
      const std::size_t b = a + trimmed.size();
      if (std::any_of(out.begin(), out.end(),
                      [&](const Commitment& c) { return c.start < b && a < c.end; }))
        continue;
      if (kind == Kind::kAgreement) {
        const auto low = base::unicode_lower(trimmed, base::IllFormedUtf8::kReplace);
        if ((low == "deal" || low == "agreed") && said_of_others(text, a, b)) continue;
      }
      out.push_back({a, b, kind});
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Commitment& x, const Commitment& y) { return x.start < y.start; });
  return out;
}

}  // namespace orvel::extract::commitments
