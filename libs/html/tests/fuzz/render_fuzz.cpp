// Fuzz target for the display of received HTML, as the render thread makes it: whatever the
// message, the render ends (rich or the plain-text fallback), the display document parsed again
// holds no active content, no handler and no address other than its own anchors and image URLs,
// and the tree-carrying stages agree with the stages that read each other through the parser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvel/html/dom.h"
#include "orvel/html/links.h"
#include "orvel/html/media.h"
#include "orvel/html/render.h"
#include "orvel/testing/fuzz_target.h"

namespace fuzz_render {

namespace {

using namespace orvel::html;

using orvel::testing::fuzz::require;

bool same_links(const std::vector<links::LinkEntry>& a, const std::vector<links::LinkEntry>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].idx != b[i].idx || a[i].kind != b[i].kind || a[i].href != b[i].href ||
        a[i].host != b[i].host || a[i].text != b[i].text || a[i].mismatch != b[i].mismatch)
      return false;
  }
  return true;
}

bool same_body(const RenderedBody& a, const RenderedBody& b) {
  return a.html == b.html && a.mode == b.mode && a.image_tokens.size() == b.image_tokens.size() &&
         same_links(a.links, b.links) && a.remote_images == b.remote_images &&
         a.trackers == b.trackers && a.explicit_bg == b.explicit_bg &&
         a.has_dark_css == b.has_dark_css && a.simple == b.simple;
}

constexpr std::string_view kActive[] = {
    "script", "iframe",   "frame",  "frameset", "object", "embed", "applet", "form",
    "input",  "button",   "select", "textarea", "base",   "meta",  "link",   "svg",
    "math",   "template", "audio",  "video",    "source", "track", "portal", "noscript"};

void check_display(const RenderedBody& body, const RenderOptions& options) {
  auto [own, rest] = media::split_own(body.html);
  const auto doc = dom::Document::parse_fragment(rest);
  for (const auto& [node, depth] : dom::elements_below(doc.html())) {
    const std::string_view name = node.name();
    for (const auto active : kActive) require(name != active);
    // The message's own styles live only in the one block in front.
    require(name != "style");
    for (const auto& [key, value] : node.attrs()) {
      require(!key.starts_with("on"));
      if (key == "href") require(value.starts_with("#"));
      if (key == "src") require(value.starts_with(options.image_base));
    }
  }
}

}  // namespace

ORVEL_FUZZ_TARGET(render)(const std::uint8_t* data, std::size_t size) {
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  const RenderInput input{.html = html, .key = "k1", .text = std::nullopt};
  const RenderOptions options;
  const RenderedBody body = render::render(input, options);
  for (const auto& token : body.image_tokens) require(is_image_token(token.token));
  if (body.mode.kind != RenderMode::Kind::kFallback) check_display(body, options);
  // The links found without writing the document are the body's; every stage read through the
  // parser gives the same body (the slow path, on smaller inputs).
  require(same_links(links::analyse_all(render::render_links(input, options), 0), body.links));
  if (size <= 8192) require(same_body(render::render_reparsing(input, options), body));
  // A stored body shown again is read as the renderer's own markup.
  RenderOptions again = options;
  again.own_markup = true;
  const RenderInput stored{.html = body.html, .key = "k1", .text = std::nullopt};
  const RenderedBody shown = render::render(stored, again);
  if (shown.mode.kind != RenderMode::Kind::kFallback) check_display(shown, options);
  return 0;
}

}  // namespace fuzz_render
