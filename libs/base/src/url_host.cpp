// Host parsing of the URL reader: IPv6 literals, IPv4 in every numeric form the URL rules
// accept (decimal, octal, hexadecimal, fewer than four parts), and domains mapped to ASCII
// with UTS 46. Reading numbers exactly as browsers do is what keeps "0x7f.1" from passing
// as a harmless domain name.
#include "orvel/base/url_host.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "orvel/base/ascii.h"
#include "url_host.h"
namespace orvel::base::url {
namespace detail {
namespace {

// One IPv4 part: "0x.." hexadecimal, "0.." octal, else decimal. Values saturate above 2^32
// so that an overlong part still fails the range check.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = 0;
    if (radix == 16 && ascii_is_hex_digit(c)) {
      digit = ascii_hex_value(c);
    } else if ((radix == 10 && ascii_is_digit(c)) || (radix == 8 && c >= '0' && c <= '7')) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// Forbidden in any host; tab and newlines never reach here.
// The bytes a host may not hold, one table lookup per byte.
constexpr std::array<bool, 256> byte_set(std::string_view chars) {
  std::array<bool, 256> table{};
  for (char c : chars) table[static_cast<unsigned char>(c)] = true;
  return table;
}
constexpr auto kForbiddenHost = byte_set(std::string_view(" #/:<>?@[\\]^|\0", 14));
constexpr auto kForbiddenDomain = [] {
  auto table = byte_set("#%/:<>?@[\\]^|");
  for (int c = 0; c <= 0x20; ++c) table[c] = true;
  table[0x7f] = true;
  return table;
}();

bool forbidden_host_byte(unsigned char c) { return kForbiddenHost[c]; }

bool forbidden_domain_byte(unsigned char c) { return kForbiddenDomain[c]; }

// An ASCII domain without "xn--" needs no mapping beyond lower case: read in one pass that
// lowers, and finds a forbidden byte. None when the domain needs the UTS 46 mapper.
std::optional<std::string> plain_domain(std::string_view domain, bool& forbidden) {
  std::string lower(domain.size(), '\0');
  bool bad = false;
  for (std::size_t i = 0; i < domain.size(); ++i) {
    const auto c = static_cast<unsigned char>(domain[i]);
    if (c >= 0x80) return std::nullopt;
    bad |= forbidden_domain_byte(c);
    lower[i] = ascii_lower(static_cast<char>(c));
  }
  if (lower.find("xn--") != std::string::npos) return std::nullopt;
  forbidden = bad;
  return lower;
}

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  // The UTS 46 mapper is immutable once opened and safe to share between threads.
  static UErrorCode open_status = U_ZERO_ERROR;
  static UIDNA* const idna = uidna_openUTS46(
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &open_status);
  if (idna == nullptr || U_FAILURE(open_status)) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t length =
      uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                             static_cast<int32_t>(out.size()), &info, &status);
  // Hyphen placement and DNS length limits are not errors for URLs.
  const std::uint32_t ignored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL |
                                UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  if (U_FAILURE(status) || (info.errors & ~ignored) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

bool ends_in_a_number(std::string_view domain) {
  // The last label, one trailing dot left out; asked of every host, so no list of labels.
  if (domain.empty()) return false;
  if (domain.back() == '.') domain.remove_suffix(1);
  const auto dot = domain.rfind('.');
  const auto last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
  if (!last.empty() && std::all_of(last.begin(), last.end(), ascii_is_digit)) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         std::all_of(last.begin() + 2, last.end(), ascii_is_hex_digit);
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  auto parts = split_dots(text);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto number = ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    std::uint32_t value = 0;
    std::size_t length = 0;
    while (length < 4 && ascii_is_hex_digit(at(p))) {
      value = value * 16 + ascii_hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An IPv4 address in the last 32 bits.
      if (length == 0 || piece > 6) return std::nullopt;
      p -= length;
      int seen = 0;
      while (p < in.size()) {
        int ipv4_piece = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!ascii_is_digit(at(p))) return std::nullopt;
        while (ascii_is_digit(at(p))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (p >= in.size()) return std::nullopt;
    } else if (p < in.size()) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string ipv4_text(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xff) + "." +
         std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

std::string ipv6_text(const std::array<std::uint16_t, 8>& groups) {
  // The longest run of two or more zero groups is written "::" (the first one on a tie).
  std::size_t best_start = 8, best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    std::string group;
    std::uint16_t v = groups[i];
    do {
      group.insert(group.begin(), kHex[v & 0xf]);
      v = static_cast<std::uint16_t>(v >> 4);
    } while (v != 0);
    out += group;
    if (i != 7) out += ":";
  }
  return out;
}

}  // namespace detail

std::string percent_decode(std::string_view text) {
  using namespace detail;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && ascii_is_hex_digit(text[i + 1]) &&
        ascii_is_hex_digit(text[i + 2])) {
      out.push_back(
          static_cast<char>(ascii_hex_value(text[i + 1]) * 16 + ascii_hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::optional<Host> parse_host(std::string_view input, bool special) {
  using namespace detail;
  Host host;
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    auto groups = parse_ipv6(input.substr(1, input.size() - 2));
    if (!groups) return std::nullopt;
    host.kind = HostKind::kIpv6;
    host.ipv6 = *groups;
    host.text = "[" + ipv6_text(*groups) + "]";
    return host;
  }
  if (!special) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char ch : input) {
      const auto c = static_cast<unsigned char>(ch);
      if (forbidden_host_byte(c)) return std::nullopt;
      if (c < 0x20 || c > 0x7e) {
        host.text += '%';
        host.text += kHex[c >> 4];
        host.text += kHex[c & 0xf];
      } else {
        host.text += ch;
      }
    }
    host.kind = input.empty() ? HostKind::kEmpty : HostKind::kOpaque;
    return host;
  }
  // Most hosts hold no escape: they are read in place.
  std::string decoded;
  std::string_view domain = input;
  if (input.find('%') != std::string_view::npos) {
    decoded = percent_decode(input);
    domain = decoded;
  }
  // Letters are never forbidden: the lowered text has a forbidden byte when the input has.
  bool forbidden = false;
  auto ascii = plain_domain(domain, forbidden);
  if (!ascii) {
    ascii = domain_to_ascii(domain);
    if (!ascii) return std::nullopt;
    forbidden = std::any_of(ascii->begin(), ascii->end(), [](char c) {
      return forbidden_domain_byte(static_cast<unsigned char>(c));
    });
  }
  if (forbidden) return std::nullopt;
  if (ends_in_a_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return std::nullopt;
    host.kind = HostKind::kIpv4;
    host.ipv4 = *address;
    host.text = ipv4_text(*address);
    return host;
  }
  host.kind = HostKind::kDomain;
  host.text = std::move(*ascii);
  return host;
}

}  // namespace orvel::base::url
