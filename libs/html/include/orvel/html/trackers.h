// trackers.h: open-tracking images, by address (known tracking services and open endpoints)
// and by shape (tiny, hidden or transparent images).
#pragma once

#include <string_view>

#include "orvel/html/dom.h"

namespace orvel::html::trackers {

// True when the address belongs to a known open-tracking or read-receipt service.
[[nodiscard]] bool is_tracker_url(std::string_view url);
// True when an img element's attributes make it a tracking pixel (at most 2 px in either
// dimension, hidden, or at most 1% opaque).
[[nodiscard]] bool is_pixel(const dom::Attrs& attrs);

}  // namespace orvel::html::trackers
