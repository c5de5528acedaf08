// headers: the header map of a fetched message read into the record ingest stores, with
// the helpers ingest, repair and copy matching call on their own. Every function is pure
// and total: unreadable input gives an absent field, an empty list or the text unchanged.
//
//   ParsedHeaders h = headers::parse(remote.headers);
//   if (h.from) row.from_name = h.from->name;
//   row.auth_json = h.auth.to_json();
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/kernel/provider.h"

namespace orvel::sync::headers {

using kernel::provider::HeaderMap;

struct ParsedAddress {
  std::string email;  // lower case, never empty, holds an at sign
  std::optional<std::string> name{};
  friend bool operator==(const ParsedAddress&, const ParsedAddress&) = default;
};

// What the provider's own receiving servers recorded about the sender's authentication.
// Result fields hold "pass", "fail", "softfail", "neutral" or "none"; unknown is absent.
struct AuthEvidence {
  std::optional<std::string> dkim{};
  std::optional<std::string> dkim_domain{};
  std::optional<std::string> spf{};
  std::optional<std::string> dmarc{};
  bool list_unsubscribe_covered = false;

  // The stored form (authV 2); nothing when the evidence is empty.
  [[nodiscard]] std::optional<std::string> to_json() const;
  // Reads the stored form or a bare summary (object or array); anything else is empty.
  [[nodiscard]] static AuthEvidence from_json(const std::optional<std::string>& json,
                                              std::optional<std::string> dkim_domain);
  // "none", "dkim:" + domain, or "fail:" + the DKIM result.
  [[nodiscard]] std::string key() const;
  friend bool operator==(const AuthEvidence&, const AuthEvidence&) = default;
};

struct ParsedHeaders {
  std::optional<std::int64_t> date;  // epoch ms
  std::optional<ParsedAddress> from;
  std::vector<ParsedAddress> to;
  std::vector<ParsedAddress> cc;
  std::vector<ParsedAddress> bcc;
  std::vector<ParsedAddress> reply_to;
  std::optional<std::string> subject;
  std::optional<std::string> message_id;
  std::optional<std::string> in_reply_to;
  std::vector<std::string> references;
  std::optional<std::string> list_id;
  std::optional<std::string> list_unsubscribe;
  std::optional<std::string> list_unsubscribe_post;
  std::optional<std::string> auto_submitted;
  std::optional<std::string> precedence;
  AuthEvidence auth;
  std::optional<std::string> send_id;
  friend bool operator==(const ParsedHeaders&, const ParsedHeaders&) = default;
};

[[nodiscard]] ParsedHeaders parse(const HeaderMap& map);

// A strict RFC 5322 date-time (obsolete forms included, zone required, day name checked).
[[nodiscard]] std::optional<std::int64_t> parse_date(std::string_view value);
// RFC 2047 words decoded; text without "=?", or that does not decode, comes back unchanged.
[[nodiscard]] std::string decode_words(std::string_view text);
// Reply, forward and list prefixes dropped, white space folded, lower case.
[[nodiscard]] std::string norm_subject(std::string_view subject);
[[nodiscard]] std::vector<std::string> parse_msg_ids(std::string_view value);
[[nodiscard]] std::vector<ParsedAddress> parse_address_list(std::string_view value);
[[nodiscard]] std::optional<ParsedAddress> parse_address(std::string_view piece);
[[nodiscard]] AuthEvidence trusted_auth(const HeaderMap& map);

// Whether the trusted evidence vouches for the sender address itself: a DMARC pass, or a
// passing DKIM signature of the address's own domain. A From header alone proves nothing.
[[nodiscard]] bool authenticates_sender(const AuthEvidence& auth, std::string_view address);

// Whether a message is the account's own: the provider filed it as sent, or it comes from
// one of the account's addresses and the trusted evidence vouches for that sender.
[[nodiscard]] bool is_outgoing(bool sent_label, const std::optional<ParsedAddress>& from,
                               std::span<const std::string> own_addresses,
                               const AuthEvidence& auth);

}  // namespace orvel::sync::headers
