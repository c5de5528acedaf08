// The blocking workers of the file, parsing and clipboard-text work of the attachment, link,
// image and copy operations, kept off the runtime's own threads.
#pragma once

#include <asio/thread_pool.hpp>

namespace orvel::runtime::ops::bodies {

asio::thread_pool& file_workers();

}  // namespace orvel::runtime::ops::bodies
