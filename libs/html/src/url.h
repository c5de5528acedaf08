// A WHATWG URL parser for absolute URLs, as link analysis, link finding and tracker detection
// need it: scheme, credentials, host kind and text (IDNA-processed), port (default dropped),
// path, query and fragment, and the application/x-www-form-urlencoded reading of a query.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel::html::url {

enum class HostKind { kNone, kDomain, kIpv4, kIpv6, kOpaque };

struct Url {
  std::string scheme;  // lower case, without ':'
  std::string username;
  std::string password;
  HostKind host_kind = HostKind::kNone;
  std::string host;                   // serialised; IPv6 in brackets
  std::optional<std::uint16_t> port;  // absent when it is the scheme's default
  std::string path;
  std::optional<std::string> query;     // without '?'
  std::optional<std::string> fragment;  // without '#'

  [[nodiscard]] bool has_host() const { return host_kind != HostKind::kNone; }
  [[nodiscard]] bool special() const;
};

[[nodiscard]] std::optional<Url> parse(std::string_view input);
[[nodiscard]] std::optional<std::uint16_t> default_port(std::string_view scheme);
// The (name, value) pairs of a query: '+' as space, percent escapes decoded, invalid UTF-8
// replaced by U+FFFD.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);
// The bracketed, compressed form of an IPv6 address written without brackets.
[[nodiscard]] std::optional<std::string> parse_ipv6_text(std::string_view text);
// Percent-decodes bytes ("%" and two hex digits); other '%' stay.
[[nodiscard]] std::string percent_decode(std::string_view text);
// Replaces invalid UTF-8 sequences by U+FFFD.
[[nodiscard]] std::string valid_utf8(std::string_view bytes);

}  // namespace orvel::html::url
