#include "participants.h"

#include <algorithm>
#include <optional>
#include <string>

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

// The newest outgoing message and its account, when every live message is outgoing.
StoreResult<std::optional<std::pair<std::int64_t, std::int64_t>>> sent_only(
    const store::Connection& conn, std::int64_t conversation_id) {
  ORVEL_TRY(auto st, db::bound(conn,
                               "SELECT id, account_id FROM message WHERE conversation_id = ?1 AND "
                               "deleted_at IS NULL AND is_outgoing = 1 AND NOT EXISTS (SELECT 1 "
                               "FROM message x WHERE x.conversation_id = ?1 AND x.deleted_at IS "
                               "NULL AND x.is_outgoing = 0) ORDER BY sent_at DESC, id DESC LIMIT 1",
                               {conversation_id}));
  ORVEL_TRY(bool found, st.step());
  if (!found) return std::nullopt;
  return std::pair{st.column_int64(0), st.column_int64(1)};
}

StoreResult<std::vector<AddressRef>> recipients(const store::Connection& conn,
                                                std::int64_t message_id, std::int64_t account) {
  ORVEL_TRY(auto st, db::bound(conn,
                               "SELECT r.participant_id, r.name, p.value_norm FROM "
                               "message_recipient r JOIN participant p ON p.id = r.participant_id "
                               "WHERE r.message_id = ?1 AND r.role IN ('to', 'cc') ORDER BY "
                               "r.role DESC, r.ord",
                               {message_id}));
  std::vector<AddressRef> out;
  while (out.size() < kRowParticipants) {
    ORVEL_TRY(bool more, st.step());
    if (!more) break;
    const std::int64_t participant = st.column_int64(0);
    if (taken(out, participant)) continue;
    auto given = db::opt_text(st, 1);
    std::string address = st.column_text(2);
    ORVEL_TRY(auto name,
              store::names::recipient_name(conn, account, participant, std::move(given)));
    out.push_back(AddressRef{std::move(name), std::move(address), ids::ParticipantId(participant)});
  }
  return out;
}

StoreResult<std::vector<AddressRef>> senders(const store::Connection& conn,
                                             std::int64_t conversation_id, std::size_t limit) {
  ORVEL_TRY(auto st, db::bound(conn,
                               "SELECT p.id, p.value_norm, m.from_name, p.display_name_seen, "
                               "p.registrable_domain, m.account_id FROM message m JOIN "
                               "participant p ON p.id = m.from_participant WHERE "
                               "m.conversation_id = ?1 AND m.deleted_at IS NULL ORDER BY "
                               "m.sent_at DESC, m.id DESC",
                               {conversation_id}));
  std::vector<AddressRef> out;
  while (out.size() < limit) {
    ORVEL_TRY(bool more, st.step());
    if (!more) break;
    const std::int64_t participant = st.column_int64(0);
    if (taken(out, participant)) continue;
    std::string address = st.column_text(1);
    auto from_name = db::opt_text(st, 2);
    auto seen = db::opt_text(st, 3);
    auto domain = db::opt_text(st, 4);
    const std::int64_t account = st.column_int64(5);
    auto display = core::relay::sender_display(from_name, seen, address, domain);
    store::names::SenderFacts facts{display, address, from_name, domain};
    ORVEL_TRY(auto name, store::names::sender_name(conn, account, participant, facts));
    out.push_back(AddressRef{std::move(name), std::move(address), ids::ParticipantId(participant)});
  }
  return out;
}

}  // namespace

StoreResult<std::vector<AddressRef>> of_conversation(const store::Connection& conn,
                                                     std::int64_t conversation_id) {
  std::vector<AddressRef> to;
  ORVEL_TRY(auto outgoing, sent_only(conn, conversation_id));
  if (outgoing) {
    ORVEL_TRY(to, recipients(conn, outgoing->first, outgoing->second));
  }
  if (to.empty()) return senders(conn, conversation_id, kRowParticipants);
  ORVEL_TRY(auto out, senders(conn, conversation_id, 1));
  for (auto& r : to) {
    if (out.size() >= kRowParticipants) break;
    if (!taken(out, r.participant_id->value())) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace orvel::query::participants
