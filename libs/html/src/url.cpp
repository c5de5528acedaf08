/*
 * Splits an absolute URL into normalised, percent-encoded parts, and decodes escapes and query
 * pairs for callers. parse cleans the input, reads the scheme, then cuts off the fragment, the
 * authority and the query in that order; what is left is the path. Each cut shortens the same
 * view, so the order decides which part owns a character. Whether the scheme is special steers the
 * slashes, the host rules and the encoding of the query. A step that fails gives no URL at all,
 * never a partly filled one.
 */
#include "url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "unicode.h"

namespace orvel::html::url {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The caller must have checked is_hex. Setting bit 0x20 folds upper case to lower, so 'F' and 'f'
// both give 15.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

enum class EncodeSet { kC0, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

// "%" is in none of the sets, so escapes already present, such as "%20", are kept and not encoded
// twice. Bytes above 0x7E are encoded in every set, one by one: a two-byte UTF-8 character becomes
// two escapes.
bool needs_encoding(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  const auto in = [c](std::string_view chars) {
    return chars.find(static_cast<char>(c)) != std::string_view::npos;
  };
  switch (set) {
    case EncodeSet::kC0:
      return false;
    case EncodeSet::kFragment:
      return in(" \"<>`");
    case EncodeSet::kQuery:
      return in(" \"#<>");
    case EncodeSet::kSpecialQuery:
      return in(" \"#<>'");
    case EncodeSet::kPath:
      return in(" \"#<>?^`{}");
    case EncodeSet::kUserinfo:
      return in(" \"#<>?^`{}/:;=@[\\]|");
  }
  return false;
}

void encode(std::string_view text, EncodeSet set, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (needs_encoding(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
}

// The prefix picks the base: "0x10" is 16, "010" is 8 and "10" is 10. "08" is refused because 8 is
// no octal digit.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  // A bare "0x" counts as zero.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (const char c : part) {
    int digit = -1;
    if (base == 16 && is_hex(c)) digit = hex_value(c);
    if (base != 16 && is_digit(c) && c - '0' < base) digit = c - '0';
    if (digit < 0) return std::nullopt;
    value = value * base + digit;
    // Stops long before 64 bits could overflow. Values above 32 bits can still pass here;
    // parse_ipv4 refuses them by its own range check.
    if (value > 0xFFFFFFFFull * 256) return std::nullopt;
  }
  return value;
}

// Gives at least one part, even for an empty host, so callers may use back() at once. A trailing
// dot adds an empty last part: "a.b." gives "a", "b" and "".
std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Decides whether the host has to be an IPv4 address. "example.09" says yes because its last part
// is all digits, and parse_host then refuses the host since parse_ipv4 cannot read it, rather than
// taking it for a domain.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return parse_ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' &&
         (last[1] == 'x' || last[1] == 'X');
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills all the bytes the earlier ones leave over. "127.1" has two numbers, so
  // the last must be below 2^24, and the address becomes 127.0.0.1. With four numbers the limit is
  // 256.
  if (numbers.back() >= (1ull << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift) out += '.';
  }
  return out;
}

// Takes the address without its brackets and returns it with them, in shortest form. `piece` is
// the next slot to fill, and `compress` is the slot just after a "::", or -1 if there was none.
std::optional<std::string> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  // Reading past the end gives a null character, which matches none of the tests below, so looking
  // ahead needs no bounds check.
  const auto at = [&](std::size_t k) { return k < input.size() ? input[k] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (p < input.size()) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" would leave the length of both gaps open, so it is refused.
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    while (length < 4 && is_hex(at(p))) value = value * 16 + hex_value(at(p)), ++p, ++length;
    // A dot means the digits just read began an IPv4 tail, so they are read again as decimal. The
    // tail fills two pieces, hence at most six before it.
    if (at(p) == '.') {
      if (length == 0 || piece > 6) return std::nullopt;
      p -= length;
      int seen = 0;
      while (p < input.size()) {
        int ipv4_piece = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A leading zero is refused here: "0" is fine, "01" is not.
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
      // A single colon at the end, as in "1:", is refused. In "1::" the second colon is still
      // there and the loop takes it as the gap.
      if (p >= input.size()) return std::nullopt;
    } else if (p < input.size()) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    // Moves the pieces read after the "::" to the end, last one first, leaving zeros in the gap.
    // For "::1" the 1 sits in slot 1 with compress 1 and piece 2, so one swap puts it in slot 7.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  // Serialise with the longest run of two or more zero pieces compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    // The strict comparison lets the first of two equally long runs win, and a starting length of
    // 1 leaves a lone zero piece written out.
    if (j - i > best_len) best = i, best_len = j - i;
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  bool ignore0 = false;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // After an earlier piece its own ":" is already written, so one more makes "::". Only at the
      // very start are both needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string hex;
    // Builds the digits from the low end without leading zeros. Zero yields no digits at all, so
    // "0" is added below.
    for (unsigned v = address[i]; v; v >>= 4) hex.insert(hex.begin(), kHex[v & 15]);
    out += hex.empty() ? "0" : hex;
    if (i != 7) out += ':';
  }
  return out + "]";
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string lower = unicode::ascii_lower(domain);
  // Plain ASCII names need only lower case. Names with "xn--" still go through ICU, which checks
  // the encoded labels.
  if (ascii && lower.find("xn--") == std::string::npos) return lower;
  UErrorCode status = U_ZERO_ERROR;
  // Opened once on first use, shared by all later calls and never closed. If opening fails, the
  // pointer stays null and every host that needs ICU is refused.
  static const UIDNA* idna = uidna_openUTS46(
      UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
  if (idna == nullptr) return std::nullopt;
  status = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  std::string out(domain.size() * 4 + 64, '\0');
  const int32_t length =
      uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                             static_cast<int32_t>(out.size()), &info, &status);
  // Empty labels, overlong names and odd hyphens are let through, just as the ASCII shortcut does
  // not check them. Other IDNA errors refuse the host, and so does a result too long for the
  // buffer, which ICU reports as a failure.
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  return out;
}

bool forbidden_domain_char(unsigned char c) {
  return c <= 0x20 || c == 0x7F ||
         std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

std::optional<std::pair<HostKind, std::string>> parse_host(std::string_view input, bool special) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return std::nullopt;
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return std::nullopt;
    return std::pair{HostKind::kIpv6, *v6};
  }
  if (!special) {
    for (const char c : input) {
      // "%" is allowed so that escapes in an opaque host stay as written; the host is neither
      // decoded nor lower-cased.
      if (c != '%' && forbidden_domain_char(static_cast<unsigned char>(c)) && c != 0x7F &&
          static_cast<unsigned char>(c) > 0x20) {
        return std::nullopt;
      }
    }
    std::string out;
    encode(input, EncodeSet::kC0, out);
    return std::pair{HostKind::kOpaque, out};
  }
  // Decoding comes before the character check, so a delimiter hidden as "%2F" or "%40" is seen
  // there and refuses the host.
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii || ascii->empty()) return std::nullopt;
  for (const char c : *ascii) {
    if (forbidden_domain_char(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::nullopt;
    return std::pair{HostKind::kIpv4, *v4};
  }
  return std::pair{HostKind::kDomain, *ascii};
}

// Dots written as "%2e" count as dots, so an escaped dot segment is resolved like a plain one.
bool is_single_dot(std::string_view s) { return s == "." || unicode::ascii_lower(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
  const std::string l = unicode::ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Normalises a special URL's path: backslashes as slashes, dot segments resolved.
std::string normalise_path(std::string_view path, bool special) {
  std::vector<std::string> segments;
  if (path.empty()) return special ? "/" : "";
  std::size_t start = path.front() == '/' || (special && path.front() == '\\') ? 1 : 0;
  while (true) {
    std::size_t end = start;
    while (end < path.size() && path[end] != '/' && !(special && path[end] == '\\')) ++end;
    const std::string_view segment = path.substr(start, end - start);
    const bool last = end >= path.size();
    if (is_double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end leaves an empty segment, which keeps the trailing slash:
      // "/a/b/.." gives "/a/", not "/a". At the root there is nothing to remove, so "/../a" gives
      // "/a".
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      std::string encoded;
      encode(segment, EncodeSet::kPath, encoded);
      segments.push_back(std::move(encoded));
    }
    if (last) break;
    start = end + 1;
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out.empty() ? "/" : out;
}

// Spaces and control characters go from both ends, but tabs and line breaks go from everywhere, so
// an address wrapped over two lines is joined. The unsigned casts keep UTF-8 bytes from comparing
// as negative and being trimmed.
std::string clean_input(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
    input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string out;
  out.reserve(input.size());
  for (const char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

bool parse_authority(std::string_view authority, bool special, Url& url) {
  // The last "@" ends the user info and earlier ones belong to it: "a@b@host" gives the user name
  // "a%40b". The first colon in it splits off the password.
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const std::size_t colon = userinfo.find(':');
    encode(userinfo.substr(0, colon), EncodeSet::kUserinfo, url.username);
    if (colon != std::string_view::npos)
      encode(userinfo.substr(colon + 1), EncodeSet::kUserinfo, url.password);
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    // Colons inside brackets belong to an IPv6 address, so only one outside them starts the port.
    if (authority[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  if (colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    const std::string_view port = authority.substr(colon + 1);
    if (!port.empty()) {
      if (!std::all_of(port.begin(), port.end(), is_digit)) return false;
      unsigned long value = 0;
      for (char c : port) {
        value = value * 10 + (c - '0');
        // Checked after each digit, so a long run of digits cannot overflow.
        if (value > 65535) return false;
      }
      // The scheme's default port is not stored, so an https URL with ":443" equals one without
      // it. A scheme without a default keeps whatever port is given.
      if (default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
    }
  }
  // Special schemes other than file need a host. Elsewhere an empty host is accepted only without
  // user name, password and port.
  if (host.empty()) {
    if (special && url.scheme != "file") return false;
    if (!url.username.empty() || !url.password.empty() || url.port) return false;
    return true;
  }
  auto parsed = parse_host(host, special);
  if (!parsed) return false;
  url.host_kind = parsed->first;
  url.host = std::move(parsed->second);
  if (url.scheme == "file" && url.host == "localhost") {
    url.host.clear();
    url.host_kind = HostKind::kNone;
  }
  return true;
}

}  // namespace

bool Url::special() const {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<Url> parse(std::string_view raw) {
  const std::string input = clean_input(raw);
  std::string_view rest = input;
  if (rest.empty() || !is_alpha(rest[0])) return std::nullopt;
  std::size_t i = 1;
  while (i < rest.size() && (is_alpha(rest[i]) || is_digit(rest[i]) || rest[i] == '+' ||
                             rest[i] == '-' || rest[i] == '.')) {
    ++i;
  }
  if (i >= rest.size() || rest[i] != ':') return std::nullopt;
  Url url;
  url.scheme = unicode::ascii_lower(rest.substr(0, i));
  rest.remove_prefix(i + 1);
  const bool special = url.special();

  // The fragment goes first, because a "?" or "/" after the "#" belongs to it. A bare "#" gives an
  // empty fragment, which differs from none.
  const std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment.emplace();
    encode(rest.substr(hash + 1), EncodeSet::kFragment, *url.fragment);
    rest = rest.substr(0, hash);
  }
  const auto slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  const bool has_authority = special ? true : rest.starts_with("//");
  if (has_authority) {
    std::size_t k = 0;
    while (k < rest.size() && slash(rest[k]) && (special || k < 2)) ++k;
    rest.remove_prefix(k);
    std::size_t end = 0;
    while (end < rest.size() && !slash(rest[end]) && rest[end] != '?') ++end;
    if (!parse_authority(rest.substr(0, end), special, url)) return std::nullopt;
    rest.remove_prefix(end);
  }
  const std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    url.query.emplace();
    encode(rest.substr(question + 1), special ? EncodeSet::kSpecialQuery : EncodeSet::kQuery,
           *url.query);
    rest = rest.substr(0, question);
  }
  if (has_authority || rest.starts_with('/')) {
    url.path = normalise_path(rest, special);
  } else {
    encode(rest, EncodeSet::kC0, url.path);
  }
  return url;
}

std::optional<std::string> parse_ipv6_text(std::string_view text) { return parse_ipv6(text); }

// Decodes once only: "%2541" becomes "%41". A "%" without two hex digits after it stays as it is.
// The result may hold any bytes, including invalid UTF-8.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const auto d = unicode::decode(bytes, pos);
    // A genuine U+FFFD takes three bytes, so a length of 1 marks a byte that could not be decoded.
    if (d.cp == 0xFFFD && d.length == 1) {
      unicode::append_utf8(0xFFFD, out);
    } else {
      out.append(bytes.substr(pos, d.length));
    }
    pos += d.length;
  }
  return out;
}

// Pairs keep their order and duplicates. "a" gives an empty value, "a=b=c" the value "b=c", and
// empty pieces between two "&" are skipped.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      std::string name(piece.substr(0, eq));
      std::string value(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
      // Plus signs turn into spaces before decoding, so an escaped "%2B" stays a plus. Decoding
      // after the split likewise keeps "%26" and "%3D" from cutting a pair.
      std::replace(name.begin(), name.end(), '+', ' ');
      std::replace(value.begin(), value.end(), '+', ' ');
      out.emplace_back(valid_utf8(percent_decode(name)), valid_utf8(percent_decode(value)));
    }
    start = end + 1;
  }
  return out;
}

}  // namespace orvel::html::url
