// Waiting on the store's change feed beside a shutdown token, shared by the runtime's tasks
// that follow committed writes.
#pragma once

#include <asio/awaitable.hpp>

#include "orvel/kernel/cancel.h"
#include "orvel/store/rev.h"

namespace orvel::runtime {

// Completes once the feed has something to read (true) or the token ends (false).
asio::awaitable<bool> feed_ready(store::ChangeReceiver& rx, const kernel::CancelToken& token);

}  // namespace orvel::runtime
