/*
 * Picks the people named on a thread row from messages and recipients read in bulk. `messages_of`
 * loads the live messages, `sent_only` finds the one whose recipients matter, `recipients_of`
 * loads those, and `of_conversation` merges the result. `sent_only` and `senders` both rely on the
 * newest-first order that `messages_of` sets. Names come through a `Names` object, whose cache and
 * preloaded facts are shared by the lookups made on it, so `expect` has to run before the lookups
 * it is meant to help.
 */
#include "participants.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "orvel/base/expected.h"
#include "orvel/core/relay.h"
#include "orvel/store/names.h"

namespace orvel::query::participants {

namespace {

using contract::types::common::AddressRef;
using db::StoreResult;
namespace ids = contract::ids;

bool taken(const std::vector<AddressRef>& list, std::int64_t participant) {
  return std::any_of(list.begin(), list.end(), [&](const AddressRef& r) {
    return r.participant_id && r.participant_id->value() == participant;
  });
}

// The senders of the live messages, newest first, each once, at most `limit`.
StoreResult<std::vector<AddressRef>> senders(Names& names,
                                             const std::vector<MessageFacts>& messages,
                                             std::size_t limit) {
  std::vector<AddressRef> out;
  for (const auto& m : messages) {
    if (out.size() >= limit) break;
    // Tested before the name is asked for, so a repeated sender costs no lookup and keeps the name
    // from the newest message. Senders 7, 9, 7 give 7, 9.
    if (!m.from || taken(out, *m.from)) continue;
    ORVEL_TRY(auto ref, names.sender(m, *m.from));
    out.push_back(std::move(ref));
  }
  return out;
}

}  // namespace

StoreResult<Conversations> messages_of(const store::Connection& conn,
                                       std::span<const std::int64_t> ids) {
  // Left joins keep a message that has no sender or classification. The `is_outgoing = 0` test
  // sits in the join condition because in WHERE it would drop sent mail altogether.
  ORVEL_TRY(
      auto st,
      db::bound(
          conn,
          "SELECT m.conversation_id, m.id, m.account_id, m.is_outgoing, p.id, "
          "p.value_norm, m.from_name, p.display_name_seen, p.registrable_domain, "
          "c.message_id IS NOT NULL, c.one_liner, m.sent_at FROM v_message m LEFT JOIN "
          "v_participant p ON p.id = m.from_participant LEFT JOIN v_classification c ON "
          "c.message_id = m.id AND m.is_outgoing = 0 WHERE m.conversation_id IN (SELECT value FROM "
          "json_each(?1)) AND m.deleted_at IS NULL",
          {db::id_array(ids)}));
  Conversations out;
  for (;;) {
    ORVEL_TRY(bool more, st.step());
    if (!more) break;
    MessageFacts m;
    m.id = st.column_int64(1);
    m.account_id = st.column_int64(2);
    m.is_outgoing = st.column_int64(3);
    m.from = db::opt_int(st, 4);
    if (m.from) m.address = st.column_text(5);
    m.from_name = db::opt_text(st, 6);
    m.seen = db::opt_text(st, 7);
    m.domain = db::opt_text(st, 8);
    m.classified = st.column_int64(9) != 0;
    m.one_liner = db::opt_text(st, 10);
    m.sent_at = st.column_int64(11);
    // The entry is created by its first message, so a conversation with no live message is absent
    // from the map rather than empty.
    out[st.column_int64(0)].push_back(std::move(m));
  }
  // Ordered here rather than by the statement: its sort of whole rows cost more than
  // reading them.
  for (auto& [conversation, messages] : out) {
    // The id settles equal times, since std::sort does not keep the order of equals: ids 4 and 9
    // sent at the same moment come out as 9, 4.
    std::sort(messages.begin(), messages.end(), [](const MessageFacts& a, const MessageFacts& b) {
      return a.sent_at != b.sent_at ? a.sent_at > b.sent_at : a.id > b.id;
    });
  }
  return out;
}

// Expects newest-first input, as the first match is kept. The result points into `messages` and is
// good only while that vector is unchanged; an empty vector gives null.
const MessageFacts* sent_only(const std::vector<MessageFacts>& messages) {
  const MessageFacts* newest = nullptr;
  for (const auto& m : messages) {
    if (m.is_outgoing == 0) return nullptr;
    if (m.is_outgoing == 1 && newest == nullptr) newest = &m;
  }
  return newest;
}

// Replaces the facts of an earlier call rather than adding to them; names already in `known_`
// stay.
StoreResult<void> Names::expect(std::span<const std::int64_t> participants) {
  ORVEL_TRY(people_, store::names::people_facts(conn_, participants));
  return {};
}

StoreResult<AddressRef> Names::sender(const MessageFacts& m, std::int64_t from) {
  // The written name is part of the key because one person may sign differently from message to
  // message. Address, seen name and domain are left out: `messages_of` reads them from the
  // participant row, so they follow from `from`.
  const Key key{true, m.account_id, from, m.from_name};
  auto known = known_.find(key);
  if (known == known_.end()) {
    auto display = core::relay::sender_display(m.from_name, m.seen, m.address, m.domain);
    store::names::SenderFacts facts{display, m.address, m.from_name, m.domain};
    ORVEL_TRY(auto name, store::names::sender_name(conn_, m.account_id, from, facts,
                                                   people_ ? &*people_ : nullptr));
    // An absent name is stored too, so it is not asked for again; a failed lookup has already
    // returned and leaves nothing behind.
    known = known_.emplace(key, std::move(name)).first;
  }
  return AddressRef{known->second, m.address, ids::ParticipantId(from)};
}

StoreResult<AddressRef> Names::recipient(std::int64_t account, std::int64_t participant,
                                         std::optional<std::string> given, std::string address) {
  // Copies `given` before the lookup below moves from it. The leading false keeps these entries
  // apart from those of `sender` for the same person.
  const Key key{false, account, participant, given};
  auto known = known_.find(key);
  if (known == known_.end()) {
    ORVEL_TRY(auto name, store::names::recipient_name(conn_, account, participant, std::move(given),
                                                      people_ ? &*people_ : nullptr));
    known = known_.emplace(key, std::move(name)).first;
  }
  return AddressRef{known->second, std::move(address), ids::ParticipantId(participant)};
}

StoreResult<Recipients> recipients_of(const store::Connection& conn,
                                      std::span<const std::int64_t> messages) {
  Recipients out;
  if (messages.empty()) return out;
  // Descending role order puts 'to' ahead of 'cc'; other roles are not read.
  ORVEL_TRY(auto st, db::bound(conn,
                               "SELECT r.message_id, r.participant_id, r.name, p.value_norm FROM "
                               "v_message_recipient r JOIN v_participant p ON p.id = "
                               "r.participant_id WHERE r.message_id IN (SELECT value FROM "
                               "json_each(?1)) AND r.role IN ('to', 'cc') ORDER BY r.message_id, "
                               "r.role DESC, r.ord",
                               {db::id_array(messages)}));
  for (;;) {
    ORVEL_TRY(bool more, st.step());
    if (!more) break;
    out[st.column_int64(0)].push_back(
        RecipientFacts{st.column_int64(1), db::opt_text(st, 2), st.column_text(3)});
  }
  return out;
}

StoreResult<std::vector<AddressRef>> of_conversation(Names& names,
                                                     const std::vector<MessageFacts>& messages,
                                                     const Recipients& recipients) {
  std::vector<AddressRef> to;
  if (const MessageFacts* outgoing = sent_only(messages)) {
    auto found = recipients.find(outgoing->id);
    if (found != recipients.end()) {
      for (const auto& r : found->second) {
        // Four are collected although the sender takes a place, because the sender may be among
        // them. Sender 1 writing to 1, 2, 3, 4 gives 1, 2, 3, 4: the merge below drops the second
        // 1.
        if (to.size() >= kRowParticipants) break;
        if (taken(to, r.participant)) continue;
        ORVEL_TRY(auto ref,
                  names.recipient(outgoing->account_id, r.participant, r.name, r.address));
        to.push_back(std::move(ref));
      }
    }
  }
  // Reached by conversations with incoming mail and by sent mail for which no recipient was passed
  // in.
  if (to.empty()) return senders(names, messages, kRowParticipants);
  ORVEL_TRY(auto out, senders(names, messages, 1));
  for (auto& r : to) {
    if (out.size() >= kRowParticipants) break;
    // Every recipient above was given its participant id.
    if (r.participant_id && !taken(out, r.participant_id->value())) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace orvel::query::participants
