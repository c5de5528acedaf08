// The view predicate: names of its enumerations, value semantics and simplification.
#include "orvel/core/view.h"

#include <array>

namespace orvel::core::view {
namespace {

// Order carries meaning in these tables: from_table casts the position of a name to the
// enumerator, and to_table indexes by the enumerator's value, so an entry must sit where its
// enumerator does. The flag, placement, comparison and role names are also what the JSON writer
// emits and its reader looks up, so renaming one makes predicates stored under the old name
// unreadable.
constexpr std::array<std::string_view, 12> kThreadFlagNames = {
    "in_inbox", "unread",          "starred", "pinned",     "vip",       "urgent",
    "tracked",  "has_attachments", "has_otp", "has_invite", "has_draft", "has_pending_intent"};

constexpr std::array<std::string_view, 14> kPlacementNames = {
    "trash", "spam",          "blocked",    "gated",       "snoozed",  "aside",   "primary",
    "other", "notifications", "deliveries", "paper_trail", "bullshit", "ai_spam", "out"};

constexpr std::array<std::string_view, 3> kCmpNames = {"lt", "ge", "gt"};
// Parallel to kCmpNames: position 1 is "ge" there and ">=" here. Both tables must change together.
constexpr std::array<std::string_view, 3> kCmpOperators = {"<", ">=", ">"};
constexpr std::array<std::string_view, 5> kAddressRoleNames = {"from", "to", "cc", "any", "person"};

// Exact, case-sensitive scan: "spam" is found at position 1 of kPlacementNames and becomes the
// enumerator with value 1, while "Spam" gives nullopt.
template <typename Enum, std::size_t N>
std::optional<Enum> from_table(const std::array<std::string_view, N>& table,
                               std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (table[i] == text) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

template <typename Enum, std::size_t N>
std::string_view to_table(const std::array<std::string_view, N>& table, Enum value) {
  // A value outside the table yields an empty name instead of an out-of-bounds read; a negative
  // one turns into a huge index and fails the same test.
  auto index = static_cast<std::size_t>(value);
  return index < N ? table[index] : std::string_view{};
}

}  // namespace

std::string_view name(ThreadFlag flag) { return to_table(kThreadFlagNames, flag); }
std::string_view name(Placement placement) { return to_table(kPlacementNames, placement); }
std::string_view name(Cmp cmp) { return to_table(kCmpNames, cmp); }
std::string_view name(AddressRole role) { return to_table(kAddressRoleNames, role); }
std::string_view sql_operator(Cmp cmp) { return to_table(kCmpOperators, cmp); }

std::optional<ThreadFlag> thread_flag_from_name(std::string_view text) {
  return from_table<ThreadFlag>(kThreadFlagNames, text);
}
std::optional<Placement> placement_from_name(std::string_view text) {
  return from_table<Placement>(kPlacementNames, text);
}
std::optional<Cmp> cmp_from_name(std::string_view text) { return from_table<Cmp>(kCmpNames, text); }
std::optional<AddressRole> address_role_from_name(std::string_view text) {
  return from_table<AddressRole>(kAddressRoleNames, text);
}

// --- value semantics -------------------------------------------------------------------

Pred::Not::Not(Pred child) : child_(std::make_unique<Pred>(std::move(child))) {}
// Deep copy: the whole subtree is duplicated, so two Not nodes never share a child. The source
// must still hold its child.
Pred::Not::Not(const Not& other) : child_(std::make_unique<Pred>(*other.child_)) {}
Pred::Not::Not(Not&& other) noexcept : child_(std::move(other.child_)) {}
Pred::Not& Pred::Not::operator=(const Not& other) {
  // The copy is complete before the old child is released, so assigning from a node inside this
  // one's own subtree still reads live data, and a throwing copy leaves this node as it was.
  if (this != &other) child_ = std::make_unique<Pred>(*other.child_);
  return *this;
}
Pred::Not& Pred::Not::operator=(Not&& other) noexcept {
  child_ = std::move(other.child_);
  return *this;
}
Pred::Not::~Not() = default;

bool Pred::Not::operator==(const Not& other) const {
  // A moved-from Not holds no child. Two such nodes are equal, one against a filled node is not,
  // and two filled nodes compare by tree rather than by pointer.
  if (!child_ || !other.child_) return child_ == other.child_;
  return *child_ == *other.child_;
}
// Order counts: the same members in another order make an unequal And, and likewise for Or.
bool Pred::And::operator==(const And& other) const { return all == other.all; }
bool Pred::Or::operator==(const Or& other) const { return any == other.any; }
bool Pred::operator==(const Pred& other) const { return node == other.node; }

// --- simplification --------------------------------------------------------------------

namespace {

// Shared by And and Or: `unit` members are dropped, `zero` short-circuits the whole list.
template <typename Group, typename Unit, typename Zero>
Pred fold_group(std::vector<Pred> members, std::vector<Pred> Group::*list) {
  std::vector<Pred> kept;
  kept.reserve(members.size());
  // Members are simplified first, so a nested group of the same kind arrives already flat and free
  // of constants, and splicing one level is enough. And{a, And{b, True}, And{c, d}} becomes And{a,
  // b, c, d}: the second member shrinks to b, the third is spliced in.
  for (auto& member : members) {
    Pred simple = Pred::simplify(std::move(member));
    if (simple.is<Unit>()) continue;
    if (simple.is<Zero>()) return Zero{};
    if (auto* nested = std::get_if<Group>(&simple.node)) {
      for (auto& inner : nested->*list) kept.push_back(std::move(inner));
      continue;
    }
    kept.push_back(std::move(simple));
  }
  // An empty group equals its unit: And{} becomes True and Or{} becomes False. A single survivor
  // replaces the group, so a group built below has at least two members.
  if (kept.empty()) return Unit{};
  if (kept.size() == 1) return std::move(kept.front());
  Group group;
  group.*list = std::move(kept);
  return group;
}

}  // namespace

// Works bottom-up on a tree it owns, moving parts out instead of copying. Leaves come back
// unchanged, even a Placement or Accounts with an empty list.
Pred Pred::simplify(Pred pred) {
  if (auto* group = std::get_if<And>(&pred.node)) {
    return fold_group<And, True, False>(std::move(group->all), &And::all);
  }
  if (auto* group = std::get_if<Or>(&pred.node)) {
    return fold_group<Or, False, True>(std::move(group->any), &Or::any);
  }
  if (auto* negation = std::get_if<Not>(&pred.node)) {
    Pred child = simplify(std::move(negation->child()));
    if (child.is<True>()) return False{};
    if (child.is<False>()) return True{};
    // Double negation cancels: Not{Not{x}} gives x, which needs no further pass because it came
    // out of the simplify call above.
    if (auto* inner = std::get_if<Not>(&child.node)) return std::move(inner->child());
    return Not{std::move(child)};
  }
  return pred;
}

Pred Pred::not_(Pred pred) { return simplify(Not{std::move(pred)}); }

// Inside Pred the plain name Placement means the leaf struct, hence view::Placement for the
// enumeration.
Pred Pred::placement(view::Placement placement) { return Placement{{placement}}; }

}  // namespace orvel::core::view
