// Online-meeting links in free text: the first link of a known meeting service, the
// service's name, and whether a link is safe to hand to the system to open. Only https
// links count.
//
//   auto found = conference::find("Join: https://meet.google.com/abc-defg-hij.");
//   // {"https://meet.google.com/abc-defg-hij", "Google Meet"}
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvel::core::conference {

// The first openable https link of a known meeting service in the text (as written, without
// trailing punctuation) and the service's name.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> find(std::string_view text);

// The meeting service of a link, by its host and path.
[[nodiscard]] std::optional<std::string> provider_of(std::string_view link);

// Whether the link is an https link of at most 2048 bytes without white space, control
// characters or any of " < > \ `.
[[nodiscard]] bool is_openable(std::string_view link);

}  // namespace orvel::core::conference
