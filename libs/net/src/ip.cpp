// The address policy. The tables are the special-purpose ranges of the IANA registries
// that can reach the user's own machine or network, or that nobody should serve from.
#include "orvel/net/ip.h"

#include <arpa/inet.h>

#include <algorithm>

namespace orvel::net {
namespace {

struct V4Range {
  std::uint32_t base;
  int prefix;
};

constexpr V4Range kRefusedV4[] = {
    {0x00000000, 8},  {0x0A000000, 8},  {0x64400000, 10}, {0xA9FE0000, 16}, {0xAC100000, 12},
    {0xC0000000, 24}, {0xC0000200, 24}, {0xC0586300, 24}, {0xC0A80000, 16}, {0xC6120000, 15},
    {0xC6336400, 24}, {0xCB007100, 24}, {0xE0000000, 3},
};

bool v4_allowed(std::uint32_t address, bool allow_loopback) {
  if ((address >> 24) == 127) return allow_loopback;
  return std::none_of(std::begin(kRefusedV4), std::end(kRefusedV4), [&](const V4Range& range) {
    const std::uint32_t mask = range.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - range.prefix);
    return (address & mask) == range.base;
  });
}

std::uint32_t v4_of(std::uint16_t high, std::uint16_t low) {
  return (std::uint32_t{high} << 16) | low;
}

}  // namespace

IpAddress IpAddress::v4(std::uint32_t address) {
  IpAddress ip;
  for (int i = 0; i < 4; ++i) ip.bytes[i] = static_cast<std::uint8_t>(address >> (24 - 8 * i));
  return ip;
}

IpAddress IpAddress::v6_groups(const std::array<std::uint16_t, 8>& groups) {
  IpAddress ip;
  ip.v6 = true;
  for (int i = 0; i < 8; ++i) {
    ip.bytes[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    ip.bytes[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xff);
  }
  return ip;
}

// Tries IPv4 first, then IPv6; the family flag is set before the second try so that a success
// carries it.
std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  const std::string s(text);
  IpAddress ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return ip;
  ip.v6 = true;
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

std::string IpAddress::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buffer, sizeof buffer);
  return buffer;
}

bool IpPolicy::allows(const IpAddress& address) const {
  if (!address.v6) {
    return v4_allowed(v4_of(static_cast<std::uint16_t>(address.bytes[0] << 8 | address.bytes[1]),
                            static_cast<std::uint16_t>(address.bytes[2] << 8 | address.bytes[3])),
                      allow_loopback);
  }
  std::array<std::uint16_t, 8> g{};
  for (int i = 0; i < 8; ++i)
    g[i] = static_cast<std::uint16_t>(address.bytes[2 * i] << 8 | address.bytes[2 * i + 1]);
  const bool first_five_zero = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0;
  if (first_five_zero && g[5] == 0 && g[6] == 0 && g[7] == 1) return allow_loopback;
  if (first_five_zero && (g[5] == 0 || g[5] == 0xffff))
    return v4_allowed(v4_of(g[6], g[7]), allow_loopback);
  if (g[0] == 0x0064 && g[1] == 0xff9b && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0) {
    return v4_allowed(v4_of(g[6], g[7]), allow_loopback);
  }
  if (g[0] == 0x2002) return v4_allowed(v4_of(g[1], g[2]), allow_loopback);
  if ((g[0] >> 8) == 0xff) return false;
  if ((g[0] & 0xfe00) == 0xfc00) return false;
  if ((g[0] & 0xffc0) == 0xfe80 || (g[0] & 0xffc0) == 0xfec0) return false;
  if (g[0] == 0x0100 && g[1] == 0 && g[2] == 0 && g[3] == 0) return false;
  if (g[0] == 0x3fff && g[1] < 0x1000) return false;
  // Covers 2001::/23, that is, second groups up to 0x01ff; 2001:db8 lies above it and needs its
  // own line.
  if (g[0] == 0x2001 && g[1] < 0x0200) return false;
  if (g[0] == 0x2001 && g[1] == 0x0db8) return false;
  // Whatever is left must lie in 2000::/3, so ranges not named above are refused by default.
  return (g[0] & 0xe000) == 0x2000;
}

}  // namespace orvel::net
