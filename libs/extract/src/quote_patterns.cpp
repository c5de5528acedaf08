#include "orvel/extract/quote_patterns.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"

#include <algorithm>
#include <string>

#include "pattern.h"
#include "unicode.h"

namespace orvel::extract::quote::patterns {
namespace {

constexpr std::size_t kMaxWindow = 400;      // bytes of a splitter window
constexpr std::size_t kWroteLookBack = 300;  // bytes before a "wrote:" searched for its start

const std::string kOnWords =
    "(?:On|Le|El|Il|Em|W\\s+dniu|Dnia|Op|Am|På|Den|Vào|In\\s+data|Дата|В|Во|Dana|Дана|U|У)";
const std::string kWroteWords =
    "(?:wrote|sent|a\\s+écrit|a\\s+ecrit|écrit|napisał(?:\\(a\\))?|napisała|schreef|verzond|"
    "geschreven|schrieb|escreveu|escribió|ha\\s+scritto|scritto|skrev|kirjoitti|đã\\s+viết|"
    "написал(?:\\s*\\(?-?а\\)?)?|написала|написав|пишет|пише|писал|(?:je|је)\\s+(?:napisao|"
    "napisala|написао|написала)(?:\\s*/\\s*(?:la|ла))?|napisao/la|napisao|napisala|написа|napisa|"
    "напиша|piše|пише|írta)";
const std::string kEnglishMonths = "(?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)[a-z]*\\.?";
const std::string kForwardLabels =
    "Forwarded\\s+message|Пересылаемое\\s+сообщение|Переслано\\s+сообщение|Weitergeleitete\\s+"
    "Nachricht|Prosleđena\\s+poruka|Proslijeđena\\s+poruka|Прослеђена\\s+порука|Message\\s+"
    "transféré|Mensaje\\s+reenviado|Messaggio\\s+inoltrato|Doorgestuurd\\s+bericht";
const std::string kBeginLabels =
    "Begin\\s+forwarded\\s+message|Начало\\s+переадресованного\\s+сообщения|Anfang\\s+der\\s+"
    "weitergeleiteten\\s+Nachricht|Početak\\s+prosleđene\\s+poruke";

#define ORVEL_PATTERN(name, text) \
  const Regex& name() {           \
    static const Regex re(text);  \
    return re;                    \
  }

ORVEL_PATTERN(separator_underscores_re, "^\\s*_{10,}\\s*$")
ORVEL_PATTERN(header_field_re,
              "(?i)^\\s*[*>]?\\s*\\*?(?:From|Van|De|Von|Fra|Från|Da|Od|От|Від|Šalje|Шаље|"
              "Pošiljalac|Date|Sent|Datum|Envoyé|Skickat|Sendt|Gesendet|Enviado|Inviato|"
              "Отправлено|Дата|Послано|Отправлен|Poslato|Poslano|Послато|Subject|Betreff|Objet|"
              "Emne|Ämne|Asunto|Oggetto|Assunto|Тема|Predmet|Предмет|To|An|Til|À|Till|Para|A|Кому|"
              "Komu|Za|Prima|Прима|За|Cc|Kopie|Копия|Kopija|Копија)\\s?\\*?\\s?:\\*?\\s*\\S")
ORVEL_PATTERN(attribution_start_re,
              "(?i)^\\s*(?:-*\\s*" + kOnWords +
                  "\\s|[\\p{L}]{2,5}\\.?,\\s|[\\p{L}]{2,5}\\.?\\s+\\d|\\d{1,4}[./\\-\\s]|\\d{1,2}"
                  "\\.\\s)")
ORVEL_PATTERN(dashed_wrote_re,
              "(?i)^\\s*-{2,}.*\\b(?:wrote|написал|napisao|schrieb)\\b.*-{2,}\\s*$")
ORVEL_PATTERN(on_wrote_re,
              "(?i)^-*\\s*" + kOnWords + "\\s.{2,}[\\s>]" + kWroteWords + "\\s*:?\\s*-*$")
ORVEL_PATTERN(address_wrote_on_re, "(?i)^.{0,200}[@<].{0,120}[\\s>]" + kWroteWords +
                                       "\\s+(?:am|on|le|el|dana|den)\\s.{0,60}\\d.{0,40}:\\s*$")
ORVEL_PATTERN(
    date_address_colon_re,
    "(?i)^\\s*(?:[\\p{L}]{2,5}\\.?,?\\s+)?\\d{1,4}\\.?[\\s./\\-]+[\\p{L}\\d]{1,10}\\.?[\\s."
    "/\\-]+\\d{2,4}\\b.{0,200}[@<].{0,200}:\\s*$")
ORVEL_PATTERN(wrote_colon_re, "(?i)(?:[\\s>]" + kWroteWords + "\\s*:|[>\"]\\s*:)(?:\\s|$)")
// In the two snippet patterns below, each white-space run is followed by a letter, ":", a dash or
// the pattern's end, never by white space: made possessive, a long run that then fails costs one
// step instead of the matcher's whole work limit (which would end the search with no answer).
ORVEL_PATTERN(forward_marker_re, possessive("(?i)(?:-{2,}\\s*(?P<l>" + kForwardLabels +
                                            ")\\s*-*|(?P<b>" + kBeginLabels + ")\\s*:)"))
ORVEL_PATTERN(
    am_schrieb_re,
    "(?i)^\\s*(?:Am|Op|Le|Den|På)\\s.+\\s(?:schrieb|schreef|verzond|geschreven|skrev|a\\s+"
    "écrit)\\s.+:\\s*$")
ORVEL_PATTERN(original_message_re,
              "(?i)^\\s*-{2,}\\s*(?:Original\\s+Message|Reply\\s+Message|Message\\s+original|"
              "Message\\s+d'origine|Ursprüngliche\\s+Nachricht|Antwort\\s+Nachricht|Oprindelig\\s+"
              "(?:meddelelse|besked)|Opprinnelig\\s+melding|Исходное\\s+сообщение|Оригинальное\\s+"
              "сообщение|Originalna\\s+poruka|Izvorna\\s+poruka|Оригинална\\s+порука|Изворна\\s+"
              "порука|Originalnachricht)\\s*-*\\s*$")
ORVEL_PATTERN(
    attribution_anywhere_re,
    possessive("\\bOn (?:Mon|Tue|Wed|Thu|Fri|Sat|Sun)[a-z]*, " + kEnglishMonths +
               " \\d{1,2}, \\d{4}\\b|\\bOn \\d{1,2} " + kEnglishMonths +
               " \\d{4},? at \\d{1,2}:\\d{2}|\\bOn " + kEnglishMonths +
               " \\d{1,2}, \\d{4},? at \\d{1,2}:\\d{2}|\\b(?:пн|вт|ср|чт|пт|сб|вс), \\d{1,2} "
               "[а-яё]{3,5}\\.? \\d{4} г\\. в \\d{1,2}:\\d{2}|\\b(?:From|От|Von|De):\\s.{1,200}?"
               "\\s(?:Sent|Date|Отправлено|Дата|Gesendet|Envoyé):\\s|-{3,}\\s*(?:Original\\s+"
               "Message|Исходное\\s+сообщение|Ursprüngliche\\s+Nachricht)"))
ORVEL_PATTERN(russian_ot_re,
              "(?i)^.{0,120}\\b\\d{1,2}:\\d{2}\\b.{0,40}\\sот\\s.{1,200}[@<].{0,200}:\\s*$")
ORVEL_PATTERN(from_address_re,
              "(?i)^\\s*\\*?(?:From|Von|De|Van|Da|Od|От|Šalje|Шаље)\\s?\\*?\\s?:\\*?\\s*.*\\S+@\\S+"
              "\\.\\w+")
ORVEL_PATTERN(forward_line_re, "(?i)^\\s*(?:-{2,}\\s*(?:" + kForwardLabels +
                                   ")\\s*-*|(?:" + kBeginLabels + ")\\s*:)\\s*$")
ORVEL_PATTERN(samsung_wrote_re, "(?i)^Sent from Samsung.*\\S+@\\S+> wrote")
ORVEL_PATTERN(cjk_wrote_re, "^(?:在.+写道：|20\\d{2}\\..+\\s작성:|20\\d{2}/.+のメッセージ:)\\s*$")
ORVEL_PATTERN(wrote_at_end_re, "(?i)^.{0,240}[\\s>]" + kWroteWords + "\\s*:\\s*$")
ORVEL_PATTERN(time_or_year_re, "\\b\\d{1,2}:\\d{2}\\b|\\b\\d{4}\\b")

#undef ORVEL_PATTERN

// What a window holds that the patterns need, found in one pass over its bytes: a window is
// looked at for most lines of a text, and a search per mark costs a call per byte.
struct WindowMarks {
  bool hint = false;    // an address sign or a digit
  bool dashes = false;  // "--"
  bool colon = false;   // ":" or the full-width colon
};

WindowMarks window_marks(std::string_view t) {
  WindowMarks m;
  const std::size_t n = t.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = t[i];
    if (c == '@' || c == '<' || (c >= '0' && c <= '9')) {
      m.hint = true;
    } else if (c == '-') {
      m.dashes = m.dashes || (i + 1 < n && t[i + 1] == '-');
    } else if (c == ':') {
      m.colon = true;
    } else if (c == '\xEF') {
      m.colon = m.colon || (i + 2 < n && t[i + 1] == '\xBC' && t[i + 2] == '\x9A');
    }
  }
  return m;
}

}  // namespace

bool has_time_or_year(std::string_view text) { return time_or_year_re().search(text); }
bool is_header_field(std::string_view line) { return header_field_re().search(line); }
bool is_forward_line(std::string_view line) { return forward_line_re().search(line); }
bool is_separator_underscores(std::string_view line) {
  return separator_underscores_re().search(line);
}
bool is_attribution_start(std::string_view line) { return attribution_start_re().search(line); }
bool is_from_address(std::string_view line) { return from_address_re().search(line); }
bool is_original_message(std::string_view line) { return original_message_re().search(line); }

bool is_splitter_window(std::string_view text) {
  const auto t = base::trim_unicode_space_end(text);
  if (t.empty() || t.size() > kMaxWindow) return false;
  // Most windows are prose and are ruled out before any pattern runs: the patterns that open
  // with dashes need "--", the ones that end in a colon need one (ASCII or full-width), and
  // the two left need an address or a digit.
  const auto [hint, dashes, colon] = window_marks(t);
  if (dashes && (original_message_re().search(t) || dashed_wrote_re().search(t))) return true;
  if (colon && cjk_wrote_re().search(t)) return true;
  if (hint && (samsung_wrote_re().search(t) || on_wrote_re().search(t))) return true;
  if (!colon) return false;
  if (hint && am_schrieb_re().search(t)) return true;
  if (address_wrote_on_re().search(t)) return true;
  if ((t.find('@') != std::string_view::npos || has_time_or_year(t)) && wrote_at_end_re().search(t))
    return true;
  return date_address_colon_re().search(t) || russian_ot_re().search(t);
}

namespace {

// Whether some ":" is followed by white space or ends the text, as WROTE_COLON's and the
// header alternative of ATTRIBUTION_ANYWHERE's colons are. White space beyond ASCII starts with
// C2, E1, E2 or E3; a few other bytes let the test through, never the other way round.
bool colon_before_space(std::string_view text) {
  for (auto p = text.find(':'); p != std::string_view::npos; p = text.find(':', p + 1)) {
    if (p + 1 == text.size()) return true;
    const auto b = static_cast<unsigned char>(text[p + 1]);
    if (b <= 0x20 || b == 0xC2 || (b >= 0xE1 && b <= 0xE3)) return true;
  }
  return false;
}

// Whether ATTRIBUTION_ANYWHERE can match: each of its alternatives holds "On ", "г. в ", a
// colon before white space or "---".
bool may_hold_attribution(std::string_view text, bool colon) {
  return colon || text.find("On ") != std::string_view::npos ||
         text.find("---") != std::string_view::npos || text.find("г. в ") != std::string_view::npos;
}

// The last offset in [from, to) of a byte that `pick` takes, if any.
template <class Pick>
std::optional<std::size_t> last_of(std::string_view text, std::size_t from, std::size_t to,
                                   Pick pick) {
  for (std::size_t i = to; i > from; --i) {
    if (pick(static_cast<unsigned char>(text[i - 1]))) return i - 1;
  }
  return std::nullopt;
}

// The attribution start before one WROTE_COLON match, looked for from `from` on. ON_WROTE and
// AM_SCHRIEB run only with the hint, DATE_ADDRESS_COLON and RUSSIAN_OT need an "@" or "<",
// RUSSIAN_OT also its Cyrillic "от": each start past the last such byte skips the pattern, and
// past the last hint nothing can match at all.
std::optional<std::size_t> attribution_before(std::string_view text, std::size_t from,
                                              const RegexMatch& m) {
  const auto is_hint = [](unsigned char b) {
    return b == '@' || b == '<' || (b >= '0' && b <= '9');
  };
  const auto hint = last_of(text, from, m.end(), is_hint);
  if (!hint) return std::nullopt;
  const auto address =
      last_of(text, from, m.end(), [](unsigned char b) { return b == '@' || b == '<'; });
  const auto wide = last_of(text, from, m.end(), [](unsigned char b) { return b >= 0x80; });
  for (std::size_t v = from; v < m.start() && v <= *hint; ++v) {
    if ((static_cast<unsigned char>(text[v]) & 0xC0) == 0x80) continue;
    if (v > 0 && !base::is_unicode_space(base::decode_utf8_before(text, v).cp)) continue;
    const auto c = base::trim_unicode_space_end(text.substr(v, m.end() - v));
    const bool addressed = address && v <= *address;
    if (on_wrote_re().search(c) || am_schrieb_re().search(c) ||
        (addressed && date_address_colon_re().search(c)) ||
        (addressed && wide && v <= *wide && russian_ot_re().search(c)))
      return v;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::size_t> snippet_attribution_start(std::string_view text) {
  const bool colon = colon_before_space(text);
  std::optional<std::size_t> a;
  if (may_hold_attribution(text, colon)) {
    if (const auto m = attribution_anywhere_re().find(text)) a = m->start();
  }
  std::optional<std::size_t> b;
  if (colon) {
    for (const auto& m : wrote_colon_re().find_all(text)) {
      b = attribution_before(text, m.end() > kWroteLookBack ? m.end() - kWroteLookBack : 0, m);
      if (b) break;
    }
  }
  if (a && b) return std::min(*a, *b);
  return a ? a : b;
}

std::optional<std::pair<std::string_view, span::Span>> snippet_forward(std::string_view text) {
  // Its dashed labels need "--", its "Begin" labels a colon.
  if (text.find("--") == std::string_view::npos && text.find(':') == std::string_view::npos)
    return std::nullopt;
  const auto m = forward_marker_re().find(text);
  if (!m) return std::nullopt;
  const auto label = m->groups[1].matched ? m->text(text, 1) : m->text(text, 2);
  return std::pair{label, span::Span{m->start(), m->end()}};
}

}  // namespace orvel::extract::quote::patterns
