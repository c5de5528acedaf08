// Merge candidates without a model: contacts of one name grouped, turned into persons with
// their addresses and mail activity, a survivor chosen and every other person scored
// against it. Reads only.
#include <algorithm>
#include <list>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal.h"
#include "orvel/base/saturating.h"
#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_class.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/contract/codec.h"
#include "orvel/contract/json_int.h"
#include "orvel/core/addressing.h"
#include "orvel/people/enrich.h"
#include "orvel/store/connection.h"
#include "sqlx.h"

namespace orvel::people::enrich {
namespace {

// 365 days in milliseconds, 365 × 86'400'000. A person whose last mail is older than this drops
// out of a group.
constexpr std::int64_t kCandidateYearMs = 31'536'000'000;

// One email address of a person, with the mail exchanged over it. The mailbox is filled only for
// Gmail addresses. The local part stays unset for role addresses and for those that sent nothing
// but bulk mail, and the domain is empty when the participant has none.
struct Address {
  std::optional<std::string> mailbox;
  std::optional<std::string> local;
  std::string domain;
  std::int64_t received = 0;
  std::int64_t sent = 0;
  std::int64_t last = 0;
};

// One or more contacts taken as the same human. The first contact is the one that stands for the
// person, so folding has to append further contacts behind it. Key and rank come from that first
// contact and are not recomputed when others are folded in.
struct Person {
  std::vector<std::int64_t> contacts;
  std::string key;
  std::vector<std::string> names;
  std::optional<std::string> company;
  std::map<std::int64_t, Address> addresses;
  bool in_book = false;
  // Source class, then message count. A lower class wins, and within one class the higher count
  // wins.
  std::pair<int, std::int64_t> rank;

  [[nodiscard]] std::int64_t received() const {
    std::int64_t n = 0;
    for (const auto& [id, a] : addresses) n += a.received;
    return n;
  }
  [[nodiscard]] std::int64_t sent() const {
    std::int64_t n = 0;
    for (const auto& [id, a] : addresses) n += a.sent;
    return n;
  }
  // Written to or heard from at least once, over all addresses together.
  [[nodiscard]] bool active() const { return received() + sent() > 0; }
  [[nodiscard]] std::int64_t last() const {
    std::int64_t n = 0;
    for (const auto& [id, a] : addresses) n = std::max(n, a.last);
    return n;
  }
};

// The alphabetic characters of the text, lower-cased.
std::string letters(std::string_view text) {
  std::string kept;
  for (std::size_t i = 0; i < text.size();) {
    const auto ch = base::decode_utf8_lossy(text, i);
    // Ill-formed bytes, digits, dots and other marks fall away, so "Jane.Doe99" ends up as
    // "janedoe".
    if (ch.well_formed && base::is_unicode_alphabetic(ch.cp))
      kept.append(text.substr(i, ch.length));
    i += ch.length;
  }
  return base::unicode_lower(kept, base::IllFormedUtf8::kKeep);
}

// Each byte of the marks is a separator of its own, so the marks have to be ASCII for multi-byte
// characters to stay whole.
std::vector<std::string> split_words(std::string_view text, std::string_view marks) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    // The end of the text counts as one more separator, which is how the last word gets out. Empty
    // stretches yield nothing: "ann,,lee" split at "," gives "ann" at i = 3, nothing at i = 4, and
    // "lee" at i = 8.
    if (i == text.size() || marks.find(text[i]) != std::string_view::npos) {
      if (i > start) out.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

bool gmail_domain(std::string_view address) {
  // The last @ counts, and an address without one is not Gmail.
  const auto at = address.rfind('@');
  if (at == std::string_view::npos) return false;
  const std::string domain =
      base::unicode_lower(address.substr(at + 1), base::IllFormedUtf8::kKeep);
  return domain == "gmail.com" || domain == "googlemail.com";
}

// Keeps the order in which reasons were first seen, so several scored persons can add theirs
// without repeats.
void add(std::vector<std::string>& reasons, std::string_view reason) {
  if (std::find(reasons.begin(), reasons.end(), reason) == reasons.end()) {
    reasons.emplace_back(reason);
  }
}

Result<std::set<std::int64_t>> context_groups(const store::Connection& conn,
                                              const std::vector<std::int64_t>& contacts) {
  std::set<std::int64_t> out;
  for (std::int64_t c : contacts) {
    ORVEL_TRY(auto groups, contact_context_groups(conn, c));
    out.insert(groups.begin(), groups.end());
  }
  return out;
}

// Both sides' reasons and score; none below 0.6.
std::optional<std::pair<std::vector<std::string>, float>> score_pair(const Person& a,
                                                                     const Person& b) {
  // Two persons holding the same participant or the same Gmail mailbox key are no pair to propose.
  // The key catches two participants whose addresses are spelled differently but reach one
  // mailbox.
  for (const auto& [id, x] : a.addresses) {
    if (b.addresses.contains(id)) return std::nullopt;
    for (const auto& [other, y] : b.addresses) {
      if (x.mailbox && y.mailbox && *x.mailbox == *y.mailbox) return std::nullopt;
    }
  }
  const bool aa = a.active();
  const bool ba = b.active();
  // With mail on one side only, the pair counts in a single case: the active side has written to
  // the owner and is not in the address book, while the silent side is in it. Two silent sides
  // never count.
  if (aa != ba) {
    const Person& on = aa ? a : b;
    const Person& off = aa ? b : a;
    if (!(on.received() >= 1 && !on.in_book && off.in_book)) return std::nullopt;
  } else if (!aa) {
    return std::nullopt;
  }
  std::vector<std::string> reasons = {"same_name"};
  // A shared name alone starts at 0.45, below the 0.6 needed at the end, so some further evidence
  // must be found.
  float score = 0.45F;
  bool local_match = false;
  for (const auto& [id, x] : a.addresses) {
    if (!x.local) continue;
    const std::string reduced = letters(*x.local);
    // One or two letters match by chance too easily: "j.d" reduces to "jd" and is passed over.
    if (base::utf8_char_count(reduced) <= 2) continue;
    for (const auto& [other, y] : b.addresses) {
      if (y.local && *y.local == reduced) local_match = true;
    }
  }
  if (local_match) {
    reasons.emplace_back("same_local_part");
    // Replaces the base instead of adding to it, and the weaker name test below is then not tried,
    // so the two reasons never appear together.
    score = 0.65F;
  } else {
    const auto in_locals = [](const Person& p, const std::string& word) {
      for (const auto& [id, x] : p.addresses) {
        if (x.local && letters(*x.local).find(word) != std::string::npos) return true;
      }
      return false;
    };
    // Both sides come from one name group, so the words of a's key serve for both. One word found
    // inside a local part on each side is enough: "doe" is in "jdoe" and in "jane.doe".
    for (const auto& word : split_words(a.key, " ")) {
      if (in_locals(a, word) && in_locals(b, word)) {
        reasons.emplace_back("name_in_address");
        score = 0.55F;
        break;
      }
    }
  }
  if (a.sent() >= 1 && b.sent() >= 1) {
    reasons.emplace_back("wrote_to_both");
    score += 0.15F;
  }
  if (a.company && b.company && *a.company == *b.company) {
    reasons.emplace_back("same_company");
    score += 0.15F;
  }
  if (a.received() >= 1 && b.received() >= 1) {
    reasons.emplace_back("both_wrote_to_me");
    score += 0.10F;
  }
  // Only addresses with a local part lend their domain, so a role or bulk address can't make two
  // people look like colleagues. The reason counts once, however many domains agree.
  std::set<std::string> domains;
  for (const auto& [id, x] : a.addresses) {
    if (x.local && !x.domain.empty()) domains.insert(x.domain);
  }
  for (const auto& [id, y] : b.addresses) {
    if (y.local && !y.domain.empty() && domains.contains(y.domain)) {
      reasons.emplace_back("same_domain");
      score += 0.10F;
      break;
    }
  }
  if (a.in_book || b.in_book) {
    reasons.emplace_back("in_address_book");
    score += 0.05F;
  }
  // All the evidence together would reach 0.65 + 0.15 + 0.15 + 0.10 + 0.10 + 0.05 = 1.20, so the
  // cap keeps a scored pair short of certainty.
  score = std::min(score, 0.95F);
  if (score < 0.6F) return std::nullopt;
  return std::pair(std::move(reasons), score);
}

// What the owner exchanged with one address: mail received from it (live and archived), of
// that the personal mail, the count written to it, and the latest moment of any. One walk of
// each source's index, where a subquery per figure walked the same entries several times.
struct Exchanged {
  // Live and archived mail added up, the personal part included.
  std::int64_t received = 0;
  std::int64_t personal = 0;
  std::int64_t sent = 0;
  std::int64_t last = 0;
};

Result<Exchanged> exchange_of(const store::Connection& conn, std::int64_t participant) {
  // Three aggregate selects, each giving one row even when nothing matches: 0 is live mail, 1 the
  // archive, 2 mail sent. The CASE sums are wrapped in COALESCE because SUM over no rows is null.
  // The server's time is used when positive, otherwise the sent time.
  ORVEL_TRY(
      auto st,
      sqlx::query(conn,
                  "SELECT 0, COUNT(*), COALESCE(SUM(CASE WHEN m.list_id IS NULL AND "
                  "m.list_unsubscribe IS NULL AND COALESCE(m.precedence, '') NOT IN "
                  "('bulk', 'list', 'junk') THEN 1 ELSE 0 END), 0), MAX(CASE WHEN "
                  "m.internal_at > 0 THEN m.internal_at ELSE m.sent_at END) FROM v_message m "
                  "WHERE m.from_participant = ?1 AND m.deleted_at IS NULL UNION ALL SELECT 1, "
                  "COUNT(*), COALESCE(SUM(CASE WHEN ra.personal = 1 THEN 1 ELSE 0 END), 0), "
                  "MAX(CASE WHEN ra.internal_at > 0 THEN ra.internal_at ELSE ra.sent_at END) "
                  "FROM received_archive ra WHERE ra.participant_id = ?1 UNION ALL SELECT 2, " +
                      std::string(detail::kSentCountSum) +
                      ", 0, MAX(sr.last_at) FROM v_sent_recipient sr WHERE sr.participant_id = ?1",
                  participant));
  Exchanged out;
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) break;
    if (st.column_int64(0) < 2) {  // live or archived mail from the address
      out.received += st.column_int64(1);
      out.personal += st.column_int64(2);
    } else {
      out.sent = st.column_int64(1);
    }
    // MAX over no rows is null. Skipping it leaves the latest moment at what the other sources
    // gave, or at 0.
    if (!st.is_null(3)) out.last = std::max(out.last, st.column_int64(3));
  }
  return out;
}

// Loads one contact as a person of its own. An empty result means the contact is gone, already
// merged, unnamed, or has a name that gives no key; the caller passes over it, while a database
// error ends the whole run.
Result<std::optional<Person>> person_of(const store::Connection& conn, std::int64_t id) {
  Person p;
  {
    ORVEL_TRY(auto st, sqlx::query(conn,
                                   "SELECT name, company, source FROM contact WHERE id=?1 AND "
                                   "merged_into IS NULL",
                                   id));
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row || st.is_null(0)) return std::optional<Person>{};
    const std::string name = st.column_text(0);
    auto key = name_key(name);
    if (!key) return std::optional<Person>{};
    p.contacts = {id};
    p.key = std::move(*key);
    p.names = {name};
    if (!st.is_null(1)) {
      auto company = norm_name(st.column_text(1));
      // A company that normalises to nothing stays unset, otherwise two blank ones would count as
      // the same company.
      if (!company.empty()) p.company = std::move(company);
    }
    p.in_book = st.column_text(2) == "google";
  }
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT p.id, p.value_norm, COALESCE(p.registrable_domain, "
                                 "p.domain, '') FROM contact_address ca JOIN v_participant p ON "
                                 "p.id = ca.participant_id WHERE ca.contact_id = ?1 AND p.kind = "
                                 "'email'",
                                 id));
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) break;
    Address a;
    const std::int64_t participant = st.column_int64(0);
    const std::string address = st.column_text(1);
    if (gmail_domain(address)) a.mailbox = core::addressing::mailbox_key(address);
    a.domain = st.column_text(2);
    ORVEL_TRY(const auto exchanged, exchange_of(conn, participant));
    a.received = exchanged.received;
    a.sent = exchanged.sent;
    a.last = exchanged.last;
    const auto at = address.rfind('@');
    std::string local = at == std::string::npos ? address : address.substr(0, at);
    // Mail came in, none of it personal, and nothing was ever written back. With 12 received, 0
    // personal and 0 sent the address is bulk only; with 0 received it is not, so a silent address
    // keeps its local part.
    const bool bulk_only = exchanged.personal == 0 && a.sent == 0 && a.received > 0;
    // An address without a local part stays in the map: it still joins persons and counts as
    // activity, but gives no evidence from its local part or domain.
    if (!is_role_local(local) && !bulk_only) a.local = std::move(local);
    p.addresses.emplace(participant, std::move(a));
  }
  ORVEL_TRY(p.rank, survivor_rank(conn, id));
  return std::optional<Person>(std::move(p));
}

// Persons that share an address are one. Each person in sorted order either starts a new
// person or folds, together with every person it shares an address with, into the first of
// them; the later of those fold first, as they come off the back. An owner map of addresses
// and a union of folded persons find the sharers, and contacts and names are spliced, the
// smaller address map merged into the larger, so a large group costs n log n rather than a
// scan of every person taken for every person.
std::vector<Person> people_of(std::vector<Person> sorted) {
  // Lists are used while folding because a splice moves a whole list in constant time. A slot
  // whose parent is its own index is a root, meaning a person not folded into another.
  struct Slot {
    Person person;
    std::list<std::int64_t> contacts;
    std::list<std::string> names;
    std::size_t parent = 0;
  };
  std::vector<Slot> slots;
  slots.reserve(sorted.size());
  // Participant id to the slot that first claimed it. That slot may have been folded since, so an
  // entry has to go through root() before use.
  std::unordered_map<std::int64_t, std::size_t> owner;
  // The first loop finds the root, the second points every slot passed on the way straight at it.
  // With 3 → 2 → 0, root(3) gives 0 and leaves 3 pointing at 0.
  const auto root = [&](std::size_t i) {
    std::size_t r = i;
    while (slots[r].parent != r) r = slots[r].parent;
    while (slots[i].parent != r) i = std::exchange(slots[i].parent, r);
    return r;
  };
  // The target keeps its key and rank, and its own company if it has one. The other slot is left
  // drained, so its parent must be set to the target right after.
  const auto fold = [](Slot& into, Slot& other) {
    into.contacts.splice(into.contacts.end(), other.contacts);
    into.names.splice(into.names.end(), other.names);
    Person& a = into.person;
    Person& b = other.person;
    if (!a.company) a.company = std::move(b.company);
    a.in_book = a.in_book || b.in_book;
    // The same participant carries the same record on either side, so which map keeps it
    // does not matter.
    if (a.addresses.size() < b.addresses.size()) a.addresses.swap(b.addresses);
    // Merge moves only the ids the target lacks and leaves the duplicates behind, which the clear
    // then drops.
    a.addresses.merge(b.addresses);
    b.addresses.clear();
  };
  for (auto& p : sorted) {
    std::vector<std::size_t> sharing;
    for (const auto& [id, a] : p.addresses) {
      if (auto it = owner.find(id); it != owner.end()) sharing.push_back(root(it->second));
    }
    // Slots are numbered in input order, so after sorting the front is the best-ranked sharer.
    // Duplicates must go, since two addresses can lead to one root and a slot must not be folded
    // twice.
    std::sort(sharing.begin(), sharing.end());
    sharing.erase(std::unique(sharing.begin(), sharing.end()), sharing.end());
    const std::size_t self = slots.size();
    Slot& slot = slots.emplace_back();
    slot.contacts.assign(p.contacts.begin(), p.contacts.end());
    slot.names.assign(p.names.begin(), p.names.end());
    slot.person = std::move(p);
    slot.parent = self;
    const std::size_t into = sharing.empty() ? self : sharing.front();
    // Runs from the last index down to 1, leaving index 0 as the target: for sharers 1, 4 and 6 it
    // folds 6 into 1, then 4 into 1.
    for (std::size_t k = sharing.size(); k-- > 1;) {
      fold(slots[into], slots[sharing[k]]);
      slots[sharing[k]].parent = into;
    }
    if (into != self) {
      // Addresses first: the fold moves them.
      for (const auto& [id, a] : slots[self].person.addresses) owner.try_emplace(id, into);
      fold(slots[into], slots[self]);
      slots[self].parent = into;
    } else {
      // No sharer was found, so all these addresses are new and this slot claims them.
      for (const auto& [id, a] : slot.person.addresses) owner.try_emplace(id, self);
    }
  }
  std::vector<Person> taken;
  // Only roots are persons now. Walking the slots in order keeps the ranking of the input, which
  // the choice of survivor relies on.
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].parent != i) continue;
    Person& p = slots[i].person;
    p.contacts.assign(slots[i].contacts.begin(), slots[i].contacts.end());
    p.names.assign(slots[i].names.begin(), slots[i].names.end());
    taken.push_back(std::move(p));
  }
  return taken;
}

}  // namespace

// The key under which contacts count as having one name. Role names and names outside two to four
// words give none, and at least two words must be longer than one character: a normalised "mary j
// smith" passes, "j smith" does not.
std::optional<std::string> name_key(std::string_view name) {
  if (is_role_name(name)) return std::nullopt;
  std::string key = norm_name(name);
  const auto words = split_words(key, " ");
  if (words.size() < 2 || words.size() > 4) return std::nullopt;
  const auto long_words = std::count_if(words.begin(), words.end(), [](const std::string& w) {
    return base::utf8_char_count(w) > 1;
  });
  if (long_words < 2) return std::nullopt;
  return key;
}

// Tells a sender named after its domain from a person. The letters of the name are held against
// the first label and against the whole domain, so "Shop.example" matches shop.example through
// "shopexample".
bool name_matches_domain(std::string_view name, const std::vector<std::string>& domains) {
  const std::string reduced = letters(name);
  for (const auto& domain : domains) {
    const std::string first = letters(std::string_view(domain).substr(0, domain.find('.')));
    if (reduced == first || reduced == letters(domain)) return true;
  }
  return false;
}

// Contacts whose name gives no key are left out. Ids in a group ascend because the query orders
// them; groups of one are kept here and refused by group_candidate.
Result<std::map<std::string, std::vector<std::int64_t>>> name_groups(
    const store::Connection& conn) {
  std::map<std::string, std::vector<std::int64_t>> out;
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT id, name FROM contact WHERE merged_into IS NULL AND name "
                                 "IS NOT NULL ORDER BY id"));
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) return out;
    if (auto key = name_key(st.column_text(1))) out[*key].push_back(st.column_int64(0));
  }
}

// Normalised with norm_name just as name_key does it, so a person's key can be looked up here
// directly.
Result<std::set<std::string>> own_names(const store::Connection& conn) {
  std::set<std::string> out;
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT display_name FROM v_account UNION SELECT sender_name FROM "
                                 "v_account UNION SELECT name FROM v_identity"));
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) return out;
    if (st.is_null(0)) continue;
    auto n = norm_name(st.column_text(0));
    if (!n.empty()) out.insert(std::move(n));
  }
}

// The survivors this contact was already proposed to merge into, as kept in its provenance. Absent
// or unreadable provenance gives an empty list, not an error.
Result<std::vector<std::int64_t>> proposed_into(const store::Connection& conn,
                                                std::int64_t contact) {
  std::vector<std::int64_t> out;
  ORVEL_TRY(auto text,
            sqlx::one_text(conn, "SELECT provenance_json FROM contact WHERE id=?1", contact));
  if (!text) return out;
  auto parsed = contract::parse_json(*text);
  if (!parsed || !parsed->is_object()) return out;
  const auto& doc = *parsed;
  auto it = doc.find("proposed");
  if (it == doc.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    // An unsigned value past the signed range would wrap to another contact's id.
    const auto id = contract::json_i64(v);
    // One unusable entry voids the whole list, including the ids read before it.
    if (!id) return {};
    out.push_back(*id);
  }
  return out;
}

// A lower first number and a higher count make the better survivor. Google contacts get 0, manual
// ones 1, the rest 2; a contact that is not there ranks as 2 with no messages.
Result<std::pair<int, std::int64_t>> survivor_rank(const store::Connection& conn,
                                                   std::int64_t contact) {
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT CASE source WHEN 'google' THEN 0 WHEN 'manual' THEN 1 "
                                 "ELSE 2 END, (SELECT COUNT(*) FROM v_message m WHERE "
                                 "m.from_participant IN (SELECT participant_id FROM "
                                 "contact_address WHERE contact_id = c.id)) FROM contact c WHERE "
                                 "c.id = ?1",
                                 contact));
  ORVEL_TRY(bool row, sqlx::step(st));
  if (!row) return std::pair(2, std::int64_t{0});
  return std::pair(static_cast<int>(st.column_int64(0)), st.column_int64(1));
}

// The groups of the accounts a contact came from, together with those of the accounts that hold
// mail from its addresses. A contact can thus belong to several groups, or to none.
Result<std::set<std::int64_t>> contact_context_groups(const store::Connection& conn,
                                                      std::int64_t contact) {
  ORVEL_TRY(auto groups,
            sqlx::ints(conn,
                       "SELECT DISTINCT a.context_group_id FROM v_account a WHERE a.id IN (SELECT "
                       "source_account_id FROM contact_address WHERE contact_id = ?1 UNION SELECT "
                       "m.account_id FROM v_message m WHERE m.from_participant IN (SELECT "
                       "participant_id FROM contact_address WHERE contact_id = ?1))",
                       contact));
  return std::set<std::int64_t>(groups.begin(), groups.end());
}

namespace {

// One organisation's addresses under the names of its people: "Acme Billing" at acme.com is
// the company, not a person to merge.
bool names_the_organisation(const std::vector<Person>& kept) {
  std::set<std::string> domains;
  for (const auto& p : kept) {
    for (const auto& [id, a] : p.addresses) domains.insert(a.domain);
  }
  // An address at a second domain, or with none at all, makes the set larger than one and ends the
  // test. Free mail domains are excluded because strangers share them.
  if (domains.size() == 1 && !core::addressing::is_free_mail_domain(*domains.begin())) {
    const std::string& domain = *domains.begin();
    const std::string label = letters(std::string_view(domain).substr(0, domain.find('.')));
    for (const auto& p : kept) {
      for (const auto& name : p.names) {
        // Words end at any white space (a no-break space too) and at commas.
        for (const auto piece : base::split_unicode_space(name)) {
          for (const auto& word : split_words(piece, ",")) {
            const std::string w = letters(word);
            // One such word in a single name refuses the whole group. Words under three letters,
            // such as "co", are skipped because they turn up inside many labels.
            if (base::utf8_char_count(w) >= 3 && label.find(w) != std::string::npos) return true;
          }
        }
      }
    }
  }
  return false;
}

}  // namespace

// Turns one name group into at most one candidate: a survivor and the contacts to merge into it.
// Persons last active before since are dropped. The allowed pairs are (contact, survivor) and may
// be proposed again although already noted.
Result<std::optional<MergeCandidate>> group_candidate(const store::Connection& conn,
                                                      const std::vector<std::int64_t>& contacts,
                                                      const std::set<std::string>& own,
                                                      std::int64_t since,
                                                      const AllowedPairs& allowed) {
  using None = std::optional<MergeCandidate>;
  if (contacts.size() < 2) return None{};
  std::vector<Person> persons;
  for (std::int64_t id : contacts) {
    ORVEL_TRY(auto p, person_of(conn, id));
    if (p) persons.push_back(std::move(*p));
  }
  // Must come before people_of, which folds into the earliest person. A Google contact with 2
  // messages precedes a manual one with 50; within one source more messages come first, then the
  // lower id.
  std::stable_sort(persons.begin(), persons.end(), [](const Person& a, const Person& b) {
    return std::tuple(a.rank.first, -a.rank.second, a.contacts.front()) <
           std::tuple(b.rank.first, -b.rank.second, b.contacts.front());
  });
  persons = people_of(std::move(persons));
  std::vector<Person> kept;
  for (auto& p : persons) {
    bool has_local = false;
    std::vector<std::string> domains;
    for (const auto& [id, a] : p.addresses) {
      has_local = has_local || a.local.has_value();
      if (!a.domain.empty()) domains.push_back(a.domain);
    }
    // A person with only role or bulk addresses can't be matched, and the owner's own name is not
    // a merge to offer.
    if (!has_local || own.contains(p.key)) continue;
    bool drop = false;
    for (const auto& name : p.names) drop = drop || name_matches_domain(name, domains);
    for (std::int64_t c : p.contacts) {
      // Stops at the first hit, since the next never_ai result would overwrite it. One such
      // contact excludes the whole person.
      if (drop) break;
      ORVEL_TRY(drop, never_ai(conn, c));
    }
    if (!drop) kept.push_back(std::move(p));
  }
  if (kept.size() < 2) return None{};
  // Counted before the age filter below, so people with only old mail still add to the limit of
  // four. More than four active people of one name are taken as too ambiguous.
  const auto active =
      std::count_if(kept.begin(), kept.end(), [](const Person& p) { return p.active(); });
  if (active == 0 || active > 4) return None{};
  if (names_the_organisation(kept)) return None{};
  // A person active exactly at since stays. This follows the organisation test, which therefore
  // also sees the addresses of people dropped here.
  std::erase_if(kept, [&](const Person& p) { return p.last() < since; });
  if (kept.size() < 2) return None{};
  const auto still =
      std::count_if(kept.begin(), kept.end(), [](const Person& p) { return p.active(); });
  if (still == 0) return None{};
  // With two or more active people the survivor must be one of them. The rotation brings the first
  // active one to the front and keeps the others in order: idle, A, B becomes A, idle, B.
  if (still >= 2) {
    auto first = std::find_if(kept.begin(), kept.end(), [](const Person& p) { return p.active(); });
    std::rotate(kept.begin(), first, first + 1);
  }
  const Person& side = kept.front();
  MergeCandidate out;
  out.survivor = side.contacts.front();
  ORVEL_TRY(auto groups, context_groups(conn, side.contacts));
  // The survivor has to lie in exactly one context group; with none or several there is no
  // candidate.
  if (groups.size() != 1) return None{};
  out.confidence = 1.0F;
  out.last_activity = side.last();
  for (std::size_t i = 1; i < kept.size(); ++i) {
    const Person& other = kept[i];
    ORVEL_TRY(auto theirs, context_groups(conn, other.contacts));
    // The union must still be that one group, so the other person is either in the same group or
    // in none.
    theirs.insert(groups.begin(), groups.end());
    if (theirs.size() != 1) continue;
    auto scored = score_pair(other, side);
    if (!scored) continue;
    bool joined = false;
    for (std::int64_t c : other.contacts) {
      ORVEL_TRY(auto proposed, proposed_into(conn, c));
      const bool noted =
          std::find(proposed.begin(), proposed.end(), out.survivor) != proposed.end();
      // Already proposed for this survivor, so it is not offered again unless the pair is allowed.
      // This is decided per contact, so a person may join with only some of its contacts.
      if (noted && !allowed.contains({c, out.survivor})) continue;
      out.contacts.push_back(c);
      joined = true;
    }
    // A person with no contact left to offer must not lend its reasons, score or activity to the
    // candidate.
    if (!joined) continue;
    for (const auto& r : scored->first) add(out.reasons, r);
    // The weakest pair decides: scores of 0.95 and 0.65 give a candidate of 0.65. The starting 1.0
    // never survives, because at least one person scored at most 0.95 has joined.
    out.confidence = std::min(out.confidence, scored->second);
    out.last_activity = std::max(out.last_activity, other.last());
  }
  if (out.contacts.empty()) return None{};
  // The first contact to be merged names the account, and the survivor is asked only if that one
  // has none. Without an account the candidate is dropped.
  ORVEL_TRY(auto account, home_account(conn, out.contacts.front()));
  if (!account) {
    ORVEL_TRY(account, home_account(conn, out.survivor));
  }
  if (!account) return None{};
  out.account = *account;
  return std::optional(std::move(out));
}

// With no pairs allowed, proposals already noted stay out.
Result<std::vector<MergeCandidate>> all_merge_candidates(const store::Connection& conn,
                                                         std::int64_t now) {
  return all_merge_candidates(conn, now, {});
}

Result<std::vector<MergeCandidate>> all_merge_candidates(const store::Connection& conn,
                                                         std::int64_t now,
                                                         const AllowedPairs& set_aside) {
  ORVEL_TRY(auto own, own_names(conn));
  ORVEL_TRY(auto groups, name_groups(conn));
  std::vector<MergeCandidate> out;
  for (const auto& [key, ids] : groups) {
    // The subtraction saturates, so an extreme now can't wrap the one-year limit around.
    ORVEL_TRY(auto c,
              group_candidate(conn, ids, own, base::sat_sub(now, kCandidateYearMs), set_aside));
    if (!c) continue;
    // A second age limit that depends on the account, which is known only once the candidate is
    // built. It is tested against the latest activity of anyone in the candidate.
    ORVEL_TRY(auto since, current_since(conn, c->account, now));
    if (c->last_activity < since) continue;
    out.push_back(std::move(*c));
  }
  // Highest confidence first, then the lower survivor id, so equal scores come out in the same
  // order on each run.
  std::stable_sort(out.begin(), out.end(), [](const MergeCandidate& a, const MergeCandidate& b) {
    if (a.confidence != b.confidence) return a.confidence > b.confidence;
    return a.survivor < b.survivor;
  });
  return out;
}

}  // namespace orvel::people::enrich
