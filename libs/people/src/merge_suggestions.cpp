// Merge suggestions: candidates filed as pending suggestions with notes in the contacts'
// provenance, kept in step with the address book by the dedup pass and the per-contact
// check, and expired when they no longer hold. Nothing is merged here.
#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "internal.h"
#include "orvel/base/ascii.h"
#include "orvel/base/saturating.h"
#include "orvel/contract/codec.h"
#include "orvel/people/contacts.h"
#include "orvel/people/enrich.h"
#include "orvel/people/merge_preview.h"
#include "orvel/store/connection.h"
#include "orvel/store/settings.h"
#include "orvel/triage/suggestion_expiry.h"
#include "sqlx.h"

namespace orvel::people::enrich {
namespace {

// 365 days of 86,400,000 ms each; the product does not fit in 32 bits.
constexpr std::int64_t kMergeYearMs = 31'536'000'000;
// Limits what one pass files. Candidates beyond it are dropped from that pass and not stored for
// later.
constexpr std::size_t kMaxProposals = 50;
// Written at the end of settle and read by dedup_version; both must use the same key, or the
// stored version reads as 0.
constexpr std::string_view kDedupKey = "runtime.peopleDedupVersion";

// The document to write notes into; none when its text does not read (it is left alone,
// since rebuilding it would lose the owner's own fields and the Google link).
Result<std::optional<nlohmann::json>> notes_doc(const store::Connection& conn,
                                                std::int64_t contact) {
  ORVEL_TRY(auto p, detail::read_provenance_checked(conn, contact));
  if (p.unreadable) {
    detail::warn_unreadable_provenance(contact);
    return std::optional<nlohmann::json>{};
  }
  // The value may still be something other than an object, so callers test is_object before they
  // set a member.
  return std::optional(std::move(p.value));
}

// Replaces the whole text, so the caller must pass the complete document and not just the changed
// members. The changed text also alters what contact_state returns for this contact.
Result<void> store_doc(const store::Connection& conn, std::int64_t contact,
                       const nlohmann::json& doc) {
  return sqlx::run(conn, "UPDATE contact SET provenance_json=?2 WHERE id=?1", contact,
                   detail::dump(doc));
}

// Takes the notes of one proposal into `survivor` out of the contact's document.
Result<void> withdraw(store::WriteTx& tx, std::int64_t contact, std::int64_t survivor) {
  // A contact without text, or with text that is not a JSON object, is left as it stands and
  // counts as success.
  ORVEL_TRY(auto text,
            sqlx::one_text(tx.conn(), "SELECT provenance_json FROM contact WHERE id=?1", contact));
  if (!text) return {};
  auto parsed = contract::parse_json(*text);
  if (!parsed || !parsed->is_object()) return {};
  auto& doc = *parsed;
  // Only integers equal to the survivor go, repeated ones included. With survivor 7, [7, 9, "x",
  // 7] becomes [9, "x"].
  if (auto it = doc.find("proposed"); it != doc.end() && it->is_array()) {
    nlohmann::json kept = nlohmann::json::array();
    for (const auto& v : *it) {
      if (!(v.is_number_integer() && v.get<std::int64_t>() == survivor)) kept.push_back(v);
    }
    *it = std::move(kept);
  }
  // Reasons are keyed by the survivor's id in decimal; erasing a key that is not there changes
  // nothing.
  if (auto it = doc.find("merge_why"); it != doc.end() && it->is_object()) {
    it->erase(std::to_string(survivor));
  }
  return store_doc(tx.conn(), contact, doc);
}

// Files both notes of a proposal: the survivor in the proposed list and the reasons under
// merge_why. withdraw is the counterpart and must handle the same two members.
Result<void> annotate(store::WriteTx& tx, std::int64_t contact, std::int64_t survivor,
                      const std::vector<std::string>& reasons) {
  ORVEL_TRY_VOID(note_proposed(tx, contact, survivor));
  // Read after note_proposed has stored its change. A document read earlier would overwrite the
  // new proposed entry when it is written back below.
  ORVEL_TRY(auto doc, notes_doc(tx.conn(), contact));
  if (!doc || !doc->is_object()) return {};
  // Only an absent member is made; one of any other kind, null too, is not ours to replace.
  auto why = doc->find("merge_why");
  if (why == doc->end()) why = doc->emplace("merge_why", nlohmann::json::object()).first;
  // With a merge_why of another kind the reasons are left out, while the proposed entry written
  // above stays.
  if (!why->is_object()) return {};
  (*why)[std::to_string(survivor)] = reasons;
  return store_doc(tx.conn(), contact, *doc);
}

// The survivor comes first, followed by the contacts to be merged into it.
std::vector<std::int64_t> members(const PendingMerge& p) {
  std::vector<std::int64_t> out = {p.into};
  out.insert(out.end(), p.contacts.begin(), p.contacts.end());
  return out;
}

Result<std::vector<std::int64_t>> addresses_of(const store::Connection& conn,
                                               std::int64_t contact) {
  return sqlx::ints(conn,
                    "SELECT participant_id FROM contact_address WHERE contact_id=?1 ORDER BY "
                    "confirmed DESC, participant_id",
                    contact);
}

// Pending merges that overlap or are unfit are expired: rule-based ones win over the
// model's, older over newer.
Result<void> retire_unfit(store::WriteTx& tx, std::int64_t now, RunReport& report) {
  ORVEL_TRY(auto pending, pending_merges(tx.conn()));
  // False sorts before true, so same-name merges lead and ids order each kind: model's 4, rule's 6
  // and rule's 9 are visited as 6, 9, 4. The order decides who wins, because earlier merges claim
  // their contacts first.
  std::stable_sort(pending.begin(), pending.end(),
                   [](const PendingMerge& a, const PendingMerge& b) {
                     return std::pair(!a.same_name, a.id) < std::pair(!b.same_name, b.id);
                   });
  // Contacts of the merges kept so far. If 2 into 1 is kept, a later 3 into 2 expires because 2 is
  // claimed. The expired merge claims nothing, so 3 remains free for another.
  std::set<std::int64_t> claimed;
  for (const auto& p : pending) {
    bool unfit = false;
    const auto all = members(p);
    for (std::int64_t c : all) {
      // The stale and organisation test below sets the flag without leaving the loop; this stops
      // before the next member could reset it.
      if (unfit) break;
      if (claimed.contains(c)) {
        unfit = true;
        break;
      }
      ORVEL_TRY(auto root, contacts::root(tx.conn(), c));
      // A contact that no longer resolves, or that has itself been merged into another, cannot
      // take part in a pending merge.
      if (!root || *root != c) {
        unfit = true;
        break;
      }
      // Age and organisation are tested here only for merges that did not come from the same-name
      // rule.
      if (!p.same_name) {
        ORVEL_TRY(bool stale, is_stale(tx.conn(), c, base::sat_sub(now, kMergeYearMs)));
        ORVEL_TRY(bool org, looks_like_organisation(tx.conn(), c));
        unfit = stale || org;
      }
    }
    if (unfit) {
      ORVEL_TRY(bool expired, expire_merge(tx, now, p));
      if (expired) ++report.expired;
      // Skips the claim even when expire_merge reports that nothing was expired.
      continue;
    }
    // Claimed only once all members have passed, so a merge that fails halfway blocks nobody.
    claimed.insert(all.begin(), all.end());
  }
  return {};
}

}  // namespace

// Rows that do not decode to a contact merge on a list of contacts are skipped without an error.
// The order by id is part of the result: commit_dedup compares two such lists element by element.
Result<std::vector<PendingMerge>> pending_merges(const store::Connection& conn) {
  std::vector<PendingMerge> out;
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT id, action_id, params_json, why FROM v_suggestion WHERE "
                                 "kind='contact_merge' AND status='pending' ORDER BY id"));
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) return out;
    const std::string action = st.column_text(1);
    if (!action.starts_with("target:")) continue;
    // The prefix "target:" is seven characters long; what follows it is the encoded target.
    auto target =
        contract::from_text<contract::actions::Target>(std::string_view(action).substr(7));
    if (!target) continue;
    const auto* contacts = std::get_if<contract::actions::target::Contacts>(&*target);
    if (contacts == nullptr) continue;
    auto kind = contract::from_text<contract::actions::ActionKind>(st.column_text(2));
    if (!kind) continue;
    const auto* merge = std::get_if<contract::actions::kind::ContactMerge>(&*kind);
    if (merge == nullptr) continue;
    PendingMerge p;
    p.id = st.column_int64(0);
    for (const auto& id : contacts->contact_ids) p.contacts.push_back(id.value());
    p.into = merge->into.value();
    // The origin is told from the stored reason text alone. propose_merge writes the same
    // constant, so the two must stay in step for rule-based merges to be recognised.
    p.same_name = st.column_text(3) == kSameNameWhy;
    out.push_back(std::move(p));
  }
}

// Compares the people involved and ignores who survives: 2 and 3 into 1 equals 1 and 3 into 2.
bool same_merge(const PendingMerge& pending, const MergeCandidate& candidate) {
  std::set<std::int64_t> a(pending.contacts.begin(), pending.contacts.end());
  // A pending merge that repeats a contact, or lists its own survivor among the contacts, matches
  // no candidate.
  if (a.size() != pending.contacts.size() || a.contains(pending.into)) return false;
  a.insert(pending.into);
  std::set<std::int64_t> b(candidate.contacts.begin(), candidate.contacts.end());
  b.insert(candidate.survivor);
  return a == b;
}

// The notes come out first, whether or not the suggestion can still be expired. False means the
// suggestion was not expired now; callers then leave their count alone.
Result<bool> expire_merge(store::WriteTx& tx, std::int64_t now, const PendingMerge& pending) {
  for (std::int64_t c : pending.contacts) ORVEL_TRY_VOID(withdraw(tx, c, pending.into));
  ORVEL_TRY_MAP(const bool expired, triage::suggestions::expire_pending(tx.conn(), pending.id, now),
                db::sql);
  if (!expired) return false;
  // Announced only for a real expiry, so listeners are not told of a change that did not happen.
  tx.changed_id(contract::enums::Topic::kSuggestion, std::to_string(pending.id));
  return true;
}

// Does nothing to a contact whose document does not read. The list is rebuilt from proposed_into
// with the survivor added at the end; no check for an earlier copy is made here.
Result<void> note_proposed(store::WriteTx& tx, std::int64_t contact, std::int64_t survivor) {
  ORVEL_TRY(auto doc, notes_doc(tx.conn(), contact));
  if (!doc) return {};
  ORVEL_TRY(auto list, proposed_into(tx.conn(), contact));
  list.push_back(survivor);
  if (doc->is_object()) (*doc)["proposed"] = list;
  return store_doc(tx.conn(), contact, *doc);
}

// The hook runs before the notes are written, so its failure leaves this call without notes. With
// no hook set, only the notes are written.
Result<void> propose_merge(store::WriteTx& tx, std::int64_t input_version,
                           const ProposalHook& propose, const MergeCandidate& candidate) {
  MergeProposal p;
  p.account = candidate.account;
  p.contacts = candidate.contacts;
  p.into = candidate.survivor;
  p.why = std::string(kSameNameWhy);
  // Keeps the confidence within 0 to 1, so 1.2 is passed on as 1.0.
  p.confidence = std::clamp(candidate.confidence, 0.0F, 1.0F);
  p.source_version = input_version;
  if (propose) ORVEL_TRY_VOID(propose(tx, p));
  for (std::int64_t c : candidate.contacts) {
    ORVEL_TRY_VOID(annotate(tx, c, candidate.survivor, candidate.reasons));
  }
  return {};
}

// The first column tells whether any mail was exchanged, the second the latest time over received,
// archived and sent mail. Incoming times use internal_at when it is positive and sent_at
// otherwise. A contact with no mail at all is not stale, and neither is one whose latest time
// equals since: with since 1000, 999 is stale and 1000 is not.
Result<bool> is_stale(const store::Connection& conn, std::int64_t contact, std::int64_t since) {
  ORVEL_TRY(
      auto st,
      sqlx::query(
          conn,
          "WITH ps AS (SELECT participant_id AS id FROM contact_address WHERE contact_id = "
          "?1) SELECT EXISTS(SELECT 1 FROM v_message m WHERE m.from_participant IN (SELECT id "
          "FROM ps) AND m.deleted_at IS NULL) OR EXISTS(SELECT 1 FROM v_sent_recipient sr "
          "WHERE sr.participant_id IN (SELECT id FROM ps) AND sr.count > 0) OR "
          "EXISTS(SELECT 1 FROM received_archive ra WHERE ra.participant_id IN (SELECT id "
          "FROM ps)), MAX(COALESCE((SELECT MAX(CASE WHEN m.internal_at > 0 THEN "
          "m.internal_at ELSE m.sent_at END) FROM v_message m WHERE m.from_participant IN "
          "(SELECT id FROM ps) AND m.deleted_at IS NULL), 0), COALESCE((SELECT MAX(CASE "
          "WHEN ra.internal_at > 0 THEN ra.internal_at ELSE ra.sent_at END) FROM "
          "received_archive ra WHERE ra.participant_id IN (SELECT id FROM ps)), 0), "
          "COALESCE((SELECT MAX(sr.last_at) FROM v_sent_recipient sr WHERE sr.participant_id "
          "IN (SELECT id FROM ps)), 0))",
          contact));
  ORVEL_TRY(bool row, sqlx::step(st));
  if (!row) return false;
  return st.column_int64(0) != 0 && st.column_int64(1) < since;
}

// Two separate tests: role_contact looks at the name and the addresses, name_matches_domain at the
// name and the domains. Either is enough.
Result<bool> looks_like_organisation(const store::Connection& conn, std::int64_t contact) {
  ORVEL_TRY(auto name, sqlx::one_text(conn, "SELECT name FROM contact WHERE id=?1", contact));
  std::vector<std::string> addresses;
  std::vector<std::string> domains;
  {
    // The domain falls back from the registrable one to the full one and then to empty text, so
    // both lists get one entry per email address.
    ORVEL_TRY(auto st, sqlx::query(conn,
                                   "SELECT p.value_norm, COALESCE(p.registrable_domain, p.domain, "
                                   "'') FROM contact_address ca JOIN v_participant p ON p.id = "
                                   "ca.participant_id WHERE ca.contact_id = ?1 AND p.kind = "
                                   "'email'",
                                   contact));
    for (;;) {
      ORVEL_TRY(bool row, sqlx::step(st));
      if (!row) break;
      addresses.push_back(st.column_text(0));
      domains.push_back(st.column_text(1));
    }
  }
  if (enrich_ai::role_contact(name, addresses)) return true;
  // The domain test needs a name; without one the answer rests on role_contact alone.
  return name && name_matches_domain(*name, domains);
}

// The first address that is not a service address settles the answer as false. Contacts without
// addresses are passed over, but if none of them has an address the result is false too, not
// vacuously true.
Result<bool> all_service_addresses(const store::Connection& conn,
                                   const std::vector<std::int64_t>& contacts) {
  bool any = false;
  for (std::int64_t c : contacts) {
    ORVEL_TRY(auto ps, addresses_of(conn, c));
    for (std::int64_t p : ps) {
      ORVEL_TRY(bool service, merge_preview::is_service_participant(conn, p));
      if (!service) return false;
      any = true;
    }
  }
  return any;
}

namespace {

// The rule-based pending merges, whose notes the pass takes out before judging them afresh.
std::vector<PendingMerge> rule_based(std::vector<PendingMerge> pending) {
  // Works on its own copy, so a caller can either move its list in or keep the full one.
  std::erase_if(pending, [](const PendingMerge& p) { return !p.same_name; });
  return pending;
}

// The pass from the candidates on: rule-based pending merges kept or expired, merges of
// service addresses and unfit ones retired, up to 50 proposals, and the version stored.
Result<void> settle(store::WriteTx& tx, const std::vector<PendingMerge>& pending,
                    std::vector<MergeCandidate> candidates, std::int64_t input_version,
                    const ProposalHook& propose, const Gate& gate, RunReport& report) {
  // Expects the notes of the merges in pending to have been withdrawn by the caller already; the
  // first loop puts them back for those that still hold.
  const std::int64_t now = tx.now();
  const auto& conn = tx.conn();
  for (const auto& p : pending) {
    auto it = std::find_if(candidates.begin(), candidates.end(),
                           [&](const MergeCandidate& c) { return same_merge(p, c); });
    if (it != candidates.end()) {
      // Restores the notes under the pending merge's own survivor, with the reasons found this
      // time.
      for (std::int64_t c : p.contacts) ORVEL_TRY_VOID(annotate(tx, c, p.into, it->reasons));
      // Removed so that it is not filed again below. The reasons had to be used first, as erase
      // invalidates the iterator.
      candidates.erase(it);
      continue;
    }
    ORVEL_TRY(bool expired, expire_merge(tx, now, p));
    if (expired) ++report.expired;
  }
  // Merges of nothing but service addresses, whoever proposed them.
  ORVEL_TRY(auto all, pending_merges(conn));
  // Read again after the loop above, so merges expired there are not judged twice.
  for (const auto& p : all) {
    ORVEL_TRY(bool service, all_service_addresses(conn, members(p)));
    if (!service) continue;
    ORVEL_TRY(bool expired, expire_merge(tx, now, p));
    if (expired) ++report.expired;
  }
  // Runs before any filing, so the new proposals are not themselves put through this check in the
  // same pass.
  ORVEL_TRY_VOID(retire_unfit(tx, now, report));
  // The gate answers per account; candidates of one account ask it once.
  std::map<std::int64_t, bool> gated;
  std::vector<MergeCandidate> allowed;
  for (auto& c : candidates) {
    auto known = gated.find(c.account);
    if (known == gated.end()) {
      ORVEL_TRY(bool ok, gate(conn, c.account));
      known = gated.emplace(c.account, ok).first;
    }
    // Refused candidates are dropped before the limit is applied and use up none of the 50 places.
    if (known->second) allowed.push_back(std::move(c));
  }
  std::size_t filed = 0;
  for (const auto& c : allowed) {
    if (filed >= kMaxProposals) break;
    std::set<std::int64_t> involved(c.contacts.begin(), c.contacts.end());
    involved.insert(c.survivor);
    // Read anew for each candidate, because earlier rounds may have expired or filed merges.
    ORVEL_TRY(auto current, pending_merges(conn));
    for (const auto& p : current) {
      // One shared contact is enough, in either role, and the origin of the pending merge does not
      // matter: the new candidate replaces it.
      const bool meets = involved.contains(p.into) ||
                         std::any_of(p.contacts.begin(), p.contacts.end(),
                                     [&](std::int64_t id) { return involved.contains(id); });
      if (!meets) continue;
      ORVEL_TRY(bool expired, expire_merge(tx, now, p));
      if (expired) ++report.expired;
    }
    ORVEL_TRY_VOID(propose_merge(tx, input_version, propose, c));
    ++report.proposed;
    // Counts this pass alone; report.proposed may already hold a number from the caller.
    ++filed;
  }
  // The pass's version is a bookkeeping row outside the catalogue, stored in the pass's own
  // transaction.
  ORVEL_TRY_VOID_MAP(
      store::settings::put(conn, "global", kDedupKey, std::to_string(kDedupVersion), now), db::sql);
  return {};
}

// The pending merges with a contact or a survivor in the group.
Result<std::vector<PendingMerge>> touching_group(const store::Connection& conn,
                                                 const std::vector<std::int64_t>& group) {
  ORVEL_TRY(auto pending, pending_merges(conn));
  const std::set<std::int64_t> in_group(group.begin(), group.end());
  // A merge stays if either side touches the group: for group 1, 2 a merge of 2 into 5 is kept,
  // one of 3 into 5 is not.
  std::erase_if(pending, [&](const PendingMerge& p) {
    return !in_group.contains(p.into) &&
           std::none_of(p.contacts.begin(), p.contacts.end(),
                        [&](std::int64_t id) { return in_group.contains(id); });
  });
  return pending;
}

// What of a contact row the pass's decisions rest on; none when the row is gone.
Result<std::optional<std::string>> contact_state(const store::Connection& conn,
                                                 std::int64_t contact) {
  // Packs the columns into one text so that a single comparison notices a change in any of them.
  // Notes live in provenance_json, so writing a note changes the state too.
  return sqlx::one_text(conn,
                        "SELECT json_array(merged_into, name, company, source, provenance_json, "
                        "updated_at) FROM contact WHERE id=?1",
                        contact);
}

}  // namespace

// Searches and writes in one transaction, so it needs no comparison with an earlier reading.
// plan_dedup and commit_dedup split the same work.
Result<void> dedup_contacts(store::WriteTx& tx, std::int64_t input_version,
                            const ProposalHook& propose, const Gate& gate, RunReport& report) {
  const auto& conn = tx.conn();
  // Comes first so that the pending merges and the candidate search below see contacts as they are
  // after folding.
  ORVEL_TRY_VOID(contacts::fold_mailbox_aliases(tx));
  // Rule-based pending merges are judged afresh: their notes come out first.
  ORVEL_TRY(auto all, pending_merges(conn));
  const auto pending = rule_based(std::move(all));
  for (const auto& p : pending) {
    // A noted pair is held back from the search, so without this step a merge already pending
    // would not be found again and settle would expire it.
    for (std::int64_t c : p.contacts) ORVEL_TRY_VOID(withdraw(tx, c, p.into));
  }
  ORVEL_TRY(auto candidates, all_merge_candidates(conn, tx.now()));
  return settle(tx, pending, std::move(candidates), input_version, propose, gate, report);
}

// Only reads, and records what commit_dedup later compares: the full pending list and the state of
// each contact involved.
Result<DedupPlan> plan_dedup(const store::Connection& conn, std::int64_t now) {
  DedupPlan plan;
  ORVEL_TRY(plan.pending, pending_merges(conn));
  // Withdrawing a note of (contact, survivor) and then searching is searching with that pair
  // allowed again.
  AllowedPairs set_aside;
  // Passes a copy, so plan.pending keeps the model's merges as well; the commit compares the whole
  // list.
  for (const auto& p : rule_based(plan.pending)) {
    for (std::int64_t c : p.contacts) set_aside.insert({c, p.into});
  }
  ORVEL_TRY(plan.candidates, all_merge_candidates(conn, now, set_aside));
  // A set, so a contact that appears in several merges has its state read once.
  std::set<std::int64_t> involved;
  for (const auto& p : plan.pending) {
    involved.insert(p.into);
    involved.insert(p.contacts.begin(), p.contacts.end());
  }
  for (const auto& c : plan.candidates) {
    involved.insert(c.survivor);
    involved.insert(c.contacts.begin(), c.contacts.end());
  }
  for (std::int64_t id : involved) {
    ORVEL_TRY(auto state, contact_state(conn, id));
    plan.contacts.emplace_back(id, std::move(state));
  }
  return plan;
}

// Returns false before writing anything when the plan no longer matches the store; the caller then
// needs a new plan. Unlike dedup_contacts it does not fold mailbox aliases.
Result<bool> commit_dedup(store::WriteTx& tx, const DedupPlan& plan, std::int64_t input_version,
                          const ProposalHook& propose, const Gate& gate, RunReport& report) {
  const auto& conn = tx.conn();
  ORVEL_TRY(auto pending, pending_merges(conn));
  if (pending != plan.pending) return false;
  // Must be finished before the withdrawals below, which change provenance_json and would make the
  // contacts differ from the plan.
  for (const auto& [id, seen] : plan.contacts) {
    ORVEL_TRY(auto state, contact_state(conn, id));
    if (state != seen) return false;
  }
  const auto kept = rule_based(std::move(pending));
  for (const auto& p : kept) {
    for (std::int64_t c : p.contacts) ORVEL_TRY_VOID(withdraw(tx, c, p.into));
  }
  ORVEL_TRY_VOID(settle(tx, kept, plan.candidates, input_version, propose, gate, report));
  return true;
}

namespace {

// The check as read at `now`; with `states`, the contact rows it rests on as well, which only
// a plan read before the write needs.
Result<ContactMergePlan> read_check(const store::Connection& conn, std::int64_t contact,
                                    std::int64_t now, bool states) {
  ContactMergePlan plan;
  plan.contact = contact;
  plan.now = now;
  // Recorded before the early returns, so even a plan without a candidate carries the state of its
  // contact.
  if (states) {
    ORVEL_TRY(auto seen, contact_state(conn, contact));
    plan.contacts.emplace_back(contact, std::move(seen));
  }
  ORVEL_TRY(auto name, sqlx::one_text(conn,
                                      "SELECT name FROM contact WHERE id=?1 AND merged_into IS "
                                      "NULL",
                                      contact));
  // No name comes back for a contact that is gone or already merged; the plan then has neither
  // group nor candidate.
  if (!name) return plan;
  const auto key = name_key(*name);
  if (!key) return plan;
  ORVEL_TRY(auto groups, name_groups(conn));
  auto group = groups.find(*key);
  // A name held by one contact alone leaves nothing to merge.
  if (group == groups.end() || group->second.size() < 2) return plan;
  plan.group = std::move(group->second);
  ORVEL_TRY(plan.pending, touching_group(conn, plan.group));
  AllowedPairs allowed;
  // Pairs of all touching merges are allowed again, the model's included, whereas plan_dedup sets
  // aside only the rule-based ones. The notes themselves stay in place during the search.
  for (const auto& p : plan.pending) {
    for (std::int64_t c : p.contacts) allowed.insert({c, p.into});
  }
  ORVEL_TRY(auto own, own_names(conn));
  ORVEL_TRY(plan.candidate,
            group_candidate(conn, plan.group, own, base::sat_sub(now, kMergeYearMs), allowed));
  if (!states) return plan;
  std::set<std::int64_t> involved(plan.group.begin(), plan.group.end());
  for (const auto& p : plan.pending) {
    involved.insert(p.into);
    involved.insert(p.contacts.begin(), p.contacts.end());
  }
  // The contact's own state was stored at the start; without this it would be read and compared
  // twice.
  involved.erase(contact);
  for (std::int64_t id : involved) {
    ORVEL_TRY(auto state, contact_state(conn, id));
    plan.contacts.emplace_back(id, std::move(state));
  }
  return plan;
}

// The check's writes: overlapping pending merges other than the candidate expire, and the
// candidate is filed unless it is pending already. No candidate expires nothing.
Result<void> settle_for_contact(store::WriteTx& tx, const ContactMergePlan& plan,
                                std::int64_t input_version, const ProposalHook& propose,
                                RunReport& report) {
  if (!plan.candidate) return {};
  const auto& candidate = *plan.candidate;
  const auto same = std::find_if(plan.pending.begin(), plan.pending.end(),
                                 [&](const PendingMerge& p) { return same_merge(p, candidate); });
  for (const auto& p : plan.pending) {
    // Compared by id, so only the one matching suggestion is spared.
    if (same != plan.pending.end() && p.id == same->id) continue;
    ORVEL_TRY(bool expired, expire_merge(tx, tx.now(), p));
    if (expired) ++report.expired;
  }
  // The pending suggestion already covers these people and is left with its notes as they are,
  // even if it names another survivor.
  if (same != plan.pending.end()) return {};
  ORVEL_TRY_VOID(propose_merge(tx, input_version, propose, candidate));
  ++report.proposed;
  return {};
}

}  // namespace

Result<ContactMergePlan> plan_merge_for_contact(const store::Connection& conn, std::int64_t contact,
                                                std::int64_t now) {
  return read_check(conn, contact, now, true);
}

// Checks everything before the first write, so false means the transaction was not touched by this
// call.
Result<bool> commit_merge_for_contact(store::WriteTx& tx, const ContactMergePlan& plan,
                                      std::int64_t input_version, const ProposalHook& propose,
                                      RunReport& report) {
  const auto& conn = tx.conn();
  for (const auto& [id, seen] : plan.contacts) {
    ORVEL_TRY(auto state, contact_state(conn, id));
    if (state != seen) return false;
  }
  // Without a group the pending merges were not read into the plan, so there is nothing to
  // compare.
  if (!plan.group.empty()) {
    ORVEL_TRY(auto pending, touching_group(conn, plan.group));
    if (pending != plan.pending) return false;
  }
  ORVEL_TRY_VOID(settle_for_contact(tx, plan, input_version, propose, report));
  return true;
}

Result<void> merge_for_contact(store::WriteTx& tx, std::int64_t contact, std::int64_t input_version,
                               const ProposalHook& propose, RunReport& report,
                               const ContactMergePlan* plan) {
  // A plan made for a different contact is ignored and the check is done afresh.
  if (plan != nullptr && plan->contact == contact) {
    ORVEL_TRY(bool done, commit_merge_for_contact(tx, *plan, input_version, propose, report));
    // A refused plan has written nothing, so the fresh check below can start from the current
    // rows.
    if (done) return {};
  }
  // No plan, or its rows changed since: the check reads inside the transaction.
  ORVEL_TRY(auto fresh, read_check(tx.conn(), contact, tx.now(), false));
  return settle_for_contact(tx, fresh, input_version, propose, report);
}

// Returns 0 when no version is stored or its text is not a decimal number; a failed read is still
// an error.
Result<std::int64_t> dedup_version(const store::Connection& conn) {
  ORVEL_TRY_MAP(auto text, store::settings::stored_text(conn, "global", kDedupKey), db::sql);
  if (!text) return std::int64_t{0};
  return base::parse_decimal_i64(*text).value_or(0);
}

}  // namespace orvel::people::enrich
