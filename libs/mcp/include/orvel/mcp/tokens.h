// Client tokens: "ovl_" and 43 base64url characters for 32 random bytes. Only the SHA-256 of
// the whole text is ever stored; the token itself is shown once and never logged.
//
//   ORVEL_TRY(auto token, tokens::mint());
//   Digest stored = tokens::hash(token);
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/mcp/error.h"

namespace orvel::mcp {

using Digest = std::array<std::uint8_t, 32>;

namespace tokens {

inline constexpr std::string_view kPrefix = "ovl_";
inline constexpr std::size_t kLength = 47;

// A new token from /dev/urandom; INTERNAL "random source unavailable" when it cannot be read.
[[nodiscard]] Result<std::string> mint();
// SHA-256 of the bytes (the whole token text, prefix included).
[[nodiscard]] Digest hash(std::string_view bytes);
// Lower-case hexadecimal, high nibble first.
[[nodiscard]] std::string hex(std::string_view bytes);
[[nodiscard]] inline std::string hex(const Digest& digest) {
  return hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}
// Exactly 64 hexadecimal digits of either case; none otherwise.
[[nodiscard]] std::optional<Digest> unhex32(std::string_view text);
// The form check before any hashing: 47 bytes, "ovl_", then only letters, digits, '-', '_'.
[[nodiscard]] bool well_formed(std::string_view token);
// Compares every byte whatever differs first.
[[nodiscard]] bool same_digest(const Digest& a, const Digest& b);

}  // namespace tokens
}  // namespace orvel::mcp
