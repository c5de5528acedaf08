// Search words as full-text match expressions: the word as typed, or its stemmed forms in
// the stems column, in every language the user reads and in Serbo-Croatian.
#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include "orvel/core/search.h"
#include "orvel/extract/stem.h"
#include "orvel/query/search.h"

namespace orvel::query::search {
namespace {

using core::view::Pred;

void add_once(std::vector<std::string>& list, std::string item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

std::string any_of(const std::vector<std::string>& list) {
  std::string out = "(";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += " OR ";
    out += list[i];
  }
  return out + ")";
}

// The text of a leaf that the core quoted, or none for one it did not.
std::optional<std::string> unquoted(std::string_view leaf) {
  if (leaf.size() < 2 || leaf.front() != '"' || leaf.back() != '"') return std::nullopt;
  leaf = leaf.substr(1, leaf.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < leaf.size(); ++i) {
    out += leaf[i];
    if (leaf[i] == '"' && i + 1 < leaf.size() && leaf[i + 1] == '"') ++i;
  }
  return out;
}

}  // namespace

std::string fts_expr(std::string_view word, const std::vector<std::string>& languages) {
  const auto groups = extract::stem::query_terms(word, languages);
  if (groups.empty()) return core::search::fts_quote(word);
  std::vector<std::string> list{core::search::fts_quote(word)};
  if (groups.size() == 1) {
    for (const auto& form : groups.front())
      add_once(list, "stems : " + core::search::fts_quote(form));
    return any_of(list);
  }
  // A phrase: the stems of each language in turn, as a phrase of stems.
  std::vector<std::string> codes;
  for (const auto& code : languages) add_once(codes, code);
  add_once(codes, "sr");
  for (const auto& code : codes) {
    std::string joined;
    for (const auto& term : extract::stem::index_terms(word, code)) {
      if (!joined.empty()) joined += ' ';
      joined += term;
    }
    if (!joined.empty()) add_once(list, "stems : " + core::search::fts_quote(joined));
  }
  return any_of(list);
}

Pred expand_fts(const Pred& pred, const std::vector<std::string>& languages) {
  if (const auto* all = pred.get_if<Pred::And>()) {
    Pred::And out;
    for (const auto& child : all->all) out.all.push_back(expand_fts(child, languages));
    return out;
  }
  if (const auto* any = pred.get_if<Pred::Or>()) {
    Pred::Or out;
    for (const auto& child : any->any) out.any.push_back(expand_fts(child, languages));
    return out;
  }
  if (const auto* negated = pred.get_if<Pred::Not>()) {
    return Pred::Not(expand_fts(negated->child(), languages));
  }
  if (const auto* leaf = pred.get_if<Pred::Fts>()) {
    if (auto text = unquoted(leaf->query)) return Pred::Fts{fts_expr(*text, languages)};
  }
  return pred;
}

bool is_phrase(std::string_view leaf, const std::vector<std::string>& languages) {
  const auto text = unquoted(leaf);
  return text && extract::stem::query_terms(*text, languages).size() > 1;
}

core::search::ParseResult parse_query(std::string_view query) {
  auto parsed = core::search::parse(query);
  parsed.tree.reset();
  return parsed;
}

}  // namespace orvel::query::search
