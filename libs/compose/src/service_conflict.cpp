// Resolving a draft whose provider copy changed while it changed here too: keep the local
// text, take the provider's (held by the newest conflict copy), or keep both as two drafts.
#include "orvel/base/expected.h"
#include "orvel/compose/attachments.h"
#include "orvel/compose/db.h"
#include "orvel/compose/service.h"
#include "orvel/store/account_filter.h"
#include "orvel/store/write_tx.h"

namespace orvel::compose {
namespace {

ApiError conflict_refused(std::string message) {
  return ApiError(ErrorCode::kConflict, std::move(message));
}

}  // namespace

ApiResult<DraftRow> Compose::resolve_conflict(store::WriteTx& tx, const ids::DraftId& id,
                                              ConflictChoice choice,
                                              const store::AccountFilter& accounts) {
  ORVEL_TRY(auto loaded, drafts::load(tx.conn(), id));
  if (!loaded || !accounts.allows(loaded->account_id)) {
    return std::unexpected(ApiError(ErrorCode::kNotFound, "draft not found"));
  }
  DraftRow row = std::move(*loaded);
  if (row.remote_state != RemoteState::kConflict) {
    return std::unexpected(conflict_refused("draft has no conflict"));
  }
  if (row.state == DraftState::kLocked || row.state == DraftState::kSent ||
      row.state == DraftState::kDiscarded) {
    return std::unexpected(conflict_refused("draft is locked"));
  }
  ORVEL_TRY(auto copy, conflict_copy(tx, id));
  const auto now = tx.now();
  switch (choice) {
    case ConflictChoice::kKeepMine:
      if (copy) {
        ORVEL_TRY_VOID(attachments::release_all(tx, *copy, db::sql));
        ORVEL_TRY_VOID(delete_row(tx, *copy));
        if (copy->remote_message_id) row.remote_message_id = copy->remote_message_id;
      }
      // Pushed over the provider's version by the next pass.
      row.remote_state = RemoteState::kDirty;
      break;
    case ConflictChoice::kUseTheirs:
      if (!copy) return std::unexpected(conflict_refused("remote version is gone"));
      ORVEL_TRY_VOID(attachments::release_all(tx, row, db::sql));
      row.subject = copy->subject;
      row.to = copy->to;
      row.cc = copy->cc;
      row.bcc = copy->bcc;
      row.doc = copy->doc;
      // The copy's blob references pass to the draft; deleting the copy releases nothing.
      row.attachments = copy->attachments;
      row.local_rev += 1;
      row.pushed_rev = row.local_rev;
      row.remote_message_id = copy->remote_message_id;
      row.remote_state = RemoteState::kSynced;
      row.updated_at = now;
      ORVEL_TRY_VOID(drafts::write_revision(tx, row, "remote"));
      ORVEL_TRY_VOID(delete_row(tx, *copy));
      break;
    case ConflictChoice::kKeepBoth:
      if (copy) {
        const auto former = copy->remote_message_id;
        copy->state = DraftState::kEditing;
        copy->remote_draft_id.reset();
        copy->remote_message_id.reset();
        copy->pushed_rev = 0;
        copy->remote_state = RemoteState::kDirty;  // pushed as a provider draft of its own
        copy->updated_at = now;
        ORVEL_TRY_VOID(drafts::save(tx, *copy));
        if (former) row.remote_message_id = former;
      }
      row.remote_state = RemoteState::kDirty;
      break;
  }
  row.updated_at = now;
  ORVEL_TRY_VOID(drafts::save(tx, row));
  return row;
}

}  // namespace orvel::compose
