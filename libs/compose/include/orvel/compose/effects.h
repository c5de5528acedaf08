// The compose share of journaled actions: the effect functions of send, discardDraft and
// signatureEdit, and the revert writer that undoes a discard.
//
//   compose::effects::register_effects(registry);   // once, while the runtime is assembled
#pragma once

#include <optional>
#include <string_view>

#include "orvel/compose/db.h"
#include "orvel/kernel/effects.h"

namespace orvel::compose::effects {

inline constexpr std::string_view kRegistrar = "compose";
inline constexpr std::string_view kEntity = "draft";

void register_effects(kernel::EffectRegistry& registry);

ApiResult<void> send_hook(store::WriteTx& tx, const ::orvel::actions::EffectCtx& ctx,
                          const ::orvel::actions::ResolvedTarget& target,
                          const kernel::ActionKind& kind, kernel::EffectLog& log);
ApiResult<void> discard_hook(store::WriteTx& tx, const ::orvel::actions::EffectCtx& ctx,
                             const ::orvel::actions::ResolvedTarget& target,
                             const kernel::ActionKind& kind, kernel::EffectLog& log);
ApiResult<void> signature_hook(store::WriteTx& tx, const ::orvel::actions::EffectCtx& ctx,
                               const ::orvel::actions::ResolvedTarget& target,
                               const kernel::ActionKind& kind, kernel::EffectLog& log);
// Puts a discarded draft back in the state (and updated_at) its before value holds.
ApiResult<void> revert_state(store::WriteTx& tx, std::string_view entity_id, std::string_view field,
                             std::optional<std::string_view> before);
ApiResult<void> revert_state_store(store::WriteTx& tx, std::string_view entity_id,
                                   std::optional<std::string_view> before);

}  // namespace orvel::compose::effects
