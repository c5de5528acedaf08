// Output schemas: a task's JSON Schema rewritten into the subset each provider accepts
// (references inlined, "pattern" refused, unsent keywords dropped, "oneOf" as "anyOf",
// objects closed; OpenAI-style functions list every property as required and make the
// optional ones nullable), and structured answers checked against the task's own schema,
// with the repairs of common model mistakes.
//
//   auto sent = schema::for_openai(task_schema);            // json or SchemaError
//   auto checked = check_structured(task_schema, answer, Task::kClassify);
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/llm/records.h"

namespace orvel::llm {
namespace schema {

enum class SchemaErrorKind : std::uint8_t { kBadRef, kTooDeep, kNotObjectSchema, kUnsupported };

struct SchemaError {
  SchemaErrorKind kind = SchemaErrorKind::kBadRef;
  std::string keyword;  // kUnsupported: always "pattern"
  bool operator==(const SchemaError&) const = default;
};

inline constexpr unsigned kMaxDepth = 32;

[[nodiscard]] std::expected<nlohmann::json, SchemaError> for_openai(const nlohmann::json& schema);
[[nodiscard]] std::expected<nlohmann::json, SchemaError> for_anthropic(
    const nlohmann::json& schema);
// References resolved against `root` ("#/a/b" only), "$defs" and "definitions" dropped.
[[nodiscard]] std::expected<nlohmann::json, SchemaError> inline_refs(const nlohmann::json& root,
                                                                     const nlohmann::json& node,
                                                                     unsigned depth);
[[nodiscard]] std::expected<void, SchemaError> check_root(const nlohmann::json& schema);
[[nodiscard]] bool uses_pattern(const nlohmann::json& schema);
[[nodiscard]] nlohmann::json reshape(const nlohmann::json& schema, bool all_required);
[[nodiscard]] nlohmann::json make_nullable(const nlohmann::json& schema);

// Structural equality that tells the integer 1 from the float 1.0.
[[nodiscard]] bool json_equal(const nlohmann::json& a, const nlohmann::json& b);

// "null", "boolean", "string", "array", "object", "number", "integer"; any other name
// matches every value.
[[nodiscard]] bool type_matches(std::string_view type, const nlohmann::json& value);
[[nodiscard]] std::vector<std::string> type_names(const nlohmann::json& schema);
[[nodiscard]] bool is_null_schema(const nlohmann::json& schema);
[[nodiscard]] bool is_nullable(const nlohmann::json& schema);

// Nothing on success, else the path of the first mismatch ("" for the whole answer,
// "/todos/0/title" below it, "#" when the references do not resolve).
[[nodiscard]] std::optional<std::string> validate(const nlohmann::json& schema,
                                                  const nlohmann::json& value);
[[nodiscard]] std::optional<std::string> validate_at(const nlohmann::json& schema,
                                                     const nlohmann::json& value,
                                                     const std::string& path);

enum class Tolerance : std::uint8_t { kValid, kRepaired, kMismatch };
struct TolerantOutcome {
  Tolerance outcome = Tolerance::kValid;
  std::string path;  // kMismatch: the first mismatch of the answer as it came
};
// Validates; on a mismatch repairs a copy and takes it only when it then validates.
[[nodiscard]] TolerantOutcome validate_tolerant(const nlohmann::json& schema,
                                                nlohmann::json& value);
// Repairs `value` in place against a resolved schema; tells whether anything changed.
bool repair(const nlohmann::json& schema, nlohmann::json& value);
// Removes the null members that the schema declares but does not require.
void drop_optional_nulls(const nlohmann::json& schema, nlohmann::json& value);

// The lenient reader of JSON written by models: apostrophe strings, trailing commas, bare
// words True/False/None. None when the text cannot be read.
[[nodiscard]] std::optional<nlohmann::json> parse_lenient(std::string_view text);
// Trimmed, outer quotes removed, lower case, blanks and hyphens as underscores.
[[nodiscard]] std::string normalize_token(std::string_view text);

}  // namespace schema

// The first 80 characters of a mismatch path with letters, "#", "/" and "_" kept, digits
// as "N" and everything else as "?": member names show, the answer's text does not.
[[nodiscard]] std::string redact_path(std::string_view path);

// Validates and repairs a structured answer against the task's own schema. A mismatch is
// logged (task and masked path) and gives InvalidOutput("schema mismatch").
[[nodiscard]] std::expected<void, LlmError> check_structured(const nlohmann::json& schema,
                                                             nlohmann::json& value, Task task);

}  // namespace orvel::llm
