/*
 * Drives one MCP session from connecting to closing, over whichever channel the transport calls
 * for. The connector validates the transport, opens its channel and runs the initialize exchange,
 * which must succeed before a session is handed out. Later requests go through exchange(), which
 * records the id in flight so that close() can cancel it. Channels pass each text they receive to
 * take_incoming(), which separates the awaited answer from replies owed to the server.
 */
#include "mcp_client_session.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "orvel/mcp_wire/exchange.h"
#include "orvel/mcp_wire/initialize.h"

namespace orvel::flows::mcp_client {

namespace mw = mcp_wire;

// False until a revision is negotiated, so the initialize answer is always read as a single
// message.
bool Channel::batches() const { return version_ && mw::carries_batches(*version_); }

Incoming take_incoming(const mw::RequestId& awaited, std::string_view text, bool batches) {
  Incoming out;
  std::vector<mw::Response> replies;
  const auto route = [&](std::string_view element) {
    auto message = mw::read_message(element);
    if (!message) return;  // a stray print, or an element that is no message
    auto routed = mw::route_incoming(awaited, std::move(*message));
    // The first answer wins; a second one for the same id in a batch is dropped.
    if (routed.kind == mw::Routed::Kind::kAnswer && !out.answer) {
      out.answer = std::move(routed.answer);
    } else if (routed.kind == mw::Routed::Kind::kReply) {
      replies.push_back(std::move(*routed.reply));
    }
  };
  std::optional<std::vector<std::string_view>> batch;
  if (batches) {
    if (auto elements = mw::batch_elements(text)) batch = std::move(*elements);
  }
  // Also reached when batches are allowed but the text does not split into elements: it is then
  // read as one message.
  if (!batch) {
    route(text);
    if (!replies.empty()) out.reply = mw::write_message(std::move(replies.front()));
    return out;
  }
  for (const auto element : *batch) route(element);
  if (!replies.empty()) {
    std::string reply = "[";
    for (auto& r : replies) {
      // A size of 1 means only the bracket is there, so no comma yet: replies a and b grow "[" to
      // "[a", "[a,b" and finally "[a,b]".
      if (reply.size() > 1) reply += ',';
      reply += mw::write_message(std::move(r));
    }
    out.reply = std::move(reply) + "]";
  }
  return out;
}

asio::awaitable<Result<std::unique_ptr<McpSession>>> ProtocolSession::open(
    std::unique_ptr<Channel> channel) {
  std::unique_ptr<ProtocolSession> session(new ProtocolSession(std::move(channel)));
  const auto id = session->next_id();
  auto answer = co_await session->exchange(mw::initialize_request(id));
  bool ok = false;
  if (answer) {
    if (auto negotiated = mw::accept_initialize(id, *answer)) {
      // Set before the notification goes out, because the HTTP channel sends the revision as a
      // header from then on.
      session->channel_->negotiated(negotiated->protocol_version);
      ok = co_await session->channel_->notify(mw::initialized_notification());
    }
  }
  if (!ok) {
    co_await session->close();
    co_return std::unexpected(unavailable());
  }
  co_return std::unique_ptr<McpSession>(std::move(session));
}

asio::awaitable<std::expected<mw::Response, Lost>> ProtocolSession::exchange(
    mw::RequestId id, mw::StreamedJson text) {
  if (closed_) co_return std::unexpected(Lost{});
  // Recorded before the wait, since a coroutine dropped during it never reaches the next line. A
  // lost answer leaves the id set too; only an answer, even an error one, clears it.
  pending_ = id;
  auto answer = co_await channel_->request(std::move(id), std::move(text));
  if (answer) pending_.reset();
  co_return answer;
}

// Each page is a new request with its own id. A lost or error answer on a later page discards the
// pages already gathered, so the caller gets the full list or an error.
asio::awaitable<Result<std::vector<RemoteTool>>> ProtocolSession::list_tools() {
  mw::ToolListing listing;
  while (true) {
    auto answer = co_await exchange(listing.next_request(next_id()));
    if (!answer || answer->is_error()) co_return std::unexpected(unavailable());
    // The error case is ruled out above, as std::get throws when the variant holds another
    // alternative.
    auto more = listing.add_page(std::get<contract::AnyValue>(answer->answer));
    if (!more) co_return std::unexpected(unavailable());
    if (!*more) break;
  }
  co_return std::move(listing).take();
}

asio::awaitable<ToolCallResult> ProtocolSession::call(std::string name,
                                                      mw::StreamedJson arguments) {
  // The arguments go into the request's text and nowhere else.
  const auto id = next_id();
  // The same id goes into the written text and to the channel, which matches the answer by it.
  auto answer = co_await exchange(id, mw::tools_call_text(id, name, std::move(arguments)));
  if (!answer) co_return ToolCallResult::lost();
  co_return mw::read_call_answer(*answer);
}

asio::awaitable<void> ProtocolSession::close() {
  if (closed_) co_return;
  // Set before the first wait, so a second close() returns at once and a new exchange() is refused
  // as lost.
  closed_ = true;
  // A request given up on (its wait timed out) is called off, so the server can stop it.
  if (pending_) {
    const auto id = *std::exchange(pending_, std::nullopt);
    (void)co_await channel_->notify(mw::cancelled_notification(id, "request timed out"));
  }
  co_await channel_->close();
}

asio::awaitable<Result<std::unique_ptr<McpSession>>> ProtocolConnector::connect(
    const McpTransport& transport, std::optional<base::Secret> bearer) {
  // The bearer goes out of scope, wiped, on every path below.
  std::optional<base::Secret> held = std::move(bearer);
  if (auto valid = validate_transport(transport); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  // A starting value only; both branches below replace it.
  Result<std::unique_ptr<Channel>> channel = std::unexpected(unavailable());
  if (const auto* stdio = std::get_if<McpStdio>(&transport)) {
    // A child process is given no bearer, so it is dropped before the child starts.
    held.reset();
    channel = co_await open_stdio(*stdio);
  } else {
    channel = co_await open_http(std::get<McpHttp>(transport), std::move(held), options_.ca_file);
  }
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  co_return co_await ProtocolSession::open(std::move(*channel));
}

}  // namespace orvel::flows::mcp_client
