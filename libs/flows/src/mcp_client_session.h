// The MCP client's session over one transport: the initialize exchange, tools/list page
// after page and tools/call, one request at a time. A transport is a Channel: it carries one
// request to its answer (answering what the server asks in between) and closes. A request
// arrives as its written text, so that a large one is never held twice.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "orvel/flows/mcp_client.h"
#include "orvel/mcp_wire/jsonrpc.h"
#include "orvel/mcp_wire/streamed.h"

namespace orvel::flows::mcp_client {

// The answer did not come: not sent, connection closed, a message past the size bound.
struct Lost {};

class Channel {
 public:
  virtual ~Channel() = default;
  // `text` is the request's message text under `id`, without the stdio line feed; a
  // transport that can sends it a part at a time.
  [[nodiscard]] virtual asio::awaitable<std::expected<mcp_wire::Response, Lost>> request(
      mcp_wire::RequestId id, mcp_wire::StreamedJson text) = 0;
  [[nodiscard]] virtual asio::awaitable<bool> notify(mcp_wire::Notification notification) = 0;
  // The revision the initialize exchange settled on: how the server's texts are read, and
  // for transports that send it along, what they send.
  void negotiated(const std::string& protocol_version) { version_ = protocol_version; }
  // Ends the connection; cannot fail.
  virtual asio::awaitable<void> close() = 0;

 protected:
  const std::optional<std::string>& version() const { return version_; }
  bool batches() const;

 private:
  std::optional<std::string> version_;
};

// What one text from the server holds for the request awaited under `awaited`: its answer
// when the text carries it, and the text to send back for the server's own requests in it.
// The text is one message or, under a revision that carries batches, a batch, whose
// requests are answered together in one batch. What is no message is passed over.
struct Incoming {
  std::optional<mcp_wire::Response> answer;
  std::optional<std::string> reply;
};
[[nodiscard]] Incoming take_incoming(const mcp_wire::RequestId& awaited, std::string_view text,
                                     bool batches);

class ProtocolSession final : public McpSession {
 public:
  // Runs the initialize exchange; any failure is "mcp server unavailable".
  [[nodiscard]] static asio::awaitable<Result<std::unique_ptr<McpSession>>> open(
      std::unique_ptr<Channel> channel);

  asio::awaitable<Result<std::vector<RemoteTool>>> list_tools() override;
  asio::awaitable<ToolCallResult> call(std::string name, mcp_wire::StreamedJson arguments) override;
  asio::awaitable<void> close() override;

 private:
  explicit ProtocolSession(std::unique_ptr<Channel> channel) : channel_(std::move(channel)) {}
  // The answer to the request written under `id`; a request abandoned midway stays pending
  // for close().
  asio::awaitable<std::expected<mcp_wire::Response, Lost>> exchange(mcp_wire::RequestId id,
                                                                    mcp_wire::StreamedJson text);
  asio::awaitable<std::expected<mcp_wire::Response, Lost>> exchange(
      const mcp_wire::Request& request) {
    return exchange(request.id, mcp_wire::StreamedJson::written(mcp_wire::write_message(request)));
  }
  mcp_wire::RequestId next_id() { return mcp_wire::RequestId{++last_id_}; }

  std::unique_ptr<Channel> channel_;
  std::int64_t last_id_ = 0;
  std::optional<mcp_wire::RequestId> pending_;
  bool closed_ = false;
};

// The stdio transport: the child process with its pipes, in its own process group.
[[nodiscard]] asio::awaitable<Result<std::unique_ptr<Channel>>> open_stdio(const McpStdio& stdio);
// The streamable HTTP transport over net's API client.
[[nodiscard]] asio::awaitable<Result<std::unique_ptr<Channel>>> open_http(
    const McpHttp& http, std::optional<base::Secret> bearer, const std::string& ca_file);

}  // namespace orvel::flows::mcp_client
