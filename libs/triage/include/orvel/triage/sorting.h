// A message's sorting (its classification and view memberships) put back from the JSON
// texts that a clean resync parked it as. Sorting that sync or triage wrote first stays; a
// text that does not parse adds nothing. Beside them, the views library's way to a view's
// memberships. All run in the caller's write transaction; store failures come back mapped
// as the store maps them.
#pragma once

#include <cstdint>
#include <string_view>

#include "orvel/kernel/view_answers.h"
#include "orvel/triage/db.h"

namespace orvel::store {
class WriteTx;
}  // namespace orvel::store

namespace orvel::triage::sorting {

// `parked`: a JSON object with the classification's columns as members. Answers the rows
// added (0 or 1).
[[nodiscard]] Result<std::int64_t> restore_classification(store::WriteTx& tx, std::int64_t message,
                                                          std::string_view parked);

// `parked`: a JSON array of [view id, yes, confidence, why, source version]. Answers the
// rows added.
[[nodiscard]] Result<std::int64_t> restore_views(store::WriteTx& tx, std::int64_t message,
                                                 std::string_view parked);

// The view memberships as the views library changes them: a prompt view activated anew, or
// put back to a question older than its answers, drops them.
class ViewAnswerRows final : public kernel::ViewAnswers {
 public:
  [[nodiscard]] std::expected<void, ApiError> forget(store::WriteTx& tx,
                                                     std::int64_t view_id) const override;
};

}  // namespace orvel::triage::sorting
