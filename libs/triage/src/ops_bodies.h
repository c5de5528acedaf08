// The registrations of the rule, review and sort operations, whose bodies live beside the
// operation table in their own sources; each has the shape of a table entry's adder.
#pragma once

#include "orvel/kernel/registry.h"

namespace orvel::triage::ops::bodies {

void add_rule_upsert(kernel::Registry& registry, kernel::OpSpec spec);
void add_rule_preview(kernel::Registry& registry, kernel::OpSpec spec);
void add_rule_delete(kernel::Registry& registry, kernel::OpSpec spec);
void add_rule_add_many(kernel::Registry& registry, kernel::OpSpec spec);

void add_review_list(kernel::Registry& registry, kernel::OpSpec spec);
void add_review_accept_many(kernel::Registry& registry, kernel::OpSpec spec);
void add_review_reject_many(kernel::Registry& registry, kernel::OpSpec spec);
void add_review_accept_always(kernel::Registry& registry, kernel::OpSpec spec);

void add_sort_queue(kernel::Registry& registry, kernel::OpSpec spec);
void add_sort_decide(kernel::Registry& registry, kernel::OpSpec spec);
void add_sort_undo(kernel::Registry& registry, kernel::OpSpec spec);

}  // namespace orvel::triage::ops::bodies
