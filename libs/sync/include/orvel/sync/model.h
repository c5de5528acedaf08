// The records that cross the sync transaction interface: one per stored row kind, with
// the column decoders several tables share. Rows handed out are plain copies; a record
// whose id is 0 is not stored yet.
//
//   MessageRow row{.account_id = account, .conversation_id = thread, .remote_id = "18c..."};
//   row.body_state = BodyState::kMetadata;
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/contract/enums.h"
#include "orvel/contract/error.h"
#include "orvel/contract/ids.h"
#include "orvel/mail/attachment.h"

namespace orvel::sync {

using contract::enums::NotificationKind;
using contract::error::ErrorCode;
using contract::ids::AccountId;
using contract::ids::AttachmentId;
using contract::ids::CalendarId;
using contract::ids::ContextGroupId;
using contract::ids::EventId;
using contract::ids::IdentityId;
using contract::ids::LabelId;
using contract::ids::MessageId;
using contract::ids::ParticipantId;
using contract::ids::ThreadId;
using mail::attachment::DangerClass;

// A moment as epoch milliseconds (UTC).
using Ts = std::int64_t;

// ---- accounts, groups, cursors ----------------------------------------------------------

enum class AccountStatus : std::uint8_t {
  kConnecting,
  kSyncing,
  kOk,
  kReauthRequired,
  kPaused,
  kError,
  kRemoving,
};

// Derived from the granted scopes when an account is read; never stored.
enum class ScopeProfile : std::uint8_t { kFull, kReadonly };

struct AccountRow {
  AccountId id;
  std::string provider;
  std::string address;
  std::optional<std::string> display_name;
  std::optional<std::string> sender_name;
  std::int64_t color_hue = 0;
  std::int64_t ord = 0;
  std::int64_t created_at = 0;
  AccountStatus status = AccountStatus::kConnecting;
  std::optional<ErrorCode> status_code;
  std::string granted_scopes;
  ScopeProfile scope_profile = ScopeProfile::kReadonly;
  bool can_write = false;
  bool ai_enabled = true;
  bool notifications_enabled = true;
  bool paused = false;
  std::optional<std::uint32_t> sync_depth_months;
  ContextGroupId context_group_id;
  std::optional<IdentityId> default_identity_id;
  std::vector<NotificationKind> notification_kinds;
  friend bool operator==(const AccountRow&, const AccountRow&) = default;
};

struct ContextGroupRow {
  ContextGroupId id;
  std::string name;
  friend bool operator==(const ContextGroupRow&, const ContextGroupRow&) = default;
};

enum class SyncPhase : std::uint8_t {
  kProfile,
  kIds,
  kMetadata,
  kSentScan,
  kBodies,
  kSteady,
  kReconcile,
};

// "runtime.sync.sentScan"
struct SentScanState {
  bool stopped = false;
  std::uint64_t scanned = 0;
  std::optional<Ts> frontier;
  bool window = false;
  std::optional<Ts> since;
  std::optional<Ts> until;
  friend bool operator==(const SentScanState&, const SentScanState&) = default;
};

// "runtime.sync.spamListing"
struct SpamListingState {
  bool done = false;
  std::optional<std::string> token;
  friend bool operator==(const SpamListingState&, const SpamListingState&) = default;
};

// "runtime.sync.reconcile"
struct ReconcileState {
  bool started = false;
  bool expired = false;
  friend bool operator==(const ReconcileState&, const ReconcileState&) = default;
};

// "runtime.sync.arrivalFloor"
struct ArrivalFloor {
  std::optional<Ts> at;
  friend bool operator==(const ArrivalFloor&, const ArrivalFloor&) = default;
};

// The sync_cursor row of an account with its four states kept in settings. A fresh cursor
// starts in the profile phase with engine version 2.
struct CursorRow {
  AccountId account_id;
  SyncPhase phase = SyncPhase::kProfile;
  std::optional<std::string> start_history_id;
  std::optional<std::string> history_id;
  std::optional<std::string> history_page_token;
  std::optional<std::uint64_t> last_applied_record_id;
  std::uint32_t ids_role = 0;
  std::optional<std::string> ids_page_token;
  std::optional<std::string> sent_page_token;
  std::int64_t reconcile_generation = 0;
  bool sent_scan_complete = false;
  std::optional<Ts> contacts_synced_at;
  std::optional<Ts> labels_synced_at;
  std::optional<Ts> identities_synced_at;
  std::optional<Ts> calendars_synced_at;
  std::optional<Ts> sent_scan_started_at;
  std::optional<Ts> last_reconcile_at;
  std::optional<Ts> last_success_at;
  std::optional<ErrorCode> last_error_code;
  std::int64_t consecutive_failures = 0;
  std::int64_t engine_version = 2;
  SentScanState sent_scan;
  SpamListingState spam_listing;
  ReconcileState reconcile;
  ArrivalFloor arrival_floor;
  friend bool operator==(const CursorRow&, const CursorRow&) = default;
};

// ---- identities ---------------------------------------------------------------------------

struct IdentityRow {
  IdentityId id;
  AccountId account_id;
  std::string address;
  std::optional<std::string> name;
  std::optional<std::string> reply_to;
  bool is_default = false;
  bool verified = false;
  std::optional<std::string> remote_signature_html;
  std::optional<Ts> fetched_at;
  friend bool operator==(const IdentityRow&, const IdentityRow&) = default;
};

// ---- calendars ----------------------------------------------------------------------------

struct CalendarRow {
  CalendarId id;
  AccountId account_id;
  std::string remote_id;
  std::optional<std::string> name;
  std::optional<std::string> color;
  bool is_primary = false;
  bool selected_home = true;
  bool selected_availability = true;
  std::optional<std::string> sync_token;
  std::optional<std::string> access_role;
  std::optional<std::string> time_zone;
  std::optional<std::string> default_reminders_json;
  std::optional<Ts> sync_from;
  std::optional<Ts> sync_to;
  std::optional<std::int64_t> position;
  friend bool operator==(const CalendarRow&, const CalendarRow&) = default;
};

// Every event column beyond the key, title, times and status, as the provider event gives
// it. JSON texts are compact; one that cannot be written leaves its column empty.
struct EventExtra {
  std::string event_type = "default";
  std::optional<std::string> transparency;
  std::optional<std::string> organizer_email;
  std::optional<std::string> organizer_name;
  bool organizer_self = false;
  std::optional<std::string> attendees_json;
  bool attendees_omitted = false;
  std::optional<std::string> conference_json;
  std::optional<std::string> start_tz;
  std::optional<std::string> description;
  std::optional<std::string> recurring_event_id;
  std::optional<std::string> reminders_json;
  std::optional<std::string> html_link;
  std::optional<std::string> orvel_thread;
  std::optional<std::string> etag;
  std::optional<std::string> reminder_overrides_json;
  std::optional<std::int64_t> ai_event_id;
  friend bool operator==(const EventExtra&, const EventExtra&) = default;
};

// A stored event: its key, title, times and status, and the extras.
struct EventRow : EventExtra {
  CalendarId calendar_id;
  std::string remote_id;
  std::optional<std::string> ical_uid;
  std::optional<std::string> title;
  std::optional<Ts> starts_at;
  std::optional<Ts> ends_at;
  bool all_day = false;
  std::optional<std::string> location;
  std::optional<std::string> meet_url;
  std::optional<std::string> status;
  std::optional<std::string> my_partstat;
  friend bool operator==(const EventRow&, const EventRow&) = default;
};

struct EventSpan {
  std::string remote_id;
  std::optional<Ts> starts_at;
  std::optional<Ts> ends_at;
  friend bool operator==(const EventSpan&, const EventSpan&) = default;
};

struct EventFingerprint {
  std::string remote_id;
  std::string fingerprint;
  friend bool operator==(const EventFingerprint&, const EventFingerprint&) = default;
};

// ---- fetches left to a later step ----------------------------------------------------------

// What a background step recorded for a later one to fetch (fetch_pending.kind).
enum class PendingFetch : std::uint8_t {
  kStarredThread,  // a new starred stub's thread: its other messages are to be stubbed
};

// ---- messages -----------------------------------------------------------------------------

enum class BodyState : std::uint8_t { kStub, kMetadata, kRaw, kFailed };

struct MessageRow {
  MessageId id;  // ignored by insert_message
  AccountId account_id;
  ThreadId conversation_id;
  std::string remote_id;
  std::optional<std::string> rfc_message_id;
  std::optional<std::string> in_reply_to;
  std::vector<std::string> refs;
  std::optional<std::int64_t> logical_id;
  std::optional<ParticipantId> from_participant;
  std::optional<std::string> from_name;
  Ts sent_at = 0;
  Ts internal_at = 0;
  std::optional<std::string> subject;
  std::optional<std::string> snippet;
  std::optional<std::int64_t> size;
  bool has_attachments = false;
  bool is_outgoing = false;
  std::optional<std::string> list_id;
  std::optional<std::string> list_unsubscribe;
  std::optional<std::string> list_unsubscribe_post;
  std::optional<std::string> auto_submitted;
  std::optional<std::string> precedence;
  std::optional<std::string> auth_json;
  std::optional<std::string> dkim_domain;
  std::optional<std::string> lang;
  BodyState body_state = BodyState::kStub;
  bool has_raw = false;  // raw_blob_id is set; never written through the row
  std::optional<std::uint64_t> labels_history_id;
  std::optional<Ts> deleted_at;
  std::optional<std::uint64_t> deleted_history_id;
  bool labels_stale = false;
  std::optional<std::string> body_hash;
  std::optional<std::string> send_id;
  friend bool operator==(const MessageRow&, const MessageRow&) = default;
};

// Extra conditions of messages_in_state.
struct MessageFilter {
  std::optional<Ts> since;                // internal time at or after
  std::optional<std::int64_t> max_size;   // size known and at most this
  std::vector<LabelId> with_labels;       // every one present
  std::vector<LabelId> without_labels;    // none present
  bool missing_attachment_blobs = false;  // a non-inline attachment lacks its bytes
  bool latest_only = false;               // newest live message of its conversation
  friend bool operator==(const MessageFilter&, const MessageFilter&) = default;
};

struct LogicalRow {
  std::int64_t id = 0;
  std::string rfc_id_norm;
  std::optional<ParticipantId> from_participant;
  std::int64_t date_minute = 0;
  std::optional<std::string> subject_norm;
  std::optional<std::string> body_hash;
  std::optional<std::string> auth_key;
  friend bool operator==(const LogicalRow&, const LogicalRow&) = default;
};

// One entry of message_index.
struct MessageIndexEntry {
  MessageId id;
  std::string remote_id;
  bool tombstoned = false;
  friend bool operator==(const MessageIndexEntry&, const MessageIndexEntry&) = default;
};

// One entry of message_window_index.
struct MessageWindowEntry {
  MessageId id;
  std::string remote_id;
  ThreadId conversation_id;
  bool tombstoned = false;
  Ts internal_at = 0;
  BodyState body_state = BodyState::kStub;
  friend bool operator==(const MessageWindowEntry&, const MessageWindowEntry&) = default;
};

// ---- labels and participants --------------------------------------------------------------

struct LabelRow {
  LabelId id;
  AccountId account_id;
  std::string remote_id;
  std::string name;
  std::string role;
  std::optional<std::string> color;
  bool hidden = false;
  friend bool operator==(const LabelRow&, const LabelRow&) = default;
};

// Of the live messages carrying a label: how many also carry the second label, and all.
struct LabelCounts {
  std::uint32_t with_second = 0;
  std::uint32_t total = 0;
  friend bool operator==(const LabelCounts&, const LabelCounts&) = default;
};

enum class RecipientRole : std::uint8_t { kTo, kCc, kBcc, kReplyTo };

struct RecipientRow {
  RecipientRole role = RecipientRole::kTo;
  std::int64_t ord = 0;
  ParticipantId participant_id;
  std::optional<std::string> name;
  friend bool operator==(const RecipientRow&, const RecipientRow&) = default;
};

// An account's sending history to one participant.
struct SentCount {
  std::optional<Ts> first_at;
  std::optional<Ts> last_at;
  std::int64_t count = 0;
  friend bool operator==(const SentCount&, const SentCount&) = default;
};

// ---- bodies, full text, attachments -------------------------------------------------------

struct BodyRow {
  std::optional<std::string> text_plain;
  std::optional<std::string> reply_text;
  std::optional<std::string> quote_spans_json;
  std::optional<std::string> signature_span_json;
  std::optional<double> quote_confidence;
  std::optional<std::string> html_sanitized;
  std::optional<std::string> html_profile_json;
  std::optional<std::string> image_tokens_json;
  std::optional<std::string> links_json;
  bool hidden_text_flag = false;
  std::uint32_t sanitizer_version = 0;
  std::uint32_t extractor_version = 0;
  friend bool operator==(const BodyRow&, const BodyRow&) = default;
};

// The five texts of a message's full-text row; empty stems are computed by the store.
struct FtsRow {
  std::string subject;
  std::string people;
  std::string body;
  std::string stems;
  std::string attachments;
  friend bool operator==(const FtsRow&, const FtsRow&) = default;
};

struct AttachmentRow {
  AttachmentId id;  // ignored when writing
  std::string part_id;
  std::optional<std::string> remote_attachment_id;
  std::optional<std::string> filename_raw;
  std::string filename_safe;
  std::optional<std::string> mime_declared;
  std::optional<std::int64_t> size;
  std::optional<std::string> content_id;
  bool is_inline = false;
  DangerClass danger = DangerClass::kSaveOnly;
  bool has_blob = false;  // ignored when writing

  // Whether the part counts as a file attachment of its message.
  bool is_file() const;
  friend bool operator==(const AttachmentRow&, const AttachmentRow&) = default;
};

// One inline image of a message body; holds one reference on its blob.
struct ImageClaim {
  std::string token;
  std::string mime;
  std::int64_t blob = 0;
  friend bool operator==(const ImageClaim&, const ImageClaim&) = default;
};

// ---- trimming -----------------------------------------------------------------------------

// What trimming one account must keep.
struct TrimProtection {
  std::set<std::int64_t> conversations;
  std::set<std::int64_t> messages;

  bool keeps(MessageId message, ThreadId conversation) const {
    return messages.contains(message.value()) || conversations.contains(conversation.value());
  }
  friend bool operator==(const TrimProtection&, const TrimProtection&) = default;
};

// ---- column decoders shared by the sync tables ------------------------------------------
// Each writes the value's own name and reads any other text as the default given.

std::string_view to_text(AccountStatus status);
AccountStatus account_status_from(std::string_view text);  // otherwise error
std::string_view to_text(BodyState state);
BodyState body_state_from(std::string_view text);  // otherwise stub
DangerClass danger_from(std::string_view text);    // otherwise save_only
std::string_view to_text(SyncPhase phase);
SyncPhase phase_from(std::string_view text);  // otherwise profile
std::string_view to_text(RecipientRole role);
std::string_view to_text(PendingFetch kind);
RecipientRole recipient_role_from(std::string_view text);  // otherwise to
// Names as contract::enums::wire_name writes them ("track_reply").
std::optional<NotificationKind> notification_kind_from(std::string_view text);
// A compact JSON array of names; "[]" when encoding fails.
std::string notification_kinds_json(const std::vector<NotificationKind>& kinds);
// Names that are no kind are skipped; text that is no array of names reads as empty.
std::vector<NotificationKind> notification_kinds_from(std::string_view json);
// Reads only the 21 upper snake case names (contract::error::wire_name writes them).
std::optional<ErrorCode> error_code_from(std::string_view text);
// "full" when a granted scope is the full-mailbox Gmail scope or ends with /gmail.modify.
ScopeProfile scope_profile_of(std::string_view granted_scopes);
// Decimal text of an unsigned 64-bit number (one leading '+' accepted); else none.
std::optional<std::uint64_t> history_id_from(std::string_view text);

}  // namespace orvel::sync
