// What the compose operation files share: the store of a call, the one "draft not found",
// the blocking workers, and the registration of the draft operations with bodies.
#pragma once

#include <string_view>

#include <asio/thread_pool.hpp>

#include "orvel/compose/ops.h"
#include "orvel/kernel/errors.h"
#include "orvel/kernel/offload.h"
#include "orvel/store/db.h"

namespace orvel::compose::ops {

[[nodiscard]] inline ApiResult<const store::Db*> db_of(const Call& call) {
  ORVEL_TRY(auto db, call.ctx.service<store::Db>());
  return db.get();  // the context keeps it alive
}

[[nodiscard]] inline ApiError draft_not_found() {
  return ApiError(ErrorCode::kNotFound, "draft not found");
}

// The workers that read files and write chunked blobs, never the caller's executor.
inline asio::thread_pool& blocking_pool() {
  static auto* pool =
      kernel::named_pool("orvel-compose-io", 2).release();  // lives until the process ends
  return *pool;
}

// Registers `name` with its body; false for an operation without one in this build.
void register_draft_operation(kernel::Registry& registry, std::string_view name);
bool register_attach_operation(kernel::Registry& registry, std::string_view name);
bool register_send_operation(kernel::Registry& registry, std::string_view name);

}  // namespace orvel::compose::ops
