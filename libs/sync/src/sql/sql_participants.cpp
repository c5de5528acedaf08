// Participants (one per address, shared by all accounts), message recipients and the
// per-account counts of sent mail.
#include "orvel/base/expected.h"
#include "orvel/core/relay.h"
#include "orvel/mail/lookalike.h"
#include "orvel/store/mailbox.h"
#include "orvel/sync/sql_tx.h"
#include "sql_common.h"
#include "text_util.h"

namespace orvel::sync {

namespace {

// Separates two cases: a participant whose name is NULL is a Seen with an empty `name`, while an
// unknown address is an empty optional around Seen.
struct Seen {
  std::int64_t id = 0;
  std::optional<std::string> name;
};

// The address is compared with value_norm exactly as given. Nothing is normalised here, so the
// caller has to pass the form that is stored.
Result<std::optional<Seen>> find_participant(const store::Connection& conn,
                                             std::string_view address) {
  ORVEL_TRY(auto st, prepare_cached(conn,
                                    "SELECT id, display_name_seen FROM v_participant "
                                    "WHERE kind = 'email' AND value_norm = ?1"));
  ORVEL_TRY_VOID(bind_all(st, address));
  ORVEL_TRY(bool row, step(st));
  if (!row) return std::optional<Seen>();
  return Seen{st.column_int64(0), opt_text(st, 1)};
}

// Whether a stored message of the sender carries `name` as its From name.
Result<bool> name_confirmed(const store::Connection& conn, std::int64_t participant,
                            std::string_view name) {
  // Only the column is trimmed in the comparison, so `name` must arrive trimmed, as it does from
  // upsert_participant. Letter case is folded on both sides. Deleted messages count as
  // confirmation too, since deleted_at is not tested.
  ORVEL_TRY(auto st,
            prepare_cached(conn,
                           "SELECT EXISTS(SELECT 1 FROM v_message WHERE from_participant = ?1 "
                           "AND lower(trim(from_name)) = lower(?2))"));
  ORVEL_TRY_VOID(bind_all(st, participant, name));
  ORVEL_TRY(bool row, step(st));
  return row && st.column_int64(0) != 0;
}

}  // namespace

// Gets or creates the participant and decides which display name it keeps: names from
// To/Cc lines only fill an empty one, a From name replaces one that no stored message of
// the sender confirms, and a relay address keeps the relay's own name.
static Result<ParticipantId> upsert_participant(SqlTx& tx, std::string_view address,
                                                std::optional<std::string_view> given,
                                                bool sender) {
  // The last '@' splits the address, because a quoted local part may contain one itself. An
  // address with no '@', or with nothing after it, has no domain, and then `registrable` stays
  // empty too.
  std::optional<std::string> domain;
  if (auto at = address.rfind('@'); at != std::string_view::npos && at + 1 < address.size()) {
    domain = std::string(address.substr(at + 1));
  }
  std::optional<std::string> registrable;
  // When no registrable domain can be worked out, the full domain takes its place, so the two are
  // either both set or both empty.
  if (domain) registrable = mail::lookalike::registrable_domain(*domain).value_or(*domain);
  // A blank name counts as none and cannot replace or fill anything. The value kept is still the
  // text as given, not the trimmed one.
  std::optional<std::string_view> name;
  if (given && !text::trim(*given).empty()) name = given;
  auto relay = core::relay::relay_name(address, registrable, name);

  ORVEL_TRY(auto seen, find_participant(tx.conn(), address));
  if (!seen) {
    ORVEL_TRY_VOID(tx.require_write());
    // For a new participant `sender` makes no difference: the relay's name comes first, then any
    // given name, and otherwise the name stays empty.
    std::optional<std::string> kept = relay;
    if (!kept && name) kept = std::string(*name);
    ORVEL_TRY(auto id, stored(store::mailbox::insert_email_participant(tx.conn(), address, domain,
                                                                       registrable, kept)));
    return ParticipantId(id);
  }

  const auto& stored = seen->name;
  std::optional<std::string> update;
  if (stored && relay) {
    // Feeds the stored name back through relay_name. If it comes out unchanged, it already has the
    // relay's form and stays, even if this call's name would give another one; otherwise the relay
    // name replaces it.
    if (core::relay::relay_name(address, registrable, *stored) != *stored) update = relay;
  } else if (!name || relay || !sender) {
    // Reached without a usable name, for a relay address with nothing stored, or for a To/Cc line.
    // It can only fill an empty name; a stored one is left as it is.
    if (!stored) update = relay ? relay : (name ? std::optional<std::string>(*name) : std::nullopt);
  } else if (!stored) {
    update = std::string(*name);
  } else if (text::trim(*stored) != text::trim(*name)) {
    // A sender now uses a name other than the stored one. Take "Ann" stored and "Ann Lee" given:
    // if a stored message of this participant has the From name "ann", "Ann" stays; if none does,
    // "Ann Lee" replaces it. A blank stored name is replaced without asking.
    auto stored_trimmed = text::trim(*stored);
    bool keep = false;
    if (!stored_trimmed.empty()) {
      ORVEL_TRY(keep, name_confirmed(tx.conn(), seen->id, stored_trimmed));
    }
    if (!keep) update = std::string(*name);
  }
  // With no update there is no write check, so looking up a known participant whose name stays as
  // it is works in a read transaction.
  if (update) {
    ORVEL_TRY_VOID(tx.require_write());
    // The qualifier is needed because the local variable `stored` hides the function of that name
    // from here on.
    ORVEL_TRY_VOID(
        sync::stored(store::mailbox::set_participant_name(tx.conn(), seen->id, *update)));
  }
  return ParticipantId(seen->id);
}

// The roles are ranked by the CASE, since sorting their text would put bcc and cc before to. Any
// other role comes last, and `ord` sorts within a role.
Result<std::vector<RecipientRow>> SqlTx::recipients(MessageId id) {
  ORVEL_TRY(auto st,
            prepare_cached(conn(),
                           "SELECT role, ord, participant_id, name FROM v_message_recipient "
                           "WHERE message_id = ?1 ORDER BY CASE role WHEN 'to' THEN 0 "
                           "WHEN 'cc' THEN 1 WHEN 'bcc' THEN 2 ELSE 3 END, ord"));
  ORVEL_TRY_VOID(bind_all(st, id));
  return collect_rows<RecipientRow>(st, [](const store::Statement& row) -> RecipientRow {
    return {recipient_role_from(row.column_text(0)), row.column_int64(1),
            ParticipantId(row.column_int64(2)), opt_text(row, 3)};
  });
}

// Compares with the stored list first and returns without a write if nothing differs. The
// comparison goes by position, so the same recipients in another order than recipients() gives,
// such as cc before to, count as a change and are written again.
Result<void> SqlTx::set_recipients(MessageId id, std::span<const RecipientRow> rows) {
  ORVEL_TRY(auto current, recipients(id));
  if (std::ranges::equal(current, rows)) return {};
  ORVEL_TRY_VOID(require_write());
  std::vector<store::mailbox::Recipient> stored_rows;
  stored_rows.reserve(rows.size());
  for (const auto& row : rows) {
    stored_rows.push_back(
        {std::string(to_text(row.role)), row.ord, row.participant_id.value(), row.name});
  }
  // With none stored (as read just now) there is nothing to delete first.
  if (current.empty()) {
    return stored(store::mailbox::add_message_recipients(conn(), id.value(), stored_rows));
  }
  return stored(store::mailbox::replace_message_recipients(conn(), id.value(), stored_rows));
}

// For names seen on To/Cc lines: it may fill an empty name but does not replace one given by the
// sender, apart from the relay rule.
Result<ParticipantId> SqlTx::participant(std::string_view address,
                                         std::optional<std::string_view> name) {
  return upsert_participant(*this, address, name, false);
}

// For the From address, whose name may replace a stored one that no message confirms.
Result<ParticipantId> SqlTx::sender_participant(std::string_view address,
                                                std::optional<std::string_view> name) {
  return upsert_participant(*this, address, name, true);
}

Result<std::optional<std::string>> SqlTx::participant_value(ParticipantId id) {
  ORVEL_TRY(auto st, prepare_cached(conn(), "SELECT value_norm FROM v_participant WHERE id = ?1"));
  ORVEL_TRY_VOID(bind_all(st, id));
  ORVEL_TRY(bool row, step(st));
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(st.column_text(0));
}

// True for up to two undeleted messages, counted over all accounts. The inner LIMIT 3 stops the
// scan early: a sender with 500 messages counts as 3, which is enough to answer false.
Result<bool> SqlTx::few_messages_from(ParticipantId sender) {
  ORVEL_TRY(auto st, prepare_cached(conn(),
                                    "SELECT COUNT(*) FROM (SELECT 1 FROM v_message WHERE "
                                    "from_participant = ?1 AND deleted_at IS NULL LIMIT 3)"));
  ORVEL_TRY_VOID(bind_all(st, sender));
  ORVEL_TRY(bool row, step(st));
  return !row || st.column_int64(0) <= 2;
}

Result<void> SqlTx::bump_sent_recipient(AccountId account, ParticipantId participant, Ts at) {
  ORVEL_TRY_VOID(require_write());
  return stored(
      store::mailbox::count_sent_recipient(conn(), account.value(), participant.value(), at));
}

// An empty optional means that no count is recorded for this pair. Either timestamp may be missing
// even when a row exists.
Result<std::optional<SentCount>> SqlTx::sent_recipient(AccountId account,
                                                       ParticipantId participant) {
  ORVEL_TRY(auto st, prepare(conn(),
                             "SELECT first_at, last_at, count FROM v_sent_recipient "
                             "WHERE account_id = ?1 AND participant_id = ?2"));
  ORVEL_TRY_VOID(bind_all(st, account, participant));
  ORVEL_TRY(bool row, step(st));
  if (!row) return std::optional<SentCount>();
  return SentCount{opt_int(st, 0), opt_int(st, 1), st.column_int64(2)};
}

}  // namespace orvel::sync
