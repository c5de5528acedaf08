// The default bodies of ShellHost: what a process without a desktop answers.
#include "orvel/kernel/shell_host.h"

#include "refusal.h"

namespace orvel::kernel {
namespace {

// Already wrapped as unexpected, so it converts to whatever expected type the caller returns,
// through return or co_return alike.
std::unexpected<ApiError> unsupported(const char* message) {
  return std::unexpected(detail::refusal(ErrorCode::kUnsupported, message));
}

}  // namespace

// Stands outside the anonymous namespace, so it has external linkage, and gives the bare error for
// callers to wrap. It shares kUnsupported with unsupported(); only the message differs.
ApiError no_shell() { return detail::refusal(ErrorCode::kUnsupported, "no shell"); }

std::expected<void, ApiError> ShellHost::open_url(std::string_view) {
  return std::unexpected(no_shell());
}
std::expected<void, ApiError> ShellHost::open_path(std::string_view) {
  return std::unexpected(no_shell());
}
std::expected<void, ApiError> ShellHost::reveal(std::string_view) {
  return std::unexpected(no_shell());
}
std::expected<void, ApiError> ShellHost::quick_look(std::string_view) {
  return unsupported("ShellHost::quick_look not implemented");
}
// The co_return makes this body a coroutine, so the refusal is delivered through the ShellAnswer
// rather than returned directly.
ShellAnswer<std::optional<std::string>> ShellHost::save_dialog(std::string) {
  co_return std::unexpected(no_shell());
}
ShellAnswer<std::optional<std::string>> ShellHost::pick_folder() {
  co_return std::unexpected(no_shell());
}
ShellAnswer<std::vector<std::string>> ShellHost::pick_files() {
  co_return std::unexpected(no_shell());
}
// Reports success although nothing is copied, so a caller cannot learn from the result that there
// is no clipboard.
std::expected<void, ApiError> ShellHost::copy_text(std::string_view) { return {}; }
std::expected<void, ApiError> ShellHost::set_quarantine(std::string_view) { return {}; }
std::expected<void, ApiError> ShellHost::print(ThreadId) { return std::unexpected(no_shell()); }
std::expected<void, ApiError> ShellHost::open_compose(contract::ids::DraftId) {
  return std::unexpected(no_shell());
}
std::expected<void, ApiError> ShellHost::dock_compose(contract::ids::DraftId, ComposeMode) {
  return std::unexpected(no_shell());
}
// Like set_badge below, an accepted request with no effect: a caller that passes errors on is not
// stopped by a missing desktop.
std::expected<void, ApiError> ShellHost::focus_main(std::optional<std::string>) { return {}; }
std::expected<void, ApiError> ShellHost::set_badge(std::uint32_t) { return {}; }
std::expected<DefaultMailStatus, ApiError> ShellHost::default_mail_status() {
  return unsupported("ShellHost::default_mail_status not implemented");
}
ShellAnswer<DefaultMailStatus> ShellHost::set_default_mail() {
  co_return unsupported("ShellHost::set_default_mail not implemented");
}

}  // namespace orvel::kernel
