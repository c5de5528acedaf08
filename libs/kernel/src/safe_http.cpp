/*
 * Turns an HTTP failure into a short text, adding the status number where there is one.
 */
#include "orvel/kernel/safe_http.h"

#include <array>
#include <cstddef>
#include <string_view>

namespace orvel::kernel {

std::string to_text(const HttpFailure& failure) {
  static constexpr std::array<std::string_view, 8> kTexts = {
      "blocked",      "too large", "timeout", "status",
      "not an image", "redirect",  "network", "outcome unknown"};
  const auto index = static_cast<std::size_t>(failure.kind);
  // Checked before the table is read, so a kind outside it gives "unknown".
  if (index >= kTexts.size()) return "unknown";
  if (failure.kind == HttpFailureKind::kStatus) return "status " + std::to_string(failure.status);
  return std::string(kTexts[index]);
}

}  // namespace orvel::kernel
