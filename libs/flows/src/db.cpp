#include "orvel/flows/db.h"

#include "orvel/store/api_error.h"

namespace orvel::flows::db {

ApiError sql(const store::StoreError& error) {
  return store::database_error("orvel_flows::db", "flows sql error", error);
}

}  // namespace orvel::flows::db
