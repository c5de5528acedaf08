// ShellHost: the native shell services that operations reach — the browser and the default
// applications, the file manager and the preview panel, the save, folder and file dialogs,
// the clipboard, the downloaded-file mark, printing, compose and main windows, the launcher
// badge and the default mail client. The desktop shell implements it; a process without
// windows keeps the default bodies, which answer UNSUPPORTED or succeed without effect.
// Paths are UTF-8 text. Every error is an operation error, returned unchanged.
//
//   auto shell = ctx.service<ShellHost>();
//   ORVEL_TRY_VOID((*shell)->copy_text(text));
//   auto folder = co_await (*shell)->pick_folder();     // none: the user cancelled
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "orvel/contract/types/shell.h"
#include "orvel/kernel/contract_types.h"

namespace orvel::kernel {

using contract::types::runtime::ComposeMode;
using contract::types::runtime::DefaultMailStatus;

template <class T>
using ShellAnswer = asio::awaitable<std::expected<T, ApiError>>;

class ShellHost {
 public:
  virtual ~ShellHost() = default;

  // The slots, in their fixed order.
  virtual std::expected<void, ApiError> open_url(std::string_view url);
  // Opens a file with the default application for its type.
  virtual std::expected<void, ApiError> open_path(std::string_view path);
  // Shows the file selected in the file manager.
  virtual std::expected<void, ApiError> reveal(std::string_view path);
  // Shows the preview panel on the file, or closes it when it already shows.
  virtual std::expected<void, ApiError> quick_look(std::string_view path);
  // The chosen path, or none when the user cancels.
  virtual ShellAnswer<std::optional<std::string>> save_dialog(std::string suggested_name);
  virtual ShellAnswer<std::optional<std::string>> pick_folder();
  // The chosen files; empty when the user chooses nothing.
  virtual ShellAnswer<std::vector<std::string>> pick_files();
  virtual std::expected<void, ApiError> copy_text(std::string_view text);
  // Marks a file as downloaded from the internet.
  virtual std::expected<void, ApiError> set_quarantine(std::string_view path);
  virtual std::expected<void, ApiError> print(ThreadId thread);
  virtual std::expected<void, ApiError> open_compose(contract::ids::DraftId draft);
  virtual std::expected<void, ApiError> dock_compose(contract::ids::DraftId draft,
                                                     ComposeMode mode);
  // Shows and focuses the main window, at the route when one is given.
  virtual std::expected<void, ApiError> focus_main(std::optional<std::string> route);
  // The count on the launcher entry; 0 clears it.
  virtual std::expected<void, ApiError> set_badge(std::uint32_t count);
  virtual std::expected<DefaultMailStatus, ApiError> default_mail_status();
  // Asks the system to make this application the mailto handler; the status afterwards.
  virtual ShellAnswer<DefaultMailStatus> set_default_mail();
};

// UNSUPPORTED "no shell": what a shell without windows answers for what needs one.
[[nodiscard]] ApiError no_shell();

}  // namespace orvel::kernel
