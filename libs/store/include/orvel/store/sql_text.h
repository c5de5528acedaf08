// Tests of the names that SQL fragment builders splice into a caller's query. Builders
// accept only these forms, so a value from elsewhere can never change what a query does.
//
//   if (!is_sql_identifier(alias)) return "(0)";
#pragma once

#include <string_view>

namespace orvel::store {

// A letter or underscore, then letters, digits and underscores (ASCII).
[[nodiscard]] bool is_sql_identifier(std::string_view text);
// A column reference: an identifier or "table.column", optionally with one leading "+"
// (which keeps the planner from using an index on the column).
[[nodiscard]] bool is_sql_column(std::string_view text);

}  // namespace orvel::store
