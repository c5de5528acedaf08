// The workers of the network library's blocking transport work.
#pragma once

#include <asio/thread_pool.hpp>

#include "orvel/kernel/offload.h"

namespace orvel::net::detail {

// Shared by every client of the process. It lives until the process ends: a client's last
// reference may be dropped by work that runs on one of these threads, so no client may own
// them.
asio::thread_pool& transport_pool();

}  // namespace orvel::net::detail
