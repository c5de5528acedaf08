// The writes other areas keep beside their schema for the store to run on their behalf
// (schema/statements/<NN>_<table>.sql: one "<name>: <statement>" per line): the owner of a
// table holds the text of every write into it, and the store's own functions ask for it.
//
//   ORVEL_TRY(auto sql, owner_statement("message_fts", "delete"));
//   ORVEL_TRY(auto st, conn.prepare_cached(sql));
#pragma once

#include <expected>
#include <span>
#include <string_view>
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

}  // namespace orvel::store
