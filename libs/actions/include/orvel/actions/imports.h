// The rows a data import writes into the action area's tables. Each runs in the importer's
// write transaction; store failures come back mapped as the store maps them, so that the
// import reports them unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/actions/result.h"

namespace orvel::store {
class WriteTx;
}  // namespace orvel::store

namespace orvel::actions::imports {

using OptId = std::optional<std::int64_t>;
using OptText = std::optional<std::string>;

// A conversation's user state as the import writes it whole.
struct ThreadState {
  std::int64_t conversation = 0;
  OptId pinned_at, aside_at, snoozed_until, snooze_returned_at, track_until, track_returned_at;
  OptId track_message;
  OptText track_status, category_override;
  OptId override_anchor;
  OptId urgent_override;
};

// Frees every field of (entity, key) from the undo of earlier actions, so that undoing an
// action made before the import leaves the imported value alone.
[[nodiscard]] Result<void> release(store::WriteTx& tx, std::string_view entity,
                                   const std::string& key);

// Inserts or replaces the conversation's state row, stamped with `device` and now.
[[nodiscard]] Result<void> put_thread_state(store::WriteTx& tx, const ThreadState& state,
                                            std::string_view device);

}  // namespace orvel::actions::imports
