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
  // Asked several times per address: the special names are all two to five bytes long.
  if (scheme.size() < 2 || scheme.size() > 5) return false;
  return std::any_of(kSpecial.begin(), kSpecial.end(),
                     [&](const auto& row) { return row.first == scheme; });
}

enum class EncodeSet { kFragment, kQuery, kSpecialQuery, kPath, kUserinfo, kC0 };

// One table per set: bit `set` of entry `c` tells whether the set encodes the byte.
constexpr std::array<std::uint8_t, 256> kEncodeTable = [] {
  std::array<std::uint8_t, 256> table{};
  const auto mark = [&table](EncodeSet set, std::string_view chars) {
    for (char c : chars) table[static_cast<unsigned char>(c)] |= 1u << static_cast<int>(set);
  };
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c > 0x7e) table[c] = 0xff;
  }
  mark(EncodeSet::kFragment, " \"<>`");
  mark(EncodeSet::kQuery, " \"#<>");
  mark(EncodeSet::kSpecialQuery, " \"#<>'");
  mark(EncodeSet::kPath, " \"#<>?^`{}");
  mark(EncodeSet::kUserinfo, " \"#<>?^`{}/:;=@[\\]|");
  return table;
}();

bool needs_encoding(unsigned char c, EncodeSet set) {
  return (kEncodeTable[c] >> static_cast<int>(set)) & 1u;
}

void encode_into(std::string& out, std::string_view text, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Kept bytes, the bulk of every address, go a run at a time.
    if (!needs_encoding(c, set)) continue;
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
  if (std::none_of(text.begin(), text.end(),
                   [](char c) { return c == '\t' || c == '\n' || c == '\r'; }))
    return text;
  kept.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') kept += c;
  }
  return kept;
}

bool is_slash(char c, bool special) { return c == '/' || (special && c == '\\'); }

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
  if (s == "..") return true;
  // The escaped forms are four or six bytes long: other segments need no lowered copy.
  if (s.size() != 4 && s.size() != 6) return false;
  const std::string lower = ascii_lower(s);
  return lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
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
  while (end < text.size() && text[end] != '?' && text[end] != '#') ++end;
  return end;
}

// Reads "userinfo@host:port" followed by the path, query and fragment.
bool read_authority_and_rest(Url& url, std::string_view text) {
  const bool special = url.special();
  std::size_t end = 0;
  while (end < text.size() && !is_slash(text[end], special) && text[end] != '?' && text[end] != '#')
    ++end;
  auto authority = text.substr(0, end);
  const auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const auto userinfo = authority.substr(0, at);
    const auto colon = userinfo.find(':');
    url.username = encode(userinfo.substr(0, colon), EncodeSet::kUserinfo);
    if (colon != std::string_view::npos)
      url.password = encode(userinfo.substr(colon + 1), EncodeSet::kUserinfo);
    authority.remove_prefix(at + 1);
  }
  std::size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  const auto host_text = authority.substr(0, colon);
  if (special && host_text.empty() && url.scheme != "file") return false;
  // Credentials or a port need a host to belong to.
  if (host_text.empty() && (at != std::string_view::npos ||
                            (colon != std::string_view::npos && colon + 1 < authority.size())))
    return false;
  if (host_text.empty()) {
    url.host = Host{};
  } else {
    auto host = parse_host(host_text, special);
    if (!host) return false;
    url.host = std::move(*host);
    if (url.scheme == "file" && url.host->text == "localhost") url.host = Host{};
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

std::optional<Url> parse_relative(const Url& base, std::string_view text) {
  Url url;
  url.scheme = base.scheme;
  const bool special = url.special();
  if (text.size() >= 2 && is_slash(text[0], special) && is_slash(text[1], special)) {
    if (!read_authority_and_rest(url, text.substr(2))) return std::nullopt;
    return url;
  }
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
    return url;
  }
  if (base.opaque_path) return std::nullopt;
  std::vector<std::string> segments;
  if (!is_slash(text[0], special)) {
    segments = split_path(base.path);
    if (!segments.empty()) segments.pop_back();
  }
  push_path(segments, text.substr(0, pe), special);
  url.path = special && segments.empty() ? "/" : join_path(segments);
  read_query_fragment(url, text.substr(pe));
  return url;
}

std::optional<std::string> read_scheme(std::string_view text) {
  if (text.empty() || !ascii_is_alpha(text[0])) return std::nullopt;
  std::size_t i = 1;
  while (i < text.size() &&
         (ascii_is_alnum(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.'))
    ++i;
  if (i >= text.size() || text[i] != ':') return std::nullopt;
  return ascii_lower(text.substr(0, i));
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
  std::string_view text = clean_input(raw, input);
  auto scheme = read_scheme(text);
  if (!scheme) {
    if (base == nullptr) return std::nullopt;
    return parse_relative(*base, text);
  }
  text.remove_prefix(scheme->size() + 1);
  Url url;
  url.scheme = *scheme;
  if (url.special()) {
    // "http:foo" is relative to an http base; otherwise any run of slashes starts the authority.
    if (base != nullptr && base->scheme == url.scheme &&
        !(text.size() >= 2 && is_slash(text[0], true) && is_slash(text[1], true))) {
      return parse_relative(*base, text);
    }
    if (url.scheme == "file") {
      // Only "//" opens a file URL's host: "file:///x" has an empty host and path "/x".
      if (text.size() >= 2 && is_slash(text[0], true) && is_slash(text[1], true))
        text.remove_prefix(2);
    } else {
      while (!text.empty() && is_slash(text.front(), true)) text.remove_prefix(1);
    }
    if (!read_authority_and_rest(url, text)) return std::nullopt;
    return url;
  }
  if (text.size() >= 2 && text[0] == '/' && text[1] == '/') {
    if (!read_authority_and_rest(url, text.substr(2))) return std::nullopt;
    return url;
  }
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
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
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
  return out;
}

}  // namespace orvel::base::url
