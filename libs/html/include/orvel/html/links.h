// links.h: every link of a message body judged for the reader: where it really leads
// (through redirectors and mail-security link wrappers), which domain its text claims, whether
// the two disagree, whether the destination looks suspicious, and a short display form.
//
//   LinkEntry entry = links::analyse(3, href, anchor_text);
//
// Domain rules (registrable domains, ASCII forms, the public-suffix test) come from the mail
// library's lookalike module through DomainRules.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/base/url.h"
#include "orvel/contract/types/body_facts.h"

namespace orvel::html::links {

// The lookalike-domain functions link analysis relies on, each with the lookalike module's
// signature: registrable domain (ASCII form), ASCII form of a host, and whether the host's
// suffix comes from a rule of the public-suffix list.
struct DomainRules {
  std::function<std::optional<std::string>(std::string_view host)> registrable_domain;
  std::function<std::optional<std::string>(std::string_view host)> to_ascii;
  std::function<bool(std::string_view host)> has_known_suffix;
};
// The process's rules, backed by the mail library's lookalike module.
[[nodiscard]] const DomainRules& default_domain_rules();

// One analysed link; the record (and its JSON form) is the contract's.
using LinkEntry = contract::types::body::LinkEntry;
using LinkKind = contract::types::body::LinkKind;

[[nodiscard]] LinkEntry analyse(std::uint32_t idx, std::string_view href, std::string_view text,
                                const DomainRules& rules = default_domain_rules());
// A link as found in a body: its address and its visible text.
struct FoundLink {
  std::string href;
  std::string text;
};
// The link list of a body: the links analysed in order, numbered from `first` on (numbers
// past the largest 32-bit value all stay at that value).
[[nodiscard]] std::vector<LinkEntry> analyse_all(const std::vector<FoundLink>& found,
                                                 std::uint64_t first,
                                                 const DomainRules& rules = default_domain_rules());
// The parse of an address, shared by the readers of one render.
using SharedUrl = std::shared_ptr<const std::optional<base::url::Url>>;
// The same, given the parse of found[i].href as parsed[i] where the caller holds it (null, or
// past the end of `parsed`, where it does not): the address is not read a second time.
[[nodiscard]] std::vector<LinkEntry> analyse_all(const std::vector<FoundLink>& found,
                                                 std::uint64_t first,
                                                 const std::vector<SharedUrl>& parsed,
                                                 const DomainRules& rules = default_domain_rules());
[[nodiscard]] std::string display_url(std::string_view url);
[[nodiscard]] bool is_mismatch(std::string_view text, std::string_view host,
                               const DomainRules& rules = default_domain_rules());
[[nodiscard]] bool is_mismatch_url(std::string_view text, std::string_view link_url,
                                   std::string_view link_host,
                                   const DomainRules& rules = default_domain_rules());
[[nodiscard]] std::optional<std::string> domain_in_text(
    std::string_view text, const DomainRules& rules = default_domain_rules());
[[nodiscard]] std::optional<std::string> declared_domain(std::string_view url);
[[nodiscard]] std::optional<std::string> unwrap_redirect(std::string_view url);
[[nodiscard]] std::optional<std::string> decode_security_wrapper(std::string_view url);
[[nodiscard]] bool is_suspicious_url(std::string_view url);
[[nodiscard]] std::string registrable_domain(std::string_view host,
                                             const DomainRules& rules = default_domain_rules());

[[nodiscard]] std::optional<std::string> host_of(std::string_view url);
[[nodiscard]] bool same_site(std::string_view a, std::string_view b,
                             const DomainRules& rules = default_domain_rules());
[[nodiscard]] bool is_wrapper_host(std::string_view domain);
[[nodiscard]] bool is_domain_like(std::string_view token,
                                  const DomainRules& rules = default_domain_rules());

}  // namespace orvel::html::links
