// Google answer records are declared for the contract codec engine with the reading rules
// of provider answers: read only from an object, keys the record does not have skipped
// whatever they hold, a record's own key given twice refused, nulls absent for optional
// keys, nesting stopped at 128 levels of read containers.
#pragma once

#include <string>
#include <string_view>

#include "orvel/contract/codec.h"
#include "orvel/contract/peer_answer.h"
#include "orvel/kernel/errors.h"

namespace orvel::google::answer {

using contract::Presence;
using contract::TypeInfo;
inline constexpr Presence kOptional = Presence::kOptional;
inline constexpr Presence kDefaulted = Presence::kDefaulted;

// The builder of one answer record's description.
template <class R>
contract::RecordBuilder<R> record(std::string name) {
  return contract::peer_answer<R>(std::move(name));
}

}  // namespace orvel::google::answer

namespace orvel::google::client {

// Each answer record's file instantiates this after its description.
template <class R>
std::expected<R, kernel::PError> parse_json(std::string_view body) {
  // Keys the record does not have may repeat, kept values included (the last one counts);
  // only a record's own key given twice fails.
  auto read = contract::from_text<R>(body);
  if (!read) return std::unexpected(kernel::PError::permanent("unexpected response shape"));
  return std::move(*read);
}

}  // namespace orvel::google::client
