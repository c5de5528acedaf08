// Gmail signatures: the identities' HTML signatures imported as Gmail rows, and an edit of
// a Gmail row saved after its HTML was written back to Gmail.
#include "orvel/base/expected.h"
#include "orvel/base/unicode_space.h"
#include "orvel/compose/drafts.h"
#include "orvel/compose/signatures.h"
#include "orvel/html/docv1.h"
#include "orvel/html/outgoing.h"
#include "orvel/store/write_tx.h"
#include "orvel/sync/identity_rows.h"
#include "signatures_internal.h"
#include "sqlx.h"

namespace orvel::compose::signatures {

namespace {

struct IdentitySignature {
  std::int64_t id = 0;
  std::string address;
  std::optional<std::string> html;
};

// doc_json stays raw text because gmail_plan compares it with newly written JSON and never needs
// the parsed document.
struct GmailRow {
  std::int64_t id = 0;
  std::string doc_json;
  std::optional<std::int64_t> account_id;
};

ApiResult<std::vector<IdentitySignature>> identity_rows(const store::Connection& conn,
                                                        std::int64_t account) {
  auto rows = [&]() -> std::expected<std::vector<IdentitySignature>, store::StoreError> {
    ORVEL_TRY(auto st, conn.prepare_cached("SELECT id, address, remote_signature_html FROM "
                                           "v_identity WHERE account_id=?1 ORDER BY id"));
    ORVEL_TRY_VOID(st.bind(1, account));
    std::vector<IdentitySignature> out;
    for (;;) {
      ORVEL_TRY(bool more, st.step());
      if (!more) break;
      IdentitySignature row{st.column_int64(0), st.column_text(1), std::nullopt};
      // NULL stays apart from an empty string here, though converted gives none for both.
      if (!st.is_null(2)) row.html = st.column_text(2);
      out.push_back(std::move(row));
    }
    return out;
  }();
  if (!rows) return std::unexpected(db::sql(rows.error()));
  return std::move(*rows);
}

ApiResult<std::optional<GmailRow>> gmail_row(const store::Connection& conn, std::int64_t identity) {
  auto row = [&]() -> std::expected<std::optional<GmailRow>, store::StoreError> {
    ORVEL_TRY(auto st, conn.prepare_cached("SELECT id, doc_json, account_id FROM signature WHERE "
                                           "identity_id=?1 AND source='gmail'"));
    ORVEL_TRY_VOID(st.bind(1, identity));
    ORVEL_TRY(bool found, st.step());
    if (!found) return std::nullopt;
    GmailRow out{st.column_int64(0), st.column_text(1), std::nullopt};
    if (!st.is_null(2)) out.account_id = st.column_int64(2);
    return out;
  }();
  if (!row) return std::unexpected(db::sql(row.error()));
  return std::move(*row);
}

// The identity's HTML as a signature document; none when it shows no text.
std::optional<DocV1> converted(const std::optional<std::string>& html) {
  if (!html) return std::nullopt;
  // The HTML is cleaned before it is parsed, and links are added last, on the finished document.
  // The result is what gmail_plan writes out and compares, so a change in any of these steps can
  // make unchanged Gmail signatures look stale.
  DocV1 doc = autolink(html::docv1::from_html(html::outgoing::sanitize_or_text(*html)));
  // Markup whose plain text is only white space counts as no signature, which makes gmail_plan
  // delete the row imported earlier.
  if (base::trim_unicode_space(drafts::plain_text(doc)).empty()) return std::nullopt;
  return doc;
}

ApiResult<void> apply(store::WriteTx& tx, std::int64_t account, const GmailStep& step) {
  const auto& conn = tx.conn();
  if (const auto* insert = std::get_if<step::Insert>(&step)) {
    return sqlx::run(conn,
                     "INSERT INTO signature(account_id, identity_id, name, doc_json, source, "
                     "updated_at)\n  VALUES(?1,?2,?3,?4,'gmail',?5)",
                     account, insert->identity_id, insert->name, insert->doc_json, tx.now());
  }
  if (const auto* update = std::get_if<step::Update>(&step)) {
    // The name and the default flag are left alone, so a row the user renamed or made the default
    // keeps both through later imports.
    return sqlx::run(conn,
                     "UPDATE signature SET doc_json=?2, account_id=?3, updated_at=?4 WHERE id=?1",
                     update->signature_id, update->doc_json, account, tx.now());
  }
  // Insert and Update have returned above, so only Delete can be held here; a new kind of step
  // needs its own branch before this line.
  const auto& removal = std::get<step::Delete>(step);
  return sqlx::run(conn, "DELETE FROM signature WHERE id=?1", removal.signature_id);
}

}  // namespace

ApiResult<std::string> gmail_html(const DocV1& doc) {
  std::string out;
  // The callback answers none for every message id, so the writer gets no value for any message
  // the document refers to.
  html::docv1::write_blocks_as_divs(
      autolink(doc).content, [](contract::ids::MessageId) { return std::optional<std::string>(); },
      out);
  auto clean = html::outgoing::sanitize(out);
  // HTML the cleaner could not read is neither sent as written (unchecked markup) nor cut
  // down to its words (the user's formatting lost in Gmail): the save is refused instead.
  if (!clean)
    return std::unexpected(
        drafts::invalid("the signature cannot be read as HTML", "body", "body_unreadable"));
  return std::move(*clean);
}

// Compares each identity's HTML with its stored row and lists the steps that would make them
// agree, without writing anything. This lets gmail_stale ask the question on a plain connection
// and import_gmail carry out the same answer.
ApiResult<GmailPlan> gmail_plan(const store::Connection& conn, std::int64_t account) {
  ORVEL_TRY(auto identities, identity_rows(conn, account));
  GmailPlan plan;
  for (const auto& identity : identities) {
    auto doc = converted(identity.html);
    ORVEL_TRY(auto row, gmail_row(conn, identity.id));
    if (!doc) {
      // With neither a signature nor a row there is nothing to do, and the identity is not counted
      // in either case.
      if (row) plan.steps.emplace_back(step::Delete{row->id});
      continue;
    }
    ORVEL_TRY(auto text, contract::docv1::doc_text(*doc));
    if (text.size() > kMaxDocBytes) {
      // One oversized signature fails the whole plan, so import_gmail returns before it has
      // applied a step for any identity.
      return std::unexpected(ApiError(ErrorCode::kValidationFailed, "signature too large"));
    }
    if (!row) {
      plan.steps.emplace_back(step::Insert{identity.id, "Gmail \u00b7 " + identity.address, text});
    } else if (row->doc_json != text || row->account_id != account) {
      plan.steps.emplace_back(step::Update{row->id, text});
    }
    // This counts identities that have a signature, not steps. With one new, one unchanged and one
    // blank without a row, count is 2 while steps holds a single Insert.
    ++plan.count;
  }
  return plan;
}

ApiResult<bool> gmail_stale(const store::Connection& conn, std::int64_t account) {
  ORVEL_TRY(auto plan, gmail_plan(conn, account));
  return !plan.steps.empty();
}

ApiResult<std::size_t> import_gmail(store::WriteTx& tx, std::int64_t account) {
  // The plan is made on the transaction's own connection, so the rows it compared are the ones the
  // steps then change.
  ORVEL_TRY(auto plan, gmail_plan(tx.conn(), account));
  for (const auto& step : plan.steps) ORVEL_TRY_VOID(apply(tx, account, step));
  // An import that finds everything equal records no change, yet still returns the number of
  // signatures.
  if (!plan.steps.empty()) detail::record_change(tx, account);
  return plan.count;
}

ApiResult<std::optional<GmailTarget>> gmail_target(const store::Connection& conn, std::int64_t id,
                                                   const store::AccountFilter& visible) {
  auto row = [&]() -> std::expected<std::optional<GmailTarget>, store::StoreError> {
    // The inner joins need both an identity and an account, so a Gmail row whose account_id is
    // NULL, or whose identity is gone from v_identity, gives none.
    ORVEL_TRY(auto st,
              conn.prepare_cached(
                  "SELECT s.account_id, s.identity_id, i.address, a.can_write FROM "
                  "signature s JOIN v_identity i ON i.id = s.identity_id JOIN v_account a ON "
                  "a.id = s.account_id WHERE s.id=?1 AND s.source='gmail'"));
    ORVEL_TRY_VOID(st.bind(1, id));
    ORVEL_TRY(bool found, st.step());
    if (!found) return std::nullopt;
    return GmailTarget{st.column_text(2), st.column_int64(0), st.column_int64(1),
                       st.column_int64(3) != 0};
  }();
  if (!row) return std::unexpected(db::sql(row.error()));
  // A row of an account outside the filter gets the same answer as an id that does not exist.
  if (!*row || !visible.allows((*row)->account_id)) return std::nullopt;
  return std::move(*row);
}

ApiResult<SignatureRow> save_gmail(store::WriteTx& tx, std::int64_t id, const GmailTarget& target,
                                   const SignatureUpsertInput& input,
                                   const std::optional<std::string>& pushed_html) {
  const auto& conn = tx.conn();
  // Name and body are checked before the first write, so bad input returns with nothing changed.
  ORVEL_TRY(auto name, detail::checked_name(input.name));
  ORVEL_TRY(auto doc, detail::checked_doc(input.body));
  ORVEL_TRY_VOID(
      sqlx::change(conn,
                   "UPDATE signature SET name=?2, doc_json=?3, updated_at=?4 WHERE id=?1 "
                   "AND source='gmail'",
                   id, name, doc, tx.now()));
  // Keeps the identity's HTML in step with the edit. Otherwise the next gmail_plan would convert
  // the earlier HTML, find it different from doc_json and overwrite what was just saved. Without
  // pushed HTML the stored value stays as it is.
  if (pushed_html) {
    ORVEL_TRY_VOID_MAP(
        sync::identity_rows::set_remote_signature(conn, target.identity_id, *pushed_html), db::sql);
  }
  // The account and identity come from the target, not from the input, so the default is cleared
  // among the rows of the same identity.
  ORVEL_TRY_VOID(
      detail::apply_default(conn, id, input.is_default, target.account_id, target.identity_id));
  detail::record_change(tx, target.account_id);
  return detail::read_back(conn, id);
}

}  // namespace orvel::compose::signatures
