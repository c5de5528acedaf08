// What an effect function learns of the action it runs for. The actions engine fills it;
// it lives beside the effect registry so that the domains registering effects (some of
// which the actions engine itself depends on) can read it without depending on that engine.
#pragma once

#include <cstdint>

#include "orvel/contract/enums.h"
#include "orvel/contract/ids.h"
#include "orvel/kernel/caller.h"

namespace orvel::kernel {

// Where an owner's view decision came from: a plain move, a sort session or the review
// queue. A sort-session or review decision hands it to its nested apply.
enum class DecisionSource : std::uint8_t { kMove, kSort, kReview };

}  // namespace orvel::kernel

namespace orvel::actions {

struct EffectCtx {
  kernel::Caller caller;
  contract::ids::ActionId action_id;
  std::int64_t now = 0;
  contract::enums::Origin origin = contract::enums::Origin::kUser;
  bool in_sort_decision = false;
  kernel::DecisionSource decision_source = kernel::DecisionSource::kMove;
};

}  // namespace orvel::actions
