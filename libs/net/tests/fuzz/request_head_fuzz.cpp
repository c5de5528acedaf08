// Fuzz target: the sign-in listener's request-head reader and the handling of the target
// it yields, with any bytes a local process could send.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "orvel/base/url.h"
#include "orvel/net/request_head.h"
#include "orvel/testing/fuzz_target.h"

namespace fuzz_net_request_head {

ORVEL_FUZZ_TARGET(net_request_head)(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto head = orvel::net::request_head::parse(bytes, 64);
  if (head.state == orvel::net::request_head::State::kComplete) {
    if (head.length > bytes.size() || head.target.empty()) __builtin_trap();
    static const auto base = *orvel::base::url::parse("http://127.0.0.1:5000/");
    if (auto target = orvel::base::url::parse(head.target, base)) {
      (void)orvel::base::url::parse_query(target->query.value_or(""));
      (void)orvel::base::url::serialize(*target);
    }
  }
  return 0;
}

}  // namespace fuzz_net_request_head
