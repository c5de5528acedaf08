// Fuzz target for the text made of received HTML (the index, previews, copies, the reader's
// text view): whatever the message, the plain text, the Markdown and the writer's own words come
// out as valid UTF-8 of a message that is, and a preview stays on one line within its limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvel/base/utf8.h"
#include "orvel/html/prescan.h"
#include "orvel/html/render.h"
#include "orvel/html/text.h"
#include "orvel/testing/fuzz_target.h"

namespace fuzz_html_text {

namespace {

using namespace orvel::html;

using orvel::testing::fuzz::require;

// Every text made of one document, with the options taken from the first byte.
void texts_of(std::string_view html, std::uint8_t flags, const RenderedBody* rendered) {
  text::TextOptions options;
  options.width = flags & 1 ? 40 + flags : 0;
  options.footnotes = (flags & 2) != 0;
  options.inline_links = (flags & 4) != 0;
  options.drop_hidden = (flags & 8) != 0;
  options.drop_quotes = (flags & 16) != 0;
  options.drop_signature = (flags & 32) != 0;
  if (rendered) {
    options.links = rendered->links;
    options.images = rendered->image_tokens;
  }
  const bool valid_input = orvel::base::is_valid_utf8(html);
  const std::string plain = text::to_text_with(html, options);
  if (valid_input) require(orvel::base::is_valid_utf8(plain));
  const std::string markdown = text::to_markdown(html, options);
  if (valid_input) require(orvel::base::is_valid_utf8(markdown));
  if (const auto own = text::own_words_text(html); own && valid_input)
    require(orvel::base::is_valid_utf8(*own));
  const std::uint64_t limit = 1 + flags % 200;
  const std::string line =
      text::snippet(text::strip_preview_markup(text::tidy_lines(plain)), limit);
  require(line.find('\n') == std::string::npos);
  if (orvel::base::is_valid_utf8(plain)) require(orvel::base::utf8_char_count(line) <= limit);
  (void)text::strip_invisible(plain);
}

}  // namespace

ORVEL_FUZZ_TARGET(html_text)(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const std::string_view html(reinterpret_cast<const char*>(data) + 1, size - 1);
  texts_of(html, flags, nullptr);
  (void)prescan::measure(html);
  (void)prescan::decode_entities(prescan::strip_tags(html));
  // The text of the display document, as the index and the copy commands read it.
  const RenderedBody body =
      render::render_on_current_thread({.html = html, .key = "k1", .text = std::nullopt}, {});
  texts_of(body.html, flags, &body);
  return 0;
}

}  // namespace fuzz_html_text
