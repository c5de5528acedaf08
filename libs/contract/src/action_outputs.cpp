// Declarations of the journal, audit, outbox and snooze-preset output records.
#include "orvel/contract/action_outputs.h"

#include <array>
#include <string_view>

namespace orvel::contract::actions {

ORVEL_CONTRACT_TYPE(ActionStatus) {
  // The names carry no enumerator, so position alone ties a string to its ActionStatus value:
  // index 2 reads "partially_undone". Keep the list in the enum's order; a swapped pair still
  // compiles and gives two statuses each other's name.
  static constexpr std::array<std::string_view, 5> kNames = {
      "applied", "undone", "partially_undone", "partially_failed", "failed"};
  // A function-local static is built on the first call, once even when several threads arrive
  // together, and later calls reuse it. The other type declarations here follow the same pattern.
  static const TypeInfo info = EnumBuilder<ActionStatus>("ActionStatus").values(kNames).build();
  return info;
}

ORVEL_CONTRACT_TYPE(AuditSource) {
  // The size is written by hand. A seventh name without a new size fails to compile, but a size of
  // 7 with six names compiles and leaves an empty name at the end, so change both together.
  static constexpr std::array<std::string_view, 6> kNames = {
      "action", "classification", "draft", "suggestion", "mcp_call", "llm_call"};
  static const TypeInfo info = EnumBuilder<AuditSource>("AuditSource").values(kNames).build();
  return info;
}

ORVEL_CONTRACT_TYPE(OutboxState) {
  // A name inserted in the middle renumbers what follows: one placed before "sent" moves "sent"
  // from 3 to 4 and "needs_review" from 7 to 8. The enum has to change in the same place.
  static constexpr std::array<std::string_view, 8> kNames = {
      "holding", "queued", "sending", "sent", "failed", "unknown", "cancelled", "needs_review"};
  static const TypeInfo info = EnumBuilder<OutboxState>("OutboxState").values(kNames).build();
  return info;
}

ORVEL_CONTRACT_TYPE(OutboxFailure) {
  // The list runs from "invalid_recipient" at 0 to "refused" at 8 and has no entry for "no
  // failure". OutboxItem covers that case by declaring its `failure` key with
  // Presence::kOmitEmpty.
  static constexpr std::array<std::string_view, 9> kNames = {"invalid_recipient",
                                                             "invalid_message",
                                                             "too_large",
                                                             "not_allowed",
                                                             "thread_not_found",
                                                             "reauth",
                                                             "scope",
                                                             "read_only",
                                                             "refused"};
  static const TypeInfo info = EnumBuilder<OutboxFailure>("OutboxFailure").values(kNames).build();
  return info;
}

ORVEL_CONTRACT_TYPE(ActedOnConversation) {
  using R = ActedOnConversation;
  // Key and member are given separately, so renaming the C++ member leaves the output key alone,
  // while editing the string changes what readers of the output see. Readers must cope without
  // `subject` and `sender`, which are optional, unlike the two ids.
  static const TypeInfo info = RecordBuilder<R>("ActedOnConversation")
                                   .field("threadId", &R::thread_id)
                                   .field("accountId", &R::account_id)
                                   .field("subject", &R::subject, Presence::kOptional)
                                   .field("sender", &R::sender, Presence::kOptional)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(ActedOn) {
  using R = ActedOn;
  // The counts are fields of their own; nothing in this declaration derives them from the lists.
  // Code that fills the record sets `conversationCount` and `peopleCount` itself, and a reader
  // should take the totals from there, not from the list lengths.
  static const TypeInfo info =
      RecordBuilder<R>("ActedOn")
          .field("conversations", &R::conversations)
          .field("people", &R::people)
          .field("draftSubject", &R::draft_subject, Presence::kOmitEmpty)
          .field("conversationCount", &R::conversation_count)
          .field("peopleCount", &R::people_count)
          .describe("What one action acted on: conversations, people and the draft's subject.")
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(ActionInfo) {
  using R = ActionInfo;
  // `undoable` is a plain field while `undoDeadline` is optional, so an entry can be undoable with
  // no deadline given; test the flag first. The last three keys use kOmitEmpty, a different
  // presence rule from kOptional, so the two are not interchangeable when a field is edited.
  static const TypeInfo info =
      RecordBuilder<R>("ActionInfo")
          .field("actionId", &R::action_id)
          .field("kind", &R::kind)
          .field("origin", &R::origin)
          .field("status", &R::status)
          .field("createdAt", &R::created_at)
          .field("why", &R::why, Presence::kOptional)
          .field("summaryKey", &R::summary_key)
          .field("undoable", &R::undoable)
          .field("undoDeadline", &R::undo_deadline, Presence::kOptional)
          .field("accountIds", &R::account_ids)
          .field("targetCount", &R::target_count)
          .field("reverts", &R::reverts, Presence::kOptional)
          .field("errorCode", &R::error_code, Presence::kOmitEmpty)
          .field("actedOn", &R::acted_on, Presence::kOmitEmpty)
          .field("settingsBefore", &R::settings_before, Presence::kOmitEmpty)
          .describe("One journal entry.")
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(AuditTarget) {
  using R = AuditTarget;
  // `threadId` and `label` are both optional, so the declaration allows a target with neither.
  // Display code needs a fallback for that case. `more` has no presence argument and does not
  // depend on them.
  static const TypeInfo info = RecordBuilder<R>("AuditTarget")
                                   .field("threadId", &R::thread_id, Presence::kOptional)
                                   .field("label", &R::label, Presence::kOptional)
                                   .field("more", &R::more)
                                   .field("sender", &R::sender, Presence::kOmitEmpty)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(AuditEntry) {
  using R = AuditEntry;
  // One row shape serves every AuditSource, which is why `model` and `costMicroUsd` are optional
  // here but plain fields in AuditCall: a row need not come from a model call. An absent cost
  // therefore differs from a cost of 0.
  static const TypeInfo info = RecordBuilder<R>("AuditEntry")
                                   .field("entryId", &R::entry_id)
                                   .field("kind", &R::kind)
                                   .field("source", &R::source)
                                   .field("createdAt", &R::created_at)
                                   .field("accountId", &R::account_id, Presence::kOptional)
                                   .field("origin", &R::origin)
                                   .field("what", &R::what)
                                   .field("target", &R::target)
                                   .field("why", &R::why, Presence::kOptional)
                                   .field("status", &R::status)
                                   .field("model", &R::model, Presence::kOptional)
                                   .field("costMicroUsd", &R::cost_micro_usd, Presence::kOptional)
                                   .field("action", &R::action, Presence::kOptional)
                                   .field("hasLog", &R::has_log)
                                   .field("suggestionId", &R::suggestion_id, Presence::kOmitEmpty)
                                   .describe("One row of the AI audit.")
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(AuditCall) {
  using R = AuditCall;
  // Cost is a count of millionths of a US dollar, as the key says: 2500 means 0.0025 USD.
  // `prompt`, `response` and `logExpiresAt` are optional, so a call can be reported with its token
  // counts and cost but without its text.
  static const TypeInfo info = RecordBuilder<R>("AuditCall")
                                   .field("callId", &R::call_id)
                                   .field("task", &R::task)
                                   .field("provider", &R::provider)
                                   .field("model", &R::model)
                                   .field("status", &R::status)
                                   .field("inputTokens", &R::input_tokens)
                                   .field("outputTokens", &R::output_tokens)
                                   .field("cacheReadTokens", &R::cache_read_tokens)
                                   .field("cacheWriteTokens", &R::cache_write_tokens)
                                   .field("costMicroUsd", &R::cost_micro_usd)
                                   .field("createdAt", &R::created_at)
                                   .field("prompt", &R::prompt, Presence::kOptional)
                                   .field("response", &R::response, Presence::kOptional)
                                   .field("logExpiresAt", &R::log_expires_at, Presence::kOptional)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(AuditField) {
  using R = AuditField;
  // `before` and `after` are optional independently of each other, so a change can have a value on
  // just one side. Keep absent apart from an empty value when showing the difference.
  static const TypeInfo info = RecordBuilder<R>("AuditField")
                                   .field("entity", &R::entity)
                                   .field("entityKey", &R::entity_key)
                                   .field("field", &R::field)
                                   .field("before", &R::before, Presence::kOptional)
                                   .field("after", &R::after, Presence::kOptional)
                                   .field("reverted", &R::reverted)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(AuditDetail) {
  using R = AuditDetail;
  // Only `call` and `confidence` may be missing. A reader can rely on `entry` and `fields` being
  // declared for each detail, but has to check `call` before reading tokens or prompt text.
  static const TypeInfo info = RecordBuilder<R>("AuditDetail")
                                   .field("entry", &R::entry)
                                   .field("call", &R::call, Presence::kOptional)
                                   .field("fields", &R::fields)
                                   .field("confidence", &R::confidence, Presence::kOptional)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(OutboxItem) {
  using R = OutboxItem;
  // Two keys speak of errors under different presence rules: `lastError` is optional and `failure`
  // is omitted when empty. Neither replaces `state`, which is a plain field and the one to branch
  // on.
  static const TypeInfo info = RecordBuilder<R>("OutboxItem")
                                   .field("outboxId", &R::outbox_id)
                                   .field("draftId", &R::draft_id)
                                   .field("accountId", &R::account_id)
                                   .field("state", &R::state)
                                   .field("sendAt", &R::send_at)
                                   .field("attempts", &R::attempts)
                                   .field("subject", &R::subject)
                                   .field("to", &R::to)
                                   .field("lastError", &R::last_error, Presence::kOptional)
                                   .field("createdAt", &R::created_at)
                                   .field("actionId", &R::action_id)
                                   .field("failure", &R::failure, Presence::kOmitEmpty)
                                   .field("resolutions", &R::resolutions)
                                   .describe("One send as the front end shows it.")
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(OutboxListOutput) {
  // The list sits under `items` inside an object instead of being the whole output, so a further
  // key can be added later without changing the shape that existing readers parse.
  static const TypeInfo info = RecordBuilder<OutboxListOutput>("OutboxListOutput")
                                   .field("items", &OutboxListOutput::items)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(OutboxResolveOutput) {
  using R = OutboxResolveOutput;
  // `draftId` stands beside `item` as its own key, so a reader gets the draft without looking into
  // the item. `action` is optional: a resolution may come back with no action attached.
  static const TypeInfo info = RecordBuilder<R>("OutboxResolveOutput")
                                   .field("item", &R::item)
                                   .field("draftId", &R::draft_id)
                                   .field("action", &R::action, Presence::kOptional)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(SnoozePresetLabel) {
  using R = SnoozePresetLabel;
  // Both keys are optional and the declaration does not demand exactly one. A reader has to handle
  // a label with `label`, with `labelKey`, with both or with neither.
  static const TypeInfo info = RecordBuilder<R>("SnoozePresetLabel")
                                   .field("label", &R::label, Presence::kOptional)
                                   .field("labelKey", &R::label_key, Presence::kOptional)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(ResolvedSnoozePreset) {
  using R = ResolvedSnoozePreset;
  // `id` and `until` match the `preset` and `until` keys of the snooze action kind, so a chosen
  // preset can be carried over into a request. There `until` is required and `preset` is optional.
  static const TypeInfo info = RecordBuilder<R>("ResolvedSnoozePreset")
                                   .field("id", &R::id)
                                   .field("label", &R::label)
                                   .field("until", &R::until)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(SnoozePresetsOutput) {
  using R = SnoozePresetsOutput;
  // `now` travels with the presets, so a reader can compare each `until` with the time in the same
  // answer instead of its own clock.
  static const TypeInfo info = RecordBuilder<R>("SnoozePresetsOutput")
                                   .field("presets", &R::presets)
                                   .field("now", &R::now)
                                   .build();
  return info;
}

}  // namespace orvel::contract::actions
