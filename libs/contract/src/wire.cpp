// Declarations of the wire primitives.
#include "orvel/contract/wire.h"

#include <cmath>
#include <limits>

#include "orvel/contract/declare.h"

namespace orvel::contract {

namespace detail {
// Name, published flag and description are overwritten here; shape, inner type and operations stay
// as the caller filled them in. The result is a reference to the interned record.
const TypeInfo& patch_type_info(TypeInfo info) {
  info.name = "Patch";
  info.published = true;
  info.description =
      "The change of one field: an absent field or keep leaves it unchanged, set replaces it "
      "with the value, clear removes its value.";
  return intern(std::move(info));
}
}  // namespace detail

namespace wire {

ORVEL_CONTRACT_TYPE(Ts) {
  static const TypeInfo info = newtype_info(
      "Ts", &Ts::ms_, "A moment: milliseconds since 1970-01-01T00:00:00Z (UTC).", true);
  return info;
}

ORVEL_CONTRACT_TYPE(Rev) {
  static const TypeInfo info = newtype_info(
      "Rev", &Rev::rev_,
      "The store revision: an integer that only grows as write transactions commit.", true);
  return info;
}

ORVEL_CONTRACT_TYPE(Empty) {
  static const TypeInfo info = RecordBuilder<Empty>("Empty", Strictness::kStrict)
                                   .describe("The empty object of operations without payload.")
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(FiniteOrNull) {
  // The lambda runs once, on the first call. std::cref matters: a plain return would give the
  // lambda a value type, and info would then refer to a copy instead of the interned record.
  static const TypeInfo& info = [] {
    TypeInfo i;
    i.shape = Shape::kOptional;
    i.inner = &TypeOf<float>::get;
    i.ops = detail::basic_ops<FiniteOrNull>();
    // Index 1 means that a number is present and 0 that none is, the numbering which is_empty in
    // write.cpp tests for.
    i.ops.index = [](const void* p) -> std::size_t {
      return std::isfinite(static_cast<const FiniteOrNull*>(p)->value) ? 1 : 0;
    };
    i.ops.select = [](void* p, std::size_t idx) -> void* {
      auto* n = static_cast<FiniteOrNull*>(p);
      // Absence has no flag of its own: it is stored as NaN, and the null result tells that there
      // is no number to fill in.
      if (idx == 0) {
        n->value = std::numeric_limits<float>::quiet_NaN();
        return nullptr;
      }
      return &n->value;
    };
    // Infinity counts as absent too, so the writers put null for it just as for NaN.
    i.ops.payload = [](const void* p) -> const void* {
      const auto* n = static_cast<const FiniteOrNull*>(p);
      return std::isfinite(n->value) ? &n->value : nullptr;
    };
    return std::cref(detail::intern(std::move(i)));
  }();
  return info;
}

ORVEL_CONTRACT_TYPE(Money) {
  static const TypeInfo info = RecordBuilder<Money>("Money")
                                   .field("amountMinor", &Money::amount_minor)
                                   .field("currency", &Money::currency)
                                   .unpublished()
                                   .build();
  return info;
}

}  // namespace wire
}  // namespace orvel::contract
