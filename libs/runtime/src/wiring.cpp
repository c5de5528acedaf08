#include "orvel/runtime/wiring.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orvel/actions/ops.h"
#include "orvel/assist/ops.h"
#include "orvel/compose/ops.h"
#include "orvel/contract/codec.h"
#include "orvel/contract/declare.h"
#include "orvel/flows/ops.h"
#include "orvel/kernel/approvals.h"
#include "orvel/kernel/catalogue.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/llm/ops.h"
#include "orvel/mcp/ops.h"
#include "orvel/people/ops.h"
#include "orvel/query/ops.h"
#include "orvel/runtime/google_client.h"
#include "orvel/runtime/ops.h"
#include "orvel/sync/ops.h"
#include "orvel/triage/ops.h"

namespace orvel::runtime::wiring {
namespace {

using llm::OrvelSignInInput;
using llm::OrvelStatusInput;

// What a fallback registers under: the owning subsystem's own operation row, field by field.
kernel::OpSpec llm_spec(std::string_view name) {
  return kernel::catalogue::spec_of(llm::ops::table(), name);
}
kernel::OpSpec runtime_spec(std::string_view name) {
  return kernel::catalogue::spec_of(*ops::find_row(name));
}

struct Pending {
  std::string_view name;
  kernel::OpSpec (*spec)(std::string_view);
  void (*add)(kernel::Registry&, kernel::OpSpec);
};

template <class In>
void placeholder(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::placeholder<In>(registry, std::move(spec));
}

// In lookup order.
constexpr std::array<Pending, 6> kPending = {{
    {"llm.orvelStatus", &llm_spec, &placeholder<OrvelStatusInput>},
    {"llm.orvelSignIn", &llm_spec, &placeholder<OrvelSignInInput>},
    {"llm.orvelSignOut", &llm_spec, &placeholder<contract::wire::Empty>},
    {"google.clientStatus", &runtime_spec, &placeholder<contract::wire::Empty>},
    {"google.setClient", &runtime_spec, &placeholder<GoogleSetClientInput>},
    {"google.deleteClient", &runtime_spec, &placeholder<contract::wire::Empty>},
}};

}  // namespace

void register_all(kernel::Registry& registry) {
  // Each subsystem's registration joins here in its fixed place as it lands: the kernel's
  // approvals, the language-model service, sync, actions, people, query, triage, compose,
  // assist, flows, the MCP server, then the runtime's own operations (the shell's among
  // them, each only where the desktop shell has not registered its own).
  kernel::register_approval_ops(registry);
  llm::ops::register_operations(registry);
  sync::ops::register_operations(registry);
  actions::ops::register_operations(registry);
  people::ops::register_operations(registry);
  query::ops::register_operations(registry);
  triage::ops::register_operations(registry);
  compose::ops::register_operations(registry);
  assist::ops::register_operations(registry);
  flows::ops::register_operations(registry);
  mcp::ops::register_operations(registry);
  ops::register_operations(registry);
  register_pending(registry);
}

void register_pending(kernel::Registry& registry) {
  for (const auto& pending : kPending) {
    if (registry.contains(pending.name)) continue;
    pending.add(registry, pending.spec(pending.name));
  }
}

}  // namespace orvel::runtime::wiring
