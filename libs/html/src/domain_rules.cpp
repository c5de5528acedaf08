// The seam between link analysis and the mail library's lookalike module.
#include "orvel/html/links.h"

namespace orvel::html::links {

const DomainRules& default_domain_rules() {
  // FIXME: wire lookalike::registrable_domain, lookalike::to_ascii and
  // lookalike::has_known_suffix of the mail library here. Until then the rules answer as the
  // lookalike module does when its public-suffix data cannot be loaded: no domain, no suffix.
  static const DomainRules rules{
      [](std::string_view) -> std::optional<std::string> { return std::nullopt; },
      [](std::string_view) -> std::optional<std::string> { return std::nullopt; },
      [](std::string_view) { return false; },
  };
  return rules;
}

}  // namespace orvel::html::links
