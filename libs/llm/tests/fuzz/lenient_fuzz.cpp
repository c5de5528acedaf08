// Fuzz target: the lenient reader of JSON written by models, and the structured check that
// uses it, with any text a model could answer.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "orvel/llm/schema.h"
#include "orvel/testing/fuzz_target.h"

namespace fuzz_llm_lenient {

ORVEL_FUZZ_TARGET(llm_lenient)(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)orvel::llm::schema::parse_lenient(text);
  static const nlohmann::json kSchema = nlohmann::json::parse(R"({
    "type":"object","additionalProperties":false,"required":["tags","n","kind"],
    "properties":{"tags":{"type":"array","items":{"type":"string"}},
                  "n":{"type":"integer"},"kind":{"enum":["a_b","c"]},
                  "note":{"type":["string","null"]}}})");
  nlohmann::json value = {
      {"tags", std::string(text)}, {"n", std::string(text)}, {"kind", std::string(text)}};
  orvel::llm::schema::drop_optional_nulls(kSchema, value);
  (void)orvel::llm::schema::validate_tolerant(kSchema, value);
  return 0;
}

}  // namespace fuzz_llm_lenient
