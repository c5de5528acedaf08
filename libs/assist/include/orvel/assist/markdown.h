// The model's Markdown as draft nodes. The block dialect is small and fixed: paragraphs,
// headings and bullet and ordered lists nested by indentation; everything else stays
// literal text. Inline: emphasis, strike, code, and links, where a bracketed link survives
// only when its target occurs in the thread's own messages (the link source) and its text,
// when it looks like an address, is that address; a refused link shows its target in
// parentheses. Decision nodes are placed over the byte spans the caller located.
//
// Markdown from a model is hostile input: nesting of emphasis and link text is cut at 32
// levels (deeper delimiters stay literal text), lists and headings at 6.
//
//   auto nodes = markdown::markdown_with_decisions(reply, spans, thread_text);
//   std::string visible = markdown::inline_text("Call **me**");   // "Call me"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvel/assist/doctext.h"
#include "orvel/contract/docv1.h"

namespace orvel::assist::markdown {

// Emphasis pairs and link texts nested deeper than this stay literal text.
inline constexpr int kMaxInlineDepth = 32;
// Lists and headings are recognised only above this depth.
inline constexpr int kMaxBlockDepth = 6;

// One piece of inline output. Offsets are bytes of the whole Markdown text.
struct Piece {
  enum class Kind : std::uint8_t { kText, kLiteral, kBreak };
  Kind kind = Kind::kText;
  std::vector<contract::docv1::Mark> marks;  // kText
  std::size_t start = 0;                     // kText: the visible range; kLiteral: its offset
  std::size_t end = 0;
  std::string literal;  // kLiteral
};

// The block nodes of the Markdown, with a decision node over each span (spans that overlap
// an earlier one are dropped; a span is decided at most once, up to the first line break or
// block end). One empty paragraph when there is no block.
[[nodiscard]] contract::docv1::DocContent markdown_with_decisions(
    std::string_view markdown, const std::vector<doctext::Marked>& spans,
    std::string_view link_source);

// Parses `text` (found at byte `base` of the whole Markdown) as one inline run.
void parse_inline(std::string_view text, std::size_t base,
                  const std::vector<contract::docv1::Mark>& marks, std::string_view link_source,
                  std::vector<Piece>& out, int depth = 0);

// The visible text of a fragment: what the reader sees, without markup.
[[nodiscard]] std::string inline_text(std::string_view fragment);

// Address helpers of the link guard.
[[nodiscard]] bool looks_like_url(std::string_view text);
[[nodiscard]] std::string normalize_url(std::string_view text);
[[nodiscard]] bool same_url(std::string_view a, std::string_view b);
[[nodiscard]] std::string unescape(std::string_view text);
// The marks with `mark` added, ordered bold, italic, underline, strike, code, link,
// highlight, color (stable).
[[nodiscard]] std::vector<contract::docv1::Mark> with_mark(
    const std::vector<contract::docv1::Mark>& marks, contract::docv1::Mark mark);

}  // namespace orvel::assist::markdown
