-- 50_extraction: owned by triage. The codes and invitations found in messages, as the store's
-- conversation projection reads them inside the writer's transaction.
-- Whether a live message of conversation ?1 holds a one-time code neither used nor expired at ?2.
open_code: SELECT EXISTS(SELECT 1 FROM extraction x JOIN v_message m ON m.id = x.message_id WHERE m.conversation_id = ?1 AND m.deleted_at IS NULL AND x.kind = 'otp' AND x.consumed_at IS NULL AND (x.expires_at IS NULL OR x.expires_at > ?2))
-- Whether a live message of conversation ?1 holds an invitation.
invited: SELECT EXISTS(SELECT 1 FROM extraction x JOIN v_message m ON m.id = x.message_id WHERE m.conversation_id = ?1 AND m.deleted_at IS NULL AND x.kind = 'invite')
-- The messages that hold an invitation; the store tests one message by its id against them
-- (its calendar part is the invitation, no attachment).
invitations: SELECT message_id FROM extraction WHERE kind = 'invite'
