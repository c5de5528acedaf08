/*
 * Judges whether a text can stand as a reply, giving a reason code when it can't, and cuts
 * trailing space while keeping the marked spans valid.
 */
#include "orvel/assist/draft_check.h"

#include <algorithm>

#include "orvel/base/unicode_space.h"

namespace orvel::assist::draft_check {

std::optional<std::string> judge_reply(std::string_view text,
                                       const std::optional<std::string>& no_reply) {
  const auto trimmed = base::trim_unicode_space(text);
  // The given reason counts only when the text is blank; words written beside it are judged as
  // usual.
  if (no_reply && trimmed.empty()) return "no_reply:" + *no_reply;
  // Any byte at or above 0x80 belongs to a non-ASCII character, counted as a letter here.
  const bool has_word = std::any_of(trimmed.begin(), trimmed.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || (u >= '0' && u <= '9') || ((u | 0x20U) >= 'a' && (u | 0x20U) <= 'z');
  });
  if (!has_word) return std::string("empty");
  if (trimmed.find("[[") != std::string_view::npos ||
      trimmed.find("]]") != std::string_view::npos) {
    return std::string("unfinished_marker");
  }
  return std::nullopt;
}

std::pair<std::string, std::vector<MarkedSpan>> tidy_reply(std::string_view text,
                                                           const std::vector<MarkedSpan>& spans) {
  // Only the end is cut, so the spans' offsets still hold.
  std::string tidied(base::trim_unicode_space_end(text));
  std::vector<MarkedSpan> kept;
  for (const auto& span : spans) {
    // A span reaching into the cut space is dropped, not shortened: "Ok Friday " shrinks from 10
    // to 9 bytes, so 3 to 9 stays and 3 to 10 goes.
    if (span.end <= tidied.size()) kept.push_back(span);
  }
  return {std::move(tidied), std::move(kept)};
}

}  // namespace orvel::assist::draft_check
