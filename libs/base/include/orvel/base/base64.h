// Base64 of RFC 4648. The standard form ("A"-"Z", "a"-"z", "0"-"9", "+", "/") has "="
// padding and no line breaks: 4 x ceil(n / 3) characters for n bytes. The URL-safe form
// ("-" and "_" for "+" and "/") has no padding. MIME bodies fold the standard form into
// lines of 76 characters, each ended by CRLF.
//
//   base::base64(std::string_view("abc"))     // "YWJj"
//   base::base64url(std::string_view("ab"))   // "YWI"
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvel::base {

[[nodiscard]] std::string base64(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string base64(std::string_view bytes);
[[nodiscard]] std::string base64url(std::string_view bytes);
// The standard form appended to `out`, for text built in one buffer of a known size.
void append_base64(std::string& out, std::string_view bytes);
// The standard form in lines of 76 characters, each ended by CRLF (the last one too).
[[nodiscard]] std::string base64_lines(std::string_view bytes);

}  // namespace orvel::base
