// The host part of a URL and percent-decoding, which the URL reader and the host reader
// behind it share.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::base::url {

enum class HostKind { kDomain, kIpv4, kIpv6, kOpaque, kEmpty };

struct Host {
  HostKind kind = HostKind::kEmpty;
  std::string text;                     // serialized: "example.com", "10.0.0.1", "[::1]"
  std::uint32_t ipv4 = 0;               // for kIpv4
  std::array<std::uint16_t, 8> ipv6{};  // for kIpv6, the eight groups
  bool operator==(const Host&) const = default;
};

// The host of a URL: "[...]" IPv6, a domain (percent-decoded, mapped to ASCII with UTS 46,
// read as IPv4 when its last label is a number), or for non-special schemes an opaque host.
std::optional<Host> parse_host(std::string_view input, bool special = true);

// Decodes "%" and two hex digits into the byte; any other "%" stays as written.
std::string percent_decode(std::string_view text);

}  // namespace orvel::base::url
