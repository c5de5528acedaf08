// The shared mailbox rows (accounts and their context groups, labels, conversations,
// participants, logical and stored messages, each message's labels, recipients and
// attachments, the counts of sent mail and the label intents over the labels): the one way
// other areas change them. Each function runs on the connection it is
// given, so a write stays inside the caller's transaction; the rows are plain values, already in
// their stored form (texts as stored, ids as integers).
//
//   ORVEL_TRY(std::int64_t id, store::mailbox::put_label(tx.conn(), label));
//   ORVEL_TRY_VOID(store::mailbox::change_message_labels(tx.conn(), message, {}, added));
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/store/error.h"

namespace orvel::store {

class Connection;

namespace mailbox {

// ---- accounts ----

struct Account {
  std::int64_t id = 0;
  std::string provider;
  std::string address;
  std::optional<std::string> display_name;
  std::optional<std::string> sender_name;
  std::int64_t color_hue = 0;
  std::int64_t ord = 0;
  std::string status;
  std::optional<std::string> status_code;
  std::string granted_scopes;
  bool can_write = false;
  std::optional<std::int64_t> sync_depth_months;
  std::int64_t context_group_id = 0;
  std::optional<std::int64_t> default_identity_id;
  std::int64_t created_at = 0;
  bool paused = false;
  bool ai_enabled = true;
  bool notifications_enabled = true;
  std::string notification_kinds_json;
};

// Inserts the email account or, when its id is taken, updates every column but its channel
// and creation time.
[[nodiscard]] std::expected<void, StoreError> put_account(const Connection& conn,
                                                          const Account& row);
// The account's own switches: AI, notifications and the notification kinds (a JSON array).
[[nodiscard]] std::expected<void, StoreError> set_account_switches(
    const Connection& conn, std::int64_t id, bool ai_enabled, bool notifications_enabled,
    std::string_view notification_kinds_json);
[[nodiscard]] std::expected<void, StoreError> set_account_color(const Connection& conn,
                                                                std::int64_t id, std::int64_t hue);
// Marks the account as being erased (status 'removing') when its erase begins.
[[nodiscard]] std::expected<void, StoreError> mark_account_removing(const Connection& conn,
                                                                    std::int64_t id);
// Clears the default identity of every account that names `identity`.
[[nodiscard]] std::expected<void, StoreError> clear_default_identity(const Connection& conn,
                                                                     std::int64_t identity);

// Inserts the group under `id` (renaming it when it exists) or, with id 0, under a new id;
// answers the id.
[[nodiscard]] std::expected<std::int64_t, StoreError> put_context_group(const Connection& conn,
                                                                        std::int64_t id,
                                                                        std::string_view name);
// Removes the group unless an account or a knowledge row still belongs to it.
[[nodiscard]] std::expected<void, StoreError> delete_unused_context_group(const Connection& conn,
                                                                          std::int64_t id);

// ---- labels ----

struct Label {
  std::int64_t id = 0;  // 0: a new label (or the one with the same remote id)
  std::int64_t account_id = 0;
  std::string remote_id;
  std::string name;
  std::string role;
  std::optional<std::string> color;
  bool hidden = false;
};

// Updates the label with the row's id or, with id 0, inserts it (updating the account's
// label of the same remote id); answers the label's id.
[[nodiscard]] std::expected<std::int64_t, StoreError> put_label(const Connection& conn,
                                                                const Label& row);
// Removes the label; one that a row still refers to (a foreign key refuses) is hidden
// instead, and that refusal is no failure.
[[nodiscard]] std::expected<void, StoreError> delete_label(const Connection& conn, std::int64_t id);
// Takes `removed` from the message's labels, then gives it `added` (kept once).
[[nodiscard]] std::expected<void, StoreError> change_message_labels(
    const Connection& conn, std::int64_t message, std::span<const std::int64_t> removed,
    std::span<const std::int64_t> added);

// ---- conversations and participants ----

[[nodiscard]] std::expected<void, StoreError> insert_conversation(const Connection& conn,
                                                                  std::int64_t id,
                                                                  std::int64_t account,
                                                                  std::string_view remote_id);
// Removes the conversation (its messages go with it); answers the rows removed.
[[nodiscard]] std::expected<std::int64_t, StoreError> delete_conversation(const Connection& conn,
                                                                          std::int64_t id);
// Sets the normalised subject; a row that already has it is left untouched.
[[nodiscard]] std::expected<void, StoreError> set_conversation_subject(const Connection& conn,
                                                                       std::int64_t id,
                                                                       std::string_view subject);

// Inserts an email participant; answers its id.
[[nodiscard]] std::expected<std::int64_t, StoreError> insert_email_participant(
    const Connection& conn, std::string_view address, const std::optional<std::string>& domain,
    const std::optional<std::string>& registrable_domain,
    const std::optional<std::string>& display_name);
[[nodiscard]] std::expected<void, StoreError> set_participant_name(const Connection& conn,
                                                                   std::int64_t id,
                                                                   std::string_view name);

// ---- messages ----

// Every column a message row is written with, in its stored form.
struct Message {
  std::int64_t account_id = 0;  // with remote_id, set only when the row is inserted
  std::int64_t conversation_id = 0;
  std::string remote_id;
  std::optional<std::string> rfc_message_id;
  std::optional<std::string> in_reply_to;
  std::string refs_json;
  std::optional<std::int64_t> logical_id;
  std::optional<std::int64_t> from_participant;
  std::optional<std::string> from_name;
  std::int64_t sent_at = 0;
  std::int64_t internal_at = 0;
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
  std::string body_state;
  std::optional<std::string> labels_history_id;
  std::optional<std::int64_t> deleted_at;
  std::optional<std::string> deleted_history_id;
  bool labels_stale = false;
  std::optional<std::string> body_hash;
  std::optional<std::string> send_id;
};

[[nodiscard]] std::expected<void, StoreError> insert_message(const Connection& conn,
                                                             std::int64_t id, const Message& row);
// Rewrites every column of message `id` but its account and remote id.
[[nodiscard]] std::expected<void, StoreError> update_message(const Connection& conn,
                                                             std::int64_t id, const Message& row);
[[nodiscard]] std::expected<void, StoreError> set_raw_blob(const Connection& conn,
                                                           std::int64_t message, std::int64_t blob);
// Marks message `id` deleted at `at` (the row stays until its account's messages are trimmed).
[[nodiscard]] std::expected<void, StoreError> mark_message_deleted(const Connection& conn,
                                                                   std::int64_t id,
                                                                   std::int64_t at);
// Removes the messages whose ids the JSON array `ids_json` lists.
[[nodiscard]] std::expected<void, StoreError> delete_messages(const Connection& conn,
                                                              std::string_view ids_json);
// A deleted stub under `id` that keeps the largest id taken, so later messages get larger
// ids; its remote id is `remote_id`, deleted at `now`.
[[nodiscard]] std::expected<void, StoreError> insert_id_anchor(
    const Connection& conn, std::int64_t id, std::int64_t account, std::int64_t conversation,
    std::string_view remote_id, std::int64_t now);

struct Logical {
  std::int64_t id = 0;  // 0: a new logical message
  std::string rfc_id_norm;
  std::optional<std::int64_t> from_participant;
  std::int64_t date_minute = 0;
  std::optional<std::string> subject_norm;
  std::optional<std::string> body_hash;  // stored as bytes
  std::optional<std::string> auth_key;
};

// Updates the logical message with the row's id or, with id 0, inserts it; answers its id.
[[nodiscard]] std::expected<std::int64_t, StoreError> put_logical(const Connection& conn,
                                                                  const Logical& row);
// Removes the logical message unless a message still names it.
[[nodiscard]] std::expected<void, StoreError> delete_unused_logical(const Connection& conn,
                                                                    std::int64_t id);

// ---- recipients, sent counts and attachments ----

// One recipient of a message as stored: its role ("to", "cc", "bcc", ...) and place in it.
struct Recipient {
  std::string role;
  std::int64_t ord = 0;
  std::int64_t participant_id = 0;
  std::optional<std::string> name;
};

// The message's recipients become `rows`; a later row of the same role and place replaces an
// earlier one.
[[nodiscard]] std::expected<void, StoreError> replace_message_recipients(
    const Connection& conn, std::int64_t message, std::span<const Recipient> rows);
// The same for a message known to have no recipients yet: the rows are only added.
[[nodiscard]] std::expected<void, StoreError> add_message_recipients(
    const Connection& conn, std::int64_t message, std::span<const Recipient> rows);
// The account sent one more message to the participant, at `at`: the count rises and the
// first and last moments widen to take it in.
[[nodiscard]] std::expected<void, StoreError> count_sent_recipient(const Connection& conn,
                                                                   std::int64_t account,
                                                                   std::int64_t participant,
                                                                   std::int64_t at);

// What a message's part says of itself; its bytes and their digest are set apart.
struct Attachment {
  std::string part_id;
  std::optional<std::string> remote_attachment_id;
  std::optional<std::string> filename_raw;
  std::string filename_safe;
  std::optional<std::string> mime_declared;
  std::optional<std::int64_t> size;
  std::optional<std::string> content_id;
  bool is_inline = false;
  std::string danger;  // "openable", "in_app" or "save_only"
};

// Inserts the message's attachment under `id` or, when the message has that part already,
// rewrites its description (its id, bytes and digest stay).
[[nodiscard]] std::expected<void, StoreError> put_attachment(const Connection& conn,
                                                             std::int64_t id, std::int64_t message,
                                                             const Attachment& row);
[[nodiscard]] std::expected<void, StoreError> delete_attachment(const Connection& conn,
                                                                std::int64_t message,
                                                                std::string_view part_id);
// The part's bytes are the blob `blob`, of digest `sha256`.
[[nodiscard]] std::expected<void, StoreError> set_attachment_blob(
    const Connection& conn, std::int64_t message, std::string_view part_id, std::int64_t blob,
    std::span<const std::uint8_t> sha256);
// A bare attachment under `id` that keeps the largest attachment id taken, so later ones get
// larger ids; its part id (and file name) is `part_id`.
[[nodiscard]] std::expected<void, StoreError> insert_id_anchor_attachment(const Connection& conn,
                                                                          std::int64_t id,
                                                                          std::int64_t message,
                                                                          std::string_view part_id);

// ---- a clean resync's rebuild and an import ----

// The conversation of the account with the remote id, made when missing; answers its id.
[[nodiscard]] std::expected<std::int64_t, StoreError> ensure_conversation(
    const Connection& conn, std::int64_t account, std::string_view remote_id);
// Removes every message; answers how many there were.
[[nodiscard]] std::expected<std::int64_t, StoreError> delete_all_messages(const Connection& conn);
// Every conversation forgets its normalised subject (its messages are read again).
[[nodiscard]] std::expected<void, StoreError> clear_conversation_subjects(const Connection& conn);
// Inserts a participant of any kind with its value as stored; answers its id.
[[nodiscard]] std::expected<std::int64_t, StoreError> insert_participant(
    const Connection& conn, std::string_view kind, std::string_view value_norm,
    const std::optional<std::string>& domain, const std::optional<std::string>& registrable_domain);

// ---- label intents ----
//
// A label intent is a wish that message `message` have label `label` or not (`desired`),
// laid over the provider's labels until the provider is seen to have it. Each restatement
// raises its version; a write to the provider carries the version it claimed
// (inflight_version), so its completion knows whether the wish moved on meanwhile. Other
// areas read the rows through v_label_intent.

// One intent as a write to the provider names it: the version it claimed.
struct LabelIntentKey {
  std::int64_t message_id = 0;
  std::int64_t label_id = 0;
  std::int64_t version = 0;
  bool operator==(const LabelIntentKey&) const = default;
};

// A new wish, pending from `next_at`, at version 1.
[[nodiscard]] std::expected<void, StoreError> insert_label_intent(const Connection& conn,
                                                                  std::int64_t message,
                                                                  std::int64_t label, bool desired,
                                                                  std::string_view action_id,
                                                                  std::int64_t next_at);
// Restates the wish under a new version, pending again from `next_at` with its attempts and
// error cleared; a write in flight keeps the version it claimed.
[[nodiscard]] std::expected<void, StoreError> restate_label_intent(const Connection& conn,
                                                                   std::int64_t message,
                                                                   std::int64_t label, bool desired,
                                                                   std::string_view action_id,
                                                                   std::int64_t next_at);
// Removes the wish, in whatever state.
[[nodiscard]] std::expected<void, StoreError> delete_label_intent(const Connection& conn,
                                                                  std::int64_t message,
                                                                  std::int64_t label);
// Removes every wish of the message.
[[nodiscard]] std::expected<void, StoreError> delete_message_label_intents(const Connection& conn,
                                                                           std::int64_t message);
// After a restart: every write that was in flight is pending again from `now`, its outcome
// unknown; answers how many.
[[nodiscard]] std::expected<std::int64_t, StoreError> recover_label_intents(const Connection& conn,
                                                                            std::int64_t now);

struct DueLabelIntent {
  std::int64_t message_id = 0;
  std::int64_t label_id = 0;
  std::string message_remote_id;
  std::string label_remote_id;
  bool desired = false;
  std::int64_t version = 0;
  bool operator==(const DueLabelIntent&) const = default;
};

// Drops the wishes of the account's deleted messages, then claims up to `limit` of its
// pending wishes due at `now` (oldest first) as in flight at their current version.
[[nodiscard]] std::expected<std::vector<DueLabelIntent>, StoreError> claim_label_intents(
    const Connection& conn, std::int64_t account, std::int64_t now, std::int64_t limit);
// The writes of `keys_json` (a JSON array of [message, label, version]) landed at `now`: each
// wish still at that version is delivered (its error kept only when it is `kept_error`), with
// the message's labels history as its baseline; one that moved on stays pending, no longer
// in flight. Answers how many were delivered.
[[nodiscard]] std::expected<std::int64_t, StoreError> deliver_label_intents(
    const Connection& conn, std::string_view keys_json, std::int64_t now,
    std::string_view kept_error);
// The claimed write failed for now: pending again from `next_at` with one more attempt and
// error `code` (unless its error is `kept_error`); `unresolved` when the provider may have
// taken it.
[[nodiscard]] std::expected<void, StoreError> retry_label_intent(
    const Connection& conn, const LabelIntentKey& key, bool unresolved, std::int64_t next_at,
    std::string_view code, std::string_view kept_error);
// The wish at that version failed for good with `code`; answers whether it was still there.
[[nodiscard]] std::expected<bool, StoreError> fail_label_intent(const Connection& conn,
                                                                const LabelIntentKey& key,
                                                                std::string_view code);
// The write that claimed `key.version` is over; the wish keeps its state.
[[nodiscard]] std::expected<void, StoreError> end_label_intent_write(const Connection& conn,
                                                                     const LabelIntentKey& key);
// The write that claimed `key.version` did not start: the wish is pending again.
[[nodiscard]] std::expected<void, StoreError> return_label_intent(const Connection& conn,
                                                                  const LabelIntentKey& key);
// As return_label_intent, due at `now` and with the outcome of the write unknown.
[[nodiscard]] std::expected<void, StoreError> release_label_intent(const Connection& conn,
                                                                   const LabelIntentKey& key,
                                                                   std::int64_t now);

// What the check of a delivered wish concluded.
enum class DeliveredCheck : std::uint8_t {
  kConfirmed,  // the provider has it: the wish (still delivered) goes
  kWaited,     // not seen yet: one more wait counted
  kSettled,    // the provider has it at that version: the wish goes
  kRechecked,  // the provider has it but the local copy lags: checked again from `now`
  kResend,     // the provider lacks it: pending again from `now`, error `kept_error`
};
// Applies `check` to the delivered wish `key` (the version matters to kSettled, kRechecked
// and kResend only).
[[nodiscard]] std::expected<void, StoreError> check_label_intent(const Connection& conn,
                                                                 const LabelIntentKey& key,
                                                                 DeliveredCheck check,
                                                                 std::int64_t now = 0,
                                                                 std::string_view kept_error = {});

}  // namespace mailbox
}  // namespace orvel::store
