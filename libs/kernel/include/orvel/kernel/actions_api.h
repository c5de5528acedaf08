// ActionsApi: the actions service as other domains reach it, to apply one journaled action
// inside a write transaction they already hold. A refusal writes nothing.
//
//   auto result = actions->apply(tx, Caller::system(), request);
#pragma once

#include <expected>

#include "orvel/contract/action_ops.h"
#include "orvel/contract/actions.h"
#include "orvel/kernel/caller.h"
#include "orvel/kernel/contract_types.h"
#include "orvel/store/write_tx.h"

namespace orvel::kernel {

class ActionsApi {
 public:
  virtual ~ActionsApi() = default;
  // Applies and journals the action with the default options in `tx`.
  [[nodiscard]] virtual std::expected<contract::actions::ActionResult, ApiError> apply(
      store::WriteTx& tx, const Caller& caller,
      const contract::actions::ActionRequest& request) = 0;
};

}  // namespace orvel::kernel
