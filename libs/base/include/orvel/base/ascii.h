// ASCII case folding, for protocol names, tags, hosts and keywords, where only A-Z fold
// and every other byte (UTF-8 included) stays as it is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvel::base {

[[nodiscard]] constexpr char ascii_lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

[[nodiscard]] constexpr char ascii_upper(char c) noexcept {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

[[nodiscard]] std::string ascii_lower(std::string_view text);
[[nodiscard]] std::string ascii_upper(std::string_view text);

// Equal once both sides are ASCII-lower-cased.
[[nodiscard]] bool ascii_iequals(std::string_view a, std::string_view b) noexcept;
[[nodiscard]] bool ascii_istarts_with(std::string_view text, std::string_view prefix) noexcept;
// The first position at or after `from` where `needle` occurs, ignoring ASCII case; npos if none.
[[nodiscard]] std::size_t ascii_ifind(std::string_view text, std::string_view needle,
                                      std::size_t from = 0) noexcept;

}  // namespace orvel::base
