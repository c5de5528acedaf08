/*
 * Stores per-sender and per-domain policies, applies user actions to them and undoes those
 * actions. A registered hook unpacks its action, checks that the caller reaches every mailbox,
 * resolves the target to senders and sets fields one at a time. A setter reads the stored value,
 * skips the write when nothing would change, and otherwise writes the row and appends the old and
 * new values to the effect log. Reverts take a logged table, key, field and old value and go
 * straight to the same row writers, without logging. Both paths therefore mark affected senders as
 * touched and announce the contact change in one place.
 */
#include "orvel/people/policy.h"
#include "orvel/base/ascii.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "internal.h"
#include "orvel/actions/actions.h"
#include "orvel/actions/selection.h"
#include "orvel/base/expected.h"
#include "orvel/base/utf8.h"
#include "orvel/contract/codec.h"
#include "orvel/kernel/effect_log.h"
#include "orvel/kernel/effects.h"
#include "orvel/people/contacts.h"
#include "orvel/people/lookalike.h"
#include "sqlx.h"

namespace orvel::people {

using nlohmann::json;

// These names are spliced into SQL, where a column cannot be a bound parameter, and are also
// written to the effect log. Renaming one would break the lookup of fields in entries already
// logged.
std::string_view column(SField field) {
  switch (field) {
    case SField::kVip:
      return "vip";
    case SField::kBlocked:
      return "blocked";
    case SField::kGateDecision:
      return "gate_decision";
    case SField::kRouteView:
      return "route_view";
    case SField::kNeverAi:
      return "never_ai";
    case SField::kImagePolicy:
      return "image_policy";
    case SField::kDecidedAt:
      return "decided_at";
  }
  return "vip";
}

// Inverts column() by trying each field, so the two cannot disagree on spelling. A new field must
// be added to this list as well, or its logged changes cannot be reverted.
std::optional<SField> parse_sfield(std::string_view text) {
  for (auto f : {SField::kVip, SField::kBlocked, SField::kGateDecision, SField::kRouteView,
                 SField::kNeverAi, SField::kImagePolicy, SField::kDecidedAt}) {
    if (column(f) == text) return f;
  }
  return std::nullopt;
}

std::string_view column(DField field) {
  return field == DField::kNeverAi ? "never_ai" : "image_policy";
}

// Unknown text gives no value instead of kNone, so callers can tell an unrecognised decision from
// an undecided sender.
std::optional<GateDecision> parse_gate_decision(std::string_view text) {
  if (text == "none") return GateDecision::kNone;
  if (text == "approved") return GateDecision::kApproved;
  if (text == "blocked") return GateDecision::kBlocked;
  return std::nullopt;
}

std::string_view gate_decision_text(GateDecision decision) {
  switch (decision) {
    case GateDecision::kNone:
      return "none";
    case GateDecision::kApproved:
      return "approved";
    case GateDecision::kBlocked:
      return "blocked";
  }
  return "none";
}

namespace policy {
namespace {

// A stored column as JSON, read with its storage class.
json policy_column_json(const store::Statement& st) {
  // Expects a row whose column 0 is typeof() of the field and column 1 the field itself, the order
  // both value readers select. The type must come first, as it decides which accessor reads the
  // value.
  const std::string type = st.column_text(0);
  if (type == "integer") return st.column_int64(1);
  if (type == "real") {
    const double d = st.column_double(1);
    // JSON has no form for infinity or NaN, so such a number is read as null.
    return std::isfinite(d) ? json(d) : json(nullptr);
  }
  if (type == "text") return base::lossy_utf8(st.column_text(1));
  return nullptr;  // NULL and blobs
}

// A JSON value as the statement parameter it is stored as.
Result<void> policy_bind_json(store::Statement& st, int index, const json& value) {
  // Starts out as success, and each supported type overwrites it with the outcome of its bind.
  // Arrays and objects leave early with an error, as no column holds them.
  std::expected<void, store::StoreError> ok;
  switch (value.type()) {
    case json::value_t::null:
      ok = st.bind_null(index);
      break;
    case json::value_t::boolean:
      ok = st.bind(index, std::int64_t{value.get<bool>() ? 1 : 0});
      break;
    case json::value_t::number_integer:
      ok = st.bind(index, value.get<std::int64_t>());
      break;
    // The JSON parser stores nonnegative integers as unsigned, so a logged 1 arrives here during a
    // revert while a 1 set from an int takes the signed branch. Values above the int64 maximum are
    // bound as 0.
    case json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      ok = st.bind(index, u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                              ? std::int64_t{0}
                              : static_cast<std::int64_t>(u));
      break;
    }
    case json::value_t::number_float:
      ok = st.bind(index, std::int64_t{0});
      break;
    case json::value_t::string:
      ok = st.bind(index, std::string_view(value.get_ref<const std::string&>()));
      break;
    default:
      return std::unexpected(ApiError(ErrorCode::kInternal, "unsupported policy value"));
  }
  if (!ok) return std::unexpected(db::sql(ok.error()));
  return {};
}

// A missing row and a stored NULL both become an absent text. On revert that turns into the
// field's default, so the log does not record whether the row existed.
std::optional<std::string> effect_text_of(const std::optional<json>& value) {
  if (!value || value->is_null()) return std::nullopt;
  return detail::dump(*value);
}

// Steps shared by the field writer and the revert: row, value, stamp, touch, lookalike.
Result<void> write_sender(store::WriteTx& tx, std::int64_t participant, SField field,
                          const json& value) {
  const auto& conn = tx.conn();
  const std::string device = db::device_id(conn);
  // Makes sure there is a row for the UPDATE to hit; without it, the first policy for a sender
  // would change nothing. An existing row keeps its other fields.
  ORVEL_TRY_VOID(sqlx::run(conn,
                           "INSERT INTO sender_policy(participant_id, device_id, updated_at) "
                           "VALUES(?1, ?2, ?3) ON CONFLICT(participant_id) DO NOTHING",
                           participant, device, tx.now()));
  const std::string sql = "UPDATE sender_policy SET " + std::string(column(field)) +
                          "=?2, device_id=?3, updated_at=?4 WHERE participant_id=?1";
  // The query call binds ?1, and the remaining parameters are bound by hand because the type of ?2
  // depends on the JSON value.
  ORVEL_TRY(auto st, sqlx::query(conn, sql, participant));
  ORVEL_TRY_VOID(policy_bind_json(st, 2, value));
  if (auto b = st.bind(3, std::string_view(device)); !b) return std::unexpected(db::sql(b.error()));
  if (auto b = st.bind(4, tx.now()); !b) return std::unexpected(db::sql(b.error()));
  if (auto done = st.run(); !done) return std::unexpected(db::sql(done.error()));
  tx.touch_sender(participant);
  tx.changed_id(contract::enums::Topic::kContact, std::to_string(participant));
  // The lookalike mark is recomputed for these three fields alone, and after the UPDATE has run,
  // so the refresh reads the new value.
  if (field == SField::kVip || field == SField::kBlocked || field == SField::kGateDecision) {
    ORVEL_TRY(bool marked, lookalike::refresh(tx, participant));
    (void)marked;
  }
  return {};
}

Result<void> write_domain(store::WriteTx& tx, std::string_view domain, DField field,
                          const json& value) {
  const auto& conn = tx.conn();
  // As with senders, the row must exist before the UPDATE. Here it may be short-lived: clearing
  // never_ai on a row without an image policy inserts or keeps the row, updates it, then deletes
  // it below.
  ORVEL_TRY_VOID(sqlx::run(
      conn, "INSERT INTO domain_policy(domain) VALUES(?1) ON CONFLICT(domain) DO NOTHING", domain));
  const std::string sql =
      "UPDATE domain_policy SET " + std::string(column(field)) + "=?2 WHERE domain=?1";
  ORVEL_TRY(auto st, sqlx::query(conn, sql, domain));
  ORVEL_TRY_VOID(policy_bind_json(st, 2, value));
  if (auto done = st.run(); !done) return std::unexpected(db::sql(done.error()));
  // A domain row lives only while it holds a policy.
  ORVEL_TRY_VOID(sqlx::run(
      conn, "DELETE FROM domain_policy WHERE domain=?1 AND never_ai=0 AND image_policy IS NULL",
      domain));
  // A domain policy affects every participant under it, so each is touched. The COALESCE must stay
  // the same as in domain_of, or senders whose policy resolves to this domain would be missed.
  ORVEL_TRY(
      auto members,
      sqlx::ints(conn, "SELECT id FROM v_participant WHERE COALESCE(registrable_domain, domain)=?1",
                 domain));
  for (auto p : members) tx.touch_sender(p);
  tx.changed_id(contract::enums::Topic::kContact, std::string(domain));
  return {};
}

// Turns a missing domain into a validation error, so a domain-scoped action stops instead of
// writing a policy under no key.
Result<std::string> sender_domain(const store::Connection& conn, std::int64_t participant) {
  ORVEL_TRY(auto domain, domain_of(conn, participant));
  if (!domain) {
    return std::unexpected(ApiError(ErrorCode::kValidationFailed, "sender has no domain"));
  }
  return std::move(*domain);
}

// No row counts as undecided. A value that is not text, or is not a known decision, gives no value
// and so compares unequal to kBlocked in the callers.
std::optional<GateDecision> stored_decision(const std::optional<json>& value) {
  if (!value) return GateDecision::kNone;
  if (!value->is_string()) return std::nullopt;
  return parse_gate_decision(value->get_ref<const std::string&>());
}

}  // namespace

// The value a field is taken to have when the sender has no row. Setters compare against it and
// reverts write it back, so it must agree with what readers of the table treat as unset.
json absent_value(SField field) {
  switch (field) {
    case SField::kVip:
    case SField::kBlocked:
    case SField::kNeverAi:
      return 0;
    case SField::kGateDecision:
      return "none";
    case SField::kRouteView:
    case SField::kImagePolicy:
    case SField::kDecidedAt:
      return nullptr;
  }
  return nullptr;
}

// These two defaults are the same pair that write_domain tests before deleting a row; changing one
// side alone would keep empty rows or drop rows that hold a policy.
json absent_value(DField field) { return field == DField::kNeverAi ? json(0) : json(nullptr); }

std::string_view image_policy_text(contract::enums::ImagePolicy policy) {
  switch (policy) {
    case contract::enums::ImagePolicy::kAlways:
      return "always";
    case contract::enums::ImagePolicy::kPrimaryOnly:
      return "primary_only";
    case contract::enums::ImagePolicy::kNever:
      return "never";
  }
  return "always";
}

// The outer optional is empty when there is no row, while a row with a NULL column gives a JSON
// null. Setters replace just the first case with the default.
Result<std::optional<json>> sender_value(const store::Connection& conn, std::int64_t participant,
                                         SField field) {
  const std::string c(column(field));
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT typeof(" + c + "), " + c +
                                     " FROM sender_policy WHERE participant_id=?1",
                                 participant));
  ORVEL_TRY(bool row, sqlx::step(st));
  if (!row) return std::optional<json>{};
  return std::optional<json>(policy_column_json(st));
}

Result<std::optional<json>> domain_value(const store::Connection& conn, std::string_view domain,
                                         DField field) {
  const std::string c(column(field));
  ORVEL_TRY(
      auto st,
      sqlx::query(conn, "SELECT typeof(" + c + "), " + c + " FROM domain_policy WHERE domain=?1",
                  domain));
  ORVEL_TRY(bool row, sqlx::step(st));
  if (!row) return std::optional<json>{};
  return std::optional<json>(policy_column_json(st));
}

// Prefers the registrable domain, so subdomains share one policy: senders at a.example.com and
// b.example.com both map to example.com when that is stored for them. The full domain is the
// fallback.
Result<std::optional<std::string>> domain_of(const store::Connection& conn,
                                             std::int64_t participant) {
  return sqlx::one_text(
      conn, "SELECT COALESCE(registrable_domain, domain) FROM v_participant WHERE id=?1",
      participant);
}

// Named participants come first, then one sender per thread, with duplicates dropped and
// first-seen order kept. Messages narrow the choice within threads; they add no sender on their
// own.
Result<std::vector<std::int64_t>> target_senders(const store::Connection& conn,
                                                 const actions::ResolvedTarget& target) {
  std::vector<std::int64_t> out;
  std::unordered_set<std::int64_t> seen;
  auto add = [&](std::int64_t p) {
    if (seen.insert(p).second) out.push_back(p);
  };
  for (const auto& p : target.participants) add(p.value());
  std::string filter;
  if (!target.messages.empty()) {
    std::vector<std::int64_t> ids;
    ids.reserve(target.messages.size());
    for (const auto& m : target.messages) ids.push_back(m.value());
    // The ids are 64-bit integers, so the list placed in the SQL text holds numbers and no caller
    // text.
    filter = " AND id IN (" + comma_list(ids) + ")";
  }
  // Picks the sender of the newest incoming, undeleted message, with the id breaking ties in time.
  // If sender 5 wrote at 10:00 and sender 8 at 11:00, the thread gives 8, but selecting just the
  // first message gives 5. Skipping outgoing mail keeps the user's own address out of the result.
  const std::string sql =
      "SELECT from_participant FROM v_message WHERE conversation_id=?1 AND is_outgoing=0 AND "
      "deleted_at IS NULL AND from_participant IS NOT NULL" +
      filter + " ORDER BY sent_at DESC, id DESC LIMIT 1";
  for (const auto& t : target.threads) {
    ORVEL_TRY(auto sender, sqlx::one_int(conn, sql, t.value()));
    // A thread without a matching message adds nobody; the empty case is judged later, over the
    // whole target.
    if (sender) add(*sender);
  }
  return out;
}

// A sender policy is stored per participant, not per account, so it reaches mail in every mailbox.
// A caller with no account list is unrestricted; one limited to {1, 2} is refused while accounts
// 1, 2 and 3 are live. Listed ids that are no longer live make no difference.
Result<void> require_all_mailboxes(const store::Connection& conn, const kernel::Caller& caller) {
  if (!caller.accounts) return {};
  ORVEL_TRY(auto live, db::all_accounts(conn));
  const auto& mine = *caller.accounts;
  for (auto a : live) {
    const bool listed =
        std::any_of(mine.begin(), mine.end(), [a](const auto& id) { return id.value() == a; });
    if (!listed) {
      return std::unexpected(ApiError(ErrorCode::kPermissionDenied,
                                      "sender-scoped action needs access to all mailboxes"));
    }
  }
  return {};
}

// The permission check runs before the lookup, so a restricted caller learns nothing about the
// target's senders. On success the list has at least one entry.
Result<std::vector<std::int64_t>> action_senders(const store::Connection& conn,
                                                 const kernel::Caller& caller,
                                                 const actions::ResolvedTarget& target) {
  ORVEL_TRY_VOID(require_all_mailboxes(conn, caller));
  ORVEL_TRY(auto senders, target_senders(conn, target));
  if (senders.empty()) {
    return std::unexpected(
        ApiError(ErrorCode::kValidationFailed, "no sender to apply the policy to"));
  }
  return senders;
}

// Returns whether anything changed. Setting a default on a sender without a row is a no-op that
// creates no row and no log entry. Pass numbers for flags: a JSON true does not equal a stored 1
// and would count as a change.
Result<bool> set_sender(store::WriteTx& tx, std::int64_t participant, SField field,
                        const json& value, kernel::EffectLog* log) {
  ORVEL_TRY(auto stored, sender_value(tx.conn(), participant, field));
  const json current = stored ? *stored : absent_value(field);
  if (current == value) return false;
  ORVEL_TRY_VOID(write_sender(tx, participant, field, value));
  // Logged after the write has succeeded, so an entry stands for a change that was made. A null
  // log writes without recording an undo step.
  if (log) {
    log->push({"sender_policy", std::to_string(participant), std::string(column(field)),
               effect_text_of(stored), effect_text_of(value)});
  }
  return true;
}

// Works like set_sender, but setting the last policy of a domain back to its default also removes
// the row. The old value is read beforehand, so the log still has it.
Result<bool> set_domain(store::WriteTx& tx, std::string_view domain, DField field,
                        const json& value, kernel::EffectLog* log) {
  ORVEL_TRY(auto stored, domain_value(tx.conn(), domain, field));
  const json current = stored ? *stored : absent_value(field);
  if (current == value) return false;
  ORVEL_TRY_VOID(write_domain(tx, domain, field, value));
  if (log) {
    log->push({"domain_policy", std::string(domain), std::string(column(field)),
               effect_text_of(stored), effect_text_of(value)});
  }
  return true;
}

// VIP and blocked exclude each other, so turning VIP on clears the block. For a sender with
// blocked 1 and a "blocked" decision, the log gets vip to 1, blocked to 0, the decision to
// "approved", plus the route and decision time where they differ. Turning VIP off resets that flag
// and restores nothing else.
Result<void> apply_vip(store::WriteTx& tx, const actions::EffectCtx& ctx,
                       const actions::ResolvedTarget& target, bool on, kernel::EffectLog& log) {
  ORVEL_TRY(auto senders, action_senders(tx.conn(), ctx.caller, target));
  for (auto p : senders) {
    ORVEL_TRY_VOID(set_sender(tx, p, SField::kVip, on ? 1 : 0, &log));
    if (!on) continue;
    ORVEL_TRY_VOID(set_sender(tx, p, SField::kBlocked, 0, &log));
    // A VIP the screener had blocked is let through to the main view.
    ORVEL_TRY(auto decision, sender_value(tx.conn(), p, SField::kGateDecision));
    if (stored_decision(decision) == GateDecision::kBlocked) {
      ORVEL_TRY_VOID(set_sender(tx, p, SField::kGateDecision, "approved", &log));
      ORVEL_TRY_VOID(set_sender(tx, p, SField::kRouteView, "primary", &log));
      ORVEL_TRY_VOID(set_sender(tx, p, SField::kDecidedAt, ctx.now, &log));
    }
  }
  return {};
}

// Blocking clears VIP and stamps the decision time but leaves the screener decision alone.
// Blocking again later still writes and logs the new time, even though both flags are already set.
Result<void> apply_block(store::WriteTx& tx, const actions::EffectCtx& ctx,
                         const actions::ResolvedTarget& target, bool on, kernel::EffectLog& log) {
  ORVEL_TRY(auto senders, action_senders(tx.conn(), ctx.caller, target));
  for (auto p : senders) {
    if (on) {
      ORVEL_TRY_VOID(set_sender(tx, p, SField::kBlocked, 1, &log));
      ORVEL_TRY_VOID(set_sender(tx, p, SField::kVip, 0, &log));
      ORVEL_TRY_VOID(set_sender(tx, p, SField::kDecidedAt, ctx.now, &log));
      continue;
    }
    ORVEL_TRY_VOID(set_sender(tx, p, SField::kBlocked, 0, &log));
    // Unblocking lifts a screener block; an approval stays.
    ORVEL_TRY(auto decision, sender_value(tx.conn(), p, SField::kGateDecision));
    if (stored_decision(decision) == GateDecision::kBlocked) {
      // The decision goes back to "none", not "approved", so the sender is undecided again.
      ORVEL_TRY_VOID(set_sender(tx, p, SField::kGateDecision, "none", &log));
    }
  }
  return {};
}

// Domain scope is applied once per sender, but two senders from one domain give one log entry: the
// second call finds the value already set and returns early.
Result<void> apply_never_ai(store::WriteTx& tx, const actions::EffectCtx& ctx,
                            const actions::ResolvedTarget& target, bool on, PolicyScope scope,
                            kernel::EffectLog& log) {
  ORVEL_TRY(auto senders, action_senders(tx.conn(), ctx.caller, target));
  for (auto p : senders) {
    if (scope == PolicyScope::kSender) {
      ORVEL_TRY_VOID(set_sender(tx, p, SField::kNeverAi, on ? 1 : 0, &log));
    } else {
      ORVEL_TRY(auto domain, sender_domain(tx.conn(), p));
      ORVEL_TRY_VOID(set_domain(tx, domain, DField::kNeverAi, on ? 1 : 0, &log));
    }
  }
  return {};
}

// There is no off switch here: "always" is stored as text and differs from the unset NULL. A field
// returns to NULL when a revert restores that earlier state.
Result<void> apply_image_policy(store::WriteTx& tx, const actions::EffectCtx& ctx,
                                const actions::ResolvedTarget& target, PolicyScope scope,
                                contract::enums::ImagePolicy policy, kernel::EffectLog& log) {
  ORVEL_TRY(auto senders, action_senders(tx.conn(), ctx.caller, target));
  const json value = std::string(image_policy_text(policy));
  for (auto p : senders) {
    if (scope == PolicyScope::kSender) {
      ORVEL_TRY_VOID(set_sender(tx, p, SField::kImagePolicy, value, &log));
    } else {
      ORVEL_TRY(auto domain, sender_domain(tx.conn(), p));
      ORVEL_TRY_VOID(set_domain(tx, domain, DField::kImagePolicy, value, &log));
    }
  }
  return {};
}

// Accepts the key and field exactly as set_sender logged them. It skips the comparison with the
// current value, so the row is written, stamped with the present time and device, and touched even
// if it already matches.
Result<void> revert_sender(store::WriteTx& tx, std::string_view key, std::string_view field,
                           std::optional<std::string_view> before) {
  auto participant = base::parse_decimal_i64(key);
  if (!participant) return std::unexpected(ApiError(ErrorCode::kInternal, "bad sender key"));
  auto f = parse_sfield(field);
  if (!f) return std::unexpected(ApiError(ErrorCode::kInternal, "unknown sender_policy field"));
  // No earlier text means the field was unset, so the default is written. The row itself stays,
  // even if the action being undone created it.
  json value = absent_value(*f);
  if (before) {
    auto parsed = contract::parse_json(*before);
    value = parsed ? std::move(*parsed) : json(nullptr);
  }
  return write_sender(tx, *participant, *f, value);
}

// The key is the domain text itself. Restoring a default can delete the row through write_domain,
// which undoes a policy that had created it.
Result<void> revert_domain(store::WriteTx& tx, std::string_view key, std::string_view field,
                           std::optional<std::string_view> before) {
  std::optional<DField> f;
  // These literals must match what column() returns for the domain fields, since that is what
  // set_domain logs.
  if (field == "never_ai") f = DField::kNeverAi;
  if (field == "image_policy") f = DField::kImagePolicy;
  if (!f) return std::unexpected(ApiError(ErrorCode::kInternal, "unknown domain_policy field"));
  json value = absent_value(*f);
  if (before) {
    auto parsed = contract::parse_json(*before);
    value = parsed ? std::move(*parsed) : json(nullptr);
  }
  return write_domain(tx, key, *f, value);
}

// Each hook is filed under an action tag but receives the whole variant, so it unpacks its own
// alternative and reports success without effect if another one is held.
void register_effect_hooks(kernel::EffectRegistry& registry) {
  namespace kind = contract::actions::kind;
  using Tag = contract::actions::ActionKindTag;
  const std::string owner(kRegistrar);
  registry.add_hook(
      Tag::kVip, owner,
      [](store::WriteTx& tx, const actions::EffectCtx& ctx, const actions::ResolvedTarget& target,
         const contract::actions::ActionKind& k, kernel::EffectLog& log) -> Result<void> {
        const auto* vip = std::get_if<kind::Vip>(&k);
        if (!vip) return {};
        return apply_vip(tx, ctx, target, vip->on, log);
      });
  // One hook serves two tags. A spam block carries no on flag here and is applied as a block,
  // while a plain block can also be turned off.
  auto block = [](store::WriteTx& tx, const actions::EffectCtx& ctx,
                  const actions::ResolvedTarget& target, const contract::actions::ActionKind& k,
                  kernel::EffectLog& log) -> Result<void> {
    if (std::holds_alternative<kind::SpamBlock>(k)) return apply_block(tx, ctx, target, true, log);
    const auto* b = std::get_if<kind::Block>(&k);
    if (!b) return {};
    return apply_block(tx, ctx, target, b->on, log);
  };
  registry.add_hook(Tag::kBlock, owner, block);
  registry.add_hook(Tag::kSpamBlock, owner, block);
  registry.add_hook(
      Tag::kNeverAi, owner,
      [](store::WriteTx& tx, const actions::EffectCtx& ctx, const actions::ResolvedTarget& target,
         const contract::actions::ActionKind& k, kernel::EffectLog& log) -> Result<void> {
        const auto* n = std::get_if<kind::NeverAi>(&k);
        if (!n) return {};
        return apply_never_ai(tx, ctx, target, n->on, n->scope, log);
      });
  registry.add_hook(
      Tag::kImagePolicy, owner,
      [](store::WriteTx& tx, const actions::EffectCtx& ctx, const actions::ResolvedTarget& target,
         const contract::actions::ActionKind& k, kernel::EffectLog& log) -> Result<void> {
        const auto* i = std::get_if<kind::ImagePolicy>(&k);
        if (!i) return {};
        return apply_image_policy(tx, ctx, target, i->scope, i->policy, log);
      });
}

// The table names must equal the first member of the entries pushed by set_sender and set_domain;
// they are what ties a logged change to its revert function.
void register_reverts(kernel::EffectRegistry& registry) {
  registry.register_revert("sender_policy", std::string(kRegistrar), &revert_sender);
  registry.register_revert("domain_policy", std::string(kRegistrar), &revert_domain);
}

}  // namespace policy
}  // namespace orvel::people
