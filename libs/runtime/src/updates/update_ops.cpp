// app.updateStatus, app.updateCheck, app.updateInstall and app.restart: thin bodies over the
// update service of the context.
#include <nlohmann/json.hpp>

#include "ops_bodies.h"
#include "orvel/contract/types/runtime_ops.h"
#include "orvel/contract/wire.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/runtime/updates.h"

namespace orvel::runtime::ops::bodies {
namespace update_ops_detail {

using kernel::ApiResult;
using kernel::frame::Call;
using updates::Updates;
using updates::UpdateStatus;
using Empty = contract::wire::Empty;

// Returns a snapshot of the state in memory and starts no check.
ApiResult<UpdateStatus> status_body(const Call<Updates>& call, Empty) {
  return call.service->status();
}

// The call is taken by value so that the coroutine frame owns it across the await. Its time
// becomes the last check time if the check succeeds.
asio::awaitable<ApiResult<UpdateStatus>> check_body(Call<Updates> call, Empty) {
  co_return co_await call.service->check(call.now);
}

// Takes no time from the call: an install leaves the last check time as it was.
asio::awaitable<ApiResult<UpdateStatus>> install_body(Call<Updates> call, Empty) {
  co_return co_await call.service->install();
}

// Fails unless an install has finished, and passes that error on unchanged; the empty reply means
// the backend's restart call returned.
ApiResult<Empty> restart_body(const Call<Updates>& call, Empty) {
  ORVEL_TRY_VOID(call.service->restart());
  return Empty{};
}

}  // namespace update_ops_detail

// The spec comes ready from the caller; these four functions only pair it with a body.
void app_update_status(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &update_ops_detail::status_body);
}
void app_update_check(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &update_ops_detail::check_body);
}
void app_update_install(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &update_ops_detail::install_body);
}
void app_restart(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &update_ops_detail::restart_body);
}

}  // namespace orvel::runtime::ops::bodies
