// ImageHost: who decides whether the remote images of a message may load in a window. A
// rendered body never names an image's real location; the host serves each image and keeps,
// per window label, the one-time grants the reader made.
//
//   if (auto host = ctx.get<ImageHost>()) host->grant_once("main", message);
//   bool shown = co_await host->remote_allowed("main", message);
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "orvel/kernel/contract_types.h"

namespace orvel::kernel {

// One image a window asked for by its token: the bytes and their MIME type (may be empty),
// or a refusal with its scheme status (403, 404, 415, ...), "text/plain" and no bytes.
struct ServedImage {
  std::string mime;
  std::string bytes;
  std::uint16_t status = 200;
};

class ImageHost {
 public:
  virtual ~ImageHost() = default;

  // Remote images of this one message may load once in this window; no sender or domain
  // policy changes.
  virtual void grant_once(std::string_view window, MessageId message) = 0;
  // Whether remote images of the message may be shown in the window: its grants there and
  // the sender and domain image policies. Never fails.
  virtual asio::awaitable<bool> remote_allowed(std::string window, MessageId message) = 0;
  // The image a rendered body names by `token` ("/c/" and "/r/" paths of the image scheme),
  // for the window that asks. A host that serves no images answers NOT_FOUND.
  virtual asio::awaitable<std::expected<ServedImage, ApiError>> serve(std::string window,
                                                                      std::string token) {
    (void)window;
    (void)token;
    co_return std::unexpected(ApiError(ErrorCode::kNotFound, "image not found"));
  }
};

}  // namespace orvel::kernel
