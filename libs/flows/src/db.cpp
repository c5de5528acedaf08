#include "orvel/flows/db.h"

#include "orvel/store/api_error.h"

namespace orvel::flows::db {

ApiError sql(const ::orvel::store::StoreError& error) {
  return ::orvel::store::database_error("orvel_flows::db", "flows sql error", error);
}

}  // namespace orvel::flows::db
