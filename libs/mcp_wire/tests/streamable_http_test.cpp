// Which answers of a streamable HTTP server are event streams: the media type alone decides,
// whatever its case, blanks and parameters.
#include "orvel/mcp_wire/streamable_http.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace orvel::mcp_wire::http {
namespace {

TEST(StreamableHttp, TheMediaTypeNamesAnEventStream) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"text/event-stream", true},
      {"Text/Event-Stream; charset=utf-8", true},
      {" text/event-stream ;x=1", true},
      {"application/json", false},
      {"text/event-streams", false},
      {"text/event", false},
      {"", false},
      {"application/json; profile=text/event-stream", false},
  };
  for (const auto& [type, events] : cases) EXPECT_EQ(is_event_stream(type), events) << type;
}

}  // namespace
}  // namespace orvel::mcp_wire::http
