// Erasing an account from the workflows: its id leaves every workflow's scope (a workflow
// left without accounts goes, with its runs), the runs tied to it go, and its kept knowledge
// sources and facts go (a kept source's claim on its raw message blob is released).
//
//   coordinator.add("flows", std::make_shared<flows::FlowHooks>(ports));  // its erase_account
#pragma once

#include "orvel/flows/store.h"

namespace orvel::store {
class WriteTx;
}

namespace orvel::flows {

[[nodiscard]] Result<void> erase_store(::orvel::store::WriteTx& tx, AccountId account);

}  // namespace orvel::flows
