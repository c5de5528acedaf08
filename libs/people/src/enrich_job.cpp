// The write pass of the contact enrichment job: one contact (the dedup pass when due, its
// lookalike marks, blank fields from its latest signature, the check of its name group),
// the whole address book, or one account's Google contacts.
#include "internal.h"
#include "orvel/base/ascii.h"
#include "orvel/people/contacts.h"
#include "orvel/people/enrich.h"
#include "orvel/people/lookalike.h"
#include "orvel/people/relay.h"
#include "orvel/store/connection.h"
#include "sqlx.h"

namespace orvel::people::enrich {
namespace {

constexpr std::int64_t kBookLimit = 5000;

std::optional<std::int64_t> id_after(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return std::nullopt;
  return base::parse_decimal_i64(text.substr(prefix.size()));
}

}  // namespace

std::optional<Subject> parse_subject(std::string_view text) {
  if (text == "all") return Subject(AllSubject{});
  if (auto id = id_after(text, "contact:")) return Subject(ContactSubject{*id});
  if (auto id = id_after(text, "remote:")) return Subject(RemoteSubject{*id});
  return std::nullopt;
}

Result<std::vector<std::string>> enrich_contact(store::WriteTx& tx, std::int64_t contact) {
  const auto& conn = tx.conn();
  std::optional<std::string> name;
  std::optional<std::string> seen;
  {
    ORVEL_TRY(auto st, sqlx::query(conn,
                                   "SELECT c.name, (SELECT p.display_name_seen FROM "
                                   "contact_address ca JOIN participant p ON p.id = "
                                   "ca.participant_id WHERE ca.contact_id = c.id AND "
                                   "p.display_name_seen IS NOT NULL LIMIT 1) FROM contact c "
                                   "WHERE c.id = ?1 AND c.merged_into IS NULL",
                                   contact));
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) return std::vector<std::string>{};
    name = sqlx::opt_text(st, 0);
    seen = sqlx::opt_text(st, 1);
  }
  // A relay contact never takes a person's data from a signature.
  ORVEL_TRY(auto relay_name, relay::relay_only_name(conn, contact));
  if (relay_name) return std::vector<std::string>{};
  ORVEL_TRY(auto block, latest_signature(conn, contact));
  if (!block) return std::vector<std::string>{};
  const auto fields = parse_signature(*block, name ? name : seen);
  std::vector<std::pair<std::string, std::string>> offered;
  if (fields.name) offered.emplace_back("name", *fields.name);
  if (fields.company) offered.emplace_back("company", *fields.company);
  if (fields.title) offered.emplace_back("title", *fields.title);
  return fill_blanks(tx, contact, offered, "signature");
}

Result<void> run_contact(store::WriteTx& tx, std::int64_t contact, std::int64_t input_version,
                         const ProposalHook* propose, const Gate& gate, RunReport& report) {
  const auto& conn = tx.conn();
  ORVEL_TRY(auto root, contacts::root(conn, contact));
  if (!root) return {};
  ORVEL_TRY(auto addresses, detail::contact_participants(conn, *root));
  for (std::int64_t p : addresses) {
    ORVEL_TRY(bool changed, lookalike::refresh(tx, p));
    if (changed) ++report.lookalike;
  }
  ORVEL_TRY(bool away, never_ai(conn, *root));
  if (away) return {};
  ORVEL_TRY(auto home, home_account(conn, *root));
  ORVEL_TRY(bool allowed, gate(conn, home));
  if (!allowed) return {};
  ++report.contacts;
  ORVEL_TRY(auto filled, enrich_contact(tx, *root));
  if (!filled.empty()) ++report.enriched;
  if (propose != nullptr) {
    ORVEL_TRY_VOID(merge_for_contact(tx, *root, input_version, *propose, report));
  }
  return {};
}

Result<void> run_gated(store::WriteTx& tx, std::string_view subject, std::int64_t input_version,
                       const ProposalHook& propose, const Gate& gate, RunReport& report) {
  const auto parsed = parse_subject(subject);
  if (!parsed) return std::unexpected(ApiError(ErrorCode::kValidationFailed, "bad job subject"));
  const auto& conn = tx.conn();
  if (const auto* one = std::get_if<ContactSubject>(&*parsed)) {
    ORVEL_TRY(auto version, dedup_version(conn));
    if (version <= 3) ORVEL_TRY_VOID(dedup_contacts(tx, input_version, propose, gate, report));
    ORVEL_TRY(bool current, trigger_current(conn, input_version, tx.now()));
    return run_contact(tx, one->id, input_version, current ? &propose : nullptr, gate, report);
  }
  if (std::holds_alternative<AllSubject>(*parsed)) {
    ORVEL_TRY_VOID(contacts::backfill_derived(tx));
    ORVEL_TRY(auto ids, sqlx::ints(conn,
                                   "SELECT id FROM contact WHERE merged_into IS NULL ORDER BY id "
                                   "LIMIT ?1",
                                   kBookLimit));
    for (std::int64_t id : ids) {
      ORVEL_TRY_VOID(run_contact(tx, id, input_version, nullptr, gate, report));
    }
    return dedup_contacts(tx, input_version, propose, gate, report);
  }
  const auto& remote = std::get<RemoteSubject>(*parsed);
  ORVEL_TRY_VOID(contacts::merge_remote(tx, remote.account));
  return {};
}

}  // namespace orvel::people::enrich
