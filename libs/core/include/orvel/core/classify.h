// Checks on the classification model's verdict before any of it reaches the store or the
// screen: every text cleaned of links, invisible characters and excess length (sanitize),
// the bounds checked (validate), and the per-category answers resolved into one category.
//
//   classify::sanitize(verdict);
//   if (auto problem = classify::validate(verdict)) reject(classify::message(*problem));
//   auto r = classify::resolve(verdict.categories, verdict.urgent, classify::Thresholds{});
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/contract/enums.h"
#include "orvel/contract/types/triage.h"

namespace orvel::core::classify {

using contract::enums::Category;
using contract::types::triage::LlmVerdict;
using contract::types::triage::VerdictCategories;
using contract::types::triage::VerdictFlag;

// Runs of white space become one space, leading and trailing white space go, invisible and
// control characters are dropped. Other spaces (U+00A0) stay.
[[nodiscard]] std::string sanitize_text(std::string_view text);

// Whether the text holds a link: "://", "www.", "hxxp", or a separate "mailto:",
// "javascript:", "data:" or "vbscript:" followed by something.
[[nodiscard]] bool contains_url(std::string_view text);

// Cleans every text of the verdict, clamps confidences, drops links, cuts texts and lists
// to their limits and removes a malformed currency or negative amounts.
void sanitize(LlmVerdict& verdict);

enum class VerdictProblem : std::uint8_t {
  kConfidenceOutOfRange,
  kTextTooLong,
  kOneLinerTooLong,
  kTooManyItems,
  kNegativeAmount,
  kBadCurrency,
  kContainsLink,
  kControlCharacters,
};

// The text the classification pipeline reports for a problem.
[[nodiscard]] std::string_view message(VerdictProblem problem);

// The first problem of the verdict; none when it is accepted.
[[nodiscard]] std::optional<VerdictProblem> validate(const LlmVerdict& verdict);

// The confidence each category needs (the setting ai.thresholds; these are its defaults).
struct Thresholds {
  float primary = 0.0F;
  float notifications = 0.7F;
  float paper_trail = 0.7F;
  float bullshit = 0.7F;
  float spam = 0.85F;
  float deliveries = 0.7F;
  float other = 0.7F;
};

struct Resolution {
  Category category = Category::kPrimary;
  float confidence = 0.0F;        // the chosen category's clamped confidence; 0 when none passed
  bool sure = false;              // a category passed its threshold
  std::optional<Category> guess;  // only when not sure: the likeliest non-primary yes
  bool urgent = false;            // only for primary
  bool operator==(const Resolution&) const = default;
};

[[nodiscard]] Resolution resolve(const VerdictCategories& categories, const VerdictFlag& urgent,
                                 const Thresholds& thresholds);

}  // namespace orvel::core::classify
