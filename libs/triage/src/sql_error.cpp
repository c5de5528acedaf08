/*
 * Turns a store failure into the ApiError that the triage statement helpers return.
 */
#include "orvel/triage/sql_error.h"

#include "orvel/store/api_error.h"

namespace orvel::triage::db {

contract::error::ApiError sql(const store::StoreError& error) {
  return store::database_error("orvel_triage::db", "triage sql error", error);
}

}  // namespace orvel::triage::db
