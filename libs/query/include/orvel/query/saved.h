// Saved searches: named queries shown as chips. Every change is a journaled
// savedSearchEdit action: this module applies the edit inside the action's write
// transaction, records the one field effect undo needs, and puts it back on undo.
//
//   ORVEL_TRY(auto rows, saved::list(conn));
//   ORVEL_TRY_VOID(saved::apply_edit(tx, edit, log));        // in the action's transaction
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvel/contract/ids.h"
#include "orvel/contract/types/view_edits.h"
#include "orvel/query/sql.h"
#include "orvel/store/connection.h"

namespace orvel::kernel {
class EffectLog;
}  // namespace orvel::kernel
namespace orvel::store {
class WriteTx;
}  // namespace orvel::store

namespace orvel::query {

struct SavedSearch {
  contract::ids::SavedSearchId saved_search_id;
  std::string name;
  std::string query;
  std::uint32_t order = 0;
  friend bool operator==(const SavedSearch&, const SavedSearch&) = default;
};
void to_json(nlohmann::ordered_json& out, const SavedSearch& search);

namespace saved {

inline constexpr std::size_t kMaxName = 80;
inline constexpr std::size_t kMaxQuery = 2000;

// Every saved search, by ord then id.
[[nodiscard]] ApiResult<std::vector<SavedSearch>> list(const store::Connection& conn);
// The id a new saved search gets: past every stored id and every id the action journal
// names, so an old undo never meets a newer row. Every writer of the table allocates
// through it (the data import included).
[[nodiscard]] ApiResult<std::int64_t> allocate_id(const store::Connection& conn);
// One create, update or delete with its field effect (entity "saved_search", field "row").
[[nodiscard]] ApiResult<void> apply_edit(store::WriteTx& tx,
                                         const contract::types::query::SavedSearchEdit& edit,
                                         kernel::EffectLog& log);
// The update step of an upsert with an id; the stored row.
[[nodiscard]] ApiResult<SavedSearch> upsert(
    store::WriteTx& tx, const contract::types::query::SavedSearchUpsertInput& in,
    kernel::EffectLog& log);
// The revert writer of entity "saved_search".
[[nodiscard]] ApiResult<void> revert(store::WriteTx& tx, std::string_view entity_key,
                                     std::string_view field,
                                     std::optional<std::string_view> before);

}  // namespace saved
}  // namespace orvel::query
