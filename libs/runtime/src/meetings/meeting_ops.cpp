// meeting.current, meeting.dismiss, meeting.join, meeting.open and meeting.preview: thin
// bodies over the reminder service of the context.
#include <nlohmann/json.hpp>

#include "ops_bodies.h"
#include "orvel/contract/types/runtime_ops.h"
#include "orvel/contract/wire.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/runtime/meeting.h"

namespace orvel::runtime::ops::bodies {
namespace meeting_ops_detail {

using kernel::ApiResult;
using kernel::frame::Call;
using meeting::MeetingReminders;
using Empty = contract::wire::Empty;
using KeyInput = contract::types::runtime::MeetingKeyInput;

// Refreshes first, so the reply holds what the database says at this call and not what the last
// tick published. As refresh() also publishes its result, reading the current meeting can change
// what the channel shows.
asio::awaitable<ApiResult<meeting::MeetingCurrent>> current_body(Call<MeetingReminders> call,
                                                                 Empty) {
  ORVEL_CO_TRY(auto reminder, co_await call.service->refresh());
  // The clock is read after the refresh, so the time sent along is no older than the reminder
  // beside it.
  co_return meeting::MeetingCurrent{std::move(reminder), call.ctx.clock().now()};
}

// The key need not be the one on screen; a key that does not parse comes back as a validation
// error.
asio::awaitable<ApiResult<Empty>> dismiss_body(Call<MeetingReminders> call, KeyInput in) {
  ORVEL_CO_TRY_VOID(co_await call.service->dismiss(std::move(in.key)));
  co_return Empty{};
}

// Fails unless the key names the reminder on the channel, so a late click on a replaced reminder
// opens nothing.
asio::awaitable<ApiResult<Empty>> join_body(Call<MeetingReminders> call, KeyInput in) {
  ORVEL_CO_TRY_VOID(co_await call.service->join(std::move(in.key)));
  co_return Empty{};
}

asio::awaitable<ApiResult<Empty>> open_body(Call<MeetingReminders> call, KeyInput in) {
  ORVEL_CO_TRY_VOID(co_await call.service->open(std::move(in.key)));
  co_return Empty{};
}

// Passes the service's result on whole, as preview() already pairs the reminder with its own time.
asio::awaitable<ApiResult<meeting::MeetingCurrent>> preview_body(Call<MeetingReminders> call,
                                                                 Empty) {
  co_return co_await call.service->preview();
}

}  // namespace meeting_ops_detail

// The signature of the body sets the operation's input: Empty here and for the preview, KeyInput
// for dismiss, join and open.
void meeting_current(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &meeting_ops_detail::current_body);
}
void meeting_dismiss(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &meeting_ops_detail::dismiss_body);
}
void meeting_join(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &meeting_ops_detail::join_body);
}
void meeting_open(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &meeting_ops_detail::open_body);
}
void meeting_preview(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &meeting_ops_detail::preview_body);
}

}  // namespace orvel::runtime::ops::bodies
