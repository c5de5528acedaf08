// What a settings patch asks of the AI state around it: what the AI produces for each account
// before the patch, so that the patch can tell what it switched on, and the one-time contact
// tidy pass it may make due.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "orvel/kernel/op_frame.h"

namespace orvel::store {
class Connection;
class WriteTx;
}  // namespace orvel::store

namespace orvel::runtime::ops {

// Whether the one-time contact tidy pass of the account is due, marking it done in `tx`
// ("ai.tidyPass:<id>" in meta): true once while contact enrichment is on for the account,
// false afterwards and whenever it is off (then nothing is written).
[[nodiscard]] kernel::ApiResult<bool> tidy_due(store::WriteTx& tx, std::int64_t account);

// What the AI currently produces for one account, so that a settings patch can tell what it
// switched on.
struct AiOutputState {
  std::int64_t account = 0;
  std::set<std::string> outputs;  // the classify outputs, "categorize", "review:archive", ...
  bool knowledge = false;
  bool knowledge_auto = false;
  bool contact_enrich = false;
};
// Every account in id order.
[[nodiscard]] kernel::ApiResult<std::vector<AiOutputState>> triage_outputs(
    const store::Connection& conn);

}  // namespace orvel::runtime::ops
