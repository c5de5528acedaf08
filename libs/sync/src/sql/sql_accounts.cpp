// Accounts, context groups, sync cursors and the account lookups of the engine.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

#include "orvel/base/ascii.h"
#include "orvel/base/expected.h"
#include "orvel/base/unicode_case.h"
#include "orvel/contract/codec.h"
#include "orvel/contract/error.h"
#include "orvel/contract/json_int.h"
#include "orvel/store/erase.h"
#include "orvel/store/fts.h"
#include "orvel/store/mailbox.h"
#include "orvel/store/projection.h"
#include "orvel/store/settings.h"
#include "orvel/store/write_tx.h"
#include "orvel/sync/sql_tx.h"
#include "sql.h"
#include "sql_common.h"

namespace orvel::sync {

namespace {

using Json = nlohmann::ordered_json;

// The order is a contract with account_of, which reads these columns by position, from id at 0 to
// paused at 18. A column put in the middle shifts each later index there; one added at the end
// shifts none.
constexpr std::string_view kAccountColumns =
    "id, provider, address, display_name, sender_name, color_hue, ord, status, status_code, "
    "granted_scopes, can_write, sync_depth_months, context_group_id, default_identity_id, "
    "created_at, ai_enabled, notifications_enabled, notification_kinds_json, paused";

// Serves both the SELECT in read_cursor, which reads positions 0 to 20, and the INSERT in
// put_cursor, which binds ?1 to ?21 in the same order. A change here has to be made in both.
constexpr std::string_view kCursorColumns =
    "account_id, phase, start_history_id, history_id, history_page_token, "
    "last_applied_record_id, ids_role, ids_page_token, sent_page_token, reconcile_generation, "
    "sent_scan_complete, contacts_synced_at, labels_synced_at, identities_synced_at, "
    "calendars_synced_at, sent_scan_started_at, last_reconcile_at, last_success_at, "
    "last_error_code, consecutive_failures, engine_version";

// These four states live in settings rows under the account's scope, not in sync_cursor. Renaming
// a key would leave the stored state unread, and the account would go on with the default.
constexpr std::string_view kSentScanKey = "runtime.sync.sentScan";
constexpr std::string_view kSpamListingKey = "runtime.sync.spamListing";
constexpr std::string_view kReconcileKey = "runtime.sync.reconcile";
constexpr std::string_view kArrivalFloorKey = "runtime.sync.arrivalFloor";
// The defaults are compared as text, so each is spelled as its encoder writes it: the same key
// order and no spaces. If an encoder gains a key that it writes unconditionally, its default here
// needs that key too, or an untouched state no longer matches.
constexpr std::string_view kSentScanDefault = R"({"stopped":false,"scanned":0})";
constexpr std::string_view kSpamListingDefault = "{}";
constexpr std::string_view kReconcileDefault = R"({"started":false,"expired":false})";
constexpr std::string_view kArrivalFloorDefault = "{}";

// A value out of range becomes none instead of wrapping: 4294967295 passes, while -1 and
// 4294967296 give none. The callers choose what none means: account_of leaves the sync depth
// unset, read_cursor takes role 0.
std::optional<std::uint32_t> u32_of(std::optional<std::int64_t> value) {
  if (!value || *value < 0 || *value > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*value);
}

// A null column gives none, and so does text for which error_code_from has no code. Neither makes
// the row fail to load.
std::optional<ErrorCode> code_of(const store::Statement& st, int column) {
  auto text = opt_text(st, column);
  return text ? error_code_from(*text) : std::nullopt;
}

// The way back from code_of: the wire name is what is stored, and none is bound as null.
std::optional<std::string> code_text(std::optional<ErrorCode> code) {
  if (!code) return std::nullopt;
  return std::string(contract::error::wire_name(*code));
}

// Expects a statement that stands on a row selected with kAccountColumns. accounts() and account()
// share it, so both build a row in the same way.
AccountRow account_of(const store::Statement& st) {
  AccountRow row;
  row.id = AccountId(st.column_int64(0));
  row.provider = st.column_text(1);
  row.address = st.column_text(2);
  row.display_name = opt_text(st, 3);
  row.sender_name = opt_text(st, 4);
  row.color_hue = st.column_int64(5);
  row.ord = st.column_int64(6);
  row.status = account_status_from(st.column_text(7));
  row.status_code = code_of(st, 8);
  row.granted_scopes = st.column_text(9);
  // Not a column: the profile is worked out from the scopes on each read, so this has to follow
  // the line that fills granted_scopes. put_account doesn't write it either.
  row.scope_profile = scope_profile_of(row.granted_scopes);
  row.can_write = st.column_int64(10) != 0;
  row.sync_depth_months = u32_of(opt_int(st, 11));
  row.context_group_id = ContextGroupId(st.column_int64(12));
  if (auto identity = opt_int(st, 13)) row.default_identity_id = IdentityId(*identity);
  row.created_at = st.column_int64(14);
  row.ai_enabled = st.column_int64(15) != 0;
  row.notifications_enabled = st.column_int64(16) != 0;
  row.notification_kinds = notification_kinds_from(st.column_text(17));
  row.paused = st.column_int64(18) != 0;
  return row;
}

// ---- the four cursor states: compact JSON, keys in a fixed order ---------------------------

// Reads a member of the wanted kind; a member of another kind spoils the whole state. Null
// stands for an absent optional member only: a flag or a count given as null is of another
// kind, and so is a time beyond the signed 64-bit range.
template <class T>
bool member(const nlohmann::json& object, const char* key, T& out) {
  auto it = object.find(key);
  // An absent key is no error: `out` keeps the default it came with, so text stored before a key
  // was added still reads.
  if (it == object.end()) return true;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    // The parser marks an integer as unsigned only when it is written without a minus sign or a
    // fraction, so 12 is taken while -1 and 12.0 spoil the state.
    if (!it->is_number_unsigned()) return false;
    out = it->get<std::uint64_t>();
  } else if constexpr (std::is_same_v<T, std::optional<Ts>>) {
    if (it->is_null()) return true;
    const auto at = contract::json_i64(*it);
    if (!at) return false;
    out = *at;
  } else {
    // Each type not named above ends here and is treated as an optional string. A member of a new
    // type needs a branch of its own.
    if (it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
  }
  return true;
}

// The one way in for all four states. No stored text, text that doesn't parse, a value that isn't
// an object and a member of the wrong kind all give the default state and no error, so a damaged
// row can't keep the cursor from loading.
template <class State, class Read>
State state_from(const std::optional<std::string>& text, Read read) {
  if (!text) return State{};
  // The shared reader: a byte-order mark, a NUL or text after the value is no JSON, and
  // nesting stops at its budget.
  auto parsed = contract::parse_json(*text);
  State state;
  // Returns a new State and not `state`, which may be half filled by now. For
  // {"stopped":true,"scanned":-1}, `stopped` is already set when `scanned` fails, and the default
  // goes back without it.
  if (!parsed || !parsed->is_object() || !read(*parsed, state)) return State{};
  return state;
}

SentScanState sent_scan_from(const std::optional<std::string>& text) {
  return state_from<SentScanState>(text, [](const nlohmann::json& j, SentScanState& s) {
    // Stops at the first member of the wrong kind; the later ones are then not read, which does no
    // harm because state_from discards the whole state.
    return member(j, "stopped", s.stopped) && member(j, "scanned", s.scanned) &&
           member(j, "frontier", s.frontier) && member(j, "window", s.window) &&
           member(j, "since", s.since) && member(j, "until", s.until);
  });
}

SpamListingState spam_listing_from(const std::optional<std::string>& text) {
  return state_from<SpamListingState>(text, [](const nlohmann::json& j, SpamListingState& s) {
    std::optional<std::string> token;
    bool ok = member(j, "done", s.done) && member(j, "token", token);
    // Assigned even when a member was spoiled, since state_from drops the state in that case.
    s.token = token;
    return ok;
  });
}

ReconcileState reconcile_from(const std::optional<std::string>& text) {
  return state_from<ReconcileState>(text, [](const nlohmann::json& j, ReconcileState& s) {
    return member(j, "started", s.started) && member(j, "expired", s.expired);
  });
}

ArrivalFloor arrival_floor_from(const std::optional<std::string>& text) {
  return state_from<ArrivalFloor>(
      text, [](const nlohmann::json& j, ArrivalFloor& s) { return member(j, "at", s.at); });
}

template <class T>
void put_present(Json& out, const char* key, const std::optional<T>& value) {
  // An absent value leaves its key out instead of writing null. This keeps the text of a default
  // state equal to its default constant.
  if (value) out[key] = *value;
}

std::string sent_scan_json(const SentScanState& s) {
  Json out = Json::object();
  out["stopped"] = s.stopped;
  out["scanned"] = s.scanned;
  put_present(out, "frontier", s.frontier);
  // Written only when true, because kSentScanDefault has no "window" key. An explicit false would
  // read back the same but differ from the default as text.
  if (s.window) out["window"] = true;
  put_present(out, "since", s.since);
  put_present(out, "until", s.until);
  return out.dump();
}

std::string spam_listing_json(const SpamListingState& s) {
  Json out = Json::object();
  // Left out when false, so that a state with neither flag nor token encodes as the "{}" of
  // kSpamListingDefault.
  if (s.done) out["done"] = true;
  put_present(out, "token", s.token);
  return out.dump();
}

std::string reconcile_json(const ReconcileState& s) {
  Json out = Json::object();
  out["started"] = s.started;
  out["expired"] = s.expired;
  return out.dump();
}

std::string arrival_floor_json(const ArrivalFloor& s) {
  Json out = Json::object();
  put_present(out, "at", s.at);
  return out.dump();
}

// Account 7 gives "account:7". Reads and writes of the cursor states both build their scope here,
// so they can't drift apart.
std::string account_scope(AccountId account) {
  return "account:" + std::to_string(account.value());
}

Result<std::optional<std::string>> setting_text(const store::Connection& conn,
                                                const std::string& scope, std::string_view key) {
  ORVEL_TRY_MAP(auto text, store::settings::stored_text(conn, scope, key), sql_error);
  return text;
}

// Writes the state only when its text differs from the stored one (or the default): a
// bookkeeping row outside the catalogue, compared and written in one statement. A state that
// does not encode (a page token that is not UTF-8) fails the put with `what`.
template <class State>
Result<void> put_state(const store::Connection& conn, const std::string& scope,
                       std::string_view key, const State& state,
                       std::string (*encode)(const State&), std::string_view fallback,
                       std::string_view what) {
  std::string json;
  try {
    // dump() throws on a string that is not valid UTF-8. Caught here, it becomes an ordinary error
    // result and no exception leaves put_cursor.
    json = encode(state);
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(SyncError::internal(what));
  }
  ORVEL_TRY_VOID_MAP(store::settings::put_changed(conn, scope, key, json, fallback), sql_error);
  return {};
}

}  // namespace

Result<std::vector<AccountRow>> SqlTx::accounts() {
  ORVEL_TRY(auto st, prepare_cached(conn(), "SELECT " + std::string(kAccountColumns) +
                                                " FROM v_account ORDER BY id"));
  return collect_rows<AccountRow>(
      st, [](const store::Statement& row) -> AccountRow { return account_of(row); });
}

Result<std::optional<AccountRow>> SqlTx::account(AccountId id) {
  ORVEL_TRY(auto st, prepare_cached(conn(), "SELECT " + std::string(kAccountColumns) +
                                                " FROM v_account WHERE id = ?1"));
  ORVEL_TRY_VOID(bind_all(st, id));
  ORVEL_TRY(bool row, step(st));
  // No such account is a success that holds none; an error is kept for a failed read.
  if (!row) return std::optional<AccountRow>();
  return account_of(st);
}

Result<void> SqlTx::put_account(const AccountRow& row) {
  ORVEL_TRY_VOID(require_write());
  forget_seen();
  // The store's row takes wider signed integers and plain ids, so the optional values are
  // converted one by one and an absent one stays absent.
  std::optional<std::int64_t> depth;
  if (row.sync_depth_months) depth = *row.sync_depth_months;
  std::optional<std::int64_t> identity;
  if (row.default_identity_id) identity = row.default_identity_id->value();
  // The fields are matched by position, and not in the order of kAccountColumns: `paused` comes
  // before the two enabled flags here and last there. Neighbours of the same type can be swapped
  // without a compile error, so check the order against the store's row when changing it.
  return stored(store::mailbox::put_account(
      conn(), {row.id.value(), row.provider, row.address, row.display_name, row.sender_name,
               row.color_hue, row.ord, std::string(to_text(row.status)), code_text(row.status_code),
               row.granted_scopes, row.can_write, depth, row.context_group_id.value(), identity,
               row.created_at, row.paused, row.ai_enabled, row.notifications_enabled,
               notification_kinds_json(row.notification_kinds)}));
}

Result<void> SqlTx::delete_account(AccountId id) {
  ORVEL_TRY_VOID(require_write());
  forget_seen();
  // Has to come before the rows are erased: the claims are found through the account's message
  // bodies. Once those are gone, nothing would say which blob references to give back.
  ORVEL_TRY_VOID(sql::release_image_claims(*write_tx(), id));
  auto erased = store::erase::delete_account_rows(*write_tx(), id.value(),
                                                  write_tx()->context().vector_ready);
  if (!erased) return std::unexpected(SyncError::from(erased.error()));
  return {};
}

Result<std::vector<ContextGroupRow>> SqlTx::context_groups() {
  ORVEL_TRY(auto st, prepare_cached(conn(), "SELECT id, name FROM v_context_group ORDER BY id"));
  return collect_rows<ContextGroupRow>(st, [](const store::Statement& row) -> ContextGroupRow {
    return {ContextGroupId(row.column_int64(0)), row.column_text(1)};
  });
}

Result<ContextGroupId> SqlTx::put_context_group(const ContextGroupRow& row) {
  ORVEL_TRY_VOID(require_write());
  ORVEL_TRY(auto id, stored(store::mailbox::put_context_group(conn(), row.id.value(), row.name)));
  // Callers should go on with this id, the one the store answered with, and not with row.id.
  return ContextGroupId(id);
}

Result<void> SqlTx::delete_context_group(ContextGroupId id) {
  ORVEL_TRY_VOID(require_write());
  return stored(store::mailbox::delete_unused_context_group(conn(), id.value()));
}

// Remembers the last account asked for, so repeated reads in one transaction cost one query. A
// missing cursor is remembered as well, a failed read is not. There is one slot: asking for
// accounts 1, 2 and 1 again reads three times.
Result<std::optional<CursorRow>> SqlTx::cursor(AccountId account) {
  if (cursor_seen_ && cursor_seen_->first == account) return cursor_seen_->second;
  ORVEL_TRY(auto row, read_cursor(account));
  cursor_seen_.emplace(account, row);
  return row;
}

// Puts the row together from two places: the sync_cursor columns, then the four states from the
// settings. It goes past the remembered copy, which only cursor() keeps.
Result<std::optional<CursorRow>> SqlTx::read_cursor(AccountId account) {
  ORVEL_TRY(auto st, prepare_cached(conn(), "SELECT " + std::string(kCursorColumns) +
                                                " FROM sync_cursor WHERE account_id = ?1"));
  ORVEL_TRY_VOID(bind_all(st, account));
  ORVEL_TRY(bool found, step(st));
  if (!found) return std::optional<CursorRow>();
  CursorRow row;
  row.account_id = AccountId(st.column_int64(0));
  row.phase = phase_from(st.column_text(1));
  row.start_history_id = opt_text(st, 2);
  row.history_id = opt_text(st, 3);
  row.history_page_token = opt_text(st, 4);
  // The column holds the id as decimal text, as put_cursor writes it; history_id_from turns it
  // back into a number.
  if (auto text = opt_text(st, 5)) row.last_applied_record_id = history_id_from(*text);
  // Null, negative or too large a value falls back to role 0.
  row.ids_role = u32_of(opt_int(st, 6)).value_or(0);
  row.ids_page_token = opt_text(st, 7);
  row.sent_page_token = opt_text(st, 8);
  row.reconcile_generation = st.column_int64(9);
  row.sent_scan_complete = st.column_int64(10) != 0;
  row.contacts_synced_at = opt_int(st, 11);
  row.labels_synced_at = opt_int(st, 12);
  row.identities_synced_at = opt_int(st, 13);
  row.calendars_synced_at = opt_int(st, 14);
  row.sent_scan_started_at = opt_int(st, 15);
  row.last_reconcile_at = opt_int(st, 16);
  row.last_success_at = opt_int(st, 17);
  row.last_error_code = code_of(st, 18);
  row.consecutive_failures = st.column_int64(19);
  row.engine_version = st.column_int64(20);

  // Reached only when the cursor row exists. State rows without a cursor are not looked at, and
  // the account counts as having none.
  auto scope = account_scope(account);
  ORVEL_TRY(auto sent_scan, setting_text(conn(), scope, kSentScanKey));
  row.sent_scan = sent_scan_from(sent_scan);
  ORVEL_TRY(auto spam, setting_text(conn(), scope, kSpamListingKey));
  row.spam_listing = spam_listing_from(spam);
  ORVEL_TRY(auto reconcile, setting_text(conn(), scope, kReconcileKey));
  row.reconcile = reconcile_from(reconcile);
  ORVEL_TRY(auto floor, setting_text(conn(), scope, kArrivalFloorKey));
  row.arrival_floor = arrival_floor_from(floor);
  return row;
}

namespace {

// While any account's sync loads its mail in bulk (the phases of a first sync, before the
// steady one), the full-text index merges its segments in larger groups; once none does, as
// the engine has it. Settled in the write that moves a cursor, so that a sync stopped in
// between goes on with the setting its cursors call for.
Result<void> settle_text_merging(const store::Connection& conn, store::WriteTx& tx) {
  // Looks at the cursors of all accounts, as the merge setting belongs to the index they share.
  // With one account in 'bodies' and another past its first sync the answer is bulk; it turns to
  // usual when the first one moves on. The phase names must match what to_text writes for them,
  // and a new bulk phase has to be added to the list.
  ORVEL_TRY(auto st, prepare_cached(conn,
                                    "SELECT EXISTS(SELECT 1 FROM sync_cursor WHERE phase IN "
                                    "('ids', 'metadata', 'sent_scan', 'bodies'))"));
  ORVEL_TRY(const bool row, step(st));
  const store::fts::Merging wanted =
      row && st.column_int64(0) != 0 ? store::fts::Merging::kBulk : store::fts::Merging::kUsual;
  ORVEL_TRY(const store::fts::Merging current, stored(store::fts::merging(conn)));
  // Most cursor writes don't change the answer, so the setting is written only when it differs.
  if (current == wanted) return {};
  return stored(store::fts::set_merging(tx, wanted));
}

}  // namespace

Result<void> SqlTx::put_cursor(const CursorRow& row) {
  ORVEL_TRY_VOID(require_write());
  // Dropped before anything is written, so that even a put that fails halfway leaves no outdated
  // copy behind; the next cursor() reads the table.
  cursor_seen_.reset();
  std::string columns(kCursorColumns);
  // Inserts the account's first cursor or overwrites every column but the key. A new column needs
  // five changes: the column list, a placeholder, the SET list, the bind below and read_cursor.
  // Left out of the SET list, it would be stored on the first insert and then never updated.
  ORVEL_TRY(
      auto st,
      prepare_cached(conn(),
                     "INSERT INTO sync_cursor(" + columns +
                         ") VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
                         "?15, ?16, ?17, ?18, ?19, ?20, ?21) ON CONFLICT(account_id) DO UPDATE SET "
                         "phase = excluded.phase, start_history_id = excluded.start_history_id, "
                         "history_id = excluded.history_id, "
                         "history_page_token = excluded.history_page_token, "
                         "last_applied_record_id = excluded.last_applied_record_id, "
                         "ids_role = excluded.ids_role, ids_page_token = excluded.ids_page_token, "
                         "sent_page_token = excluded.sent_page_token, "
                         "reconcile_generation = excluded.reconcile_generation, "
                         "sent_scan_complete = excluded.sent_scan_complete, "
                         "contacts_synced_at = excluded.contacts_synced_at, "
                         "labels_synced_at = excluded.labels_synced_at, "
                         "identities_synced_at = excluded.identities_synced_at, "
                         "calendars_synced_at = excluded.calendars_synced_at, "
                         "sent_scan_started_at = excluded.sent_scan_started_at, "
                         "last_reconcile_at = excluded.last_reconcile_at, "
                         "last_success_at = excluded.last_success_at, "
                         "last_error_code = excluded.last_error_code, "
                         "consecutive_failures = excluded.consecutive_failures, "
                         "engine_version = excluded.engine_version"));
  std::optional<std::string> applied;
  if (row.last_applied_record_id) applied = std::to_string(*row.last_applied_record_id);
  // Bound in the order of kCursorColumns, since the placeholders are numbered by position.
  ORVEL_TRY_VOID(bind_all(
      st, row.account_id, to_text(row.phase), row.start_history_id, row.history_id,
      row.history_page_token, applied, row.ids_role, row.ids_page_token, row.sent_page_token,
      row.reconcile_generation, row.sent_scan_complete, row.contacts_synced_at,
      row.labels_synced_at, row.identities_synced_at, row.calendars_synced_at,
      row.sent_scan_started_at, row.last_reconcile_at, row.last_success_at,
      code_text(row.last_error_code), row.consecutive_failures, row.engine_version));
  ORVEL_TRY_VOID(run(st));
  // After the row is written, because the query has to see this account's new phase. Run earlier,
  // it would settle on the phase being left.
  ORVEL_TRY_VOID(settle_text_merging(conn(), *write_tx()));

  auto scope = account_scope(row.account_id);
  // The cursor row is already written at this point. If a state fails to encode, the put returns
  // an error with part of its work done, so the caller must let the transaction fail and not go
  // on.
  ORVEL_TRY_VOID(put_state(conn(), scope, kSentScanKey, row.sent_scan, &sent_scan_json,
                           kSentScanDefault, "sent scan state encoding"));
  ORVEL_TRY_VOID(put_state(conn(), scope, kSpamListingKey, row.spam_listing, &spam_listing_json,
                           kSpamListingDefault, "spam listing state encoding"));
  ORVEL_TRY_VOID(put_state(conn(), scope, kReconcileKey, row.reconcile, &reconcile_json,
                           kReconcileDefault, "reconcile state encoding"));
  return put_state(conn(), scope, kArrivalFloorKey, row.arrival_floor, &arrival_floor_json,
                   kArrivalFloorDefault, "arrival floor encoding");
}

Result<std::uint32_t> SqlTx::pending_intents(AccountId account) {
  // An overlay row doesn't name its account in this query; the join to the message finds it. Both
  // waiting and in-flight changes count.
  ORVEL_TRY(auto st, prepare(conn(),
                             "SELECT COUNT(*) FROM v_label_overlay li JOIN v_message m ON m.id = "
                             "li.message_id WHERE m.account_id = ?1 "
                             "AND li.state IN ('pending', 'in_flight')"));
  ORVEL_TRY_VOID(bind_all(st, account));
  ORVEL_TRY(bool row, step(st));
  if (!row) return 0u;
  auto n = st.column_int64(0);
  // Capped instead of cut off: a plain cast would turn 4294967296 into 0, which reads as nothing
  // pending.
  return static_cast<std::uint32_t>(
      std::min<std::int64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

Result<void> SqlTx::record_gate_since(AccountId account, Ts at) {
  ORVEL_TRY_VOID(require_write());
  auto recorded = store::projection::record_gate_since(conn(), account.value(), at);
  if (!recorded) return std::unexpected(SyncError::from(recorded.error()));
  return {};
}

Result<std::optional<std::int64_t>> SqlTx::remembered_hue(std::string_view address) {
  // One global object maps addresses to hues, so a colour can be found without an account row for
  // the address.
  ORVEL_TRY(auto text, setting_text(conn(), "global", "runtime.account.colors"));
  if (!text) return std::optional<std::int64_t>();
  auto parsed = contract::parse_json(*text);
  // Unreadable text counts as no remembered colour, not as an error.
  if (!parsed || !parsed->is_object()) return std::optional<std::int64_t>();
  // The erase keys the colours by the full Unicode lower case of the address.
  auto it = parsed->find(base::unicode_lower(address, base::IllFormedUtf8::kKeep));
  if (it == parsed->end()) return std::optional<std::int64_t>();
  // A value that is not an integer in the signed 64-bit range gives none, like an address that
  // isn't listed.
  return contract::json_i64(*it);
}

Result<std::optional<Ts>> SqlTx::sent_archived_at(AccountId account, std::string_view remote_id) {
  // MAX without GROUP BY yields one row even when nothing matches, with null in it. So none comes
  // from opt_int below, and the test for a missing row is only a guard. Copies archived at 100 and
  // 250 give 250.
  ORVEL_TRY(auto st, prepare_cached(conn(),
                                    "SELECT MAX(archived_at) FROM v_sent_archive "
                                    "WHERE account_id = ?1 AND remote_id = ?2"));
  ORVEL_TRY_VOID(bind_all(st, account, remote_id));
  ORVEL_TRY(bool row, step(st));
  if (!row) return std::optional<Ts>();
  return opt_int(st, 0);
}

}  // namespace orvel::sync
