// The language of the native chrome (window and menu titles, notification texts): the
// user's "ui.language" setting ("ru", "en"), else the system's preference, read from
// LANGUAGE's first named entry, else LC_ALL, LC_MESSAGES, LANG.
//
//   bool ru = language::decide(setting);        // setting: the "ui.language" text, if any
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvel::desktop::language {

// Whether a language tag names Russian: it begins with "ru" in either case.
[[nodiscard]] bool russian_tag(std::string_view tag);
// The first preferred language of the session; none when nothing is set.
[[nodiscard]] std::optional<std::string> preferred_tag();
[[nodiscard]] bool prefers_russian();
// "ru": true; "en": false; anything else or nothing: the system's preference.
[[nodiscard]] bool decide(const std::optional<std::string>& setting);

}  // namespace orvel::desktop::language
