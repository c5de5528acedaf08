// template_path.h: where a document's attached template lives, asked by the inspections of
// every document format that can name one.
#pragma once

#include <string_view>

namespace orvel::mail::package {

// Whether an attached-template location names a local file (not a network place).
[[nodiscard]] bool is_local_template_path(std::string_view location);

}  // namespace orvel::mail::package
