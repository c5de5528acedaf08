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
//         RecordBuilder<FooInput>("FooInput", Strictness::Strict)   // operation inputs are strict
//             .field("accountId", &FooInput::account_id)            // Presence::Required
//             .field("note", &FooInput::note, Presence::Optional)
//             .field("tags", &FooInput::tags, Presence::Defaulted)
//             .field("title", &FooInput::title, Presence::PatchKeep)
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
  InvalidType,
  InvalidValue,
  InvalidLength,
  UnknownVariant,
  UnknownField,
  MissingField,
  DuplicateField,
  InvalidUuid,
  NoVariantMatched,
  Syntax,              // malformed JSON text
  TrailingCharacters,  // JSON text goes on after the value
  RecursionLimit,      // more than 127 nested arrays and objects
  Other,
};

struct DecodeError {
  DecodeErrorKind kind = DecodeErrorKind::Other;
  std::string message;
};

// A writer fails only where a value cannot be expressed as JSON (text that is not UTF-8).
struct EncodeError {
  std::string message;
};

struct TypeInfo;
using TypeRef = const TypeInfo& (*)();

enum class Shape : std::uint8_t {
  Bool, I64, I32, U64, U32, U16, U8, F64, F32, String, Uuid, Any,
  Newtype,   // identifier or other wrapper around one inner value
  Optional,  // std::optional<T>
  List,      // std::vector<T>
  Map,       // std::map<std::string, T>
  Record,
  Enum,      // enum class, values 0..n-1
  Union,     // std::variant of one struct per variant
  Patch,     // wire::Patch<T>
};

// How a record key may be absent, and how it is written.
enum class Presence : std::uint8_t {
  Required,   // present and not null
  Optional,   // absent or null is none (member is std::optional); written as null
  OmitEmpty,  // absent or null is empty; left out when empty on writing
  Defaulted,  // absent reads as the member's default initialiser; null is refused
  PatchKeep,  // a wire::Patch<T>: absent reads as keep; keep is left out on writing
};

enum class Strictness : std::uint8_t { Lenient, Strict };

enum class UnionStyle : std::uint8_t {
  Internal,  // {"type": "name", ...variant keys}
  External,  // "name" for a unit variant, {"name": body} otherwise
  Untagged,  // the first variant whose form reads wins
};

struct FieldInfo {
  std::string key;
  TypeRef type = nullptr;
  Presence presence = Presence::Required;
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
};

struct TypeInfo {
  Shape shape = Shape::Record;
  std::string name;  // contract name: schema name and error texts
  std::string description;
  bool published = false;  // a named definition under "$defs"
  TypeRef inner = nullptr;  // Newtype, Optional, List, Map, Patch
  // Record.
  std::vector<FieldInfo> fields;
  Strictness strictness = Strictness::Lenient;
  // Enum values; for a union, its variant names.
  std::vector<std::string> values;
  std::vector<std::string> value_descriptions;  // empty, or one per value
  // Union.
  UnionStyle style = UnionStyle::Internal;
  std::string tag_key = "type";
  std::vector<VariantInfo> variants;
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
  AnyValue();  // null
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

template <> struct TypeOf<bool> { static const TypeInfo& get(); };
template <> struct TypeOf<std::int64_t> { static const TypeInfo& get(); };
template <> struct TypeOf<std::int32_t> { static const TypeInfo& get(); };
template <> struct TypeOf<std::uint64_t> { static const TypeInfo& get(); };
template <> struct TypeOf<std::uint32_t> { static const TypeInfo& get(); };
template <> struct TypeOf<std::uint16_t> { static const TypeInfo& get(); };
template <> struct TypeOf<std::uint8_t> { static const TypeInfo& get(); };
template <> struct TypeOf<double> { static const TypeInfo& get(); };
template <> struct TypeOf<float> { static const TypeInfo& get(); };
template <> struct TypeOf<std::string> { static const TypeInfo& get(); };
template <> struct TypeOf<Uuid> { static const TypeInfo& get(); };
template <> struct TypeOf<AnyValue> { static const TypeInfo& get(); };

namespace detail {

template <class T>
TypeOps basic_ops() {
  TypeOps ops;
  ops.byte_size = sizeof(T);
  ops.create = []() -> void* { return new T(); };
  ops.destroy = [](void* p) { delete static_cast<T*>(p); };
  return ops;
}

// Builds (once) a TypeInfo for a generic container; defined in the library.
const TypeInfo& intern(TypeInfo info);

}  // namespace detail

template <class T>
struct TypeOf<std::optional<T>> {
  static const TypeInfo& get() {
    static const TypeInfo& info = [] {
      TypeInfo i;
      i.shape = Shape::Optional;
      i.inner = &TypeOf<T>::get;
      i.ops = detail::basic_ops<std::optional<T>>();
      i.ops.index = [](const void* p) -> std::size_t {
        return static_cast<const std::optional<T>*>(p)->has_value() ? 1 : 0;
      };
      i.ops.select = [](void* p, std::size_t idx) -> void* {
        auto* o = static_cast<std::optional<T>*>(p);
        if (idx == 0) {
          o->reset();
          return nullptr;
        }
        return &o->emplace();
      };
      i.ops.payload = [](const void* p) -> const void* {
        auto* o = static_cast<const std::optional<T>*>(p);
        return o->has_value() ? &**o : nullptr;
      };
      return std::cref(detail::intern(std::move(i)));
    }();
    return info;
  }
};

template <class T>
struct TypeOf<std::vector<T>> {
  static const TypeInfo& get() {
    static const TypeInfo& info = [] {
      TypeInfo i;
      i.shape = Shape::List;
      i.inner = &TypeOf<T>::get;
      i.ops = detail::basic_ops<std::vector<T>>();
      i.ops.size = [](const void* p) { return static_cast<const std::vector<T>*>(p)->size(); };
      i.ops.at = [](const void* p, std::size_t k) -> const void* {
        return &(*static_cast<const std::vector<T>*>(p))[k];
      };
      i.ops.push = [](void* p) -> void* {
        return &static_cast<std::vector<T>*>(p)->emplace_back();
      };
      i.ops.reserve = [](void* p, std::size_t n) { static_cast<std::vector<T>*>(p)->reserve(n); };
      return std::cref(detail::intern(std::move(i)));
    }();
    return info;
  }
};

template <class T>
struct TypeOf<std::map<std::string, T>> {
  using M = std::map<std::string, T>;
  static const TypeInfo& get() {
    static const TypeInfo& info = [] {
      TypeInfo i;
      i.shape = Shape::Map;
      i.inner = &TypeOf<T>::get;
      i.ops = detail::basic_ops<M>();
      i.ops.size = [](const void* p) { return static_cast<const M*>(p)->size(); };
      i.ops.each = [](const void* p, void (*fn)(void*, const std::string&, const void*),
                      void* ctx) {
        for (const auto& [k, v] : *static_cast<const M*>(p)) fn(ctx, k, &v);
      };
      i.ops.insert = [](void* p, const std::string& k) -> void* {
        auto& m = *static_cast<M*>(p);
        return &(m[k] = T{});
      };
      return std::cref(detail::intern(std::move(i)));
    }();
    return info;
  }
};

// ---- declaration builders -----------------------------------------------------------------

namespace detail {

template <class T, class M>
std::size_t member_offset(M T::*member) {
  // Offsets are measured on a real object so that non-standard-layout records work too.
  static const T sample{};
  return static_cast<std::size_t>(reinterpret_cast<const char*>(&(sample.*member)) -
                                  reinterpret_cast<const char*>(&sample));
}

}  // namespace detail

// Declares a record: its name (used in schemas and error texts), strictness and keys.
template <class T>
class RecordBuilder {
 public:
  explicit RecordBuilder(std::string name, Strictness strictness = Strictness::Lenient) {
    info_.shape = Shape::Record;
    info_.name = std::move(name);
    info_.strictness = strictness;
    info_.published = true;
    info_.ops = detail::basic_ops<T>();
  }

  template <class M>
  RecordBuilder& field(std::string key, M T::*member, Presence presence = Presence::Required,
                       std::string description = {}) {
    info_.fields.push_back(FieldInfo{std::move(key), &TypeOf<M>::get, presence,
                                     std::move(description), detail::member_offset(member)});
    return *this;
  }
  RecordBuilder& describe(std::string description) {
    info_.description = std::move(description);
    return *this;
  }
  // Records without a published schema are inlined wherever they are used.
  RecordBuilder& unpublished() {
    info_.published = false;
    return *this;
  }
  TypeInfo build() { return std::move(info_); }

 private:
  TypeInfo info_;
};

// Declares an enum class whose values are 0..n-1 in declaration order.
template <class E>
class EnumBuilder {
 public:
  explicit EnumBuilder(std::string name) {
    info_.shape = Shape::Enum;
    info_.name = std::move(name);
    info_.published = true;
    info_.ops = detail::basic_ops<E>();
    info_.ops.index = [](const void* p) -> std::size_t {
      return static_cast<std::size_t>(*static_cast<const E*>(p));
    };
    info_.ops.select = [](void* p, std::size_t idx) -> void* {
      *static_cast<E*>(p) = static_cast<E>(idx);
      return nullptr;
    };
  }
  // Wire names in declaration order, typically a constant array.
  template <class Names>
  EnumBuilder& values(const Names& names) {
    for (const auto& n : names) info_.values.emplace_back(n);
    return *this;
  }
  // One value with a description of its own (published as a "oneOf" of constants).
  EnumBuilder& value(std::string name, std::string description = {}) {
    info_.values.push_back(std::move(name));
    if (!description.empty()) {
      info_.value_descriptions.resize(info_.values.size() - 1);
      info_.value_descriptions.push_back(std::move(description));
    }
    return *this;
  }
  EnumBuilder& describe(std::string description) {
    info_.description = std::move(description);
    return *this;
  }
  EnumBuilder& unpublished() {
    info_.published = false;
    return *this;
  }
  TypeInfo build() {
    if (!info_.value_descriptions.empty()) info_.value_descriptions.resize(info_.values.size());
    return std::move(info_);
  }

 private:
  TypeInfo info_;
};

// Declares a std::variant of one struct per variant, in the variant's alternative order.
//
//   UnionBuilder<ErrorDetails>("ErrorDetails")            // tag key "type"
//       .variant<FieldsDetails>("fields", "Fields")
//       .field("fields", &FieldsDetails::fields)
//       .variant<UrgentBadge>("urgent", "Urgent")          // no fields: a unit variant
//       .build();
template <class V>
class UnionBuilder {
 public:
  explicit UnionBuilder(std::string name, std::string tag_key = "type",
                        UnionStyle style = UnionStyle::Internal) {
    info_.shape = Shape::Union;
    info_.name = std::move(name);
    info_.tag_key = std::move(tag_key);
    info_.style = style;
    info_.published = true;
    info_.ops = detail::basic_ops<V>();
    info_.ops.index = [](const void* p) { return static_cast<const V*>(p)->index(); };
    info_.ops.select = [](void* p, std::size_t idx) -> void* {
      return select_alt(*static_cast<V*>(p), idx, std::make_index_sequence<kCount>{});
    };
    info_.ops.payload = [](const void* p) -> const void* {
      return std::visit([](const auto& alt) -> const void* { return &alt; },
                        *static_cast<const V*>(p));
    };
  }

  // Opens the next variant; the following field() calls declare its keys.
  template <class A>
  UnionBuilder& variant(std::string name, std::string contract_name,
                        Strictness strictness = Strictness::Lenient,
                        std::string description = {}) {
    static_assert(std::is_default_constructible_v<A>);
    flush();
    current_ = std::make_unique<TypeInfo>();
    current_->shape = Shape::Record;
    current_->name = contract_name;
    current_->strictness = strictness;
    current_->ops = detail::basic_ops<A>();
    variants_.push_back(VariantInfo{std::move(name), std::move(contract_name),
                                    std::move(description), nullptr});
    return *this;
  }
  // A variant whose keys are those of an already declared record A.
  template <class A>
  UnionBuilder& variant_record(std::string name, std::string contract_name,
                               std::string description = {}) {
    flush();
    auto body = std::make_unique<TypeInfo>(TypeOf<A>::get());
    body->name = contract_name;
    body->published = false;
    variants_.push_back(VariantInfo{std::move(name), std::move(contract_name),
                                    std::move(description), nullptr});
    current_ = std::move(body);
    return *this;
  }
  template <class A, class M>
  UnionBuilder& field(std::string key, M A::*member, Presence presence = Presence::Required,
                      std::string description = {}) {
    current_->fields.push_back(FieldInfo{std::move(key), &TypeOf<M>::get, presence,
                                         std::move(description),
                                         detail::member_offset(member)});
    return *this;
  }
  UnionBuilder& describe(std::string description) {
    info_.description = std::move(description);
    return *this;
  }
  UnionBuilder& unpublished() {
    info_.published = false;
    return *this;
  }
  TypeInfo build() {
    flush();
    info_.variants = std::move(variants_);
    for (const auto& v : info_.variants) info_.values.push_back(v.name);
    return std::move(info_);
  }

 private:
  static constexpr std::size_t kCount = std::variant_size_v<V>;

  template <std::size_t... I>
  static void* select_alt(V& v, std::size_t idx, std::index_sequence<I...>) {
    void* out = nullptr;
    ((idx == I ? (out = &v.template emplace<I>(), 0) : 0), ...);
    return out;
  }
  void flush() {
    if (current_) variants_.back().body = std::shared_ptr<const TypeInfo>(std::move(current_));
  }

  TypeInfo info_;
  std::vector<VariantInfo> variants_;
  std::unique_ptr<TypeInfo> current_;
};

// Declares a wrapper type (an identifier) around one inner value at `member`.
template <class T, class M>
TypeInfo newtype_info(std::string name, M T::*member, std::string description,
                      bool published) {
  TypeInfo info;
  info.shape = Shape::Newtype;
  info.name = std::move(name);
  info.description = std::move(description);
  info.published = published;
  info.inner = &TypeOf<M>::get;
  info.ops = detail::basic_ops<T>();
  static const std::size_t offset = detail::member_offset(member);
  info.ops.inner = [](void* p) -> void* { return static_cast<char*>(p) + offset; };
  info.ops.cinner = [](const void* p) -> const void* {
    return static_cast<const char*>(p) + offset;
  };
  return info;
}

// ---- reading and writing ------------------------------------------------------------------

namespace detail {
[[nodiscard]] std::optional<DecodeError> read_value(const TypeInfo& type,
                                                    const nlohmann::json& value, void* out);
[[nodiscard]] std::optional<DecodeError> read_text(const TypeInfo& type, std::string_view text,
                                                   void* out);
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

// Reads T straight from JSON text (stored columns): repeated keys are refused, errors end
// with " at line L column C", text after the value is refused, nesting stops at 128.
template <class T>
[[nodiscard]] std::expected<T, DecodeError> from_text(std::string_view text) {
  T out{};
  if (auto err = detail::read_text(type_of<T>(), text, &out)) return std::unexpected(*err);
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
// the last one wins. For callers that hand parsed values to from_value.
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
