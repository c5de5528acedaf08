// Opening links: the verdict of an address (scheme, authority, warnings), the host checks
// against the domains an account writes to, and a message link found twice, from the list
// stored with the body and again from the raw message, so the front end never hands over
// the address itself.
//
//   auto verdict = shell_ops::url_verdict("https://user@example.com:8443/");
//   // verdict->host "example.com", reasons {"untrusted"}
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/contract/types/body_facts.h"
#include "orvel/contract/types/runtime_ops.h"
#include "orvel/kernel/errors.h"

namespace orvel::store {
class Connection;
}  // namespace orvel::store

namespace orvel::runtime::shell_ops {

using contract::types::runtime::LinkWarning;
using LinkEntry = contract::types::body::LinkEntry;

struct UrlVerdict {
  std::string host;  // percent-decoded, lower case, IPv6 without brackets
  std::vector<LinkWarning> reasons;
  friend bool operator==(const UrlVerdict&, const UrlVerdict&) = default;
};

// None when the text is not a well-formed absolute http or https address.
std::optional<UrlVerdict> url_verdict(std::string_view url);
// "punycode" and "lookalike" from the host's lookalike signals, each once.
std::vector<LinkWarning> host_reasons(std::string_view host,
                                      const std::vector<std::string>& known_domains);

// One entry of a body's stored link list, as far as opening reads it.
struct StoredLink {
  std::uint32_t idx = 0;
  std::string host;
  bool mismatch = false;
  bool suspicious = false;
};
// The stored link list; none when the text is not a list of link entries.
std::optional<std::vector<StoredLink>> read_links(std::string_view json);

struct LinkSource {
  std::optional<std::int64_t> raw_blob;
  std::vector<std::string> known_domains;
  std::optional<StoredLink> stored;
  std::int64_t account = 0;
};
// None for a missing or deleted message and for an account being removed.
std::expected<std::optional<LinkSource>, kernel::ApiError> link_source(
    const store::Connection& conn, std::int64_t message, std::uint32_t idx);

// Every link of the raw message, numbered as the stored list numbers them: the rendered
// HTML's anchors, else (with `text_links`) the links of the plain text.
std::vector<LinkEntry> links_of_raw(std::string_view raw, bool text_links = true);
std::optional<LinkEntry> link_from_raw(std::string_view raw, std::uint32_t idx);

}  // namespace orvel::runtime::shell_ops
