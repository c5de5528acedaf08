// The stored bodies' and attachments' rows as other areas change them: the one way they
// write them. Each function runs on the connection it is given, inside the caller's
// transaction.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "orvel/store/error.h"

namespace orvel::store {
class Connection;
}

namespace orvel::sync::body_rows {

// The body of the message names no inline images any more (their blobs were released).
[[nodiscard]] std::expected<void, store::StoreError> forget_image_blobs(
    const store::Connection& conn, std::int64_t message);

// A placeholder attachment under `id` on the anchor message, that keeps the largest
// attachment id taken so that later attachments get larger ids.
[[nodiscard]] std::expected<void, store::StoreError> insert_id_anchor_attachment(
    const store::Connection& conn, std::int64_t id, std::int64_t message, std::string_view part_id);

}  // namespace orvel::sync::body_rows
