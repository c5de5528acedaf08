// profile.h: what a rendered body shows the reader: content images, signature images, tables,
// decorated boxes and whether it paints its own background. The counts decide whether a
// message is plain enough for the viewer to restyle.
//
//   profile::ProfileStats stats = profile::visible_stats(display_html);
//   bool simple = profile::is_simple(stats);
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "orvel/html/dom.h"

namespace orvel::html::profile {

struct ProfileStats {
  std::uint32_t images = 0;
  std::uint32_t signature_images = 0;
  std::uint32_t tables = 0;
  std::uint32_t decorated_boxes = 0;
  std::uint32_t tracker_images = 0;
  bool background = false;

  // Counts a table, a light rounded box or a coloured background of one element.
  void observe(std::string_view tag, const dom::Attrs& attrs);
  friend bool operator==(const ProfileStats&, const ProfileStats&) = default;
};

// The counts of a rendered body (without its own media block); quoted and hidden parts left out.
[[nodiscard]] ProfileStats visible_stats(std::string_view html);
// The same over a parsed body below `root`, as if it sat inside one more div with the attributes
// `around` when given.
[[nodiscard]] ProfileStats visible_stats(dom::Node root,
                                         const std::optional<dom::Attrs>& around = std::nullopt);
// No own background, at most 2 images, 8 signature images and 1 decorated box, and either at
// most 3 tables or fewer than 2 images in all.
[[nodiscard]] bool is_simple(const ProfileStats& stats);

// A var() without fallback: says nothing about the colour.
[[nodiscard]] bool is_bare_var(std::string_view value);
// A background (or background-color) value that is white or nearly, or fully transparent.
[[nodiscard]] bool is_light_background(std::string_view name, std::string_view value);

}  // namespace orvel::html::profile
