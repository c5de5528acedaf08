// The style properties both sanitisers keep in style attributes.
#pragma once

#include <string>
#include <string_view>

namespace orvel::html::outgoing {

// The declarations of a style text whose property is on the allow-list, joined by ';'.
[[nodiscard]] std::string filter_style_properties(std::string_view style_text);

}  // namespace orvel::html::outgoing
