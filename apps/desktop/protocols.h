// The image scheme "orvel-img": which requests it answers, the locked-down headers every
// answer carries, and the serving task that asks the runtime's image host for the bytes.
//
//   auto checked = protocols::image_token("GET", "/c/123");   // token "123"
//   protocols::serve_image(state, executor, "main", "123", [](ImageResponse r) { ... });
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>

namespace orvel::desktop {

class AppState;

struct ImageResponse {
  std::uint16_t status = 200;
  std::optional<std::string> content_type;
  std::string body;

  static ImageResponse bare(std::uint16_t status) { return {status, std::nullopt, {}}; }
};

namespace protocols {

// The token of a well-formed request ("/c/" or "/r/" and 1 to 40 digits or "-"; the query
// is ignored), else the status that refuses it: 405 for any method but GET, 404 for a path.
std::variant<std::string, std::uint16_t> image_token(std::string_view method,
                                                     std::string_view path);

// The headers of an answer, in order: nosniff, the policy, no caching, and the content type
// on 200 when the host named one.
std::vector<std::pair<std::string, std::string>> headers(const ImageResponse& response);

// Answers 503 before the runtime is placed; otherwise asks the image host for the window's
// image: 200 with its bytes, or 502 when the host refuses. `answer` runs once, on a thread
// of `executor`.
void serve_image(const AppState& state, const asio::any_io_executor& executor, std::string label,
                 std::string token, std::function<void(ImageResponse)> answer);

}  // namespace protocols
}  // namespace orvel::desktop
