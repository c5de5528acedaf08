// Helpers shared by the settings sources: text measures and the conversion of store
// results into operation errors.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "orvel/contract/error.h"
#include "orvel/store/api_error.h"
#include "orvel/store/error.h"

namespace orvel::runtime::settings {

// The number of Unicode scalar values of UTF-8 text.
std::size_t scalar_count(std::string_view text);

// A store result with its error turned into the store's ApiError.
template <class T>
std::expected<T, contract::error::ApiError> api(std::expected<T, store::StoreError> result) {
  if (!result) return std::unexpected(store::to_api_error(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace orvel::runtime::settings
