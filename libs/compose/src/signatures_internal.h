// The checks and steps the local save and the Gmail save share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orvel/compose/signatures.h"

namespace orvel::compose::signatures::detail {

// The trimmed name, 1 to 120 characters.
[[nodiscard]] ApiResult<std::string> checked_name(std::string_view name);
// The autolinked body as JSON text of at most 65,536 bytes.
[[nodiscard]] ApiResult<std::string> checked_doc(const DocV1& body);
// The account topic with the account (0 for a signature of every mailbox).
void record_change(store::WriteTx& tx, std::optional<std::int64_t> account);
// INTERNAL "signature vanished" when the row is gone.
[[nodiscard]] ApiResult<SignatureRow> read_back(const store::Connection& conn, std::int64_t id);
// Sets the row's default flag when given, clearing the others of its scope when set.
[[nodiscard]] ApiResult<void> apply_default(const store::Connection& conn, std::int64_t id,
                                            std::optional<bool> is_default,
                                            std::optional<std::int64_t> account,
                                            std::optional<std::int64_t> identity);

}  // namespace orvel::compose::signatures::detail
