// The context-group and label operations.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "accounts/ops_accounts.h"
#include "orvel/base/expected.h"
#include "orvel/sync/account_ops.h"
#include "orvel/sync/account_write.h"
#include "orvel/sync/engine.h"
#include "orvel/sync/ops.h"
#include "orvel/sync/provider_labels.h"

namespace orvel::sync::ops {
namespace {

// Lists and edits context groups and lists provider labels, limited to the accounts the caller may
// see. The group operations build a filter with caller_filter and hand it to the engine's
// functions, while the label operation starts from the caller's visible accounts and reads the
// labels of one account after another. Engine errors pass through mapped and end the operation at
// once.
OpOutcome<ContextGroupList> group_list_body(const Call& call, Empty) {
  const auto& engine = call.service;
  const auto visible = engine::caller_filter(call.caller);
  ORVEL_TRY(
      auto groups,
      mapped(engine->access().read([&](SyncTx& tx) { return engine::list_groups(tx, visible); })));
  return ContextGroupList{std::move(groups)};
}

OpOutcome<ContextGroupInfo> group_upsert_body(const Call& call, ContextGroupUpsertInput in) {
  const auto visible = engine::caller_filter(call.caller);
  // One account outside the caller's view refuses the whole request before anything is written. An
  // empty list passes this test.
  if (std::any_of(in.account_ids.begin(), in.account_ids.end(),
                  [&](AccountId id) { return !visible(id); })) {
    return std::unexpected(ApiError(ErrorCode::kValidationFailed, "unknown account"));
  }
  return mapped(engine::context_group_upsert_scoped(*call.service, in, visible));
}

OpOutcome<LabelList> label_list_body(const Call& call, OptionalAccountInput in) {
  const auto& engine = call.service;
  ORVEL_TRY(auto rows, mapped(accounts::visible_accounts(*engine, call.caller)));
  LabelList out;
  for (const AccountRow& row : rows) {
    // In this body an id that is not among the visible rows yields an empty list, not an error.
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
  using kernel::frame::add;
  add(registry, spec_of(table(), "contextGroup.list"), &group_list_body);
  add(registry, spec_of(table(), "contextGroup.upsert"), &group_upsert_body);
  // The extra argument points the frame at the input's account id. contextGroup.upsert carries a
  // list of ids instead and checks them in its body.
  add(registry, spec_of(table(), "label.list"), &label_list_body,
      &OptionalAccountInput::account_id);
}

}  // namespace orvel::sync::ops
