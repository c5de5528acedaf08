// The languages search words are stemmed in.
#include <nlohmann/json.hpp>

#include "orvel/query/search.h"
#include "orvel/store/settings.h"

namespace orvel::query::search {

// Reads the ai.myLanguages setting: a value that is not an array gives just "en", while an array
// keeps only its strings and may give an empty list.
std::vector<std::string> languages(const store::Connection& conn) {
  const nlohmann::json value = store::settings::value(conn, "ai.myLanguages", std::nullopt);
  if (!value.is_array()) return {"en"};
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace orvel::query::search
