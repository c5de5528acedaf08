// text.h: message text for everything that is not the display: one-line previews of a message
// for thread lists, without picture placeholders, heading marks and invisible fillers.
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
// The text without "[image: …]" and "[cid: …]" placeholders and Markdown heading marks.
[[nodiscard]] std::string strip_preview_markup(std::string_view text);

}  // namespace orvel::html::text
