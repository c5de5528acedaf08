// The one form mail addresses are compared in, by the account writes, ingest and contacts.
#pragma once

#include <string>
#include <string_view>

namespace orvel::sync::engine {

// Trimmed of white space, then of leading and trailing angle brackets, trimmed again and
// lower-cased: the one form addresses are compared in.
[[nodiscard]] std::string normalize_address(std::string_view address);

}  // namespace orvel::sync::engine
