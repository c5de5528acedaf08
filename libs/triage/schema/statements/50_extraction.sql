-- 50_extraction: owned by triage. The codes and invitations found in messages, as the store's
-- conversation projection reads them inside the writer's transaction; of the first two it asks
-- whether they have a row.
-- The one-time codes of conversation ?1's live messages, neither used nor expired at ?2.
open_code: SELECT 1 FROM extraction x JOIN v_message m ON m.id = x.message_id WHERE m.conversation_id = ?1 AND m.deleted_at IS NULL AND x.kind = 'otp' AND x.consumed_at IS NULL AND (x.expires_at IS NULL OR x.expires_at > ?2)
-- The invitations of conversation ?1's live messages.
invited: SELECT 1 FROM extraction x JOIN v_message m ON m.id = x.message_id WHERE m.conversation_id = ?1 AND m.deleted_at IS NULL AND x.kind = 'invite'
-- The messages that hold an invitation; the store tests one message by its id against them
-- (its calendar part is the invitation, no attachment).
invitations: SELECT message_id FROM extraction WHERE kind = 'invite'
