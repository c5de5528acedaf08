// The send-as identities' rows as other areas change them: the one way they write them. Each
// function runs on the connection it is given, inside the caller's transaction.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "orvel/store/error.h"

namespace orvel::store {
class Connection;
}

namespace orvel::sync::identity_rows {

// The signature Gmail now holds for the identity, as it was pushed there.
[[nodiscard]] std::expected<void, store::StoreError> set_remote_signature(
    const store::Connection& conn, std::int64_t identity, std::string_view html);

}  // namespace orvel::sync::identity_rows
