// The walk after sanitising: hidden text marked, trackers neutralised and counted, shown images
// and link texts recorded, bare addresses turned into local links, dark-mode marks checked.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orvel/html/dom.h"
#include "orvel/html/hidden.h"
#include "orvel/html/image_token.h"
#include "orvel/html/media.h"
#include "orvel/html/profile.h"

namespace orvel::html::render::detail {

class Post : public dom::Visitor {
 public:
  struct Frame {
    bool is_anchor = false;
    std::uint32_t anchor_number = 0;
    hidden::TextState text_state;
    bool starts_hidden = false;
    bool clipped = false;
  };

  Post(std::string image_base, std::map<std::string, ImageSource> sources,
       std::uint32_t anchor_base, bool linkify, std::optional<std::set<std::uint32_t>> markers);

  dom::OpenResult open(std::uint32_t index, std::string_view name, dom::Attrs& attrs,
                       const dom::Ctx& ctx) override;
  std::optional<std::string> text(std::string_view text, const dom::Ctx& ctx) override;
  dom::TextOut text_out(std::string_view text, const dom::Ctx& ctx) override;
  void close(std::uint32_t index, std::string_view name, const dom::Ctx& ctx) override;
  bool keeps_as_is(std::uint32_t index, std::string_view name, const dom::Node& node) override;

  // The style without the declarations that load a hidden or tracking image.
  [[nodiscard]] std::optional<std::string> strip_image_declarations(std::string_view style) const;

  hidden::Collector collector;
  std::vector<std::string> linkified;
  std::vector<media::MarkStyle> media_marked;
  std::map<std::uint32_t, std::string> texts_by_anchor;
  std::set<std::string> visible_ids;
  std::set<std::string> tracker_ids;
  profile::ProfileStats stats;
  // Whether open() counts tables, boxes and backgrounds into `stats`; off when the profile is
  // read from the finished body instead (the image and tracker counts are always kept).
  bool count_profile = true;

 private:
  [[nodiscard]] std::optional<std::string> local_image_id(std::string_view url) const;
  [[nodiscard]] bool is_tracker_id(const std::string& id) const;
  [[nodiscard]] bool text_hides(std::string_view text, const dom::Ctx& ctx) const;
  void open_image(dom::Attrs& attrs);
  void style_images(dom::Attrs& attrs);
  void background_image(dom::Attrs& attrs);
  // The frame of an element below the current one, and its push (a link to "#nl-N" is one).
  [[nodiscard]] Frame child_frame(std::optional<std::string_view> style, bool reset) const;
  void push_frame(Frame frame, std::optional<std::string_view> href);

  std::string image_base_;
  std::map<std::string, ImageSource> sources_;
  std::uint32_t anchor_base_;
  bool linkify_;
  bool media_active_;
  std::set<std::uint32_t> markers_;
  std::string hidden_buffer_;
  std::vector<Frame> frames_;
  std::size_t open_anchors_ = 0;  // frames with is_anchor: most text is outside every link
  bool in_hidden_ = false;
};

// A "data-ov-m" value as a marker number: optional "+", then decimal digits within 32 bits.
[[nodiscard]] std::optional<std::uint32_t> marker_number(std::string_view value);

}  // namespace orvel::html::render::detail
