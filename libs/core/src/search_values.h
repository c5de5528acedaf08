// Operator values of the search grammar: word lists, dates, ages and sizes.
#pragma once

#include <expected>
#include <string_view>

#include "orvel/core/search.h"

namespace orvel::core::search::values {

// The atom for key:value, value already trimmed and not empty; otherwise the error reason
// of the key ("unknown_in", "bad_date", ...).
[[nodiscard]] std::expected<Atom, const char*> operator_atom(Key key, std::string_view value);

}  // namespace orvel::core::search::values
