// Contact enrichment: the text rules (a person's name, title and company read out of a
// mail signature; role names and role mailboxes told from people), the provenance facts of a
// contact, blank fields filled from mail, the merge candidates and suggestions, and the
// write pass of the contact enrichment job.
//
//   auto fields = enrich::parse_signature(block, contact_name);
//   if (enrich::is_role_local("support")) skip();
//   ORVEL_TRY(auto filled, enrich::fill_blanks(w, contact, {{"title", "CTO"}}, "signature"));
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orvel/contract/actions.h"
#include "orvel/people/db.h"
#include "orvel/store/write_tx.h"

namespace orvel::store {
class Db;
}  // namespace orvel::store

namespace orvel::people::enrich {

// ---- text rules -----------------------------------------------------------------------------

struct SignatureFields {
  std::optional<std::string> name;
  std::optional<std::string> title;
  std::optional<std::string> company;
  friend bool operator==(const SignatureFields&, const SignatureFields&) = default;
};

// Never fails; all fields absent when no line reads as the person's name.
[[nodiscard]] SignatureFields parse_signature(std::string_view block,
                                              const std::optional<std::string>& name);
[[nodiscard]] bool is_signature_line(std::string_view line);
[[nodiscard]] bool is_name_line(std::string_view line);
[[nodiscard]] bool is_company_line(std::string_view line);
// White space collapsed to single spaces, lower-cased.
[[nodiscard]] std::string norm_line(std::string_view text);
// The order-free name key: words of letters, digits, "-" and "'", lower-cased and sorted.
[[nodiscard]] std::string norm_name(std::string_view name);
// A display name naming a role, team or organisation rather than a person.
[[nodiscard]] bool is_role_name(std::string_view name);
// A role mailbox by its local part ("support", "billing", "reply-1234").
[[nodiscard]] bool is_role_local(std::string_view local_part);

// ---- the write pass -------------------------------------------------------------------------

// One merge proposal as the merge checks and the AI pass file it.
struct MergeProposal {
  std::int64_t account = 0;
  std::vector<std::int64_t> contacts;  // merged into `into`
  std::int64_t into = 0;
  std::string why;
  float confidence = 0.0F;
  std::int64_t source_version = 0;
};
// Files one proposal inside the job's transaction; without a suggestions service it drops it.
using ProposalHook = std::function<Result<void>(store::WriteTx&, const MergeProposal&)>;
// Whether enrichment may run for the account (none: the global settings).
using Gate = std::function<Result<bool>(const store::Connection&, std::optional<std::int64_t>)>;

struct RunReport {
  std::uint64_t contacts = 0;
  std::uint64_t enriched = 0;
  std::uint64_t proposed = 0;
  std::uint64_t lookalike = 0;
  std::uint64_t expired = 0;
  friend bool operator==(const RunReport&, const RunReport&) = default;
};

// The job's subjects.
struct ContactSubject {
  std::int64_t id = 0;
};
struct AllSubject {};
struct RemoteSubject {
  std::int64_t account = 0;
};
using Subject = std::variant<ContactSubject, AllSubject, RemoteSubject>;
// None for anything but "contact:<id>", "all" and "remote:<account>" (ids with an
// optional sign, in the signed 64-bit range).
[[nodiscard]] std::optional<Subject> parse_subject(std::string_view text);

// ---- provenance and facts -------------------------------------------------------------------

[[nodiscard]] Result<std::int64_t> current_since(const store::Connection& conn,
                                                 std::int64_t account, std::int64_t now);
[[nodiscard]] Result<bool> never_ai(const store::Connection& conn, std::int64_t contact);
[[nodiscard]] Result<std::optional<std::int64_t>> home_account(const store::Connection& conn,
                                                               std::int64_t contact);
[[nodiscard]] Result<std::optional<std::string>> latest_signature(const store::Connection& conn,
                                                                  std::int64_t contact);
// The text of a stored signature span within the body; none when it does not fit.
[[nodiscard]] std::optional<std::string> span_text(std::string_view body,
                                                   std::string_view span_json);
// Fills NULL fields the owner never set; the names of the fields it wrote.
[[nodiscard]] Result<std::vector<std::string>> fill_blanks(
    store::WriteTx& tx, std::int64_t contact,
    const std::vector<std::pair<std::string, std::string>>& offered, std::string_view source);

// ---- one contact, the whole book ------------------------------------------------------------

[[nodiscard]] Result<bool> trigger_current(const store::Connection& conn, std::int64_t message,
                                           std::int64_t now);
[[nodiscard]] Result<std::vector<std::string>> enrich_contact(store::WriteTx& tx,
                                                              std::int64_t contact);
struct ContactMergePlan;
[[nodiscard]] Result<void> run_contact(store::WriteTx& tx, std::int64_t contact,
                                       std::int64_t input_version, const ProposalHook* propose,
                                       const Gate& gate, RunReport& report,
                                       const ContactMergePlan* plan = nullptr);
// VALIDATION_FAILED "bad job subject" for a subject parse_subject refuses. `plan`, read
// before the transaction by plan_contact_job, spares a contact job the reads of its check.
[[nodiscard]] Result<void> run_gated(store::WriteTx& tx, std::string_view subject,
                                     std::int64_t input_version, const ProposalHook& propose,
                                     const Gate& gate, RunReport& report,
                                     const ContactMergePlan* plan = nullptr);

// ---- merge candidates and suggestions -------------------------------------------------------

inline constexpr std::string_view kSameNameWhy = "Same name on different addresses";

struct MergeCandidate {
  std::vector<std::int64_t> contacts;  // merged into the survivor
  std::vector<std::string> reasons;    // MergeReason values, first met first
  std::int64_t survivor = 0;
  std::int64_t account = 0;
  std::int64_t last_activity = 0;
  float confidence = 0.0F;
  friend bool operator==(const MergeCandidate&, const MergeCandidate&) = default;
};

// The key two contacts must share to be one person's, none for names that are no person's.
[[nodiscard]] std::optional<std::string> name_key(std::string_view name);
// Whether the name, in letters only, is the first label or the whole of one domain.
[[nodiscard]] bool name_matches_domain(std::string_view name,
                                       const std::vector<std::string>& domains);
[[nodiscard]] Result<std::map<std::string, std::vector<std::int64_t>>> name_groups(
    const store::Connection& conn);
[[nodiscard]] Result<std::set<std::string>> own_names(const store::Connection& conn);
[[nodiscard]] Result<std::vector<std::int64_t>> proposed_into(const store::Connection& conn,
                                                              std::int64_t contact);
// (0 google, 1 manual, 2 other; messages from the contact's addresses).
[[nodiscard]] Result<std::pair<int, std::int64_t>> survivor_rank(const store::Connection& conn,
                                                                 std::int64_t contact);
[[nodiscard]] Result<std::set<std::int64_t>> contact_context_groups(const store::Connection& conn,
                                                                    std::int64_t contact);
using AllowedPairs = std::set<std::pair<std::int64_t, std::int64_t>>;
[[nodiscard]] Result<std::optional<MergeCandidate>> group_candidate(
    const store::Connection& conn, const std::vector<std::int64_t>& contacts,
    const std::set<std::string>& own, std::int64_t since, const AllowedPairs& allowed);
// Highest confidence first, then the lower survivor.
[[nodiscard]] Result<std::vector<MergeCandidate>> all_merge_candidates(
    const store::Connection& conn, std::int64_t now);
// The same, read as if the "proposed" notes of these (contact, survivor) pairs were withdrawn.
[[nodiscard]] Result<std::vector<MergeCandidate>> all_merge_candidates(
    const store::Connection& conn, std::int64_t now, const AllowedPairs& set_aside);

struct PendingMerge {
  std::vector<std::int64_t> contacts;
  std::int64_t id = 0;
  std::int64_t into = 0;
  bool same_name = false;  // filed by the rule-based checks, not the model
  friend bool operator==(const PendingMerge&, const PendingMerge&) = default;
};
[[nodiscard]] Result<std::vector<PendingMerge>> pending_merges(const store::Connection& conn);
[[nodiscard]] bool same_merge(const PendingMerge& pending, const MergeCandidate& candidate);
[[nodiscard]] Result<bool> expire_merge(store::WriteTx& tx, std::int64_t now,
                                        const PendingMerge& pending);
[[nodiscard]] Result<void> note_proposed(store::WriteTx& tx, std::int64_t contact,
                                         std::int64_t survivor);
[[nodiscard]] Result<void> propose_merge(store::WriteTx& tx, std::int64_t input_version,
                                         const ProposalHook& propose,
                                         const MergeCandidate& candidate);
[[nodiscard]] Result<bool> is_stale(const store::Connection& conn, std::int64_t contact,
                                    std::int64_t since);
[[nodiscard]] Result<bool> looks_like_organisation(const store::Connection& conn,
                                                   std::int64_t contact);
[[nodiscard]] Result<bool> all_service_addresses(const store::Connection& conn,
                                                 const std::vector<std::int64_t>& contacts);
// The whole-book pass; ends by storing the dedup version.
[[nodiscard]] Result<void> dedup_contacts(store::WriteTx& tx, std::int64_t input_version,
                                          const ProposalHook& propose, const Gate& gate,
                                          RunReport& report);
// The check of one contact's name group, read on a reader before the contact job's write so
// that the writer only re-checks the rows it rests on and writes: the group, the pending
// merges that touch it, the candidate judged at `now`, and the contact rows of the group and
// of those merges as read (the contact's own first). A contact that joins the group after
// the reading is judged by its own job's check.
struct ContactMergePlan {
  std::int64_t contact = 0;
  std::int64_t now = 0;
  std::vector<std::int64_t> group;  // empty: no group to check
  std::vector<PendingMerge> pending;
  std::optional<MergeCandidate> candidate;
  std::vector<std::pair<std::int64_t, std::optional<std::string>>> contacts;  // id, row state
};
[[nodiscard]] Result<ContactMergePlan> plan_merge_for_contact(const store::Connection& conn,
                                                              std::int64_t contact,
                                                              std::int64_t now);
// The check's writes from the plan; false, with nothing written, when one of the plan's
// contacts or a pending merge touching the group changed since it was read.
[[nodiscard]] Result<bool> commit_merge_for_contact(store::WriteTx& tx,
                                                    const ContactMergePlan& plan,
                                                    std::int64_t input_version,
                                                    const ProposalHook& propose, RunReport& report);
// The check of one contact's name group: from the plan when it still holds, else read inside
// the transaction.
[[nodiscard]] Result<void> merge_for_contact(store::WriteTx& tx, std::int64_t contact,
                                             std::int64_t input_version,
                                             const ProposalHook& propose, RunReport& report,
                                             const ContactMergePlan* plan = nullptr);
// The check of a contact job read on a reader at `now`; none when the subject is no contact
// or the job would not run the check (the dedup pass still due, the trigger no longer
// current, the contact away from the model or refused by the gate).
[[nodiscard]] Result<std::optional<ContactMergePlan>> plan_contact_job(
    const store::Connection& conn, std::string_view subject, std::int64_t input_version,
    const Gate& gate, std::int64_t now);

// The dedup pass read on a reader, so that the writer only re-checks and writes rows: the
// pending merges and the contact rows its decisions rest on, and the candidates found with
// the rule-based pending merges' notes set aside.
struct DedupPlan {
  std::vector<PendingMerge> pending;
  std::vector<MergeCandidate> candidates;
  std::vector<std::pair<std::int64_t, std::optional<std::string>>> contacts;  // id, row state
};
[[nodiscard]] Result<DedupPlan> plan_dedup(const store::Connection& conn, std::int64_t now);
// The pass's writes from the plan, the version setting included; false, with nothing written,
// when a pending merge or one of the plan's contacts changed since it was read.
[[nodiscard]] Result<bool> commit_dedup(store::WriteTx& tx, const DedupPlan& plan,
                                        std::int64_t input_version, const ProposalHook& propose,
                                        const Gate& gate, RunReport& report);

// Whether the job still owns its work, asked inside each of its write transactions.
using StillCurrent = std::function<Result<bool>(store::WriteTx&)>;
// The "all" subject as a series of short write transactions: everything is read on a reader
// first, and each transaction writes rows only. Derived contacts and the enrichment of the
// contacts commit in bounded batches (each contact whole; a rerun finds the work done and
// does nothing twice), Gmail aliases fold in one transaction, and the dedup pass commits
// whole in one, re-checked against what it was read from (a plan that went stale is read
// again; after three tries the pass runs inside the writer). A job found not current stops
// without writing.
[[nodiscard]] Result<void> run_book(const store::Db& db, std::int64_t input_version,
                                    const ProposalHook& propose, const Gate& gate,
                                    const StillCurrent& current, RunReport& report);

// The stored "runtime.peopleDedupVersion" (0 when missing or not a decimal number).
[[nodiscard]] Result<std::int64_t> dedup_version(const store::Connection& conn);
inline constexpr std::int64_t kDedupVersion = 4;

}  // namespace orvel::people::enrich

namespace orvel::people::enrich_ai {
// A role or service rather than a person: a role name, or only role or no-reply addresses.
[[nodiscard]] bool role_contact(const std::optional<std::string>& name,
                                const std::vector<std::string>& addresses);
}  // namespace orvel::people::enrich_ai
