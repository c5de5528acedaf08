// The statements other areas keep beside their schema for the store to run on their behalf
// (schema/statements/<NN>_<table>.sql: one "<name>: <statement>" per line): the owner of a
// table holds the text of every write into it and of every read the store's projection makes
// of it, and the store's own functions ask for it.
//
//   ORVEL_TRY(auto sql, owner_statement("message_fts", "delete"));
//   ORVEL_TRY(auto st, conn.prepare_cached(sql));
//
// A read the store combines with its own tables takes the owner's statement as a subquery,
// so that the engine still plans it as one statement:
//
//   static const OwnerQuery kState("SELECT ... FROM conversation c LEFT JOIN ({}) s ...",
//                                  {{"conversation_state", "local"}});
//   ORVEL_TRY(auto sql, kState.text());
#pragma once

#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/store/error.h"
#include "schema_scripts.h"

namespace orvel::store {

// What a script is about: the name after its number ("50_digests.sql" -> "digests").
[[nodiscard]] std::string_view script_subject(std::string_view script);

// The lines of the scripts about `subject`, in file-name order, without comments.
[[nodiscard]] std::vector<std::string_view> script_lines(
    std::span<const schema_scripts::Script> scripts, std::string_view subject);

// The statement `name` registered for `table`. A missing one is a build mistake, answered
// as a query error so that the caller's transaction is undone.
[[nodiscard]] std::expected<std::string_view, StoreError> owner_statement(std::string_view table,
                                                                          std::string_view name);

// A statement of the store's own around other areas' statements: each "{}" of `outer`, in
// order, stands for the statement named by the matching (table, name). Composed once, when
// made; keep one as a function's static so that the text is built on first use only.
class OwnerQuery {
 public:
  using Part = std::pair<std::string_view, std::string_view>;  // table, name
  OwnerQuery(std::string_view outer, std::initializer_list<Part> parts);
  // The composed text, or the error of a statement nobody registered (or a "{}" too many or
  // too few: a build mistake as well).
  [[nodiscard]] std::expected<std::string_view, StoreError> text() const;

 private:
  std::expected<std::string, StoreError> text_;
};

}  // namespace orvel::store
