#include "orvel/sync/body_rows.h"

#include "orvel/store/connection.h"

#include <string>

namespace orvel::sync::body_rows {

std::expected<void, store::StoreError> forget_image_blobs(const store::Connection& conn,
                                                          std::int64_t message) {
  return store::run_cached(
      conn, "UPDATE message_body SET image_blobs_json='[]' WHERE message_id=?1", {message});
}

}  // namespace orvel::sync::body_rows
