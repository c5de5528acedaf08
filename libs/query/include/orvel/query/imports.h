// The rows a data import writes into the query area's tables: custom views and saved
// searches. Each runs in the importer's write transaction; store failures come back mapped as
// the store maps them, so that the import reports them unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "orvel/query/sql.h"

namespace orvel::store {
class WriteTx;
}  // namespace orvel::store

namespace orvel::query::imports {

using OptId = std::optional<std::int64_t>;
using OptText = std::optional<std::string>;

// A custom view; `id` is the local view it updates, none for a new one. `account_scope` is
// the stored JSON array of account ids.
struct View {
  OptId id;
  std::string kind, name;
  OptText prompt, rule, icon;
  std::int64_t ord = 0;
  bool visible = true;
  OptText account_scope;
};

struct SavedSearch {
  std::string name, query;
  OptText account_scope;
  std::int64_t ord = 0;
};

// Sets the view's order, visibility, prompt, rule, icon and scope; its kind and name stay.
[[nodiscard]] ApiResult<void> update_view(store::WriteTx& tx, std::int64_t id, const View& view);

// A new view under the id the caller chose, created now.
[[nodiscard]] ApiResult<void> insert_view(store::WriteTx& tx, std::int64_t id, const View& view);

[[nodiscard]] ApiResult<void> insert_saved_search(store::WriteTx& tx, const SavedSearch& search);

}  // namespace orvel::query::imports
