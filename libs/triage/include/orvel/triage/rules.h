// Triage rules: mail from one sender, domain or mailing list, or matching a search query,
// goes to a category or a custom view, optionally archived. Stored, validated and edited as
// journaled field effects (entity "triage.rule"); matched against one message's facts in the
// rules' matching order.
//
//   auto rule = rules::upsert(tx, input, Origin::kUser, false, now, log);
//   auto hit = rules::first_match(ctx, *rules::enabled(conn), facts);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvel/contract/enums.h"
#include "orvel/contract/types/triage.h"
#include "orvel/core/search.h"
#include "orvel/triage/db.h"

namespace orvel::kernel {
class EffectLog;
}
namespace orvel::store {
class WriteTx;
}

namespace orvel::triage {

using contract::enums::Origin;
using contract::types::triage::RuleInput;
using contract::types::triage::RuleKind;

// One stored rule.
struct StoredRule {
  std::string matcher;
  std::string route;
  std::optional<std::vector<std::int64_t>> account_ids;  // none: every account
  std::int64_t id = 0;
  std::int64_t priority = 100;
  std::int64_t created_at = 0;
  bool archive = false;
  bool learned = false;
  bool ai_may_lift = true;
  RuleKind kind = RuleKind::kSender;
  Origin origin = Origin::kUser;
  friend bool operator==(const StoredRule&, const StoredRule&) = default;

  // The contract's rule record ("ruleId", "kind", ..., "label": null, "aiMayLift").
  [[nodiscard]] nlohmann::json to_dto() const;
  // The compact journal form, keys in name order.
  [[nodiscard]] std::string snapshot() const;
};

// The facts of one message that rules are matched against.
struct RuleFacts {
  std::optional<std::int64_t> conversation;
  std::string sender_address;  // normalised; empty when none
  std::string sender_domain;
  std::string subject;
  std::string text;
  std::optional<std::string> list_id;  // as stored
  std::int64_t account = 0;
  bool has_attachments = false;
};

// The connection and the moment and zone that date terms resolve against.
struct MatchContext {
  const store::Connection& conn;
  core::search::TimeContext time;
};

namespace senders {
// A plausible domain name: two or more labels of letters, digits and "-", the last not
// all digits.
[[nodiscard]] bool is_domain(std::string_view text);
}  // namespace senders

namespace rules {

[[nodiscard]] Result<std::string> normalize(RuleKind kind, std::string_view matcher);
[[nodiscard]] Result<void> validate_route(const store::Connection& conn, std::string_view route);
[[nodiscard]] std::optional<contract::enums::Category> route_category(std::string_view route);
[[nodiscard]] std::optional<std::int64_t> route_view(std::string_view route);
[[nodiscard]] std::string list_id_norm(std::string_view list_id);

[[nodiscard]] Result<std::optional<StoredRule>> get(const store::Connection& conn, std::int64_t id);
// Enabled rules in matching order: priority, then non-domain before domain, then newest.
[[nodiscard]] Result<std::vector<StoredRule>> enabled(const store::Connection& conn);
[[nodiscard]] Result<StoredRule> upsert(store::WriteTx& tx, const RuleInput& input, Origin origin,
                                        bool learned, std::int64_t now, kernel::EffectLog& log);
[[nodiscard]] Result<void> delete_rule(store::WriteTx& tx, std::int64_t id, kernel::EffectLog& log);
// The revert writer of "triage.rule": restores the row image or deletes a created rule.
[[nodiscard]] Result<void> revert(store::WriteTx& tx, std::string_view key, std::string_view field,
                                  std::optional<std::string_view> before);
// The rule that now covers the conversation's list or sender; none without either.
[[nodiscard]] Result<std::optional<std::int64_t>> unsubscribe_rule(store::WriteTx& tx,
                                                                   std::int64_t conversation,
                                                                   std::int64_t now,
                                                                   kernel::EffectLog& log);
// A display label for a normalised list id, from the newest mail the caller may see.
[[nodiscard]] Result<std::optional<std::string>> list_label(const store::Connection& conn,
                                                            std::string_view list_id,
                                                            const store::AccountFilter& filter);

[[nodiscard]] Result<const StoredRule*> first_match(const MatchContext& ctx,
                                                    const std::vector<StoredRule>& rules,
                                                    const RuleFacts& facts);
[[nodiscard]] Result<bool> matches(const MatchContext& ctx, const StoredRule& rule,
                                   const RuleFacts& facts);

}  // namespace rules

}  // namespace orvel::triage
