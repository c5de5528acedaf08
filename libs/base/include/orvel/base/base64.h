// Standard Base64 (RFC 4648: "A"-"Z", "a"-"z", "0"-"9", "+", "/") with "=" padding and no
// line breaks: 4 x ceil(n / 3) characters for n bytes.
//
//   base::base64(std::string_view("abc"))  // "YWJj"
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvel::base {

[[nodiscard]] std::string base64(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string base64(std::string_view bytes);

}  // namespace orvel::base
