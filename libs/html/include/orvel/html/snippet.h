// snippet.h: one-line previews of message text, and the cleaning they share with the link
// texts: invisible fillers, picture placeholders and heading marks taken out.
//
//   std::string line = text::snippet(preview, 200);  // "Thanks for the update, see you…"
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace orvel::html::text {

// No limit for snippet().
inline constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// The text on one line, at most `limit` characters, cut at a word and ended with "…" when cut.
[[nodiscard]] std::string snippet(std::string_view text, std::uint64_t limit);
// The text without invisible fillers: soft hyphen, zero-width characters, word joiner, blank
// braille and Hangul fillers, and the byte-order mark.
[[nodiscard]] std::string strip_invisible(std::string_view text);
// The text without "[image: …]" and "[cid: …]" placeholders and Markdown heading marks.
[[nodiscard]] std::string strip_preview_markup(std::string_view text);

}  // namespace orvel::html::text
