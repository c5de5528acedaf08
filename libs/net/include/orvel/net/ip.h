// IP addresses and the address policy of guarded fetches: private, local, reserved and
// documentation ranges are refused, also when an IPv4 address hides inside an IPv6 one
// (mapped, compatible, NAT64 or 6to4).
//
//   IpPolicy policy{.allow_loopback = false};
//   policy.allows(*IpAddress::parse("10.1.2.3"));         // false
//   policy.allows(*IpAddress::parse("::ffff:127.0.0.1"));  // false
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::net {

// An IPv4 or IPv6 address in network byte order (IPv4 uses the first four bytes).
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4(std::uint32_t address);
  static IpAddress v6_groups(const std::array<std::uint16_t, 8>& groups);
  // A plain literal: dotted-quad IPv4 or IPv6 text without brackets.
  static std::optional<IpAddress> parse(std::string_view text);
  std::string text() const;
  bool operator==(const IpAddress&) const = default;
};

struct IpPolicy {
  // Whether 127.0.0.0/8, ::1 and loopback embedded in IPv6 are allowed. The application
  // always runs with false; loopback test servers set it.
  bool allow_loopback = false;

  bool allows(const IpAddress& address) const;
};

}  // namespace orvel::net
