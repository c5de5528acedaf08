// declare.h: the builders that declare records, enumerations, unions and wrappers, and
// the descriptions of the standard containers (optional, vector, map). Included by
// <orvel/contract/codec.h>; see its usage comment.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "orvel/contract/type_info.h"

namespace orvel::contract {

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

// Appends one key to a record. Out of line: the declarations call it a few thousand times,
// and inlined each call would build and move two strings in place.
void add_field(TypeInfo& record, std::string_view key, TypeRef type, Presence presence,
               std::string_view description, std::size_t offset);

}  // namespace detail

template <class T>
struct TypeOf<std::optional<T>> {
  static const TypeInfo& get() {
    static const TypeInfo& info = [] {
      TypeInfo i;
      i.shape = Shape::kOptional;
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
      i.shape = Shape::kList;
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
      i.shape = Shape::kMap;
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

// Text (std::string, std::optional<std::string>) that may also arrive as an unsigned
// integer, taken as its decimal digits; for field_as.
const TypeInfo& number_text();
const TypeInfo& optional_number_text();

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
  explicit RecordBuilder(std::string name, Strictness strictness = Strictness::kLenient) {
    info_.shape = Shape::kRecord;
    info_.name = std::move(name);
    info_.strictness = strictness;
    info_.published = true;
    info_.ops = detail::basic_ops<T>();
  }

  template <class M>
  RecordBuilder& field(std::string_view key, M T::*member, Presence presence = Presence::kRequired,
                       std::string_view description = {}) {
    detail::add_field(info_, key, &TypeOf<M>::get, presence, description,
                      detail::member_offset(member));
    return *this;
  }
  // A key read and written through a description other than that of its member's type
  // (one with the same C++ type and a reading rule of its own).
  template <class M>
  RecordBuilder& field_as(std::string_view key, M T::*member, TypeRef type,
                          Presence presence = Presence::kRequired) {
    detail::add_field(info_, key, type, presence, {}, detail::member_offset(member));
    return *this;
  }
  RecordBuilder& describe(std::string description) {
    info_.description = std::move(description);
    return *this;
  }
  // The record is read only from an object, never from its array form.
  RecordBuilder& objects_only() {
    info_.objects_only = true;
    return *this;
  }
  // The array form holds an element for every key; none may be left off its end, not even
  // one that reads as a default when absent from the object form.
  RecordBuilder& whole_array() {
    info_.whole_array = true;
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
    info_.shape = Shape::kEnum;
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
                        UnionStyle style = UnionStyle::kInternal) {
    info_.shape = Shape::kUnion;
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
                        Strictness strictness = Strictness::kLenient,
                        std::string description = {}) {
    static_assert(std::is_default_constructible_v<A>);
    flush();
    current_ = std::make_unique<TypeInfo>();
    current_->shape = Shape::kRecord;
    current_->name = contract_name;
    current_->strictness = strictness;
    current_->ops = detail::basic_ops<A>();
    variants_.push_back(
        VariantInfo{std::move(name), std::move(contract_name), std::move(description), nullptr});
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
    variants_.push_back(
        VariantInfo{std::move(name), std::move(contract_name), std::move(description), nullptr});
    current_ = std::move(body);
    return *this;
  }
  template <class A, class M>
  UnionBuilder& field(std::string_view key, M A::*member, Presence presence = Presence::kRequired,
                      std::string_view description = {}) {
    detail::add_field(*current_, key, &TypeOf<M>::get, presence, description,
                      detail::member_offset(member));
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
  // The union is always read as buffered content, also when read on its own.
  UnionBuilder& always_buffered() {
    info_.always_buffered = true;
    return *this;
  }
  // The tag must name its variant wherever the union is read; an index is refused.
  UnionBuilder& tags_by_name() {
    info_.tags_by_name = true;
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
TypeInfo newtype_info(std::string name, M T::*member, std::string description, bool published) {
  TypeInfo info;
  info.shape = Shape::kNewtype;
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

}  // namespace orvel::contract
