// The write pass of the contact enrichment job: one contact (the dedup pass when due, its
// lookalike marks, blank fields from its latest signature, the check of its name group),
// the whole address book, or one account's Google contacts.
#include <chrono>

#include "internal.h"
#include "orvel/actions/write_job.h"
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

namespace {

// What the contact's latest signature offers for its blank fields; nothing for a merged-away
// or relay contact.
Result<std::vector<std::pair<std::string, std::string>>> offered_fields(
    const store::Connection& conn, std::int64_t contact) {
  using Offered = std::vector<std::pair<std::string, std::string>>;
  std::optional<std::string> name;
  std::optional<std::string> seen;
  {
    ORVEL_TRY(auto st, sqlx::query(conn,
                                   "SELECT c.name, (SELECT p.display_name_seen FROM "
                                   "contact_address ca JOIN v_participant p ON p.id = "
                                   "ca.participant_id WHERE ca.contact_id = c.id AND "
                                   "p.display_name_seen IS NOT NULL LIMIT 1) FROM contact c "
                                   "WHERE c.id = ?1 AND c.merged_into IS NULL",
                                   contact));
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) return Offered{};
    name = sqlx::opt_text(st, 0);
    seen = sqlx::opt_text(st, 1);
  }
  // A relay contact never takes a person's data from a signature.
  ORVEL_TRY(auto relay_name, relay::relay_only_name(conn, contact));
  if (relay_name) return Offered{};
  ORVEL_TRY(auto block, latest_signature(conn, contact));
  if (!block) return Offered{};
  const auto fields = parse_signature(*block, name ? name : seen);
  Offered offered;
  if (fields.name) offered.emplace_back("name", *fields.name);
  if (fields.company) offered.emplace_back("company", *fields.company);
  if (fields.title) offered.emplace_back("title", *fields.title);
  return offered;
}

// One contact of the book as read on a reader: the addresses whose lookalike marks the
// writer refreshes, and, when enrichment may run for it, what its signature offers.
struct BookContact {
  std::int64_t root = 0;
  std::vector<std::int64_t> addresses;
  bool enrich = false;
  std::vector<std::pair<std::string, std::string>> offered;
};

Result<std::vector<BookContact>> read_book(const store::Connection& conn, const Gate& gate) {
  ORVEL_TRY(auto ids, sqlx::ints(conn,
                                 "SELECT id FROM contact WHERE merged_into IS NULL ORDER BY id "
                                 "LIMIT ?1",
                                 kBookLimit));
  std::vector<BookContact> out;
  out.reserve(ids.size());
  for (std::int64_t id : ids) {
    ORVEL_TRY(auto root, contacts::root(conn, id));
    if (!root) continue;
    BookContact c;
    c.root = *root;
    ORVEL_TRY(c.addresses, detail::contact_participants(conn, *root));
    ORVEL_TRY(bool away, never_ai(conn, *root));
    if (!away) {
      ORVEL_TRY(auto home, home_account(conn, *root));
      ORVEL_TRY(c.enrich, gate(conn, home));
    }
    if (c.enrich) {
      ORVEL_TRY(c.offered, offered_fields(conn, *root));
    }
    out.push_back(std::move(c));
  }
  return out;
}

// The writer's part of one book contact: its marks, the count, and the fields offered.
Result<void> enrich_read_contact(store::WriteTx& tx, const BookContact& c, RunReport& report) {
  for (std::int64_t p : c.addresses) {
    ORVEL_TRY(bool changed, lookalike::refresh(tx, p));
    if (changed) ++report.lookalike;
  }
  if (!c.enrich) return {};
  ++report.contacts;
  if (c.offered.empty()) return {};
  ORVEL_TRY(auto filled, fill_blanks(tx, c.root, c.offered, "signature"));
  if (!filled.empty()) ++report.enriched;
  return {};
}

// A batch of book work stops once it has held the writer this long.
constexpr auto kBatchHold = std::chrono::milliseconds(10);

// Runs `step(tx, i)` for the items from `next` on until the batch has held the writer for
// kBatchHold; the index after the last item done.
template <class Step>
Result<std::size_t> batch(store::WriteTx& tx, std::size_t next, std::size_t end, Step&& step) {
  const auto begun = std::chrono::steady_clock::now();
  while (next < end) {
    ORVEL_TRY_VOID(step(tx, next));
    ++next;
    if (std::chrono::steady_clock::now() - begun >= kBatchHold) break;
  }
  return next;
}

// One write job of the book: nothing when the job is no longer current (`stopped` set).
template <class Work>
Result<std::size_t> book_write(const store::Db& db, const StillCurrent& current, bool& stopped,
                               Work&& work) {
  return actions::write_job(db, [&](store::WriteTx& tx) -> Result<std::size_t> {
    ORVEL_TRY(bool still, current(tx));
    if (!still) {
      stopped = true;
      return std::size_t{0};
    }
    return work(tx);
  });
}

constexpr int kPlanTries = 3;

}  // namespace

Result<std::vector<std::string>> enrich_contact(store::WriteTx& tx, std::int64_t contact) {
  ORVEL_TRY(auto offered, offered_fields(tx.conn(), contact));
  if (offered.empty()) return std::vector<std::string>{};
  return fill_blanks(tx, contact, offered, "signature");
}

Result<void> run_contact(store::WriteTx& tx, std::int64_t contact, std::int64_t input_version,
                         const ProposalHook* propose, const Gate& gate, RunReport& report,
                         const ContactMergePlan* plan) {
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
    ORVEL_TRY_VOID(merge_for_contact(tx, *root, input_version, *propose, report, plan));
  }
  return {};
}

Result<void> run_gated(store::WriteTx& tx, std::string_view subject, std::int64_t input_version,
                       const ProposalHook& propose, const Gate& gate, RunReport& report,
                       const ContactMergePlan* plan) {
  const auto parsed = parse_subject(subject);
  if (!parsed) return std::unexpected(ApiError(ErrorCode::kValidationFailed, "bad job subject"));
  const auto& conn = tx.conn();
  if (const auto* one = std::get_if<ContactSubject>(&*parsed)) {
    ORVEL_TRY(auto version, dedup_version(conn));
    if (version <= 3) ORVEL_TRY_VOID(dedup_contacts(tx, input_version, propose, gate, report));
    ORVEL_TRY(bool current, trigger_current(conn, input_version, tx.now()));
    return run_contact(tx, one->id, input_version, current ? &propose : nullptr, gate, report,
                       plan);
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

Result<std::optional<ContactMergePlan>> plan_contact_job(const store::Connection& conn,
                                                         std::string_view subject,
                                                         std::int64_t input_version,
                                                         const Gate& gate, std::int64_t now) {
  using Planned = std::optional<ContactMergePlan>;
  const auto parsed = parse_subject(subject);
  const auto* one = parsed ? std::get_if<ContactSubject>(&*parsed) : nullptr;
  if (one == nullptr) return Planned{};
  ORVEL_TRY(auto version, dedup_version(conn));
  if (version <= 3) return Planned{};
  ORVEL_TRY(bool current, trigger_current(conn, input_version, now));
  if (!current) return Planned{};
  ORVEL_TRY(auto root, contacts::root(conn, one->id));
  if (!root) return Planned{};
  ORVEL_TRY(bool away, never_ai(conn, *root));
  if (away) return Planned{};
  ORVEL_TRY(auto home, home_account(conn, *root));
  ORVEL_TRY(bool allowed, gate(conn, home));
  if (!allowed) return Planned{};
  ORVEL_TRY(auto plan, plan_merge_for_contact(conn, *root, now));
  return Planned(std::move(plan));
}

Result<void> run_book(const store::Db& db, std::int64_t input_version, const ProposalHook& propose,
                      const Gate& gate, const StillCurrent& current, RunReport& report) {
  bool stopped = false;
  std::int64_t now = 0;
  // Derived contacts for senders without one, in batches; each re-checks its sender.
  auto backlog = actions::read_job(
      db, [](const store::Connection& conn) { return contacts::derived_backlog(conn); });
  ORVEL_TRY(const auto due, std::move(backlog));
  std::size_t next = 0;
  do {
    auto made = book_write(db, current, stopped, [&](store::WriteTx& tx) {
      now = tx.now();
      return batch(tx, next, due.size(), [&](store::WriteTx& w, std::size_t i) -> Result<void> {
        ORVEL_TRY_VOID(contacts::ensure_derived(w, due[i].participant, due[i].account));
        return {};
      });
    });
    ORVEL_TRY(next, std::move(made));
    if (stopped) return {};
  } while (next < due.size());
  // The contacts, read first; a batch refreshes their marks and fills their blank fields,
  // and fill_blanks reads each contact again, so a contact edited or merged meanwhile keeps
  // what it has.
  auto reading =
      actions::read_job(db, [&](const store::Connection& conn) { return read_book(conn, gate); });
  ORVEL_TRY(const auto book, std::move(reading));
  next = 0;
  while (next < book.size()) {
    auto done = book_write(db, current, stopped, [&](store::WriteTx& tx) {
      return batch(tx, next, book.size(), [&](store::WriteTx& w, std::size_t i) {
        return enrich_read_contact(w, book[i], report);
      });
    });
    ORVEL_TRY(next, std::move(done));
    if (stopped) return {};
  }
  auto aliased = actions::read_job(
      db, [](const store::Connection& conn) { return contacts::has_mailbox_aliases(conn); });
  ORVEL_TRY(const bool aliases, std::move(aliased));
  if (aliases) {
    auto folded = book_write(db, current, stopped, [](store::WriteTx& tx) -> Result<std::size_t> {
      ORVEL_TRY_VOID(contacts::fold_mailbox_aliases(tx));
      return std::size_t{0};
    });
    ORVEL_TRY_VOID(folded);
    if (stopped) return {};
  }
  for (int attempt = 0; attempt < kPlanTries; ++attempt) {
    auto planning =
        actions::read_job(db, [&](const store::Connection& conn) { return plan_dedup(conn, now); });
    ORVEL_TRY(const auto plan, std::move(planning));
    bool committed = false;
    RunReport pass;
    auto commit = book_write(db, current, stopped, [&](store::WriteTx& tx) -> Result<std::size_t> {
      ORVEL_TRY(committed, commit_dedup(tx, plan, input_version, propose, gate, pass));
      return std::size_t{0};
    });
    ORVEL_TRY_VOID(commit);
    if (stopped) return {};
    if (committed) {
      report.proposed += pass.proposed;
      report.expired += pass.expired;
      return {};
    }
  }
  // The book kept changing under the plan: the pass reads and writes in one transaction.
  RunReport pass;
  auto whole = book_write(db, current, stopped, [&](store::WriteTx& tx) -> Result<std::size_t> {
    ORVEL_TRY_VOID(dedup_contacts(tx, input_version, propose, gate, pass));
    return std::size_t{0};
  });
  ORVEL_TRY_VOID(whole);
  if (stopped) return {};
  report.proposed += pass.proposed;
  report.expired += pass.expired;
  return {};
}

}  // namespace orvel::people::enrich
