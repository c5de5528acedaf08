// Web addresses for the unsubscribe readers: the WHATWG URL Standard's reading of http and
// https URLs (special-scheme authority, host to ASCII, IPv4 numbers, port, dot segments,
// percent-encoding sets).
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include "idna.h"
#include "orvel/mail/list_unsubscribe.h"
#include "text_util.h"

namespace orvel::mail::list_unsubscribe {
namespace {

// Without the cast, bytes from 0x80 up would be negative where char is signed and would count as
// spaces.
bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// Percent-encodes bytes outside printable ASCII and those of `extra`.
std::string encode(std::string_view s, std::string_view extra) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // '%' is in none of the sets used here, so existing escapes such as "%20" pass through and are
    // not encoded twice.
    if (c <= 0x20 || c >= 0x7F || extra.find(ch) != std::string_view::npos) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

constexpr std::string_view kPathSet = "\"#<>?`{}";
constexpr std::string_view kUserinfoSet = "\"#<>?`{}/:;=@[\\]^|";
constexpr std::string_view kQuerySet = "\"#<>'";
constexpr std::string_view kFragmentSet = "\"<>`";
// Forbidden domain code points besides the C0 controls.
constexpr std::string_view kForbiddenHost = " #%/:<>?@[\\]^|\x7f";

// An IPv4 number part: decimal, 0x hexadecimal or 0 octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  // A bare "0x" counts as zero. A single "0" never gets here empty, because both prefix cases need
  // two characters.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value, base);
  // The whole part must be used up, so "018" fails at the 8, which is no octal digit. A number too
  // large for 64 bits fails as well.
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

// Tells whether a host has to be an IPv4 address, judging by its last label and ignoring one
// trailing dot. If so, parse_host accepts no other reading.
bool ends_in_number(std::string_view host) {
  std::string_view last = host;
  if (!last.empty() && last.back() == '.') last.remove_suffix(1);
  last = last.substr(last.rfind('.') == std::string_view::npos ? 0 : last.rfind('.') + 1);
  if (last.empty()) return false;
  // Digits alone are enough, even where they are no valid number: "a.08" counts as numeric and is
  // then refused by ipv4.
  if (std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return true;
  }
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' &&
         (last[1] == 'x' || last[1] == 'X');
}

std::optional<std::string> ipv4(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::vector<std::uint64_t> numbers;
  std::size_t pos = 0;
  while (true) {
    const std::size_t dot = host.find('.', pos);
    auto n = ipv4_number(host.substr(pos, dot == std::string_view::npos ? dot : dot - pos));
    if (!n) return std::nullopt;
    numbers.push_back(*n);
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  if (numbers.size() > 4) return std::nullopt;
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The number of bytes the last part covers. Two parts leave 3, so the last must be below 2^24.
  // The size check above keeps this subtraction from wrapping.
  const std::size_t rest = 5 - numbers.size();
  if (numbers.back() >= (std::uint64_t{1} << (8 * rest))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

std::optional<std::string> parse_host(std::string_view input) {
  if (input.empty()) return std::nullopt;
  if (input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    const std::string inner(input.substr(1, input.size() - 2));
    in6_addr address{};
    if (inet_pton(AF_INET6, inner.c_str(), &address) != 1) return std::nullopt;
    std::array<char, INET6_ADDRSTRLEN> buffer{};
    // Writing the parsed address back gives one spelling for equal addresses: "[0:0:0:0:0:0:0:1]"
    // becomes "[::1]".
    inet_ntop(AF_INET6, &address, buffer.data(), buffer.size());
    return "[" + std::string(buffer.data()) + "]";
  }
  const std::string decoded = text::percent_decode(input);
  const auto ascii = idna::to_ascii(decoded);
  if (!ascii || ascii->empty()) return std::nullopt;
  // This test follows the decoding, so a delimiter written as an escape, such as "%2F", is refused
  // too.
  if (ascii->find_first_of(kForbiddenHost) != std::string::npos ||
      std::any_of(ascii->begin(), ascii->end(), [](char c) { return c >= 0 && c < 0x20; })) {
    return std::nullopt;
  }
  if (ends_in_number(*ascii)) return ipv4(*ascii);
  return *ascii;
}

// Resolves dot segments with a stack: "/a/../b" gives "/b", and a ".." with nothing left to remove
// has no effect. The lower-cased copy is only for comparing; the stored segment keeps its case.
std::string normalize_path(std::string_view raw) {
  std::vector<std::string> segments;
  std::size_t pos = raw.empty() ? 0 : 1;  // skip the leading slash
  while (pos <= raw.size()) {
    std::size_t slash = raw.find('/', pos);
    if (slash == std::string_view::npos) slash = raw.size();
    const std::string segment = text::ascii_lower(raw.substr(pos, slash - pos));
    const bool last = slash == raw.size();
    if (segment == ".." || segment == ".%2e" || segment == "%2e." || segment == "%2e%2e") {
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end leaves an empty one behind, so "/a/b/.." gives "/a/" with its
      // closing slash.
      if (last) segments.emplace_back();
    } else if (segment == "." || segment == "%2e") {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(encode(raw.substr(pos, slash - pos), kPathSet));
    }
    pos = slash + 1;
  }
  std::string out;
  for (const std::string& segment : segments) out += "/" + segment;
  return out.empty() ? "/" : out;
}

}  // namespace

std::optional<Url> parse_url(std::string_view text) {
  while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
  // `rest` and `authority` below are views into this string, so it must stay unchanged once they
  // are taken.
  std::string input;
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  const std::size_t colon = input.find(':');
  if (colon == std::string::npos) return std::nullopt;
  Url url;
  url.scheme = text::ascii_lower(std::string_view(input).substr(0, colon));
  if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
  std::string_view rest = std::string_view(input).substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  const std::size_t authority_end = std::min(rest.find_first_of("/\\?#"), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority_end);
  // The last '@' ends the user info. In "u:p@q@host" the password is "p@q", stored as "p%40q".
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const std::size_t split = userinfo.find(':');
    url.username = encode(userinfo.substr(0, split), kUserinfoSet);
    if (split != std::string_view::npos)
      url.password = encode(userinfo.substr(split + 1), kUserinfoSet);
    authority.remove_prefix(at + 1);
  }
  const std::size_t bracket = authority.rfind(']');
  std::size_t port_colon = authority.rfind(':');
  // A colon before the closing bracket belongs to an IPv6 address, so "[::1]" has no port.
  if (port_colon != std::string_view::npos && bracket != std::string_view::npos &&
      port_colon < bracket) {
    port_colon = std::string_view::npos;
  }
  if (port_colon != std::string_view::npos) {
    const std::string_view port = authority.substr(port_colon + 1);
    authority = authority.substr(0, port_colon);
    // A colon with nothing after it is accepted and means no port.
    if (!port.empty()) {
      if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
      }
      std::uint32_t value = 0;
      const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
      if (ec != std::errc() || value > 65535) return std::nullopt;
      const std::uint32_t default_port = url.scheme == "https" ? 443 : 80;
      if (value != default_port) url.port = static_cast<std::uint16_t>(value);
    }
  }
  auto host = parse_host(authority);
  if (!host) return std::nullopt;
  url.host = *host;
  std::string path_input;
  const std::size_t path_end = std::min(rest.find_first_of("?#"), rest.size());
  for (char c : rest.substr(0, path_end)) path_input += c == '\\' ? '/' : c;
  url.path = normalize_path(path_input);
  rest.remove_prefix(path_end);
  // A '?' after the '#' is part of the fragment, because `rest` then starts with '#' and this step
  // is passed over.
  if (!rest.empty() && rest.front() == '?') {
    const std::size_t hash = std::min(rest.find('#'), rest.size());
    url.query = encode(rest.substr(1, hash - 1), kQuerySet);
    rest.remove_prefix(hash);
  }
  if (!rest.empty() && rest.front() == '#') url.fragment = encode(rest.substr(1), kFragmentSet);
  // The address is put together from the normalised parts, not copied from the input. An empty
  // query or fragment still writes its '?' or '#', since only an absent one is left out.
  url.href = url.scheme + "://";
  if (!url.username.empty() || !url.password.empty()) {
    url.href += url.username;
    if (!url.password.empty()) url.href += ":" + url.password;
    url.href += "@";
  }
  url.href += url.host;
  if (url.port) url.href += ":" + std::to_string(*url.port);
  url.href += url.path;
  if (url.query) url.href += "?" + *url.query;
  if (url.fragment) url.href += "#" + *url.fragment;
  return url;
}

}  // namespace orvel::mail::list_unsubscribe
