// Fuzz target for the signature parser and the name rules on arbitrary text: no crash or
// hang, and what the parser finds are lines of the block, a title or company only with a
// name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/people/enrich.h"
#include "orvel/testing/fuzz_target.h"

namespace fuzz_signature {

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

ORVEL_FUZZ_TARGET(signature)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace enrich = orvel::people::enrich;
  const auto first_line = text.substr(0, text.find('\n'));
  for (const auto& hint : {std::optional<std::string>(), std::optional<std::string>(first_line)}) {
    const auto fields = enrich::parse_signature(text, hint);
    require(fields.name || (!fields.title && !fields.company));
    if (fields.name) require(text.find(*fields.name) != std::string_view::npos);
    if (fields.company) require(text.find(*fields.company) != std::string_view::npos);
  }
  (void)enrich::norm_name(text);
  (void)enrich::is_role_name(text);
  (void)enrich::is_role_local(text);
  (void)enrich::name_key(text);
  return 0;
}

}  // namespace fuzz_signature
