// The desktop's handler of mailto: links: read with `xdg-mime query default
// x-scheme-handler/mailto`, changed with `xdg-mime default <entry> x-scheme-handler/mailto`.
// The handler is named by its desktop entry ("orvel.desktop"); this application is the
// handler when that name equals its own entry byte for byte.
//
//   auto status = default_mail::status("org.orvel.desktop.desktop");
//   auto after = default_mail::set_default("org.orvel.desktop.desktop", false);  // then status
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "orvel/kernel/shell_host.h"

namespace orvel::desktop::default_mail {

inline constexpr std::chrono::seconds kChangeLimit{60};

// A program run with its arguments (no shell): exit status and standard output; none when
// it could not start or did not end within `limit` (it is then killed).
struct Ran {
  int status = -1;
  std::string out;
};
[[nodiscard]] std::optional<Ran> run(const std::vector<std::string>& argv,
                                     std::chrono::milliseconds limit);

// The same, telling a program that could not start from one that did not end in time.
enum class RunFailure : std::uint8_t { kNotStarted, kNoEnd };
[[nodiscard]] std::expected<Ran, RunFailure> run_or_why(const std::vector<std::string>& argv,
                                                        std::chrono::milliseconds limit);

// Whether `entry` is an installed desktop entry (applications/ under the XDG data folders).
[[nodiscard]] bool installed(const std::string& entry);

// `is_default` only while the own entry is installed.
[[nodiscard]] kernel::DefaultMailStatus status(const std::string& own_entry);
// PERMISSION_DENIED in background mode (nobody is there to answer); UNSUPPORTED "not
// installed with a desktop entry" when the own entry is not installed.
[[nodiscard]] std::expected<kernel::DefaultMailStatus, kernel::ApiError> set_default(
    const std::string& own_entry, bool background);

}  // namespace orvel::desktop::default_mail
