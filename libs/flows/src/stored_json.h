// A stored JSON text read with the shared reader: a byte-order mark, a NUL, trailing text or
// nesting past its budget make the text unreadable, which reads as a discarded value.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "orvel/contract/codec.h"

namespace orvel::flows {

inline nlohmann::json parse_or_discarded(std::string_view text) {
  return contract::parse_json(text).value_or(nlohmann::json(nlohmann::json::value_t::discarded));
}

}  // namespace orvel::flows
