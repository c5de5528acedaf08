-- What other areas read of this area's tables: every column, in the table's order.
CREATE TEMP VIEW v_assist_draft AS SELECT
  draft_id, account_id, conversation_id, reply_to_message_id, instruction, commitments_json,
  facts_changed_at, generation, used_calendar, status, last_rev, created_at, updated_at
FROM assist_draft;
CREATE TEMP VIEW v_assist_draft_attempt AS SELECT
  message_id, account_id, conversation_id, outcome, reason, attempts, prompt_version,
  created_at, updated_at
FROM assist_draft_attempt;
