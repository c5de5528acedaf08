// The system's clock and region behind the front end's "Automatic" time and date formats:
// read from the LC_TIME locale (its time and date patterns turned into pattern letters)
// and the desktop's clock-format setting, then reduced to three plain answers.
//
//   auto formats = system_formats::resolve({.time_pattern = "HH:mm", .locale = "en_GB"});
//   formats.hour24;   // true; region "GB"
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orvel/contract/types/shell.h"

namespace orvel::runtime {
class Runtime;
}

namespace orvel::desktop::system_formats {

using contract::types::runtime::SystemFormats;

struct Prefs {
  std::optional<std::string> time_pattern;  // pattern letters ("HH:mm", "h:mm a")
  std::optional<std::string> locale;        // "en_GB", "de-AT", "en_US@rg=dezzzz"
  std::optional<std::string> date_pattern;  // "dd.MM.y", "M/d/yy"
  bool force24 = false;
  bool force12 = false;
};

[[nodiscard]] SystemFormats resolve(const Prefs& prefs);

// A strftime format ("%H:%M:%S", "%m/%d/%Y") as pattern letters ("HH:mm:ss", "MM/dd/y").
[[nodiscard]] std::string pattern_of(std::string_view strftime_format);

// The locale that formats times: LC_ALL, else LC_TIME, else LANG (none when unset, "C" or
// "POSIX").
[[nodiscard]] std::optional<std::string> time_locale();

// The preferences of this session: the time locale's patterns and the clock-format key of
// org.gnome.desktop.interface when that schema is installed.
[[nodiscard]] Prefs read();
[[nodiscard]] SystemFormats current();

// Tells the runtime's compose service the clock of `prefs`: the forced setting (0 none,
// 1 24-hour, 2 12-hour) and the locale's own hour cycle.
void tell_compose(const runtime::Runtime& runtime, const Prefs& prefs);

}  // namespace orvel::desktop::system_formats
