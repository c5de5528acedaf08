/*
 * Stores suggestions and carries them from proposal to decision. propose_marked() encodes the
 * action and target, reuses or supersedes earlier rows for the same conversation and inserts the
 * new one; resolve() later hands back the action and target of a pending row. set_status() records
 * a decision in the effect log, and revert() uses that entry to undo it. The encoded target shares
 * the action_id column behind a "target:" prefix, so code that writes or reads that column must
 * respect the prefix. The TriageSuggestions methods are thin entry points over these functions.
 */
#include "orvel/triage/suggestions.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "orvel/base/ascii.h"
#include "orvel/contract/codec.h"
#include "orvel/kernel/effect_log.h"
#include "orvel/store/api_error.h"
#include "orvel/store/sqlx.h"
#include "orvel/store/write_tx.h"
#include "stmt.h"

namespace orvel::triage {

namespace {

// The position of a name is the numeric value of its SuggestionKind, so the order must match the
// enum; parse_kind() and kind_name() both rely on it.
constexpr std::string_view kKinds[] = {
    "action",    "recategorize", "create_sender_rule", "contact_merge",
    "knowledge", "reply",        "workflow_approval",  "mcp_send"};
// read_suggestion() reads these by position, so a column added or moved here must change there
// too. The COALESCE calls turn a null reason into empty text and a null confidence into 0.
constexpr std::string_view kSuggestionColumns =
    "id, account_id, conversation_id, message_id, kind, params_json, COALESCE(why,''), "
    "COALESCE(confidence,0), draft_id, status, action_id, created_at";
// An extra key inside params_json that holds the caller's marker. mark_of() reads it and
// read_action() removes it.
constexpr std::string_view kMarkerKey = "orvelOrigin";

ApiError encode_error() { return {ErrorCode::kInternal, "suggestion encode"}; }

// Missing, malformed and undecodable text all give none; get() still returns the row, and
// resolve() then reports that it has no action.
std::optional<contract::actions::ActionKind> read_action(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = contract::parse_json(*text);
  if (!parsed) return std::nullopt;
  auto& json = *parsed;
  // The marker is not part of the action, so it goes before decoding.
  if (json.is_object()) json.erase(std::string(kMarkerKey));
  auto action = contract::from_value<contract::actions::ActionKind>(json);
  if (!action) return std::nullopt;
  return std::move(*action);
}

StoredSuggestion read_suggestion(const store::Statement& st) {
  StoredSuggestion s;
  s.id = st.column_int64(0);
  s.account_id = st.column_int64(1);
  s.conversation_id = sqlx::opt_int(st, 2);
  s.message_id = sqlx::opt_int(st, 3);
  s.kind = suggestions::parse_kind(st.column_text(4));
  s.params = read_action(sqlx::opt_text(st, 5));
  s.why = st.column_text(6);
  s.confidence = static_cast<float>(st.column_double(7));
  s.draft_id = sqlx::opt_text(st, 8);
  s.status = st.column_text(9);
  s.action_id = sqlx::opt_text(st, 10);
  s.created_at = st.column_int64(11);
  return s;
}

// Announces a written suggestion by id and touches its conversation if it has one. It runs after
// the write, inside the same transaction.
void note_change(store::WriteTx& tx, std::optional<std::int64_t> conversation, std::int64_t id) {
  if (conversation) tx.touch_conversation(*conversation);
  tx.changed_id(contract::enums::Topic::kSuggestion, std::to_string(id));
}

}  // namespace

// The encoded target is the exact one proposed, so it comes first. If it is absent or does not
// decode, the row's conversation stands in, then its message: a row with message 5 in conversation
// 9 falls back to thread 9.
std::optional<contract::actions::Target> StoredSuggestion::target() const {
  if (action_id && action_id->starts_with("target:")) {
    // Seven is the length of "target:"; what follows is the encoded target.
    if (auto t = contract::from_text<contract::actions::Target>(
            std::string_view(*action_id).substr(7))) {
      return std::move(*t);
    }
  }
  if (conversation_id) {
    contract::actions::target::Threads t;
    t.thread_ids.emplace_back(*conversation_id);
    return contract::actions::Target(std::move(t));
  }
  if (message_id) {
    contract::actions::target::Messages t;
    t.message_ids.emplace_back(*message_id);
    return contract::actions::Target(std::move(t));
  }
  return std::nullopt;
}

namespace suggestions {

// Takes deferred rows as well as pending ones, so a postponed knowledge suggestion does not
// outlive the expiry.
std::expected<void, store::StoreError> expire_knowledge(const store::Connection& conn,
                                                        std::int64_t account, std::int64_t now) {
  ORVEL_TRY(auto st, conn.prepare_cached("UPDATE suggestion SET status='expired', decided_at=?2 "
                                         "WHERE account_id=?1 AND kind='knowledge' AND status IN "
                                         "('pending','deferred')"));
  ORVEL_TRY_VOID(st.bind(1, account));
  ORVEL_TRY_VOID(st.bind(2, now));
  return st.run();
}

// The rows are chosen by the shared condition text. The time is the one value bound, so that
// condition must not bring a parameter of its own.
Result<std::int64_t> expire_for_resync(const store::Connection& conn, std::int64_t now) {
  return store::Sqlx<&store::to_api_error>::change(
      conn,
      "UPDATE suggestion SET status = 'expired', decided_at = ?1 WHERE " +
          std::string(kExpiredByResync),
      now);
}

// An unknown name reads as a plain action. "reply" stands at index 5 and so gives the kind with
// value 5.
SuggestionKind parse_kind(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kKinds); ++i) {
    if (kKinds[i] == text) return static_cast<SuggestionKind>(i);
  }
  return SuggestionKind::kAction;
}

// The index is not checked, so the kind must be one of the named enum values.
std::string_view kind_name(SuggestionKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

// Reads the marker from the raw text without decoding the action, so it works for an action that
// no longer decodes. Text that is not an object, or a marker that is not a string, gives none.
std::optional<std::string> mark_of(const std::optional<std::string>& params_json) {
  if (!params_json) return std::nullopt;
  const auto json = contract::parse_json(*params_json).value_or(nlohmann::json());
  if (!json.is_object()) return std::nullopt;
  auto it = json.find(kMarkerKey);
  if (it == json.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Result<std::int64_t> propose_marked(store::WriteTx& tx, const SuggestionProposal& p,
                                    std::int64_t now, std::string_view status,
                                    const std::optional<std::string>& marker) {
  // A reply is carried out by opening its draft, so one without a draft could not be acted on.
  if (p.kind == SuggestionKind::kReply && !p.draft_id) {
    return std::unexpected(
        ApiError{ErrorCode::kValidationFailed, "reply suggestions need their draft (DF-17)"});
  }
  std::string params;
  // The reuse query below compares params_json as text, so the same action and marker must encode
  // to the same bytes each time. The marker also makes otherwise equal actions differ.
  if (!marker) {
    auto text = contract::to_text(p.action);
    if (!text) return std::unexpected(encode_error());
    params = std::move(*text);
  } else {
    auto value = contract::to_value(p.action);
    // The marker is added as a key, which needs an object; any other encoding is refused.
    if (!value || !value->is_object()) return std::unexpected(encode_error());
    nlohmann::json object = std::move(*value);  // keys in ascending byte order
    object[std::string(kMarkerKey)] = *marker;
    // The marker is the caller's text: one that is not UTF-8 cannot be written.
    try {
      params = object.dump();
    } catch (const nlohmann::json::exception&) {
      return std::unexpected(encode_error());
    }
  }
  auto target = contract::to_text(p.target);
  if (!target) return std::unexpected(encode_error());
  const std::string action_id = "target:" + *target;

  std::optional<std::int64_t> conversation;
  std::optional<std::int64_t> message;
  // The columns hold the first id alone; the full list survives in the encoded target. An empty
  // list leaves them null.
  if (const auto* threads = std::get_if<contract::actions::target::Threads>(&p.target);
      threads && !threads->thread_ids.empty()) {
    conversation = threads->thread_ids.front().value();
  } else if (const auto* messages = std::get_if<contract::actions::target::Messages>(&p.target);
             messages && !messages->message_ids.empty()) {
    message = messages->message_ids.front().value();
    // Looking up the message's conversation lets a proposal about a message take part in the reuse
    // and supersede steps. A message without one skips both.
    auto conv =
        sqlx::one_int(tx.conn(), "SELECT conversation_id FROM v_message WHERE id=?1", *message);
    if (!conv) return std::unexpected(conv.error());
    conversation = *conv;
  }
  const std::string why = db::short_text(p.why, 140);
  // NaN is tested first because clamp would pass it through. 1.7 is stored as 1.0, and NaN as 0.0.
  const double confidence =
      std::isfinite(p.confidence) ? std::clamp(static_cast<double>(p.confidence), 0.0, 1.0) : 0.0;
  std::optional<std::string> draft;
  if (p.draft_id) {
    // The UUID is rewritten in its standard form, because later lookups compare draft_id as text.
    // Text that is not a UUID is kept as given.
    auto uuid = contract::Uuid::parse(*p.draft_id);
    draft = uuid ? uuid->to_string() : *p.draft_id;
  }
  const std::string_view kind = kind_name(p.kind);
  if (conversation) {
    // The reuse test must come before the update below, which would otherwise supersede the very
    // row to be reused. A match returns the old id and writes nothing, even if the reason,
    // confidence or target differ.
    auto reused = sqlx::one_int(tx.conn(),
                                "SELECT id FROM suggestion WHERE status=?4 AND kind=?1 AND "
                                "conversation_id=?2 AND params_json=?3",
                                kind, *conversation, params, status);
    if (!reused) return std::unexpected(reused.error());
    if (*reused) return **reused;
    // A newer proposal replaces pending ones of the same kind on the conversation: a pending
    // archive on conversation 7 is superseded by a snooze there, since both are stored as
    // "action".
    auto superseded = sqlx::run(tx.conn(),
                                "UPDATE suggestion SET status='superseded', decided_at=?3 WHERE "
                                "status='pending' AND kind=?1 AND conversation_id=?2",
                                kind, *conversation, now);
    if (!superseded) return std::unexpected(superseded.error());
  }
  auto ok = sqlx::run(tx.conn(),
                      "INSERT INTO suggestion(account_id, conversation_id, message_id, kind, "
                      "params_json, why, confidence, draft_id, source_version, status, "
                      "action_id, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
                      "?11, ?12)",
                      p.account_id, conversation, message, kind, params, why, confidence, draft,
                      p.source_version, status, action_id, now);
  if (!ok) return std::unexpected(ok.error());
  // Read directly after the insert, since a later insert on this connection would change it.
  const std::int64_t id = tx.conn().last_insert_rowid();
  note_change(tx, conversation, id);
  return id;
}

// A missing row is an empty result rather than an error; callers that need the row turn it into
// kNotFound.
Result<std::optional<StoredSuggestion>> get(const store::Connection& conn, std::int64_t id) {
  auto st = sqlx::query(
      conn, "SELECT " + std::string(kSuggestionColumns) + " FROM suggestion WHERE id=?1", id);
  if (!st) return std::unexpected(st.error());
  auto row = sqlx::step(*st);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<StoredSuggestion>{};
  return std::optional(read_suggestion(*st));
}

// Returns the row as it was before the change, so the caller still sees the old status.
Result<StoredSuggestion> set_status(store::WriteTx& tx, std::int64_t id, std::string_view status,
                                    const std::optional<std::string>& action_id,
                                    std::int64_t decided_at, kernel::EffectLog& log) {
  auto old = get(tx.conn(), id);
  if (!old) return std::unexpected(old.error());
  if (!*old) return std::unexpected(ApiError{ErrorCode::kNotFound, "suggestion not found"});
  // Deferred rows can still be decided; any other status is final here and gives a conflict.
  if ((*old)->status != "pending" && (*old)->status != "deferred") {
    return std::unexpected(ApiError{ErrorCode::kConflict, "suggestion already decided"});
  }
  // A stored target is kept and the given action id dropped, because target() still needs that
  // text, for instance after a revert. Otherwise the new id is written, and a null one keeps the
  // old value.
  auto ok = sqlx::run(tx.conn(),
                      "UPDATE suggestion SET status=?2, decided_at=?3, action_id=CASE WHEN "
                      "action_id LIKE 'target:%' THEN action_id ELSE COALESCE(?4, action_id) END "
                      "WHERE id=?1",
                      id, status, decided_at, action_id);
  if (!ok) return std::unexpected(ok.error());
  // The statuses are logged as JSON text, quotes included, which is the form revert() parses.
  log.push({"triage.suggestion", std::to_string(id), "status",
            nlohmann::json((*old)->status).dump(), nlohmann::json(std::string(status)).dump()});
  note_change(tx, (*old)->conversation_id, id);
  return std::move(**old);
}

// Undoes a logged status change. Entries for other fields succeed without doing anything.
Result<void> revert(store::WriteTx& tx, std::string_view key, std::string_view field,
                    std::optional<std::string_view> before) {
  if (field != "status") return {};
  const auto id = base::parse_decimal_i64(key);
  if (!id) return std::unexpected(ApiError{ErrorCode::kInternal, "bad suggestion key"});
  // Pending is the fallback when the log holds no earlier status or one that is not a JSON string.
  std::string status = "pending";
  if (before) {
    const auto v = contract::parse_json(*before).value_or(nlohmann::json());
    if (v.is_string()) status = v.get<std::string>();
  }
  if (auto ok = sqlx::run(tx.conn(), "UPDATE suggestion SET status=?2, decided_at=NULL WHERE id=?1",
                          *id, status);
      !ok) {
    return ok;
  }
  // If the row is gone the update changed nothing, and the change is still announced, without a
  // conversation.
  auto row = get(tx.conn(), *id);
  if (!row) return std::unexpected(row.error());
  note_change(tx, *row ? (*row)->conversation_id : std::nullopt, *id);
  return {};
}

// Checks that the suggestion can be carried out and returns what to run; it does not mark the row
// as decided. A deferred row is refused here although set_status() accepts it.
Result<kernel::SuggestedAction> resolve(const store::Connection& conn, std::int64_t id) {
  auto row = get(conn, id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(ApiError{ErrorCode::kNotFound, "suggestion not found"});
  const auto& s = **row;
  if (s.status != "pending") {
    return std::unexpected(ApiError{ErrorCode::kConflict, "suggestion already decided"});
  }
  if (s.kind == SuggestionKind::kReply) {
    return std::unexpected(
        ApiError{ErrorCode::kValidationFailed, "reply suggestions open their draft instead"});
  }
  if (!s.params) {
    return std::unexpected(ApiError{ErrorCode::kValidationFailed, "suggestion has no action"});
  }
  // A row with no usable target gets the explicit None target, so the action still resolves.
  return kernel::SuggestedAction{*s.params, s.target().value_or(contract::actions::target::None{})};
}

Result<void> resolve_for_draft(store::WriteTx& tx, std::string_view draft_id,
                               std::string_view status, std::int64_t decided_at,
                               kernel::EffectLog& log) {
  // Brought to the same form that propose_marked() stores, or the text comparison would miss the
  // row.
  auto uuid = contract::Uuid::parse(draft_id);
  const std::string draft = uuid ? uuid->to_string() : std::string(draft_id);
  auto st = sqlx::query(tx.conn(),
                        "SELECT id FROM suggestion WHERE draft_id=?1 AND status='pending'", draft);
  if (!st) return std::unexpected(st.error());
  // The ids are collected and the statement reset before any update, so the loop does not change
  // the table while a query is still walking it.
  std::vector<std::int64_t> ids;
  for (;;) {
    auto row = sqlx::step(*st);
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    ids.push_back(st->column_int64(0));
  }
  st->reset();
  for (auto id : ids) {
    auto done = set_status(tx, id, status, std::nullopt, decided_at, log);
    // The first failure ends the loop; rows already updated stay changed in the caller's open
    // transaction.
    if (!done) return std::unexpected(done.error());
  }
  return {};
}

}  // namespace suggestions

std::expected<kernel::SuggestedAction, ApiError> TriageSuggestions::resolve(
    store::WriteTx& tx, contract::ids::SuggestionId suggestion) {
  return suggestions::resolve(tx.conn(), suggestion.value());
}

Result<std::int64_t> TriageSuggestions::propose(store::WriteTx& tx,
                                                const SuggestionProposal& proposal) {
  return suggestions::propose_marked(tx, proposal, tx.now(), "pending", std::nullopt);
}

// Copies the kernel's proposal into the local form. The kind arrives as text, so an unknown name
// is stored as a plain action.
std::expected<contract::ids::SuggestionId, ApiError> TriageSuggestions::propose(
    store::WriteTx& tx, const kernel::SuggestionProposal& proposal) {
  SuggestionProposal p;
  p.action = proposal.action;
  p.why = proposal.why;
  p.target = proposal.target;
  p.account_id = proposal.account.value();
  p.source_version = proposal.source_version;
  p.confidence = proposal.confidence;
  p.kind = suggestions::parse_kind(proposal.kind);
  p.draft_id = proposal.draft_id;
  ORVEL_TRY(auto id, suggestions::propose_marked(tx, p, tx.now(), "pending", std::nullopt));
  return contract::ids::SuggestionId(id);
}

// Expires the draft's pending suggestions in one statement. Unlike resolve_for_draft(), it writes
// no effect log entry, so revert() has nothing to undo.
std::expected<void, ApiError> TriageSuggestions::expire_for_draft(
    store::WriteTx& tx, const contract::ids::DraftId& draft) {
  return sqlx::run(tx.conn(),
                   "UPDATE suggestion SET status='expired', decided_at=?2 WHERE draft_id=?1 AND "
                   "status='pending'",
                   draft.to_string(), tx.now());
}

}  // namespace orvel::triage
