// The facts of one conversation, read from the open write transaction for the effective
// state rule: live messages with effective labels, local state, the latest inbound
// sender's policy, the account's sync progress, the latest inbound classification and the
// per-conversation flags. Model verdicts count only where AI sorting is on; languages
// count as foreign only outside the owner's languages.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <set>
#include <unordered_map>

#include "orvel/base/ascii.h"
#include "orvel/base/expected.h"
#include "orvel/contract/codec.h"
#include "orvel/contract/settings.h"
#include "orvel/contract/text.h"
#include "orvel/core/label_policy.h"
#include "orvel/store/settings.h"
#include "projection/conv_index_internal.h"
#include "schema/owner_statements.h"

namespace orvel::store::projection::detail {

namespace {

namespace effective = orvel::core::effective;
namespace ids = orvel::contract::ids;
using orvel::contract::enums::Category;
using orvel::contract::wire::Ts;
using orvel::core::label_policy::LabelSet;
using orvel::core::label_policy::SystemLabel;
using orvel::store::detail::bound;
using orvel::store::detail::one_bool;
using orvel::store::detail::opt_int;
using orvel::store::detail::opt_text;

// The attachment test: the message's own flag when it lists no attachment, otherwise
// whether one attachment is more than a signature part, a small or inline image, or the
// calendar part of an invitation (triage's statement, tested by the message's id: the engine
// folds it into a key lookup per message). Types and names are lower-cased in Unicode; the
// engine's lower() is ASCII only, and of the characters outside ASCII only U+212A KELVIN SIGN
// lower-cases to an ASCII letter ("k", which the signature types hold), so it is replaced first.
#define ORVEL_ATTACHMENT_TYPE \
  "lower(replace(COALESCE(a.mime_sniffed, a.mime_declared, ''), char(8490), 'k'))"
#define ORVEL_ATTACHMENT_NAME "lower(a.filename_safe)"
constexpr const char* kMessagesPattern =
    "SELECT m.id, m.from_participant, p.value_norm, m.sent_at, m.is_outgoing, "
    "CASE WHEN NOT EXISTS (SELECT 1 FROM attachment a WHERE a.message_id = m.id) "
    "THEN m.has_attachments ELSE EXISTS (SELECT 1 FROM attachment a WHERE a.message_id = m.id "
    "AND NOT (" ORVEL_ATTACHMENT_TYPE
    " IN ('application/pkcs7-signature', 'application/x-pkcs7-signature') OR "
    "(" ORVEL_ATTACHMENT_NAME " LIKE '%.p7s' AND " ORVEL_ATTACHMENT_TYPE
    " IN ('application/octet-stream', '')) OR (" ORVEL_ATTACHMENT_TYPE
    " LIKE 'image/%' AND (a.is_inline != 0 OR COALESCE(a.size, 0) <= 16384 "
    "OR (COALESCE(a.size, 0) <= 65536 AND (" ORVEL_ATTACHMENT_NAME
    " GLOB 'image[0-9][0-9][0-9].png' OR " ORVEL_ATTACHMENT_NAME
    " GLOB 'image[0-9][0-9][0-9].jp*g' OR " ORVEL_ATTACHMENT_NAME
    " GLOB 'image[0-9][0-9][0-9].gif')))) OR ((" ORVEL_ATTACHMENT_TYPE
    " LIKE 'text/calendar%' OR " ORVEL_ATTACHMENT_TYPE
    " LIKE 'application/ics%' OR " ORVEL_ATTACHMENT_NAME
    " LIKE '%.ics') AND EXISTS (SELECT 1 FROM ({}) x WHERE "
    "x.message_id = m.id)))) END, m.subject, m.snippet, m.list_id, "
    "m.list_unsubscribe, m.auto_submitted, m.precedence, m.auth_json, m.lang FROM message m "
    "LEFT JOIN participant p "
    "ON p.id = m.from_participant WHERE m.conversation_id = ?1 AND m.deleted_at IS NULL "
    "ORDER BY m.sent_at, m.id";
#undef ORVEL_ATTACHMENT_TYPE
#undef ORVEL_ATTACHMENT_NAME

// The effective labels of the given messages (a JSON array of ids), read through the
// effective-label view; the engine folds the view into this read, so each message costs key
// lookups.
constexpr const char* kLabelsSql =
    "SELECT e.message_id, l.id, l.role, l.remote_id FROM json_each(?1) j CROSS JOIN "
    "v_message_labels_effective e ON e.message_id = j.value JOIN label l ON l.id = e.label_id";

// The conversation's account and its local state row (if any, the actions' statement), in
// one lookup.
constexpr const char* kStateSql =
    "SELECT s.pinned_at, s.aside_at, s.snoozed_until, s.snooze_returned_at, s.track_until, "
    "(SELECT sent_at FROM message WHERE id = s.track_message_id), s.track_status, "
    "s.track_returned_at, s.category_override, s.override_anchor_participant, s.urgent_override, "
    "c.account_id, s.conversation_id IS NOT NULL FROM conversation c LEFT JOIN ({}) s ON "
    "s.conversation_id = c.id WHERE c.id = ?1";

// v_sender's received_count counts every live message of the sender; the new-sender test
// only asks whether it is at most 1, so both halves (the messages here, the archived ones
// people counts) stop counting at two.
constexpr const char* kSenderSql =
    "SELECT vip, blocked, gate_decision, route_view, has_sent_to, has_contact, contact_sent_to, "
    "(SELECT COUNT(*) FROM (SELECT 1 FROM message m WHERE m.from_participant = ?1 AND "
    "m.deleted_at IS NULL LIMIT 2)) + ({}), lookalike FROM v_sender WHERE participant_id = ?1";

// The account's scan state and first-sync mark are read raw, beside its cursor (sync's
// statement), in one query. A scan state that does not read counts as not stopped, rather than
// failing every projection of the account. The gate start counts only as a JSON integer in
// the signed 64-bit range (the engine reads a boolean as 1, a larger integer as a real): a
// cast would read "true" or "2.5" as a moment near 0 and open the gate for every conversation.
constexpr const char* kSyncSql =
    "SELECT c.scan_complete, COALESCE((SELECT CASE WHEN json_valid(s.value_json) THEN "
    "json_extract(s.value_json, '$.stopped') END FROM setting s WHERE s.scope = 'account:' || "
    "c.account_id AND s.key = "
    "'runtime.sync.sentScan'), 0) != 0, (SELECT CASE WHEN json_valid(s.value_json) AND "
    "json_type(s.value_json) = 'integer' AND typeof(json_extract(s.value_json, '$')) = "
    "'integer' THEN json_extract(s.value_json, '$') END FROM setting s WHERE s.scope = 'account:' "
    "|| c.account_id AND s.key = ?2), "
    "c.contacts_synced FROM ({}) c";

struct Row {
  effective::MessageFacts facts;
  std::optional<std::string> subject, snippet, auth_json, lang;
};

// The owner's languages, lower-cased.
std::expected<std::set<std::string>, StoreError> my_languages(const Connection& conn,
                                                              PassMemo* pass) {
  if (pass != nullptr && pass->my_languages) return *pass->my_languages;
  ORVEL_TRY(auto text, store::settings::stored_text(conn, "global", "ai.myLanguages"));
  auto mine = language_set(text);
  if (pass != nullptr) pass->my_languages = mine;
  return mine;
}

std::expected<bool, StoreError> categorize_on(const Connection& conn, PassMemo* pass) {
  if (pass != nullptr && pass->categorize) return *pass->categorize;
  ORVEL_TRY(bool on, ai_categorize(conn));
  if (pass != nullptr) pass->categorize = on;
  return on;
}

std::expected<bool, StoreError> account_ai_on(const Connection& conn, std::int64_t account_id,
                                              PassMemo* pass) {
  if (pass != nullptr) {
    if (auto it = pass->ai_enabled.find(account_id); it != pass->ai_enabled.end()) {
      return it->second;
    }
  }
  ORVEL_TRY(bool on, one_bool(conn, "SELECT ai_enabled FROM account WHERE id = ?1", {account_id}));
  if (pass != nullptr) pass->ai_enabled.emplace(account_id, on);
  return on;
}

// Adds each message's effective labels: a system label by role, else by provider id, else
// the user label by its id. The ids of all of them go to `label_ids` when it is given.
std::expected<void, StoreError> read_labels(const Connection& conn, std::vector<Row>& rows,
                                            std::set<std::int64_t>* label_ids) {
  if (rows.empty()) return {};
  std::unordered_map<std::int64_t, LabelSet*> by_id;
  std::string list = "[";
  for (Row& r : rows) {
    by_id.emplace(r.facts.id.value(), &r.facts.labels);
    if (list.size() > 1) list += ',';
    list += std::to_string(r.facts.id.value());
  }
  list += ']';
  ORVEL_TRY(auto st, bound(conn, kLabelsSql, {std::string_view(list)}));
  for (;;) {
    ORVEL_TRY(bool row, st.step());
    if (!row) break;
    auto it = by_id.find(st.column_int64(0));
    if (it == by_id.end()) continue;
    if (label_ids != nullptr) label_ids->insert(st.column_int64(1));
    auto system = SystemLabel::parse(st.column_text(2));
    if (!system) system = SystemLabel::parse(st.column_text(3));
    if (system) {
      it->second->insert(*system);
    } else {
      it->second->insert(ids::LabelId(st.column_int64(1)));
    }
  }
  st.reset();
  return {};
}

std::expected<std::vector<Row>, StoreError> live_messages(const Connection& conn,
                                                          std::int64_t conversation_id,
                                                          std::set<std::int64_t>* label_ids) {
  std::vector<Row> rows;
  {
    static const OwnerQuery kMessages(kMessagesPattern, {{"extraction", "invitations"}});
    ORVEL_TRY(auto sql, kMessages.text());
    ORVEL_TRY(auto st, bound(conn, sql, {conversation_id}));
    for (;;) {
      ORVEL_TRY(bool row, st.step());
      if (!row) break;
      Row r;
      r.facts.id = ids::MessageId(st.column_int64(0));
      if (auto from = opt_int(st, 1)) r.facts.from_participant = ids::ParticipantId(*from);
      r.facts.from_address = opt_text(st, 2);
      r.facts.sent_at = Ts(st.column_int64(3));
      r.facts.is_outgoing = st.column_int64(4) != 0;
      r.facts.has_attachments = st.column_int64(5) != 0;
      r.subject = opt_text(st, 6);
      r.snippet = opt_text(st, 7);
      r.facts.list_id = opt_text(st, 8);
      r.facts.list_unsubscribe = opt_text(st, 9);
      r.facts.auto_submitted = opt_text(st, 10);
      r.facts.precedence = opt_text(st, 11);
      r.auth_json = opt_text(st, 12);
      r.lang = opt_text(st, 13);
      rows.push_back(std::move(r));
    }
    st.reset();
  }
  ORVEL_TRY_VOID(read_labels(conn, rows, label_ids));
  return rows;
}

// The conversation's account, or none when the conversation is gone.
std::expected<std::optional<std::int64_t>, StoreError> read_state(const Connection& conn,
                                                                  std::int64_t conversation_id,
                                                                  ConvFacts& f) {
  static const OwnerQuery kState(kStateSql, {{"conversation_state", "local"}});
  ORVEL_TRY(auto sql, kState.text());
  ORVEL_TRY(auto st, bound(conn, sql, {conversation_id}));
  ORVEL_TRY(bool row, st.step());
  if (!row) {
    st.reset();
    return std::nullopt;
  }
  const std::int64_t account = st.column_int64(11);
  if (st.column_int64(12) != 0) {
    auto ts = [&](int column) -> std::optional<Ts> {
      if (auto v = opt_int(st, column)) return Ts(*v);
      return std::nullopt;
    };
    f.pinned_at = ts(0);
    f.aside_at = ts(1);
    f.snoozed_until = ts(2);
    f.snooze_returned_at = ts(3);
    f.track_until = ts(4);
    f.track_sent_at = ts(5);
    auto status = opt_text(st, 6);
    f.track_status = effective::track_status_from_text(
        status ? std::optional<std::string_view>(*status) : std::nullopt);
    f.track_returned_at = ts(7);
    f.category_override = opt_text(st, 8);
    if (auto anchor = opt_int(st, 9)) f.override_anchor_participant = ids::ParticipantId(*anchor);
    if (auto urgent = opt_int(st, 10)) f.urgent_override = *urgent != 0;
  }
  st.reset();
  return account;
}

std::expected<void, StoreError> read_sender(const Connection& conn, std::int64_t participant,
                                            ConvFacts& f) {
  static const OwnerQuery kSender(kSenderSql, {{"received_archive", "received_two"}});
  ORVEL_TRY(auto sql, kSender.text());
  ORVEL_TRY(auto st, bound(conn, sql, {participant}));
  ORVEL_TRY(bool row, st.step());
  if (row) {
    effective::SenderRecord s;
    const bool vip = st.column_int64(0) != 0;
    const std::string decision = st.column_text(2);
    s.vip = vip;
    s.blocked = st.column_int64(1) != 0 || decision == "blocked";
    s.gate_decision = decision == "approved"  ? effective::GateDecision::kApproved
                      : decision == "blocked" ? effective::GateDecision::kBlocked
                                              : effective::GateDecision::kNone;
    s.route_view = opt_text(st, 3);
    s.has_sent_to = st.column_int64(4) != 0;
    s.has_contact = st.column_int64(5) != 0;
    s.contact_sent_to = st.column_int64(6) != 0;
    f.new_sender = st.column_int64(7) <= 1 && !s.has_sent_to && !vip && !s.has_contact &&
                   !s.contact_sent_to && decision != "approved";
    f.lookalike = st.column_int64(8) != 0;
    f.sender = std::move(s);
  }
  st.reset();
  return {};
}

std::expected<SyncProgress, StoreError> sync_progress(const Connection& conn,
                                                      std::int64_t account_id, PassMemo* pass) {
  if (pass != nullptr) {
    if (auto it = pass->sync_progress.find(account_id); it != pass->sync_progress.end()) {
      return it->second;
    }
  }
  static const OwnerQuery kSync(kSyncSql, {{"sync_cursor", "progress"}});
  ORVEL_TRY(auto sql, kSync.text());
  ORVEL_TRY(auto st, bound(conn, sql, {account_id, "runtime.gate.since"}));
  ORVEL_TRY(bool row, st.step());
  SyncProgress out;
  if (row) {
    out = SyncProgress{true, st.column_int64(0) != 0, st.column_int64(1) != 0, opt_int(st, 2),
                       st.column_int64(3) != 0};
  }
  st.reset();
  if (pass != nullptr) pass->sync_progress.emplace(account_id, out);
  return out;
}

std::expected<void, StoreError> read_sync(const Connection& conn, std::int64_t conversation_id,
                                          std::int64_t account_id, ConvFacts& f, PassMemo* pass) {
  ORVEL_TRY(const SyncProgress progress, sync_progress(conn, account_id, pass));
  if (!progress.found) return {};
  const auto& gate_since = progress.gate_since;
  f.contacts_synced = progress.contacts_synced;
  if (progress.complete) {
    f.gate_ready = true;
  } else if (progress.stopped && gate_since) {
    ORVEL_TRY(auto first_inbound,
              orvel::store::detail::one_int(
                  conn,
                  "SELECT MIN(internal_at) FROM message WHERE conversation_id = ?1 AND "
                  "is_outgoing = 0 AND deleted_at IS NULL",
                  {conversation_id}));
    f.gate_ready = first_inbound && *first_inbound >= *gate_since;
  }
  return {};
}

std::expected<void, StoreError> read_classification(const Connection& conn, std::int64_t message_id,
                                                    std::int64_t account_id, ConvFacts& f,
                                                    PassMemo* pass) {
  ORVEL_TRY(auto sql, owner_statement("classification", "verdict"));
  ORVEL_TRY(auto st, bound(conn, sql, {message_id}));
  ORVEL_TRY(bool row, st.step());
  if (!row || st.column_int64(4) != 0) {
    st.reset();
    return {};
  }
  const auto category = effective::category_from_view_key(st.column_text(0));
  bool urgent = st.column_int64(1) != 0;
  const std::string decided_by = st.column_text(2);
  const bool rule_named = st.column_int64(3) != 0;
  st.reset();
  if (!category) return {};
  Category placed = *category;
  if ((decided_by == "ai" || decided_by == "llm") && (placed != Category::kPrimary || urgent)) {
    ORVEL_TRY(bool categorize, categorize_on(conn, pass));
    bool account_on = false;
    if (categorize) {
      ORVEL_TRY(account_on, account_ai_on(conn, account_id, pass));
    }
    if (!categorize || !account_on) {
      placed = Category::kPrimary;
      urgent = false;
    }
  }
  f.class_urgent = urgent;
  f.class_category = placed;
  if (decided_by == "rule" && rule_named) f.rule_category = placed;
  return {};
}

// The per-conversation flags and the pending suggestion, in one statement: the codes,
// invitations, drafts, sends and suggestions are their owners' statements, matched here with
// the conversation's live messages and drafts (their own tables, not the views other areas
// read, which would add the temporary schema to every run), beside the store's own intents.
// The intents are reached through the conversation's messages (+li.state), not through every
// intent of a state, of which a bulk action leaves thousands.
#define ORVEL_LIVE_MESSAGE_WITH                                              \
  "EXISTS(SELECT 1 FROM message m JOIN ({}) x ON x.message_id = m.id WHERE " \
  "m.conversation_id = ?1 AND m.deleted_at IS NULL)"
std::expected<void, StoreError> read_flags(const Connection& conn, std::int64_t conversation_id,
                                           std::int64_t now, ConvFacts& f) {
  static const OwnerQuery kFlags(
      "SELECT " ORVEL_LIVE_MESSAGE_WITH ", " ORVEL_LIVE_MESSAGE_WITH
      ", EXISTS({}), EXISTS({}), "
      "EXISTS(SELECT 1 FROM label_intent li JOIN message m ON m.id = li.message_id WHERE "
      "m.conversation_id = ?1 AND m.deleted_at IS NULL AND +li.state IN ('pending','in_flight')), "
      "EXISTS(SELECT 1 FROM ({}) o JOIN ({}) d ON d.id = o.draft_id), ({})",
      {{"extraction", "open_codes"},
       {"extraction", "invitations"},
       {"draft", "editing"},
       {"draft", "ai_proposed"},
       {"outbox", "unknown"},
       {"draft", "of_conversation"},
       {"suggestion", "first_pending"}});
#undef ORVEL_LIVE_MESSAGE_WITH
  ORVEL_TRY(auto sql, kFlags.text());
  ORVEL_TRY(auto st, bound(conn, sql, {conversation_id, now}));
  ORVEL_TRY(bool row, st.step());
  if (row) {
    f.has_otp = st.column_int64(0) != 0;
    f.has_invite = st.column_int64(1) != 0;
    f.has_editing_draft = st.column_int64(2) != 0;
    f.has_ai_draft = st.column_int64(3) != 0;
    f.has_pending_intent = st.column_int64(4) != 0;
    f.has_unknown_send = st.column_int64(5) != 0;
    if (auto pending = opt_int(st, 6)) f.pending_suggestion_id = ids::SuggestionId(*pending);
  }
  st.reset();
  return {};
}

std::expected<void, StoreError> read_auth_and_lang(const Connection& conn, const Row& message,
                                                   ConvFacts& f, PassMemo* pass) {
  const auto& auth = message.auth_json;
  const auto& lang = message.lang;
  if (auth) {
    // Stored text is read by the shared reader: a byte-order mark, a NUL or nesting past its
    // budget is no JSON, so counts as not failed.
    auto parsed = contract::parse_json(*auth);
    f.auth_fail = parsed && parsed->is_object() && parsed->contains("ok") &&
                  (*parsed)["ok"].is_boolean() && !(*parsed)["ok"].get<bool>();
  }
  if (lang && !lang->empty() && *lang != "unknown") {
    ORVEL_TRY(const auto mine, my_languages(conn, pass));
    if (!mine.contains(contract::text::lower(*lang))) f.lang = *lang;
  }
  return {};
}

}  // namespace

bool categorize_value(const std::optional<std::string>& json_text) {
  if (json_text) {
    auto parsed = contract::parse_json(*json_text);
    if (parsed && parsed->is_boolean()) return parsed->get<bool>();
  }
  auto fallback = orvel::contract::settings::default_value("ai.categorize");
  return fallback && fallback->is_boolean() && fallback->get<bool>();
}

std::set<std::string> language_set(const std::optional<std::string>& json_text) {
  std::set<std::string> out;
  if (json_text) {
    auto parsed = contract::parse_json(*json_text);
    if (parsed && parsed->is_array() &&
        std::all_of(parsed->begin(), parsed->end(), [](const auto& v) { return v.is_string(); })) {
      for (const auto& v : *parsed) out.insert(base::ascii_lower(v.template get<std::string>()));
      return out;
    }
  }
  return {"en", "ru"};
}

std::expected<bool, StoreError> ai_categorize(const Connection& conn) {
  ORVEL_TRY(auto text, store::settings::stored_text(conn, "global", "ai.categorize"));
  return categorize_value(text);
}

std::expected<std::optional<ConvFacts>, StoreError> gather(const Connection& conn,
                                                           std::int64_t conversation_id,
                                                           std::int64_t now, PassMemo* pass,
                                                           std::set<std::int64_t>* label_ids) {
  ConvFacts f;
  ORVEL_TRY(auto account, read_state(conn, conversation_id, f));
  if (!account) return std::nullopt;
  f.conversation_id = ids::ThreadId(conversation_id);
  f.account_id = ids::AccountId(*account);
  ORVEL_TRY(auto rows, live_messages(conn, conversation_id, label_ids));
  ORVEL_TRY(auto members,
            cluster_members(conn, conversation_id, pass != nullptr ? &pass->clusters : nullptr));
  f.cluster_id = members.empty() ? conversation_id : members.front();

  const Row* latest_inbound = nullptr;
  const Row* shown = nullptr;
  for (const Row& r : rows) {
    if (!r.facts.is_outgoing) latest_inbound = &r;
    if (!r.facts.labels.contains(SystemLabel(SystemLabel::Kind::kDraft))) shown = &r;
  }
  if (shown == nullptr && !rows.empty()) shown = &rows.back();
  if (shown != nullptr) {
    f.subject = shown->subject;
    f.snippet = shown->snippet;
  }
  if (latest_inbound != nullptr && latest_inbound->facts.from_participant) {
    ORVEL_TRY_VOID(read_sender(conn, latest_inbound->facts.from_participant->value(), f));
  }
  ORVEL_TRY_VOID(read_sync(conn, conversation_id, *account, f, pass));
  if (latest_inbound != nullptr) {
    ORVEL_TRY_VOID(read_classification(conn, latest_inbound->facts.id.value(), *account, f, pass));
  }
  ORVEL_TRY_VOID(read_flags(conn, conversation_id, now, f));
  if (latest_inbound != nullptr) {
    ORVEL_TRY_VOID(read_auth_and_lang(conn, *latest_inbound, f, pass));
  }
  f.messages.reserve(rows.size());
  for (Row& r : rows) f.messages.push_back(std::move(r.facts));
  return f;
}

}  // namespace orvel::store::projection::detail
