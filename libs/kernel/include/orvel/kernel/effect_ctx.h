// What an effect function learns of the action it runs for. The actions engine fills it;
// it lives beside the effect registry so that the domains registering effects (some of
// which the actions engine itself depends on) can read it without depending on that engine.
#pragma once

#include <cstdint>

#include "orvel/contract/enums.h"
#include "orvel/contract/ids.h"
#include "orvel/kernel/caller.h"

namespace orvel::actions {

struct EffectCtx {
  kernel::Caller caller;
  contract::ids::ActionId action_id;
  std::int64_t now = 0;
  contract::enums::Origin origin = contract::enums::Origin::kUser;
  bool in_sort_decision = false;
};

}  // namespace orvel::actions
