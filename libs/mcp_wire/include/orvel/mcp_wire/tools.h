// tools.h: the tools/list listing, page after page, as the client follows the server's
// cursors.
//
//   ToolListing listing;
//   do {
//     send(listing.next_request(ids.next()));
//     if (auto more = listing.add_page(answer); !more) fail; else if (!*more) break;
//   } while (true);
//   auto tools = std::move(listing).take();
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orvel/mcp_wire/error.h"
#include "orvel/mcp_wire/jsonrpc.h"

namespace orvel::mcp_wire {

inline constexpr std::string_view kToolsListMethod = "tools/list";

// A server that always hands back a cursor must not keep a listing going until the
// caller's time-out: a listing ends after this many pages.
inline constexpr std::size_t kMaxListPages = 100;

// One tool entry of a listing, as far as the client reads it; every other member (title,
// output schema, annotations, icons, metadata) is dropped.
struct ListedTool {
  std::string name;
  std::string description;  // empty when the server gives none
  AnyValue input_schema;    // a JSON object
  friend bool operator==(const ListedTool&, const ListedTool&) = default;
};

class ToolListing {
 public:
  // The tools/list request for the next page: no params for the first, then {"cursor"}.
  [[nodiscard]] Request next_request(RequestId id) const;

  // Takes the result of the last request; true when another page is to be asked for.
  // Refused: a result that is not an object; "tools" missing or not an array; an entry
  // without a text "name" or an object "inputSchema", or with a "description" that is
  // neither a text nor null; a "nextCursor" neither a text nor null (kInvalidMessage); a
  // cursor that came before, or one more page past kMaxListPages (kEndlessListing).
  [[nodiscard]] std::expected<bool, WireError> add_page(const AnyValue& result);

  // The tools of all pages in the server's order.
  [[nodiscard]] std::vector<ListedTool> take() && { return std::move(tools_); }

 private:
  std::vector<ListedTool> tools_;
  std::optional<std::string> cursor_;
  std::set<std::string> seen_cursors_;
  std::size_t pages_ = 0;
};

}  // namespace orvel::mcp_wire
