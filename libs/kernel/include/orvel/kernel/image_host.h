// ImageHost: who decides whether the remote images of a message may load in a window. A
// rendered body never names an image's real location; the host serves each image and keeps,
// per window label, the one-time grants the reader made.
//
//   if (auto host = ctx.get<ImageHost>()) host->grant_once("main", message);
//   bool shown = co_await host->remote_allowed("main", message);
#pragma once

#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "orvel/kernel/contract_types.h"

namespace orvel::kernel {

class ImageHost {
 public:
  virtual ~ImageHost() = default;

  // Remote images of this one message may load once in this window; no sender or domain
  // policy changes.
  virtual void grant_once(std::string_view window, MessageId message) = 0;
  // Whether remote images of the message may be shown in the window: its grants there and
  // the sender and domain image policies. Never fails.
  virtual asio::awaitable<bool> remote_allowed(std::string window, MessageId message) = 0;
};

}  // namespace orvel::kernel
