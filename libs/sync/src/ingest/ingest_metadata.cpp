// The metadata step of ingest: the header record, labels and recipients of a fetched
// message, and on its first arrival the events other domains react to.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "dedupe.h"
#include "headers.h"
#include "ingest_roles.h"
#include "label_observe.h"
#include "orvel/base/ascii.h"
#include "orvel/base/expected.h"
#include "orvel/html/text.h"
#include "orvel/sync/ingest.h"
#include "orvel/sync/provider_labels.h"
#include "text_util.h"

namespace orvel::sync::ingest {
namespace {

using headers::ParsedAddress;
using headers::ParsedHeaders;

// Hook roles of the recipient lists, after the sender's 0.
std::uint8_t hook_role(RecipientRole role) { return static_cast<std::uint8_t>(role) + 1; }

// What the arrival steps need to know beyond the row.
struct Arrival {
  std::optional<ParticipantId> sender;
  std::vector<RecipientRow> recipients;
  bool archived_after_scan = false;
  bool old_background = false;
};

bool multipart_mixed(const RemoteMessage& message) {
  const auto it = message.headers.find("content-type");
  if (it == message.headers.end() || it->second.empty()) return false;
  return base::ascii_lower(text::trim_start(it->second.front())).starts_with("multipart/mixed");
}

// The message's snippet as text: the one made before the write, else made here.
std::string snippet_of(const AccountCtx& ctx, const RemoteMessage& message) {
  if (ctx.prepared_snippets) {
    const auto found = ctx.prepared_snippets->find(message.id);
    if (found != ctx.prepared_snippets->end()) return found->second;
  }
  return html::text::snippet(message.snippet, html::text::kNoLimit);
}

void fill_row(MessageRow& row, const AccountCtx& ctx, const RemoteMessage& message,
              const ParsedHeaders& h, std::optional<ParticipantId> sender, bool outgoing,
              BodyState previous) {
  row.rfc_message_id = h.message_id;
  row.in_reply_to = h.in_reply_to;
  row.refs = h.references;
  row.from_participant = sender;
  row.from_name = h.from ? h.from->name : std::nullopt;
  row.internal_at = message.internal_date;
  row.sent_at = h.date.value_or(message.internal_date);
  row.subject = h.subject;
  row.size = message.size_estimate <= static_cast<std::uint64_t>(INT64_MAX)
                 ? std::optional<std::int64_t>(static_cast<std::int64_t>(message.size_estimate))
                 : std::nullopt;
  row.is_outgoing = outgoing;
  row.list_id = h.list_id;
  row.list_unsubscribe = h.list_unsubscribe;
  row.list_unsubscribe_post = h.list_unsubscribe_post;
  row.auto_submitted = h.auto_submitted;
  row.precedence = h.precedence;
  row.send_id = h.send_id;
  row.auth_json = h.auth.to_json();
  row.dkim_domain = h.auth.dkim == "pass" ? h.auth.dkim_domain : std::nullopt;
  if (previous == BodyState::kRaw) return;
  std::string snippet = snippet_of(ctx, message);
  row.snippet = snippet.empty() ? std::nullopt : std::optional(std::move(snippet));
  row.has_attachments = multipart_mixed(message);
  if (previous == BodyState::kStub) row.body_state = BodyState::kMetadata;
}

Result<std::vector<RecipientRow>> store_recipients(SyncTx& tx, MessageId id,
                                                   const ParsedHeaders& h) {
  const std::pair<const std::vector<ParsedAddress>*, RecipientRole> lists[] = {
      {&h.to, RecipientRole::kTo},
      {&h.cc, RecipientRole::kCc},
      {&h.bcc, RecipientRole::kBcc},
      {&h.reply_to, RecipientRole::kReplyTo}};
  std::vector<RecipientRow> rows;
  for (const auto& [list, role] : lists) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      const ParsedAddress& address = (*list)[i];
      ORVEL_TRY(ParticipantId participant, tx.participant(address.email, address.name));
      rows.push_back({role, static_cast<std::int64_t>(i), participant, address.name});
    }
  }
  ORVEL_TRY_VOID(tx.set_recipients(id, rows));
  return rows;
}

// Whether the Sent scan recorded the message as archived after the scan started. `cursor` is
// the account's, as the apply read it: no step of an apply writes it.
Result<bool> archived_after_scan(SyncTx& tx, const MessageRow& row,
                                 const std::optional<CursorRow>& cursor) {
  ORVEL_TRY(auto archived_at, tx.sent_archived_at(row.account_id, row.remote_id));
  if (!archived_at) return false;
  return cursor && cursor->sent_scan_started_at && *cursor->sent_scan_started_at <= *archived_at;
}

// The latest live outgoing message of the conversation other than the row.
Result<SyncTx::LatestOutgoing> latest_outgoing(SyncTx& tx, const MessageRow& row) {
  ORVEL_TRY(SyncTx::LatestOutgoing latest, tx.latest_outgoing(row.conversation_id, row.id));
  if (latest.known) return latest;
  ORVEL_TRY(auto thread, tx.conversation_messages(row.conversation_id));
  latest.known = true;
  for (const MessageRow& other : thread) {
    if (!other.is_outgoing || other.id == row.id || other.deleted_at) continue;
    if (!latest.id || std::pair(other.sent_at, other.id) > std::pair(latest.sent_at, *latest.id)) {
      latest.id = other.id;
      latest.sent_at = other.sent_at;
    }
  }
  return latest;
}

// The latest live outgoing message of the conversation was sent to the sender.
Result<void> detect_reply(SyncTx& tx, const MessageRow& row, ParticipantId sender) {
  ORVEL_TRY(const SyncTx::LatestOutgoing latest, latest_outgoing(tx, row));
  if (!latest.id || row.sent_at < latest.sent_at) return {};
  ORVEL_TRY(auto recipients, tx.recipients(*latest.id));
  const bool answered = std::ranges::any_of(recipients, [&](const RecipientRow& r) {
    return r.participant_id == sender && r.role != RecipientRole::kReplyTo;
  });
  if (answered) {
    tx.emit(
        HookEvent{HookEvent::ReplyDetected{{row.account_id, row.conversation_id, row.id, sender}}});
  }
  return {};
}

// Sent counting, participant events and reply detection of a first arrival.
Result<void> announce_arrival(SyncTx& tx, const AccountCtx& ctx, const MessageRow& row,
                              const Arrival& arrival, const std::optional<CursorRow>& cursor) {
  if (row.is_outgoing && !arrival.archived_after_scan &&
      !sent_scan_covers(row.internal_at, cursor, ctx.sent_cutoff)) {
    for (const RecipientRow& r : arrival.recipients) {
      if (r.role == RecipientRole::kReplyTo) continue;
      ORVEL_TRY_VOID(tx.bump_sent_recipient(row.account_id, r.participant_id, row.sent_at));
    }
  }
  if (arrival.old_background) return {};
  if (arrival.sender) {
    tx.emit(HookEvent{HookEvent::Participant{{row.account_id, *arrival.sender, row.id, 0}}});
  }
  for (const RecipientRow& r : arrival.recipients) {
    tx.emit(HookEvent{
        HookEvent::Participant{{row.account_id, r.participant_id, row.id, hook_role(r.role)}}});
  }
  if (!row.is_outgoing && arrival.sender && !is_automated(row)) {
    ORVEL_TRY_VOID(detect_reply(tx, row, *arrival.sender));
  }
  return {};
}

std::string event_source(const AccountCtx& ctx, const MessageRow& row, std::string_view source) {
  if (ctx.no_arrival(row.internal_at, source) && !source.starts_with("hydrate:")) {
    return "hydrate:" + std::string(source);
  }
  return std::string(source);
}

// The message's header record: the one parsed before the write, else parsed here into `here`.
const ParsedHeaders& headers_of(const AccountCtx& ctx, const RemoteMessage& message,
                                std::optional<ParsedHeaders>& here) {
  if (ctx.prepared_headers) {
    const auto found = ctx.prepared_headers->find(message.id);
    if (found != ctx.prepared_headers->end()) return found->second;
  }
  return here.emplace(headers::parse(message.headers));
}

// Whether the raw step goes on: always, unless a choice of bodies passes the message over.
// The labels it carries are those just observed, or the stored ones the observation kept.
Result<bool> body_wanted(SyncTx& tx, const AccountCtx& ctx, const MessageRow& row, bool taken,
                         std::span<const LabelId> observed,
                         std::span<const LabelRow> account_labels) {
  if (!ctx.body_choice) return true;
  if (taken) return ctx.body_choice->wants(row, observed, account_labels);
  ORVEL_TRY(const auto stored, tx.message_labels(row.id));
  return ctx.body_choice->wants(row, stored, account_labels);
}

std::string body_event_source(const AccountCtx& ctx, const RemoteMessage& message,
                              std::string_view source) {
  if (!ctx.body_choice) return std::string(source) + ":body";
  return ctx.body_choice->body_source + ":" + message.id + ":body";
}

// The message's row as the apply begins. A new row is not in the table (`inserted` false)
// until it is whole: it carries the id its one insert takes.
struct Target {
  MessageRow row;
  bool inserted = true;
};

Result<Target> target_row(SyncTx& tx, AccountId account, const RemoteMessage& message) {
  ORVEL_TRY(auto stored, tx.message_by_remote(account, message.id));
  if (stored) return Target{std::move(*stored), true};
  ORVEL_TRY(const std::optional<MessageId> next, tx.next_message_id());
  if (!next) {
    ORVEL_TRY(StubRow stub, ensure_stub(tx, account, message.id, message.thread_id));
    return Target{std::move(stub.row), true};
  }
  Target target{.row = {}, .inserted = false};
  target.row.id = *next;
  target.row.account_id = account;
  target.row.remote_id = message.id;
  target.row.body_state = BodyState::kStub;
  return target;
}

// The label observation of the row; a new row's links wait for its insert (write_row).
Result<LabelObservation> observe_into(SyncTx& tx, Target& target,
                                      std::span<const LabelId> label_ids,
                                      std::optional<std::uint64_t> history_id) {
  if (!target.inserted) return observe_in_row(target.row, history_id);
  return observe_labels_in_row(tx, target.row, label_ids, history_id);
}

// Writes the row as the apply made it: a new one inserted once, with its label links after
// it; a stored one updated.
Result<void> write_row(SyncTx& tx, const Target& target, std::span<const LabelId> label_ids,
                       std::optional<std::uint64_t> history_id) {
  const MessageRow& row = target.row;
  if (target.inserted) return tx.update_message(row);
  ORVEL_TRY(const MessageId id, tx.insert_message(row));
  if (id != row.id) return std::unexpected(SyncError::internal("message id taken before insert"));
  tx.touch_conversation(row.conversation_id);
  tx.changed(Topic::kMessage, row.account_id);
  return link_observed(tx, row, label_ids, false, history_id);
}

}  // namespace

bool has_role(std::span<const LabelRow> labels, std::span<const LabelId> ids,
              std::string_view role) {
  return std::ranges::any_of(labels, [&](const LabelRow& label) {
    return label.role == role && std::ranges::find(ids, label.id) != ids.end();
  });
}

Result<bool> stored_with_role(SyncTx& tx, const MessageRow& row, std::string_view role) {
  ORVEL_TRY(auto linked, tx.message_labels(row.id));
  ORVEL_TRY(auto labels, tx.labels(row.account_id));
  return has_role(labels, linked, role);
}

Result<Applied> apply_metadata(SyncTx& tx, const AccountCtx& ctx, const RemoteMessage& message,
                               std::int64_t generation, std::string_view source) {
  return apply_message(tx, ctx, message, generation, source, nullptr);
}

// With a processor and a row not raw yet, the raw step's body goes onto the row before it is
// written, so that the row is written once in its final form (a new one inserted so, under
// the id its body's images are named by), and the full-text row is the body's alone. Nothing
// read between the two steps looks at what the body changes: the arrival steps read the
// sender's messages by sender, other rows of the conversation and label links; copy linking,
// which reads the body hash, runs once after both.
Result<Applied> apply_message(SyncTx& tx, const AccountCtx& ctx, const RemoteMessage& message,
                              std::int64_t generation, std::string_view source,
                              const BodyProcessor* processor) {
  ORVEL_TRY(auto cursor, tx.cursor(ctx.account));
  if ((cursor ? cursor->reconcile_generation : 0) != generation) return Applied::skipped();
  ORVEL_TRY(Target target, target_row(tx, ctx.account, message));
  MessageRow& row = target.row;
  if (row.deleted_at) return Applied::skipped();
  const BodyState previous = row.body_state;
  std::optional<ParsedHeaders> parsed_here;
  const ParsedHeaders& h = headers_of(ctx, message, parsed_here);
  // One read of the account's labels serves the resolution and the role tests below.
  ORVEL_TRY(auto account_labels, tx.labels(ctx.account));
  ORVEL_TRY(auto label_ids,
            labels::resolve_labels(tx, ctx.account, message.label_ids, account_labels));

  ORVEL_TRY(ThreadId conversation, tx.conversation(ctx.account, message.thread_id));
  if (target.inserted && conversation != row.conversation_id) {
    tx.touch_conversation(row.conversation_id);
  }
  row.conversation_id = conversation;
  if (h.subject) {
    ORVEL_TRY_VOID(tx.set_conversation_subject(conversation, headers::norm_subject(*h.subject)));
  }
  Arrival arrival;
  if (h.from) {
    ORVEL_TRY(arrival.sender, tx.sender_participant(h.from->email, h.from->name));
  }
  // A From header alone can be forged: an own address counts only with trusted evidence.
  const std::vector<std::string> own(ctx.own_addresses.begin(), ctx.own_addresses.end());
  const bool outgoing =
      headers::is_outgoing(has_role(account_labels, label_ids, "sent"), h.from, own, h.auth);
  fill_row(row, ctx, message, h, arrival.sender, outgoing, previous);
  if (previous == BodyState::kStub && outgoing) {
    ORVEL_TRY(arrival.archived_after_scan, archived_after_scan(tx, row, cursor));
  }
  // The label observation's own row changes go out with the header fields: one write. It
  // comes before the body, which a choice of bodies takes by the labels the row keeps.
  const std::optional<std::uint64_t> history_id = history_id_from(message.history_id);
  ORVEL_TRY(const LabelObservation seen, observe_into(tx, target, label_ids, history_id));
  std::optional<ProcessedBody> body;
  if (processor && previous != BodyState::kRaw) {
    ORVEL_TRY(const bool wanted, body_wanted(tx, ctx, row, seen.taken, label_ids, account_labels));
    if (wanted) body = process_raw(row, *message.raw, *processor);
  }
  ORVEL_TRY_VOID(write_row(tx, target, label_ids, history_id));
  if (body) ORVEL_TRY_VOID(write_raw(tx, row, *message.raw, ctx.digest_of(*message.raw), *body));
  ORVEL_TRY(arrival.recipients, store_recipients(tx, row.id, h));
  tx.touch_conversation(conversation);
  // A sender with many messages looks the same everywhere after one more: touching it would
  // re-project every one of its conversations in each batch, which grows with the mailbox.
  if (arrival.sender) {
    ORVEL_TRY(const bool few, tx.few_messages_from(*arrival.sender));
    if (few) tx.touch_sender(*arrival.sender);
  }
  arrival.old_background = ctx.old_background(message.internal_date, source);
  if (previous == BodyState::kStub) {
    ORVEL_TRY_VOID(announce_arrival(tx, ctx, row, arrival, cursor));
  }

  // Labels the observation took are the message's stored labels now: only labels it left as
  // they were are read back.
  bool in_inbox = false;
  if (seen.taken) {
    in_inbox = has_role(account_labels, label_ids, "inbox");
  } else {
    ORVEL_TRY(in_inbox, stored_with_role(tx, row, "inbox"));
  }
  if (has_role(account_labels, label_ids, "draft")) {
    tx.emit(HookEvent{HookEvent::Draft{
        {row.remote_id, std::nullopt, row.account_id, row.id, conversation, false}}});
  }
  if (previous == BodyState::kStub) {
    tx.emit(HookEvent{HookEvent::Message{
        {arrival.sender, row.remote_id, event_source(ctx, row, source), row.account_id, row.id,
         conversation, row.internal_at, row.is_outgoing, true, false, in_inbox, std::nullopt}}});
  }
  if (previous == BodyState::kStub && !body) {
    const std::string text = body::normalise_text(row.snippet.value_or(""));
    ORVEL_TRY_VOID(index_text(tx, ctx, row, people_text(h), text,
                              ctx.terms_of(row.subject.value_or(""), text), {}));
  }
  // Nothing after the write above changes the row: the copy link takes it as written.
  if (!body && ctx.other_accounts) ORVEL_TRY_VOID(dedup::link_written(tx, row));
  tx.changed(Topic::kMessage, ctx.account);
  if (!body) return Applied::written(row.id);

  // Without stems of the processor's, the row's terms are those prepared for its text, if any.
  const std::string_view stems = body->stems.empty()
                                     ? ctx.terms_of(row.subject.value_or(""), body->fts_body)
                                     : std::string_view(body->stems);
  ORVEL_TRY_VOID(
      index_text(tx, ctx, row, people_text(h), body->fts_body, stems, body->attachments));
  tx.emit(HookEvent{HookEvent::Message{
      {row.from_participant, row.remote_id, body_event_source(ctx, message, source), row.account_id,
       row.id, row.conversation_id, row.internal_at, row.is_outgoing, false, true, in_inbox,
       std::move(body->calendar_parts), std::move(body->hook_content)}}});
  if (ctx.other_accounts) ORVEL_TRY_VOID(dedup::link_written(tx, row));
  tx.touch_conversation(row.conversation_id);
  return Applied::written(row.id);
}

}  // namespace orvel::sync::ingest
