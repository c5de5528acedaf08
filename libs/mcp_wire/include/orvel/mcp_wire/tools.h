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
#include <string_view>
#include <vector>

#include "orvel/mcp_wire/error.h"
#include "orvel/mcp_wire/jsonrpc.h"

namespace orvel::mcp_wire {

inline constexpr std::string_view kToolsListMethod = "tools/list";
inline constexpr std::string_view kToolsCallMethod = "tools/call";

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

// The result of one tool call.
struct ToolCallResult {
  // The request may or may not have reached the server and been carried out: it was sent
  // or about to be sent and no usable answer came back. Such a call is never repeated.
  bool outcome_unknown = false;
  bool is_error = false;  // the tool reported an error, or the call failed
  AnyValue content;       // what the tool returned; null when the call failed

  // A call whose answer was lost: not sent, connection closed, cancelled, timed out.
  static ToolCallResult lost() {
    return {.outcome_unknown = true, .is_error = true, .content = {}};
  }
  friend bool operator==(const ToolCallResult&, const ToolCallResult&) = default;
};

// The tools/call request: {"name", "arguments"} with the arguments exactly as given.
[[nodiscard]] Request tools_call_request(RequestId id, std::string_view name,
                                         const AnyValue& arguments);

// The answer to a tools/call request as the caller keeps it. A result: "isError" (false when
// absent) and the "structuredContent" when present, else the "content" array (null when
// there is none). An error answer: is_error with null content, the outcome known. A result
// that is not an object, or an "isError" that is not a boolean, is an answer of an
// unexpected kind: lost().
[[nodiscard]] ToolCallResult read_call_answer(const Response& answer);

}  // namespace orvel::mcp_wire
