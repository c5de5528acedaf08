// operation.h: the edges of an operation handler. Inputs are read with the value reader
// of their record; any read failure becomes VALIDATION_FAILED "input does not match the
// operation schema" (the reader's own text is dropped); an output that cannot be written
// becomes INTERNAL "output encoding failed".
//
//   auto input = contract::decode_input<DraftGetInput>(json);   // or decode_input_text(text)
//   if (!input) return std::unexpected(input.error());
//   ...
//   return contract::encode_output(draft);   // std::expected<nlohmann::json, ApiError>
#pragma once

#include <expected>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "orvel/contract/codec.h"
#include "orvel/contract/error.h"

namespace orvel::contract {

// VALIDATION_FAILED "input does not match the operation schema", no details, not retryable.
error::ApiError input_mismatch();
// INTERNAL "output encoding failed", not retryable.
error::ApiError output_encoding_failed();
// INTERNAL "output decoding failed": another operation's output did not read back.
error::ApiError output_decoding_failed();

template <class T>
[[nodiscard]] std::expected<T, error::ApiError> decode_input(const nlohmann::json& input) {
  auto read = from_value<T>(input);
  if (!read) return std::unexpected(input_mismatch());
  return std::move(*read);
}

// Reads an input that arrives as JSON text from outside the process (the desktop bridge,
// MCP) with the strict text reader: a key given twice at any depth is refused, where parsing
// the text into a value first would silently keep the last one.
template <class T>
[[nodiscard]] std::expected<T, error::ApiError> decode_input_text(std::string_view input) {
  auto read = from_outside_text<T>(input);
  if (!read) return std::unexpected(input_mismatch());
  return std::move(*read);
}

// Needs <nlohmann/json.hpp> where it is instantiated.
template <class T, class Json = nlohmann::json>
[[nodiscard]] std::expected<Json, error::ApiError> encode_output(const T& output) {
  auto written = to_value<T, Json>(output);
  if (!written) return std::unexpected(output_encoding_failed());
  return std::move(*written);
}

// Reads a record back from another operation's output value.
template <class T>
[[nodiscard]] std::expected<T, error::ApiError> decode_output(const nlohmann::json& output) {
  auto read = from_value<T>(output);
  if (!read) return std::unexpected(output_decoding_failed());
  return std::move(*read);
}

}  // namespace orvel::contract
