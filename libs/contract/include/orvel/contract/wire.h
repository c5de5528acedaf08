// wire.h: the wire primitives every record uses: moments (Ts), store revisions (Rev),
// per-field patches (Patch<T>), keyset pages (Page<T>), the empty record, money amounts and
// numbers written as null when not finite (FiniteOrNull).
//
//   wire::Patch<std::string> p = wire::Patch<std::string>::set("Berlin");
//   wire::Page<ThreadRow> page{rows, std::nullopt, wire::Rev{17}};
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvel/contract/codec.h"

namespace orvel::contract::wire {

// A moment: signed milliseconds since 1970-01-01T00:00:00Z.
class Ts {
 public:
  constexpr Ts() = default;
  constexpr explicit Ts(std::int64_t ms) : ms_(ms) {}
  constexpr std::int64_t value() const { return ms_; }
  friend constexpr auto operator<=>(const Ts&, const Ts&) = default;

 private:
  friend ORVEL_CONTRACT_TYPE(Ts);
  std::int64_t ms_ = 0;
};
ORVEL_CONTRACT_TYPE(Ts);

// The store revision (meta.rev): only grows as write transactions commit.
class Rev {
 public:
  constexpr Rev() = default;
  constexpr explicit Rev(std::int64_t rev) : rev_(rev) {}
  constexpr std::int64_t value() const { return rev_; }
  friend constexpr auto operator<=>(const Rev&, const Rev&) = default;

 private:
  friend ORVEL_CONTRACT_TYPE(Rev);
  std::int64_t rev_ = 0;
};
ORVEL_CONTRACT_TYPE(Rev);

// The change of one field: keep it, set it to `value`, or clear it. JSON:
// {"type":"keep"}, {"type":"set","value":...}, {"type":"clear"}. Declare patch members
// with Presence::kPatchKeep so that an absent key reads as keep.
template <class T>
struct Patch {
  enum class Op : std::uint8_t { kKeep, kSet, kClear };

  Op op = Op::kKeep;
  T value{};  // meaningful only for Set

  static Patch keep() { return Patch{}; }
  static Patch set(T v) { return Patch{Op::kSet, std::move(v)}; }
  static Patch clear() { return Patch{Op::kClear, T{}}; }
  bool is_keep() const { return op == Op::kKeep; }
  bool is_set() const { return op == Op::kSet; }
  bool is_clear() const { return op == Op::kClear; }
  friend bool operator==(const Patch& a, const Patch& b) {
    return a.op == b.op && (a.op != Op::kSet || a.value == b.value);
  }
};

// One page of a keyset-paged list.
template <class T>
struct Page {
  std::vector<T> items;
  std::optional<std::string> next_cursor;  // none at the end of the list
  Rev rev;
};

// The empty record of operations without payload; refuses any key.
struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};
ORVEL_CONTRACT_TYPE(Empty);

// A 32-bit number that is written as null when it is not finite (not a number, or infinite),
// so that one bad figure never fails a whole output; null reads back as not a number. It
// stands for its float both ways.
struct FiniteOrNull {
  float value = 0.0F;
  constexpr FiniteOrNull() = default;
  constexpr FiniteOrNull(float v) : value(v) {}       // NOLINT(google-explicit-constructor)
  constexpr operator float() const { return value; }  // NOLINT(google-explicit-constructor)
};
ORVEL_CONTRACT_TYPE(FiniteOrNull);

// An amount of money in minor units of an ISO 4217 currency.
struct Money {
  std::int64_t amount_minor = 0;
  std::string currency;
  friend bool operator==(const Money&, const Money&) = default;
};
ORVEL_CONTRACT_TYPE(Money);

}  // namespace orvel::contract::wire

namespace orvel::contract {

namespace detail {
const TypeInfo& patch_type_info(TypeInfo info);  // names and describes a Patch instance
}

template <class T>
struct TypeOf<wire::Patch<T>> {
  using P = wire::Patch<T>;
  static const TypeInfo& get() {
    static const TypeInfo& info = [] {
      TypeInfo i;
      i.shape = Shape::kPatch;
      i.inner = &TypeOf<T>::get;
      i.ops = detail::basic_ops<P>();
      i.ops.index = [](const void* p) -> std::size_t {
        return static_cast<std::size_t>(static_cast<const P*>(p)->op);
      };
      i.ops.select = [](void* p, std::size_t idx) -> void* {
        auto* patch = static_cast<P*>(p);
        patch->op = static_cast<typename P::Op>(idx);
        return &patch->value;
      };
      i.ops.payload = [](const void* p) -> const void* { return &static_cast<const P*>(p)->value; };
      return std::cref(detail::patch_type_info(std::move(i)));
    }();
    return info;
  }
};

template <class T>
struct TypeOf<wire::Page<T>> {
  static const TypeInfo& get() {
    static const TypeInfo& info =
        detail::intern(RecordBuilder<wire::Page<T>>("Page")
                           .field("items", &wire::Page<T>::items)
                           .field("nextCursor", &wire::Page<T>::next_cursor, Presence::kOptional)
                           .field("rev", &wire::Page<T>::rev)
                           .unpublished()
                           .build());
    return info;
  }
};

}  // namespace orvel::contract
