// Fuzz target: the reader of one JSON-RPC message, with any line a server could send, and
// what a client does with what it reads (routing, the initialize answer, listing pages,
// tool call answers). What is read must be written back as one line that reads as the
// same message.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "orvel/mcp_wire/exchange.h"
#include "orvel/mcp_wire/initialize.h"
#include "orvel/mcp_wire/jsonrpc.h"
#include "orvel/mcp_wire/tools.h"
#include "orvel/testing/fuzz_target.h"

namespace fuzz_mcp_wire_message {

namespace mw = orvel::mcp_wire;

ORVEL_FUZZ_TARGET(mcp_wire_message)(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto message = mw::read_message(bytes);
  if (!message) return 0;
  const auto written = mw::write_message(*message);
  if (written.find('\n') != std::string::npos) __builtin_trap();
  const auto again = mw::read_message(written);
  if (!again || !(*again == *message)) __builtin_trap();

  if (const auto* answer = std::get_if<mw::Response>(&*message)) {
    (void)mw::accept_initialize(mw::RequestId{std::int64_t{1}}, *answer);
    const auto call = mw::read_call_answer(*answer);
    if (call.outcome_unknown && !call.is_error) __builtin_trap();
    if (const auto* result = std::get_if<mw::AnyValue>(&answer->answer)) {
      mw::ToolListing listing;
      if (auto more = listing.add_page(*result); more && *more) {
        (void)mw::write_message(listing.next_request(2));
      }
    }
  }
  const auto routed = mw::route_incoming(mw::RequestId{std::int64_t{1}}, std::move(*message));
  if (routed.kind == mw::Routed::Kind::kReply) {
    if (!routed.reply || !mw::read_message(mw::write_message(*routed.reply))) __builtin_trap();
  }
  return 0;
}

}  // namespace fuzz_mcp_wire_message
