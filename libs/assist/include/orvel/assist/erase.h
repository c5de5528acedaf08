// The assist share of erasing an account: its translations (through its messages, so this
// runs while they still exist), style profiles, research notes, AI draft rows, reply
// attempts, automatic draft bookings and language feedback. Runs on the erase's write
// transaction and neither begins nor ends it; the first failing statement stops the hook.
#pragma once

#include <expected>

#include "orvel/assist/db.h"
#include "orvel/kernel/kernel.h"

namespace orvel::assist {

class AssistErase final : public kernel::EraseHook {
 public:
  std::expected<void, ApiError> erase_account(store::WriteTx& tx,
                                              contract::ids::AccountId account) override;
};

}  // namespace orvel::assist
