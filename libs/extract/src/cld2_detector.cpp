// The language detector over CLD2. CLD2 names languages with its own short codes; they are
// brought to ISO 639-3 through ICU. Its confidence is the top language's share of the text,
// halved when CLD2 itself does not call the answer reliable.
// The CLD2 header uses FILE without including its header.
#include <cstdio>
// clang-format off
#include <cld2/public/compact_lang_det.h>
// clang-format on
#include <unicode/locid.h>

#include <algorithm>

#include "orvel/extract/lang.h"

namespace CLD2 {
const char* LanguageCode(Language lang);
}  // namespace CLD2

namespace orvel::extract::lang {
namespace {

std::string iso3(CLD2::Language l) {
  std::string code = CLD2::LanguageCode(l);
  if (code == "iw") code = "he";
  if (code == "zh-Hant") code = "zh";
  const icu::Locale loc(code.c_str());
  std::string three = loc.getISO3Language();
  if (three == "zho") three = "cmn";
  if (three == "nor") three = "nob";
  return three.empty() ? code : three;
}

struct Summary {
  CLD2::Language languages[3];
  int percents[3];
  bool reliable;
};

std::optional<Summary> summarise(std::string_view text) {
  Summary s{};
  double scores[3];
  int text_bytes = 0;
  int valid = 0;
  CLD2::ExtDetectLanguageSummaryCheckUTF8(text.data(), static_cast<int>(text.size()), true, nullptr,
                                          CLD2::kCLDFlagBestEffort, s.languages, s.percents, scores,
                                          nullptr, &text_bytes, &s.reliable, &valid);
  if (s.languages[0] == CLD2::UNKNOWN_LANGUAGE) return std::nullopt;
  return s;
}

double confidence(const Summary& s, int i) {
  return (s.percents[i] / 100.0) * (s.reliable ? 1.0 : 0.5);
}

class Cld2Detector final : public Detector {
 public:
  std::optional<Detection> detect(std::string_view text) const override {
    const auto s = summarise(text);
    if (!s) return std::nullopt;
    return Detection{iso3(s->languages[0]), confidence(*s, 0)};
  }

  std::optional<Detection> detect_among(
      std::string_view text, std::span<const std::string_view> languages) const override {
    const auto s = summarise(text);
    if (!s) return std::nullopt;
    for (int i = 0; i < 3; ++i) {
      if (s->languages[i] == CLD2::UNKNOWN_LANGUAGE) continue;
      const auto code = iso3(s->languages[i]);
      if (std::find(languages.begin(), languages.end(), code) != languages.end())
        return Detection{code, confidence(*s, i)};
    }
    return std::nullopt;
  }

  std::optional<std::vector<Detection>> ranked(std::string_view text) const override {
    std::vector<Detection> out;
    const auto s = summarise(text);
    if (!s) return out;
    for (int i = 0; i < 3; ++i) {
      if (s->languages[i] != CLD2::UNKNOWN_LANGUAGE)
        out.push_back({iso3(s->languages[i]), confidence(*s, i)});
    }
    return out;
  }
};

}  // namespace

const Detector& default_detector() {
  static const Cld2Detector detector;
  return detector;
}

}  // namespace orvel::extract::lang
