// lang.h: the language of a text as a short code, a statistical detector with rules of our
// own for short texts, Serbian, Ukrainian, English, Spanish and Portuguese.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::extract::lang {

// One answer of a statistical detector: an ISO 639-3 language code and a confidence in [0, 1].
struct Detection {
  std::string language;
  double confidence = 0;
};

class Detector {
 public:
  virtual ~Detector() = default;
  // The language of the whole text among all the detector knows, or nothing.
  [[nodiscard]] virtual std::optional<Detection> detect(std::string_view text) const = 0;
  // The same, restricted to the given ISO 639-3 languages.
  [[nodiscard]] virtual std::optional<Detection> detect_among(
      std::string_view text, std::span<const std::string_view> languages) const = 0;
  // The languages it finds in the text, most likely first, from one reading of it (what
  // detect gives first, and what detect_among gives of any list); none when it cannot rank,
  // and detect and detect_among then answer one by one.
  [[nodiscard]] virtual std::optional<std::vector<Detection>> ranked(std::string_view text) const {
    (void)text;
    return std::nullopt;
  }
};

// The process-wide detector over CLD2's models.
const Detector& default_detector();

// "unknown", a two-letter code, or the detector's three-letter code for other languages.
std::string detect(std::string_view text);
std::string detect_with(std::string_view text, const Detector& detector);

}  // namespace orvel::extract::lang
