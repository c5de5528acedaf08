// Mailboxes and how the user was addressed: the key under which addresses compare as one
// mailbox, the user's own addresses, free-mail domains, addresses where mail goes nowhere,
// and whether a message was sent to the user directly, in copy or to a crowd.
//
//   addressing::mailbox_key("J.Doe+news@googlemail.com");   // "jdoe@gmail.com"
//   auto how = addressing::addressing(facts);                // Direct, Indirect or Skip
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvel::core::addressing {

// The one form in which addresses are compared for identity: lower-cased, the "+tag"
// dropped, and for Gmail the dots of the local part and the older domain folded.
[[nodiscard]] std::string mailbox_key(std::string_view address);

// Whether the address is one of `own` by mailbox key (an empty key is never own).
[[nodiscard]] bool is_own(std::string_view address, std::span<const std::string> own);

// Whether the domain is a consumer free-mail domain (exact; sub-domains are not).
[[nodiscard]] bool is_free_mail_domain(std::string_view domain);

// Whether mail sent to the address goes nowhere: a no-reply domain label or a relay or
// automated address.
[[nodiscard]] bool drops_mail(std::string_view address);

// The facts of one message that decide how the user was addressed (texts as stored).
struct AddressingFacts {
  std::string from;
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::vector<std::string> own;
  std::optional<std::string> list_id;
  std::optional<std::string> list_unsubscribe;
  std::optional<std::string> auto_submitted;
  std::optional<std::string> precedence;
};

// An own address is among the To recipients of a small message.
struct Direct {
  bool operator==(const Direct&) const = default;
};
// The user is not in To: in Cc, or not listed at all (Bcc, a forwarding alias).
struct Indirect {
  enum class Place : std::uint8_t { kCc, kNotListed };
  Place place = Place::kNotListed;
  bool operator==(const Indirect&) const = default;
};
// Not personal mail; reason is "automated", "mailing list", "bulk mail", "large to list"
// or "group mail".
struct Skip {
  std::string reason;
  bool operator==(const Skip&) const = default;
};
using Addressing = std::variant<Direct, Indirect, Skip>;

[[nodiscard]] Addressing addressing(const AddressingFacts& facts);

}  // namespace orvel::core::addressing
