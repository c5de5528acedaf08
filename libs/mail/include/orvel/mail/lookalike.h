// lookalike: host-name forms (ASCII, Unicode, registrable domain, known suffix) and the
// checks for senders and hosts that imitate trusted ones: punycode, mixed scripts,
// confusable skeletons, near-miss spellings, addresses and protected names in display names.
// The checks only report; callers decide what a finding means.
//
//   auto finding = lookalike::check({.address = from, .known_domains = trusted, ...});
//   for (const auto& signal : finding.signals) mark(signal);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvel::mail::lookalike {

// A label of the host's ASCII form begins with "xn--".
struct Punycode {
  friend bool operator==(const Punycode&, const Punycode&) = default;
};
// A label of the host's Unicode form mixes scripts.
struct MixedScript {
  friend bool operator==(const MixedScript&, const MixedScript&) = default;
};
// The registrable domain looks the same as a known domain (given in ASCII form).
struct Confusable {
  std::string of;
  friend bool operator==(const Confusable&, const Confusable&) = default;
};
// The registrable domain is one or two edits away from a known domain.
struct NearMiss {
  std::string of;
  std::uint8_t distance = 0;
  friend bool operator==(const NearMiss&, const NearMiss&) = default;
};
// The display name holds an address other than the sender's.
struct AddressInName {
  friend bool operator==(const AddressInName&, const AddressInName&) = default;
};
// The display name equals a protected person's name while the address is none of theirs.
struct NameMatch {
  friend bool operator==(const NameMatch&, const NameMatch&) = default;
};

using LookalikeSignal =
    std::variant<Punycode, MixedScript, Confusable, NearMiss, AddressInName, NameMatch>;

struct HostSignals {
  std::optional<std::string> registrable_domain;  // ASCII form
  std::vector<LookalikeSignal> signals;           // in the order found
};

struct LookalikeInput {
  std::string address;  // as received
  std::vector<std::string> known_domains;
  std::vector<std::string> protected_names;
  std::vector<std::string> protected_addresses;
  std::optional<std::string> display_name;
};

struct LookalikeFinding {
  std::vector<LookalikeSignal> signals;
  std::optional<std::string> registrable_domain;
};

// Known domains turned once into what every check compares with (their registrable domains,
// sorted and unique, with their confusable skeletons), for callers that check many senders
// against one list.
class KnownDomains {
 public:
  KnownDomains() = default;
  explicit KnownDomains(const std::vector<std::string>& domains);

  // Registrable domains in ASCII form, sorted bytewise, without duplicates.
  [[nodiscard]] const std::vector<std::string>& registrable() const { return registrable_; }
  // The skeleton of each registrable domain's Unicode form, in the same order.
  [[nodiscard]] const std::vector<std::optional<std::string>>& skeletons() const {
    return skeletons_;
  }

 private:
  std::vector<std::string> registrable_;
  std::vector<std::optional<std::string>> skeletons_;  // parallel to registrable_
};

// The ASCII (punycode) form: blanks and trailing dots removed, at most 253 bytes and 63 per
// label; nothing for names that do not convert.
[[nodiscard]] std::optional<std::string> to_ascii(std::string_view host);
// The Unicode form; labels that do not convert come back as written.
[[nodiscard]] std::string to_unicode(std::string_view host);
// The label before the public suffix plus the suffix, in ASCII form; nothing for IP
// addresses, bare suffixes and unreadable names.
[[nodiscard]] std::optional<std::string> registrable_domain(std::string_view host);
// Whether the host's suffix is listed in the Public Suffix List (not only implied).
[[nodiscard]] bool has_known_suffix(std::string_view host);

[[nodiscard]] HostSignals host_signals(std::string_view host,
                                       const std::vector<std::string>& known_domains);
[[nodiscard]] HostSignals host_signals(std::string_view host, const KnownDomains& known);
[[nodiscard]] LookalikeFinding check(const LookalikeInput& input);
// The same check with the known domains given prepared; input.known_domains is not read.
[[nodiscard]] LookalikeFinding check(const LookalikeInput& input, const KnownDomains& known);

}  // namespace orvel::mail::lookalike
