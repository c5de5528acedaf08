/*
 * Lists attachments page by page, newest message first, for one conversation, one contact or one
 * account, and turns a page into JSON. The list function checks that the caller may see the scope,
 * then joins the scope, the account filter, the kind rule and the cursor into one SQL statement.
 * Rows then pass through item_of, which settles the danger verdict and the sender. The kind rule
 * runs in SQL, ahead of the row limit, so filtering by kind does not leave a page short. Its
 * labels have to stay equal to the ones kind_text binds.
 */
#include "orvel/people/files.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "internal.h"
#include "orvel/contract/types/people.h"
#include "orvel/mail/attachment.h"
#include "orvel/people/card.h"
#include "orvel/people/contacts.h"
#include "orvel/store/connection.h"
#include "orvel/store/names.h"
#include "orvel/store/rev.h"
#include "sqlx.h"

namespace orvel::people::files {
namespace {

using contract::types::people::AttachmentKindFilter;
using nlohmann::json;

// The kind rule lower-cases in Unicode. Its types and endings are ASCII, and the only
// character outside ASCII whose lower case is an ASCII letter is U+212A KELVIN SIGN ("k"), so
// the engine's ASCII lower() after that one replacement matches exactly what a Unicode
// lower-casing would, at none of its cost per row.
std::string kind_lower(std::string_view column) {
  return "lower(replace(" + std::string(column) + ", char(8490), 'k'))";
}

// An empty sniffed type counts as missing and gives way to the declared one. The last fallback is
// an empty string, not NULL, so a file with neither type is judged by its name ending alone.
const std::string kMime =
    kind_lower("COALESCE(NULLIF(a.mime_sniffed, ''), NULLIF(a.mime_declared, ''), '')");

// The kind rule as one CASE expression; the first matching kind wins.
std::string kind_case() {
  const std::string& mime = kMime;
  const std::string name = kind_lower("a.filename_safe");
  // Builds one LIKE test per ending, joined with OR: {".zip", ".7z"} gives name LIKE '%.zip' OR
  // name LIKE '%.7z'. The endings go into the SQL unescaped, so they must be plain literals
  // without quotes or wildcards.
  auto ends = [&](std::initializer_list<const char*> exts) {
    std::string out;
    for (const char* e : exts) {
      if (!out.empty()) out += " OR ";
      out += name + " LIKE '%" + e + "'";
    }
    return out;
  };
  // The order of the branches decides mixed cases. A text/plain file named invite.ics is
  // 'calendar', because that ending is tested before the document types, and an image/png named
  // scan.pdf is 'images'. Moving a branch changes which filter such files appear under.
  return "CASE WHEN " + mime + " LIKE 'image/%' THEN 'images' WHEN " + mime +
         " = 'application/pdf' OR " + ends({".pdf"}) + " THEN 'pdf' WHEN " + mime +
         " IN ('text/calendar', 'application/ics') OR " + ends({".ics"}) +
         " THEN 'calendar' WHEN " + mime +
         " IN ('application/zip', 'application/x-zip-compressed', "
         "'application/x-7z-compressed', 'application/x-rar-compressed', 'application/vnd.rar', "
         "'application/gzip', 'application/x-tar') OR " +
         ends({".zip", ".7z", ".rar", ".gz", ".tar"}) + " THEN 'archives' WHEN " + mime +
         " LIKE 'application/vnd.openxmlformats%' OR " + mime +
         " LIKE 'application/vnd.oasis.opendocument%' OR " + mime +
         " IN ('application/msword', 'application/vnd.ms-excel', "
         "'application/vnd.ms-powerpoint', 'application/rtf', 'text/plain', 'text/csv', "
         "'text/markdown') OR " +
         ends({".doc", ".docx", ".xls", ".xlsx", ".ppt", ".pptx", ".odt", ".ods", ".txt", ".csv",
               ".rtf", ".pages", ".numbers", ".key"}) +
         " THEN 'documents' ELSE 'other' END";
}

// The text is bound as ?3 and compared with the result of kind_case, so a label changed in one
// place and not the other makes that filter match nothing.
std::string_view kind_text(AttachmentKindFilter kind) {
  switch (kind) {
    case AttachmentKindFilter::kImages:
      return "images";
    case AttachmentKindFilter::kDocuments:
      return "documents";
    case AttachmentKindFilter::kPdf:
      return "pdf";
    case AttachmentKindFilter::kCalendar:
      return "calendar";
    case AttachmentKindFilter::kArchives:
      return "archives";
    case AttachmentKindFilter::kOther:
      return "other";
  }
  return "other";
}

Result<std::int64_t> revision(const store::Connection& conn) {
  // A failure to read the revision is reported as 0 instead of failing the page.
  auto rev = store::rev::current(conn);
  return rev ? rev->value() : 0;
}

// One listed attachment; the danger shown is judged again unless the stored verdict opens.
Result<Item> item_of(const store::Connection& conn, const store::Statement& st) {
  // Columns are read by position, so the indexes 0 to 13 must follow the order of the SELECT in
  // list.
  Item item;
  item.attachment.attachment_id = st.column_int64(0);
  item.attachment.message_id = st.column_int64(1);
  item.attachment.filename = st.column_text(2);
  item.attachment.mime = st.column_text(3);
  // An unknown or negative size is shown as 0.
  item.attachment.size = st.is_null(4) ? 0 : std::max<std::int64_t>(0, st.column_int64(4));
  const std::string stored = st.column_text(5);
  item.attachment.cached = st.column_int64(6) != 0;
  // The query in list keeps only rows with is_inline = 0, so this is false for the items it
  // returns.
  item.attachment.inline_ = st.column_int64(7) != 0;
  item.thread_id = st.column_int64(8);
  item.subject = st.column_text(9);
  const auto sender = sqlx::opt_int(st, 10);
  const auto from_name = sqlx::opt_text(st, 11);
  item.date = st.column_int64(12);
  item.account_id = st.column_int64(13);
  // These two stored verdicts are taken as they are. Any other text, including an empty one, is
  // judged again below.
  if (stored == "openable" || stored == "in_app") {
    item.attachment.danger = stored;
  } else {
    // A stored verdict may predate the current rule: text and media files it now judges
    // harmless open; everything else stays save-only. The type goes in as stored, not as
    // the kind rule folds it.
    const auto verdict = mail::attachment::classify_danger(item.attachment.filename,
                                                           item.attachment.mime, std::nullopt);
    // Both conditions count: an openable verdict for a file that is neither text nor media still
    // ends as save_only.
    const bool harmless = verdict.danger_class == mail::attachment::DangerClass::kOpenable &&
                          (verdict.kind == mail::attachment::FileKind::kText ||
                           verdict.kind == mail::attachment::FileKind::kMedia);
    item.attachment.danger = harmless ? "openable" : "save_only";
    // The flag needs a stored verdict of exactly "save_only" as well as the new verdict asking for
    // it; any other stored text leaves it unset.
    item.attachment.needs_inspection = stored == "save_only" && verdict.needs_inspection;
  }
  // Without a linked participant there is no address or id to give, only the name the message
  // carried.
  if (sender) {
    auto ref = store::names::address_ref(conn, *sender);
    if (!ref) return std::unexpected(db::sql(ref.error()));
    item.from.address = ref->address;
    // The name on this message wins over the one held for the address, so the list shows the
    // sender as that mail did.
    item.from.name = from_name ? from_name : ref->name;
    item.from.participant_id = contract::ids::ParticipantId(*sender);
  } else {
    item.from.name = from_name;
  }
  return item;
}

}  // namespace

Result<Page> list(const store::Connection& conn, const store::AccountFilter& accounts,
                  const contract::types::people::AttachmentListInput& in) {
  const std::uint32_t page_size = in.page_size();
  std::string scope;
  std::optional<std::int64_t> scope_id;
  if (const auto* thread = std::get_if<contract::types::people::AttachmentScopeThread>(&in.scope)) {
    // An unknown conversation and one in an account the caller may not see give the same error, so
    // the answer does not reveal which it was.
    ORVEL_TRY(auto account, sqlx::one_int(conn, "SELECT account_id FROM v_conversation WHERE id=?1",
                                          thread->thread_id.value()));
    if (!account || !accounts.allows(*account)) {
      return std::unexpected(ApiError(ErrorCode::kNotFound, "conversation not found"));
    }
    scope = "m.conversation_id = ?4";
    scope_id = thread->thread_id.value();
  } else if (const auto* contact =
                 std::get_if<contract::types::people::AttachmentScopeContact>(&in.scope)) {
    // The id is resolved to its root contact first, and both the visibility check and the
    // addresses use that root.
    ORVEL_TRY(auto r, contacts::root(conn, contact->contact_id.value()));
    if (!r) return std::unexpected(ApiError(ErrorCode::kNotFound, "contact not found"));
    ORVEL_TRY(bool visible, card::visible_contact(conn, accounts, *r));
    if (!visible) return std::unexpected(ApiError(ErrorCode::kNotFound, "contact not found"));
    ORVEL_TRY(auto people, detail::contact_participants(conn, *r));
    // A contact without addresses matches no mail. Returning here keeps empty IN lists out of the
    // SQL, and the page still carries the revision.
    if (people.empty()) {
      Page empty;
      ORVEL_TRY(empty.rev, revision(conn));
      return empty;
    }
    const std::string list = comma_list(people);
    // A contact's files are those in mail from any of its addresses, plus those in outgoing mail
    // with one of them as a recipient. The outer brackets keep the OR from escaping the AND
    // conditions added around it.
    scope = "(m.from_participant IN (" + list +
            ") OR (m.is_outgoing = 1 AND EXISTS(SELECT 1 FROM v_message_recipient r WHERE "
            "r.message_id = m.id AND r.participant_id IN (" +
            list + "))))";
  } else {
    const auto& account = std::get<contract::types::people::AttachmentScopeAccount>(in.scope);
    if (!accounts.allows(account.account_id.value())) {
      return std::unexpected(ApiError(ErrorCode::kNotFound, "account not found"));
    }
    scope = "m.account_id = ?4";
    scope_id = account.account_id.value();
  }
  // With no kind asked for, calendar files are left out, so they appear only when the caller
  // filters for them.
  const std::string kind_condition =
      in.kind ? "(" + kind_case() + ") = ?3" : "(" + kind_case() + ") <> 'calendar'";
  // The largest possible pair stands for "before everything", so the first page uses the same SQL
  // as later ones. A cursor that does not parse also starts from the newest.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  std::pair<std::int64_t, std::int64_t> after{kMax, kMax};
  if (in.cursor) {
    if (auto parsed = db::parse_cursor(*in.cursor)) after = *parsed;
  }
  // The attachment id breaks ties between equal send times. If files 7 and 5 both have time 100
  // and a page ends at 7, its cursor is (100, 7) and the next page starts with 5. The ORDER BY and
  // the cursor condition must use the same two keys.
  const std::string sql =
      "SELECT a.id, a.message_id, a.filename_safe, COALESCE(NULLIF(a.mime_sniffed, ''), "
      "NULLIF(a.mime_declared, ''), 'application/octet-stream'), a.size, a.danger, a.blob_id IS "
      "NOT NULL, a.is_inline, m.conversation_id, COALESCE(m.subject, ''), m.from_participant, "
      "m.from_name, m.sent_at, m.account_id FROM v_attachment a JOIN v_message m ON m.id = "
      "a.message_id WHERE m.deleted_at IS NULL AND "
      "a.is_inline = 0 AND " +
      scope + " AND " + accounts.clause("m.account_id") + " AND " + kind_condition +
      " AND (m.sent_at < ?1 OR (m.sent_at = ?1 AND a.id < ?2)) ORDER BY m.sent_at DESC, a.id "
      "DESC LIMIT ?5";
  const std::string kind = in.kind ? std::string(kind_text(*in.kind)) : std::string();
  // All five parameters are bound even when the text leaves out ?3 or ?4; SQLite counts parameters
  // by the highest number, here ?5. The limit is one row over the page size, to learn whether more
  // follows.
  ORVEL_TRY(auto st, sqlx::query(conn, sql, after.first, after.second,
                                 in.kind ? std::optional<std::string>(kind) : std::nullopt,
                                 scope_id, static_cast<std::int64_t>(page_size) + 1));
  Page page;
  bool more = false;
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) break;
    // The extra row only proves that another page exists; it is not added, and the cursor below
    // comes from the last item kept.
    if (page.items.size() == page_size) {
      more = true;
      break;
    }
    ORVEL_TRY(auto item, item_of(conn, st));
    page.items.push_back(std::move(item));
  }
  if (more && !page.items.empty()) {
    page.next_cursor =
        db::cursor(page.items.back().date, page.items.back().attachment.attachment_id);
  }
  ORVEL_TRY(page.rev, revision(conn));
  return page;
}

json to_json(const Page& page) {
  json items = json::array();
  for (const auto& item : page.items) {
    json attachment = {{"attachmentId", item.attachment.attachment_id},
                       {"messageId", item.attachment.message_id},
                       {"filename", item.attachment.filename},
                       {"mime", item.attachment.mime},
                       {"size", item.attachment.size},
                       {"danger", item.attachment.danger},
                       {"cached", item.attachment.cached},
                       {"inline", item.attachment.inline_}};
    // This key is written only when true, unlike the nullable fields, which are always present and
    // hold null.
    if (item.attachment.needs_inspection) attachment["needsInspection"] = true;
    json from = {
        {"name", item.from.name ? json(*item.from.name) : json(nullptr)},
        {"address", item.from.address},
        {"participantId",
         item.from.participant_id ? json(item.from.participant_id->value()) : json(nullptr)}};
    items.push_back({{"attachment", std::move(attachment)},
                     {"threadId", item.thread_id},
                     {"subject", item.subject},
                     {"from", std::move(from)},
                     {"date", item.date},
                     {"accountId", item.account_id}});
  }
  return {{"items", std::move(items)},
          {"nextCursor", page.next_cursor ? json(*page.next_cursor) : json(nullptr)},
          {"rev", page.rev}};
}

}  // namespace orvel::people::files
