// The registration of the compose operations in their fixed order. The draft operations
// whose bodies come later answer the frame's placeholder after reading their input and
// finding the compose service.
#include <array>

#include <nlohmann/json.hpp>

#include "orvel/compose/ops.h"
#include "orvel/contract/types/compose.h"
#include "orvel/contract/wire.h"

namespace orvel::compose::ops {
namespace {

namespace cc = contract::types::compose;

struct Registration {
  std::string_view name;
  void (*add)(kernel::Registry&, kernel::OpSpec);
};

template <class In>
void placeholder(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::placeholder<In, Compose>(registry, std::move(spec));
}

// The draft operations, in registration order; the signature operations follow them.
constexpr std::array kDraftOperations = std::to_array<Registration>({
    {"draft.list", &placeholder<cc::DraftListInput>},
    {"draft.get", &placeholder<cc::DraftIdInput>},
    {"draft.create", &placeholder<cc::DraftCreateInput>},
    {"draft.update", &placeholder<cc::DraftUpdateInput>},
    {"draft.delete", &placeholder<cc::DraftIdInput>},
    {"draft.send", &placeholder<cc::DraftSendInput>},
    {"draft.attachPaths", &placeholder<cc::DraftAttachPathsInput>},
    {"draft.attachBytes", &placeholder<cc::DraftAttachBytesInput>},
    {"draft.attachFromMessages", &placeholder<cc::DraftAttachFromMessagesInput>},
    {"draft.fromMailto", &placeholder<cc::DraftFromMailtoInput>},
    {"draft.lease.acquire", &placeholder<cc::LeaseAcquireInput>},
    {"draft.lease.renew", &placeholder<cc::DraftIdInput>},
    {"draft.lease.release", &placeholder<cc::DraftIdInput>},
    {"draft.resolveConflict", &placeholder<cc::ResolveConflictInput>},
});

}  // namespace

void register_operations(kernel::Registry& registry) {
  for (const auto& registration : kDraftOperations) {
    registration.add(registry, spec_of(registration.name));
  }
  register_signature_operations(registry);
}

}  // namespace orvel::compose::ops
