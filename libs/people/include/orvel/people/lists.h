// The people settings' policy lists: VIP, blocked and never-AI senders (and never-AI
// domains) with when and by which action each was decided, and the image policies of
// senders and domains. Policies are global: no account scope, no paging.
//
//   ORVEL_TRY(auto entries, lists::vip(conn));
//   nlohmann::json out = lists::to_json(entries);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvel/contract/enums.h"
#include "orvel/contract/ids.h"
#include "orvel/people/db.h"
#include "orvel/store/names.h"

namespace orvel::people::lists {

struct SenderPolicyEntry {
  contract::enums::PolicyScope scope = contract::enums::PolicyScope::kSender;
  std::optional<std::int64_t> participant_id;
  std::optional<std::string> domain;
  std::optional<store::AddressRef> sender;
  std::int64_t set_at = 0;
  std::optional<contract::ids::ActionId> action_id;
};

struct ImagePolicyEntry {
  contract::enums::PolicyScope scope = contract::enums::PolicyScope::kSender;
  std::optional<std::int64_t> participant_id;
  std::optional<std::string> domain;
  std::optional<store::AddressRef> sender;
  contract::enums::ImagePolicy policy = contract::enums::ImagePolicy::kAlways;
  std::int64_t set_at = 0;
};

// The journaled action that last wrote a policy field, and that action's time.
struct LastDecision {
  std::optional<contract::ids::ActionId> action_id;
  std::optional<std::int64_t> at;
};
[[nodiscard]] Result<LastDecision> last_decision(const store::Connection& conn,
                                                 std::string_view entity,
                                                 std::string_view entity_key,
                                                 std::string_view field);

[[nodiscard]] Result<std::vector<SenderPolicyEntry>> vip(const store::Connection& conn);
[[nodiscard]] Result<std::vector<SenderPolicyEntry>> blocked(const store::Connection& conn);
[[nodiscard]] Result<std::vector<SenderPolicyEntry>> never_ai(const store::Connection& conn);
[[nodiscard]] Result<std::vector<ImagePolicyEntry>> image_policy(const store::Connection& conn);

// {"items": [...]} with each entry's keys sorted.
[[nodiscard]] nlohmann::json to_json(const std::vector<SenderPolicyEntry>& entries);
[[nodiscard]] nlohmann::json to_json(const std::vector<ImagePolicyEntry>& entries);

}  // namespace orvel::people::lists
