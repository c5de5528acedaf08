// The outgoing half of the drafts mirror: a push is started in one write job (the draft
// rendered in draft mode, the fence raised) and settled in a later one with what the
// provider did, in full only while the draft's push generation is still the job's.
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/base/saturating.h"
#include "orvel/base/unicode_space.h"
#include "orvel/compose/drafts.h"
#include "orvel/compose/mime.h"
#include "orvel/compose/remote.h"
#include "orvel/contract/error.h"
#include "orvel/kernel/errors.h"
#include "orvel/mail/build.h"
#include "orvel/store/write_tx.h"
#include "sqlx.h"

namespace orvel::compose::remote {
namespace {

constexpr std::string_view kRemoteLogTarget = "orvel_compose::remote";

bool push_editable(DraftState state) {
  return state == DraftState::kEditing || state == DraftState::kAiProposed;
}

// Settles a provider failure: scope and permanent errors end the mirroring of the draft.
void settle_failure(DraftRow& row, const kernel::PError& error, std::int64_t now) {
  const auto api = kernel::to_api_error(error);
  log::info(kRemoteLogTarget, "draft push failed",
            {{"code", std::string(contract::error::wire_name(api.code))}});
  if (error.is<kernel::PError::InsufficientScope>() || error.is<kernel::PError::Permanent>()) {
    row.remote_state = RemoteState::kLocalOnly;
  } else if (push_editable(row.state)) {
    row.remote_state = RemoteState::kDirty;
  }
  row.edited_at = base::sat_add(now, kPushRetryMs);
}

}  // namespace

ApiResult<std::optional<PushJob>> render_push(const store::Connection& conn, const ids::DraftId& id,
                                              std::int64_t now) {
  ORVEL_TRY(auto loaded, drafts::load(conn, id));
  if (!loaded) return std::optional<PushJob>{};
  DraftRow& row = *loaded;
  ORVEL_TRY(bool due, pushable(conn, row));
  if (!due) return std::optional<PushJob>{};
  // The recipient check took each address trimmed; the copy pushed carries it so, since the
  // renderer would refuse the blanks and hold the draft back on every pass.
  for (auto* list : {&row.to, &row.cc, &row.bcc}) {
    for (auto& recipient : *list) {
      recipient.address = std::string(base::trim_unicode_space(recipient.address));
    }
  }
  // A new Message-ID for every push: the provider stores each version as a new message.
  const std::string token = contract::Uuid::v7().to_string();
  ORVEL_TRY(auto rendered, mime::render_in(conn, row, token, std::nullopt, now,
                                           mail::build::system_offset_secs(now)));
  ORVEL_TRY(auto thread, gmail_thread(conn, row));
  return std::optional<PushJob>(PushJob{
      std::move(rendered.raw), row.remote_draft_id, row.remote_message_id, std::move(thread),
      row.id, row.account_id, row.push_generation, row.local_rev, std::move(rendered.message_id)});
}

ApiResult<std::optional<PushJob>> begin_rendered(store::WriteTx& tx, PushJob rendered) {
  // The body was rendered on a reader; the writer reads and writes only the mirror's columns.
  ORVEL_TRY(auto loaded, drafts::load_without_body(tx.conn(), rendered.draft_id));
  if (!loaded) return std::optional<PushJob>{};
  DraftRow row = std::move(*loaded);
  ORVEL_TRY(bool due, pushable(tx.conn(), row));
  // Rendered from another revision, mailbox or mapping: the next pass renders again.
  if (!due || row.local_rev != rendered.local_rev || row.account_id != rendered.account_id ||
      row.push_generation != rendered.generation ||
      row.remote_draft_id != rendered.remote_draft_id ||
      row.remote_message_id != rendered.remote_message_id) {
    return std::optional<PushJob>{};
  }
  row.push_generation += 1;
  row.push_inflight = true;
  row.remote_state = RemoteState::kPushing;
  // With what this push uploads, so that a copy found after a crash is known as our own.
  ORVEL_TRY_VOID(drafts::save_mirror(
      tx, row, rendered.rfc_message_id + " " + std::to_string(rendered.local_rev)));
  rendered.generation = row.push_generation;
  return std::optional<PushJob>(std::move(rendered));
}

ApiResult<std::optional<PushJob>> begin_push(store::WriteTx& tx, const ids::DraftId& id) {
  ORVEL_TRY(auto rendered, render_push(tx.conn(), id, tx.now()));
  if (!rendered) return std::optional<PushJob>{};
  return begin_rendered(tx, std::move(*rendered));
}

ApiResult<Completion> complete_push(store::WriteTx& tx, const PushJob& job,
                                    const PushOutcome& outcome) {
  // A settlement writes the mirror's columns only; the body is read for a Gmail version that
  // changed meanwhile alone.
  ORVEL_TRY(auto loaded, drafts::load_without_body(tx.conn(), job.draft_id));
  if (!loaded) return Completion::kGone;
  DraftRow row = std::move(*loaded);
  const auto* pushed = std::get_if<outcome::Pushed>(&outcome);
  if (row.account_id != job.account_id) {
    // Moved to another mailbox meanwhile: a provider draft made in the old one is recorded
    // there so that the pass deletes it.
    if (pushed) {
      ORVEL_TRY_VOID(drafts::orphan_remote(tx, row, job.account_id, pushed->remote_draft_id,
                                           pushed->remote_message_id));
    }
    return Completion::kSuperseded;
  }
  if (row.push_generation != job.generation) {
    // A newer push owns the flight; only a mapping nobody recorded yet is kept.
    if (pushed && !row.remote_draft_id) {
      row.remote_draft_id = pushed->remote_draft_id;
      row.remote_message_id = pushed->remote_message_id;
      row.pushed_rev = job.local_rev;
      row.remote_orphan = row.state == DraftState::kSent;
      ORVEL_TRY_VOID(drafts::save_mirror(tx, row));
    }
    return Completion::kSuperseded;
  }
  const auto now = tx.now();
  row.push_inflight = false;
  if (pushed) {
    if (row.state == DraftState::kSent) row.remote_orphan = true;
    row.remote_draft_id = pushed->remote_draft_id;
    row.remote_message_id = pushed->remote_message_id;
    row.pushed_rev = job.local_rev;
    if (push_editable(row.state) || row.remote_state == RemoteState::kPushing) {
      const bool edited_meanwhile = push_editable(row.state) && row.local_rev != job.local_rev;
      row.remote_state = edited_meanwhile ? RemoteState::kDirty : RemoteState::kSynced;
    }
  } else if (const auto* failed = std::get_if<outcome::ProviderFailed>(&outcome)) {
    settle_failure(row, failed->error, now);
  } else if (push_editable(row.state)) {
    ORVEL_TRY(auto whole, drafts::load(tx.conn(), job.draft_id));
    if (!whole) return Completion::kGone;
    whole->push_inflight = false;
    row = std::move(*whole);
    const PreparedRemote* prepared = nullptr;
    std::optional<PreparedRemote> made;
    if (const auto* ready = std::get_if<outcome::RemoteChangedPrepared>(&outcome)) {
      prepared = &ready->prepared;
    } else {
      ORVEL_TRY(made, prepare_remote(nullptr, std::get<outcome::RemoteChanged>(outcome).draft));
      prepared = &*made;
    }
    // The changed copy may be our own upload of an earlier push cut off by a crash.
    ORVEL_TRY(bool own, adopt_own_upload(tx, row, *prepared));
    if (own) return Completion::kSettled;
    // Saves the row with the conflict; push_inflight is already cleared on it.
    ORVEL_TRY(auto copy, import_conflict(tx, row, *prepared));
    (void)copy;
    return Completion::kSettled;
  } else {
    row.remote_state = RemoteState::kSynced;
    row.remote_check = true;  // the check step looks at the provider copy again
  }
  ORVEL_TRY_VOID(drafts::save_mirror(tx, row));
  return Completion::kSettled;
}

ApiResult<bool> adopt_own_upload(store::WriteTx& tx, DraftRow& row, const PreparedRemote& remote) {
  if (!remote.rfc_message_id || remote.draft_header != row.id.to_string()) return false;
  ORVEL_TRY_MAP(auto st,
                tx.conn().prepare_cached("SELECT CAST(remote_hash AS TEXT) FROM draft WHERE id=?1"),
                db::sql);
  ORVEL_TRY_VOID_MAP(sqlx::bind_all(st, row.id.to_string()), db::sql);
  ORVEL_TRY_MAP(bool found, st.step(), db::sql);
  if (!found || st.is_null(0)) return false;
  const std::string recorded = st.column_text(0);
  const auto space = recorded.rfind(' ');
  if (space == std::string::npos ||
      db::strip_brackets(recorded.substr(0, space)) != db::strip_brackets(*remote.rfc_message_id)) {
    return false;
  }
  std::uint32_t rev = 0;
  for (char c : recorded.substr(space + 1)) {
    if (c < '0' || c > '9' || rev > 100'000'000) return false;
    rev = rev * 10 + static_cast<std::uint32_t>(c - '0');
  }
  row.remote_message_id = remote.remote_message_id;
  row.pushed_rev = rev;
  row.remote_check = false;
  if (push_editable(row.state)) {
    row.remote_state = row.local_rev == rev ? RemoteState::kSynced : RemoteState::kDirty;
  }
  ORVEL_TRY_VOID(drafts::save(tx, row));
  return true;
}

ApiResult<std::int64_t> recover(store::WriteTx& tx) {
  return sqlx::change(tx.conn(),
                      "UPDATE draft SET push_inflight=0, remote_state=CASE WHEN "
                      "remote_state='pushing' THEN 'dirty' ELSE remote_state END\n"
                      "             WHERE push_inflight=1");
}

}  // namespace orvel::compose::remote
