// The stored bodies' rows as other areas change them: the one way they write them (the
// attachments are the mailbox's: store::mailbox). Each function runs on the connection it is given,
// inside the caller's transaction.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "orvel/store/error.h"

namespace orvel::store {
class Connection;
}

namespace orvel::sync::body_rows {

// The body of the message names no inline images any more (their blobs were released).
[[nodiscard]] std::expected<void, store::StoreError> forget_image_blobs(
    const store::Connection& conn, std::int64_t message);

// The MIME type and blob of the message's inline image with this token, read as the ingest
// wrote it; none when the body has no such entry, its list does not read or the read fails.
[[nodiscard]] std::optional<std::pair<std::string, std::int64_t>> image_blob(
    const store::Connection& conn, std::int64_t message, std::string_view token);

}  // namespace orvel::sync::body_rows
