#include "orvel/sync/address.h"

#include "orvel/base/ascii.h"
#include "orvel/contract/text.h"
#include "text_util.h"

namespace orvel::sync::engine {

std::string normalize_address(std::string_view address) {
  return contract::text::lower(text::trim(base::strip_angle_brackets(text::trim(address))));
}

}  // namespace orvel::sync::engine
