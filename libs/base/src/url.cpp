// The URL reader: scheme, authority, path, query and fragment by the WHATWG rules, with
// relative references resolved against a base. Special schemes (http, https, ws, wss,
// ftp, file) accept backslashes as slashes and need a host, as browsers do; reading URLs
// the way browsers do is what makes address checks and link analysis meaningful.
#include "orvel/base/url.h"

#include <algorithm>
#include <array>

#include "orvel/base/ascii.h"
#include "url_host.h"

namespace orvel::base::url {
namespace {

constexpr std::array<std::pair<std::string_view, int>, 6> kSpecial = {
    {{"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}, {"file", -1}}};

bool is_special_scheme(std::string_view scheme) {
  // Asked several times per address: the length picks the one or two names to compare.
  switch (scheme.size()) {
    case 2:
      return scheme == "ws";
    case 3:
      return scheme == "wss" || scheme == "ftp";
    case 4:
      return scheme == "http" || scheme == "file";
    case 5:
      return scheme == "https";
    default:
      return false;
  }
}

bool is_file(std::string_view scheme) { return scheme == "file"; }

// The bytes that end or split the parts of an address, one table lookup per byte.
enum Delimiter : std::uint8_t {
  kSlash = 1,
  kBackslash = 2,
  kQuestion = 4,
  kHash = 8,
  kAt = 16,
  kBracket = 32,
};
constexpr std::array<std::uint8_t, 256> kDelimiters = [] {
  std::array<std::uint8_t, 256> table{};
  table['/'] = kSlash;
  table['\\'] = kBackslash;
  table['?'] = kQuestion;
  table['#'] = kHash;
  table['@'] = kAt;
  table['['] = kBracket;
  return table;
}();

std::uint8_t delimiter(char c) { return kDelimiters[static_cast<unsigned char>(c)]; }

enum class EncodeSet { kFragment, kQuery, kSpecialQuery, kPath, kUserinfo, kC0 };

// One table per set: entry `c` of table `set` tells whether the set encodes the byte.
constexpr std::array<std::array<bool, 256>, 6> kEncodeTables = [] {
  std::array<std::array<bool, 256>, 6> tables{};
  const auto mark = [&tables](EncodeSet set, std::string_view chars) {
    for (char c : chars) tables[static_cast<int>(set)][static_cast<unsigned char>(c)] = true;
  };
  for (auto& table : tables) {
    for (int c = 0; c < 256; ++c) table[c] = c < 0x20 || c > 0x7e;
  }
  mark(EncodeSet::kFragment, " \"<>`");
  mark(EncodeSet::kQuery, " \"#<>");
  mark(EncodeSet::kSpecialQuery, " \"#<>'");
  mark(EncodeSet::kPath, " \"#<>?^`{}");
  mark(EncodeSet::kUserinfo, " \"#<>?^`{}/:;=@[\\]|");
  return tables;
}();

void encode_into(std::string& out, std::string_view text, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto& encodes = kEncodeTables[static_cast<int>(set)];
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Kept bytes, the bulk of every address, go a run at a time.
    if (!encodes[c]) continue;
    out.append(text.substr(run, i - run));
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
    run = i + 1;
  }
  out.append(text.substr(run));
}

std::string encode(std::string_view text, EncodeSet set) {
  std::string out;
  out.reserve(text.size());
  encode_into(out, text, set);
  return out;
}

// Leading and trailing C0 controls and spaces go, and every tab and newline inside; `kept`
// holds the text only when a tab or newline had to go.
std::string_view clean_input(std::string_view text, std::string& kept) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  // Three vectorised searches beat one byte loop: addresses almost never hold these.
  if (text.find('\n') == std::string_view::npos && text.find('\t') == std::string_view::npos &&
      text.find('\r') == std::string_view::npos)
    return text;
  kept.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') kept += c;
  }
  return kept;
}

bool is_slash(char c, bool special) { return c == '/' || (special && c == '\\'); }

// "%2e" or "%2E" at `at`: an escaped dot.
bool escaped_dot(std::string_view s, std::size_t at) {
  return s[at] == '%' && s[at + 1] == '2' && (s[at + 2] | 0x20) == 'e';
}

bool single_dot(std::string_view s) {
  return (s.size() == 1 && s[0] == '.') || (s.size() == 3 && escaped_dot(s, 0));
}

bool double_dot(std::string_view s) {
  switch (s.size()) {
    case 2:
      return s[0] == '.' && s[1] == '.';
    case 4:
      return (s[0] == '.' && escaped_dot(s, 1)) || (escaped_dot(s, 0) && s[3] == '.');
    case 6:
      return escaped_dot(s, 0) && escaped_dot(s, 3);
    default:
      return false;
  }
}

// Splits a hierarchical path into segments, applying "." and "..", onto `segments`.
void push_path(std::vector<std::string>& segments, std::string_view path, bool special) {
  std::size_t start = 0;
  if (!path.empty() && is_slash(path[0], special)) start = 1;
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !is_slash(path[end], special)) ++end;
    const auto segment = path.substr(start, end - start);
    const bool last = end >= path.size();
    if (double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(encode(segment, EncodeSet::kPath));
    }
    if (last) break;
    start = end + 1;
  }
}

// A path after an authority that has no "." or ".." segment and no backslash standing for a
// slash: empty or starting with "/".
bool plain_path(std::string_view path, bool special) {
  if (path.empty()) return true;
  if (path[0] != '/' || (special && path.find('\\') != std::string_view::npos)) return false;
  std::size_t start = 1;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const auto segment = path.substr(start, end - start);
    if (single_dot(segment) || double_dot(segment)) return false;
    start = end + 1;
  }
  return true;
}

std::vector<std::string> split_path(std::string_view serialized) {
  std::vector<std::string> segments;
  if (serialized.empty()) return segments;
  std::size_t start = 1;
  while (true) {
    const auto slash = serialized.find('/', start);
    if (slash == std::string_view::npos) {
      segments.emplace_back(serialized.substr(start));
      return segments;
    }
    segments.emplace_back(serialized.substr(start, slash - start));
    start = slash + 1;
  }
}

std::string join_path(const std::vector<std::string>& segments) {
  std::string out;
  for (const auto& s : segments) {
    out += '/';
    out += s;
  }
  return out;
}

// Query and fragment after the path: `rest` starts at "?" or "#" or is empty.
void read_query_fragment(Url& url, std::string_view rest) {
  const auto hash = rest.find('#');
  auto before = rest.substr(0, hash);
  if (!before.empty() && before.front() == '?') {
    url.query =
        encode(before.substr(1), url.special() ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
  }
  if (hash != std::string_view::npos)
    url.fragment = encode(rest.substr(hash + 1), EncodeSet::kFragment);
}

std::size_t path_end(std::string_view text) {
  std::size_t end = 0;
  while (end < text.size() && (delimiter(text[end]) & (kQuestion | kHash)) == 0) ++end;
  return end;
}

// Reads "userinfo@host:port" followed by the path, query and fragment.
bool read_authority_and_rest(Url& url, std::string_view text) {
  const bool special = url.special();
  const bool file = is_file(url.scheme);
  // One pass finds the authority's end, its last "@" and whether it holds a "[".
  const std::uint8_t stop = kSlash | kQuestion | kHash | (special ? kBackslash : 0);
  std::size_t end = 0;
  std::size_t at = std::string_view::npos;
  bool bracket = false;
  for (; end < text.size(); ++end) {
    const std::uint8_t kind = delimiter(text[end]);
    if (kind == 0) continue;
    if ((kind & stop) != 0) break;
    if (kind == kAt) at = end;
    if (kind == kBracket) bracket = true;
  }
  auto authority = text.substr(0, end);
  if (at != std::string_view::npos) {
    const auto userinfo = authority.substr(0, at);
    const auto colon = userinfo.find(':');
    url.username = encode(userinfo.substr(0, colon), EncodeSet::kUserinfo);
    if (colon != std::string_view::npos)
      url.password = encode(userinfo.substr(colon + 1), EncodeSet::kUserinfo);
    authority.remove_prefix(at + 1);
  }
  // Without a "[" the port's colon is the first one.
  std::size_t colon = bracket ? std::string_view::npos : authority.find(':');
  bool in_brackets = false;
  for (std::size_t i = 0; bracket && i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  const auto host_text = authority.substr(0, colon);
  if (special && host_text.empty() && !file) return false;
  // Credentials or a port need a host to belong to.
  if (host_text.empty() && (at != std::string_view::npos ||
                            (colon != std::string_view::npos && colon + 1 < authority.size())))
    return false;
  if (host_text.empty()) {
    url.host = Host{};
  } else {
    url.host = parse_host(host_text, special);
    if (!url.host) return false;
    if (file && std::string_view(url.host->text) == "localhost") url.host = Host{};
  }
  if (colon != std::string_view::npos) {
    const auto port_text = authority.substr(colon + 1);
    if (!std::all_of(port_text.begin(), port_text.end(), ascii_is_digit)) return false;
    if (!port_text.empty()) {
      std::uint32_t port = 0;
      for (char c : port_text) {
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        if (port > 65535) return false;
      }
      if (default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
    }
  }
  text.remove_prefix(end);
  const auto pe = path_end(text);
  const auto path = text.substr(0, pe);
  if (plain_path(path, special)) {
    // Nothing to resolve: the path is its own segments joined, encoded in one go.
    url.path = path.empty() ? (special ? "/" : "") : encode(path, EncodeSet::kPath);
  } else {
    std::vector<std::string> segments;
    if (pe > 0 || special) push_path(segments, path, special);
    url.path = special && segments.empty() ? "/" : join_path(segments);
  }
  read_query_fragment(url, text.substr(pe));
  return true;
}

// Reads `text` relative to `base` into a fresh `url`.
bool read_relative(Url& url, const Url& base, std::string_view text) {
  url.scheme = base.scheme;
  const bool special = url.special();
  if (text.size() >= 2 && is_slash(text[0], special) && is_slash(text[1], special))
    return read_authority_and_rest(url, text.substr(2));
  url.username = base.username;
  url.password = base.password;
  url.host = base.host;
  url.port = base.port;
  const auto pe = path_end(text);
  if (pe == 0) {
    url.path = base.path;
    url.opaque_path = base.opaque_path;
    if (text.empty() || text[0] == '#') url.query = base.query;
    read_query_fragment(url, text);
    return true;
  }
  if (base.opaque_path) return false;
  std::vector<std::string> segments;
  if (!is_slash(text[0], special)) {
    segments = split_path(base.path);
    if (!segments.empty()) segments.pop_back();
  }
  push_path(segments, text.substr(0, pe), special);
  url.path = special && segments.empty() ? "/" : join_path(segments);
  read_query_fragment(url, text.substr(pe));
  return true;
}

// The length of the scheme before its ":", or 0 when the text opens with none.
std::size_t scheme_length(std::string_view text) {
  if (text.empty() || !ascii_is_alpha(text[0])) return 0;
  std::size_t i = 1;
  while (i < text.size() &&
         (ascii_is_alnum(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.'))
    ++i;
  if (i >= text.size() || text[i] != ':') return 0;
  return i;
}

// Reads `text`, which opens with a scheme of `length` bytes, into a fresh `url`.
bool read_absolute(Url& url, std::string_view text, std::size_t length, const Url* base) {
  url.scheme = ascii_lower(text.substr(0, length));
  text.remove_prefix(length + 1);
  if (url.special()) {
    // "http:foo" is relative to an http base; otherwise any run of slashes starts the authority.
    if (base != nullptr && base->scheme == url.scheme &&
        !(text.size() >= 2 && is_slash(text[0], true) && is_slash(text[1], true))) {
      return read_relative(url, *base, text);
    }
    if (is_file(url.scheme)) {
      // Only "//" opens a file URL's host: "file:///x" has an empty host and path "/x".
      if (text.size() >= 2 && is_slash(text[0], true) && is_slash(text[1], true))
        text.remove_prefix(2);
    } else {
      while (!text.empty() && is_slash(text.front(), true)) text.remove_prefix(1);
    }
    return read_authority_and_rest(url, text);
  }
  if (text.size() >= 2 && text[0] == '/' && text[1] == '/')
    return read_authority_and_rest(url, text.substr(2));
  const auto pe = path_end(text);
  if (pe > 0 && text[0] == '/') {
    std::vector<std::string> segments;
    push_path(segments, text.substr(0, pe), false);
    url.path = join_path(segments);
  } else {
    url.opaque_path = true;
    url.path = encode(text.substr(0, pe), EncodeSet::kC0);
  }
  read_query_fragment(url, text.substr(pe));
  return true;
}

}  // namespace

bool Url::special() const { return is_special_scheme(scheme); }

bool Url::has_host() const { return present_host() != nullptr; }
const Host* Url::present_host() const {
  return host && host->kind != HostKind::kEmpty ? &*host : nullptr;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  for (const auto& [name, port] : kSpecial) {
    if (name == scheme && port > 0) return static_cast<std::uint16_t>(port);
  }
  return std::nullopt;
}

std::optional<std::uint16_t> Url::port_or_default() const {
  return port ? port : default_port(scheme);
}

std::string Url::target() const {
  return (path.empty() ? "/" : path) + (query ? "?" + *query : "");
}

std::optional<Url> parse(std::string_view raw, const Url* base) {
  std::string input;
  const std::string_view text = clean_input(raw, input);
  // Read in place: one Url, never moved on the way out.
  std::optional<Url> url(std::in_place);
  const std::size_t length = scheme_length(text);
  const bool read = length > 0 ? read_absolute(*url, text, length, base)
                               : base != nullptr && read_relative(*url, *base, text);
  if (!read) url.reset();
  return url;
}

std::string serialize(const Url& url) {
  std::string out;
  // One allocation for the usual address: the parts' sizes plus room for the separators.
  out.reserve(url.scheme.size() + (url.host ? url.host->text.size() : 0) + url.path.size() +
              (url.query ? url.query->size() : 0) + (url.fragment ? url.fragment->size() : 0) +
              url.username.size() + (url.password ? url.password->size() : 0) + 16);
  out += url.scheme;
  out += ':';
  if (url.host) {
    out += "//";
    if (!url.username.empty() || (url.password && !url.password->empty())) {
      out += url.username;
      if (url.password && !url.password->empty()) {
        out += ':';
        out += *url.password;
      }
      out += "@";
    }
    out += url.host->text;
    if (url.port) out += ":" + std::to_string(*url.port);
  }
  out += url.path;
  if (url.query) {
    out += '?';
    out += *url.query;
  }
  if (url.fragment) {
    out += '#';
    out += *url.fragment;
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  auto decode = [](std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        out += ' ';
      } else if (s[i] == '%' && i + 2 < s.size() && ascii_is_hex_digit(s[i + 1]) &&
                 ascii_is_hex_digit(s[i + 2])) {
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (start <= query.size()) {
    auto end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const auto item = query.substr(start, end - start);
    if (!item.empty()) {
      const auto eq = item.find('=');
      pairs.emplace_back(decode(item.substr(0, eq)), eq == std::string_view::npos
                                                         ? std::string()
                                                         : decode(item.substr(eq + 1)));
    }
    start = end + 1;
  }
  return pairs;
}

std::string form_encode(std::string_view text) {
  std::string out;
  append_form_encoded(out, text);
  return out;
}

void append_form_encoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (ascii_is_alnum(ch) || ch == '*' || ch == '-' || ch == '.' || ch == '_') {
      out += ch;
    } else if (ch == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
}

}  // namespace orvel::base::url
