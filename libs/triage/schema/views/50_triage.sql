-- What other areas read of this area's tables: every column, in the table's order.
CREATE TEMP VIEW v_calendar_ai_event AS SELECT
  id, account_id, thread_id, title, starts_at, ends_at, all_day, location, status, event_id,
  match_json, created_at, updated_at, dismissed_at, notes, details_at
FROM calendar_ai_event;
CREATE TEMP VIEW v_calendar_ai_event_source AS SELECT
  message_id, ai_event_id, thread_id, added_at
FROM calendar_ai_event_source;
CREATE TEMP VIEW v_classification AS SELECT
  message_id, category, urgent, confidence, scores_json, why, needs_reply, decided_by, model,
  prompt_version, one_liner, created_at
FROM classification;
CREATE TEMP VIEW v_extraction AS SELECT
  id, message_id, kind, data_json, trusted, expires_at, consumed_at
FROM extraction;
CREATE TEMP VIEW v_suggestion AS SELECT
  id, account_id, conversation_id, message_id, kind, params_json, why, confidence, draft_id,
  source_version, status, action_id, created_at, decided_at
FROM suggestion;
CREATE TEMP VIEW v_todo AS SELECT
  id, account_id, message_id, text, due_at, owner, status, confidence, created_at
FROM todo;
CREATE TEMP VIEW v_view_membership AS SELECT
  view_id, message_id, yes, confidence, why, source_version
FROM view_membership;
