// The fixed errors of an operation's edges.
#include "orvel/contract/operation.h"

namespace orvel::contract {

// The message is fixed, so it does not tell the caller which part of the input failed.
error::ApiError input_mismatch() {
  return error::ApiError{error::ErrorCode::kValidationFailed,
                         "input does not match the operation schema", false};
}

// A failure on the output side is kInternal, not kValidationFailed, since the caller's input is
// not at fault.
error::ApiError output_encoding_failed() {
  return error::ApiError{error::ErrorCode::kInternal, "output encoding failed", false};
}

error::ApiError output_decoding_failed() {
  return error::ApiError{error::ErrorCode::kInternal, "output decoding failed", false};
}

}  // namespace orvel::contract
