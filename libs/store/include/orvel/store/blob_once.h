// Reading a blob whose bytes are handed on and not read again (an export, an attachment
// sent to an outside client): the connection's page cache is held small for the read, so
// the chunks pass through it instead of filling it with pages nobody reads again.
//
//   auto bytes = db.read([&](const Connection& c) { return blob::read_once(c, id); });
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "orvel/store/error.h"

namespace orvel::store {

class Connection;

namespace blob {

// blob::read with the connection's cache lowered for its length; the cache size it had is
// put back after.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, StoreError> read_once(const Connection& conn,
                                                                             std::int64_t id);

}  // namespace blob
}  // namespace orvel::store
