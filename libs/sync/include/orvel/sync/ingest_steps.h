// The message ingest that the step transactions use, served by the ingest module itself:
// stubs, list observations, tombstones, label observations and deltas, role lookups.
//
//   ORVEL_TRY(auto pending, access.write([&](SyncTx& tx) {
//     return phases::apply_history_page(tx, phases::ingest_steps(), account, page, now);
//   }));
#pragma once

#include "orvel/sync/step_tx.h"

namespace orvel::sync::phases {

// One shared instance; it holds no state.
[[nodiscard]] const MessageIngest& ingest_steps();

}  // namespace orvel::sync::phases
