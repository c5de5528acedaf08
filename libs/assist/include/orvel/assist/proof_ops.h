// The bodies of "proof.run" (findings streamed as frames, deterministic checks first, then
// the model passes together), "proof.presend" (the checks Send needs, skipped when Proof
// already checked the same content) and "proof.feedback" (the owner's verdicts on grammar
// fixes), with their registrations.
#pragma once

#include "orvel/kernel/op_spec.h"

namespace orvel::kernel {
class Registry;
}

namespace orvel::assist::proof {

void add_run(kernel::Registry& registry, kernel::OpSpec spec);
void add_presend(kernel::Registry& registry, kernel::OpSpec spec);
void add_feedback(kernel::Registry& registry, kernel::OpSpec spec);

}  // namespace orvel::assist::proof
