/*
 * Turns a store failure into an API error under one fixed label.
 */
#include "orvel/people/sql_error.h"

#include "orvel/store/api_error.h"

namespace orvel::people::db {

ApiError sql(const store::StoreError& error) {
  return store::database_error("orvel_people::db", "people sql error", error);
}

}  // namespace orvel::people::db
