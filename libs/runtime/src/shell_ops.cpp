// The shell, window and menu operations as the runtime serves them: most forward one call
// to the context's ShellHost; the five the desktop shell registers itself have fallbacks
// here that accept their input and answer without a window.
#include <nlohmann/json.hpp>

#include <utility>

#include "ops_bodies.h"
#include "orvel/base/expected.h"
#include "orvel/base/utf8.h"
#include "orvel/contract/types/shell.h"
#include "orvel/contract/wire.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/kernel/shell_host.h"
#include "orvel/store/api_error.h"
#include "orvel/store/sqlx.h"

namespace orvel::runtime::ops::bodies {
namespace {

namespace rt = contract::types::runtime;
using contract::wire::Empty;
using kernel::ApiError;
using kernel::ApiResult;
using kernel::ErrorCode;
using kernel::ShellHost;
using kernel::frame::Call;
using kernel::frame::NoService;
using Sql = store::Sqlx<&store::to_api_error>;

// Compared with size(), so it counts bytes, not characters; a text of exactly 65536 bytes still
// passes.
constexpr std::size_t kMaxCopyBytes = 65'536;

// Gives the host's void results the empty answer that these operations return; an error is passed
// on as it is.
ApiResult<Empty> done(std::expected<void, ApiError> result) {
  ORVEL_TRY_VOID(result);
  return Empty{};
}

// The thread's account, read before anything is printed; a thread of an account the caller
// may not see answers exactly like a missing one.
ApiResult<kernel::AccountId> print_target(const store::Connection& conn, const Call<>& call,
                                          const rt::PrintInput& in) {
  ORVEL_TRY(auto account, Sql::one_int(conn, "SELECT account_id FROM v_conversation WHERE id = ?1",
                                       in.thread_id.value()));
  // An empty `account` means no such row, and testing it first keeps the dereference after it
  // valid. Both cases share one error so that they cannot drift apart.
  if (!account || !kernel::frame::may_touch(call.caller, kernel::AccountId(*account))) {
    return std::unexpected(ApiError(ErrorCode::kNotFound, "thread not found"));
  }
  return kernel::AccountId(*account);
}

// The thread is checked before the ShellHost is looked up, so a caller without access gets "thread
// not found" whether or not a shell is there. That is why this takes a plain Call<> and fetches
// the service by hand.
asio::awaitable<ApiResult<Empty>> print_body(Call<> call, rt::PrintInput in) {
  ORVEL_CO_TRY(const store::Db* db, kernel::frame::detail::context_db(call.ctx));
  // `in` is copied into the lambda, not moved, because its thread id is needed again for the print
  // after the await.
  auto checking = kernel::frame::read<kernel::AccountId>(
      *db, [call, in](const store::Connection& conn) { return print_target(conn, call, in); });
  // Only success matters here; the account id that print_target returns is dropped.
  ORVEL_CO_TRY_VOID(co_await std::move(checking));
  ORVEL_CO_TRY(auto shell, call.ctx.service<ShellHost>());
  co_return done(shell->print(in.thread_id));
}

// The length is tested before the service is fetched, so a text that is too long gets the
// validation error even where no ShellHost exists.
ApiResult<Empty> copy_text_body(const Call<>& call, const rt::CopyTextInput& in) {
  if (in.text.size() > kMaxCopyBytes) {
    return std::unexpected(ApiError(ErrorCode::kValidationFailed, "text too long to copy"));
  }
  ORVEL_TRY(auto shell, call.ctx.service<ShellHost>());
  return done(shell->copy_text(in.text));
}

// An error from the host ends the operation, but an empty choice does not: `path` is then left as
// constructed and the answer is still a success.
asio::awaitable<ApiResult<rt::PickFolderOutput>> pick_folder_body(Call<ShellHost> call, Empty) {
  auto picking = call.service->pick_folder();
  ORVEL_CO_TRY(auto chosen, co_await std::move(picking));
  rt::PickFolderOutput out;
  // Invalid UTF-8 in a chosen path becomes U+FFFD.
  if (chosen) out.path = base::lossy_utf8(*chosen);
  co_return out;
}

ApiResult<Empty> open_compose_body(const Call<ShellHost>& call, const rt::OpenComposeInput& in) {
  return done(call.service->open_compose(in.draft_id));
}

ApiResult<Empty> dock_compose_body(const Call<ShellHost>& call, const rt::DockComposeInput& in) {
  return done(call.service->dock_compose(in.draft_id, in.mode));
}

// Takes its input by value, unlike the two bodies above, so that the route can be moved into the
// host call.
ApiResult<Empty> focus_main_body(const Call<ShellHost>& call, rt::FocusMainInput in) {
  return done(call.service->focus_main(std::move(in.route)));
}

// The fallbacks of the five operations the desktop shell serves itself.
template <class In>
ApiResult<Empty> accept_body(const Call<NoService>&, const In&) {
  // The input is ignored, so every call that reaches this body succeeds. NoService keeps the
  // fallback independent of a ShellHost.
  return Empty{};
}

// Refuses instead of accepting like accept_body, since an empty success would tell the caller that
// an image had been exported.
ApiResult<Empty> export_image_body(const Call<NoService>&, const rt::ExportImageInput&) {
  return std::unexpected(ApiError(ErrorCode::kUnsupported, "image export needs the desktop app"));
}

// Answers with a default-constructed SystemFormats; nothing is asked of the system here.
ApiResult<rt::SystemFormats> system_formats_body(const Call<NoService>&, Empty) {
  return rt::SystemFormats{};
}

}  // namespace

// Binds a spec to its body, as do the functions below. The spec is taken by value and moved on, so
// each call uses up its own copy.
void thread_print(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &print_body);
}
void shell_copy_text(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &copy_text_body);
}
void shell_pick_folder(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &pick_folder_body);
}
void window_open_compose(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &open_compose_body);
}
void window_dock_compose(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &dock_compose_body);
}
void window_focus_main(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &focus_main_body);
}
// The input type is spelled out because taking the template's address gives the compiler nothing
// to deduce it from.
void window_close_compose(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &accept_body<rt::CloseComposeInput>);
}
void menu_set_accelerators(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &accept_body<rt::SetAcceleratorsInput>);
}
void menu_set_enabled(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &accept_body<rt::SetMenuEnabledInput>);
}
void shell_export_image(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &export_image_body);
}
void shell_system_formats(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &system_formats_body);
}

}  // namespace orvel::runtime::ops::bodies
