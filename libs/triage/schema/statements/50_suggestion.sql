-- 50_suggestion: owned by triage. The expiry of a pending or deferred suggestion that the
-- store's conversation projection runs when the conversation's new state made it pointless.
expire: UPDATE suggestion SET status = 'expired', decided_at = ?2 WHERE id = ?1 AND status IN ('pending', 'deferred')
