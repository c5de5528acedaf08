/*
 * Replaces the stored remote signature of the identity row with the given id, as one parameterised
 * UPDATE; an id that matches no row changes nothing, which SQL does not count as an error.
 */
#include "orvel/sync/identity_rows.h"

#include "orvel/store/connection.h"

#include <string>

namespace orvel::sync::identity_rows {

std::expected<void, store::StoreError> set_remote_signature(const store::Connection& conn,
                                                            std::int64_t identity,
                                                            std::string_view html) {
  return store::run_cached(conn, "UPDATE identity SET remote_signature_html=?2 WHERE id=?1",
                           {identity, std::string(html)});
}

}  // namespace orvel::sync::identity_rows
