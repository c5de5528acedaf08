// The message content operations: the reader's body of one message (fetched on open when only
// its headers are stored), the same body with its remote images allowed once in the calling
// window, the message source as received, and the background body prefetch of the open
// conversation.
//
//   ops::register_operations(registry);   // with "message.body", "message.prefetchBodies",
//                                         // "message.loadImages" and "message.raw"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/contract/type_info.h"
#include "orvel/kernel/caller.h"
#include "orvel/sync/model.h"

namespace orvel::sync::ops {

// Bytes of a raw message that message.raw decodes; the size is always the whole message's.
inline constexpr std::size_t kRawTextLimit = 4'194'304;

struct PrefetchBodiesInput {
  std::vector<MessageId> message_ids;
  friend bool operator==(const PrefetchBodiesInput&, const PrefetchBodiesInput&) = default;
};
ORVEL_CONTRACT_TYPE(PrefetchBodiesInput);

struct MessageRawOutput {
  MessageId message_id;
  std::string text;
  std::uint64_t size_bytes = 0;
  bool truncated = false;
  friend bool operator==(const MessageRawOutput&, const MessageRawOutput&) = default;
};
ORVEL_CONTRACT_TYPE(MessageRawOutput);

// The source as message.raw answers it: at most the first kRawTextLimit bytes as UTF-8, each
// ill-formed sequence (its longest well-started part) one U+FFFD.
[[nodiscard]] MessageRawOutput raw_output(MessageId id, std::string_view raw);

// The label image grants and prefetches are kept under: the window's, "main" for callers
// without a window.
[[nodiscard]] std::string window_label(const kernel::Caller& caller);

}  // namespace orvel::sync::ops
