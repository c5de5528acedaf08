// The export checks over any base64 text and file name: no crash; what decodes is at most
// the limit and re-encodes to the same bytes; a passed check names a plain .png file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop_ops.h"
#include "orvel/base/base64.h"
#include "orvel/testing/fuzz_target.h"

namespace fuzz_desktop_export {

ORVEL_FUZZ_TARGET(desktop_export)(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto cut = input.find('\n');
  const std::string_view text = input.substr(0, cut);
  const std::string_view name = cut == std::string_view::npos ? "a.png" : input.substr(cut + 1);
  constexpr std::size_t kLimit = 64;
  if (auto decoded = orvel::desktop::ops::decode_base64(text, kLimit)) {
    if (decoded->size() > kLimit) std::abort();
    // Canonical text (padded, no stray low bits) decodes back to itself.
    const std::string again = orvel::base::base64(*decoded);
    if (orvel::desktop::ops::decode_base64(again, kLimit) != decoded) std::abort();
  }
  orvel::desktop::ops::ExportImageInput in;
  in.png_base64 = std::string(text);
  in.file_name = std::string(name);
  if (auto checked = orvel::desktop::ops::check_export(in)) {
    if (!checked->png.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) std::abort();
    if (checked->file_name.find('/') != std::string::npos || checked->file_name.front() == '.' ||
        !checked->file_name.ends_with(".png"))
      std::abort();
  }
  return 0;
}

}  // namespace fuzz_desktop_export
