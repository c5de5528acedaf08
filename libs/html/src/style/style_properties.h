// The style properties both sanitisers keep in style attributes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvel::html::css {
struct TokenList;
}  // namespace orvel::html::css

namespace orvel::html::outgoing {

// The declarations of a style text whose property is on the allow-list, joined by ';'.
// Declarations without a ':' or whose value does not read for their property are left out.
[[nodiscard]] std::string filter_style_properties(std::string_view style_text);

// The value tokens [begin, end) read as a value of `property` (lower case): a keyword property
// takes only its keywords, any other the pieces CSS values are made of.
[[nodiscard]] bool value_reads(std::string_view property, const css::TokenList& list,
                               std::size_t begin, std::size_t end);

}  // namespace orvel::html::outgoing
