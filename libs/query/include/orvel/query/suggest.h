// Search suggestions while the user types: operators that complete the last word, saved
// searches, people the user has corresponded with, attachment files and matching threads.
// Reads only, inside the caller's one read transaction.
//
//   ORVEL_TRY(auto out, search::suggest(conn, filter, "from:ali", 5, now, tz));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/contract/ids.h"
#include "orvel/contract/type_info.h"
#include "orvel/core/time.h"
#include "orvel/query/sql.h"
#include "orvel/store/account_filter.h"
#include "orvel/store/connection.h"

namespace orvel::query {

struct SuggestItem {
  std::string label;
  std::optional<std::string> detail;
  std::optional<std::string> query;  // the search text to run
  std::optional<contract::ids::ThreadId> thread_id;
  std::optional<contract::ids::ContactId> contact_id;
  std::optional<contract::ids::AttachmentId> attachment_id;
  friend bool operator==(const SuggestItem&, const SuggestItem&) = default;
};

enum class SuggestGroupKind : std::uint8_t {
  kMail,
  kPeople,
  kFiles,
  kSavedSearch,
  kOperator,
  kCommand
};

struct SuggestGroup {
  SuggestGroupKind kind = SuggestGroupKind::kMail;
  std::vector<SuggestItem> items;
  friend bool operator==(const SuggestGroup&, const SuggestGroup&) = default;
};

struct SearchSuggestOutput {
  std::vector<SuggestGroup> groups;  // only groups with items, in the order they were built
  friend bool operator==(const SearchSuggestOutput&, const SearchSuggestOutput&) = default;
};

ORVEL_CONTRACT_TYPE(SuggestItem);
ORVEL_CONTRACT_TYPE(SuggestGroupKind);
ORVEL_CONTRACT_TYPE(SuggestGroup);
ORVEL_CONTRACT_TYPE(SearchSuggestOutput);

namespace search {

// Items per group when the caller names no limit; any limit is clamped to 1..20.
inline constexpr std::uint32_t kDefaultSuggestLimit = 5;

[[nodiscard]] ApiResult<SearchSuggestOutput> suggest(const store::Connection& conn,
                                                     const store::AccountFilter& filter,
                                                     std::string_view text, std::uint32_t limit,
                                                     std::int64_t now,
                                                     const core::time::TimeZone& tz);

// A count of exchanges spread between two moments, each halved in weight every
// `halving_days` of age: the weight of a person in the people ranking.
[[nodiscard]] double decayed_count(std::int64_t count, std::optional<std::int64_t> first,
                                   std::optional<std::int64_t> last, std::int64_t now,
                                   double halving_days);

}  // namespace search
}  // namespace orvel::query
