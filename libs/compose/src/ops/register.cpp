// The registration of the compose operations in their fixed order.
#include <array>

#include <nlohmann/json.hpp>

#include "ops_internal.h"
#include "orvel/compose/ops.h"
#include "orvel/contract/types/compose.h"
#include "orvel/contract/wire.h"

namespace orvel::compose::ops {
namespace {

// Walks a fixed table of draft operation names, looks up the spec for each by name and passes it
// to the function in that row, then has the signature operations register themselves. The table
// order is the registration order.
struct Registration {
  std::string_view name;
  void (*add)(kernel::Registry&, kernel::OpSpec);
};

// Only the name travels on, because register_draft_operation takes no spec. The spec parameter is
// there to match the function pointer type in the table rows.
void with_body(kernel::Registry& registry, kernel::OpSpec spec) {
  register_draft_operation(registry, spec.name);
}

// The draft operations, in registration order; the signature operations follow them.
constexpr std::array kDraftOperations = std::to_array<Registration>({
    {"draft.list", &with_body},
    {"draft.get", &with_body},
    {"draft.create", &with_body},
    {"draft.update", &with_body},
    {"draft.delete", &with_body},
    {"draft.send", &with_body},
    {"draft.attachPaths", &with_body},
    {"draft.attachBytes", &with_body},
    {"draft.attachFromMessages", &with_body},
    {"draft.fromMailto", &with_body},
    {"draft.lease.acquire", &with_body},
    {"draft.lease.renew", &with_body},
    {"draft.lease.release", &with_body},
    {"draft.resolveConflict", &with_body},
});

}  // namespace

void register_operations(kernel::Registry& registry) {
  // All draft rows go in before the signature operations, so moving a row changes the registration
  // order.
  for (const auto& registration : kDraftOperations) {
    registration.add(registry, spec_of(table(), registration.name));
  }
  register_signature_operations(registry);
}

}  // namespace orvel::compose::ops
