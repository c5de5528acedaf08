#pragma once
// The shell's base configuration document (data/shell.json), compiled in verbatim when the
// application is built, and the application version it names.
#include <string>
#include <string_view>

namespace orvel::runtime {

// The document's JSON text, byte for byte as the file holds it.
[[nodiscard]] std::string_view shell_configuration();
// Its "version" text: the version this build reports to the user and to the updater.
[[nodiscard]] std::string app_version();

}  // namespace orvel::runtime
