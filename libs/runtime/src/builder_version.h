#pragma once
// The parts of the build's version text that only the build knows.
#include <string>
#include <string_view>

namespace orvel::runtime {

// The first 12 hexadecimal digits of the source revision, "000000000000" outside a checkout.
[[nodiscard]] std::string_view source_revision();
// The edition word the build was configured with.
[[nodiscard]] std::string_view build_edition();
// "<edition> <version> <revision>", the application version being the shell configuration's.
[[nodiscard]] std::string version_text();

}  // namespace orvel::runtime
