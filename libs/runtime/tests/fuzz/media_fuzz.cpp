// Fuzz target for what image serving and link opening read from stored bodies and from
// clicked addresses: any text as an image list, a link list and an address must not crash;
// a verdict's host is never empty and lists each reason at most once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orvel/runtime/image_host.h"
#include "orvel/runtime/link_open.h"
#include "orvel/testing/fuzz_target.h"

namespace fuzz_media {

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

ORVEL_FUZZ_TARGET(media)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)orvel::runtime::image_host::read_tokens(text);
  (void)orvel::runtime::image_host::token_message(text);
  (void)orvel::runtime::shell_ops::read_links(text);
  if (auto verdict = orvel::runtime::shell_ops::url_verdict(text)) {
    require(!verdict->host.empty());
    auto reasons = verdict->reasons;
    std::sort(reasons.begin(), reasons.end());
    require(std::adjacent_find(reasons.begin(), reasons.end()) == reasons.end());
  }
  return 0;
}

}  // namespace fuzz_media
