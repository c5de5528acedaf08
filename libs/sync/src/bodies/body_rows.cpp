/*
 * Clears the image list stored for one message and finds one stored image by message id and token.
 * Both calls are thin steps over the store, which runs the SQL.
 */
#include "orvel/sync/body_rows.h"

#include "orvel/store/connection.h"
#include "sql/sql.h"

#include <string>

namespace orvel::sync::body_rows {

std::expected<void, store::StoreError> forget_image_blobs(const store::Connection& conn,
                                                          std::int64_t message) {
  return store::run_cached(
      conn, "UPDATE message_body SET image_blobs_json='[]' WHERE message_id=?1", {message});
}

// A lookup that yields nothing gives an empty optional, so the caller gets no reason with it.
std::optional<std::pair<std::string, std::int64_t>> image_blob(const store::Connection& conn,
                                                               std::int64_t message,
                                                               std::string_view token) {
  auto found = sql::image_blob(conn, MessageId(message), token);
  if (!found) return std::nullopt;
  return std::move(*found);
}

}  // namespace orvel::sync::body_rows
