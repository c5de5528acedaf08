#include "orvel/extract/lang.h"
#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_class.h"
#include "orvel/base/utf8.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include "unicode.h"

namespace orvel::extract::lang {
namespace {

constexpr std::size_t kMinLetters = 20;
constexpr std::size_t kEnglishOverrideMax = 400;  // letters
constexpr double kConfident = 0.9;

struct CodePair {
  std::string_view iso3;
  std::string_view code;
};
constexpr CodePair kCodes[] = {
    {"eng", "en"}, {"rus", "ru"}, {"cmn", "zh"}, {"spa", "es"}, {"por", "pt"}, {"ita", "it"},
    {"fra", "fr"}, {"deu", "de"}, {"ukr", "uk"}, {"ara", "ar"}, {"jpn", "ja"}, {"heb", "he"},
    {"pol", "pl"}, {"kor", "ko"}, {"nob", "nb"}, {"dan", "da"}, {"swe", "sv"}, {"fin", "fi"},
    {"tur", "tr"}, {"nld", "nl"}, {"hun", "hu"}, {"ces", "cs"}, {"ell", "el"}, {"bul", "bg"},
    {"bel", "be"}, {"ron", "ro"}, {"slv", "sl"}, {"hrv", "hr"}, {"srp", "sr"}, {"mkd", "mk"},
    {"slk", "sk"}};

constexpr std::string_view kLatinShortlist[] = {"eng", "deu", "fra", "spa", "ita", "por", "nld",
                                                "hrv", "pol", "ces", "swe", "dan", "tur"};

constexpr std::string_view kEnStopWords[] = {
    "the",  "and",   "you",   "your",  "with",  "this",  "that",  "thanks", "thank",  "please",
    "have", "were",  "are",   "would", "what",  "which", "from",  "our",    "us",     "been",
    "they", "their", "there", "about", "new",   "not",   "can",   "could",  "should", "here",
    "if",   "when",  "where", "who",   "how",   "why",   "any",   "it",     "its",    "by",
    "or",   "up",    "out",   "into",  "since", "good",  "great", "news"};
constexpr std::string_view kEsWords[] = {
    "el",      "los",    "las",     "del",    "al",    "y",      "con",    "una",     "en",
    "pero",    "muy",    "gracias", "hola",   "usted", "estoy",  "he",     "hemos",   "han",
    "puede",   "podido", "buenas",  "buenos", "días",  "tardes", "saludo", "saludos", "yo",
    "su",      "sus",    "le",      "les",    "lo",    "nueva",  "nuevo",  "cuando",  "donde",
    "también", "hay",    "ya",      "aquí",   "eso",   "esto"};
constexpr std::string_view kPtWords[] = {
    "o",     "os",    "do",    "da",    "dos",      "das",      "e",    "com",    "um",
    "uma",   "em",    "mas",   "muito", "obrigado", "obrigada", "olá",  "você",   "não",
    "estou", "tenho", "temos", "boa",   "bom",      "dia",      "na",   "nas",    "ao",
    "seu",   "sua",   "eu",    "nova",  "novo",     "quando",   "onde", "também", "há",
    "já",    "aqui",  "isso",  "isto",  "pelo",     "pela"};

template <std::size_t N>
bool among(const std::string_view (&list)[N], std::string_view s) {
  return std::find(std::begin(list), std::end(list), s) != std::end(list);
}

bool is_letter(char32_t c) { return base::is_unicode_alphabetic(c); }

int script_of(char32_t c) {
  if (c < 0x80 || (c >= 0xC0 && c <= 0x24F)) return USCRIPT_LATIN;
  if (c >= 0x400 && c <= 0x4FF) return USCRIPT_CYRILLIC;
  UErrorCode err = U_ZERO_ERROR;
  const auto s = uscript_getScript(static_cast<UChar32>(c), &err);
  return U_FAILURE(err) ? USCRIPT_INVALID_CODE : s;
}

// The ways a language is written, each a set of scripts that one writing mixes. For most
// languages ICU's likely script of the language is the one way; this table holds the rest:
// scripts mixed in one writing ("+"), languages written in several ways (" " between them),
// and languages ICU has no script for. Scripts by their ISO 15924 codes.
struct WritingsRow {
  std::string_view language;
  std::string_view writings;
};
constexpr WritingsRow kWritings[] = {{"jpn", "Hira+Kana+Hani"}, {"kor", "Hang+Hani"},
                                     {"cmn", "Hani+Bopo"},      {"srp", "Cyrl Latn"},
                                     {"bos", "Latn Cyrl"},      {"ron", "Latn Cyrl"},
                                     {"uzb", "Latn Cyrl Arab"}, {"aze", "Latn Cyrl Arab"},
                                     {"tuk", "Latn Cyrl Arab"}, {"kaz", "Cyrl Latn Arab"},
                                     {"tat", "Cyrl Latn Arab"}, {"uig", "Arab Latn Cyrl"},
                                     {"kir", "Cyrl Arab"},      {"tgk", "Cyrl Arab"},
                                     {"mon", "Cyrl Mong"},      {"kur", "Latn Arab"},
                                     {"hau", "Latn Arab"},      {"snd", "Arab Deva"},
                                     {"kas", "Arab Deva"},      {"san", "Deva Latn"},
                                     {"tgl", "Latn Tglg"},      {"zha", "Latn Hani"},
                                     {"lif", "Limb Deva"},      {"bh", "Deva"},
                                     {"twi", "Latn"},           {"ile", "Latn"},
                                     {"hmn", "Latn"},           {"tlh", "Latn"}};

using Writing = std::vector<UScriptCode>;

std::vector<Writing> writings_of(const std::string& language) {
  std::vector<Writing> out;
  for (const auto& row : kWritings) {
    if (row.language != language) continue;
    out.emplace_back();
    for (std::size_t i = 0; i < row.writings.size(); i += 5) {
      const std::string code(row.writings.substr(i, 4));
      out.back().push_back(
          static_cast<UScriptCode>(u_getPropertyValueEnum(UCHAR_SCRIPT, code.c_str())));
      if (i + 4 < row.writings.size() && row.writings[i + 4] == ' ') out.emplace_back();
    }
    return out;
  }
  UErrorCode err = U_ZERO_ERROR;
  UScriptCode codes[8];
  const int n = uscript_getCode(language.c_str(), codes, 8, &err);
  if (U_SUCCESS(err) && n > 0) out.emplace_back(codes, codes + n);
  return out;
}

// A letter belongs to a writing by its own script, or, for a letter that several scripts
// share (the Japanese long-vowel mark), by any script it is used with.
bool in_writing(char32_t c, const Writing& writing) {
  const auto own = static_cast<UScriptCode>(script_of(c));
  if (std::find(writing.begin(), writing.end(), own) != writing.end()) return true;
  if (own != USCRIPT_COMMON && own != USCRIPT_INHERITED) return false;
  return std::any_of(writing.begin(), writing.end(),
                     [&](UScriptCode s) { return uscript_hasScript(static_cast<UChar32>(c), s); });
}

std::size_t letters_in(std::string_view text, const Writing& writing) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = base::decode_utf8_lossy(text, i);
    i += d.length;
    n += is_letter(d.cp) && in_writing(d.cp, writing);
  }
  return n;
}

bool serbian_only(char32_t c) {
  return c == 0x402 || (c >= 0x408 && c <= 0x40B) || c == 0x40F || c == 0x452 ||
         (c >= 0x458 && c <= 0x45B) || c == 0x45F;
}
bool ukrainian_only(char32_t c) {
  return c == 0x404 || c == 0x406 || c == 0x407 || c == 0x454 || c == 0x456 || c == 0x457 ||
         c == 0x490 || c == 0x491;
}

struct LetterStats {
  std::size_t letters = 0;
  std::size_t cyrillic = 0;
  // The letters in the Latin and in the Cyrillic writing (as letters_in counts them): the
  // writings of most detected languages, counted in this one reading of the text.
  std::size_t in_latin = 0;
  std::size_t in_cyrillic = 0;
  bool all_ascii = true;
  bool serbian = false;
  bool ukrainian = false;
};

LetterStats stats_of(std::string_view text) {
  LetterStats st;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = base::decode_utf8_lossy(text, i);
    i += d.length;
    if (!is_letter(d.cp)) continue;
    ++st.letters;
    const int own = script_of(d.cp);
    st.cyrillic += own == USCRIPT_CYRILLIC;
    // in_writing for the one-script writings, with the script already read.
    const bool shared = own == USCRIPT_COMMON || own == USCRIPT_INHERITED;
    st.in_latin += own == USCRIPT_LATIN ||
                   (shared && uscript_hasScript(static_cast<UChar32>(d.cp), USCRIPT_LATIN));
    st.in_cyrillic += own == USCRIPT_CYRILLIC ||
                      (shared && uscript_hasScript(static_cast<UChar32>(d.cp), USCRIPT_CYRILLIC));
    st.all_ascii = st.all_ascii && d.cp < 0x80;
    st.serbian = st.serbian || serbian_only(d.cp);
    st.ukrainian = st.ukrainian || ukrainian_only(d.cp);
  }
  return st;
}

// letters_in, from the counts already made where the writing is one of theirs.
std::size_t letters_in(std::string_view text, const Writing& writing, const LetterStats& st) {
  if (writing == Writing{USCRIPT_LATIN}) return st.in_latin;
  if (writing == Writing{USCRIPT_CYRILLIC}) return st.in_cyrillic;
  return letters_in(text, writing);
}

std::string code_of(const std::string& iso3) {
  for (const auto& c : kCodes)
    if (c.iso3 == iso3) return std::string(c.code);
  return iso3;
}

bool english_by_stop_words(std::string_view text) {
  std::size_t words = 0;
  std::size_t hits = 0;
  std::set<std::string> distinct;
  std::size_t i = 0;
  while (i < text.size()) {
    auto word_byte = [](char c) { return c == '\'' || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); };
    if (!word_byte(text[i])) {
      ++i;
      continue;
    }
    std::size_t e = i;
    while (e < text.size() && word_byte(text[e])) ++e;
    auto w = text.substr(i, e - i);
    i = e;
    while (!w.empty() && w.front() == '\'') w.remove_prefix(1);
    while (!w.empty() && w.back() == '\'') w.remove_suffix(1);
    if (w.empty()) continue;
    const auto low = base::unicode_lower(w, base::IllFormedUtf8::kReplace);
    ++words;
    if (among(kEnStopWords, low)) {
      ++hits;
      distinct.insert(low);
    }
  }
  return distinct.size() >= 2 && hits * 5 >= words;
}

// "es", "pt" or nothing, by marks and function words.
std::optional<std::string> spanish_or_portuguese(std::string_view text) {
  std::size_t es = 0;
  std::size_t pt = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    auto d = base::decode_utf8_lossy(text, i);
    const char32_t c = d.cp;
    es += c == U'¿' || c == U'¡' || c == U'ñ' || c == U'Ñ';
    pt += c == U'ã' || c == U'õ' || c == U'Ã' || c == U'Õ';
    if (!is_letter(c)) {
      i += d.length;
      continue;
    }
    std::size_t e = i;
    while (e < text.size() && is_letter(base::decode_utf8_lossy(text, e).cp))
      e += base::decode_utf8_lossy(text, e).length;
    const auto w = base::unicode_lower(text.substr(i, e - i), base::IllFormedUtf8::kReplace);
    // The marks inside this word are counted as the loop walks it.
    for (std::size_t k = i + d.length; k < e;) {
      const auto dk = base::decode_utf8_lossy(text, k);
      es += dk.cp == U'ñ' || dk.cp == U'Ñ';
      pt += dk.cp == U'ã' || dk.cp == U'õ' || dk.cp == U'Ã' || dk.cp == U'Õ';
      k += dk.length;
    }
    es += among(kEsWords, w);
    pt += among(kPtWords, w);
    i = e;
  }
  if (es > 2 && es >= 2 * pt) return "es";
  if (pt >= 3 && pt >= 2 * es) return "pt";
  return std::nullopt;
}

}  // namespace

std::string detect_with(std::string_view text, const Detector& detector) {
  const auto st = stats_of(text);
  const std::size_t c = st.letters;
  if (c < kMinLetters) return "unknown";
  if (st.cyrillic * 10 >= c * 7 && st.serbian) return "sr";
  // One reading of the text answers both questions below when the detector can rank.
  const auto ranking = detector.ranked(text);
  std::optional<Detection> found;
  if (!ranking) {
    found = detector.detect(text);
  } else if (!ranking->empty()) {
    found = ranking->front();
  }
  const auto shortlisted = [&]() -> std::optional<Detection> {
    if (!ranking) return detector.detect_among(text, kLatinShortlist);
    for (const Detection& d : *ranking) {
      if (std::find(std::begin(kLatinShortlist), std::end(kLatinShortlist), d.language) !=
          std::end(kLatinShortlist))
        return d;
    }
    return std::nullopt;
  };
  if (!found) return "unknown";
  // The detected language's script is the writing of it that most letters here are in: all
  // the scripts that writing mixes count together.
  Writing script;
  std::size_t in_script = 0;
  for (auto& writing : writings_of(found->language)) {
    const std::size_t n = letters_in(text, writing, st);
    if (script.empty() || n > in_script) {
      script = std::move(writing);
      in_script = n;
    }
  }
  if (in_script * 10 < c * 7) return "unknown";
  const bool latin = script == Writing{USCRIPT_LATIN};
  if (found->language != "eng" && latin && c < kEnglishOverrideMax && st.all_ascii &&
      english_by_stop_words(text))
    return "en";
  if (found->confidence > kConfident) return code_of(found->language);
  if (script == Writing{USCRIPT_CYRILLIC}) return st.ukrainian ? "uk" : "ru";
  const auto second = shortlisted();
  auto iberian = [](const std::string& l) { return l == "spa" || l == "por"; };
  if (iberian(found->language) || (second && iberian(second->language))) {
    if (auto vote = spanish_or_portuguese(text)) return *vote;
  }
  if (second) {
    const double floor = second->language == "eng" || c >= 100 ? 0.25 : 0.5;
    if (second->confidence >= floor || second->confidence > kConfident)
      return code_of(second->language);
  }
  return "unknown";
}

std::string detect(std::string_view text) { return detect_with(text, default_detector()); }

}  // namespace orvel::extract::lang
