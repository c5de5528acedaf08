// The streamable HTTP transport: every message the client sends is one POST to the server's
// URL; a request is answered by a JSON body or by a stream of server-sent events that ends
// with the answer (the server's own requests and notifications may come first). The session
// id the server hands out at initialize and the settled revision go along on every later
// message; closing deletes the session.
#include <utility>

#include "mcp_client_session.h"
#include "orvel/base/secret.h"
#include "orvel/mcp_wire/framing.h"
#include "orvel/mcp_wire/streamable_http.h"
#include "orvel/net/client.h"
#include "orvel/net/sse.h"

namespace orvel::flows::mcp_client {
namespace {

namespace mw = mcp_wire;
namespace hw = mcp_wire::http;

class HttpChannel final : public Channel {
 public:
  HttpChannel(std::shared_ptr<net::client::ApiClient> client, std::string url,
              std::optional<base::Secret> authorization)
      : client_(std::move(client)),
        url_(std::move(url)),
        authorization_(std::move(authorization)) {}

  asio::awaitable<std::expected<mw::Response, Lost>> request(mw::RequestId id,
                                                             mw::StreamedJson text) override {
    // The API client sends a body it holds whole.
    auto opened = co_await client_->open(post(std::move(text).whole()));
    if (!opened || opened->status < 200 || opened->status > 299) co_return std::unexpected(Lost{});
    if (auto session = net::header_value(opened->headers, hw::kSessionHeader)) {
      session_ = std::string(*session);
    }
    const auto type = net::header_value(opened->headers, "content-type").value_or("");
    auto& body = *opened->body;
    if (hw::is_event_stream(type)) {
      net::SseDecoder decoder(mw::kMaxMessageBytes);
      while (true) {
        auto chunk = co_await body.next();
        if (!chunk || !*chunk) co_return std::unexpected(Lost{});
        auto events = decoder.push(**chunk);
        if (!events) co_return std::unexpected(Lost{});
        for (auto& event : *events) {
          if (event.data.empty()) continue;  // a priming event, or a keep-alive
          auto incoming = take_incoming(id, event.data, batches());
          if (incoming.reply) (void)co_await deliver(std::move(*incoming.reply));
          if (incoming.answer) co_return std::move(*incoming.answer);
        }
      }
    }
    std::string answer;
    while (true) {
      auto chunk = co_await body.next();
      if (!chunk) co_return std::unexpected(Lost{});
      if (!*chunk) break;
      answer += **chunk;
      if (answer.size() > mw::kMaxMessageBytes) co_return std::unexpected(Lost{});
    }
    auto incoming = take_incoming(id, answer, batches());
    if (incoming.reply) (void)co_await deliver(std::move(*incoming.reply));
    if (!incoming.answer) co_return std::unexpected(Lost{});
    co_return std::move(*incoming.answer);
  }

  asio::awaitable<bool> notify(mw::Notification notification) override {
    co_return co_await deliver(mw::write_message(std::move(notification)));
  }

  asio::awaitable<void> close() override {
    if (!session_) co_return;
    net::Request gone{.method = "DELETE", .url = url_};
    headers(gone.headers);
    (void)co_await client_->send(std::move(gone), 0);
    session_.reset();
  }

 private:
  void headers(net::Headers& out) const {
    // Room for all three first: a bearer short enough to sit inside its string would be
    // copied, not handed over, when the list grows, and the old list freed unwiped.
    out.reserve(out.size() + 3);
    if (authorization_) out.emplace_back("authorization", std::string(authorization_->view()));
    if (session_) out.emplace_back(std::string(hw::kSessionHeader), *session_);
    if (version()) out.emplace_back(std::string(hw::kProtocolVersionHeader), *version());
  }

  net::Request post(std::string body) const {
    net::Request out{.method = "POST", .url = url_};
    out.headers.emplace_back("content-type", "application/json");
    out.headers.emplace_back("accept", std::string(hw::kAccept));
    headers(out.headers);
    out.body = std::move(body);
    return out;
  }

  // A message without an answer of its own (a notification, a reply): 202 and no body.
  asio::awaitable<bool> deliver(std::string text) {
    auto answer = co_await client_->send(post(std::move(text)), mw::kMaxMessageBytes);
    co_return answer && answer->status >= 200 && answer->status <= 299;
  }

  std::shared_ptr<net::client::ApiClient> client_;
  std::string url_;
  std::optional<base::Secret> authorization_;
  std::optional<std::string> session_;
};

}  // namespace

asio::awaitable<Result<std::unique_ptr<Channel>>> open_http(const McpHttp& http,
                                                            std::optional<base::Secret> bearer,
                                                            const std::string& ca_file) {
  auto client = net::client::api_client({.timeout = kTimeout,
                                         .connect_timeout = std::chrono::milliseconds(10'000),
                                         .user_agent = std::string(kUserAgent),
                                         .https_only = http.url.starts_with("https://"),
                                         .gzip = true,
                                         .ca_file = ca_file});
  if (!client) co_return std::unexpected(unavailable());
  std::optional<base::Secret> authorization;
  if (bearer) {
    std::string bare = bearer_value(bearer->view());
    authorization.emplace(base::bearer(bare));
    base::wipe(bare);
    bearer.reset();
  }
  co_return std::unique_ptr<Channel>(
      new HttpChannel(std::move(*client), http.url, std::move(authorization)));
}

}  // namespace orvel::flows::mcp_client
