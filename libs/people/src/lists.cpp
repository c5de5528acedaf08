/*
 * Reads the sender and domain policy tables into the VIP, blocked, never-AI and image lists, and
 * turns those lists into JSON. Each list collects its rows first and lets the statement go before
 * it looks up the last decision for every entry. The time of the recorded action is preferred,
 * with the row's own time, or 0 for a domain, as the fallback. Where a list has both scopes,
 * senders come before domains.
 */
#include "orvel/people/lists.h"

#include <nlohmann/json.hpp>

#include "internal.h"
#include "orvel/base/expected.h"
#include "orvel/contract/codec.h"
#include "orvel/people/policy.h"
#include "sqlx.h"

namespace orvel::people::lists {
namespace {

using contract::enums::ImagePolicy;
using contract::enums::PolicyScope;
using nlohmann::json;

// Which sender rows a list shows; fixed texts, never caller input.
enum class SenderList : std::uint8_t { kVip, kBlocked, kNeverAi };

// The text is the whole WHERE clause. Joining another condition to it would need brackets, because
// the blocked case contains an OR.
std::string_view list_condition(SenderList list) {
  switch (list) {
    case SenderList::kVip:
      return "vip = 1";
    case SenderList::kBlocked:
      return "blocked = 1 OR gate_decision = 'blocked'";
    case SenderList::kNeverAi:
      return "never_ai = 1";
  }
  // A value outside the enum selects no rows, so the list comes out empty rather than complete.
  return "0";
}

// The field name under which the decision is looked up in v_field_version, which is separate from
// the condition that selects the rows.
std::string_view list_field(SenderList list) {
  switch (list) {
    case SenderList::kVip:
      return "vip";
    case SenderList::kBlocked:
      return "blocked";
    case SenderList::kNeverAi:
      return "never_ai";
  }
  return "vip";
}

// The match is exact, including case; other text gives none, and the image list then leaves that
// row out.
std::optional<ImagePolicy> parse_image_policy(std::string_view text) {
  if (text == "always") return ImagePolicy::kAlways;
  if (text == "primary_only") return ImagePolicy::kPrimaryOnly;
  if (text == "never") return ImagePolicy::kNever;
  return std::nullopt;
}

// Newest first by the row's decision time, or its update time where that is NULL. The participant
// id breaks ties, so rows with equal times keep a fixed order.
Result<std::vector<SenderPolicyEntry>> sender_list(const store::Connection& conn, SenderList list) {
  const std::string sql =
      "SELECT participant_id, COALESCE(decided_at, updated_at) FROM sender_policy WHERE " +
      std::string(list_condition(list)) +
      "\nORDER BY COALESCE(decided_at, updated_at) DESC, participant_id DESC";
  std::vector<std::pair<std::int64_t, std::int64_t>> rows;
  {
    ORVEL_TRY(auto st, sqlx::query(conn, sql));
    for (;;) {
      ORVEL_TRY(bool row, sqlx::step(st));
      if (!row) break;
      rows.emplace_back(st.column_int64(0), st.column_int64(1));
    }
  }
  std::vector<SenderPolicyEntry> out;
  out.reserve(rows.size());
  for (const auto& [p, at] : rows) {
    ORVEL_TRY(auto last, last_decision(conn, "sender_policy", std::to_string(p), list_field(list)));
    SenderPolicyEntry e;
    e.participant_id = p;
    // One address that cannot be read fails the whole list, not just its entry.
    ORVEL_TRY(e.sender, detail::sender_ref(conn, p));
    // With a row time of 500 and an action created at 900, the entry shows 900; without a recorded
    // action it shows 500.
    e.set_at = last.at.value_or(at);
    e.action_id = last.action_id;
    out.push_back(std::move(e));
  }
  return out;
}

// An absent value becomes an explicit null, so the key is present in each item.
json opt_json(const auto& v) { return v ? json(*v) : json(nullptr); }

// An address that fails to convert also becomes null, and the rest of the list is still delivered.
json ref_json(const std::optional<store::AddressRef>& ref) {
  if (!ref) return nullptr;
  auto v = contract::to_value(*ref);
  return v ? std::move(*v) : json(nullptr);
}

std::string_view scope_text(PolicyScope scope) {
  return scope == PolicyScope::kSender ? "sender" : "domain";
}

}  // namespace

// Finds when, and by which action, a field was last set. No version row gives an empty result, not
// an error. The left join keeps a version whose action row is gone, so an action id can come back
// without a time.
Result<LastDecision> last_decision(const store::Connection& conn, std::string_view entity,
                                   std::string_view entity_key, std::string_view field) {
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT fv.last_action_id, a.created_at FROM v_field_version fv "
                                 "LEFT JOIN v_action a ON a.id = fv.last_action_id\n"
                                 "WHERE fv.entity=?1 AND fv.entity_key=?2 AND fv.field=?3",
                                 entity, entity_key, field));
  ORVEL_TRY(bool row, sqlx::step(st));
  LastDecision out;
  if (!row) return out;
  out.at = sqlx::opt_int(st, 1);
  out.action_id = detail::action_id_of(sqlx::opt_text(st, 0));
  return out;
}

Result<std::vector<SenderPolicyEntry>> vip(const store::Connection& conn) {
  return sender_list(conn, SenderList::kVip);
}

Result<std::vector<SenderPolicyEntry>> blocked(const store::Connection& conn) {
  return sender_list(conn, SenderList::kBlocked);
}

// Senders come first, by time, then domains in alphabetical order; the two groups are not sorted
// together.
Result<std::vector<SenderPolicyEntry>> never_ai(const store::Connection& conn) {
  ORVEL_TRY(auto out, sender_list(conn, SenderList::kNeverAi));
  std::vector<std::string> domains;
  {
    ORVEL_TRY(
        auto st,
        sqlx::query(conn, "SELECT domain FROM domain_policy WHERE never_ai = 1 ORDER BY domain"));
    for (;;) {
      ORVEL_TRY(bool row, sqlx::step(st));
      if (!row) break;
      domains.push_back(st.column_text(0));
    }
  }
  for (auto& d : domains) {
    ORVEL_TRY(auto last, last_decision(conn, "domain_policy", d, "never_ai"));
    SenderPolicyEntry e;
    e.scope = PolicyScope::kDomain;
    // Moved only after the lookup above has used it as the key.
    e.domain = std::move(d);
    // The query reads no time from domain_policy, so 0 stands for an unknown one.
    e.set_at = last.at.value_or(0);
    e.action_id = last.action_id;
    out.push_back(std::move(e));
  }
  return out;
}

// Built like the never-AI list, but each row carries a policy text that has to be understood
// first. Sender rows are ordered by their update time, and the decision time plays no part.
Result<std::vector<ImagePolicyEntry>> image_policy(const store::Connection& conn) {
  std::vector<ImagePolicyEntry> out;
  std::vector<std::tuple<std::int64_t, std::string, std::int64_t>> senders;
  {
    ORVEL_TRY(auto st, sqlx::query(conn,
                                   "SELECT participant_id, image_policy, updated_at FROM "
                                   "sender_policy WHERE image_policy IS NOT NULL\n"
                                   "ORDER BY updated_at DESC, participant_id DESC"));
    for (;;) {
      ORVEL_TRY(bool row, sqlx::step(st));
      if (!row) break;
      senders.emplace_back(st.column_int64(0), st.column_text(1), st.column_int64(2));
    }
  }
  for (const auto& [p, text, updated] : senders) {
    auto policy = parse_image_policy(text);
    // A row with an unknown policy text is skipped before any further lookup, so it cannot fail
    // the list.
    if (!policy) continue;
    ORVEL_TRY(auto last, last_decision(conn, "sender_policy", std::to_string(p), "image_policy"));
    ImagePolicyEntry e;
    e.participant_id = p;
    ORVEL_TRY(e.sender, detail::sender_ref(conn, p));
    e.policy = *policy;
    e.set_at = last.at.value_or(updated);
    out.push_back(std::move(e));
  }
  std::vector<std::pair<std::string, std::string>> domains;
  {
    ORVEL_TRY(auto st, sqlx::query(conn,
                                   "SELECT domain, image_policy FROM domain_policy WHERE "
                                   "image_policy IS NOT NULL ORDER BY domain"));
    for (;;) {
      ORVEL_TRY(bool row, sqlx::step(st));
      if (!row) break;
      domains.emplace_back(st.column_text(0), st.column_text(1));
    }
  }
  for (auto& [domain, text] : domains) {
    auto policy = parse_image_policy(text);
    if (!policy) continue;
    ORVEL_TRY(auto last, last_decision(conn, "domain_policy", domain, "image_policy"));
    ImagePolicyEntry e;
    e.scope = PolicyScope::kDomain;
    e.domain = std::move(domain);
    e.policy = *policy;
    // As in the never-AI list, a domain without a recorded action gets 0.
    e.set_at = last.at.value_or(0);
    out.push_back(std::move(e));
  }
  return out;
}

// Both scopes share one shape: a domain entry has null for the participant and the sender, and a
// sender entry has null for the domain.
json to_json(const std::vector<SenderPolicyEntry>& entries) {
  json items = json::array();
  for (const auto& e : entries) {
    items.push_back({{"scope", scope_text(e.scope)},
                     {"participantId", opt_json(e.participant_id)},
                     {"domain", opt_json(e.domain)},
                     {"sender", ref_json(e.sender)},
                     {"setAt", e.set_at},
                     {"actionId", e.action_id ? json(e.action_id->to_string()) : json(nullptr)}});
  }
  // The double braces make an object with the single key "items"; with one pair the library would
  // build a two-element array.
  return {{"items", std::move(items)}};
}

// Differs from the sender version in carrying the policy text and leaving out the action id.
json to_json(const std::vector<ImagePolicyEntry>& entries) {
  json items = json::array();
  for (const auto& e : entries) {
    items.push_back({{"scope", scope_text(e.scope)},
                     {"participantId", opt_json(e.participant_id)},
                     {"domain", opt_json(e.domain)},
                     {"sender", ref_json(e.sender)},
                     {"policy", policy::image_policy_text(e.policy)},
                     {"setAt", e.set_at}});
  }
  return {{"items", std::move(items)}};
}

}  // namespace orvel::people::lists
