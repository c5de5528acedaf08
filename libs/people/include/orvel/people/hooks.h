// Where the people library plugs into actions and triage: its effect hooks and revert
// writers (sender policies, screener decisions, contact merges) and the one process-wide
// slot of the sink that screener decisions are reported to.
//
//   people::hooks::install_feedback(triage_feedback);
//   people::hooks::register_effects(*registry);
#pragma once

#include <memory>

#include "orvel/kernel/actions_api.h"
#include "orvel/people/db.h"

namespace orvel::kernel {
class EffectRegistry;
}

namespace orvel::people::hooks {

// Fills or replaces the slot; null empties it.
void install_feedback(std::shared_ptr<kernel::FeedbackSink> sink);
// To the installed sink; without one the record is dropped with a warning.
[[nodiscard]] Result<void> forward_feedback(store::WriteTx& tx,
                                            const kernel::FeedbackRecord& record);

// vip, block, spamBlock, neverAi, imagePolicy, gateApprove, gateBlock and contactMerge, then
// the sender_policy, domain_policy, contact and contact_address revert writers.
void register_effects(kernel::EffectRegistry& registry);

}  // namespace orvel::people::hooks
