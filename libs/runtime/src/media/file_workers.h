// The blocking workers of the file, parsing and clipboard-text work of the attachment, link,
// image and copy operations, kept off the runtime's own threads, and the one read of a
// message's stored raw bytes those operations share.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "orvel/contract/error.h"

namespace orvel::store {
class Db;
}

namespace orvel::runtime::ops::bodies {

asio::thread_pool& file_workers();

// The stored raw message of `blob`, read in one reader job.
asio::awaitable<std::expected<std::vector<std::uint8_t>, contract::error::ApiError>> raw_bytes(
    const store::Db& db, std::int64_t blob);

}  // namespace orvel::runtime::ops::bodies
