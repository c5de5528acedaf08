// The five operations the desktop serves itself (native menu state and accelerators, image
// export, the system formats, closing a compose window), their input checks, and the
// native side they call. Registered ahead of the runtime's own, which then stay out.
//
//   ops::register_ops(registry, windows);      // before runtime::wiring::register_all
//   auto png = ops::decode_base64(text, ops::kMaxImageBytes);
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "orvel/contract/types/shell.h"
#include "orvel/kernel/contract_types.h"

namespace orvel::kernel {
class Registry;
}

namespace orvel::desktop::ops {

using contract::types::runtime::ExportImageInput;
using contract::types::runtime::ImageExportAction;
using contract::types::runtime::SetAcceleratorsInput;
using contract::types::runtime::SetMenuEnabledInput;
using contract::types::runtime::SystemFormats;

inline constexpr std::size_t kMaxImageBytes = 33'554'432;
// The largest bridge call body read: no operation's input is larger than an image export's
// PNG in base64 (44.7 MB for kMaxImageBytes) with 1 MiB for the rest of the call.
inline constexpr std::size_t kMaxCallBytes = (kMaxImageBytes + 2) / 3 * 4 + (1U << 20);
inline constexpr std::size_t kMaxMenuEntries = 512;
inline constexpr std::size_t kMaxIdBytes = 64;
inline constexpr std::size_t kMaxShareText = 512;

// An export request after its checks.
struct Export {
  ImageExportAction action = ImageExportAction::kCopy;
  std::string png;  // starts with the PNG signature
  std::string file_name;
  std::optional<std::string> text;
};

// Standard base64, "=" padding optional (at most two); none when not base64 or when it
// decodes to more than `limit` bytes.
[[nodiscard]] std::optional<std::string> decode_base64(std::string_view text, std::size_t limit);

[[nodiscard]] std::expected<void, kernel::ApiError> check_enabled(const SetMenuEnabledInput& in);
[[nodiscard]] std::expected<void, kernel::ApiError> check_accelerators(
    const SetAcceleratorsInput& in);
// Whether a file name may be saved or shared as given.
[[nodiscard]] bool image_file_name_ok(std::string_view name);
[[nodiscard]] std::expected<Export, kernel::ApiError> check_export(const ExportImageInput& in);

// The native side of the operations; the shell implements it.
class NativeWindows {
 public:
  virtual ~NativeWindows() = default;
  // The caller's window label (none for a caller without one) and the draft.
  virtual std::expected<void, kernel::ApiError> close_compose(std::optional<std::string> label,
                                                              std::string draft_id) = 0;
  // How many menu items changed.
  virtual std::size_t set_accelerators(
      const std::map<std::string, std::optional<std::string>>& accelerators) = 0;
  virtual std::size_t set_enabled(const std::map<std::string, bool>& enabled) = 0;
  // Done: the image was copied, saved or handed on; false: the user cancelled.
  virtual asio::awaitable<std::expected<bool, kernel::ApiError>> export_image(Export request) = 0;
};

// "window.closeCompose", "menu.setEnabled", "shell.exportImage", "menu.setAccelerators"
// over `windows`, then "shell.systemFormats" over `formats`; each only while its name is free.
void register_ops(kernel::Registry& registry, std::shared_ptr<NativeWindows> windows,
                  std::function<SystemFormats()> formats);

}  // namespace orvel::desktop::ops
