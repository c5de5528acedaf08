/*
 * Keeps a constant table that gives, for tables and views of the store, the SQL file that creates
 * it, its owning module and what becomes of its rows when an account is erased. The code only
 * describes: neither function opens a database or runs an erase rule. Callers walk the whole array
 * through entries() or look up one row by name through find(), and both hand out the same static,
 * read-only objects. They can therefore be called in any order and from several threads without
 * locking. A rule pairs an EraseKind with a text whose meaning depends on that kind.
 */
#include "orvel/store/catalogue.h"

#include <algorithm>

namespace orvel::store::catalogue {

namespace {

// clang-format off
constexpr TableEntry kEntries[] = {
    {"meta", "00_core.sql", "WP-01", "store", 0, 3, {EraseKind::kKept, ""}},
    {"setting", "00_core.sql", "WP-19", "runtime", 0, 0, {EraseKind::kAccountRows, "scope = 'account:<id>'"}},
    {"blob", "00_core.sql", "WP-01", "store", 0, 1, {EraseKind::kSwept, "refcount = 0 (and stale partial blobs at startup)"}},
    {"blob_chunk", "00_core.sql", "WP-01", "store", 0, 1, {EraseKind::kWithParent, "blob"}},
    {"ai_job", "00_kernel.sql", "WP-07", "kernel", 0, 3, {EraseKind::kAccountRows, "account_id"}},
    {"scheduled_job", "00_kernel.sql", "WP-07", "kernel", 0, 3, {EraseKind::kAccountRows, "target keyed by the account's conversations/outbox rows"}},
    {"approval", "00_kernel.sql", "WP-07", "kernel", 0, 3, {EraseKind::kAccountRows, "account_id"}},
    {"erase_job", "00_core.sql", "WP-19", "runtime", 0, 3, {EraseKind::kEraseJournal, ""}},
    {"context_group", "10_sync.sql", "WP-10", "sync", 0, 0, {EraseKind::kSwept, "no account references the group"}},
    {"account", "10_sync.sql", "WP-10", "sync", 0, 0, {EraseKind::kAccount, ""}},
    {"identity", "10_sync.sql", "WP-10", "sync", 0, 0, {EraseKind::kWithParent, "account"}},
    {"sync_cursor", "10_sync.sql", "WP-10", "sync", 0, 3, {EraseKind::kWithParent, "account"}},
    {"label", "10_sync.sql", "WP-10", "sync", 0, 0, {EraseKind::kWithParent, "account"}},
    {"conversation", "10_sync.sql", "WP-10", "sync", 0, 0, {EraseKind::kWithParent, "account"}},
    {"participant", "10_sync.sql", "WP-10", "sync", 0, 0, {EraseKind::kSwept, "no message, recipient, sent_recipient, received_archive, sent_archive, contact_address or sender_policy references it"}},
    {"logical_message", "10_sync.sql", "WP-10", "sync", 0, 2, {EraseKind::kSwept, "no message references it"}},
    {"message", "10_sync.sql", "WP-10", "sync", 0, 0, {EraseKind::kWithParent, "account"}},
    {"message_recipient", "10_sync.sql", "WP-10", "sync", 0, 0, {EraseKind::kWithParent, "message"}},
    {"message_label", "10_sync.sql", "WP-10", "sync", 0, 0, {EraseKind::kWithParent, "message"}},
    {"message_body", "10_sync.sql", "WP-10", "sync", 0, 2, {EraseKind::kWithParent, "message"}},
    {"attachment", "10_sync.sql", "WP-10", "sync", 0, 0, {EraseKind::kWithParent, "message"}},
    {"sent_recipient", "10_sync.sql", "WP-10", "sync", 0, 2, {EraseKind::kWithParent, "account"}},
    {"remote_contact", "10_sync.sql", "WP-10", "sync", 0, 0, {EraseKind::kWithParent, "account"}},
    {"calendar", "10_sync.sql", "WP-10", "sync", 0, 0, {EraseKind::kWithParent, "account"}},
    {"calendar_event", "10_sync.sql", "WP-10", "sync", 0, 0, {EraseKind::kWithParent, "calendar"}},
    {"calendar_series", "10_sync.sql", "WP-10", "sync", 0, 2, {EraseKind::kWithParent, "calendar"}},
    {"message_fts", "10_sync.sql", "WP-10", "sync", 1, 2, {EraseKind::kAccountRows, "rowid = message.id of the account's messages"}},
    {"action", "20_actions.sql", "WP-11", "actions", 0, 0, {EraseKind::kAccountRows, "account_ids_json contains the account: drop it from the list, delete the row when the list is empty"}},
    {"action_effect", "20_actions.sql", "WP-11", "actions", 0, 0, {EraseKind::kWithParent, "action"}},
    {"field_version", "20_actions.sql", "WP-11", "actions", 0, 3, {EraseKind::kAccountRows, "entity_key of the account's entities"}},
    {"label_intent", "20_actions.sql", "WP-11", "actions", 0, 3, {EraseKind::kWithParent, "message"}},
    {"conversation_state", "20_actions.sql", "WP-11", "actions", 0, 0, {EraseKind::kWithParent, "conversation"}},
    {"outbox", "20_actions.sql", "WP-11", "actions", 0, 0, {EraseKind::kAccountRows, "account_id"}},
    {"remote_job", "20_actions.sql", "WP-11", "actions", 0, 3, {EraseKind::kAccountRows, "account_id"}},
    {"contact", "30_people.sql", "WP-12", "people", 0, 0, {EraseKind::kAccountRows, "contacts whose every address was sourced from the account (contact_address.source_account_id)"}},
    {"contact_address", "30_people.sql", "WP-12", "people", 0, 0, {EraseKind::kAccountRows, "source_account_id"}},
    {"sender_policy", "30_people.sql", "WP-12", "people", 0, 0, {EraseKind::kKept, ""}},
    {"domain_policy", "30_people.sql", "WP-12", "people", 0, 0, {EraseKind::kKept, ""}},
    {"received_archive", "30_people.sql", "WP-12", "people", 0, 2, {EraseKind::kWithParent, "account"}},
    {"sent_archive", "30_people.sql", "WP-12", "people", 0, 2, {EraseKind::kWithParent, "account"}},
    {"view_def", "40_query.sql", "WP-13", "query", 0, 0, {EraseKind::kAccountRows, "account_scope_json: remove the account from the scope"}},
    {"saved_search", "40_query.sql", "WP-13", "query", 0, 0, {EraseKind::kAccountRows, "account_scope_json: remove the account from the scope"}},
    {"embedding_space", "40_query.sql", "WP-13", "query", 0, 3, {EraseKind::kKept, ""}},
    {"embedding_record", "40_query.sql", "WP-13", "query", 0, 2, {EraseKind::kAccountRows, "account_id"}},
    {"classification", "50_triage.sql", "WP-14", "triage", 0, 2, {EraseKind::kWithParent, "message"}},
    {"view_membership", "50_triage.sql", "WP-14", "triage", 0, 2, {EraseKind::kWithParent, "message"}},
    {"rule", "50_triage.sql", "WP-14", "triage", 0, 0, {EraseKind::kAccountRows, "scope_json: remove the account, delete account-only rules"}},
    {"suggestion", "50_triage.sql", "WP-14", "triage", 0, 3, {EraseKind::kAccountRows, "account_id"}},
    {"feedback", "50_triage.sql", "WP-14", "triage", 0, 3, {EraseKind::kAccountRows, "account_id"}},
    {"extraction", "50_triage.sql", "WP-14", "triage", 0, 2, {EraseKind::kWithParent, "message"}},
    {"todo", "50_triage.sql", "WP-14", "triage", 0, 0, {EraseKind::kAccountRows, "account_id"}},
    {"digest", "50_triage.sql", "WP-14", "triage", 0, 2, {EraseKind::kSwept, "no digest_item left"}},
    {"digest_item", "50_triage.sql", "WP-14", "triage", 0, 2, {EraseKind::kAccountRows, "message_id of the account's messages"}},
    {"ai_track_check", "50_triage.sql", "WP-14", "triage", 0, 2, {EraseKind::kWithParent, "message"}},
    {"track_label", "50_triage.sql", "WP-14", "triage", 0, 0, {EraseKind::kAccountRows, "account_id"}},
    {"calendar_ai_event", "50_triage.sql", "WP-14", "triage", 0, 2, {EraseKind::kAccountRows, "account_id"}},
    {"calendar_ai_event_source", "50_triage.sql", "WP-14", "triage", 0, 2, {EraseKind::kWithParent, "message"}},
    {"signature", "60_compose.sql", "WP-15", "compose", 0, 0, {EraseKind::kAccountRows, "account_id (NULL = global signature, kept)"}},
    {"draft", "60_compose.sql", "WP-15", "compose", 0, 0, {EraseKind::kAccountRows, "account_id"}},
    {"draft_revision", "60_compose.sql", "WP-15", "compose", 0, 0, {EraseKind::kWithParent, "draft"}},
    {"draft_lease", "60_compose.sql", "WP-15", "compose", 0, 3, {EraseKind::kWithParent, "draft"}},
    {"translation", "65_assist.sql", "WP-16", "assist", 0, 2, {EraseKind::kAccountRows, "message_id of the account's messages"}},
    {"style_profile", "65_assist.sql", "WP-16", "assist", 0, 0, {EraseKind::kAccountRows, "account_id"}},
    {"research_note", "65_assist.sql", "WP-16", "assist", 0, 0, {EraseKind::kAccountRows, "conversation_id of the account's conversations"}},
    {"assist_draft", "65_assist.sql", "WP-16", "assist", 0, 3, {EraseKind::kAccountRows, "account_id"}},
    {"language_feedback", "65_assist.sql", "WP-16", "assist", 0, 0, {EraseKind::kAccountRows, "account_id"}},
    {"knowledge_entity", "70_flows.sql", "WP-17", "flows", 0, 0, {EraseKind::kSwept, "no knowledge_item references it and no contact link"}},
    {"knowledge_item", "70_flows.sql", "WP-17", "flows", 0, 0, {EraseKind::kAccountRows, "account_id or source_message_id of the account's messages"}},
    {"knowledge_source", "70_flows.sql", "WP-17", "flows", 0, 0, {EraseKind::kAccountRows, "account_id (releases the raw_blob_id claim)"}},
    {"mcp_server", "70_flows.sql", "WP-17", "flows", 0, 0, {EraseKind::kKept, ""}},
    {"flow", "70_flows.sql", "WP-17", "flows", 0, 0, {EraseKind::kAccountRows, "scope_json: remove the account, delete account-only flows"}},
    {"flow_run", "70_flows.sql", "WP-17", "flows", 0, 3, {EraseKind::kAccountRows, "runs whose trigger_key names the account's entities"}},
    {"flow_step", "70_flows.sql", "WP-17", "flows", 0, 3, {EraseKind::kWithParent, "flow_run"}},
    {"mcp_client", "75_mcp.sql", "WP-18", "mcp", 0, 4, {EraseKind::kAccountRows, "accounts_json / send_allowlist_json: remove the account"}},
    {"mcp_call", "75_mcp.sql", "WP-18", "mcp", 0, 3, {EraseKind::kAccountRows, "account_ids_json contains the account"}},
    {"llm_call", "80_llm.sql", "WP-09", "llm", 0, 3, {EraseKind::kAccountRows, "account_id -> NULL (row kept for cost accounting)"}},
    {"budget_day", "80_llm.sql", "WP-09", "llm", 0, 3, {EraseKind::kAccountRows, "scope = 'account:<id>'"}},
    {"llm_cache", "80_llm.sql", "WP-09", "llm", 0, 2, {EraseKind::kAccountRows, "context_group_id of the account's group"}},
    {"conv_index", "90_projection.sql", "WP-01", "store", 0, 2, {EraseKind::kWithParent, "conversation"}},
    {"conv_gone", "90_projection.sql", "WP-01", "store", 0, 3, {EraseKind::kWithParent, "account"}},
    {"conv_count_state", "90_projection.sql", "WP-01", "store", 0, 3, {EraseKind::kWithParent, "conversation"}},
    {"conv_count", "90_projection.sql", "WP-01", "store", 0, 3, {EraseKind::kWithParent, "account"}},
    {"label_count", "90_projection.sql", "WP-01", "store", 0, 3, {EraseKind::kWithParent, "label"}},
    {"sender_name", "90_projection.sql", "WP-01", "store", 0, 3, {EraseKind::kWithParent, "participant"}},
    {"v_message_labels_effective", "99_views.sql", "WP-01", "store", 4, 2, {EraseKind::kNoData, ""}},
    {"v_sender", "99_views.sql", "WP-01", "store", 4, 2, {EraseKind::kNoData, ""}},
    {"v_unified_row", "99_views.sql", "WP-01", "store", 4, 2, {EraseKind::kNoData, ""}},
    {"llm_call_log", "runtime/llm_call_log.sql", "WP-09", "llm", 3, 3, {EraseKind::kAccountRows, "account_id (rows deleted, prompt/response text with them)"}},
    {"llm_call_ref", "runtime/llm_call_log.sql", "WP-09", "llm", 3, 3, {EraseKind::kAccountRows, "call_id of the account's llm_call_log rows"}},
    {"view_decision", "runtime/views_learning.sql", "WP-14", "triage", 3, 3, {EraseKind::kAccountRows, "account_id"}},
    {"system_notice", "runtime/views_learning.sql", "WP-14", "triage", 3, 3, {EraseKind::kAccountRows, "account_id; multi-account rows lose the account (account_ids_json)"}},
    {"learning_run", "runtime/views_learning.sql", "WP-14", "triage", 3, 3, {EraseKind::kAccountRows, "context_group_id of the account's group"}},
    {"assist_draft_attempt", "runtime/assist_attempts.sql", "WP-16", "assist", 3, 3, {EraseKind::kAccountRows, "account_id"}},
    {"assist_auto_draft", "runtime/assist_attempts.sql", "WP-16", "assist", 3, 3, {EraseKind::kAccountRows, "account_id"}},
    {"embedding_vec", "runtime/embedding_vec.sql", "WP-13", "query", 2, 2, {EraseKind::kAccountRows, "rowid = embedding_record.id of the account"}},
};
// clang-format on

}  // namespace

// The span takes its length from the array, so a new row needs no count changed, and it stays
// valid for the whole run because the array is static. Rows come in declaration order, which is
// not an erase order. The embedding_vec rule finds its rows through embedding_record.id, so it
// must be resolved while those records still exist, although embedding_vec is listed last. Swept
// rows depend on order too: a digest qualifies once no digest_item is left, so the items have to
// go first. A kAccountRows text may also ask for an edit, not a delete, as llm_call does by
// setting account_id to NULL.
std::span<const TableEntry> entries() { return kEntries; }

// Returns a pointer into the static array, so the caller must not free it and may keep it, and has
// to test it for null before use. It also serves to follow kWithParent rules, whose text is the
// name of another row here. For message_label the text is "message", whose own rule names
// "account", where the chain ends at kAccount. For draft_revision it leads to draft, which is
// matched by account_id instead. When a table is renamed, the rules that name it as parent must
// change as well, or looking up the parent gives null.
const TableEntry* find(std::string_view name) {
  // A linear scan with an exact, case-sensitive comparison, so the array needs no sorting and a
  // row can be added anywhere. The first match wins, which means names have to stay unique: a
  // second row with the same name would still show up in entries() but could not be reached from
  // here. For example, "blob_chunk" is compared with meta, setting and blob before it matches the
  // fourth row, while "Blob_Chunk" or "chunk" is compared with the whole array and matches
  // nothing. The lambda borrows the name only while the scan runs.
  auto it = std::find_if(std::begin(kEntries), std::end(kEntries),
                         [&](const TableEntry& e) { return e.name == name; });
  // For a plain array the iterator is a raw pointer, which is why it can be returned as it is. The
  // end pointer lies one past the last row and must not be read, so a miss is turned into nullptr
  // here instead of being passed on. An unknown name is thus an ordinary result, not an error, and
  // the caller decides what it means.
  return it == std::end(kEntries) ? nullptr : it;
}

}  // namespace orvel::store::catalogue
