// What trimming an account must keep.
#include "orvel/sync/sql_tx.h"

#include "sql_common.h"

namespace orvel::sync {

Result<TrimProtection> SqlTx::trim_protection(AccountId /*account*/, Ts /*recent_from*/) {
  return std::unexpected(not_implemented());
}

}  // namespace orvel::sync
