// URLs read by the WHATWG URL rules, the one parser that network checks, link analysis
// and unsubscribe links share: the host is classified (domain, IPv4 in any numeric form, IPv6),
// default ports are dropped and relative references resolve against a base.
//
//   auto u = url::parse("HTTP://0x7f.1/a/../b?x#f");   // host IPv4 127.0.0.1, path "/b"
//   auto next = url::parse("../c", *u);                 // relative reference
//   url::serialize(*next);                              // "http://127.0.0.1/c"
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/base/url_host.h"

namespace orvel::base::url {

struct Url {
  std::string scheme;                   // lower case, without ":"
  std::string username;                 // percent-encoded as written
  std::optional<std::string> password;  // present whenever the user information had a ":"
  std::optional<Host> host;
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  std::string path;                   // "/a/b" for hierarchical URLs, the opaque text otherwise
  bool opaque_path = false;
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"
  bool operator==(const Url&) const = default;

  bool special() const;
  // True for a host with text: "file:///x" and "file://localhost/x" have an empty host.
  bool has_host() const;
  // The host when has_host(), else null: one test that both says and checks presence.
  const Host* present_host() const;
  // The port, or the scheme's default (80, 443, 21, ...); none for schemes without one.
  std::optional<std::uint16_t> port_or_default() const;
  // Path and query as sent in a request line: "/a?b".
  std::string target() const;
};

// Parses `text` as an absolute URL, or as a reference relative to `base` when given.
// Gives none when the text is not a URL by the WHATWG rules.
std::optional<Url> parse(std::string_view text, const Url* base = nullptr);
inline std::optional<Url> parse(std::string_view text, const Url& base) {
  return parse(text, &base);
}

std::string serialize(const Url& url);

// The default port of a special scheme ("http" 80, "https" 443, "ws" 80, "wss" 443, "ftp" 21).
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Reads an application/x-www-form-urlencoded text ("+" is a space, "%41" is "A") into
// (name, value) pairs in order.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

// Encodes one name or value as application/x-www-form-urlencoded (space as "+").
std::string form_encode(std::string_view text);
// The same, appended to `out` (at most three bytes for each byte of `text`): a caller that
// reserved the room leaves no partial copy of a secret value behind in freed memory.
void append_form_encoded(std::string& out, std::string_view text);

}  // namespace orvel::base::url
