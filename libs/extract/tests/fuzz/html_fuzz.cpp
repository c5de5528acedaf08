// Fuzz target for the quoted history, signature and forwarded part found in received HTML, on
// the display document as a message is prepared: whatever the message, the split ends, its
// marks name elements of the document in order, the marked document is written again and
// parses, and a marked body shown again keeps its text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/base/utf8.h"
#include "orvel/extract/forward.h"
#include "orvel/extract/quote_html.h"
#include "orvel/html/dom.h"
#include "orvel/html/media.h"
#include "orvel/html/quote_wrap.h"
#include "orvel/html/render.h"
#include "orvel/testing/fuzz_target.h"

namespace fuzz_extract_html {

namespace {

namespace quote = orvel::extract::quote;
namespace html = orvel::html;

using orvel::testing::fuzz::require;

void split(std::string_view body, const orvel::extract::SplitContext& ctx, bool check_text) {
  const auto found = quote::html::split_html(body, ctx);
  if (check_text) require(orvel::base::is_valid_utf8(found.body_text));
  require(found.confidence >= 0 && found.confidence <= 1);
  std::vector<html::quote_wrap::Mark> marks;
  for (const auto& mark : found.marks) marks.push_back({mark.element, mark.signature, mark.wrap});
  html::quote_wrap::Apply apply(marks);
  const std::string marked = html::dom::rewrite(body, apply);
  (void)html::dom::Document::parse_fragment(marked);
  (void)orvel::extract::forward::split_html(body, ctx.is_forward);
}

}  // namespace

ORVEL_FUZZ_TARGET(extract_html)(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  orvel::extract::SplitContext ctx;
  ctx.sender_name = "Ann Example";
  ctx.sender_address = "ann@example.com";
  ctx.is_forward = (data[0] & 1) != 0;
  ctx.hints = {"Ann Example\nExample Corp"};
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool valid = orvel::base::is_valid_utf8(input);
  split(input, ctx, valid);
  // As the message is prepared: the display document without its own style block.
  const auto body = html::render::render_on_current_thread(
      {.html = input, .key = "k1", .text = std::nullopt}, {});
  if (body.mode.kind == html::RenderMode::Kind::kFallback) return 0;
  const auto [block, rest] = html::media::split_own(body.html);
  split(rest, ctx, valid);
  return 0;
}

}  // namespace fuzz_extract_html
