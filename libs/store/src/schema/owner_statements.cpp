/*
 * Splits the compiled-in scripts into single-line statements and finds them by table and name. The
 * lookup map is filled on first use and only read afterwards; OwnerQuery takes statements from it
 * to fill the places in a larger query, and keeps either the finished text or the first error. The
 * views handed out point into the script texts or into the OwnerQuery, so nothing is copied for
 * the caller.
 */
#include "schema/owner_statements.h"

#include <map>
#include <string>
#include <utility>

#include "orvel/store/keeps.h"

namespace orvel::store {

namespace {

using Key = std::pair<std::string_view, std::string_view>;  // table, name
using schema_scripts::Script;

// Every registered statement, read once: the texts live as long as the program.
const std::map<Key, std::string_view>& registered() {
  // A function's static is initialised once even when several threads arrive together, so later
  // lookups need no lock.
  static const std::map<Key, std::string_view> all = [] {
    std::map<Key, std::string_view> out;
    for (auto [script, text] : schema_scripts::statements()) {
      const std::string_view table = script_subject(script);
      const Script one[] = {{script, text}};
      for (std::string_view line : script_lines(one, table)) {
        // The first ": " ends the name, so a later one stays in the statement: "drop: DELETE ..."
        // splits at 4, and the statement starts at 6.
        const std::size_t colon = line.find(": ");
        if (colon == std::string_view::npos) continue;  // no name: nobody can ask for it
        // emplace leaves an existing entry alone: of two lines with the same table and name, the
        // earlier wins.
        out.emplace(Key{table, line.substr(0, colon)}, line.substr(colon + 2));
      }
    }
    return out;
  }();
  return all;
}

}  // namespace

std::string_view script_subject(std::string_view script) {
  std::size_t digits = 0;
  while (digits < script.size() && script[digits] >= '0' && script[digits] <= '9') ++digits;
  // Digits go only together with the underscore after them, so "2024.sql" gives "2024".
  if (digits < script.size() && script[digits] == '_') script.remove_prefix(digits + 1);
  if (script.ends_with(".sql")) script.remove_suffix(4);
  return script;
}

std::vector<std::string_view> script_lines(std::span<const schema_scripts::Script> scripts,
                                           std::string_view subject) {
  std::vector<std::string_view> out;
  for (auto [script, text] : scripts) {
    if (script_subject(script) != subject) continue;
    while (!text.empty()) {
      std::size_t end = text.find('\n');
      std::string_view line = text.substr(0, end);
      text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
      while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
      // A statement has to fit on one line, and "--" marks a comment only at the very start of it.
      if (line.empty() || line.starts_with("--")) continue;
      out.push_back(line);
    }
  }
  return out;
}

std::expected<std::string_view, StoreError> owner_statement(std::string_view table,
                                                            std::string_view name) {
  const auto& all = registered();
  const auto found = all.find(Key{table, name});
  if (found == all.end()) {
    return std::unexpected(StoreError::query("no statement '" + std::string(name) +
                                             "' registered for " + std::string(table)));
  }
  return found->second;
}

OwnerQuery::OwnerQuery(std::string_view outer, std::initializer_list<Part> parts) {
  std::string out;
  out.reserve(outer.size() + 256);
  const Part* part = parts.begin();
  for (;;) {
    const std::size_t at = outer.find("{}");
    if (at == std::string_view::npos) break;
    if (part == parts.end()) {
      text_ = std::unexpected(StoreError::query("more places than statements in a query"));
      return;
    }
    auto statement = owner_statement(part->first, part->second);
    if (!statement) {
      text_ = std::unexpected(statement.error());
      return;
    }
    out.append(outer.substr(0, at));
    out.append(*statement);
    // The search goes on behind the place just filled, so a "{}" inside an inserted statement is
    // never taken for a place.
    outer.remove_prefix(at + 2);
    ++part;
  }
  if (part != parts.end()) {
    text_ = std::unexpected(StoreError::query("more statements than places in a query"));
    return;
  }
  out.append(outer);
  text_ = std::move(out);
}

// The view borrows from this object and must not outlive it.
std::expected<std::string_view, StoreError> OwnerQuery::text() const {
  if (!text_) return std::unexpected(text_.error());
  return std::string_view(*text_);
}

namespace keeps {

std::vector<std::string_view> queries(Of of) {
  return script_lines(schema_scripts::keeps(), of == Of::kMessages ? "messages" : "conversations");
}

}  // namespace keeps

}  // namespace orvel::store
