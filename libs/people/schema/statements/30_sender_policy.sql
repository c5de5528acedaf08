-- 30_sender_policy: owned by people. The sender policies as the store's one-time rechecks
-- read them inside the writer's transaction.
-- The conversations with a live inbound message from a sender routed to a view.
routed: SELECT m.conversation_id FROM v_message m JOIN sender_policy sp ON sp.participant_id = m.from_participant WHERE m.deleted_at IS NULL AND m.is_outgoing = 0 AND sp.route_view IS NOT NULL
