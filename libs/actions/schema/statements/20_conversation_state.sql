-- 20_conversation_state: owned by actions. The local state of conversations (pins, asides,
-- snoozes, tracking, category overrides) as the store's conversation projection, its
-- suggestion expiry and its one-time rechecks read it inside the writer's transaction.
-- The state row of conversation ?1, if any.
local: SELECT conversation_id, pinned_at, aside_at, snoozed_until, snooze_returned_at, track_until, track_message_id, track_status, track_returned_at, category_override, override_anchor_participant, urgent_override FROM conversation_state WHERE conversation_id = ?1
-- The conversations whose category the user overrode.
overridden: SELECT conversation_id FROM conversation_state WHERE category_override IS NOT NULL
-- Whether conversation ?1 is tracked and still waiting for an answer.
waiting: SELECT EXISTS(SELECT 1 FROM conversation_state WHERE conversation_id = ?1 AND track_status = 'waiting')
