/*
 * Finds copies of one message in different accounts and gives them a shared logical id. A row is
 * first reduced to its CopyFacts, then link_as walks the rows found under the same Message-ID,
 * tests each pair with linkable and joins the first group that takes the message. link reads the
 * stored row before that, while link_written uses the row it is given. All reads and writes go
 * through the caller's SyncTx.
 */
#include "dedupe.h"

#include <algorithm>
#include <cstdint>

#include "headers.h"
#include "orvel/base/expected.h"
#include "text_util.h"

namespace orvel::sync::dedup {
namespace {

constexpr Ts kDateSlackMs = 120'000;
constexpr Ts kMinuteMs = 60'000;

// A copy may join the message's group only when every other live member of the group, in
// the candidate list, is in another account and fits too.
bool group_accepts(const std::vector<MessageRow>& candidates, std::int64_t logical,
                   const MessageRow& message, const CopyFacts& mine) {
  for (const MessageRow& other : candidates) {
    if (other.logical_id != logical || other.id == message.id || other.deleted_at) continue;
    // Keeps a group at one live copy per account.
    if (other.account_id == message.account_id) return false;
    // Every member is checked, because the date slack does not carry over: with copies at 0 s, 100
    // s and 200 s, each neighbour fits within 120 s, but the first and last do not.
    const auto theirs = facts(other);
    if (!theirs || !linkable(mine, *theirs)) return false;
  }
  return true;
}

LogicalRow logical_of(const CopyFacts& f) {
  LogicalRow row;
  row.rfc_id_norm = f.rfc_id_norm;
  row.from_participant = f.from_participant;
  row.date_minute = f.date / kMinuteMs;
  row.subject_norm = f.subject_norm;
  row.body_hash = f.body_hash;
  row.auth_key = f.auth_key;
  return row;
}

}  // namespace

std::optional<CopyFacts> facts(const MessageRow& row) {
  if (!row.rfc_message_id) return std::nullopt;
  std::string id = text::rfc_id_key(*row.rfc_message_id);
  if (id.empty()) return std::nullopt;
  CopyFacts f;
  f.rfc_id_norm = std::move(id);
  f.from_participant = row.from_participant;
  f.subject_norm = headers::norm_subject(row.subject.value_or(""));
  f.auth_key = headers::AuthEvidence::from_json(row.auth_json, row.dkim_domain).key();
  f.body_hash = row.body_hash;
  f.date = row.sent_at;
  return f;
}

bool linkable(const CopyFacts& a, const CopyFacts& b) {
  // Taken unsigned: the difference of two far dates does not fit the signed type.
  const auto high = static_cast<std::uint64_t>(std::max(a.date, b.date));
  const auto low = static_cast<std::uint64_t>(std::min(a.date, b.date));
  const std::uint64_t gap = high - low;
  // An absent sender or body hash never matches, not even another absent one. A "fail:" key never
  // links even when both sides are equal; only "none" or the same "dkim:" domain does.
  return a.rfc_id_norm == b.rfc_id_norm && a.from_participant && b.from_participant &&
         *a.from_participant == *b.from_participant && gap <= std::uint64_t{kDateSlackMs} &&
         a.subject_norm == b.subject_norm && a.body_hash && b.body_hash &&
         *a.body_hash == *b.body_hash && a.auth_key == b.auth_key &&
         (a.auth_key == "none" || a.auth_key.starts_with("dkim:"));
}

namespace {

// `stored` is the message's row as stored (or as given when there is none).
Result<void> link_as(SyncTx& tx, const MessageRow& message, const CopyFacts& mine,
                     MessageRow stored) {
  ORVEL_TRY(const auto candidates,
            tx.messages_by_rfc_id(stored.rfc_message_id.value_or(mine.rfc_id_norm)));
  std::optional<std::int64_t> chosen;
  for (const MessageRow& candidate : candidates) {
    if (candidate.id == message.id || candidate.account_id == message.account_id ||
        candidate.deleted_at) {
      continue;
    }
    const auto theirs = facts(candidate);
    if (!theirs || !linkable(mine, *theirs)) continue;
    if (candidate.logical_id) {
      // A group that refuses the message does not end the search; a later candidate may be in
      // another group or in none.
      if (!group_accepts(candidates, *candidate.logical_id, message, mine)) continue;
      chosen = candidate.logical_id;
    } else {
      // The candidate has no group yet, so one is created from this message's facts and the
      // candidate joins it here. The message itself joins below.
      ORVEL_TRY(const std::int64_t created, tx.put_logical(logical_of(mine)));
      MessageRow joined = candidate;
      joined.logical_id = created;
      ORVEL_TRY_VOID(tx.update_message(joined));
      tx.touch_conversation(joined.conversation_id);
      chosen = created;
    }
    break;
  }
  // A message already in the chosen group is not written again and its conversation is not
  // touched.
  if (!chosen || stored.logical_id == chosen) return {};
  stored.logical_id = chosen;
  ORVEL_TRY_VOID(tx.update_message(stored));
  tx.touch_conversation(stored.conversation_id);
  return {};
}

}  // namespace

// A copy without a body hash links with nothing (and nothing is written): the reads are
// left out.
Result<void> link(SyncTx& tx, const MessageRow& message) {
  if (!message.body_hash) return {};
  const auto mine = facts(message);
  if (!mine || !mine->body_hash) return {};
  // The update writes a whole row, so it starts from the stored one and changes only logical_id;
  // values in `message` that differ from the store are not written.
  ORVEL_TRY(auto stored_row, tx.message(message.id));
  return link_as(tx, message, *mine, stored_row.value_or(message));
}

Result<void> link_written(SyncTx& tx, const MessageRow& written) {
  if (!written.body_hash) return {};
  const auto mine = facts(written);
  if (!mine || !mine->body_hash) return {};
  return link_as(tx, written, *mine, written);
}

}  // namespace orvel::sync::dedup
