#include "fetching_browser.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "orvel/base/log.h"
#include "orvel/base/url.h"
#include "orvel/net/client.h"

namespace orvel::desktop {
namespace {

bool loopback_http(std::string_view url) {
  auto parsed = base::url::parse(url);
  return parsed && parsed->scheme == "http" && parsed->host &&
         (parsed->host->text == "127.0.0.1" || parsed->host->text == "localhost");
}

asio::awaitable<void> visit(std::shared_ptr<net::client::ApiClient> http, std::string url) {
  // The consent page, then the one redirect it answers with.
  for (int hop = 0; hop < 2 && loopback_http(url); ++hop) {
    net::Request request;
    request.url = url;
    auto answer = co_await http->send(std::move(request));
    if (!answer) co_return;
    auto location = net::header_value(answer->headers, "Location");
    if (!location) co_return;
    url = std::string(*location);
  }
}

}  // namespace

FetchingBrowser::~FetchingBrowser() {
  std::lock_guard lock(mutex_);
  for (auto& t : threads_) t.join();
}

std::expected<void, kernel::ApiError> FetchingBrowser::open_url(std::string_view url) {
  if (!loopback_http(url)) {
    return std::unexpected(kernel::ApiError(kernel::ErrorCode::kUnsupported, "no shell"));
  }
  auto http = net::client::api_client({.timeout = std::chrono::seconds(30),
                                       .connect_timeout = std::chrono::seconds(5),
                                       .user_agent = "orvel/0.1.0",
                                       .https_only = false,
                                       .gzip = false,
                                       .ca_file = {}});
  if (!http) return std::unexpected(net::to_api_error(http.error()));
  log::info("orvel_desktop::browser", "opening the consent page of the loopback sign-in server");
  std::lock_guard lock(mutex_);
  threads_.emplace_back([http = std::move(*http), target = std::string(url)] {
    asio::io_context io;
    asio::co_spawn(io, visit(http, target), asio::detached);
    io.run();
  });
  return {};
}

}  // namespace orvel::desktop
