// The core tests' fixtures: expected moments computed with the standard library's calendar
// (independent of the code under test) and a compact text form of search trees for test
// tables.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "orvel/core/search.h"
#include "orvel/core/time.h"

namespace orvel::core::time::testing {

// Epoch milliseconds of a UTC date-time.
inline std::int64_t utc_ms(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0,
                           int ms = 0) {
  using namespace std::chrono;
  // The type is spelled std::chrono::day because the variable being declared is already in scope
  // here and hides the name. A day past the month's end rolls over: 30 February 2024 becomes 1
  // March.
  const sys_days day{year{y} / month{mo} / std::chrono::day{d}};
  // Widening the hours first keeps the sum in 64 bits. Time parts are not range-checked, so hour
  // 24 means the next midnight. 1970-01-02 01:00 gives 86400000 + 3600000 = 90000000.
  return duration_cast<milliseconds>(day.time_since_epoch()).count() +
         ((std::int64_t{h} * 60 + mi) * 60 + s) * 1000 + ms;
}

inline CivilDateTime civil(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0,
                           int ms = 0) {
  // The casts are needed because braces refuse narrowing. They do not validate: a month of 256
  // would wrap to 0.
  return CivilDateTime{{y, static_cast<std::uint8_t>(mo), static_cast<std::uint8_t>(d)},
                       static_cast<std::uint8_t>(h),
                       static_cast<std::uint8_t>(mi),
                       static_cast<std::uint8_t>(s),
                       static_cast<std::uint16_t>(ms)};
}

// The name must be one that TimeZone::named finds, as the result is dereferenced unchecked.
inline TimeZone zone(const char* name) { return *TimeZone::named(name); }

}  // namespace orvel::core::time::testing

// A compact text form of search trees for test tables: all(a, b), any(..), not(..) and
// atoms as key:value ("text:" for free words, "phrase:" for quoted text).
namespace orvel::core::search::testing {

inline std::string atom_text(const Atom& atom) {
  // The tables in this function are indexed by enumerator value, so their order must match the
  // enums' and a new enumerator needs an entry here.
  static constexpr std::array<const char*, 8> kFolders = {
      "inbox", "sent", "trash", "spam", "drafts", "snoozed", "starred", "anywhere"};
  static constexpr std::array<const char*, 8> kStates = {"unread",  "read",    "pinned", "vip",
                                                         "starred", "snoozed", "urgent", "tracked"};
  static constexpr std::array<const char*, 7> kCategories = {
      "primary", "notifications", "paper_trail", "bullshit", "spam", "deliveries", "other"};
  static constexpr std::array<char, 4> kUnits = {'d', 'w', 'm', 'y'};
  const auto& kind = atom.kind;
  if (const auto* a = std::get_if<Atom::Text>(&kind)) {
    // The parentheses matter, since + binds tighter than ?:. The text is not escaped, so a comma
    // in it looks like a separator in the tree form.
    return (a->quoted ? "phrase:" : "text:") + a->text;
  }
  if (const auto* a = std::get_if<Atom::Value>(&kind)) {
    return std::string(name(a->key)) + ":" + a->value;
  }
  if (const auto* a = std::get_if<Atom::Has>(&kind)) {
    return a->what == HasWhat::kAttachment ? "has:attachment" : "has:invite";
  }
  if (const auto* a = std::get_if<Atom::In>(&kind)) {
    return std::string("in:") + kFolders[static_cast<std::size_t>(a->folder)];
  }
  if (const auto* a = std::get_if<Atom::Is>(&kind)) {
    return std::string("is:") + kStates[static_cast<std::size_t>(a->state)];
  }
  if (const auto* a = std::get_if<Atom::InCategory>(&kind)) {
    return std::string("category:") + kCategories[static_cast<std::size_t>(a->category)];
  }
  if (const auto* a = std::get_if<Atom::Date>(&kind)) {
    char buffer[32];
    // Month and day are padded but the year is not: 2024, 1, 5 gives "2024-01-05".
    std::snprintf(buffer, sizeof buffer, "%d-%02d-%02d", a->date.year, a->date.month, a->date.day);
    return std::string(name(a->key)) + ":" + buffer;
  }
  if (const auto* a = std::get_if<Atom::Age>(&kind)) {
    return std::string(name(a->key)) + ":" + std::to_string(a->count) +
           kUnits[static_cast<std::size_t>(a->unit)];
  }
  // Size is what remains after the branches above. An alternative added to the variant without its
  // own branch would make std::get throw here.
  const auto& size = std::get<Atom::Size>(kind);
  return std::string(name(size.key)) + ":" + std::to_string(size.bytes);
}

// Recurses depth first, with atoms as the leaves, giving for example "all(text:a, not(in:spam))".
// A group without members prints as "all()" or "any()".
inline std::string tree_text(const Node& node) {
  if (node.kind == Node::Kind::kAtom) return atom_text(node.atom);
  std::string out = node.kind == Node::Kind::kAllOf   ? "all("
                    : node.kind == Node::Kind::kAnyOf ? "any("
                                                      : "not(";
  for (std::size_t i = 0; i < node.members.size(); ++i) {
    if (i > 0) out += ", ";
    out += tree_text(node.members[i]);
  }
  return out + ")";
}

}  // namespace orvel::core::search::testing
