// The query library's part in journaled actions and in the account erase: the effect
// functions of viewEdit and savedSearchEdit with the revert writers of "view_def" and
// "saved_search", and QueryErase, which takes an account out of the views, the saved
// searches and the semantic index.
//
//   query::effects::register_effects(registry, answers);   // once, at assembly
//   coordinator.add("query", std::make_shared<query::QueryErase>());
#pragma once

#include <expected>
#include <memory>

#include "orvel/kernel/kernel.h"
#include "orvel/query/sql.h"

namespace orvel::kernel {
class EffectRegistry;
class ViewAnswers;
}  // namespace orvel::kernel

namespace orvel::query {

namespace effects {
// `answers` are how the view_def revert drops a prompt view's answers.
void register_effects(kernel::EffectRegistry& registry,
                      std::shared_ptr<const kernel::ViewAnswers> answers);
}  // namespace effects

namespace erase {
// Inside the erase's write transaction: the account's embedding records and vectors go,
// it leaves every view's and saved search's account scope (a view left with none is
// hidden), and the history marks of its conversations go.
[[nodiscard]] ApiResult<void> erase_account(store::WriteTx& tx, contract::ids::AccountId account);
}  // namespace erase

class QueryErase final : public kernel::EraseHook {
 public:
  std::expected<void, kernel::ApiError> erase_account(store::WriteTx& tx,
                                                      kernel::AccountId account) override;
};

}  // namespace orvel::query
