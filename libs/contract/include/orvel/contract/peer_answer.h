// A peer's answer (a provider's JSON, not an input of ours) declared for the codec engine:
// read only from an object, keys the record does not have skipped whatever they hold (they
// may repeat), a kept value taking the last of a repeated key, and only one of the record's
// own keys given twice refused, so that no answer names one of two values.
//
//   ORVEL_CONTRACT_TYPE(TokenAnswer) {
//     static const TypeInfo info = contract::peer_answer<TokenAnswer>("TokenAnswer")
//                                      .field("access_token", &TokenAnswer::token, kOptional)
//                                      .build();
//     return info;
//   }
#pragma once

#include <string>

#include "orvel/contract/declare.h"

namespace orvel::contract {

template <class R>
RecordBuilder<R> peer_answer(std::string name) {
  RecordBuilder<R> builder(std::move(name), Strictness::kLenient);
  builder.objects_only().unpublished();
  return builder;
}

}  // namespace orvel::contract
