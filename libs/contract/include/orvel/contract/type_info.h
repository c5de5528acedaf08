// type_info.h: the type-erased description of one contract type (its shape, keys,
// variants and operations) that the codec engine walks. Declare types with the builders
// of <orvel/contract/codec.h>; this header is what the descriptions are made of.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace orvel::contract {

// The kinds of read failure; the message text carries the details.
enum class DecodeErrorKind : std::uint8_t {
  kInvalidType,
  kInvalidValue,
  kInvalidLength,
  kUnknownVariant,
  kUnknownField,
  kMissingField,
  kDuplicateField,
  kInvalidUuid,
  kNoVariantMatched,
  kSyntax,              // malformed JSON text
  kTrailingCharacters,  // JSON text goes on after the value
  kRecursionLimit,      // more than 127 nested arrays and objects
  kOther,
};

struct DecodeError {
  DecodeErrorKind kind = DecodeErrorKind::kOther;
  std::string message;
};

// A writer fails only where a value cannot be expressed as JSON (text that is not UTF-8).
struct EncodeError {
  std::string message;
};

struct TypeInfo;
using TypeRef = const TypeInfo& (*)();

enum class Shape : std::uint8_t {
  kBool,
  kI64,
  kI32,
  kU64,
  kU32,
  kU16,
  kU8,
  kF64,
  kF32,
  kString,
  kUuid,
  kAny,
  kNewtype,   // identifier or other wrapper around one inner value
  kOptional,  // std::optional<T>
  kList,      // std::vector<T>
  kMap,       // std::map<std::string, T>
  kRecord,
  kEnum,   // enum class, values 0..n-1
  kUnion,  // std::variant of one struct per variant
  kPatch,  // wire::Patch<T>
};

// How a record key may be absent, and how it is written.
enum class Presence : std::uint8_t {
  kRequired,          // present and not null
  kOptional,          // absent or null is none (member is std::optional); written as null
  kOmitEmpty,         // absent or null is empty; left out when empty on writing
  kOmitEmptyNotNull,  // absent is empty, null is refused; left out when empty on writing
  kDefaulted,         // absent reads as the member's default initialiser; null is refused
  kPatchKeep,         // a wire::Patch<T>: absent reads as keep; keep is left out on writing
};

enum class Strictness : std::uint8_t { kLenient, kStrict };

enum class UnionStyle : std::uint8_t {
  kInternal,  // {"type": "name", ...variant keys}
  kExternal,  // "name" for a unit variant, {"name": body} otherwise
  kUntagged,  // the first variant whose form reads wins
};

struct FieldInfo {
  std::string key;
  TypeRef type = nullptr;
  Presence presence = Presence::kRequired;
  std::string description;
  std::size_t offset = 0;  // of the member inside the record
};

struct VariantInfo {
  std::string name;           // wire name ("retryAfter")
  std::string contract_name;  // name in error texts ("RetryAfter")
  std::string description;
  std::shared_ptr<const TypeInfo> body;  // a record; no fields makes a unit variant
};

// Type-erased operations on one C++ type; which are set depends on the shape.
struct TypeOps {
  std::size_t byte_size = 0;    // sizeof the C++ type
  void* (*create)() = nullptr;  // new default-constructed value
  void (*destroy)(void*) = nullptr;
  // Newtype: the wrapped value.
  void* (*inner)(void*) = nullptr;
  const void* (*cinner)(const void*) = nullptr;
  // Optional (0 none, 1 some), Enum, Union, Patch (0 keep, 1 set, 2 clear).
  std::size_t (*index)(const void*) = nullptr;
  void* (*select)(void*, std::size_t) = nullptr;  // switch to the index; the payload or null
  const void* (*payload)(const void*) = nullptr;  // payload of the current index, or null
  // List.
  std::size_t (*size)(const void*) = nullptr;
  const void* (*at)(const void*, std::size_t) = nullptr;
  void* (*push)(void*) = nullptr;
  void (*reserve)(void*, std::size_t) = nullptr;
  // Map.
  void (*each)(const void*, void (*)(void*, const std::string&, const void*), void*) = nullptr;
  void* (*insert)(void*, const std::string&) = nullptr;
  // Text emptiness for OmitEmpty strings.
  bool (*empty)(const void*) = nullptr;
  // A value kept from its JSON form by a rule of its own (Any shape); unset for AnyValue.
  // from_json refuses a form it does not take by returning false.
  bool (*from_json)(nlohmann::json&&, void*) = nullptr;
  void (*to_json)(const void*, nlohmann::json&) = nullptr;
};

struct TypeInfo {
  Shape shape = Shape::kRecord;
  std::string name;  // contract name: schema name and error texts
  std::string description;
  bool published = false;   // a named definition under "$defs"
  TypeRef inner = nullptr;  // Newtype, Optional, List, Map, Patch
  // Record.
  std::vector<FieldInfo> fields;
  Strictness strictness = Strictness::kLenient;
  // Read only from an object; the array form (values in key order) is refused.
  bool objects_only = false;
  // The array form holds every key; a short array is refused even where keys have defaults.
  bool whole_array = false;
  // String: an unsigned integer is also taken, as its decimal digits.
  bool digits_as_text = false;
  // Enum values; for a union, its variant names.
  std::vector<std::string> values;
  std::vector<std::string> value_descriptions;  // empty, or one per value
  // Union.
  UnionStyle style = UnionStyle::kInternal;
  std::string tag_key = "type";
  std::vector<VariantInfo> variants;
  // Read from buffered content even at the top level: unions that only ever travel inside
  // another union's body (the edits of configuration actions) accept the same forms alone.
  bool always_buffered = false;
  // The tag is a variant name only, even in buffered content (no variant index).
  bool tags_by_name = false;
  TypeOps ops;
};

// The type description of T. Records, enumerations and unions provide it by declaring
// ORVEL_CONTRACT_TYPE(T) beside the type (found by argument-dependent lookup).
template <class T>
struct TypeOf {
  static const TypeInfo& get() { return contract_type(static_cast<const T*>(nullptr)); }
};

template <class T>
const TypeInfo& type_of() {
  return TypeOf<T>::get();
}

#define ORVEL_CONTRACT_TYPE(T) const ::orvel::contract::TypeInfo& contract_type(const T*)

// ---- scalar types -------------------------------------------------------------------------

// A 128-bit UUID. Text form: 36 lower-case characters, 8-4-4-4-12.
struct Uuid {
  std::uint8_t bytes[16] = {};

  // A new time-ordered (version 7) UUID from the clock and a system random source.
  static Uuid v7();
  // Any of the accepted text forms: hyphenated, 32 digits, braced, "urn:uuid:"; either case.
  [[nodiscard]] static std::expected<Uuid, DecodeError> parse(std::string_view text);
  std::string to_string() const;
  int version() const { return bytes[6] >> 4; }
  bool is_nil() const;
  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend std::strong_ordering operator<=>(const Uuid&, const Uuid&) = default;
};

// Any JSON value, for fields whose content the contract leaves free.
class AnyValue {
 public:
  AnyValue();                             // null
  AnyValue(const nlohmann::json& value);  // NOLINT: implicit by design
  AnyValue(const AnyValue& other);
  AnyValue(AnyValue&& other) noexcept;
  AnyValue& operator=(const AnyValue& other);
  AnyValue& operator=(AnyValue&& other) noexcept;
  ~AnyValue();

  const nlohmann::json& json() const;
  nlohmann::json& json();
  bool is_null() const;
  friend bool operator==(const AnyValue& a, const AnyValue& b);

 private:
  std::unique_ptr<nlohmann::json> value_;
};

template <>
struct TypeOf<bool> {
  static const TypeInfo& get();
};
template <>
struct TypeOf<std::int64_t> {
  static const TypeInfo& get();
};
template <>
struct TypeOf<std::int32_t> {
  static const TypeInfo& get();
};
template <>
struct TypeOf<std::uint64_t> {
  static const TypeInfo& get();
};
template <>
struct TypeOf<std::uint32_t> {
  static const TypeInfo& get();
};
template <>
struct TypeOf<std::uint16_t> {
  static const TypeInfo& get();
};
template <>
struct TypeOf<std::uint8_t> {
  static const TypeInfo& get();
};
template <>
struct TypeOf<double> {
  static const TypeInfo& get();
};
template <>
struct TypeOf<float> {
  static const TypeInfo& get();
};
template <>
struct TypeOf<std::string> {
  static const TypeInfo& get();
};
template <>
struct TypeOf<Uuid> {
  static const TypeInfo& get();
};
template <>
struct TypeOf<AnyValue> {
  static const TypeInfo& get();
};

}  // namespace orvel::contract
