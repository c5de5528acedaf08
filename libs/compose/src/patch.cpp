// Draft patches: the gates (state, creator, revision, lease), the fields in their fixed
// order with their checks, the state rule after an edit, and moves to another mailbox.
#include <algorithm>
#include <unordered_set>
#include <utility>

#include "drafts_internal.h"
#include "orvel/base/ascii.h"
#include "orvel/base/expected.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/compose/drafts.h"
#include "orvel/compose/leases.h"
#include "orvel/compose/prefill.h"
#include "orvel/compose/signatures.h"
#include "orvel/mail/build.h"
#include "orvel/store/api_error.h"
#include "orvel/store/blob.h"
#include "orvel/store/rev.h"
#include "orvel/store/write_tx.h"
#include "sqlx.h"

namespace orvel::compose::drafts {

namespace node = contract::docv1::node;

namespace {

// A tab passes, but other C0 controls, DEL, the C1 range and the two Unicode line separators do
// not. A line feed (0x0A) and U+0085 are refused, while a no-break space (0xA0) is accepted. An
// accepted subject, name or address therefore stays on one line.
bool refused_char(char32_t c) {
  if (c == 0x09) return false;
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

// Decodes one code point at a time, because the C1 controls and line separators take several bytes
// in UTF-8. A byte that does not decode moves the scan on by one, so the loop ends on ill-formed
// text too; such a byte is not itself a reason to refuse.
bool has_refused_char(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto ch = base::decode_utf8(text, pos);
    if (ch && refused_char(ch->cp)) return true;
    pos += ch ? ch->length : 1;
  }
  return false;
}

ApiError invalid_address() {
  return invalid("invalid recipient address", "recipients", "invalid_address");
}

// Steps 5 to 7: the identity, the recipient lists and the subject.
ApiResult<bool> patch_headers(store::WriteTx& tx, DraftRow& row, const DraftPatch& patch) {
  // Taken before the edit, so that the result tells whether the identity really changed. Setting
  // the identity the row already has returns false, and patch_body then leaves the signature
  // alone.
  const auto before = row.identity_id;
  if (patch.identity_id.is_set()) {
    const auto id = patch.identity_id.value.value();
    // The lookup is tied to the row's account, so an unknown identity and one of another mailbox
    // get the same error. An identity of another mailbox passes only once row.account_id names
    // that mailbox, which is what move_to_account arranges.
    ORVEL_TRY(auto found,
              sqlx::exists(tx.conn(), "SELECT id FROM v_identity WHERE id=?1 AND account_id=?2", id,
                           row.account_id));
    if (!found) {
      return std::unexpected(
          invalid("identity belongs to another account", "identityId", "other_account"));
    }
    row.identity_id = id;
  } else if (patch.identity_id.is_clear()) {
    row.identity_id.reset();
  }
  // A kept field leaves its list untouched, and a cleared one goes through the same cleaning as an
  // empty list. Cleaning is not strict here, so a half-typed address can be stored in a draft.
  auto recipients = [](const auto& field, std::vector<AddressInput>& list) -> ApiResult<void> {
    if (field.is_keep()) return {};
    ORVEL_TRY(list,
              clean_recipients(field.is_set() ? field.value : std::vector<AddressInput>{}, false));
    return {};
  };
  ORVEL_TRY_VOID(recipients(patch.to, row.to));
  ORVEL_TRY_VOID(recipients(patch.cc, row.cc));
  ORVEL_TRY_VOID(recipients(patch.bcc, row.bcc));
  if (!patch.subject.is_keep()) {
    ORVEL_TRY(row.subject, clean_subject(patch.subject.is_set() ? patch.subject.value : ""));
  }
  return row.identity_id != before;
}

// Whether the stored body has a top-level signature node. The statement finds the bodies
// that may have one without decoding the rest (a body that never names the word is passed
// over by a plain search of its text); only such a body is decoded, since one the document
// reader refuses reads as an empty body, without a signature, wherever else it is loaded.
ApiResult<bool> stored_signature(const store::Connection& conn, const ids::DraftId& id) {
  // Both CASE guards keep SQLite from raising an error: json_each gets NULL, which yields no rows,
  // when the text is not valid JSON, and json_extract runs only on items that are objects. Only
  // items directly under content are looked at, so the word inside a paragraph's text passes instr
  // but fails EXISTS.
  ORVEL_TRY(auto text,
            sqlx::one_text(conn,
                           "SELECT d.doc_json FROM draft d WHERE d.id=?1 AND instr(d.doc_json, "
                           "'signature') > 0 AND EXISTS (SELECT 1 FROM json_each(CASE WHEN "
                           "json_valid(d.doc_json) THEN d.doc_json END, '$.content') n WHERE "
                           "CASE WHEN n.type='object' THEN json_extract(n.value, '$.type') "
                           "END='signature')",
                           id.to_string()));
  if (!text) return false;
  auto doc = contract::from_text<DocV1>(*text);
  return doc && signature_node(*doc) != nullptr;
}

// The answer read before the write while no commit came in between (every write of a
// body advances the store revision), else the stored body searched on the writer.
ApiResult<bool> stored_signature_now(const store::Connection& conn, const ids::DraftId& id,
                                     const EncodedBody& encoded) {
  // An unset answer means nothing was read ahead. With an answer read at store revision 41, a
  // current 41 reuses it and 42 searches again, even if that commit touched another draft.
  if (encoded.stored_signature) {
    auto now = store::rev::current(conn);
    if (!now) return std::unexpected(db::sql(now.error()));
    if (now->value() == encoded.read_at) return *encoded.stored_signature;
  }
  return stored_signature(conn, id);
}

// The body the row has once the patch is applied: with `encoded`, the patch's own (never
// copied into the row, whose stored body was not loaded either), else the row's.
const DocV1& body_after(const DraftRow& row, const DraftPatch& patch, const EncodedBody* encoded) {
  // The result is a reference into patch or row, so it lives no longer than they do. A non-null
  // encoded requires a patch that sets the body; apply_patch ensures this by dropping encoded for
  // other patches.
  return encoded != nullptr ? patch.body.value : row.doc;
}

// Steps 8 to 10: the body and the signature that goes with it. With `encoded` the row's
// body was not loaded and stays empty: the patch's body is the new one.
ApiResult<void> patch_body(store::WriteTx& tx, DraftRow& row, const DraftPatch& patch,
                           bool identity_changed, const EncodedBody* encoded) {
  const bool body_patched = !patch.body.is_keep();
  if (body_patched) {
    // Must be read before the next line replaces row.doc. With encoded the row's body is empty and
    // this is false, which is why that case asks the store below instead.
    const bool had_signature = signature_node(row.doc) != nullptr;
    if (encoded == nullptr) row.doc = patch.body.is_set() ? patch.body.value : DocV1{};
    // With no word on the signature in the patch, the new body decides. A signature node in it
    // lifts the cleared flag, a node that was there and is now gone sets it, and a body without
    // one before and after leaves the flag as it was.
    if (patch.signature_id.is_keep()) {
      if (signature_node(body_after(row, patch, encoded)) != nullptr) {
        row.signature_cleared = false;
      } else if (encoded != nullptr) {
        // Reached only when the new body has no signature node, the same condition
        // needs_stored_signature tests, so the answer can be read before the write begins.
        ORVEL_TRY(bool had, stored_signature_now(tx.conn(), row.id, *encoded));
        if (had) row.signature_cleared = true;
      } else if (had_signature) {
        row.signature_cleared = true;  // the user deleted the signature
      }
    }
  }
  if (patch.signature_id.is_set()) {
    const auto id = patch.signature_id.value.value();
    ORVEL_TRY(auto doc, signatures::doc_for(tx.conn(), id, row.account_id));
    row.signature_id = id;
    row.signature_cleared = false;
    // A patch that brings its own body is stored as sent, and only the signature fields of the row
    // change. Without one, the node is placed in the loaded body, with the sender address of the
    // identity patch_headers has already put in the row.
    if (!body_patched) {
      ORVEL_TRY(auto from, prefill::from_address(tx.conn(), row.account_id, row.identity_id));
      set_signature_node(row.doc, SignatureContent{id, std::move(doc.content)}, from);
    }
    ORVEL_TRY_VOID(signatures::mark_used(tx, id, tx.now()));
  } else if (patch.signature_id.is_clear()) {
    row.signature_id.reset();
    row.signature_cleared = true;
    if (!body_patched) set_signature_node(row.doc, std::nullopt, "");
  }
  // Any block the user edited holds the choice, not only the first one.
  const bool edited =
      std::any_of(row.doc.content.begin(), row.doc.content.end(), [](const auto& n) {
        const auto* sig = std::get_if<node::Signature>(&n);
        return sig != nullptr && sig->attrs.edited;
      });
  // A new identity brings its own signature unless the patch decides the body or signature itself,
  // or the user has edited a signature block. With encoded the scan above sees an empty body, but
  // body_patched already rules this branch out.
  if (identity_changed && !body_patched && patch.signature_id.is_keep() && !edited) {
    ORVEL_TRY(auto chosen, signatures::choose(tx.conn(), row.account_id, row.identity_id));
    ORVEL_TRY(auto from, prefill::from_address(tx.conn(), row.account_id, row.identity_id));
    if (chosen) {
      row.signature_id = chosen->id;
      set_signature_node(row.doc, SignatureContent{chosen->id, std::move(chosen->doc.content)},
                         from);
    } else {
      row.signature_id.reset();
      set_signature_node(row.doc, std::nullopt, from);
    }
  }
  return {};
}

// Steps 11 to 14: track days, attachments and commitments.
ApiResult<void> patch_rest(store::WriteTx& tx, DraftRow& row, const DraftPatch& patch,
                           const EncodedBody* encoded) {
  if (patch.track_days.is_set()) {
    const auto days = patch.track_days.value;
    // Both ends are allowed: 1 and 365 pass, 0 and 366 are refused. Turning the value off is done
    // by clearing the field, not by sending 0.
    if (days < 1 || days > 365) {
      return std::unexpected(invalid("trackDays must be 1..=365", "trackDays", "out_of_range"));
    }
    row.track_days = days;
  } else if (patch.track_days.is_clear()) {
    row.track_days.reset();
  }
  // Ids that match no attachment are ignored, and the kept ones stay in order. Entries are moved
  // out while the loop runs, so after a failed release the row's list is not usable and the caller
  // must drop the row.
  if (patch.remove_attachments) {
    const auto& gone = *patch.remove_attachments;
    std::vector<StoredAttachment> kept;
    for (auto& attachment : row.attachments) {
      if (std::find(gone.begin(), gone.end(), attachment.id) == gone.end()) {
        kept.push_back(std::move(attachment));
        continue;
      }
      if (attachment.pending()) continue;  // no bytes stored, no reference held
      // The reference is given up in the same transaction that saves the shorter list, so a
      // rollback undoes both.
      auto released = store::blob::release(tx, attachment.blob_id);
      if (!released) return std::unexpected(store::to_api_error(released.error()));
    }
    row.attachments = std::move(kept);
  }
  if (patch.resolve_commitments) resolve_commitments(row, *patch.resolve_commitments);
  if (!patch.body.is_keep()) {
    // The markers come from body_after because row.doc is empty when encoded is given; reading it
    // there would resolve every commitment. A commitment whose marker has left the body becomes
    // resolved, and a marker that comes back does not reopen it here.
    const auto markers = decision_ids(body_after(row, patch, encoded));
    for (auto& span : row.commitments) {
      if (std::find(markers.begin(), markers.end(), span.commitment_id) == markers.end()) {
        span.resolved = true;
      }
    }
  }
  return {};
}

}  // namespace

// Trims first and checks after, so characters the trim removes at the ends are not judged. A line
// feed between two words is refused, since the subject has to stay a single header line.
ApiResult<std::string> clean_subject(std::string_view subject) {
  auto trimmed = base::trim_unicode_space(subject);
  if (has_refused_char(trimmed)) {
    return std::unexpected(invalid("subject contains control characters", "subject", "invalid"));
  }
  return std::string(trimmed);
}

// Cleans each entry and keeps the first of those whose addresses differ only in ASCII case, with
// that entry's spelling and name. The checks come before the repeat test, so a repeated address
// with a bad name still fails the whole list. The strict flag adds the check of the address form;
// without it an empty address is kept like any other, once.
ApiResult<std::vector<AddressInput>> clean_recipients(const std::vector<AddressInput>& list,
                                                      bool strict) {
  std::vector<AddressInput> out;
  // Addresses kept so far, ASCII letters folded: a repeat is found without a pass over the
  // list, which a patch of many thousand entries would make quadratic on the writer.
  std::unordered_set<std::string> kept;
  for (const auto& entry : list) {
    std::string address(base::trim_unicode_space(entry.address));
    if (has_refused_char(address)) return std::unexpected(invalid_address());
    if (strict && !mail::build::validate_address(address))
      return std::unexpected(invalid_address());
    std::optional<std::string> name;
    if (entry.name) {
      auto trimmed = base::trim_unicode_space(*entry.name);
      if (has_refused_char(trimmed)) {
        return std::unexpected(invalid("invalid recipient name", "recipients", "invalid_name"));
      }
      // A name of nothing but spaces is stored as no name.
      if (!trimmed.empty()) name = std::string(trimmed);
    }
    if (kept.insert(base::ascii_lower(address)).second) {
      out.push_back({std::move(name), std::move(address)});
    }
  }
  return out;
}

// Decides what the edit means for the copy at the provider. A conflict is never overwritten here,
// since it has to be settled first. A user's edit clears untouched_by_user, so it skips the rule
// for untouched drafts below, and it turns an AI proposal into a normal draft that is due for a
// push whatever sync_ai_drafts says. A conflict copy keeps its remote state.
void after_edit(DraftRow& row, bool user, bool sync_ai_drafts, std::int64_t now) {
  auto dirty_unless_conflict = [&] {
    if (row.remote_state != RemoteState::kConflict) row.remote_state = RemoteState::kDirty;
  };
  if (user) {
    row.untouched_by_user = false;
    row.edited_at = now;
    if (row.state == DraftState::kAiProposed) {
      row.state = DraftState::kEditing;
      dirty_unless_conflict();
      return;
    }
  }
  if (row.state == DraftState::kConflictCopy) return;
  // For a draft that neither came from the user nor was touched by them, the setting decides: with
  // sync_ai_drafts off, an edit by an MCP client takes the draft from dirty back to local only.
  if (row.origin != Origin::kUser && row.untouched_by_user) {
    if (sync_ai_drafts && row.remote_state != RemoteState::kConflict) {
      row.remote_state = RemoteState::kDirty;
    } else if (row.remote_state != RemoteState::kConflict) {
      row.remote_state = RemoteState::kLocalOnly;
    }
    return;
  }
  dirty_unless_conflict();
}

// Needs no connection, so a large body can be turned into text before the write transaction opens.
// The signature answer stays unset until read_stored_signature fills it; without it the writer
// searches the stored body itself.
ApiResult<std::optional<EncodedBody>> encode_body(const DraftPatch& patch) {
  if (!patch.body.is_set()) return std::optional<EncodedBody>{};
  ORVEL_TRY(auto json, contract::docv1::doc_text(patch.body.value));
  return std::optional<EncodedBody>(EncodedBody{std::move(json)});
}

// Mirrors the one path in patch_body that asks for the stored signature, so the two must change
// together. When the patch names or clears the signature, or its body holds one, the answer would
// go unused.
bool needs_stored_signature(const DraftPatch& patch) {
  return patch.body.is_set() && patch.signature_id.is_keep() &&
         signature_node(patch.body.value) == nullptr;
}

ApiResult<void> read_stored_signature(const store::Connection& conn, const ids::DraftId& id,
                                      EncodedBody& body) {
  // One read transaction holds both, so the answer belongs to that revision.
  ORVEL_TRY(auto found, sqlx::exists(conn, "SELECT 1 FROM draft WHERE id=?1", id.to_string()));
  // A missing draft leaves the answer unset instead of failing.
  if (!found) return {};
  auto at = store::rev::current(conn);
  if (!at) return std::unexpected(db::sql(at.error()));
  ORVEL_TRY(bool had, stored_signature(conn, id));
  // Set together and only after both reads succeeded, because stored_signature_now accepts the
  // answer only with its revision.
  body.stored_signature = had;
  body.read_at = at->value();
  return {};
}

ApiResult<std::uint32_t> apply_patch(store::WriteTx& tx, DraftRow& row, std::uint32_t base_rev,
                                     const DraftPatch& patch, const Editor& editor,
                                     bool sync_ai_drafts, const EncodedBody* encoded) {
  // An encoded body stands for the patch's body only; any other patch encodes on the writer.
  if (!patch.body.is_set()) encoded = nullptr;
  // The gates run before anything changes, so a refused patch leaves row and store as they were.
  // Past them, an error can return with the row half edited and writes already made in the
  // transaction, so the caller must discard both.
  if (row.state == DraftState::kLocked || row.state == DraftState::kSent ||
      row.state == DraftState::kDiscarded) {
    return std::unexpected(ApiError(ErrorCode::kConflict, "draft is locked"));
  }
  // An editor with a creator is held to drafts of MCP origin with that same creator; an editor
  // without one skips this gate.
  if (editor.creator && (row.origin != Origin::kMcp || row.creator != editor.creator)) {
    return std::unexpected(
        ApiError(ErrorCode::kPermissionDenied, "MCP clients may only change drafts they created"));
  }
  // Optimistic locking: with the row at revision 5, a patch based on 4 is refused instead of
  // overwriting what revision 5 brought.
  if (base_rev != row.local_rev) {
    return std::unexpected(ApiError(ErrorCode::kConflict, "draft changed since baseRev"));
  }
  ORVEL_TRY_VOID(check_lease(tx.conn(), row, editor.window, tx.now()));
  // The headers go first, because patch_body picks the signature and its sender address from the
  // identity they leave in the row.
  ORVEL_TRY(bool identity_changed, patch_headers(tx, row, patch));
  ORVEL_TRY_VOID(patch_body(tx, row, patch, identity_changed, encoded));
  ORVEL_TRY_VOID(patch_rest(tx, row, patch, encoded));
  after_edit(row, editor.user, sync_ai_drafts, tx.now());
  const auto& body = body_after(row, patch, encoded);
  // Runs after after_edit, which may have just set the dirty state. A draft with a remote copy or
  // a push under way stays dirty even when blank, since the provider may hold older text that has
  // to be replaced.
  if (row.remote_state == RemoteState::kDirty && !row.remote_draft_id && !row.push_inflight &&
      (detail::is_blank_new(row, body) || detail::is_blank_reply(row, body))) {
    row.remote_state = RemoteState::kLocalOnly;  // blank drafts stay off the provider
  }
  // Raised before the writes below, so that the revision and the draft are stored under the new
  // number, which is also returned as the base for the next patch.
  row.local_rev += 1;
  row.updated_at = tx.now();
  // Declared outside the branch because doc is only a view: it points into made or encoded->json,
  // and that text must stay alive and unchanged through both writes.
  std::string made;
  if (encoded == nullptr) {
    ORVEL_TRY(made, detail::doc_json(row));
  }
  const std::string_view doc = encoded != nullptr ? std::string_view(encoded->json) : made;
  ORVEL_TRY_VOID(detail::write_revision_with(tx, row, "local", doc));
  ORVEL_TRY_VOID(detail::save_with(tx, row, doc));
  return row.local_rev;
}

// Changes the row in memory and writes only its account_id; the other fields reach the store when
// the caller saves the row. Both refusals come before any change.
ApiResult<void> move_to_account(store::WriteTx& tx, DraftRow& row, std::int64_t account) {
  if (account == row.account_id) return {};
  const auto& conn = tx.conn();
  ORVEL_TRY(
      auto can_write,
      sqlx::one_int(conn, "SELECT can_write FROM v_account WHERE id=?1 AND status<>'removing'",
                    account));
  // No value means that the account does not exist or is being removed.
  if (!can_write) {
    return std::unexpected(
        invalid("identity belongs to another account", "identityId", "other_account"));
  }
  if (*can_write == 0) {
    return std::unexpected(
        invalid("that mailbox is read-only in orvel", "identityId", "read_only"));
  }
  const auto old_account = row.account_id;
  const auto old_conversation = row.conversation_id;
  if (row.remote_draft_id) {
    // The ids are taken out of the row, so that its next push cannot address a draft of the old
    // mailbox. The copy left there stays on record in a row of its own.
    auto remote_draft = std::exchange(row.remote_draft_id, std::nullopt);
    auto remote_message = std::exchange(row.remote_message_id, std::nullopt);
    ORVEL_TRY_VOID(
        orphan_remote(tx, row, old_account, std::move(*remote_draft), std::move(remote_message)));
  }
  if (row.reply_to_message_id) {
    // Looks for the same mail in the new mailbox by its Message-ID, taking the lowest id if
    // several match. If found, the reply, any quote and the conversation point to that copy;
    // otherwise only the conversation is dropped.
    auto found = [&]()
        -> std::expected<std::optional<std::pair<std::int64_t, std::int64_t>>, store::StoreError> {
      ORVEL_TRY(auto st, conn.prepare_cached(
                             "SELECT t.id, t.conversation_id FROM v_message s JOIN v_message t ON "
                             "t.rfc_message_id = s.rfc_message_id\nWHERE s.id=?1 AND "
                             "s.rfc_message_id IS NOT NULL AND t.account_id=?2 AND t.deleted_at "
                             "IS NULL\nORDER BY t.id LIMIT 1"));
      ORVEL_TRY_VOID(st.bind(1, *row.reply_to_message_id));
      ORVEL_TRY_VOID(st.bind(2, account));
      ORVEL_TRY(bool hit, st.step());
      if (!hit) return std::nullopt;
      return std::pair{st.column_int64(0), st.column_int64(1)};
    }();
    if (!found) return std::unexpected(db::sql(found.error()));
    if (*found) {
      row.reply_to_message_id = (*found)->first;
      if (row.quote_ref_message_id) row.quote_ref_message_id = (*found)->first;
      row.conversation_id = (*found)->second;
    } else {
      row.conversation_id.reset();
    }
  } else {
    row.conversation_id.reset();
  }
  row.account_id = account;
  // An identity belongs to one account, so the old one cannot stay.
  row.identity_id.reset();
  row.pushed_rev = 0;
  row.push_generation += 1;  // a push still running for the old mailbox loses its fence
  row.push_inflight = false;
  // A conflict is replaced as well, since it concerned the copy in the old mailbox.
  if (row.remote_state != RemoteState::kLocalOnly) row.remote_state = RemoteState::kDirty;
  ORVEL_TRY_VOID(sqlx::change(conn, "UPDATE draft SET account_id=?2 WHERE id=?1",
                              row.id.to_string(), account));
  ORVEL_TRY(auto imported, signatures::import_gmail(tx, account));
  (void)imported;
  // The row no longer names the old mailbox or conversation, so both are reported from the values
  // saved above.
  tx.changed_account(old_account);
  if (old_conversation) tx.touch_conversation(*old_conversation);
  return {};
}

// The ids come by value because the caller moves them out of the row. The new row carries no
// content of the draft, only its kind, origin and untouched flag, and its discarded state makes
// apply_patch refuse edits to it.
ApiResult<void> orphan_remote(store::WriteTx& tx, const DraftRow& moved, std::int64_t old_account,
                              std::string remote_draft_id,
                              std::optional<std::string> remote_message_id) {
  DraftRow orphan;
  orphan.id = ids::DraftId::generate();
  orphan.account_id = old_account;
  orphan.kind = moved.kind;
  orphan.origin = moved.origin;
  orphan.untouched_by_user = moved.untouched_by_user;
  orphan.remote_draft_id = std::move(remote_draft_id);
  orphan.remote_message_id = std::move(remote_message_id);
  orphan.state = DraftState::kDiscarded;
  orphan.remote_state = RemoteState::kSynced;
  orphan.remote_orphan = true;
  orphan.local_rev = 1;
  orphan.updated_at = tx.now();
  orphan.created_at = tx.now();
  return insert(tx, orphan, "local");
}

}  // namespace orvel::compose::drafts
