// change.h: the change event, the one record that tells listeners which data a commit
// changed. The store builds it from a committed change set (ChangeSet::to_event); the
// kernel's event bus carries and merges it; the front end receives it as "orvel://changed".
//
//   ChangeEvent event{wire::Rev(7), {enums::Topic::kThread}, std::vector{ids::ThreadId(3)}};
#pragma once

#include <optional>
#include <vector>

#include "orvel/contract/enums.h"
#include "orvel/contract/ids.h"
#include "orvel/contract/wire.h"

namespace orvel::contract {

// Topics come without duplicates; absent thread or account ids mean the change is not
// limited to particular ones (present and empty: it touched none).
struct ChangeEvent {
  wire::Rev rev{};
  std::vector<enums::Topic> topics{};
  std::optional<std::vector<ids::ThreadId>> thread_ids{};
  std::optional<std::vector<ids::AccountId>> account_ids{};
  std::optional<ids::ActionId> cause_action_id{};
  friend bool operator==(const ChangeEvent&, const ChangeEvent&) = default;
};

}  // namespace orvel::contract
