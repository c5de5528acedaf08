// Outbox rows, their states and the one function that moves them, the failure vocabulary
// stored in a row, and the items the front end lists.
#include "orvel/actions/outbox.h"

#include <array>

#include <nlohmann/json.hpp>

#include "orvel/actions/actions.h"
#include "stmt.h"

namespace orvel::actions::outbox {
namespace {

using contract::actions::OutboxResolution;

// The order must match the SendState enumerators: name indexes this array with the enum value and
// send_state::parse casts the index back. The words are also what the state column holds, and list
// repeats some of them in its SQL, so a renamed state must change there too.
constexpr std::array<std::string_view, 8> kStates = {
    "holding", "queued", "sending", "sent", "failed", "unknown", "cancelled", "needs_review"};
// Indexed by SendFailure in the same way, so the order must match that enum. These words are
// stored after the "rejected:" prefix, so changing one makes rows already stored unreadable to
// failure_named.
constexpr std::array<std::string_view, 9> kFailures = {"invalid_recipient",
                                                       "invalid_message",
                                                       "too_large",
                                                       "not_allowed",
                                                       "thread_not_found",
                                                       "reauth",
                                                       "scope",
                                                       "read_only",
                                                       "refused"};
// Tells the two kinds of text in error_code apart: with this prefix the rest is a word from
// kFailures, without it the text is read as an ErrorCode name.
constexpr std::string_view kRejected = "rejected:";

// read_row fetches these columns by position, so a column added, removed or moved here needs the
// same change to its indexes.
constexpr std::string_view kColumns =
    "id, draft_id, draft_rev, account_id, rfc_message_id, send_id, mime_blob_id, payload_hash, "
    "send_at, state, attempts, verify_attempts, sent_remote_id, error_code, approval_id, "
    "track_days, action_id, created_at";

OutboxRow read_row(const store::Statement& st) {
  OutboxRow r;
  r.id = OutboxId(uuid(st.column_text(0)));
  r.draft_id = DraftId(uuid(st.column_text(1)));
  r.draft_rev = st.column_int64(2);
  r.account_id = st.column_int64(3);
  r.rfc_message_id = st.column_text(4);
  r.send_id = st.column_text(5);
  r.mime_blob_id = sqlx::opt_int(st, 6);
  r.payload_hash = st.column_text(7);
  r.send_at = st.column_int64(8);
  // A state text that isn't recognised reads as kUnknown. next_state doesn't let such a row be
  // claimed; it leaves that state only through kVerified or kResend.
  r.state = send_state::parse(st.column_text(9)).value_or(SendState::kUnknown);
  r.attempts = st.column_int64(10);
  r.verify_attempts = st.column_int64(11);
  r.sent_remote_id = sqlx::opt_text(st, 12);
  r.error_code = sqlx::opt_text(st, 13);
  r.approval_id = sqlx::opt_text(st, 14);
  r.track_days = sqlx::opt_int(st, 15);
  r.action_id = ActionId(uuid(st.column_text(16)));
  r.created_at = st.column_int64(17);
  return r;
}

// Finding no row is a success holding an empty optional, distinct from a failed query. The where
// text is pasted into the SQL, so it must be fixed text with placeholders, and values go through
// args. Only the first matching row is read.
template <class... A>
Result<std::optional<OutboxRow>> one_row(const store::Connection& conn, std::string_view where,
                                         const A&... args) {
  const std::string sql =
      "SELECT " + std::string(kColumns) + " FROM outbox WHERE " + std::string(where);
  ORVEL_TRY(auto st, sqlx::query(conn, sql, args...));
  ORVEL_TRY(bool found, sqlx::step(st));
  if (!found) return std::optional<OutboxRow>{};
  return std::optional<OutboxRow>(read_row(st));
}

std::optional<SendFailure> failure_named(std::string_view text) {
  for (std::size_t i = 0; i < kFailures.size(); ++i) {
    if (kFailures[i] == text) return static_cast<SendFailure>(i);
  }
  return std::nullopt;
}

// The code of the error the front end shows for a stored failure code.
std::optional<ErrorCode> last_error_of(const std::optional<std::string>& code) {
  if (!code) return std::nullopt;
  if (code->starts_with(kRejected)) {
    // For "rejected:scope" the lookup gets "scope", which ends as kInsufficientScope. A word not
    // in kFailures gives no error at all.
    auto failure = failure_named(std::string_view(*code).substr(kRejected.size()));
    if (!failure) return std::nullopt;
    switch (*failure) {
      case SendFailure::kNotAllowed:
        return ErrorCode::kPermissionDenied;
      case SendFailure::kThreadNotFound:
        return ErrorCode::kNotFound;
      case SendFailure::kReauth:
        return ErrorCode::kAuthReauthRequired;
      case SendFailure::kScope:
        return ErrorCode::kInsufficientScope;
      case SendFailure::kReadOnly:
        return ErrorCode::kReadOnlyAccount;
      // Covers invalid recipient, invalid message, too large and refused, which have no closer
      // error code.
      default:
        return ErrorCode::kValidationFailed;
    }
  }
  return db::parse_code(*code);
}

// Accepts an array that mixes plain address strings with objects. Entries of another shape, or
// objects without a string address, are skipped rather than failing the list, and a value that
// isn't an array gives an empty list.
std::vector<AddressRef> recipients(const std::optional<std::string>& to_json) {
  std::vector<AddressRef> out;
  const auto value = db::parse_json(to_json);
  if (!value.is_array()) return out;
  for (const auto& e : value) {
    if (e.is_string()) {
      out.push_back({std::nullopt, e.get<std::string>(), std::nullopt});
    } else if (e.is_object() && e.contains("address") && e["address"].is_string()) {
      AddressRef ref;
      ref.address = e["address"].get<std::string>();
      // The contains test must come first: on a const json object, operator[] with an absent key
      // is undefined behaviour.
      if (e.contains("name") && e["name"].is_string()) ref.name = e["name"].get<std::string>();
      // An integer past the signed range names no participant; read as one it would wrap
      // round to another's id.
      const auto& participant = e.contains("participantId") ? e["participantId"] : nlohmann::json();
      if (auto id = db::json_i64(participant)) ref.participant_id = *id;
      out.push_back(std::move(ref));
    }
  }
  return out;
}

}  // namespace

std::string_view name(SendState state) { return kStates[static_cast<std::size_t>(state)]; }
std::string_view name(SendFailure failure) { return kFailures[static_cast<std::size_t>(failure)]; }

// The result keeps a pointer to actions and so must not be used after it is destroyed.
Services clone_services(Actions& actions) {
  const auto& deps = actions.deps();
  return Services{deps.timers, deps.drafts, deps.approvals, deps.outcome_hooks, &actions};
}

std::optional<SendState> send_state::parse(std::string_view text) {
  for (std::size_t i = 0; i < kStates.size(); ++i) {
    if (kStates[i] == text) return static_cast<SendState>(i);
  }
  return std::nullopt;
}

// The whole state machine, with no side effects; an empty result means the event isn't allowed
// from that state. kSent and kCancelled are final, since no event lists them as a starting state.
// For example, kCancel moves kHolding to kCancelled but gives nothing from kSending.
std::optional<SendState> next_state(SendState from, SendEvent event) {
  using S = SendState;
  auto from_any = [&](std::initializer_list<S> allowed, S to) -> std::optional<S> {
    for (S s : allowed) {
      if (s == from) return to;
    }
    return std::nullopt;
  };
  switch (event) {
    case SendEvent::kClaim:
      return from_any({S::kHolding, S::kQueued}, S::kSending);
    case SendEvent::kAccepted:
      return from_any({S::kSending}, S::kSent);
    case SendEvent::kRejected:
      return from_any({S::kSending}, S::kFailed);
    case SendEvent::kRetryLater:
      return from_any({S::kSending}, S::kQueued);
    case SendEvent::kOutcomeUnknown:
      return from_any({S::kSending}, S::kUnknown);
    case SendEvent::kVerified:
      return from_any({S::kSending, S::kUnknown}, S::kSent);
    case SendEvent::kCancel:
      return from_any({S::kHolding, S::kQueued, S::kNeedsReview}, S::kCancelled);
    // Goes to kUnknown rather than back to kQueued, because a queued row can be claimed again and
    // the interrupted attempt may already have delivered the message.
    case SendEvent::kInterrupted:
      return from_any({S::kSending}, S::kUnknown);
    case SendEvent::kExpired:
      return from_any({S::kHolding, S::kQueued}, S::kNeedsReview);
    case SendEvent::kReviewSend:
      return from_any({S::kNeedsReview}, S::kQueued);
    // The one way from kUnknown back into the queue.
    case SendEvent::kResend:
      return from_any({S::kUnknown}, S::kQueued);
    // The only event a failed row accepts, so a failed row is never queued again itself.
    case SendEvent::kCloseFailed:
      return from_any({S::kFailed}, S::kCancelled);
  }
  return std::nullopt;
}

// Judges the move by row.state as passed, and the UPDATE matches on id alone, so the row must
// still agree with the table when this is called. The caller's row isn't changed; the new state is
// the return value.
Result<SendState> transition(const store::Connection& conn, const OutboxRow& row, SendEvent event,
                             std::optional<std::string_view> code) {
  const auto to = next_state(row.state, event);
  if (!to) {
    return std::unexpected(
        ApiError(ErrorCode::kConflict, "send is not in a state that allows this"));
  }
  std::optional<std::string> stored;
  // Without a code, COALESCE keeps the stored one: a row holding "rejected:scope" that is closed
  // without a code still holds it afterwards. A code can therefore be replaced here but not
  // cleared.
  if (code) stored = std::string(*code);
  ORVEL_TRY_VOID(sqlx::run(conn,
                           "UPDATE outbox SET state=?2, error_code=COALESCE(?3, error_code) "
                           "WHERE id=?1",
                           row.id.to_string(), name(*to), stored));
  return *to;
}

// Matches whole texts exactly, including case, and any other wording becomes kRefused.
SendFailure failure_of(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, SendFailure>, 8> kTexts = {{
      {"invalid recipient", SendFailure::kInvalidRecipient},
      {"invalid message", SendFailure::kInvalidMessage},
      {"message too large", SendFailure::kTooLarge},
      {"not allowed", SendFailure::kNotAllowed},
      {"thread not found", SendFailure::kThreadNotFound},
      {"re-authentication required", SendFailure::kReauth},
      {"insufficient scope", SendFailure::kScope},
      {"read-only account", SendFailure::kReadOnly},
  }};
  for (const auto& [t, f] : kTexts) {
    if (t == text) return f;
  }
  return SendFailure::kRefused;
}

// Builds the stored form that failure_from_code reads back: "message too large" becomes
// "rejected:too_large".
std::string rejected_code(std::string_view text) {
  return std::string(kRejected) + std::string(name(failure_of(text)));
}

std::string error_code_str(ErrorCode code) { return contract::error::wire_name(code); }

// Reads both stored forms. It isn't the full reverse of last_error_of: a plain not-found code
// gives no failure here, although kThreadNotFound is shown as kNotFound.
std::optional<SendFailure> failure_from_code(const std::optional<std::string>& code) {
  if (!code) return std::nullopt;
  // The size test sends a bare "rejected:" with no word after it on to the plain code lookup.
  if (code->size() > kRejected.size() && code->starts_with(kRejected)) {
    return failure_named(std::string_view(*code).substr(kRejected.size()));
  }
  // Text that doesn't parse is treated as kInternal, which falls to the default and gives no
  // failure.
  switch (db::parse_code(*code).value_or(ErrorCode::kInternal)) {
    case ErrorCode::kPermissionDenied:
      return SendFailure::kNotAllowed;
    case ErrorCode::kInsufficientScope:
      return SendFailure::kScope;
    case ErrorCode::kReadOnlyAccount:
      return SendFailure::kReadOnly;
    case ErrorCode::kAuthReauthRequired:
      return SendFailure::kReauth;
    default:
      return std::nullopt;
  }
}

// Text that doesn't parse gives a default Uuid instead of an error, so a damaged id doesn't stop
// its row from being read.
contract::Uuid uuid(std::string_view text) {
  auto parsed = contract::Uuid::parse(text);
  return parsed ? *parsed : contract::Uuid{};
}

// Sending again is left out for failures tied to the message itself or to a lack of permission:
// "rejected:too_large" offers edit and discard, while "rejected:reauth" offers all three. A
// missing or unrecognised code counts as kRefused and so also offers all three.
std::vector<OutboxResolution> allowed_resolutions(const std::optional<std::string>& code) {
  switch (failure_from_code(code).value_or(SendFailure::kRefused)) {
    case SendFailure::kInvalidRecipient:
    case SendFailure::kInvalidMessage:
    case SendFailure::kTooLarge:
    case SendFailure::kNotAllowed:
    case SendFailure::kReadOnly:
      return {OutboxResolution::kEdit, OutboxResolution::kDiscard};
    default:
      return {OutboxResolution::kSendAgain, OutboxResolution::kEdit, OutboxResolution::kDiscard};
  }
}

Result<std::optional<OutboxRow>> get(const store::Connection& conn, const OutboxId& id) {
  return one_row(conn, "id=?1", id.to_string());
}

Result<std::optional<OutboxRow>> by_action(const store::Connection& conn, const ActionId& action) {
  return one_row(conn, "action_id=?1", action.to_string());
}

// A draft that is missing from v_draft isn't an error: the item is still returned, with no subject
// and no recipients.
Result<OutboxItem> item(const store::Connection& conn, const OutboxRow& row) {
  OutboxItem out;
  ORVEL_TRY(auto st, sqlx::query(conn, "SELECT subject, to_json FROM v_draft WHERE id=?1",
                                 row.draft_id.to_string()));
  ORVEL_TRY(bool found, sqlx::step(st));
  if (found) {
    out.subject = sqlx::opt_text(st, 0);
    out.to = recipients(sqlx::opt_text(st, 1));
  }
  out.outbox_id = row.id;
  out.draft_id = row.draft_id;
  out.account_id = row.account_id;
  out.state = row.state;
  out.send_at = row.send_at;
  // A count that doesn't fit is shown as 0, since a plain cast would turn -1 into 4294967295.
  out.attempts = row.attempts >= 0 && row.attempts <= 0xffffffffLL
                     ? static_cast<std::uint32_t>(row.attempts)
                     : 0;
  // Filled in for every state, unlike the failure and resolutions below, so a row queued again can
  // still show the code of its earlier attempt.
  out.last_error = last_error_of(row.error_code);
  out.created_at = row.created_at;
  out.action_id = row.action_id;
  if (row.state == SendState::kFailed) {
    out.failure = failure_from_code(row.error_code);
    out.resolutions = allowed_resolutions(row.error_code);
  }
  return out;
}

// Sent and cancelled rows are never listed, and a failed row is listed only while its draft exists
// and is neither sent nor discarded. The SQL compares the stored text, so a state that read_row
// would turn into kUnknown isn't matched either.
Result<std::vector<OutboxItem>> list(const store::Connection& conn,
                                     const std::function<bool(std::int64_t)>& account_passes) {
  const std::string sql =
      "SELECT " + std::string(kColumns) +
      " FROM outbox WHERE state IN ('holding','queued','sending','unknown','needs_review') "
      "OR (state='failed' AND EXISTS (SELECT 1 FROM v_draft d WHERE d.id=outbox.draft_id "
      "AND d.state NOT IN ('sent','discarded'))) ORDER BY send_at DESC";
  std::vector<OutboxRow> rows;
  {
    // All rows are collected before any item is built, so this statement goes out of scope before
    // item runs its own queries on the same connection.
    ORVEL_TRY(auto st, sqlx::query(conn, sql));
    for (;;) {
      ORVEL_TRY(bool more, sqlx::step(st));
      if (!more) break;
      rows.push_back(read_row(st));
    }
  }
  std::vector<OutboxItem> out;
  for (const auto& row : rows) {
    // Filtering comes first, so no draft is looked up for an account that is left out. One failed
    // lookup fails the whole list; otherwise the latest send_at stays first.
    if (!account_passes(row.account_id)) continue;
    ORVEL_TRY(auto built, item(conn, row));
    out.push_back(std::move(built));
  }
  return out;
}

}  // namespace orvel::actions::outbox
