// The Teach AI list: conversations the model or a rule placed, newest first and keyset
// paged, each with the model's pick, the views it leaned to, the owner's place among the
// recipients and his latest decision with its comment. Corrections go through sort.decide.
//
//   auto page = teach::decided(conn, filter, input);
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "orvel/contract/types/triage_ops.h"
#include "orvel/contract/wire.h"
#include "orvel/triage/db.h"

namespace orvel::triage::teach {

using DecidedPage = contract::wire::Page<contract::types::triage::DecidedItem>;

// The page carries the store revision like every other paged list.
[[nodiscard]] Result<DecidedPage> decided(const store::Connection& conn,
                                          const store::AccountFilter& filter,
                                          const contract::types::triage::LearningDecidedInput& in);
// The other categories the model scored, highest first.
[[nodiscard]] std::vector<contract::types::triage::ViewScore> alternatives(
    const std::optional<std::string>& scores_json, std::string_view picked);

}  // namespace orvel::triage::teach
