// JSON forms of chips and parse errors, as the front end receives them.
#include <nlohmann/json.hpp>

#include "orvel/core/search.h"

namespace orvel::core::search {
namespace {

template <typename Json>
Json chip_json(const SearchChip& chip) {
  Json out = Json::object();
  out["op"] = chip.op ? Json(*chip.op) : Json(nullptr);
  out["value"] = chip.value;
  out["negated"] = chip.negated;
  out["start"] = chip.start;
  out["end"] = chip.end;
  return out;
}

template <typename Json>
Json error_json(const SearchParseError& error) {
  Json out = Json::object();
  out["start"] = error.start;
  out["end"] = error.end;
  out["reason"] = error.reason;
  return out;
}

}  // namespace

void to_json(nlohmann::json& out, const SearchChip& chip) { out = chip_json<nlohmann::json>(chip); }

void to_json(nlohmann::json& out, const SearchParseError& error) {
  out = error_json<nlohmann::json>(error);
}

void to_json(nlohmann::ordered_json& out, const SearchChip& chip) {
  out = chip_json<nlohmann::ordered_json>(chip);
}

void to_json(nlohmann::ordered_json& out, const SearchParseError& error) {
  out = error_json<nlohmann::ordered_json>(error);
}

std::string chips_and_errors_json_text(const ParseResult& result) {
  using Ordered = nlohmann::ordered_json;
  Ordered out = Ordered::object();
  out["chips"] = Ordered::array();
  for (const auto& chip : result.chips) out["chips"].push_back(chip_json<Ordered>(chip));
  out["errors"] = Ordered::array();
  for (const auto& error : result.errors) out["errors"].push_back(error_json<Ordered>(error));
  // The parser only produces valid UTF-8; replace keeps the writer total regardless.
  return out.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

}  // namespace orvel::core::search
