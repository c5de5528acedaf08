-- 50_classification: owned by triage. The verdicts as the store's conversation projection,
-- its watches, its one-time rechecks and its AI gate read them inside the writer's
-- transaction.
-- The verdict of message ?1: category, urgency, who decided, whether a rule named it, and
-- whether it is a one-time-code verdict whose code is gone.
verdict: SELECT category, urgent, decided_by, COALESCE(why, '') LIKE 'Rule: %', decided_by = 'rule' AND COALESCE(why, '') = 'One-time code' AND NOT EXISTS(SELECT 1 FROM extraction x WHERE x.message_id = classification.message_id AND x.kind IN ('otp', 'magic_link')) FROM classification WHERE message_id = ?1
-- The live inbound messages a model's verdict placed other than a non-urgent "primary", by
-- conversation and account.
ai_sorted: SELECT m.conversation_id, m.account_id FROM classification c JOIN v_message m ON m.id = c.message_id WHERE m.deleted_at IS NULL AND m.is_outgoing = 0 AND c.decided_by IN ('llm', 'ai') AND (c.category <> 'primary' OR c.urgent = 1)
-- The conversations with a message a rule placed.
rule_placed: SELECT m.conversation_id FROM v_message m JOIN classification c ON c.message_id = m.id WHERE c.decided_by = 'rule'
-- Whether a model already classified message ?1 under prompt version ?2.
classified: SELECT EXISTS(SELECT 1 FROM classification WHERE message_id = ?1 AND model IS NOT NULL AND prompt_version = ?2)
