// The header tests that the automated-sender test and the addressing rules share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvel::core::gate {

// An Auto-Submitted value whose part before the first ";" is neither empty nor "no".
[[nodiscard]] bool is_auto_submitted(std::string_view value);
// A Precedence of "bulk", "list" or "junk" (trimmed, ASCII case-insensitive).
[[nodiscard]] bool is_bulk_precedence(std::string_view value);
// Present and not blank.
[[nodiscard]] bool is_set(const std::optional<std::string>& value);

}  // namespace orvel::core::gate
