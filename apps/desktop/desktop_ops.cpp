// The desktop's five operations: checks first, then one call to the native side.
#include "desktop_ops.h"

#include <nlohmann/json.hpp>

#include <array>
#include <utility>

#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/contract/wire.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/runtime/ops.h"

namespace orvel::desktop::ops {
namespace {

namespace rt = contract::types::runtime;
using kernel::ApiError;
using kernel::ErrorCode;
using kernel::frame::Call;
using kernel::frame::NoService;

constexpr std::string_view kOpsLog = "orvel_desktop::ops";
// The eight bytes a PNG file starts with. check_export compares no more than these, so the image
// structure behind them is not examined here.
constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);

std::unexpected<ApiError> invalid(std::string message) {
  return std::unexpected(ApiError(ErrorCode::kValidationFailed, std::move(message)));
}

// 0-63 for the standard alphabet, -1 for anything else.
constexpr std::array<std::int8_t, 256> kSextets = [] {
  std::array<std::int8_t, 256> table{};
  // Filling with -1 first means that whatever is not set below, such as "-", "_", "=" or a byte
  // above 127, reads as invalid. With 256 entries, an unsigned char index cannot leave the table.
  for (auto& v : table) v = -1;
  for (int i = 0; i < 26; ++i) {
    table['A' + i] = static_cast<std::int8_t>(i);
    table['a' + i] = static_cast<std::int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) table['0' + i] = static_cast<std::int8_t>(52 + i);
  table['+'] = 62;
  table['/'] = 63;
  return table;
}();

std::string_view action_word(ImageExportAction action) {
  switch (action) {
    case ImageExportAction::kCopy:
      return "copy";
    case ImageExportAction::kSave:
      return "save";
    case ImageExportAction::kShare:
      return "share";
  }
  return "copy";
}

// The specification comes from the runtime's own table, so only the name and the handler are given
// here. A name missing there is a wiring mistake that surfaces at registration, before a call can
// reach it.
kernel::OpSpec spec_for(std::string_view name) {
  const runtime::ops::OpRow* row = runtime::ops::find_row(name);
  if (!row) kernel::frame::detail::wiring_error(name, "not in the runtime's operation table");
  return runtime::ops::spec_of(*row);
}

// A member rather than a lambda: the coroutine's state stays in the registry's handler.
struct ExportBody {
  // Shared ownership keeps the windows alive as long as the registered handler.
  std::shared_ptr<NativeWindows> windows;

  asio::awaitable<kernel::ApiResult<rt::ExportImageOutput>> operator()(
      Call<NoService>, rt::ExportImageInput in) const {
    ORVEL_CO_TRY(auto request, check_export(in));
    // Action and size are noted before the request is moved into the export, because the log line
    // after the wait can no longer read them from it.
    const ImageExportAction action = request.action;
    const std::size_t bytes = request.png.size();
    auto exporting = windows->export_image(std::move(request));
    ORVEL_CO_TRY(const bool done, co_await std::move(exporting));
    log::info(kOpsLog, "image exported",
              {{"action", action_word(action)}, {"bytes", bytes}, {"done", done}});
    // A false result is still a successful answer; errors leave earlier through the two try steps.
    co_return rt::ExportImageOutput{done};
  }
};

}  // namespace

// Padding is optional and stripped first, so "TWE=" and "TWE" decode alike. More than two "="
// fail, as does a single leftover character, whose 6 bits cannot fill a byte.
std::optional<std::string> decode_base64(std::string_view text, std::size_t limit) {
  std::size_t padding = 0;
  while (!text.empty() && text.back() == '=') {
    text.remove_suffix(1);
    ++padding;
  }
  const std::size_t groups = text.size() / 4;
  const std::size_t rest = text.size() % 4;
  if (padding > 2 || rest == 1) return std::nullopt;
  // The exact length is known before any work: a text that is too large is never decoded.
  const std::size_t size = groups * 3 + (rest == 0 ? 0 : rest - 1);
  if (size > limit) return std::nullopt;
  std::string out(size, '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // Whole groups four characters at a time; any character outside the alphabet makes the
  // OR of the four negative.
  for (std::size_t g = 0; g < groups; ++g, in += 4, o += 3) {
    const std::int32_t a = kSextets[in[0]];
    const std::int32_t b = kSextets[in[1]];
    const std::int32_t c = kSextets[in[2]];
    const std::int32_t d = kSextets[in[3]];
    if ((a | b | c | d) < 0) return std::nullopt;
    // Four 6-bit values form 24 bits, cut into three bytes. "TWFu" reads as 19, 22, 5, 46, which
    // makes 0x4D616E, the text "Man".
    const auto v = static_cast<std::uint32_t>((a << 18) | (b << 12) | (c << 6) | d);
    o[0] = static_cast<unsigned char>(v >> 16);
    o[1] = static_cast<unsigned char>(v >> 8);
    o[2] = static_cast<unsigned char>(v);
  }
  if (rest > 0) {
    // Two or three characters: one or two bytes; the low bits left over are ignored.
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < rest; ++i) {
      const std::int32_t x = kSextets[in[i]];
      if (x < 0) return std::nullopt;
      v = (v << 6) | static_cast<std::uint32_t>(x);
    }
    // Moves the bits up to where a full group would have them, so the same byte cuts apply. "TWE"
    // reads as 19, 22, 4 and is shifted by 6 to 0x4D6100, giving "Ma"; with two characters the
    // shift is 12.
    v <<= 6 * (4 - rest);
    o[0] = static_cast<unsigned char>(v >> 16);
    if (rest == 3) o[1] = static_cast<unsigned char>(v >> 8);
  }
  return out;
}

std::expected<void, ApiError> check_enabled(const SetMenuEnabledInput& in) {
  // The count is checked before the loop, so an oversized map is turned away without walking it.
  if (in.enabled.size() > kMaxMenuEntries) return invalid("too many menu items");
  for (const auto& [id, on] : in.enabled) {
    if (id.empty() || id.size() > kMaxIdBytes) return invalid("menu item id too long");
  }
  return {};
}

std::expected<void, ApiError> check_accelerators(const SetAcceleratorsInput& in) {
  if (in.accelerators.size() > kMaxMenuEntries) return invalid("too many accelerators");
  for (const auto& [id, accelerator] : in.accelerators) {
    // An entry without an accelerator passes, and so does an empty one; only the id must not be
    // empty. Lengths are in bytes.
    if (id.empty() || id.size() > kMaxIdBytes || (accelerator && accelerator->size() > kMaxIdBytes))
      return invalid("accelerator entry too long");
  }
  return {};
}

bool image_file_name_ok(std::string_view name) {
  // The shortest name allowed is one character plus the extension, as in "a.png". The limit of 128
  // counts bytes, not characters, and the extension must be in lower case.
  if (name.size() < 5 || name.size() > 128 || !name.ends_with(".png") || name.front() == '.')
    return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c == '/' || c == ':' || c == '\\' || c < 0x20 || c == 0x7f) return false;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return false;
    }
  }
  return true;
}

std::expected<Export, ApiError> check_export(const ExportImageInput& in) {
  // The limit is handed to the decoder, so an oversized image fails before memory for it is
  // allocated. The signature can only be tested on the decoded bytes, hence the order.
  auto png = decode_base64(in.png_base64, kMaxImageBytes);
  if (!png) return invalid("image is not base64 or too large");
  if (!png->starts_with(kPngSignature)) return invalid("image is not a PNG");
  if (!image_file_name_ok(in.file_name)) return invalid("bad image file name");
  if (in.text && in.text->size() > kMaxShareText) return invalid("share text too long");
  return Export{in.action, std::move(*png), in.file_name, in.text};
}

// Each name is registered only if the registry does not have it yet, so handlers put there earlier
// stay in force and a second call changes nothing. The handlers copy the shared pointer and the
// formats function, and so do not depend on this call's arguments.
void register_ops(kernel::Registry& registry, std::shared_ptr<NativeWindows> windows,
                  std::function<SystemFormats()> formats) {
  using contract::wire::Empty;
  if (!registry.contains("window.closeCompose")) {
    kernel::frame::add(
        registry, spec_for("window.closeCompose"),
        [windows](const Call<NoService>& call,
                  rt::CloseComposeInput in) -> kernel::ApiResult<Empty> {
          // The calling window is passed along with the draft id in its text form; a refusal from
          // the native side becomes the answer of the operation.
          ORVEL_TRY_VOID(windows->close_compose(call.caller.window, in.draft_id.to_string()));
          return Empty{};
        });
  }
  if (!registry.contains("menu.setEnabled")) {
    kernel::frame::add(
        registry, spec_for("menu.setEnabled"),
        [windows](const Call<NoService>&, rt::SetMenuEnabledInput in) -> kernel::ApiResult<Empty> {
          // The whole map is checked before the native menu is touched, so one bad id means that
          // no entry is applied.
          ORVEL_TRY_VOID(check_enabled(in));
          const std::size_t changed = windows->set_enabled(in.enabled);
          log::debug(kOpsLog, "native menu enabled state applied",
                     {{"entries", in.enabled.size()}, {"changed", changed}});
          return Empty{};
        });
  }
  if (!registry.contains("shell.exportImage")) {
    kernel::frame::add(registry, spec_for("shell.exportImage"), ExportBody{windows});
  }
  if (!registry.contains("menu.setAccelerators")) {
    kernel::frame::add(
        registry, spec_for("menu.setAccelerators"),
        [windows](const Call<NoService>&, rt::SetAcceleratorsInput in) -> kernel::ApiResult<Empty> {
          ORVEL_TRY_VOID(check_accelerators(in));
          const std::size_t changed = windows->set_accelerators(in.accelerators);
          log::debug(kOpsLog, "native accelerators applied",
                     {{"entries", in.accelerators.size()}, {"changed", changed}});
          return Empty{};
        });
  }
  if (!registry.contains("shell.systemFormats")) {
    kernel::frame::add(
        registry, spec_for("shell.systemFormats"),
        [formats](const Call<NoService>&, Empty) -> kernel::ApiResult<SystemFormats> {
          // Without a formats source the operation still succeeds, with default values.
          return formats ? formats() : SystemFormats{};
        });
  }
}

}  // namespace orvel::desktop::ops
