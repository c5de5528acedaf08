-- 99_views: owner WP-01 (store). Views carry no data; they are read-side helpers. Callers
-- apply AccountFilter themselves.

-- Provider labels overridden by pending, in-flight and delivered label intents; deleted
-- messages have none. The halves are disjoint (a stored label under any such intent comes
-- from the second half or not at all), so UNION ALL gives the same rows and lets the engine
-- fold the view into its reader: a message's labels cost key lookups, where a UNION would
-- build its rows in a temporary table. The states are tested on the row (+state), never
-- through an index on them, which would lead the engine to every intent of a state rather
-- than to the message's own, and in lists of at most two: a longer one is built into a
-- temporary table on every run.
CREATE VIEW v_message_labels_effective(message_id, label_id) AS
SELECT ml.message_id, ml.label_id
FROM message_label ml JOIN message m ON m.id = ml.message_id
WHERE m.deleted_at IS NULL
  AND NOT EXISTS (SELECT 1 FROM label_intent li
                  WHERE li.message_id = ml.message_id AND li.label_id = ml.label_id
                    AND (+li.state IN ('pending', 'in_flight') OR +li.state = 'delivered'))
UNION ALL
SELECT li.message_id, li.label_id
FROM label_intent li JOIN message m ON m.id = li.message_id
WHERE m.deleted_at IS NULL AND li.desired = 1
  AND (+li.state IN ('pending', 'in_flight') OR +li.state = 'delivered');

-- One row per participant. Whether a sender is gated is never stored or computed here.
CREATE VIEW v_sender AS
SELECT
  p.id AS participant_id, p.kind, p.value_norm, p.domain, p.registrable_domain,
  p.display_name_seen,
  (SELECT MIN(ca.contact_id) FROM contact_address ca JOIN contact c ON c.id = ca.contact_id
   WHERE ca.participant_id = p.id AND ca.confirmed = 1 AND c.merged_into IS NULL) AS contact_id,
  COALESCE(sp.vip, 0) AS vip,
  COALESCE(sp.blocked, 0) AS blocked,
  COALESCE(sp.gate_decision, 'none') AS gate_decision,
  sp.route_view, sp.decided_at,
  MAX(COALESCE(sp.never_ai, 0), COALESCE(dp.never_ai, 0)) AS never_ai,
  COALESCE(sp.image_policy, dp.image_policy) AS image_policy,
  COALESCE(sp.lookalike, 0) AS lookalike,
  sp.lookalike_of,
  EXISTS (SELECT 1 FROM sent_recipient sr WHERE sr.participant_id = p.id) AS has_sent_to,
  (SELECT COALESCE(SUM(sr.count), 0) FROM sent_recipient sr
   WHERE sr.participant_id = p.id) AS sent_count,
  (SELECT MAX(sr.last_at) FROM sent_recipient sr WHERE sr.participant_id = p.id) AS last_sent_at,
  EXISTS (SELECT 1 FROM contact_address ca JOIN contact c ON c.id = ca.contact_id
          WHERE ca.participant_id = p.id AND ca.confirmed = 1
            AND c.merged_into IS NULL) AS has_contact,
  EXISTS (SELECT 1 FROM contact_address ca1
          JOIN contact_address ca2 ON ca2.contact_id = ca1.contact_id AND ca2.confirmed = 1
          JOIN sent_recipient sr ON sr.participant_id = ca2.participant_id
          WHERE ca1.participant_id = p.id AND ca1.confirmed = 1) AS contact_sent_to,
  (SELECT COUNT(*) FROM message m WHERE m.from_participant = p.id AND m.deleted_at IS NULL)
    + (SELECT COUNT(*) FROM received_archive ra WHERE ra.participant_id = p.id)
    AS received_count,
  (SELECT MAX(t) FROM (SELECT MAX(m.sent_at) AS t FROM message m
                       WHERE m.from_participant = p.id AND m.deleted_at IS NULL
                       UNION ALL
                       SELECT MAX(ra.sent_at) FROM received_archive ra
                       WHERE ra.participant_id = p.id)) AS last_received_at
FROM participant p
LEFT JOIN sender_policy sp ON sp.participant_id = p.id
LEFT JOIN domain_policy dp ON dp.domain = COALESCE(p.registrable_domain, p.domain);

-- One row per cluster: the representative conversation (one addressed To the account's own
-- address first, then the earliest live message, then the smallest id) with the cluster's
-- accounts, conversations, size and flags. Collapses across all accounts.
CREATE VIEW v_unified_row AS
WITH ranked AS (
  SELECT ci.conversation_id, ci.cluster_id,
    ROW_NUMBER() OVER (
      PARTITION BY ci.cluster_id
      ORDER BY EXISTS (SELECT 1 FROM message m
                       JOIN message_recipient r ON r.message_id = m.id AND r.role = 'to'
                       JOIN participant p ON p.id = r.participant_id
                       JOIN account a ON a.id = ci.account_id
                       WHERE m.conversation_id = ci.conversation_id AND m.deleted_at IS NULL
                         AND p.value_norm = orvel_fold(a.address)) DESC,
               (SELECT MIN(m.sent_at) FROM message m
                WHERE m.conversation_id = ci.conversation_id AND m.deleted_at IS NULL),
               ci.conversation_id) AS pick
  FROM conv_index ci)
SELECT ci.*,
  (SELECT json_group_array(account_id) FROM (SELECT DISTINCT c2.account_id FROM conv_index c2
   WHERE c2.cluster_id = ci.cluster_id ORDER BY c2.account_id)) AS account_ids_json,
  (SELECT json_group_array(conversation_id) FROM (SELECT c2.conversation_id FROM conv_index c2
   WHERE c2.cluster_id = ci.cluster_id ORDER BY c2.conversation_id)) AS conversation_ids_json,
  (SELECT COUNT(*) FROM conv_index c2 WHERE c2.cluster_id = ci.cluster_id) AS cluster_size,
  (SELECT MAX(c2.unread) FROM conv_index c2 WHERE c2.cluster_id = ci.cluster_id) AS any_unread,
  (SELECT MAX(c2.starred) FROM conv_index c2 WHERE c2.cluster_id = ci.cluster_id) AS any_starred,
  (SELECT MAX(c2.pinned) FROM conv_index c2 WHERE c2.cluster_id = ci.cluster_id) AS any_pinned
FROM ranked r JOIN conv_index ci ON ci.conversation_id = r.conversation_id
WHERE r.pick = 1;

-- The pending-intent overlay: the label changes asked of the provider that its own labels
-- may not show yet (pending, in flight, or delivered and not yet read back). Failed intents
-- are not part of it. The effective labels are the provider's with this laid over them.
CREATE VIEW v_label_overlay(message_id, label_id, desired, state) AS
SELECT li.message_id, li.label_id, li.desired, li.state
FROM label_intent li
WHERE li.state IN ('pending', 'in_flight', 'delivered');
