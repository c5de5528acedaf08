/*
 * Chooses Russian or not for the native texts from an exact setting or, failing that, the
 * environment, which is read again on each undecided call.
 */
#include "language.h"

#include <cstdlib>

namespace orvel::desktop::language {

bool russian_tag(std::string_view tag) {
  // The length test must come first: it keeps both index reads in range for an empty or one-letter
  // tag.
  return tag.size() >= 2 && (tag[0] == 'r' || tag[0] == 'R') && (tag[1] == 'u' || tag[1] == 'U');
}

std::optional<std::string> preferred_tag() {
  if (const char* list = std::getenv("LANGUAGE"); list && *list) {
    // Empty pieces name no language (gettext skips them), so ":ru" prefers Russian.
    std::string_view rest(list);
    // A list of colons alone, such as "::", is used up here and falls through to the locale
    // variables.
    while (!rest.empty()) {
      const std::size_t end = rest.find(':');
      const std::string_view entry = rest.substr(0, end);
      if (!entry.empty()) return std::string(entry);
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    // Empty counts as unset: LC_ALL="" with LANG=ru_RU.UTF-8 yields the latter.
    if (const char* value = std::getenv(name); value && *value) return std::string(value);
  }
  return std::nullopt;
}

bool prefers_russian() {
  const auto tag = preferred_tag();
  return tag && russian_tag(*tag);
}

bool decide(const std::optional<std::string>& setting) {
  // An empty optional equals neither string, and case matters, so "RU" also falls to the system's
  // preference.
  if (setting == "ru") return true;
  if (setting == "en") return false;
  return prefers_russian();
}

}  // namespace orvel::desktop::language
