/*
 * Tells whether a Content-Type value names an event stream, whatever its letter case or
 * parameters.
 */
#include "orvel/mcp_wire/streamable_http.h"

#include "orvel/base/ascii.h"

namespace orvel::mcp_wire::http {

bool is_event_stream(std::string_view content_type) {
  // With no ';' this is npos, and substr keeps the whole value.
  const auto end = content_type.find(';');
  return base::ascii_iequals(base::ascii_trim_blanks(content_type.substr(0, end)),
                             "text/event-stream");
}

}  // namespace orvel::mcp_wire::http
