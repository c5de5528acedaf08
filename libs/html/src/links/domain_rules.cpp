// Link analysis asks the mail library's lookalike module about hosts, so that one
// public-suffix list and one IDNA reading serve both.
#include "orvel/html/links.h"
#include "orvel/mail/lookalike.h"

namespace orvel::html::links {

const DomainRules& default_domain_rules() {
  static const DomainRules rules{
      [](std::string_view host) { return mail::lookalike::registrable_domain(host); },
      [](std::string_view host) { return mail::lookalike::to_ascii(host); },
      [](std::string_view host) { return mail::lookalike::has_known_suffix(host); },
  };
  return rules;
}

}  // namespace orvel::html::links
