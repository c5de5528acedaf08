-- What other areas read of this area's tables: every column, in the table's order.
CREATE TEMP VIEW v_calendar AS SELECT
  id, account_id, remote_id, name, color, is_primary, selected_home, selected_availability,
  sync_token, access_role, time_zone, default_reminders_json, sync_from, sync_to, position
FROM calendar;
CREATE TEMP VIEW v_calendar_event AS SELECT
  id, calendar_id, remote_id, ical_uid, title, starts_at, ends_at, all_day, location,
  meet_url, status, my_partstat, event_type, transparency, organizer_email, organizer_name,
  organizer_self, attendees_json, attendees_omitted, conference_json, start_tz, description,
  recurring_event_id, reminders_json, html_link, orvel_thread, etag, reminder_overrides_json,
  ai_event_id
FROM calendar_event;
CREATE TEMP VIEW v_calendar_series AS SELECT
  id, calendar_id, remote_id, recurrence_json, etag, fetched_at, master_json
FROM calendar_series;
CREATE TEMP VIEW v_identity AS SELECT
  id, account_id, address, name, reply_to, is_default, verified, remote_signature_html,
  fetched_at
FROM identity;
CREATE TEMP VIEW v_message_body AS SELECT
  message_id, text_plain, reply_text, quote_spans_json, signature_span_json, quote_confidence,
  html_sanitized, html_profile_json, image_tokens_json, links_json, hidden_text_flag,
  sanitizer_version, extractor_version, image_blobs_json
FROM message_body;
CREATE TEMP VIEW v_remote_contact AS SELECT
  id, account_id, remote_id, source, payload_json
FROM remote_contact;
CREATE TEMP VIEW v_sync_cursor AS SELECT
  account_id, phase, start_history_id, history_id, history_page_token, last_applied_record_id,
  ids_page_token, ids_role, sent_page_token, metadata_cursor, bodies_cursor,
  reconcile_generation, sent_scan_complete, contacts_synced_at, labels_synced_at,
  identities_synced_at, calendars_synced_at, sent_scan_started_at, last_reconcile_at,
  last_success_at, last_error_code, consecutive_failures, engine_version
FROM sync_cursor;
