// The LLM share of erasing an account, run in the erase coordinator's transaction.
//
//   coordinator.hooks({{"llm", std::make_shared<llm::LlmErase>()}, ...});
#pragma once

#include "orvel/kernel/kernel.h"
#include "orvel/llm/ledger.h"

namespace orvel::llm {

// The account's rows (erase_account_rows), then the cached answers of the account's
// context group; marks `llm`.
class LlmErase final : public kernel::EraseHook {
 public:
  std::expected<void, kernel::ApiError> erase_account(store::WriteTx& tx,
                                                      AccountId account) override;
};

}  // namespace orvel::llm
