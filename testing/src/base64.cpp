#include "base64.h"

#include "orvel/base/base64.h"

namespace orvel::testing {

std::string b64url(std::string_view bytes) { return base::base64url(bytes); }

std::string b64(std::string_view bytes, bool fold) {
  return fold ? base::base64_lines(bytes) : base::base64(bytes);
}

}  // namespace orvel::testing
