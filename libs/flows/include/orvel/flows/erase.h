// Erasing an account from the workflows: its id leaves every workflow's scope (a workflow
// left without accounts goes, with its runs), the runs tied to it go, and its kept knowledge
// sources and facts go (a kept source's claim on its raw message blob is released).
//
//   coordinator.add("flows", std::make_shared<flows::FlowsErase>());
#pragma once

#include "orvel/flows/store.h"
#include "orvel/kernel/kernel.h"

namespace orvel::flows {

[[nodiscard]] Result<void> erase_store(::orvel::store::WriteTx& tx, AccountId account);

class FlowsErase final : public kernel::EraseHook {
 public:
  std::expected<void, ApiError> erase_account(::orvel::store::WriteTx& tx,
                                              AccountId account) override {
    return erase_store(tx, account);
  }
};

}  // namespace orvel::flows
