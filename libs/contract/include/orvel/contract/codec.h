// codec.h: declare a contract record once and get its JSON readers, writers and schema.
//
// A record is a plain struct plus one static description of its keys, written in a .cpp:
//
//   // header (types/foo.h)
//   struct FooInput {
//     ids::AccountId account_id;
//     std::optional<std::string> note;
//     std::vector<std::string> tags;        // defaulted: absent reads as []
//     wire::Patch<std::string> title;       // absent reads as keep, keep is left out
//   };
//   ORVEL_CONTRACT_TYPE(FooInput);          // declares contract_type(const FooInput*)
//
//   // source (types/foo.cpp)
//   ORVEL_CONTRACT_TYPE(FooInput) {   // in the namespace of FooInput
//     static const TypeInfo info =
//         RecordBuilder<FooInput>("FooInput", Strictness::kStrict)   // operation inputs are strict
//             .field("accountId", &FooInput::account_id)            // Presence::kRequired
//             .field("note", &FooInput::note, Presence::kOptional)
//             .field("tags", &FooInput::tags, Presence::kDefaulted)
//             .field("title", &FooInput::title, Presence::kPatchKeep)
//             .describe("What the record means.")
//             .build();
//     return info;
//   }
//
// Unions are std::variant of one struct per variant (UnionBuilder, tag key "type", "kind"
// or "op"); plain enumerations are `enum class` with values 0..n-1 in declaration order
// (EnumBuilder). contract_type is found by argument-dependent lookup, so declare it in the
// namespace of the type (for a std::variant: of its alternatives), or specialise
// TypeOf<T> with a `static const TypeInfo& get();` instead. Then:
//
//   auto in = contract::from_value<FooInput>(json);   // std::expected<FooInput, DecodeError>
//   auto t = contract::from_text<FooInput>(text);     // duplicates, positions, trailing text
//   auto v = contract::to_value(in.value());          // nlohmann::json, keys sorted
//   auto s = contract::to_text(in.value());           // compact, declaration order
//
// Operation handlers use decode_input / encode_output of <orvel/contract/operation.h>.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "orvel/contract/declare.h"
#include "orvel/contract/type_info.h"

namespace orvel::contract {

// ---- reading and writing ------------------------------------------------------------------

namespace detail {
[[nodiscard]] std::optional<DecodeError> read_value(const TypeInfo& type,
                                                    const nlohmann::json& value, void* out);
// `from_outside`: a key repeated anywhere is refused, free values included.
[[nodiscard]] std::optional<DecodeError> read_text(const TypeInfo& type, std::string_view text,
                                                   void* out, bool from_outside = false);
[[nodiscard]] std::optional<EncodeError> write_value(const TypeInfo& type, const void* value,
                                                     nlohmann::json& out);
[[nodiscard]] std::optional<EncodeError> write_text(const TypeInfo& type, const void* value,
                                                    std::string& out);
}  // namespace detail

// Reads T from a parsed JSON value (operation inputs).
template <class T>
[[nodiscard]] std::expected<T, DecodeError> from_value(const nlohmann::json& value) {
  T out{};
  if (auto err = detail::read_value(type_of<T>(), value, &out)) return std::unexpected(*err);
  return out;
}

// Reads T straight from JSON text (stored columns, provider answers): a record's own key
// given twice is refused (inside a free value or a map the last one wins), errors end with
// " at line L column C", text after the value is refused, nesting stops at 128.
template <class T>
[[nodiscard]] std::expected<T, DecodeError> from_text(std::string_view text) {
  T out{};
  if (auto err = detail::read_text(type_of<T>(), text, &out)) return std::unexpected(*err);
  return out;
}

// The same for text from outside the process (an operation's input, a protocol message):
// a key repeated at any depth is refused, inside free values too, so that no reader takes
// one of two meanings silently.
template <class T>
[[nodiscard]] std::expected<T, DecodeError> from_outside_text(std::string_view text) {
  T out{};
  if (auto err = detail::read_text(type_of<T>(), text, &out, true)) return std::unexpected(*err);
  return out;
}

// Builds a JSON value (its objects list keys in byte order). Needs <nlohmann/json.hpp>.
template <class T, class Json = nlohmann::json>
[[nodiscard]] std::expected<Json, EncodeError> to_value(const T& value) {
  Json out;
  if (auto err = detail::write_value(type_of<T>(), &value, out)) return std::unexpected(*err);
  return out;
}

// Compact JSON text, keys in declaration order with a union's tag first.
template <class T>
[[nodiscard]] std::expected<std::string, EncodeError> to_text(const T& value) {
  std::string out;
  if (auto err = detail::write_text(type_of<T>(), &value, out)) return std::unexpected(*err);
  return out;
}

// Parses JSON text into a value with the nesting budget of 128 levels; on a repeated key
// the last one wins. For callers that hand parsed values to from_value; operation inputs
// that arrive as text go through from_text (decode_input_text) instead, which refuses it.
[[nodiscard]] std::expected<nlohmann::json, DecodeError> parse_json(std::string_view text);

// A value of a type known only at run time (the command-line tools, catalogue tests).
class DynamicValue {
 public:
  explicit DynamicValue(const TypeInfo& type) : type_(&type), ptr_(type.ops.create()) {}
  ~DynamicValue() { type_->ops.destroy(ptr_); }
  DynamicValue(const DynamicValue&) = delete;
  DynamicValue& operator=(const DynamicValue&) = delete;

  const TypeInfo& type() const { return *type_; }
  void* get() { return ptr_; }
  const void* get() const { return ptr_; }

 private:
  const TypeInfo* type_;
  void* ptr_;
};

}  // namespace orvel::contract
