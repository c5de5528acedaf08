// The stages of one display render: CSS inlining, the allow-list sanitiser with its attribute
// filter, and the time budget every stage checks.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dom_tree.h"
#include "orvel/html/image_token.h"
#include "orvel/html/rendered_body.h"

namespace orvel::html::media {
class Marker;
}

namespace orvel::html::render::detail {

// ---- time budget --------------------------------------------------------------------------

// Thrown on the render thread when the budget is spent; caught by the render runner.
struct OutOfTime {};
// Sets the deadline of renders on this thread (none by default).
void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline);
// Throws OutOfTime once this thread's deadline has passed; cheap enough to call per element.
void check_deadline();

// ---- CSS inlining ---------------------------------------------------------------------------

// The document with the rules of its style blocks written into style attributes (the element's
// own declarations last, so they win); the blocks stay only when `keep_blocks`. Nothing when
// the rules are too many to apply.
[[nodiscard]] std::optional<dom::detail::Written> inline_css(const dom::Document& doc,
                                                             bool keep_blocks);

// ---- sanitising -----------------------------------------------------------------------------

// The links and images the attribute filter registered, by index.
struct FilterState {
  std::mutex lock;
  std::vector<std::string> anchor_urls;
  std::vector<links::SharedUrl> anchor_parsed;  // of each anchor URL where the filter read it
  std::vector<ImageSource> image_sources;
};

// The first 40 ASCII letters, digits or "_" of the key; "m" when there is none.
[[nodiscard]] std::string token_prefix(std::string_view key);

struct OwnImage {};
struct RejectedImage {};
using ImageClass = std::variant<OwnImage, ImageSource, RejectedImage>;

class AttributeFilter {
 public:
  AttributeFilter(RenderOptions options, std::string prefix, std::shared_ptr<FilterState> state,
                  bool media_rules)
      : options_(std::move(options)),
        prefix_(std::move(prefix)),
        state_(std::move(state)),
        media_rules_(media_rules) {}

  // Rewrites `value` to the attribute's final value in place, or gives false to remove it.
  // In place: a value the filter keeps as it is costs no copy.
  [[nodiscard]] bool filter(std::string_view element, std::string_view attribute,
                            std::string& value);
  [[nodiscard]] ImageClass classify_image(std::string_view value) const;
  [[nodiscard]] std::string register_image(ImageSource source);
  [[nodiscard]] std::string register_link(std::string url, links::SharedUrl parsed = nullptr);

 private:
  std::optional<std::string> link(std::string_view value);
  std::optional<std::string> web_link(std::string_view text);
  std::optional<std::string> image(std::string_view value);
  std::optional<std::string> srcset(std::string_view value);
  bool style_attribute(std::string& value);

  RenderOptions options_;
  std::string prefix_;
  std::shared_ptr<FilterState> state_;
  bool media_rules_;
};

// The allow-list sanitiser: elements, attributes and URL schemes of the display document,
// every surviving attribute passed through the filter.
// With a marker, the media pass's rewrite is made on each element before it is sanitised.
[[nodiscard]] dom::detail::Written sanitize(const dom::Document& doc, const RenderOptions& options,
                                            AttributeFilter& filter,
                                            media::Marker* marker = nullptr);

// The whole pipeline; every stage reads the one before through the parser when
// `through_parser`, and the body's profile flags are set when `profile`. With `links`, the
// pipeline stops once the links are known and writes them there; the body then holds only its
// mode.
[[nodiscard]] RenderedBody render_body(const RenderInput& input, const RenderOptions& options,
                                       bool through_parser, bool profile,
                                       std::vector<links::FoundLink>* links = nullptr);

}  // namespace orvel::html::render::detail
