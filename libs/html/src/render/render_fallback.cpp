// The plain-text fallback of the display: the message's own text part, or its HTML stripped of
// non-content elements and hidden text, escaped in a div that keeps line breaks.
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/html/dom.h"
#include "orvel/html/hidden.h"
#include "orvel/html/prescan.h"
#include "orvel/html/render.h"
#include "unicode.h"

namespace orvel::html::render {
namespace {

// Larger HTML skips the parser and the hidden-text pass and goes straight to strip_tags.
constexpr std::size_t kParseLimit = 16'777'216;  // bytes of HTML parsed for the fallback
constexpr std::size_t kTextChars = 1'000'000;

bool dropped(std::string_view name) {
  for (auto n :
       {"xmp", "head", "style", "title", "script", "noembed", "template", "noscript", "noframes"})
    if (name == n) return true;
  return false;
}

// Takes hidden text out of the output and hands it to the collector. The two stacks grow in open
// and shrink in close, so the walk has to pair these calls. A dropped element returns before the
// push and must get no close.
class FallbackStrip : public dom::Visitor {
 public:
  dom::OpenResult open(std::uint32_t, std::string_view name, dom::Attrs& attrs,
                       const dom::Ctx&) override {
    if (dropped(name)) return {{}, dom::Drop{}};
    const auto style = dom::get(attrs, "style");
    const bool hides =
        dom::get(attrs, "hidden").has_value() || (style && hidden::subtree_hides(*style));
    if (hides) ++hidden_depth_;
    hidden_flags_.push_back(hides);
    const auto parent = states_.empty() ? hidden::TextState::root() : states_.back();
    states_.push_back(hidden::TextState::child(
        parent, style ? std::optional<std::string_view>(*style) : std::nullopt, false));
    return {};
  }

  // An empty string replaces the text and nullopt leaves it alone. Inside a hidden subtree the
  // pieces are buffered and reported together; text hidden by its inherited state is reported
  // piece by piece.
  std::optional<std::string> text(std::string_view t, const dom::Ctx&) override {
    if (hidden_depth_ > 0) {
      buffer_ += t;
      return std::string();
    }
    const auto top = states_.empty() ? hidden::TextState::root() : states_.back();
    if (!base::trim_unicode_space(t).empty() && top.hides()) {
      collector.hidden_segment(t);
      return std::string();
    }
    collector.visible_text(t);
    return std::nullopt;
  }

  void close(std::uint32_t, std::string_view, const dom::Ctx&) override {
    if (!states_.empty()) states_.pop_back();
    if (hidden_flags_.empty()) return;
    const bool hid = hidden_flags_.back();
    hidden_flags_.pop_back();
    // Two nested hidden elements take the depth 1, 2, 1, 0, so the buffer is flushed once, when
    // the outer one closes.
    if (hid && --hidden_depth_ == 0) {
      collector.hidden_segment(buffer_);
      buffer_.clear();
    }
  }

  hidden::Collector collector;

 private:
  std::vector<bool> hidden_flags_;
  std::vector<hidden::TextState> states_;
  std::string buffer_;
  std::size_t hidden_depth_ = 0;
};

}  // namespace

RenderedBody text_fallback(const RenderInput& input, RenderLimit reason) {
  RenderedBody body;
  std::string text;
  // These reasons mean that parsing failed, timed out or had no thread to run on, so the HTML is
  // not parsed again here.
  const bool no_parse = reason == RenderLimit::kRenderPanicked ||
                        reason == RenderLimit::kNoRenderThread || reason == RenderLimit::kTimedOut;
  // A text part of nothing but white space counts as missing.
  if (input.text && !base::trim_unicode_space(*input.text).empty()) {
    text = std::string(*input.text);
  } else if (input.html.size() > kParseLimit || no_parse) {
    text = prescan::strip_tags(input.html);
  } else {
    FallbackStrip strip;
    const auto stripped = dom::rewrite(input.html, strip);
    body.hidden = std::move(strip.collector);
    text = prescan::strip_tags(stripped);
  }
  // The cut comes before the escaping: a cut in escaped text could split an entity such as &amp;
  // in two.
  text.resize(base::utf8_prefix_length(text, kTextChars));
  body.html = "<div data-orvel-fallback=\"1\" style=\"white-space:pre-wrap\">";
  dom::escape_text(text, body.html);
  body.html += "</div>";
  body.mode = {RenderMode::Kind::kFallback, reason};
  return body;
}

}  // namespace orvel::html::render
