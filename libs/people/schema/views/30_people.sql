-- What other areas read of this area's tables: every column, in the table's order.
CREATE TEMP VIEW v_contact AS SELECT
  id, name, company, title, notes, source, provenance_json, merged_into, device_id, updated_at
FROM contact;
CREATE TEMP VIEW v_contact_address AS SELECT
  contact_id, participant_id, confirmed, source_account_id, google_confirmed, user_confirmed
FROM contact_address;
CREATE TEMP VIEW v_domain_policy AS SELECT
  domain, image_policy, never_ai
FROM domain_policy;
CREATE TEMP VIEW v_received_archive AS SELECT
  account_id, remote_id, participant_id, from_name, sent_at, internal_at, junk, personal,
  automated
FROM received_archive;
CREATE TEMP VIEW v_sender_policy AS SELECT
  participant_id, vip, blocked, gate_decision, route_view, never_ai, image_policy, decided_at,
  device_id, updated_at, lookalike, lookalike_of, lookalike_at
FROM sender_policy;
CREATE TEMP VIEW v_sent_archive AS SELECT
  account_id, remote_id, participant_id, role, name, from_participant, rfc_message_id, draft,
  sent_at, internal_at, archived_at
FROM sent_archive;
