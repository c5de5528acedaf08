/*
 * Two single-statement writes, one emptying a body's stored image list and one adding a bare
 * attachment row; both bind their values as parameters and hand a store failure back to the
 * caller.
 */
#include "orvel/sync/body_rows.h"

#include "orvel/store/connection.h"

#include <string>

namespace orvel::sync::body_rows {

std::expected<void, store::StoreError> forget_image_blobs(const store::Connection& conn,
                                                          std::int64_t message) {
  return store::run_cached(
      conn, "UPDATE message_body SET image_blobs_json='[]' WHERE message_id=?1", {message});
}

std::expected<void, store::StoreError> insert_id_anchor_attachment(const store::Connection& conn,
                                                                   std::int64_t id,
                                                                   std::int64_t message,
                                                                   std::string_view part_id) {
  // ?3 is bound once and fills both part_id and filename_safe, so the row's file name is the part
  // id.
  return store::run_cached(
      conn,
      "INSERT INTO attachment(id, message_id, part_id, filename_safe, is_inline, "
      "danger) VALUES(?1, ?2, ?3, ?3, 0, 'save_only')",
      {id, message, std::string(part_id)});
}

}  // namespace orvel::sync::body_rows
