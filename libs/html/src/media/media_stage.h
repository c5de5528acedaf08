// The media pass over a parsed body, for the display pipeline that carries one tree through its
// stages.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "dom_tree.h"
#include "orvel/html/media.h"

namespace orvel::html::media {

// The elements of the message as received, in parse_fragment order; nothing to use the body's
// own. Asked only once some rule is kept.
using SourceElements = std::function<std::optional<std::vector<dom::Node>>()>;

// prepare_with over a parsed body; `dark_text` is the text searched for a dark-mode
// declaration.
[[nodiscard]] std::optional<std::pair<dom::detail::Written, MediaSheet>> prepare_tree(
    const dom::Document& body, std::string_view dark_text, const SourceElements& source_elements);
// The same pass up to its final rewrite: the marker that rewrite walks the body with, for a
// later walk of the same body to apply as it goes.
[[nodiscard]] std::optional<std::pair<Marker, MediaSheet>> prepare_marks(
    const dom::Document& body, std::string_view dark_text, const SourceElements& source_elements);

}  // namespace orvel::html::media
