/*
 * Checks names that have to be written into SQL text, where no parameter can be bound, and writes
 * ids as one array text.
 */
#include "orvel/store/sql_text.h"

#include "orvel/base/ascii.h"
#include "orvel/store/sql_value.h"

namespace orvel::store {

bool is_sql_identifier(std::string_view text) {
  auto alpha = [](char c) { return base::ascii_is_alpha(c) || c == '_'; };
  if (text.empty() || !alpha(text.front())) return false;
  for (char c : text) {
    if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Takes "date", "m.date" and "+m.date"; "a.b.c" fails because the part after the first dot still
// holds one.
bool is_sql_column(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  const auto dot = text.find('.');
  if (dot == std::string_view::npos) return is_sql_identifier(text);
  return is_sql_identifier(text.substr(0, dot)) && is_sql_identifier(text.substr(dot + 1));
}

// Ids 4 and 17 give "[4,17]", and no ids give "[]".
std::string id_array(std::span<const std::int64_t> ids) {
  std::string out = "[";
  out.reserve(ids.size() * 8 + 2);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(ids[i]);
  }
  out += ']';
  return out;
}

}  // namespace orvel::store
