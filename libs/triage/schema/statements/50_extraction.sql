-- 50_extraction: owned by triage. The codes and invitations found in messages, as the store's
-- conversation projection reads them inside the writer's transaction: it matches them by
-- message id with the messages of the conversation it projects.
-- The messages that hold a one-time code neither used nor expired at ?2.
open_codes: SELECT message_id FROM extraction WHERE kind = 'otp' AND consumed_at IS NULL AND (expires_at IS NULL OR expires_at > ?2)
-- The messages that hold an invitation (its calendar part is the invitation, no attachment).
invitations: SELECT message_id FROM extraction WHERE kind = 'invite'
