// A draft row as the operations answer it: the full record and the list item.
#include "drafts_internal.h"
#include "orvel/base/expected.h"
#include "orvel/base/saturating.h"
#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/compose/drafts.h"
#include "orvel/compose/leases.h"
#include "orvel/compose/prefill.h"
#include "orvel/store/connection.h"
#include "orvel/store/names.h"

namespace orvel::compose::drafts {

namespace {

// Words of the text split at runs of white space, joined by single spaces.
std::string collapse_space(std::string_view text) {
  // A space is only noted when seen and written before the next visible character, so none is left
  // at the end; with nothing written yet it is not noted at all. "  a   b " becomes "a b".
  std::string out;
  std::size_t pos = 0;
  bool pending_space = false;
  while (pos < text.size()) {
    auto ch = base::decode_utf8(text, pos);
    // A byte that does not decode counts as length 1 and is copied as it is, so the loop always
    // moves forward.
    const std::size_t length = ch ? ch->length : 1;
    if (ch && base::is_unicode_space(ch->cp)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      out.append(text.substr(pos, length));
    }
    pos += length;
  }
  return out;
}

}  // namespace

// Keeps the name and address as given and adds the participant id when the address is known.
AddressRef address_ref(const store::Connection& conn, const AddressInput& address) {
  AddressRef out{address.name, address.address, std::nullopt};
  auto found = [&]() -> std::expected<std::optional<std::int64_t>, store::StoreError> {
    ORVEL_TRY(auto st, conn.prepare_cached(
                           "SELECT id FROM v_participant WHERE kind='email' AND value_norm=?1"));
    // The lookup uses the lower-case form, so BOB is searched as bob; the returned record keeps
    // the original spelling.
    ORVEL_TRY_VOID(st.bind(1, base::unicode_lower(address.address, base::IllFormedUtf8::kKeep)));
    ORVEL_TRY(bool row, st.step());
    if (!row) return std::nullopt;
    return st.column_int64(0);
  }();
  // A failed lookup only leaves the participant out.
  if (found && *found) out.participant_id = ids::ParticipantId(**found);
  return out;
}

// Replaces the given name only for a known participant. A failed lookup, no name or a name of only
// white space leaves the given one.
AddressRef named_address_ref(const store::Connection& conn, std::int64_t account,
                             const AddressInput& address) {
  AddressRef out = address_ref(conn, address);
  if (!out.participant_id) return out;
  auto name = store::names::compose_recipient_name(conn, account, out.participant_id->value(),
                                                   address.name);
  if (name && *name && !base::trim_unicode_space(**name).empty()) out.name = **name;
  return out;
}

// Builds the full record from the row plus what other tables add. A failed lease, facts or
// commitments read fails the whole answer, while a failed participant lookup does not.
ApiResult<Draft> to_dto(const store::Connection& conn, const DraftRow& row, std::int64_t now) {
  Draft out;
  auto from = prefill::from_mailbox(conn, row.account_id, row.identity_id);
  if (from) {
    // A mailbox that is not found leaves the sender unset, so the draft can still be opened; any
    // other error is returned.
    out.from = AddressRef{from->name, from->address, std::nullopt};
  } else if (from.error().code != ErrorCode::kNotFound) {
    return std::unexpected(std::move(from.error()));
  }
  // The record always carries the lease; it names a holder only while one is live, and
  // never claims the lease for the reader.
  ORVEL_TRY(auto lease, leases::holder(conn, row.id));
  out.lease = LeaseInfo{row.id, std::nullopt, std::nullopt, false};
  // The holder is shown for kStaleAfterMs past the lease's end, that last moment excluded: with
  // lease_until 1000 and a grace of G, it shows at 999 + G but not at 1000 + G. The saturating sum
  // cannot overflow for a very late end.
  if (lease && now < base::sat_add(lease->lease_until, leases::kStaleAfterMs)) {
    out.lease = LeaseInfo{row.id, lease->window, lease->lease_until, false};
  }
  for (const auto& a : row.to) out.to.push_back(address_ref(conn, a));
  for (const auto& a : row.cc) out.cc.push_back(address_ref(conn, a));
  for (const auto& a : row.bcc) out.bcc.push_back(address_ref(conn, a));
  // This and the commitments below are the values merged with assist's, not the row's bare
  // columns.
  ORVEL_TRY(out.facts_changed_at, effective_facts_changed(conn, row));
  ORVEL_TRY(out.commitments, effective_commitments(conn, row));
  out.draft_id = row.id;
  out.account_id = row.account_id;
  out.identity_id = row.identity_id;
  out.subject = row.subject;
  out.body = row.doc;
  for (const auto& a : row.attachments) out.attachments.push_back(dto(a));
  out.rev = row.local_rev;
  out.origin = row.origin;
  out.mode = row.kind;
  out.thread_id = row.conversation_id;
  out.reply_to_message_id = row.reply_to_message_id;
  out.signature_id = row.signature_id;
  out.track_days = row.track_days;
  out.untouched_by_user = row.untouched_by_user;
  out.active_job_id = row.active_job_id;
  out.conflict_copy_of = row.conflict_copy_of;
  out.created_at = row.created_at;
  out.updated_at = row.updated_at;
  out.state = state_out(row.state);
  out.remote_state = remote_state_out(row.remote_state);
  return out;
}

// The memo lasts for this one row; a listing gains from it by passing its own to summary_with.
DraftListItem summary(const store::Connection& conn, const DraftRow& row) {
  detail::AddressMemo memo;
  return detail::summary_with(conn, row, memo);
}

DraftListItem detail::summary_with(const store::Connection& conn, const DraftRow& row,
                                   AddressMemo& memo) {
  DraftListItem out;
  out.draft_id = row.id;
  out.account_id = row.account_id;
  out.subject = row.subject;
  out.to.reserve(row.to.size());
  for (const auto& a : row.to) {
    // The key is built from views, so the search copies nothing. An absent name and an empty one
    // are different keys, and the account is part of the key because the chosen name can depend on
    // it.
    const std::optional<std::string_view> name =
        a.name ? std::optional<std::string_view>(*a.name) : std::nullopt;
    auto found = memo.find(std::tuple(row.account_id, std::string_view(a.address), name));
    if (found == memo.end()) {
      // The result is stored even when no participant was found, so an unknown address is not
      // queried again for each draft.
      found = memo.emplace(std::tuple(row.account_id, a.address, a.name),
                           named_address_ref(conn, row.account_id, a))
                  .first;
    }
    out.to.push_back(found->second);
  }
  // White space is collapsed before the cut, so blank lines do not use up the snippet's room.
  // Signature and quoted mail are already left out.
  std::string snippet = collapse_space(authored_text(row.doc));
  snippet.resize(base::utf8_prefix_length(snippet, 140));
  out.snippet = std::move(snippet);
  out.origin = row.origin;
  out.state = state_out(row.state);
  out.thread_id = row.conversation_id;
  // True for the local copy made by a conflict as well as for a draft whose remote side is in
  // conflict.
  out.conflict =
      row.state == DraftState::kConflictCopy || row.remote_state == RemoteState::kConflict;
  out.updated_at = row.updated_at;
  return out;
}

}  // namespace orvel::compose::drafts
