// The Compose methods that change a draft outside its creation: the user's patches with
// account moves, discard and its undo, and the writes of AI jobs.
#include <algorithm>

#include "drafts_internal.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/compose/prefill.h"
#include "orvel/compose/service.h"
#include "orvel/compose/signatures.h"
#include "orvel/kernel/actions_api.h"
#include "orvel/kernel/drafts_api.h"
#include "orvel/store/account_filter.h"
#include "orvel/store/connection.h"
#include "orvel/store/write_tx.h"
#include "sqlx.h"

namespace orvel::compose {
namespace {

namespace node = contract::docv1::node;

// Counted in decoded characters, not bytes: first_chars cuts the instruction to this length before
// it is stored with the draft.
constexpr std::size_t kInstructionChars = 500;
// The edit distance fills one cell for each pair of words, so this cap holds edit_ratio to 2000 x
// 2000 = 4 million cells. Words past the 2000th of either text have no effect on the ratio.
constexpr std::size_t kRatioWords = 2000;

ApiError draft_not_found() { return ApiError(ErrorCode::kNotFound, "draft not found"); }
ApiError conflict(std::string message) {
  return ApiError(ErrorCode::kConflict, std::move(message));
}

// A conflict copy is not in this list, so discard accepts it and an account move does not stop at
// this test.
bool closed(DraftState state) {
  return state == DraftState::kLocked || state == DraftState::kSent ||
         state == DraftState::kDiscarded;
}

// A draft outside the filter gives the same error as a missing one, so a caller cannot learn that
// it exists. A null filter skips the account test, as the AI job methods do. With `body` false the
// row comes from load_without_body, so its document must not be read as the stored one.
ApiResult<DraftRow> load_visible(const store::Connection& conn, const ids::DraftId& id,
                                 const store::AccountFilter* accounts, bool body = true) {
  ORVEL_TRY(auto row, body ? drafts::load(conn, id) : drafts::load_without_body(conn, id));
  if (!row || (accounts != nullptr && !accounts->allows(row->account_id))) {
    return std::unexpected(draft_not_found());
  }
  return std::move(*row);
}

// The position moves by whole decoded characters, so the cut never splits one: the first character
// of "éa" is two bytes long, and asking for one returns both. A shorter text comes back whole.
std::string first_chars(std::string_view text, std::size_t chars) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < chars && pos < text.size(); ++n) {
    pos += base::decode_utf8_lossy(text, pos).length;
  }
  return std::string(text.substr(0, pos));
}

// The results are views into `text`, which must outlive them. Runs of spaces count as one gap, so
// "a  b" gives two words, and malformed bytes count as part of a word.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < text.size() && out.size() < kRatioWords) {
    auto c = base::decode_utf8_lossy(text, pos);
    const bool space = c.well_formed && base::is_unicode_space(c.cp);
    if (space && start != std::string_view::npos) {
      out.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = pos;
    }
    pos += c.length;
  }
  // A text that does not end in a space leaves its last word open when the loop stops.
  if (start != std::string_view::npos && out.size() < kRatioWords)
    out.push_back(text.substr(start));
  return out;
}

// ---- the AI writes, shared by checkpoint and replace ----------------------------------------

// The refusals of checkpoint_text (or, `rewrite`, of replace_ai_text) for the row as loaded,
// in their order.
ApiResult<void> ai_write_allowed(const DraftRow& row, std::uint32_t rev, bool rewrite) {
  // A checkpoint is held to a proposal the user has not touched. A rewrite also takes a draft in
  // editing and does not look at untouched_by_user; there the revision number is what protects the
  // user's newer text.
  if (!rewrite) {
    if (row.state != DraftState::kAiProposed || !row.untouched_by_user) {
      return std::unexpected(conflict("draft was edited by the user"));
    }
    if (rev != row.local_rev) return std::unexpected(conflict("draft changed since rev"));
    return {};
  }
  if (row.state != DraftState::kEditing && row.state != DraftState::kAiProposed) {
    return std::unexpected(conflict("draft is not editable"));
  }
  if (rev != row.local_rev) return std::unexpected(conflict("draft changed since rev"));
  // Tested last, so a stale revision of a draft that is not from AI is reported as a conflict, not
  // as a validation error.
  if (row.origin != Origin::kAi) {
    return std::unexpected(ApiError(ErrorCode::kValidationFailed, "not an AI draft"));
  }
  return {};
}

// The row after the write but for its time: the text with its decisions, the revision
// number, the remote state, and for a rewrite the banner cleared.
void apply_ai_text(DraftRow& row, contract::docv1::DocContent nodes, bool rewrite) {
  if (!rewrite) {
    // A local-only draft stays local through checkpoints, and any other remote state becomes
    // dirty. A rewrite marks just the dirty, pushing and synced states and leaves the rest as they
    // are.
    if (row.remote_state != RemoteState::kLocalOnly) row.remote_state = RemoteState::kDirty;
  } else {
    row.facts_changed_at.reset();
    if (row.remote_state == RemoteState::kDirty || row.remote_state == RemoteState::kPushing ||
        row.remote_state == RemoteState::kSynced) {
      row.remote_state = RemoteState::kDirty;
    }
  }
  // The new nodes must be in place first, because the decisions and ai_text are both taken from
  // the resulting document. mark_sent later compares the sent text with this ai_text, so it has to
  // follow each AI write.
  Compose::replace_authored(row, std::move(nodes));
  drafts::track_new_decisions(row);
  row.ai_meta.ai_text = drafts::authored_text(row.doc);
  row.local_rev += 1;
}

// The revision with source "ai" and the row's changed columns, at the transaction's time.
ApiResult<std::uint32_t> store_ai_text(store::WriteTx& tx, DraftRow row,
                                       const drafts::detail::AiTexts& texts) {
  row.updated_at = tx.now();
  ORVEL_TRY_VOID(drafts::detail::write_revision_with(tx, row, "ai", texts.doc));
  ORVEL_TRY_VOID(drafts::detail::save_ai_text_with(tx, row, texts));
  return row.local_rev;
}

}  // namespace

// What an AI text write made ready on a reader: the body it was made for, the row as read
// (in the form its writer writes it) and the row and texts the write stores.
struct PreparedAiText {
  ids::DraftId draft;
  std::uint32_t rev = 0;
  bool rewrite = false;
  // Kept so that take_ai_text can tell whether the write asks for the same body.
  contract::docv1::DocContent nodes;
  std::vector<SqlParam> read;
  DraftRow after;
  drafts::detail::AiTexts texts;
};

namespace {

// Drafts with a write made ready, at most: one per running AI job is all there is.
constexpr std::size_t kReadyAiTexts = 16;

// Stores the prepared result if it still fits, else does the whole work inside the transaction.
// The nodes are not compared here, so `ready` must come from take_ai_text called with the same
// nodes; otherwise the prepared body would be stored in their place.
ApiResult<std::uint32_t> write_ai_text(store::WriteTx& tx, const ids::DraftId& id,
                                       std::uint32_t rev, contract::docv1::DocContent nodes,
                                       bool rewrite, const PreparedAiText* ready) {
  // The same row gives the same refusals and the same result: the prepared one is stored.
  if (ready != nullptr && ready->draft == id && ready->rev == rev && ready->rewrite == rewrite) {
    // If the stored row has changed since the preparation, the code below loads it again and
    // repeats the refusals on it. A stale preparation therefore costs time but does not overwrite
    // the change.
    ORVEL_TRY(bool same, drafts::detail::still_stored(tx.conn(), ready->read));
    if (same) return store_ai_text(tx, ready->after, ready->texts);
  }
  ORVEL_TRY(auto row, load_visible(tx.conn(), id, nullptr));
  ORVEL_TRY_VOID(ai_write_allowed(row, rev, rewrite));
  apply_ai_text(row, std::move(nodes), rewrite);
  ORVEL_TRY(auto texts, drafts::detail::ai_texts(row));
  return store_ai_text(tx, std::move(row), texts);
}

}  // namespace

// ---- update, discard, restore -------------------------------------------------------------

ApiResult<DraftRow> Compose::update(store::WriteTx& tx, const ids::DraftId& id,
                                    std::uint32_t base_rev, const DraftPatch& patch,
                                    const Editor& editor, const store::AccountFilter& accounts,
                                    const drafts::EncodedBody* encoded) {
  // A body replaced whole is not decoded with the row: at 2 MiB that alone held the writer
  // for long. (The stored one is decoded only to confirm a signature the new body drops.)
  if (!patch.body.is_set()) encoded = nullptr;
  // Without an encoded body the stored document is loaded too, since the patch may leave it in
  // place.
  ORVEL_TRY(auto row, load_visible(tx.conn(), id, &accounts, encoded == nullptr));
  if (patch.identity_id.is_set()) {
    ORVEL_TRY(auto owner, sqlx::one_int(tx.conn(), "SELECT account_id FROM v_identity WHERE id=?1",
                                        patch.identity_id.value.value()));
    // An identity with no row has no owner and starts no move; it goes on to apply_patch with the
    // rest of the patch.
    if (owner && *owner != row.account_id) {
      // load_visible has already tested the draft's present account, so the account it would move
      // to is tested here. Only a user's edit that is not a creation may move a draft.
      if (!editor.user || editor.creator || !accounts.allows(*owner)) {
        return std::unexpected(
            drafts::invalid("identity belongs to another account", "identityId", "other_account"));
      }
      // The move happens before apply_patch sees base_rev, so state, revision and lease are tested
      // first. Otherwise a stale window could move a draft that has since changed.
      if (closed(row.state)) return std::unexpected(conflict("draft is locked"));
      if (base_rev != row.local_rev) {
        return std::unexpected(conflict("draft changed since baseRev"));
      }
      ORVEL_TRY_VOID(drafts::check_lease(tx.conn(), row, editor.window, tx.now()));
      ORVEL_TRY_VOID(drafts::move_to_account(tx, row, *owner));
    }
  }
  // Read after a possible move, so the setting is looked up with the account the row has then.
  const bool sync_ai = db::setting_bool(tx.conn(), "ai.syncAiDrafts", row.account_id, false);
  ORVEL_TRY_VOID(drafts::apply_patch(tx, row, base_rev, patch, editor, sync_ai, encoded));
  return row;
}

// The state before the discard is returned with the row because the row no longer holds it, and
// restore_at needs it as `prior`.
ApiResult<std::pair<DraftRow, DraftState>> Compose::discard(store::WriteTx& tx,
                                                            const ids::DraftId& id,
                                                            const store::AccountFilter& accounts) {
  ORVEL_TRY(auto row, load_visible(tx.conn(), id, &accounts));
  if (closed(row.state)) return std::unexpected(conflict("draft is locked"));
  const auto prior = row.state;
  row.state = DraftState::kDiscarded;
  row.updated_at = tx.now();
  row.active_job_id.reset();
  ORVEL_TRY_VOID(drafts::save(tx, row));
  // The lease goes in the same transaction, so a discarded draft does not stay held by a window.
  ORVEL_TRY_VOID(sqlx::run(tx.conn(), "DELETE FROM draft_lease WHERE draft_id=?1", id.to_string()));
  return std::pair{std::move(row), prior};
}

// Returns false if the draft is gone or no longer discarded, so a repeated undo changes nothing.
// `prior` is written without a test and must be the state discard returned.
ApiResult<bool> Compose::restore_at(store::WriteTx& tx, const ids::DraftId& id, DraftState prior,
                                    std::optional<std::int64_t> updated_at) {
  ORVEL_TRY(auto row, drafts::load(tx.conn(), id));
  if (!row || row->state != DraftState::kDiscarded) return false;
  row->state = prior;
  // The old time is put back but never one ahead of the transaction: at 1000, an updated_at of 900
  // gives 900, while 1200 or none gives 1000.
  row->updated_at = updated_at && *updated_at < tx.now() ? *updated_at : tx.now();
  if (!row->remote_draft_id && row->pushed_rev != 0) {
    // Its provider copy went while it was discarded: push it again, unless nobody wrote in
    // an AI proposal that was never meant to leave the machine.
    row->pushed_rev = 0;
    row->remote_message_id.reset();
    // Thus an untouched AI proposal becomes local-only, while a draft the user began is dirty even
    // if untouched_by_user is set.
    row->remote_state = row->untouched_by_user && row->origin != Origin::kUser
                            ? RemoteState::kLocalOnly
                            : RemoteState::kDirty;
  }
  ORVEL_TRY_VOID(drafts::save(tx, *row));
  return true;
}

// ---- AI drafts ----------------------------------------------------------------------------

ApiResult<ids::DraftId> Compose::create_ai_draft(store::WriteTx& tx,
                                                 const AiDraftRequest& request) const {
  ORVEL_TRY(auto mode, prefill::ai_reply_mode(tx.conn(), request.account, request.conversation,
                                              request.message));
  DraftCreateInput input;
  input.account_id = ids::AccountId(request.account);
  input.mode = mode;
  input.thread_id = ids::ThreadId(request.conversation);
  if (request.message) input.message_id = ids::MessageId(*request.message);
  // The creation is confined to the one account the request names.
  const auto only = store::AccountFilter::only({request.account});
  ORVEL_TRY(auto row, create_by(tx, Origin::kAi, std::nullopt, input, only));
  bool changed = false;
  if (request.identity && row.identity_id != request.identity) {
    ORVEL_TRY(auto identities, prefill::identities(tx.conn(), row.account_id));
    // An identity that is not of this account is passed over without an error, and the draft keeps
    // the one create_by gave it.
    const bool own = std::any_of(identities.begin(), identities.end(),
                                 [&](const auto& i) { return i.id == *request.identity; });
    if (own) {
      row.identity_id = request.identity;
      ORVEL_TRY(auto chosen, signatures::choose(tx.conn(), row.account_id, row.identity_id));
      ORVEL_TRY(auto from, prefill::from_address(tx.conn(), row.account_id, row.identity_id));
      // The signature was chosen for the earlier identity. It is cleared first, so if none is
      // chosen for the new one the row names no signature and set_signature_node gets empty
      // content; the column and the document change together.
      row.signature_id.reset();
      std::optional<drafts::SignatureContent> content;
      if (chosen) {
        row.signature_id = chosen->id;
        content = drafts::SignatureContent{chosen->id, std::move(chosen->doc.content)};
      }
      drafts::set_signature_node(row.doc, content, from);
      changed = true;
    }
  }
  if (request.instruction) {
    row.ai_meta.instruction = first_chars(*request.instruction, kInstructionChars);
    changed = true;
  }
  // Without a changed identity or an instruction, the row stays as create_by left it.
  if (changed) ORVEL_TRY_VOID(drafts::save(tx, row));
  return row.id;
}

// Only the authored nodes at the front are exchanged; those behind them keep their order. With
// five nodes of which two are authored, three new ones give 3 + 3 = 6. Empty `nodes` removes the
// authored part.
void Compose::replace_authored(DraftRow& row, contract::docv1::DocContent nodes) {
  auto& content = row.doc.content;
  const auto end = kernel::authored_length(content);
  content.erase(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(end));
  content.insert(content.begin(), std::make_move_iterator(nodes.begin()),
                 std::make_move_iterator(nodes.end()));
}

ApiResult<std::uint32_t> Compose::checkpoint_text(store::WriteTx& tx, const ids::DraftId& id,
                                                  std::uint32_t rev,
                                                  contract::docv1::DocContent nodes,
                                                  const PreparedAiText* ready) {
  return write_ai_text(tx, id, rev, std::move(nodes), false, ready);
}

// Unlike a checkpoint, this can replace text the user has edited, provided `rev` is current, and
// it clears facts_changed_at.
ApiResult<std::uint32_t> Compose::replace_ai_text(store::WriteTx& tx, const ids::DraftId& id,
                                                  std::uint32_t rev,
                                                  contract::docv1::DocContent nodes,
                                                  const PreparedAiText* ready) {
  return write_ai_text(tx, id, rev, std::move(nodes), true, ready);
}

// Does the loading, the change and the encoding on a reader, so the write transaction has less to
// do. A missing draft or a refused write is no error here: nothing is made ready, and the write
// itself reports the refusal.
ApiResult<void> Compose::prepare_ai_text(const store::Connection& conn, const ids::DraftId& id,
                                         std::uint32_t rev,
                                         const contract::docv1::DocContent& nodes, bool rewrite) {
  ORVEL_TRY(auto loaded, drafts::load(conn, id));
  if (!loaded || !ai_write_allowed(*loaded, rev, rewrite)) return {};
  auto ready = std::make_shared<PreparedAiText>();
  // Must be taken before the row is moved and changed, because still_stored compares these values
  // with the database.
  ORVEL_TRY(ready->read, drafts::detail::written_values(*loaded));
  ready->after = std::move(*loaded);
  apply_ai_text(ready->after, nodes, rewrite);
  ORVEL_TRY(ready->texts, drafts::detail::ai_texts(ready->after));
  ready->draft = id;
  ready->rev = rev;
  ready->rewrite = rewrite;
  ready->nodes = nodes;
  const std::lock_guard lock(stash_mutex_);
  // One entry for each draft, the newest. When the list is full the front one, the oldest, is
  // dropped, and that draft's write then does its work in the transaction.
  std::erase_if(ai_texts_, [&](const auto& p) { return p->draft == id; });
  if (ai_texts_.size() >= kReadyAiTexts) ai_texts_.erase(ai_texts_.begin());
  ai_texts_.push_back(std::move(ready));
  return {};
}

// The result is meant as `ready` for the write, where null is allowed and just means the slower
// way.
std::shared_ptr<const PreparedAiText> Compose::take_ai_text(
    const ids::DraftId& id, std::uint32_t rev, bool rewrite,
    const contract::docv1::DocContent& nodes) {
  const std::lock_guard lock(stash_mutex_);
  auto found = std::find_if(ai_texts_.begin(), ai_texts_.end(),
                            [&](const auto& p) { return p->draft == id; });
  if (found == ai_texts_.end()) return nullptr;
  auto ready = std::move(*found);
  ai_texts_.erase(found);
  // The entry has already left the list, so one made for another revision, kind of write or body
  // is dropped, not kept for later.
  if (ready->rev != rev || ready->rewrite != rewrite || ready->nodes != nodes) return nullptr;
  return ready;
}

// An empty `job` clears the field. Neither state nor revision is tested, and local_rev stays the
// same, so a writer that holds the current revision is not refused because of this.
ApiResult<void> Compose::set_active_job(store::WriteTx& tx, const ids::DraftId& id,
                                        std::optional<ids::JobId> job) {
  ORVEL_TRY(auto row, load_visible(tx.conn(), id, nullptr));
  row.active_job_id = job;
  return drafts::save(tx, row);
}

// Marks only AI drafts that the user has edited and that are still open, conflict copies included;
// for others it returns false and writes nothing. The mark stays until a rewrite clears it.
ApiResult<bool> Compose::mark_facts_changed(store::WriteTx& tx, const ids::DraftId& id) {
  ORVEL_TRY(auto row, load_visible(tx.conn(), id, nullptr));
  if (row.origin != Origin::kAi || row.untouched_by_user ||
      !(row.state == DraftState::kEditing || row.state == DraftState::kAiProposed ||
        row.state == DraftState::kConflictCopy)) {
    return false;
  }
  row.facts_changed_at = tx.now();
  ORVEL_TRY_VOID(drafts::save(tx, row));
  return true;
}

// Discards a proposal only while the user has not touched it, so edited text is never lost this
// way. A false result means that nothing was written.
ApiResult<bool> Compose::withdraw_ai_draft(store::WriteTx& tx, const ids::DraftId& id,
                                           kernel::SuggestionsApi* suggestions) {
  ORVEL_TRY(auto row, drafts::load(tx.conn(), id));
  if (!row || row->origin != Origin::kAi || row->state != DraftState::kAiProposed ||
      !row->untouched_by_user) {
    return false;
  }
  row->state = DraftState::kDiscarded;
  row->updated_at = tx.now();
  ORVEL_TRY_VOID(drafts::save(tx, *row));
  ORVEL_TRY_VOID(sqlx::run(tx.conn(), "DELETE FROM draft_lease WHERE draft_id=?1", id.to_string()));
  // Without a suggestions API the draft is still withdrawn, but no suggestion is expired here.
  if (suggestions) {
    ORVEL_TRY_VOID(suggestions->expire_for_draft(tx, id));
  }
  return true;
}

// The share of words changed, from 0 to 1. "see you on Monday" against "see you Tuesday" needs one
// removal and one substitution, so 2 / 4 = 0.5. Two empty texts give 0 before the division, and
// one empty text gives 1.
float Compose::edit_ratio(std::string_view ai_text, std::string_view sent_text) {
  const auto a = words(ai_text);
  const auto b = words(sent_text);
  if (a.empty() && b.empty()) return 0.0F;
  // One row of the word-level edit distance at a time.
  std::vector<std::size_t> previous(b.size() + 1);
  std::vector<std::size_t> current(b.size() + 1);
  // Reaching the first j words from an empty text takes j insertions.
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // The diagonal cell costs nothing more when the words are equal; the other two candidates
      // are a removal and an insertion.
      const std::size_t substitute = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitute});
    }
    // After the swap the finished row is in `previous`, which is why the result is read from
    // there. That also holds when `a` is empty and the loop never runs.
    std::swap(previous, current);
  }
  const auto longer = static_cast<float>(std::max(a.size(), b.size()));
  return std::min(1.0F, static_cast<float>(previous[b.size()]) / longer);
}

}  // namespace orvel::compose
