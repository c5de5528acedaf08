/*
 * Turns selector text into compounds and the joins between them, then tests one element against
 * them from right to left. Compiling splits on spaces and refuses a misplaced ">" or an empty
 * class or id name, so matching can rely on at least one compound and on one join fewer than
 * compounds. Matching tries the rightmost compound on the element itself, then climbs the parent
 * links, keeping failed pairs in a set that lives for one call.
 */
#include "media/selector.h"

#include <set>
#include <utility>

#include "unicode.h"

#include "orvel/base/ascii.h"

namespace orvel::html::selector {
namespace {

// The type is lowered here, while class and id names keep their case: "Div.a#B" gives type "div",
// class "a" and id "B".
std::optional<Compound> compile_compound(std::string_view token) {
  Compound compound;
  const std::size_t parts = token.find_first_of(".#");
  compound.type = base::ascii_lower(token.substr(0, parts));
  std::size_t i = parts == std::string_view::npos ? token.size() : parts;
  while (i < token.size()) {
    const char kind = token[i++];
    const std::size_t end = std::min(token.find_first_of(".#", i), token.size());
    // Refuses "a." and "a..b". The empty pieces has_class meets between repeated white space can
    // therefore never equal a wanted name.
    if (end == i) return std::nullopt;
    (kind == '.' ? compound.classes : compound.ids).emplace_back(token.substr(i, end - i));
    i = end;
  }
  return compound;
}

bool has_class(std::string_view list, std::string_view name) {
  std::size_t start = 0;
  while (start < list.size()) {
    std::size_t end = list.find_first_of(" \t\n\f\r", start);
    if (end == std::string_view::npos) end = list.size();
    if (list.substr(start, end - start) == name) return true;
    start = end + 1;
  }
  return false;
}

bool compound_matches(const Compound& compound, dom::Node element) {
  if (!compound.type.empty() && compound.type != "*") {
    const std::string_view name = element.name();
    if (name.size() != compound.type.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i)
      if (base::ascii_lower(name[i]) != compound.type[i]) return false;
  }
  if (!compound.ids.empty()) {
    const auto id = element.attr("id");
    for (const auto& want : compound.ids) {
      // Each wanted id must equal the whole attribute, so "#a#b" matches no element.
      if (!id || *id != want) return false;
    }
  }
  if (!compound.classes.empty()) {
    const auto classes = element.attr("class");
    for (const auto& want : compound.classes) {
      if (!classes || !has_class(*classes, want)) return false;
    }
  }
  return true;
}

// Gives an empty node once the parent is not an element, which ends the climb in match_from.
dom::Node parent_element(dom::Node node) {
  dom::Node parent = node.parent();
  return parent && parent.is_element() ? parent : dom::Node{};
}

// (compound index, element) pairs known not to match, so that descendant combinators cost at
// most one visit per ancestor and compound.
using Failures = std::set<std::pair<std::size_t, const void*>>;

// Matches compounds [0, k] with compound k on `element`.
bool match_from(const Selector& s, std::size_t k, dom::Node element, Failures& failed) {
  if (failed.contains({k, element.raw()})) return false;
  bool result = false;
  if (compound_matches(s.compounds[k], element)) {
    if (k == 0) {
      result = true;
    } else if (s.child[k - 1]) {
      dom::Node parent = parent_element(element);
      result = parent && match_from(s, k - 1, parent, failed);
    } else {
      // A nearer ancestor may fit compound k - 1 and still fail further left, so the climb goes
      // on. With "a > b c", a b whose parent is not an a is passed over for a b higher up.
      for (dom::Node a = parent_element(element); a && !result; a = parent_element(a)) {
        result = match_from(s, k - 1, a, failed);
      }
    }
  }
  if (!result) failed.insert({k, element.raw()});
  return result;
}

}  // namespace

std::optional<Selector> compile(std::string_view text) {
  Selector selector;
  bool pending_child = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view token = text.substr(start, end - start);
    start = end + 1;
    if (token.empty()) continue;
    if (token == ">") {
      if (selector.compounds.empty() || pending_child) return std::nullopt;
      pending_child = true;
      continue;
    }
    auto compound = compile_compound(token);
    if (!compound) return std::nullopt;
    // Pushed from the second compound on, so "a > b c" gives child {true, false}.
    if (!selector.compounds.empty()) selector.child.push_back(pending_child);
    pending_child = false;
    selector.compounds.push_back(std::move(*compound));
  }
  if (selector.compounds.empty() || pending_child) return std::nullopt;
  return selector;
}

// Needs at least one compound, as compile ensures: back() on an empty vector is undefined.
bool matches(const Selector& selector, dom::Node element) {
  // Most elements fail the rightmost compound: no memory of failures is needed for them.
  if (!compound_matches(selector.compounds.back(), element)) return false;
  Failures failed;
  return match_from(selector, selector.compounds.size() - 1, element, failed);
}

}  // namespace orvel::html::selector
