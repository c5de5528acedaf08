#include "orvel/mcp_wire/streamable_http.h"

#include <cctype>

namespace orvel::mcp_wire::http {

bool is_event_stream(std::string_view content_type) {
  const auto end = content_type.find(';');
  auto media = content_type.substr(0, end);
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  constexpr std::string_view kEvents = "text/event-stream";
  if (media.size() != kEvents.size()) return false;
  for (std::size_t i = 0; i < media.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(media[i])) != kEvents[i]) return false;
  }
  return true;
}

}  // namespace orvel::mcp_wire::http
