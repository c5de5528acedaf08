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

using kernel::Topic;

using llm::OrvelSignInInput;
using llm::OrvelStatusInput;

// Owner, scope and kind are the catalogue's.
struct Pending {
  kernel::catalogue::OwnRow row;
  void (*add)(kernel::Registry&, kernel::OpSpec);
};

template <class In>
void placeholder(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::placeholder<In>(registry, std::move(spec));
}

// In lookup order; the specs are the owning subsystems' own.
constexpr std::array<Pending, 6> kPending = {{
    {{"llm.orvelStatus",
      {Topic::kLlm},
      1,
      {},
      0,
      "The hosted-service account of this computer: key presence, balance, broker availability."},
     &placeholder<OrvelStatusInput>},
    {{"llm.orvelSignIn",
      {},
      0,
      {Topic::kLlm},
      1,
      "Signs in to the hosted service through a loopback desktop link and stores its key."},
     &placeholder<OrvelSignInInput>},
    {{"llm.orvelSignOut",
      {},
      0,
      {Topic::kLlm},
      1,
      "Revokes this computer's hosted-service key and deletes it."},
     &placeholder<contract::wire::Empty>},
    {{"google.clientStatus", {Topic::kAccount}, 1, {}, 0, google_client::kClientStatusDescription},
     &placeholder<contract::wire::Empty>},
    {{"google.setClient", {}, 0, {Topic::kAccount}, 1, google_client::kSetClientDescription},
     &placeholder<GoogleSetClientInput>},
    {{"google.deleteClient", {}, 0, {Topic::kAccount}, 1, google_client::kDeleteClientDescription},
     &placeholder<contract::wire::Empty>},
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
    if (registry.contains(pending.row.name)) continue;
    pending.add(registry, kernel::catalogue::spec_of(pending.row));
  }
}

}  // namespace orvel::runtime::wiring
