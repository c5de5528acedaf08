// The review queue: the newest pending suggestions of the caller's accounts that their AI
// settings let show, each with its conversation, proposed action, open draft, contact-merge
// reasons and detail card, and the approvals waiting for the owner, grouped by kind. Also
// the detail card of a proposed sender rule or knowledge item. Everything here only reads,
// inside the caller's read transaction.
//
//   auto list = suggestions::list(conn, call.accounts, input);
//   auto card = suggestion_detail::detail(conn, call.accounts, stored);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "orvel/contract/ai_features.h"
#include "orvel/contract/types/triage.h"
#include "orvel/contract/types/triage_ops.h"
#include "orvel/triage/db.h"
#include "orvel/triage/suggestions.h"

namespace orvel::triage {

namespace suggestions {

// At most this many pending suggestions and approvals become items of one listing.
inline constexpr std::int64_t kListedSuggestions = 500;
inline constexpr std::int64_t kListedApprovals = 200;

// The settings answers of one listing, each read once per account and name.
class VisibilityMemo {
 public:
  [[nodiscard]] bool feature(const store::Connection& conn, std::int64_t account,
                             contract::ai_features::AiFeature feature);
  [[nodiscard]] bool kind(const store::Connection& conn, std::int64_t account,
                          std::string_view name);
  [[nodiscard]] bool tracking(const store::Connection& conn, std::int64_t account);

 private:
  std::map<std::pair<std::int64_t, std::string>, bool> answers_;
};

// Whether the owner's settings for the suggestion's account let it show in the queue.
[[nodiscard]] bool visible(const store::Connection& conn, const StoredSuggestion& row,
                           VisibilityMemo& memo);

[[nodiscard]] Result<contract::types::triage::ReviewList> list(
    const store::Connection& conn, const store::AccountFilter& filter,
    const contract::types::triage::ReviewListInput& input);

}  // namespace suggestions

namespace suggestion_detail {

// The facts of a proposed sender rule or knowledge item; none for any other suggestion.
[[nodiscard]] Result<std::optional<contract::types::triage::ReviewDetail>> detail(
    const store::Connection& conn, const store::AccountFilter& filter,
    const StoredSuggestion& suggestion);

}  // namespace suggestion_detail

}  // namespace orvel::triage
