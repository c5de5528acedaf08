// The actions library's error and result types, declared once for all its headers: every
// fallible function answers the contract's ApiError.
#pragma once

#include <expected>

#include "orvel/contract/error.h"

namespace orvel::actions {

using contract::error::ApiError;
template <class T>
using Result = std::expected<T, ApiError>;

}  // namespace orvel::actions
