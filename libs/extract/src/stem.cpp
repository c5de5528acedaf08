#include "orvel/extract/stem.h"
#include "orvel/base/ascii.h"
#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_class.h"
#include "orvel/base/utf8.h"

#include <libstemmer.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <memory>

#include "orvel/extract/translit_sr.h"
#include "unicode.h"

namespace orvel::extract::stem {
namespace {

struct SnowballLanguage {
  std::string_view code;
  const char* algorithm;
};

constexpr SnowballLanguage kSnowball[] = {
    {"en", "english"}, {"ru", "russian"},   {"de", "german"},     {"fr", "french"},
    {"es", "spanish"}, {"it", "italian"},   {"pt", "portuguese"}, {"nl", "dutch"},
    {"da", "danish"},  {"sv", "swedish"},   {"nb", "norwegian"},  {"no", "norwegian"},
    {"fi", "finnish"}, {"hu", "hungarian"}, {"ro", "romanian"},   {"tr", "turkish"},
    {"el", "greek"},   {"ar", "arabic"}};

constexpr std::string_view kSerboCroatian[] = {"sr", "hr", "bs", "sh", "me"};
constexpr std::string_view kScSuffixes[] = {"ama", "ima", "ovi", "evi", "om", "em", "og", "eg",
                                            "ih",  "im",  "oj",  "a",   "e",  "i",  "o",  "u"};
constexpr std::size_t kScMinWord = 5;  // characters; shorter words keep their ending
constexpr std::size_t kScMinStem = 3;

struct StemmerDeleter {
  void operator()(sb_stemmer* s) const { sb_stemmer_delete(s); }
};
using Stemmer = std::unique_ptr<sb_stemmer, StemmerDeleter>;

Stemmer stemmer_for(std::string_view language) {
  for (const auto& l : kSnowball)
    if (l.code == language) return Stemmer(sb_stemmer_new(l.algorithm, "UTF_8"));
  return nullptr;
}

bool serbo_croatian(std::string_view language) {
  return std::find(std::begin(kSerboCroatian), std::end(kSerboCroatian), language) !=
         std::end(kSerboCroatian);
}

std::string stem_token(const std::string& word, std::string_view language, sb_stemmer* s) {
  if (serbo_croatian(language)) {
    auto f = translit_sr::fold(translit_sr::to_latin(word));
    const auto chars = base::utf8_char_count(f);
    if (chars < kScMinWord) return f;
    for (auto suffix : kScSuffixes) {
      if (std::string_view(f).ends_with(suffix) && chars - suffix.size() >= kScMinStem) {
        f.resize(f.size() - suffix.size());
        return f;
      }
    }
    return f;
  }
  if (s != nullptr) {
    const auto* out = sb_stemmer_stem(s, reinterpret_cast<const sb_symbol*>(word.data()),
                                      static_cast<int>(word.size()));
    if (out != nullptr)
      return std::string(reinterpret_cast<const char*>(out),
                         static_cast<std::size_t>(sb_stemmer_length(s)));
  }
  return word;
}

bool has_alnum(std::string_view seg) {
  for (std::size_t i = 0; i < seg.size();) {
    const auto d = base::decode_utf8_lossy(seg, i);
    if (base::is_unicode_alphanumeric(d.cp)) return true;
    i += d.length;
  }
  return false;
}

// The UTF-8 length of the UTF-16 units [from, to) of text converted from well-formed UTF-8:
// a unit below U+0080 is one byte, below U+0800 two, either half of a pair two, others three.
std::size_t utf8_length(const icu::UnicodeString& u, int32_t from, int32_t to) {
  const char16_t* units = u.getBuffer();
  std::size_t n = 0;
  for (int32_t i = from; i < to; ++i) {
    const char16_t c = units[i];
    n += c < 0x80 ? 1 : (c < 0x800 || U16_IS_SURROGATE(c)) ? 2 : 3;
  }
  return n;
}

// Word segments (UAX #29) holding a letter or number, NFKC, lower-cased, two characters or more.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  const auto u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // Building the word rules is dear and an iterator serves one thread at a time: one per
  // thread, given each text afresh.
  thread_local std::unique_ptr<icu::BreakIterator> kept;
  if (!kept) {
    UErrorCode err = U_ZERO_ERROR;
    kept.reset(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), err));
    if (U_FAILURE(err)) kept.reset();
    if (!kept) return out;
  }
  icu::BreakIterator* const it = kept.get();
  it->setText(u);
  // Well-formed text converts back to its own bytes: each segment is then read in place. Damaged
  // bytes read as U+FFFD, so only such text needs each segment converted back.
  const bool well_formed = base::is_valid_utf8(text);
  std::size_t at = 0;  // byte offset of `start` in well-formed text
  std::string converted;
  for (int32_t start = it->first(), end = it->next(); end != icu::BreakIterator::DONE;
       start = end, end = it->next()) {
    std::string_view seg;
    if (well_formed) {
      const std::size_t length = utf8_length(u, start, end);
      seg = text.substr(at, length);
      at += length;
    } else {
      converted.clear();
      u.tempSubStringBetween(start, end).toUTF8String(converted);
      seg = converted;
    }
    if (!has_alnum(seg)) continue;
    // ASCII is its own NFKC form, and only A-Z change case in it.
    auto w = base::is_ascii(seg)
                 ? base::ascii_lower(seg)
                 : base::unicode_lower(uni::nfkc(seg), base::IllFormedUtf8::kReplace);
    if (base::utf8_char_count(w) >= 2) out.push_back(std::move(w));
  }
  // The kept iterator must not point into `u` once it is gone.
  static const icu::UnicodeString kNoText;
  it->setText(kNoText);
  return out;
}

}  // namespace

std::vector<std::string> index_terms(std::string_view text, std::string_view language) {
  const auto s = stemmer_for(language);
  std::vector<std::string> out;
  for (const auto& w : words(text)) out.push_back(stem_token(w, language, s.get()));
  return out;
}

std::string stems_column(std::string_view text, std::string_view language) {
  std::string out;
  for (const auto& t : index_terms(text, language)) {
    if (!out.empty()) out += ' ';
    out += t;
  }
  return out;
}

std::vector<std::vector<std::string>> query_terms(std::string_view query,
                                                  const std::vector<std::string>& languages) {
  std::vector<Stemmer> stemmers;
  stemmers.reserve(languages.size());
  for (const auto& l : languages) stemmers.push_back(stemmer_for(l));
  std::vector<std::vector<std::string>> out;
  for (const auto& w : words(query)) {
    std::vector<std::string> group{w};
    auto add = [&](std::string v) {
      if (std::find(group.begin(), group.end(), v) == group.end()) group.push_back(std::move(v));
    };
    for (std::size_t i = 0; i < languages.size(); ++i)
      add(stem_token(w, languages[i], stemmers[i].get()));
    add(stem_token(w, "sr", nullptr));
    out.push_back(std::move(group));
  }
  return out;
}

}  // namespace orvel::extract::stem
