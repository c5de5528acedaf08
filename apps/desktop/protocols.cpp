/*
 * Turns a request for a mail image into a status, a body and a fixed set of headers. The method
 * and path are checked first and give either a token or a refusal status; a coroutine then asks
 * the runtime's image host for that token's bytes. Nothing is kept between requests: the runtime
 * and the host are looked up anew each time.
 */
#include "protocols.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "orvel/base/log.h"
#include "orvel/contract/error.h"
#include "orvel/kernel/image_host.h"
#include "orvel/runtime/builder.h"
#include "state.h"

namespace orvel::desktop::protocols {
namespace {
constexpr std::string_view kTarget = "orvel_desktop::protocols";
}  // namespace

std::variant<std::string, std::uint16_t> image_token(std::string_view method,
                                                     std::string_view path) {
  if (method != "GET") return std::uint16_t{405};
  // The query is cut before the length check, so it does not count there; without a "?" find gives
  // npos and the path stays whole.
  path = path.substr(0, path.find('?'));
  if (path.empty()) path = "/";
  // The prefix takes 3 characters and the token 1 to 40, hence 4 to 43: "/c/" alone has 3 and gets
  // 404.
  if (path.size() < 4 || path.size() > 43) return std::uint16_t{404};
  if (!path.starts_with("/c/") && !path.starts_with("/r/")) return std::uint16_t{404};
  const std::string_view token = path.substr(3);
  for (char c : token) {
    if ((c < '0' || c > '9') && c != '-') return std::uint16_t{404};
  }
  return std::string(token);
}

std::vector<std::pair<std::string, std::string>> headers(const ImageResponse& response) {
  // no-store: a message's images are decrypted mail content, so no copy may land in the web
  // view's disk cache.
  std::vector<std::pair<std::string, std::string>> out = {
      {"X-Content-Type-Options", "nosniff"},
      {"Content-Security-Policy", "default-src 'none'; sandbox"},
      {"Cache-Control", "no-store"},
  };
  if (response.status == 200 && response.content_type && !response.content_type->empty()) {
    out.emplace_back("Content-Type", *response.content_type);
  }
  return out;
}

void serve_image(const AppState& state, const asio::any_io_executor& executor, std::string label,
                 std::string token, std::function<void(ImageResponse)> answer) {
  const runtime::Runtime* runtime = state.runtime();
  // This refusal and the next call the answer directly, before serve_image returns; the later ones
  // come from the coroutine.
  if (!runtime) {
    answer(ImageResponse::bare(503));
    return;
  }
  auto host = runtime->ctx().get<kernel::ImageHost>();
  if (!host) {
    log::debug(kTarget, "image not served", {{"code", "NOT_FOUND"}});
    answer(ImageResponse::bare(502));
    return;
  }
  // The lambda owns host, label, token and answer, because the coroutine goes on after this
  // function's locals are gone.
  asio::co_spawn(
      executor,
      [host, label = std::move(label), token = std::move(token),
       answer]() mutable -> asio::awaitable<void> {
        auto serving = host->serve(std::move(label), std::move(token));
        auto served = co_await std::move(serving);
        if (!served) {
          log::debug(kTarget, "image not served",
                     {{"code", std::string(contract::error::wire_name(served.error().code))}});
          answer(ImageResponse::bare(502));
          co_return;
        }
        // A refusal (policy, missing part, fetch failure) keeps the host's own status.
        if (served->status != 200) {
          answer(ImageResponse::bare(served->status));
          co_return;
        }
        answer(ImageResponse{200, served->mime, std::move(served->bytes)});
      },
      asio::detached);
}

}  // namespace orvel::desktop::protocols
