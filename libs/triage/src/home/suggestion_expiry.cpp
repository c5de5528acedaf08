/*
 * Expires one suggestion by id if it is still pending, and reports whether a row changed.
 */
#include "orvel/triage/suggestion_expiry.h"

#include "orvel/base/expected.h"
#include "orvel/store/connection.h"

namespace orvel::triage::suggestions {

std::expected<bool, store::StoreError> expire_pending(const store::Connection& conn,
                                                      std::int64_t id, std::int64_t now) {
  ORVEL_TRY(auto st, conn.prepare_cached(
                         "UPDATE suggestion SET status='expired', decided_at=?2 WHERE id=?1 AND "
                         "status='pending'"));
  ORVEL_TRY_VOID(st.bind(1, id));
  ORVEL_TRY_VOID(st.bind(2, now));
  ORVEL_TRY_VOID(st.run());
  // Zero means the id is unknown or no longer pending; read it before another write replaces the
  // count.
  return conn.changes() > 0;
}

}  // namespace orvel::triage::suggestions
