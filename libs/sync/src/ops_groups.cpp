// The context-group and label operations.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "orvel/base/expected.h"
#include "orvel/sync/account_ops.h"
#include "orvel/sync/account_write.h"
#include "orvel/sync/engine.h"
#include "orvel/sync/ops.h"
#include "orvel/sync/ops_accounts.h"
#include "orvel/sync/provider_labels.h"

namespace orvel::sync::ops {
namespace {

using kernel::Caller;
using kernel::Ctx;

OpOutcome<ContextGroupList> group_list_body(const Ctx& ctx, const Caller& caller, Empty) {
  ORVEL_TRY(auto engine, engine_of(ctx));
  const auto visible = engine::caller_filter(caller);
  ORVEL_TRY(
      auto groups,
      mapped(engine->access().read([&](SyncTx& tx) { return engine::list_groups(tx, visible); })));
  return ContextGroupList{std::move(groups)};
}

OpOutcome<ContextGroupInfo> group_upsert_body(const Ctx& ctx, const Caller& caller,
                                              ContextGroupUpsertInput in) {
  const auto visible = engine::caller_filter(caller);
  if (std::any_of(in.account_ids.begin(), in.account_ids.end(),
                  [&](AccountId id) { return !visible(id); })) {
    return std::unexpected(ApiError(ErrorCode::kValidationFailed, "unknown account"));
  }
  ORVEL_TRY(auto engine, engine_of(ctx));
  return mapped(engine::context_group_upsert_scoped(*engine, in, visible));
}

OpOutcome<LabelList> label_list_body(const Ctx& ctx, const Caller& caller,
                                     OptionalAccountInput in) {
  ORVEL_TRY_VOID(check_account(caller, in.account_id));
  ORVEL_TRY(auto engine, engine_of(ctx));
  ORVEL_TRY(auto rows, mapped(accounts::visible_accounts(*engine, caller)));
  LabelList out;
  for (const AccountRow& row : rows) {
    if (in.account_id && row.id != *in.account_id) continue;
    // One read per account: the counts are not one snapshot across accounts.
    ORVEL_TRY(auto listed,
              mapped(engine->access().read([&](SyncTx& tx) { return labels::list(tx, row.id); })));
    std::move(listed.begin(), listed.end(), std::back_inserter(out.labels));
  }
  return out;
}

}  // namespace

void register_group_operations(kernel::Registry& registry) {
  add_unary<Empty, ContextGroupList, &group_list_body>(registry, "contextGroup.list");
  add_unary<ContextGroupUpsertInput, ContextGroupInfo, &group_upsert_body>(registry,
                                                                           "contextGroup.upsert");
  add_unary<OptionalAccountInput, LabelList, &label_list_body>(registry, "label.list");
}

}  // namespace orvel::sync::ops
