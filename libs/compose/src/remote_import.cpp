// The incoming half of the drafts mirror: a provider draft's raw message read back into
// draft content, imported or adopted by its header, and applied to the mapped local draft
// as an edit, a deletion, a conflict copy or a draft of its own split off a sent one.
#include <algorithm>

#include "orvel/base/ascii.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/compose/drafts.h"
#include "orvel/compose/leases.h"
#include "orvel/compose/prefill.h"
#include "orvel/compose/remote.h"
#include "orvel/compose/service.h"
#include "orvel/compose/signatures.h"
#include "orvel/html/docv1.h"
#include "orvel/html/outgoing.h"
#include "orvel/mail/attachment.h"
#include "orvel/mail/build.h"
#include "orvel/mail/mime.h"
#include "orvel/store/blob.h"
#include "orvel/store/db.h"
#include "orvel/store/write_tx.h"
#include "sqlx.h"

namespace orvel::compose::remote {
namespace {

namespace node = contract::docv1::node;
using contract::docv1::DocContent;
using contract::docv1::DocNode;

// Inclusive ceiling for one attachment part: a part of exactly 26,214,400 bytes is imported, one
// byte more is counted in not_imported.
constexpr std::uint64_t kMaxPartBytes = 26'214'400;
// Used in two ways by prepare_remote: as the starting budget for staging when a Db is given, and
// as the ceiling for a single part when there is none.
constexpr std::uint64_t kInMemoryBudget = 4'194'304;

bool import_editable(DraftState state) {
  return state == DraftState::kEditing || state == DraftState::kAiProposed;
}

// Display names keep no control character but TAB (C0, DEL and C1, the line separators).
bool clean_name(std::string_view name) {
  for (const char32_t cp : base::lossy_code_points(name)) {
    if ((cp < 0x20 && cp != U'\t') || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
      return false;
    }
  }
  return true;
}

// An address that fails validation drops the whole recipient, while a display name with control
// characters drops only the name and keeps the address.
std::vector<AddressInput> recipients_of(const std::vector<mail::Mailbox>& list) {
  std::vector<AddressInput> out;
  for (const auto& mailbox : list) {
    if (!mail::build::validate_address(mailbox.address)) continue;
    std::optional<std::string> name;
    if (mailbox.name && clean_name(*mailbox.name)) name = mailbox.name;
    out.push_back(AddressInput{std::move(name), mailbox.address});
  }
  return out;
}

// Every line of a plain body becomes a paragraph; a final line feed adds none. Only the
// carriage return of a CR LF goes: one that ends the body is the sender's text.
DocV1 doc_of_text(std::string_view text) {
  // The body "a\r\n\r\nb\n" gives three paragraphs: "a", an empty one, and "b". After "b" start
  // equals the size, so the loop ends without a fourth. An empty body gives a document with no
  // paragraphs.
  DocV1 doc;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    auto line = text.substr(start, last ? std::string_view::npos : end - start);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    node::Paragraph paragraph;
    if (!line.empty()) paragraph.content.emplace_back(node::Text{std::string(line), {}});
    doc.content.emplace_back(std::move(paragraph));
    if (last) break;
    start = end + 1;
  }
  return doc;
}

// The header's value from the raw header block; folded continuations are not joined.
std::optional<std::string> draft_header_of(std::string_view raw) {
  // The CR LF blank line is looked for first and the bare LF one only if it is absent. Without a
  // blank line there is no known end of the headers, so nothing is returned and body text is never
  // taken for a header.
  auto end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos) end = raw.find("\n\n");
  if (end == std::string_view::npos) return std::nullopt;
  const std::string block = base::lossy_utf8(raw.substr(0, end));
  // Both sides are lowercased, so the header name matches in any letter case. The colon is part of
  // the prefix, which keeps a longer header name that merely starts the same from matching. The
  // first match wins.
  const std::string prefix = base::ascii_lower(kDraftHeader) + ":";
  std::string_view rest = block;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    auto line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() >= prefix.size() &&
        base::ascii_lower(line.substr(0, prefix.size())) == prefix) {
      return std::string(base::trim_unicode_space(line.substr(prefix.size())));
    }
  }
  return std::nullopt;
}

// Uses the message's own date only if it lies in the range from 1 to now. With now at 1000, a date
// of 900 is kept, while 1200, 0 or a missing date gives 1000, so a draft is never stamped in the
// future.
std::int64_t stamp(const PreparedRemote& remote, std::int64_t now) {
  if (remote.date && *remote.date > 0 && *remote.date <= now) return *remote.date;
  return now;
}

// Matches the From address against the account's identities without regard to ASCII case. No From
// and no match both give an empty result, not an error, and the callers choose their own fallback.
ApiResult<std::optional<std::int64_t>> identity_for_from(const store::Connection& conn,
                                                         std::int64_t account,
                                                         const std::optional<std::string>& from) {
  if (!from) return std::optional<std::int64_t>{};
  ORVEL_TRY(auto identities, prefill::identities(conn, account));
  for (const auto& identity : identities) {
    if (base::ascii_iequals(identity.address, *from)) return std::optional(identity.id);
  }
  return std::optional<std::int64_t>{};
}

// Replaces subject, recipients and body only. Attachments, identity, revisions and mirror state
// are left to the caller, and the row is not saved.
void apply_content(DraftRow& row, const PreparedRemote& remote) {
  row.subject = remote.subject;
  row.to = remote.to;
  row.cc = remote.cc;
  row.bcc = remote.bcc;
  row.doc = remote.body;
}

ApiResult<void> add_prepared(store::WriteTx& tx, DraftRow& row, const PreparedRemote& remote) {
  for (const auto& staged : remote.attachments) {
    ORVEL_TRY(auto entry, attachments::add_loaded(tx, row, staged));
    (void)entry;
  }
  return {};
}

// Looks only at text nodes directly in this content, each on its own: text nested in another node
// is not tested, nor is a phrase split over two nodes.
bool text_in(const DocContent& content, bool (*test)(std::string_view)) {
  for (const auto& n : content) {
    if (const auto* t = std::get_if<node::Text>(&n)) {
      if (test(t->text)) return true;
    }
  }
  return false;
}

bool empty_paragraph(const DocNode& n) {
  const auto* p = std::get_if<node::Paragraph>(&n);
  return p != nullptr && p->content.empty();
}

// Where a signature goes: above the quoted or forwarded part, else at the end.
std::size_t quote_start(const DocV1& doc) {
  const auto& nodes = doc.content;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (std::holds_alternative<node::Quote>(nodes[i])) return i;
    if (const auto* p = std::get_if<node::Paragraph>(&nodes[i])) {
      if (text_in(p->content, [](std::string_view t) {
            return t.ends_with("wrote:") || t.starts_with("---------- Forwarded");
          })) {
        return i;
      }
    }
    // A plain blockquote counts only if nothing but empty paragraphs follows it. One with text
    // after it is part of what the writer is saying, and a signature above it would split the
    // message.
    if (std::holds_alternative<node::Blockquote>(nodes[i]) &&
        std::all_of(nodes.begin() + static_cast<std::ptrdiff_t>(i) + 1, nodes.end(),
                    empty_paragraph)) {
      return i;
    }
  }
  return nodes.size();
}

// The account's default signature for a draft written in another client.
ApiResult<bool> insert_default_signature(store::WriteTx& tx, DraftRow& row) {
  // False means the row was left as it was: the signature was cleared, one is already present, or
  // none applies. On true the row is changed in memory only, and the caller must write it.
  if (row.signature_cleared) return false;
  // Runs before the presence check and the choice, so that both work on the signatures this import
  // leaves in the store. Its result is not used, but a failure ends the whole step.
  ORVEL_TRY(auto imported, signatures::import_gmail(tx, row.account_id));
  (void)imported;
  const auto& conn = tx.conn();
  ORVEL_TRY(bool shown, signatures::present(conn, row.doc, row.account_id));
  if (shown) return false;
  ORVEL_TRY(auto chosen, signatures::choose(conn, row.account_id, row.identity_id));
  if (!chosen) return false;
  ORVEL_TRY(auto from, prefill::from_address(conn, row.account_id, row.identity_id));
  row.signature_id = chosen->id;
  node::Signature made{{ids::SignatureId(chosen->id), std::move(from), false},
                       std::move(chosen->doc.content)};
  // The position is taken before the insertion moves the nodes behind it; if no quote is found it
  // equals the size, which appends.
  const auto at = quote_start(row.doc);
  row.doc.content.insert(row.doc.content.begin() + static_cast<std::ptrdiff_t>(at),
                         DocNode(std::move(made)));
  return true;
}

}  // namespace

// Gives up the blobs of the stored attachments and empties the list. Pending entries are dropped
// without a release. The row is not saved here, so each caller saves it in the same transaction;
// otherwise the stored row would still list blobs already released.
ApiResult<void> release_attachments(store::WriteTx& tx, DraftRow& row) {
  for (const auto& entry : row.attachments) {
    if (entry.pending()) continue;
    ORVEL_TRY_VOID_MAP(store::blob::release(tx, entry.blob_id), db::sql);
  }
  row.attachments.clear();
  return {};
}

// Turns the raw message into content and attachment parts without touching the store. The first
// HTML body wins over the first text body, and with neither the body stays empty. Only a parse
// failure is an error; unusable addresses and parts are left out.
ApiResult<ParsedRemote> parse_remote(std::string_view raw) {
  const mail::mime::MimeLimits limits{};
  auto parsed = mail::mime::parse(raw, limits);
  if (!parsed) {
    return std::unexpected(
        ApiError(ErrorCode::kValidationFailed, std::string(mail::message(parsed.error()))));
  }
  ParsedRemote out;
  auto& content = out.content;
  const auto& headers = parsed->headers;
  if (!parsed->body.htmls.empty()) {
    content.body =
        html::docv1::from_html(html::outgoing::sanitize_or_text(parsed->body.htmls.front()));
  } else if (!parsed->body.texts.empty()) {
    content.body = doc_of_text(parsed->body.texts.front());
  }
  content.draft_header = draft_header_of(raw);
  for (const auto& part : parsed->body.attachments) {
    // Inline parts are passed over without being counted in not_imported.
    if (part.is_inline) continue;
    std::optional<std::string> bytes;
    // The size is checked twice: the parser's figure first, to avoid extracting a part that is too
    // large, then the length of the bytes actually extracted. A part that cannot be extracted is
    // counted like an oversized one.
    if (part.size <= kMaxPartBytes) bytes = mail::mime::part_bytes(raw, part.part, limits);
    if (!bytes || bytes->size() > kMaxPartBytes) {
      content.not_imported += 1;
      continue;
    }
    auto name = mail::attachment::sanitize_filename(part.filename.value_or(""), part.content_type);
    out.parts.push_back(
        attachments::LoadedFile::make(std::move(name), part.content_type,
                                      std::vector<std::uint8_t>(bytes->begin(), bytes->end())));
  }
  content.subject = std::string(base::trim_unicode_space(headers.subject.value_or("")));
  content.to = recipients_of(headers.to);
  content.cc = recipients_of(headers.cc);
  content.bcc = recipients_of(headers.bcc);
  if (!headers.in_reply_to.empty()) content.in_reply_to = headers.in_reply_to.front();
  // An invalid From address is left unset, so identity_for_from finds no identity for it.
  if (!headers.from.empty() && mail::build::validate_address(headers.from.front().address)) {
    content.from = headers.from.front().address;
  }
  content.date = headers.date_ms;
  content.rfc_message_id = headers.message_id;
  return out;
}

// Builds everything the write steps need. With a Db, parts are staged through it; with a null one
// they stay in memory, and parts above kInMemoryBudget are skipped and counted. A draft without a
// raw message yields just its ids and empty content.
ApiResult<PreparedRemote> prepare_remote(const store::Db* db,
                                         const kernel::provider::RemoteDraft& draft) {
  PreparedRemote out;
  if (draft.raw && !draft.raw->empty()) {
    ORVEL_TRY(auto parsed, parse_remote(*draft.raw));
    // This assignment replaces all of out, which is why the provider ids are filled in at the end.
    // Only the content is moved away, so parsed.parts can still be read in the loop.
    out = std::move(parsed.content);
    std::uint64_t budget = kInMemoryBudget;
    for (auto& part : parsed.parts) {
      if (db != nullptr) {
        ORVEL_TRY(auto staged, attachments::stage(*db, std::move(part), budget));
        out.attachments.push_back(std::move(staged));
      } else if (part.bytes.size() > kInMemoryBudget) {
        // A settlement runs on the writer: a large part is not written from there.
        out.not_imported += 1;
      } else {
        out.attachments.emplace_back(std::move(part));
      }
    }
  }
  if (out.not_imported > 0) {
    log::warn("orvel_compose::remote", "remote draft: attachment parts not imported",
              {{"count", static_cast<std::int64_t>(out.not_imported)}});
  }
  out.remote_draft_id = draft.id;
  out.remote_message_id = draft.message_id;
  out.thread_id = draft.thread_id;
  return out;
}

// Returns the id of a newly made draft, or nothing if the account is gone or being removed, or if
// the header names a draft that is already here.
ApiResult<std::optional<ids::DraftId>> import_remote(store::WriteTx& tx, std::int64_t account,
                                                     const PreparedRemote& remote, bool adopt) {
  const auto& conn = tx.conn();
  const std::optional<ids::DraftId> none;
  ORVEL_TRY(
      bool live,
      sqlx::exists(conn, "SELECT 1 FROM v_account WHERE id=?1 AND status<>'removing'", account));
  if (!live) return none;
  if (adopt && remote.draft_header) {
    if (auto uuid = contract::Uuid::parse(*remote.draft_header)) {
      ORVEL_TRY(auto named, drafts::load(conn, ids::DraftId(*uuid)));
      // A header naming a draft of this account never makes a second one. An unmapped draft is
      // linked to the provider copy, a mapped one keeps its link, and both end without an import.
      // A header that is no UUID, or names an unknown draft or another account's, falls through to
      // a fresh import.
      if (named && named->account_id == account) {
        if (!named->remote_draft_id) {
          named->remote_draft_id = remote.remote_draft_id;
          named->remote_message_id = remote.remote_message_id;
          ORVEL_TRY_VOID(drafts::save(tx, *named));
        }
        return none;
      }
    }
  }
  DraftRow row;
  row.id = ids::DraftId::generate();
  row.account_id = account;
  if (remote.thread_id) {
    ORVEL_TRY(
        row.conversation_id,
        sqlx::one_int(conn, "SELECT id FROM v_conversation WHERE account_id=?1 AND remote_id=?2",
                      account, *remote.thread_id));
  }
  if (remote.in_reply_to) {
    // Stored message ids may or may not have angle brackets, so both forms are looked up: "<a@b>"
    // is searched as "a@b" and as "<a@b>".
    const std::string bare = db::strip_brackets(*remote.in_reply_to);
    ORVEL_TRY(
        row.reply_to_message_id,
        sqlx::one_int(conn,
                      "SELECT id FROM v_message WHERE account_id=?1 AND rfc_message_id IN (?2, "
                      "?3) AND deleted_at IS NULL LIMIT 1",
                      account, bare, "<" + bare + ">"));
  }
  row.kind = row.reply_to_message_id ? ReplyMode::kReply : ReplyMode::kNew;
  row.origin = Origin::kUser;
  row.state = DraftState::kEditing;
  apply_content(row, remote);
  ORVEL_TRY_VOID(add_prepared(tx, row, remote));
  ORVEL_TRY(row.identity_id, identity_for_from(conn, account, remote.from));
  const auto now = tx.now();
  row.created_at = now;
  // Content and identity must be set by now, because the signature is chosen by identity and
  // placed by looking at the body. A draft carrying the header gets no signature added; if it
  // shows none, that is recorded as cleared, which also keeps sign_on_open from adding one later.
  if (!remote.draft_header) {
    ORVEL_TRY(bool signed_now, insert_default_signature(tx, row));
    (void)signed_now;
  } else {
    ORVEL_TRY(bool shown, signatures::present(conn, row.doc, account));
    row.signature_cleared = !shown;
  }
  row.remote_draft_id = remote.remote_draft_id;
  row.remote_message_id = remote.remote_message_id;
  row.remote_state = RemoteState::kSynced;
  // Equal revisions mean nothing is waiting to be pushed, so a later provider edit can be applied
  // directly.
  row.local_rev = 1;
  row.pushed_rev = 1;
  row.untouched_by_user = false;
  row.updated_at = stamp(remote, now);
  ORVEL_TRY_VOID(drafts::insert(tx, row, "remote"));
  return std::optional(row.id);
}

// Keeps the provider's version beside the local draft. An existing conflict copy is refreshed
// instead of adding another. The local draft's content is not touched; only its mirror state,
// check flag and time change.
ApiResult<ids::DraftId> import_conflict(store::WriteTx& tx, DraftRow& row,
                                        const PreparedRemote& remote) {
  const auto& conn = tx.conn();
  const auto now = tx.now();
  ORVEL_TRY(auto identity, identity_for_from(conn, row.account_id, remote.from));
  // Without a matching From address the copy takes the local draft's identity.
  if (!identity) identity = row.identity_id;
  ORVEL_TRY(auto existing, Compose::conflict_copy(tx, row.id));
  ids::DraftId copy_id;
  if (!existing) {
    DraftRow copy;
    copy.id = ids::DraftId::generate();
    copy.account_id = row.account_id;
    copy.kind = row.kind;
    copy.conversation_id = row.conversation_id;
    copy.reply_to_message_id = row.reply_to_message_id;
    copy.identity_id = identity;
    copy.origin = Origin::kUser;
    apply_content(copy, remote);
    ORVEL_TRY_VOID(add_prepared(tx, copy, remote));
    copy.state = DraftState::kConflictCopy;
    copy.remote_state = RemoteState::kSynced;
    copy.conflict_copy_of = row.id;
    copy.remote_draft_id = remote.remote_draft_id;
    copy.remote_message_id = remote.remote_message_id;
    copy.untouched_by_user = row.untouched_by_user;
    copy.local_rev = 1;
    copy.pushed_rev = 0;
    copy.created_at = now;
    copy.updated_at = now;
    ORVEL_TRY_VOID(drafts::insert(tx, copy, "remote"));
    copy_id = copy.id;
  } else {
    DraftRow& copy = *existing;
    // The old blobs must be released while the copy still lists them, before the provider's
    // attachments are added.
    ORVEL_TRY_VOID(release_attachments(tx, copy));
    apply_content(copy, remote);
    ORVEL_TRY_VOID(add_prepared(tx, copy, remote));
    copy.identity_id = identity;
    copy.remote_draft_id = remote.remote_draft_id;
    copy.remote_message_id = remote.remote_message_id;
    copy.local_rev += 1;
    copy.pushed_rev = copy.local_rev;
    copy.updated_at = now;
    ORVEL_TRY_VOID(drafts::write_revision(tx, copy, "remote"));
    ORVEL_TRY_VOID(drafts::save(tx, copy));
    copy_id = copy.id;
  }
  // While the row is in this state pushable refuses it, and apply_remote_edit sends further
  // provider edits back here, to the copy.
  row.remote_state = RemoteState::kConflict;
  row.remote_check = false;
  row.updated_at = now;
  ORVEL_TRY_VOID(drafts::save(tx, row));
  return copy_id;
}

ApiResult<void> apply_remote_edit(store::WriteTx& tx, DraftRow& row, const PreparedRemote& remote) {
  const auto& conn = tx.conn();
  const auto now = tx.now();
  ORVEL_TRY(auto lease, leases::holder(conn, row.id));
  // A lease that ends exactly now no longer counts as held.
  const bool held = lease && lease->lease_until > now;
  if (held || row.local_rev != row.pushed_rev || row.remote_state == RemoteState::kConflict) {
    // An open editor or unpushed work is never overwritten: the provider's version waits
    // in a conflict copy.
    ORVEL_TRY(auto copy, import_conflict(tx, row, remote));
    (void)copy;
    return {};
  }
  // From here the local draft has nothing of its own to lose, so its content and attachments are
  // replaced in place.
  ORVEL_TRY_VOID(release_attachments(tx, row));
  apply_content(row, remote);
  ORVEL_TRY_VOID(add_prepared(tx, row, remote));
  ORVEL_TRY(auto identity, identity_for_from(conn, row.account_id, remote.from));
  if (identity) row.identity_id = identity;
  // Both counters move together: a draft at 4 and 4 goes to 5 and 5. Raising only local_rev would
  // make the provider's own edit look like unpushed work.
  row.local_rev += 1;
  row.pushed_rev = row.local_rev;
  row.remote_message_id = remote.remote_message_id;
  row.remote_state = RemoteState::kSynced;
  row.remote_check = false;
  row.updated_at = stamp(remote, now);
  // An edit made at the provider counts as the user's, so a proposal becomes an ordinary draft and
  // is no longer held to the AI sync setting in may_sync.
  if (row.state == DraftState::kAiProposed) {
    row.state = DraftState::kEditing;
    row.untouched_by_user = false;
  }
  ORVEL_TRY_VOID(drafts::write_revision(tx, row, "remote"));
  return drafts::save(tx, row);
}

// The mapping is dropped whatever the state. With local revision 5 and pushed 4 the draft stays;
// with 5 and 5 an editable draft or conflict copy is discarded. Locked, sent and already discarded
// drafts with nothing unpushed only lose the mapping.
ApiResult<void> apply_remote_delete(store::WriteTx& tx, DraftRow& row) {
  row.remote_draft_id.reset();
  row.remote_message_id.reset();
  row.remote_check = false;
  row.updated_at = tx.now();
  if (row.pushed_rev < row.local_rev || row.remote_state == RemoteState::kConflict) {
    // Work the provider never had stays here, unmirrored.
    row.remote_state = RemoteState::kLocalOnly;
    row.pushed_rev = 0;
  } else if (import_editable(row.state) || row.state == DraftState::kConflictCopy) {
    row.state = DraftState::kDiscarded;
    row.pushed_rev = 0;
    ORVEL_TRY_VOID(release_attachments(tx, row));
  }
  return drafts::save(tx, row);
}

ApiResult<std::optional<ids::DraftId>> split_off_remote(store::WriteTx& tx, DraftRow& row,
                                                        const PreparedRemote& remote) {
  // The imported draft takes over this provider id, so the old row lets go of it and is saved
  // first.
  row.remote_draft_id.reset();
  row.remote_message_id.reset();
  row.remote_orphan = false;
  row.pushed_rev = 0;
  if (import_editable(row.state) || row.state == DraftState::kConflictCopy) {
    // The mapping is already cleared here, so may_sync answers from the settings and not from the
    // old link. With syncing allowed the draft is marked dirty, to be pushed as a new provider
    // draft.
    row.remote_state = may_sync(tx.conn(), row) ? RemoteState::kDirty : RemoteState::kLocalOnly;
  }
  ORVEL_TRY_VOID(drafts::save(tx, row));
  // The header would name the draft just split off: no adoption.
  return import_remote(tx, row.account_id, remote, false);
}

// Adds the default signature when a provider draft is opened, and returns true only if the draft
// was changed and saved. A missing draft or one that does not qualify gives false, not an error.
ApiResult<bool> sign_on_open(store::WriteTx& tx, const ids::DraftId& id) {
  const auto& conn = tx.conn();
  ORVEL_TRY(auto loaded, drafts::load(conn, id));
  if (!loaded) return false;
  DraftRow row = std::move(*loaded);
  if (!row.remote_draft_id || row.state != DraftState::kEditing || row.origin != Origin::kUser ||
      row.remote_state != RemoteState::kSynced || row.push_inflight ||
      row.local_rev != row.pushed_rev) {
    return false;
  }
  // Only a draft both made and last changed by the provider: a local revision means the
  // user (or this step) already had it open.
  for (const std::uint32_t rev : {1U, row.local_rev}) {
    // Checks the first and the current revision; at local_rev 1 both passes read the same row. A
    // missing revision counts as not made by the provider.
    ORVEL_TRY_MAP(auto st,
                  conn.prepare_cached("SELECT source FROM draft_revision WHERE draft_id=?1 AND "
                                      "rev=?2"),
                  db::sql);
    ORVEL_TRY_VOID_MAP(sqlx::bind_all(st, row.id.to_string(), static_cast<std::int64_t>(rev)),
                       db::sql);
    ORVEL_TRY_MAP(bool found, st.step(), db::sql);
    if (!found || st.column_text(0) != "remote") return false;
  }
  ORVEL_TRY(bool added, insert_default_signature(tx, row));
  if (!added) return false;
  // A local change the provider copy does not need.
  row.local_rev += 1;
  row.pushed_rev = row.local_rev;
  // The source "local" makes this a one-time step: after going from revision 1 to 2, the next call
  // finds revision 2 not marked "remote" and stops.
  ORVEL_TRY_VOID(drafts::write_revision(tx, row, "local"));
  ORVEL_TRY_VOID(drafts::save(tx, row));
  return true;
}

}  // namespace orvel::compose::remote
