// Fuzz target for the CSS tokenizer and the style code built on it: any text must tokenize
// into contiguous spans with well-formed block matches, and the sanitiser, URL scanner and
// media readers must not crash or hang on it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvel/html/css.h"
#include "orvel/html/media.h"
#include "orvel/html/style.h"
#include "orvel/testing/fuzz_target.h"

namespace fuzz_css {

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

ORVEL_FUZZ_TARGET(css)(const std::uint8_t* data, std::size_t size) {
  using namespace orvel::html;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const css::TokenList list = css::tokenize(text);
  std::size_t pos = 0;
  for (std::size_t i = 0; i < list.tokens.size(); ++i) {
    const css::Token& token = list.tokens[i];
    require(token.start == pos && token.end > token.start);
    pos = token.end;
    if (list.opens_block(i)) require(list.match[i] > i && list.match[i] <= list.tokens.size());
  }
  require(pos == text.size());

  const style::UrlRewriter rewriter = [](std::string_view) { return std::string("local"); };
  if (auto kept = style::sanitize(text, rewriter)) require(kept->ends_with(';'));
  (void)style::sanitize(text);
  (void)style::scan_urls(text);
  (void)style::declarations(text);
  (void)media::scan_media_blocks(text);
  (void)media::parse_condition(text);
  (void)media::parse_selector(text);
  (void)media::parse_own(text);
  return 0;
}

}  // namespace fuzz_css
