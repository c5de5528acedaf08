// The synchronisation module of the runtime: one sync engine over the sign-in's store and
// provider hub, the user's sync settings and the runtime's event bus, whose account loops
// run on the runtime's executor. The runtime's supervisor starts the loops of the accounts
// of start-up and of each newly connected account, and stops them at shut-down.
//
// Operations reach the engine through the context (`ctx.get<sync::engine::SyncEngine>()`);
// their registration joins wiring::register_all at the place of sync.
#pragma once

#include <expected>
#include <memory>

#include "orvel/runtime/module.h"

namespace orvel::runtime::domains {

[[nodiscard]] std::expected<std::shared_ptr<Module>, kernel::ApiError> sync_module(
    const DomainInputs& inputs);

}  // namespace orvel::runtime::domains
