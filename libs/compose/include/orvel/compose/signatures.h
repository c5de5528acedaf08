// Signatures: named documents in the signature table, local or copied from Gmail, global or
// of one mailbox (usually through one sending identity). Reading, saving and deleting them
// with one default per (account, identity), choosing the one a new draft starts with,
// telling whether a body already carries one, normalising their links, and keeping the
// Gmail rows in step with the identities' Gmail signatures.
//
//   auto chosen = signatures::choose(conn, account, identity);   // optional (id, document)
//   auto row = signatures::upsert(tx, input, call.accounts);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orvel/compose/db.h"
#include "orvel/compose/records.h"
#include "orvel/store/account_filter.h"

namespace orvel::store {
class Connection;
class Statement;
class WriteTx;
}  // namespace orvel::store

namespace orvel::compose::signatures {

using contract::types::compose::SignatureUpsertInput;

inline constexpr std::size_t kMaxNameChars = 120;
inline constexpr std::size_t kMaxDocBytes = 65'536;

struct SignatureRow {
  std::int64_t id = 0;
  std::optional<std::int64_t> account_id;
  std::optional<std::int64_t> identity_id;
  std::string name;
  DocV1 doc;  // links made clickable
  bool is_gmail = false;
  bool is_default = false;
  std::optional<std::int64_t> last_used_at;
  // One row of a select of the signature columns, in their order; a document that does not
  // read is empty.
  static SignatureRow from_row(const store::Statement& st);
  friend bool operator==(const SignatureRow&, const SignatureRow&) = default;
};

// The answer record of a row, with the outcome of a provider write when there was one.
[[nodiscard]] Signature to_signature(const SignatureRow& row,
                                     std::optional<GmailWrite> write = std::nullopt);

// ---- store ------------------------------------------------------------------------------

// Global rows first, then by account, name and id; rows of other accounts (or of accounts
// `visible` refuses) are left out.
[[nodiscard]] ApiResult<std::vector<SignatureRow>> list(const store::Connection& conn,
                                                        std::optional<std::int64_t> account,
                                                        const store::AccountFilter& visible);
[[nodiscard]] ApiResult<std::optional<SignatureRow>> get(const store::Connection& conn,
                                                         std::int64_t id);
[[nodiscard]] ApiResult<SignatureRow> upsert(store::WriteTx& tx, const SignatureUpsertInput& input,
                                             const store::AccountFilter& visible);
[[nodiscard]] ApiResult<void> remove(store::WriteTx& tx, std::int64_t id,
                                     const store::AccountFilter& visible);
// NOT_FOUND "signature not found" unless the row exists and is usable with the account.
[[nodiscard]] ApiResult<DocV1> doc_for(const store::Connection& conn, std::int64_t id,
                                       std::int64_t account);
[[nodiscard]] ApiResult<void> mark_used(store::WriteTx& tx, std::int64_t id, std::int64_t at);
[[nodiscard]] ApiResult<void> clear_other_defaults(const store::Connection& conn,
                                                   std::optional<std::int64_t> account,
                                                   std::optional<std::int64_t> identity,
                                                   std::int64_t keep);

// ---- choice and detection ---------------------------------------------------------------

struct Chosen {
  std::int64_t id = 0;
  DocV1 doc;
  friend bool operator==(const Chosen&, const Chosen&) = default;
};
// The memory of the last sent draft of that From, then the identity's default, its Gmail
// signature, the account default and the global default.
[[nodiscard]] ApiResult<std::optional<Chosen>> choose(const store::Connection& conn,
                                                      std::int64_t account,
                                                      std::optional<std::int64_t> identity);
// Whether the author's part of the body already shows a signature.
[[nodiscard]] ApiResult<bool> present(const store::Connection& conn, const DocV1& body,
                                      std::int64_t account);
// A mail client's footer line ("sent from my ..."), given normalised.
[[nodiscard]] bool client_footer(std::string_view line);
// Runs of white space as one space, trimmed, Unicode lower case.
[[nodiscard]] std::string normalize_line(std::string_view line);

// ---- links ------------------------------------------------------------------------------

struct LinkSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string href;
  friend bool operator==(const LinkSpan&, const LinkSpan&) = default;
};
// Separator paragraphs made "-- " and bare web and e-mail addresses made links; idempotent.
[[nodiscard]] DocV1 autolink(const DocV1& doc);
[[nodiscard]] std::vector<LinkSpan> link_spans(std::string_view text);
[[nodiscard]] bool is_host_name(std::string_view text);
[[nodiscard]] bool is_email_address(std::string_view text);

// ---- Gmail ------------------------------------------------------------------------------

struct GmailTarget {
  std::string address;
  std::int64_t account_id = 0;
  std::int64_t identity_id = 0;
  bool can_write = false;
  friend bool operator==(const GmailTarget&, const GmailTarget&) = default;
};

namespace step {
struct Insert {
  std::int64_t identity_id = 0;
  std::string name;
  std::string doc_json;
  friend bool operator==(const Insert&, const Insert&) = default;
};
struct Update {
  std::int64_t signature_id = 0;
  std::string doc_json;
  friend bool operator==(const Update&, const Update&) = default;
};
struct Delete {
  std::int64_t signature_id = 0;
  friend bool operator==(const Delete&, const Delete&) = default;
};
}  // namespace step
using GmailStep = std::variant<step::Insert, step::Update, step::Delete>;

struct GmailPlan {
  std::vector<GmailStep> steps;
  std::size_t count = 0;  // identities with a Gmail signature, changed or not
  friend bool operator==(const GmailPlan&, const GmailPlan&) = default;
};

// The HTML Gmail stores for a signature document; refused when the parser cannot read it back.
[[nodiscard]] ApiResult<std::string> gmail_html(const DocV1& doc);
[[nodiscard]] ApiResult<GmailPlan> gmail_plan(const store::Connection& conn, std::int64_t account);
[[nodiscard]] ApiResult<bool> gmail_stale(const store::Connection& conn, std::int64_t account);
// Applies the account's plan; answers its count.
[[nodiscard]] ApiResult<std::size_t> import_gmail(store::WriteTx& tx, std::int64_t account);
[[nodiscard]] ApiResult<std::optional<GmailTarget>> gmail_target(
    const store::Connection& conn, std::int64_t id, const store::AccountFilter& visible);
[[nodiscard]] ApiResult<SignatureRow> save_gmail(store::WriteTx& tx, std::int64_t id,
                                                 const GmailTarget& target,
                                                 const SignatureUpsertInput& input,
                                                 const std::optional<std::string>& pushed_html);

}  // namespace orvel::compose::signatures
