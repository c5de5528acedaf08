// The writer's side of the tokens made ahead (orvel/store/fts.h): its tokenizer of the
// message index's name hands over the tokens a write's scope holds for a text and
// tokenizes every other text itself.
#pragma once

#include <expected>

#include "orvel/store/error.h"
#include "orvel/store/fts_tokens.h"

struct sqlite3;

namespace orvel::store::detail {

// Before anything on `db` opens the full-text table: the table takes the tokenizer it names
// when it is first used on a connection.
[[nodiscard]] std::expected<void, StoreError> register_token_replay(sqlite3* db);

}  // namespace orvel::store::detail

namespace orvel::store::fts {

// The tokens of the innermost scope this thread is in; none outside every scope.
[[nodiscard]] const TokenSet* scoped_tokens();

}  // namespace orvel::store::fts
