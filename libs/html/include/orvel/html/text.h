// text.h: message text for everything that is not the display: the plain text of message HTML
// (links as text, numbered footnotes or inline targets), the writer's own words, and one-line
// previews without picture placeholders, heading marks and invisible fillers.
//
//   std::string plain = text::to_text_with(rendered.html, text::TextOptions{});
//   std::string line = text::snippet(preview, 200);  // "Thanks for the update, see you…"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/html/image_token.h"
#include "orvel/html/links.h"
#include "orvel/html/snippet.h"

namespace orvel::html::dom {
class Document;
}  // namespace orvel::html::dom

namespace orvel::html::text {

struct TextOptions {
  std::optional<std::vector<links::LinkEntry>> links;  // resolves "#nl-" anchors
  std::optional<std::vector<ImageToken>> images;       // resolves local image URLs
  std::uint64_t width = 0;                             // 0: 10000 columns
  bool footnotes = false;     // links numbered, with a reference list at the end
  bool inline_links = false;  // each link's target after its text, in angle brackets
  bool drop_hidden = false;   // leave out hidden text and tracker images
  bool drop_quotes = false;
  bool drop_signature = false;
};

// The plain text of message HTML; tag-stripped when nested deeper than 400 elements.
[[nodiscard]] std::string to_text_with(std::string_view html, const TextOptions& options);
// The same, given the HTML's fragment parse.
[[nodiscard]] std::string to_text_with(const dom::Document& parsed, const TextOptions& options);
// Markdown of message HTML: links, images, emphasis, headings, lists and quotes in Markdown form.
[[nodiscard]] std::string to_markdown(std::string_view html, const TextOptions& options);
// A part of the message an inline image may stand for.
struct MessagePart {
  std::string content_id;  // as the part's header gives it; empty when it has none
  std::string name;        // its file name; empty when it has none
};
// The entry of the `images` table for one image of a body, for a Markdown copy: a remote web
// image that is no tracker keeps its address; an inline image is named by its part's file
// name (carried as the source's text); anything else has no entry.
[[nodiscard]] std::optional<ImageToken> copy_image_source(const std::vector<MessagePart>& parts,
                                                          const ImageToken& image);
// A content id without angle brackets and surrounding white space, ASCII lower case.
[[nodiscard]] std::string normalize_cid(std::string_view content_id);

// The text without signature, quotes, hidden text and trackers; nothing when the HTML has no
// marked signature or nothing else remains.
[[nodiscard]] std::optional<std::string> own_words_text(std::string_view html);
// The same, given the HTML's fragment parse.
[[nodiscard]] std::optional<std::string> own_words_text(std::string_view html,
                                                        const dom::Document& parsed);
// Lines right-trimmed, runs of blank lines folded to one, the whole text trimmed.
[[nodiscard]] std::string tidy_lines(std::string_view text);

// Why the backward scan for an e-mail address's local part ended.
enum class LocalPartStop : std::uint8_t { kLimit, kOther, kTextStart };
struct LocalPart {
  std::size_t start = 0;  // byte offset where the accepted run begins
  char32_t last = 0;      // the last character accepted (the leftmost); 0 when none
  LocalPartStop stop = LocalPartStop::kOther;
};
// Scans backwards from the character before the at-sign at byte `at`, accepting at most
// `max_chars` letters or digits of any script or "%", "'", "+", "-", ".", "_".
[[nodiscard]] LocalPart local_part_start(std::string_view text, std::size_t at,
                                         std::size_t max_chars);

}  // namespace orvel::html::text
