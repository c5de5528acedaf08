// The import plan: document keys mapped to this database's rows, each row counted as added,
// updated, unchanged or unresolved; the newer side wins and the user's own decisions stand.
#include "portability_plan.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "orvel/base/expected.h"
#include "orvel/contract/settings.h"
#include "orvel/runtime/settings_validation.h"
#include "orvel/store/sql_value.h"
#include "portability_sql.h"

namespace orvel::runtime::portability {
namespace {

using sql::each;
using sql::parse_stored_json;
using sql::Result;
using sql::same_json;
using sql::Sqlx;
using store::Connection;
using store::Statement;

// The verdict on one document row. Each row that a section handles gets exactly one of these, so
// the four counters of a section add up to its total.
enum class Outcome : std::uint8_t { kAdded, kUpdated, kUnchanged, kUnresolved };

// The one text form used for JSON that is stored or matched as text. A rule's predicate is looked
// up by this exact text, so a change of formatting here would stop existing rules from being
// found.
std::string compact(const Json& value) { return value.dump(); }

// Two optional values equal when both are absent or both hold the same value.
template <class T>
bool same(const std::optional<T>& a, const std::optional<T>& b) {
  return a == b;
}

// Compares JSON from the database with JSON from the document by value, not by text. Presence
// counts too: a missing value equals another missing value, but a missing value and a present JSON
// null are different.
bool same_opt_json(const std::optional<Json>& a, const std::optional<AnyValue>& b) {
  if (!a || !b) return !a && !b;
  return same_json(*a, b->json());
}

// The running tally of one section. It wraps the public counts so that the total and the matching
// counter move in a single call and cannot drift apart.
struct Counts {
  ImportSectionCounts counts;
  void add(Outcome o) {
    ++counts.total;
    switch (o) {
      case Outcome::kAdded:
        ++counts.added;
        break;
      case Outcome::kUpdated:
        ++counts.updated;
        break;
      case Outcome::kUnchanged:
        ++counts.unchanged;
        break;
      case Outcome::kUnresolved:
        ++counts.unresolved;
        break;
    }
  }
};

// Translates what a document can name (account addresses, remote ids, parties, group and view
// names) into row ids of this database. Accounts and groups are loaded once by build(); everything
// else is queried when asked for. A name without a row comes back as an empty optional and not as
// an error, which lets the planner count the row as unresolved and go on.
class Resolver {
 public:
  // Loads nothing yet. Before build() runs the account map is empty, so account(), conversation()
  // and message() would find nothing at all.
  explicit Resolver(const Connection& conn) : conn_(conn) {}

  Result<void> build() {
    // Accounts being removed are left out, so every row tied to one of them is treated as if the
    // account did not exist here.
    ORVEL_TRY_VOID(each(conn_,
                        "SELECT id, address FROM account WHERE status != 'removing' ORDER BY id",
                        [&](const Statement& st) -> Result<void> {
                          // Rows arrive in ascending id order and a later one overwrites an
                          // earlier one, so if two accounts share an address the higher id is
                          // used.
                          accounts[st.column_text(1)] = st.column_int64(0);
                          return {};
                        }));
    ORVEL_TRY_VOID(
        each(conn_, "SELECT id, name FROM context_group", [&](const Statement& st) -> Result<void> {
          // A new map entry starts at 0, and max then keeps the largest id seen for the name. With
          // two groups of the same name and ids 3 and 7, the name maps to 7 whichever row is read
          // first.
          auto& id = groups[st.column_text(1)];
          id = std::max(id, st.column_int64(0));
          return {};
        }));
    // The group with the lowest id, which knowledge rows fall back to when their own group name is
    // not found here.
    ORVEL_TRY(default_group, Sqlx::one_int(conn_, "SELECT min(id) FROM context_group"));
    return {};
  }

  std::optional<Id> account(const std::string& address) const {
    auto it = accounts.find(address);
    if (it == accounts.end()) return std::nullopt;
    return it->second;
  }

  // Matches on the normalized value, so the party must already hold its value in that normalized
  // form. No normalizing is done here.
  Result<OptId> participant(const Party& party) const {
    return Sqlx::one_int(conn_, "SELECT id FROM participant WHERE kind = ?1 AND value_norm = ?2",
                         party.kind, party.value);
  }

  // The remote id is looked up within one account, so the account has to be resolved first. An
  // unknown account gives none and runs no query.
  Result<OptId> conversation(const std::string& address, const std::string& thread) const {
    const auto acc = account(address);
    if (!acc) return OptId{};
    return Sqlx::one_int(conn_,
                         "SELECT id FROM conversation WHERE account_id = ?1 AND remote_id = ?2",
                         *acc, thread);
  }

  // Returns the message id and the id of its conversation, in that order; callers rely on first
  // and second meaning these. A deleted message is not found, so document rows that hang on it do
  // not come back to life through the import.
  Result<std::optional<std::pair<Id, Id>>> message(const std::string& address,
                                                   const std::string& remote) const {
    std::optional<std::pair<Id, Id>> out;
    const auto acc = account(address);
    if (!acc) return out;
    ORVEL_TRY_VOID(each(
        conn_,
        "SELECT id, conversation_id FROM message WHERE account_id = ?1 AND "
        "remote_id = ?2 AND deleted_at IS NULL",
        [&](const Statement& st) -> Result<void> {
          out = std::pair<Id, Id>{st.column_int64(0), st.column_int64(1)};
          return {};
        },
        *acc, remote));
    return out;
  }

  // The latest trimmed sender name of a participant, among the accounts of the context group
  // of the account of its newest message.
  Result<OptText> latest_sender_name(Id participant) const {
    // The first query fixes the context group: the account that holds the participant's newest
    // message decides which group's names may be used. A participant without messages has no name
    // to offer.
    ORVEL_TRY(auto account,
              Sqlx::one_int(conn_,
                            "SELECT account_id FROM message WHERE from_participant = ?1 AND "
                            "deleted_at IS NULL ORDER BY sent_at DESC, id DESC LIMIT 1",
                            participant));
    if (!account) return OptText{};
    // The second query takes the newest name that is not blank after trimming, so a last message
    // without a sender name does not hide an earlier one that has it. IS is used in place of =
    // because an account may have no group, and NULL IS NULL is true where NULL = NULL is not.
    return Sqlx::one_text(
        conn_,
        "SELECT orvel_trim(m.from_name) FROM message m JOIN account a ON "
        "a.id = m.account_id WHERE m.from_participant = ?1 AND m.deleted_at IS "
        "NULL AND orvel_trim(coalesce(m.from_name, '')) != '' AND a.context_group_id "
        "IS (SELECT context_group_id FROM account WHERE id = ?2) "
        "ORDER BY m.sent_at DESC, m.id DESC LIMIT 1",
        participant, *account);
  }

  // Finds the contact that best fits a set of parties. Each party yields its contacts in order of
  // preference, and the lists are intersected. With lists [5, 9] and [9, 7] the result is 9, the
  // one contact holding both. If a third party has no contact, the intersection is empty and the
  // result is 5, the best one of the first party that had any. No parties give none.
  Result<OptId> contact(const std::vector<Party>& parties) const {
    // Unset until the first party has been seen, which tells "nothing intersected yet" from
    // "intersected down to nothing". Starting with an empty list would make every intersection
    // empty.
    std::optional<std::vector<Id>> running;
    std::optional<std::vector<Id>> first_found;
    for (const auto& party : parties) {
      std::vector<Id> list;
      ORVEL_TRY(auto pid, participant(party));
      if (pid) {
        ORVEL_TRY(auto name, latest_sender_name(*pid));
        // The order decides which contact wins. First come contacts that are manual or whose name
        // was set by hand, then addresses confirmed by the user, then otherwise confirmed ones,
        // then a name equal to the sender's latest name. After that the contact with fewer
        // addresses, the later update and the higher id break ties. Contacts merged into another
        // are skipped. json_valid guards the JSON functions, which raise an error on malformed
        // text.
        ORVEL_TRY_VOID(each(
            conn_,
            "SELECT c.id FROM contact c JOIN contact_address ca ON ca.contact_id = c.id "
            "WHERE c.merged_into IS NULL AND ca.participant_id = ?1 ORDER BY "
            "(c.source = 'manual' OR (json_valid(c.provenance_json) AND "
            "json_type(c.provenance_json, "
            "'$.manual') = 'array' AND EXISTS(SELECT 1 FROM json_each(c.provenance_json, "
            "'$.manual') "
            "WHERE value = 'name'))) DESC, ca.user_confirmed DESC, ca.confirmed DESC, "
            "(c.name IS NOT NULL AND ?2 IS NOT NULL AND orvel_fold(orvel_trim(c.name)) = "
            "orvel_fold(?2)) DESC, "
            "(SELECT count(*) FROM contact_address x WHERE x.contact_id = c.id) ASC, "
            "c.updated_at DESC, c.id DESC",
            [&](const Statement& st) -> Result<void> {
              list.push_back(st.column_int64(0));
              return {};
            },
            *pid, name));
      }
      if (!running) {
        // The first list is kept whole, and later ones only remove entries from it. The final
        // order is therefore that of the first party.
        running = list;
      } else {
        // Drops the ids this party does not share. A party without a participant has an empty
        // list, so it empties the intersection and leaves the choice to first_found.
        std::erase_if(*running, [&](Id id) { return std::ranges::find(list, id) == list.end(); });
      }
      if (!first_found && !list.empty()) first_found = list;
    }
    if (running && !running->empty()) return OptId(running->front());
    if (first_found) return OptId(first_found->front());
    return OptId{};
  }

  // A route for this database; none when a custom view it names neither exists nor comes
  // with the import.
  Result<std::optional<std::string>> route(const std::string& text) const {
    // Only routes that name a view by its name need mapping; any other route means the same in
    // both databases and passes through as it is.
    if (!text.starts_with("view:")) return std::optional<std::string>(text);
    const std::string name = text.substr(5);
    ORVEL_TRY(auto id, Sqlx::one_int(conn_,
                                     "SELECT id FROM view_def WHERE kind != 'system' AND name = ?1 "
                                     "ORDER BY id LIMIT 1",
                                     name));
    // A view named in the document becomes an id here: "view:Travel" turns into "v:12" when the
    // view has id 12. If several custom views share the name, the lowest id is taken.
    if (id) return std::optional<std::string>("v:" + std::to_string(*id));
    // The view has no id yet because it comes with this import, so the route keeps its name form
    // in the operation.
    if (doc_views.contains(name)) return std::optional<std::string>(text);
    return std::optional<std::string>{};
  }

  // The account_scope_json of a view or saved search: outer none = unresolved.
  std::optional<OptText> account_scope(const std::optional<std::vector<std::string>>& list) const {
    // There are three results. No list means no restriction, given as a set outer value with an
    // empty inner one. A list yields the ids of the accounts found here. A list that names
    // accounts of which none is here yields the empty outer value.
    if (!list) return OptText{};
    std::vector<Id> ids;
    for (const auto& a : *list) {
      // Accounts that are not here are left out one by one. Of two addresses with only the second
      // known as id 4, the scope becomes just 4, and the row is still imported.
      if (auto id = account(a)) ids.push_back(*id);
    }
    // Without this check a scope that lost all its accounts would look like one that was empty in
    // the document. A list that was empty from the start is kept as an empty array.
    if (!list->empty() && ids.empty()) return std::nullopt;
    return OptText(store::id_array(ids));
  }

  // Address to account id, without the accounts being removed.
  std::map<std::string, Id> accounts;
  // Group name to id, with the highest id where names repeat.
  std::map<std::string, Id> groups;
  OptId default_group;
  // Names of the custom views that come with this import. Planner::run fills it, and only when the
  // views section is among those chosen.
  std::set<std::string> doc_views;

 private:
  // Held by reference, so the connection must outlive the resolver.
  const Connection& conn_;
};

// Builds the plan for one document by reading alone: every statement here is a SELECT, and changes
// exist just as operations in plan_. Each section method walks its rows, resolves them, compares
// them with the stored row and either counts them or counts them and adds an operation. Rows are
// compared with the database as it stands, not with operations planned a moment before; the set of
// added knowledge entities is the one exception.
class Planner {
 public:
  Planner(const Connection& conn, const ImportantDoc& doc) : conn_(conn), doc_(doc), r_(conn) {}

  // Meant for a single call per planner, since it moves the finished plan out at the end.
  Result<ImportPlan> run(std::vector<ImportSection> sections) {
    ORVEL_TRY_VOID(r_.build());
    // unique() removes only neighbouring repeats, so the list is sorted first. Without this a
    // section asked for twice would be planned and counted twice. The sort also fixes the order of
    // sections and operations, whatever order the caller gave.
    std::ranges::sort(sections);
    sections.erase(std::unique(sections.begin(), sections.end()), sections.end());
    // This has to happen before any section is planned, because routes of senders and rules ask
    // for these names and may be handled before the views. System views are left out since a
    // "view:" route looks for custom ones.
    if (std::ranges::find(sections, ImportSection::kViews) != sections.end()) {
      for (const auto& v : doc_.views) {
        if (v.kind != "system") r_.doc_views.insert(v.name);
      }
    }
    for (const ImportSection s : sections) {
      Counts c;
      c.counts.section = s;
      ORVEL_TRY_VOID(section(s, c));
      plan_.sections.push_back(c.counts);
    }
    // A member is not moved by a plain return, so the move is spelled out to avoid copying all
    // operations.
    return std::move(plan_);
  }

 private:
  // Has no default branch, so a compiler that warns about unhandled enum values can point here
  // when a new section is added.
  Result<void> section(ImportSection s, Counts& c) {
    switch (s) {
      case ImportSection::kSettings:
        return settings(c);
      case ImportSection::kThreadStates:
        return thread_states(c);
      case ImportSection::kSenders:
        return senders(c);
      case ImportSection::kDomains:
        return domains(c);
      case ImportSection::kViews:
        return views(c);
      case ImportSection::kSavedSearches:
        return saved_searches(c);
      case ImportSection::kRules:
        return rules(c);
      case ImportSection::kKnowledge:
        return knowledge(c);
      case ImportSection::kStyleProfiles:
        return style_profiles(c);
      case ImportSection::kContacts:
        return contacts(c);
      case ImportSection::kClassifications:
        return classifications(c);
      case ImportSection::kAiClassifications:
        return ai_classifications(c);
      case ImportSection::kAiTodos:
        return ai_todos(c);
      case ImportSection::kAiEvents:
        return ai_events(c);
      case ImportSection::kAiTranslations:
        return ai_translations(c);
    }
    return {};
  }

  // Counts a row and records its operation together, so an added or updated row always has exactly
  // one operation and the other two outcomes have none.
  void planned(Counts& c, Outcome o, Op op) {
    c.add(o);
    plan_.ops.push_back(std::move(op));
  }

  // A row the database lacks is added; one whose local side stands is left; else updated.
  void settle(Counts& c, bool found, bool local_stands, Op op) {
    // When nothing was found, local_stands is not looked at. Callers still compute it as "local &&
    // ...", which keeps them from reading an empty optional.
    if (!found) {
      planned(c, Outcome::kAdded, std::move(op));
    } else if (local_stands) {
      c.add(Outcome::kUnchanged);
    } else {
      planned(c, Outcome::kUpdated, std::move(op));
    }
  }

  // ---- settings ----

  // The retired "sync.sentScanYears" carried into "sync.sentScanMonths".
  std::vector<SettingRow> carried_settings() const {
    // Scopes that already carry the newer key are collected in a pass of their own, because the
    // two rows of a scope may come in either order.
    std::set<std::string> with_months;
    for (const auto& row : doc_.settings) {
      if (row.key == "sync.sentScanMonths") with_months.insert(row.scope);
    }
    std::vector<SettingRow> out;
    for (const auto& row : doc_.settings) {
      if (row.key != "sync.sentScanYears") {
        out.push_back(row);
        continue;
      }
      // A row in months for the same scope takes precedence, and a value that is not a number
      // cannot be converted. Such rows vanish here before the section sees them, so they appear in
      // no counter, not even the total.
      if (with_months.contains(row.scope) || !row.value.json().is_number()) continue;
      // Years become whole months between 0 and 600: 2.5 gives 30, and 80 gives 960, which is cut
      // to 600. Clamping before the cast also keeps a huge number from overflowing the integer.
      const double months = std::clamp(row.value.json().get<double>() * 12.0, 0.0, 600.0);
      // The time of the old row is carried along, so the converted value competes with the local
      // one at its true age.
      out.push_back({row.scope, "sync.sentScanMonths",
                     Json(static_cast<std::int64_t>(std::round(months))), row.updated_at});
    }
    return out;
  }

  // Rewrites the address in a scope to the local id, for example "account:" plus an address to
  // "account:7". None means the scope is unknown or names something that is not here.
  Result<OptText> setting_scope(const std::string& scope) const {
    if (scope == "global") return OptText(scope);
    if (scope.starts_with("account:")) {
      // Both "account:" and "contact:" are eight characters long, hence the same offset in the two
      // branches.
      auto id = r_.account(scope.substr(8));
      if (!id) return OptText{};
      return OptText("account:" + std::to_string(*id));
    }
    if (scope.starts_with("contact:")) {
      const std::string rest = scope.substr(8);
      // Splits at the first colon only, into the kind and the value of a party. A value may
      // therefore contain colons itself.
      const auto colon = rest.find(':');
      if (colon == std::string::npos) return OptText{};
      ORVEL_TRY(auto id, r_.contact({Party{rest.substr(0, colon), rest.substr(colon + 1)}}));
      if (!id) return OptText{};
      return OptText("contact:" + std::to_string(*id));
    }
    return OptText{};
  }

  // Tells whether a key may be set at the row's scope with the row's value. It is given the
  // document's scope, as only the part before the colon matters. Unknown keys are refused, so a
  // document with settings this program does not know cannot plant them.
  static bool acceptable(const SettingRow& row) {
    const auto* def = contract::settings::find(row.key);
    if (def == nullptr) return false;
    const Json& value = row.value.json();
    // A null value skips validation; for any other value a result from validate_value means that
    // it was rejected.
    if (!value.is_null() && settings::validate_value(*def, value)) return false;
    // "global" has no colon. find() then gives npos, and substr(0, npos) returns the whole string,
    // so the comparison below still works.
    const auto colon = row.scope.find(':');
    const std::string kind = row.scope.substr(0, colon);
    if (kind == "account") return def->account;
    if (kind == "contact") return def->contact;
    if (kind == "global") {
      // These three keys belong to an account. At global scope they are accepted only as null,
      // whatever the definition's own global flag says.
      if (row.key == "account.purpose" || row.key == "account.color" ||
          row.key == "account.extraAddresses") {
        return value.is_null();
      }
      return def->global;
    }
    return false;
  }

  Result<void> settings(Counts& c) {
    for (const auto& row : carried_settings()) {
      ORVEL_TRY(auto scope, setting_scope(row.scope));
      if (!scope || !acceptable(row)) {
        c.add(Outcome::kUnresolved);
        continue;
      }
      // Unset means there is no stored row. A stored row whose value is NULL is a different case:
      // the pair is set and its text is empty.
      std::optional<std::pair<OptText, std::int64_t>> local;
      // Raw: the plan compares the local row's updated_at, which the settings reader does
      // not give.
      ORVEL_TRY_VOID(each(
          conn_, "SELECT value_json, updated_at FROM setting WHERE scope = ?1 AND key = ?2",
          [&](const Statement& st) -> Result<void> {
            local = {Sqlx::opt_text(st, 0), st.column_int64(1)};
            return {};
          },
          *scope, row.key));
      op::UpsertSetting o{*scope, row.key, compact(row.value.json())};
      if (!local) {
        planned(c, Outcome::kAdded, std::move(o));
        continue;
      }
      auto stored = parse_stored_json(local->first);
      // The local row stands when it is at least as new or when the values match. On equal times
      // the local side wins, so importing the same document again changes nothing. A stored text
      // that does not parse cannot match, and then only the times decide.
      if (local->second >= row.updated_at || (stored && same_json(*stored, row.value.json()))) {
        c.add(Outcome::kUnchanged);
      } else {
        planned(c, Outcome::kUpdated, std::move(o));
      }
    }
    return {};
  }

  // ---- thread states ----

  Result<void> thread_states(Counts& c) {
    // The operation is filled in before the comparison, because the stored row holds local ids and
    // has to be compared with the mapped ones, not with what the document says.
    for (const auto& row : doc_.thread_states) {
      ORVEL_TRY(auto conv, r_.conversation(row.account, row.thread));
      if (!conv) {
        c.add(Outcome::kUnresolved);
        continue;
      }
      op::UpsertThreadState o;
      o.conversation = *conv;
      o.pinned_at = row.pinned_at;
      o.aside_at = row.aside_at;
      o.snoozed_until = row.snoozed_until;
      o.snooze_returned_at = row.snooze_returned_at;
      o.track_until = row.track_until;
      o.track_returned_at = row.track_returned_at;
      if (row.track_message) {
        // A tracked message that is not here does not reject the row. The reference stays empty
        // and the rest of the thread's state is imported.
        ORVEL_TRY(auto m, r_.message(row.account, *row.track_message));
        if (m) o.track_message = m->first;
      }
      o.track_status = row.track_status;
      o.category_override = row.category_override;
      // Likewise the anchor may stay empty when its participant is unknown here.
      if (row.override_anchor) {
        ORVEL_TRY(o.override_anchor, r_.participant(*row.override_anchor));
      }
      o.urgent_override = row.urgent_override;

      std::optional<std::pair<bool, std::int64_t>> local;  // (equal, updated_at)
      ORVEL_TRY_VOID(each(
          conn_,
          "SELECT pinned_at, aside_at, snoozed_until, snooze_returned_at, track_until, "
          "track_returned_at, track_message_id, track_status, category_override, "
          "override_anchor_participant, urgent_override, updated_at FROM conversation_state "
          "WHERE conversation_id = ?1",
          [&](const Statement& st) -> Result<void> {
            // Every field the operation writes takes part, so a field added to the operation and
            // the SELECT must be added here too. Left out, a difference in that field alone would
            // count as unchanged.
            const bool equal = same(Sqlx::opt_int(st, 0), o.pinned_at) &&
                               same(Sqlx::opt_int(st, 1), o.aside_at) &&
                               same(Sqlx::opt_int(st, 2), o.snoozed_until) &&
                               same(Sqlx::opt_int(st, 3), o.snooze_returned_at) &&
                               same(Sqlx::opt_int(st, 4), o.track_until) &&
                               same(Sqlx::opt_int(st, 5), o.track_returned_at) &&
                               same(Sqlx::opt_int(st, 6), o.track_message) &&
                               same(Sqlx::opt_text(st, 7), o.track_status) &&
                               same(Sqlx::opt_text(st, 8), o.category_override) &&
                               same(Sqlx::opt_int(st, 9), o.override_anchor) &&
                               same(Sqlx::opt_int(st, 10), o.urgent_override);
            local = {equal, st.column_int64(11)};
            return {};
          },
          *conv));
      // The local state stands if it is equal or not older than the document's. With local 500 and
      // document 500 it stands; with document 501 and any difference the row is updated.
      settle(c, local.has_value(), local && (local->first || local->second >= row.updated_at),
             std::move(o));
    }
    return {};
  }

  // ---- senders, domains ----

  Result<void> senders(Counts& c) {
    // The route is resolved first, and one that leads nowhere rejects the whole row, including its
    // other decisions such as blocked or vip.
    for (const auto& row : doc_.senders) {
      OptText route;
      if (row.route_view) {
        ORVEL_TRY(auto mapped, r_.route(*row.route_view));
        if (!mapped) {
          c.add(Outcome::kUnresolved);
          continue;
        }
        route = std::move(mapped);
      }
      op::UpsertSenderPolicy o;
      o.vip = row.vip;
      o.blocked = row.blocked;
      o.gate_decision = row.gate_decision;
      o.route_view = route;
      o.never_ai = row.never_ai;
      o.image_policy = row.image_policy;
      o.decided_at = row.decided_at;
      ORVEL_TRY(auto pid, r_.participant(row.party));
      if (!pid) {
        // A sender never seen here can still be imported if it is an email party: the operation
        // then carries the party itself in place of an id. For other kinds an unknown participant
        // leaves the row unresolved.
        if (row.party.kind != "email") {
          c.add(Outcome::kUnresolved);
          continue;
        }
        o.participant = row.party;
        planned(c, Outcome::kAdded, std::move(o));
        continue;
      }
      o.participant = *pid;
      // A known participant may still have no policy row; local then stays unset and settle()
      // counts the row as added.
      std::optional<std::pair<bool, std::int64_t>> local;
      ORVEL_TRY_VOID(each(
          conn_,
          "SELECT vip, blocked, gate_decision, route_view, never_ai, image_policy, "
          "updated_at FROM sender_policy WHERE participant_id = ?1",
          [&](const Statement& st) -> Result<void> {
            // The route is compared in its mapped form, such as "v:12", since that is how the
            // database holds it. The time of the decision is not compared, so a difference in it
            // alone is no change.
            const bool equal =
                (st.column_int64(0) != 0) == row.vip && (st.column_int64(1) != 0) == row.blocked &&
                st.column_text(2) == row.gate_decision && same(Sqlx::opt_text(st, 3), route) &&
                (st.column_int64(4) != 0) == row.never_ai &&
                same(Sqlx::opt_text(st, 5), row.image_policy);
            local = {equal, st.column_int64(6)};
            return {};
          },
          *pid));
      settle(c, local.has_value(), local && (local->first || local->second >= row.updated_at),
             std::move(o));
    }
    return {};
  }

  Result<void> domains(Counts& c) {
    for (const auto& row : doc_.domains) {
      // Holds three states: unset for no stored row, true for an equal one, false for a differing
      // one.
      std::optional<bool> equal;
      ORVEL_TRY_VOID(each(
          conn_, "SELECT image_policy, never_ai FROM domain_policy WHERE domain = ?1",
          [&](const Statement& st) -> Result<void> {
            equal = same(Sqlx::opt_text(st, 0), row.image_policy) &&
                    (st.column_int64(1) != 0) == row.never_ai;
            return {};
          },
          row.domain));
      op::UpsertDomainPolicy o{row.domain, row.image_policy, row.never_ai};
      // No times are compared for domains, so a stored policy that differs is updated from the
      // document whatever its age.
      if (!equal) {
        planned(c, Outcome::kAdded, std::move(o));
      } else if (*equal) {
        c.add(Outcome::kUnchanged);
      } else {
        planned(c, Outcome::kUpdated, std::move(o));
      }
    }
    return {};
  }

  // ---- views, saved searches, rules ----

  Result<void> views(Counts& c) {
    for (const auto& row : doc_.views) {
      auto scope = r_.account_scope(row.accounts);
      // A system view is identified by its key, so one without a key cannot be matched to
      // anything.
      if (!scope || (row.kind == "system" && !row.key)) {
        c.add(Outcome::kUnresolved);
        continue;
      }
      op::UpsertView o{std::nullopt, row.kind, row.name,    row.prompt, row.rule,
                       row.icon,     row.ord,  row.visible, *scope};
      std::optional<std::pair<Id, bool>> local;
      // Shared by both queries below, which must therefore select the same columns in the same
      // order. It keeps the first row and ignores later ones, as the system query has no LIMIT.
      // The name is not compared.
      auto found = [&](const Statement& st) -> Result<void> {
        if (local) return {};
        const bool equal =
            st.column_int64(1) == row.ord && (st.column_int64(2) != 0) == row.visible &&
            same(Sqlx::opt_text(st, 3), row.prompt) && same(Sqlx::opt_text(st, 4), row.rule) &&
            same(Sqlx::opt_text(st, 5), row.icon) && same(Sqlx::opt_text(st, 6), *scope);
        local = {st.column_int64(0), equal};
        return {};
      };
      if (row.kind == "system") {
        ORVEL_TRY_VOID(each(conn_,
                            "SELECT id, ord, visible, prompt, rule, icon, account_scope_json FROM "
                            "view_def WHERE kind = 'system' AND key = ?1",
                            found, *row.key));
        // System views can be updated but not created by an import: a key this database does not
        // have leaves the row unresolved.
        if (!local) {
          c.add(Outcome::kUnresolved);
          continue;
        }
      } else {
        // Custom views are matched by kind and name. A view renamed on one side is thus a
        // different view and gets added.
        ORVEL_TRY_VOID(each(conn_,
                            "SELECT id, ord, visible, prompt, rule, icon, account_scope_json FROM "
                            "view_def WHERE kind = ?1 AND name = ?2 ORDER BY id LIMIT 1",
                            found, row.kind, row.name));
      }
      if (local) o.id = local->first;
      // Views carry no time in this comparison, so any difference takes the document's side. The
      // id stays empty for a view to be added.
      settle(c, local.has_value(), local && local->second, std::move(o));
    }
    return {};
  }

  Result<void> saved_searches(Counts& c) {
    for (const auto& row : doc_.saved_searches) {
      auto scope = r_.account_scope(row.accounts);
      if (!scope) {
        c.add(Outcome::kUnresolved);
        continue;
      }
      // Name and query together identify a saved search. Once such a pair exists the row is
      // unchanged, even if its scope or position differs, so this section plans additions and no
      // updates.
      ORVEL_TRY(auto exists,
                Sqlx::one_int(conn_,
                              "SELECT EXISTS(SELECT 1 FROM saved_search WHERE name = ?1 AND "
                              "query = ?2)",
                              row.name, row.query));
      if (exists.value_or(0) != 0) {
        c.add(Outcome::kUnchanged);
      } else {
        planned(c, Outcome::kAdded, op::InsertSavedSearch{row.name, row.query, *scope, row.ord});
      }
    }
    return {};
  }

  Result<void> rules(Counts& c) {
    for (const auto& row : doc_.rules) {
      // Null stands for a rule without an account list and is written as {"accountIds":null}. An
      // empty list gives [], and known accounts with ids 3 and 8 give [3,8]. The three must stay
      // distinct, because the scope is compared as text.
      Json ids = nullptr;
      if (row.accounts) {
        std::vector<Id> mapped;
        for (const auto& a : *row.accounts) {
          if (auto id = r_.account(a)) mapped.push_back(*id);
        }
        // A rule limited to accounts that are all missing is dropped. Imported with an empty list
        // it would no longer say what it was limited to.
        if (!row.accounts->empty() && mapped.empty()) {
          c.add(Outcome::kUnresolved);
          continue;
        }
        ids = mapped;
      }
      const std::string scope = Json{{"accountIds", ids}}.dump();
      ORVEL_TRY(auto route, r_.route(row.route));
      if (!route) {
        c.add(Outcome::kUnresolved);
        continue;
      }
      const std::string predicate = compact(row.predicate.json());
      op::UpsertRule o{std::nullopt, *route,         row.origin,  row.predicate.json(),
                       row.priority, row.created_at, row.enabled, scope};
      std::optional<std::pair<Id, bool>> local;
      // A rule is identified by its predicate and its mapped route, both compared as text.
      // Priority, enabled and scope are what an update may change; the same predicate with another
      // route counts as a different rule.
      ORVEL_TRY_VOID(each(
          conn_,
          "SELECT id, priority, enabled, scope_json FROM rule WHERE "
          "predicate_ast_json = ?1 AND route = ?2 ORDER BY id LIMIT 1",
          [&](const Statement& st) -> Result<void> {
            local = {st.column_int64(0), st.column_int64(1) == row.priority &&
                                             (st.column_int64(2) != 0) == row.enabled &&
                                             st.column_text(3) == scope};
            return {};
          },
          predicate, *route));
      if (local) o.id = local->first;
      // Rules are not compared by age either: a match that differs is updated from the document.
      settle(c, local.has_value(), local && local->second, std::move(o));
    }
    return {};
  }

  // ---- knowledge, style profiles, contacts, classifications ----

  OptId knowledge_group(const std::string& name) const {
    // An unknown group name falls back to the default group, so knowledge is kept when groups are
    // named differently here. None is left only if there is no default group either.
    auto it = r_.groups.find(name);
    if (it != r_.groups.end()) return it->second;
    return r_.default_group;
  }

  Result<void> knowledge(Counts& c) {
    // Entities this plan will add. Items may refer to them although the database does not have
    // them yet, which is why the entities are handled before the items.
    std::set<std::tuple<Id, std::string, std::string>> added;
    for (const auto& row : doc_.knowledge.entities) {
      const auto group = knowledge_group(row.group);
      if (!group) {
        c.add(Outcome::kUnresolved);
        continue;
      }
      // The outer optional tells whether the row exists, the inner one whether its attributes are
      // set. An entity with NULL attributes is thus found and goes on to the comparison, and is
      // not added a second time.
      std::optional<OptText> local;
      ORVEL_TRY_VOID(each(
          conn_,
          "SELECT attributes_json FROM knowledge_entity WHERE context_group_id = ?1 "
          "AND kind = ?2 AND name = ?3 ORDER BY id LIMIT 1",
          [&](const Statement& st) -> Result<void> {
            local = Sqlx::opt_text(st, 0);
            return {};
          },
          *group, row.kind, row.name));
      op::UpsertKnowledgeEntity o{*group, row.kind, row.name, row.attributes.json()};
      if (!local) {
        added.emplace(*group, row.kind, row.name);
        planned(c, Outcome::kAdded, std::move(o));
        continue;
      }
      auto stored = parse_stored_json(*local);
      // Attributes that are missing or do not parse count as different and are replaced.
      if (stored && same_json(*stored, row.attributes.json())) {
        c.add(Outcome::kUnchanged);
      } else {
        planned(c, Outcome::kUpdated, std::move(o));
      }
    }
    for (const auto& row : doc_.knowledge.items) {
      const auto group = knowledge_group(row.group);
      if (!group) {
        c.add(Outcome::kUnresolved);
        continue;
      }
      op::UpsertKnowledgeItem o;
      o.group = *group;
      // An account named by the item must exist here, unlike the source message below, whose
      // absence merely leaves the reference empty.
      if (row.account) {
        o.account = r_.account(*row.account);
        if (!o.account) {
          c.add(Outcome::kUnresolved);
          continue;
        }
      }
      if (row.source) {
        ORVEL_TRY(auto m, r_.message(row.source->first, row.source->second));
        if (m) o.source_message = m->first;
      }
      if (row.entity) {
        ORVEL_TRY(auto exists, Sqlx::one_int(conn_,
                                             "SELECT EXISTS(SELECT 1 FROM knowledge_entity WHERE "
                                             "context_group_id = ?1 AND kind = ?2 AND name = ?3)",
                                             *group, row.entity->first, row.entity->second));
        // The entity must be in the database or be about to be added by this plan. An item whose
        // entity is in neither place would point at nothing. The group used is the mapped one, the
        // same that the entity pass stored in the set.
        if (exists.value_or(0) == 0 &&
            !added.contains({*group, row.entity->first, row.entity->second})) {
          c.add(Outcome::kUnresolved);
          continue;
        }
        o.entity = row.entity;
      }
      o.tier = row.tier;
      o.content = row.content;
      o.origin = row.origin;
      o.status = row.status;
      o.valid_from = row.valid_from;
      o.valid_until = row.valid_until;
      o.created_at = row.created_at;
      std::optional<std::pair<bool, std::int64_t>> local;
      ORVEL_TRY_VOID(each(
          conn_,
          "SELECT status, valid_until, updated_at FROM knowledge_item WHERE "
          "context_group_id = ?1 AND tier = ?2 AND content = ?3 ORDER BY id LIMIT 1",
          [&](const Statement& st) -> Result<void> {
            // Group, tier and content identify an item, so the content cannot differ at this
            // point. Of the rest only status and valid_until are compared; a changed origin or
            // valid_from alone is no change.
            local = {st.column_text(0) == row.status && same(Sqlx::opt_int(st, 1), row.valid_until),
                     st.column_int64(2)};
            return {};
          },
          *group, row.tier, row.content));
      settle(c, local.has_value(), local && (local->first || local->second >= row.updated_at),
             std::move(o));
    }
    return {};
  }

  // Builds the text that identifies a profile here: "global", "account:7", or "recipient:12@3" for
  // participant 12 in group 3. Unlike knowledge, a recipient's unknown group does not fall back to
  // the default one, as the id is part of the identity.
  Result<OptText> style_scope(const StyleRow& row) const {
    if (row.scope == "global") return OptText("global");
    if (row.scope == "account") {
      if (!row.account) return OptText{};
      auto id = r_.account(*row.account);
      if (!id) return OptText{};
      return OptText("account:" + std::to_string(*id));
    }
    if (row.scope == "recipient") {
      if (!row.recipient || !row.group) return OptText{};
      ORVEL_TRY(auto pid, r_.participant(*row.recipient));
      auto group = r_.groups.find(*row.group);
      if (!pid || group == r_.groups.end()) return OptText{};
      return OptText("recipient:" + std::to_string(*pid) + "@" + std::to_string(group->second));
    }
    return OptText{};
  }

  Result<void> style_profiles(Counts& c) {
    for (const auto& row : doc_.style_profiles) {
      ORVEL_TRY(auto scope, style_scope(row));
      OptId account;
      if (row.account) account = r_.account(*row.account);
      // The account is checked apart from the scope, since a profile of any scope may name one. If
      // it is not here, the profile is not imported without it.
      if (!scope || (row.account && !account)) {
        c.add(Outcome::kUnresolved);
        continue;
      }
      op::UpsertStyleProfile o;
      o.scope = *scope;
      o.account = account;
      o.preferred_language = row.preferred_language;
      o.profile = row.profile.json();
      if (row.source_range) o.source_range = row.source_range->json();
      if (row.never_phrases) o.never_phrases = row.never_phrases->json();
      o.sample_count = row.sample_count;
      o.edited_by_user = row.edited_by_user;
      o.built_at = row.built_at;
      std::optional<std::tuple<Id, bool, std::int64_t>> local;
      ORVEL_TRY_VOID(each(
          conn_,
          "SELECT id, profile_json, never_phrases_json, updated_at FROM "
          "style_profile WHERE scope = ?1",
          [&](const Statement& st) -> Result<void> {
            auto profile = parse_stored_json(Sqlx::opt_text(st, 1));
            auto never = parse_stored_json(Sqlx::opt_text(st, 2));
            // A stored profile that is missing or does not parse is never equal, so a newer
            // document can replace it. The phrases may be absent on both sides and still be equal.
            const bool equal = profile && same_json(*profile, row.profile.json()) &&
                               same_opt_json(never, row.never_phrases);
            local = {st.column_int64(0), equal, st.column_int64(3)};
            return {};
          },
          *scope));
      if (local) o.id = std::get<0>(*local);
      settle(c, local.has_value(),
             local && (std::get<1>(*local) || std::get<2>(*local) >= row.updated_at), std::move(o));
    }
    return {};
  }

  Result<void> contacts(Counts& c) {
    for (const auto& row : doc_.contacts) {
      if (row.addresses.empty()) {
        c.add(Outcome::kUnresolved);
        continue;
      }
      ORVEL_TRY(auto id, r_.contact(row.addresses));
      op::UpsertContact o{std::nullopt, row.name,      row.company, row.title,
                          row.notes,    row.addresses, row.manual};
      if (!id) {
        // A contact that is not here can be created only if at least one of its addresses is an
        // email address; otherwise it is unresolved.
        const bool email =
            std::ranges::any_of(row.addresses, [](const Party& p) { return p.kind == "email"; });
        if (email) {
          planned(c, Outcome::kAdded, std::move(o));
        } else {
          c.add(Outcome::kUnresolved);
        }
        continue;
      }
      bool fields_equal = false;
      std::int64_t local_updated = 0;
      ORVEL_TRY_VOID(each(
          conn_, "SELECT name, company, title, notes, updated_at FROM contact WHERE id = ?1",
          [&](const Statement& st) -> Result<void> {
            fields_equal =
                same(Sqlx::opt_text(st, 0), row.name) && same(Sqlx::opt_text(st, 1), row.company) &&
                same(Sqlx::opt_text(st, 2), row.title) && same(Sqlx::opt_text(st, 3), row.notes);
            local_updated = st.column_int64(4);
            return {};
          },
          *id));
      // Holds just the addresses the user confirmed. An address linked to the contact in any other
      // way still counts as missing here.
      std::set<std::pair<std::string, std::string>> confirmed;
      ORVEL_TRY_VOID(each(
          conn_,
          "SELECT p.kind, p.value_norm FROM contact_address a JOIN participant p "
          "ON p.id = a.participant_id WHERE a.contact_id = ?1 AND "
          "a.user_confirmed = 1",
          [&](const Statement& st) -> Result<void> {
            confirmed.emplace(st.column_text(0), st.column_text(1));
            return {};
          },
          *id));
      const bool all_confirmed =
          !confirmed.empty() && std::ranges::all_of(row.addresses, [&](const Party& p) {
            return confirmed.contains({p.kind, p.value});
          });
      // Age matters only once every address is confirmed. Take differing fields, a local time of
      // 900 and a document time of 700: with all addresses confirmed the contact is unchanged,
      // with one unconfirmed it is updated so that the confirmation is not lost. Equal fields and
      // confirmed addresses mean unchanged at any age.
      bool update = false;
      if (fields_equal) {
        update = !all_confirmed;
      } else {
        update = !all_confirmed || row.updated_at > local_updated;
      }
      if (update) {
        o.id = *id;
        planned(c, Outcome::kUpdated, std::move(o));
      } else {
        c.add(Outcome::kUnchanged);
      }
    }
    return {};
  }

  Result<void> classifications(Counts& c) {
    for (const auto& row : doc_.classifications) {
      ORVEL_TRY(auto m, r_.message(row.account, row.message));
      if (!m) {
        c.add(Outcome::kUnresolved);
        continue;
      }
      std::optional<bool> equal;
      ORVEL_TRY_VOID(each(
          conn_,
          "SELECT category, urgent, decided_by FROM classification WHERE "
          "message_id = ?1",
          [&](const Statement& st) -> Result<void> {
            // The same category and urgency are not enough: the stored row must also have been
            // decided by the user. A matching result from another source is still updated, which
            // turns it into the user's own decision.
            equal = st.column_text(0) == row.category && (st.column_int64(1) != 0) == row.urgent &&
                    st.column_text(2) == "user";
            return {};
          },
          m->first));
      op::SetManualClassification o{m->first, m->second, row.category, row.urgent};
      if (equal && *equal) {
        c.add(Outcome::kUnchanged);
      } else {
        // The document's row is a manual decision, so it replaces a differing stored one without a
        // comparison of times.
        planned(c, equal ? Outcome::kUpdated : Outcome::kAdded, std::move(o));
      }
    }
    return {};
  }

  // ---- AI results ----

  Result<void> ai_classifications(Counts& c) {
    for (const auto& row : doc_.ai_classifications) {
      const auto account = r_.account(row.account);
      ORVEL_TRY(auto m, r_.message(row.account, row.message));
      if (!account || !m) {
        c.add(Outcome::kUnresolved);
        continue;
      }
      // What the decision below needs from the stored row. has_model tells whether a model result
      // is already in it, apart from who made the final decision.
      struct Local {
        std::string decided_by;
        bool has_model = false;
        bool same = false;
        std::int64_t created_at = 0;
      };
      std::optional<Local> local;
      ORVEL_TRY_VOID(each(
          conn_,
          "SELECT category, urgent, decided_by, model, prompt_version, one_liner, "
          "created_at FROM classification WHERE message_id = ?1",
          [&](const Statement& st) -> Result<void> {
            Local l;
            l.decided_by = st.column_text(2);
            auto model = Sqlx::opt_text(st, 3);
            l.has_model = model.has_value();
            // Confidence, scores, why, needs_reply and the extractions are not compared, so a
            // difference in these alone leaves the stored row as it is.
            l.same = st.column_text(0) == row.category && (st.column_int64(1) != 0) == row.urgent &&
                     l.decided_by == row.decided_by && model == row.model &&
                     same(Sqlx::opt_int(st, 4), row.prompt_version) &&
                     same(Sqlx::opt_text(st, 5), row.one_liner);
            l.created_at = st.column_int64(6);
            local = std::move(l);
            return {};
          },
          m->first));
      op::PutAiClassification o;
      o.account = *account;
      o.message = m->first;
      o.conversation = m->second;
      o.category = row.category;
      o.urgent = row.urgent;
      o.confidence = row.confidence;
      if (row.scores) o.scores = row.scores->json();
      o.why = row.why;
      o.needs_reply = row.needs_reply;
      o.decided_by = row.decided_by;
      o.model = row.model;
      o.prompt_version = row.prompt_version;
      o.one_liner = row.one_liner;
      o.created_at = row.created_at;
      o.outputs = row.outputs;
      for (const auto& e : row.extractions) {
        o.extractions.push_back({e.expires_at, e.kind, e.data.json(), e.trusted});
      }
      if (!local) {
        planned(c, Outcome::kAdded, std::move(o));
        continue;
      }
      // Who decided locally comes before age. A user's decision stands. One by vip, rule or gate
      // also stands, but may be completed with a model result if it has none. Anything else is
      // replaced if it has no model, or if it differs and the document's row is strictly newer.
      const auto& d = local->decided_by;
      if (d == "user") {
        c.add(Outcome::kUnchanged);
      } else if (d == "vip" || d == "rule" || d == "gate") {
        if (local->has_model) {
          c.add(Outcome::kUnchanged);
        } else {
          // The flag is cleared only in this branch, where the row already has a decision that
          // must survive while the model's result is added to it.
          o.replace = false;
          planned(c, Outcome::kUpdated, std::move(o));
        }
      } else if (!local->has_model || (!local->same && row.created_at > local->created_at)) {
        planned(c, Outcome::kUpdated, std::move(o));
      } else {
        c.add(Outcome::kUnchanged);
      }
    }
    return {};
  }

  // A stored confidence compared as the document would read it back.
  static bool same_confidence(const std::optional<double>& local,
                              const std::optional<double>& doc) {
    if (!local || !doc) return !local && !doc;
    // JSON has no number for infinity or NaN, so these cannot take that trip and are compared
    // directly. NaN equals nothing, not even itself.
    if (!std::isfinite(*local)) return *local == *doc;
    return Json::parse(Json(*local).dump()).get<double>() == *doc;
  }

  Result<void> ai_todos(Counts& c) {
    for (const auto& row : doc_.ai_todos) {
      const auto account = r_.account(row.account);
      ORVEL_TRY(auto m, r_.message(row.account, row.message));
      if (!account || !m) {
        c.add(Outcome::kUnresolved);
        continue;
      }
      op::UpsertTodo o{std::nullopt, *account,  m->first,   m->second,      row.text,
                       row.due_at,   row.owner, row.status, row.confidence, row.created_at};
      struct Local {
        Id id = 0;
        bool same = false;
        bool open_with_confidence = false;
      };
      std::optional<Local> local;
      ORVEL_TRY_VOID(each(
          conn_,
          "SELECT id, due_at, owner, status, confidence FROM todo WHERE "
          "message_id = ?1 AND text = ?2 ORDER BY id LIMIT 1",
          [&](const Statement& st) -> Result<void> {
            std::optional<double> confidence;
            if (!st.is_null(4)) confidence = st.column_double(4);
            const std::string status = st.column_text(3);
            local =
                Local{st.column_int64(0),
                      same(Sqlx::opt_int(st, 1), row.due_at) && st.column_text(2) == row.owner &&
                          status == row.status && same_confidence(confidence, row.confidence),
                      status == "open" && confidence.has_value()};
            return {};
          },
          m->first, row.text));
      if (local) o.id = local->id;
      settle(c, local.has_value(), local && (local->same || !local->open_with_confidence),
             std::move(o));
    }
    return {};
  }

  // The pair holds the calendar's remote id first and the event's second, while the statement
  // binds the event first. The account limits the search, as remote ids belong to their account.
  Result<OptId> calendar_event(Id account, const TextPair& ref) const {
    return Sqlx::one_int(
        conn_,
        "SELECT e.id FROM calendar_event e JOIN calendar k ON k.id = e.calendar_id "
        "WHERE e.remote_id = ?1 AND k.account_id = ?2 AND k.remote_id = ?3 "
        "ORDER BY e.id LIMIT 1",
        ref.second, account, ref.first);
  }

  // The stored event a row matches: the one a source message already links, else the same
  // title at the same start in the same thread (all its sources then added); and the
  // sources not linked yet.
  Result<std::pair<OptId, std::vector<op::EventSource>>> matching_ai_event(
      Id account, OptId conversation, const AiEventRow& row,
      const std::vector<op::EventSource>& resolved) const {
    // Suppose the first of three messages is linked to event 4, the second to none and the third
    // to event 9. The match is 4, the first link found, and only the second message is returned as
    // fresh; the third keeps its link to 9.
    OptId match;
    std::vector<op::EventSource> fresh;
    for (const auto& s : resolved) {
      ORVEL_TRY(auto linked, Sqlx::one_int(conn_,
                                           "SELECT ai_event_id FROM calendar_ai_event_source WHERE "
                                           "message_id = ?1",
                                           s.message));
      if (!linked) {
        fresh.push_back(s);
      } else if (!match) {
        match = linked;
      }
    }
    if (!match) {
      // Tried only when no source is linked. IS lets an event without a thread match a stored one
      // without a thread, which = would not do for NULL.
      ORVEL_TRY(match, Sqlx::one_int(conn_,
                                     "SELECT id FROM calendar_ai_event WHERE account_id = ?1 AND "
                                     "thread_id IS ?2 AND starts_at = ?3 AND title = ?4 ORDER BY "
                                     "id LIMIT 1",
                                     account, conversation, row.starts_at, row.title));
      fresh = resolved;
    }
    return std::pair(match, std::move(fresh));
  }

  // An event's stored fields, as the plan compares them and keeps the local ones.
  Result<op::UpsertAiEvent> stored_ai_event(Id id) const {
    // Only the compared fields are filled in. Id, account, conversation and sources keep their
    // defaults, so this object serves for comparing and copying and is not an operation to plan.
    op::UpsertAiEvent local_fields;
    ORVEL_TRY_VOID(each(
        conn_,
        "SELECT title, starts_at, ends_at, all_day, location, status, notes, "
        "updated_at FROM calendar_ai_event WHERE id = ?1",
        [&](const Statement& st) -> Result<void> {
          local_fields.title = st.column_text(0);
          local_fields.starts_at = st.column_int64(1);
          local_fields.ends_at = Sqlx::opt_int(st, 2);
          local_fields.all_day = st.column_int64(3) != 0;
          local_fields.location = Sqlx::opt_text(st, 4);
          local_fields.status = st.column_text(5);
          local_fields.notes = Sqlx::opt_text(st, 6);
          local_fields.updated_at = st.column_int64(7);
          return {};
        },
        id));
    return local_fields;
  }

  Result<void> ai_events(Counts& c) {
    for (const auto& row : doc_.ai_events) {
      const auto account = r_.account(row.account);
      if (!account) {
        c.add(Outcome::kUnresolved);
        continue;
      }
      OptId conversation;
      if (row.thread) {
        ORVEL_TRY(conversation, r_.conversation(row.account, *row.thread));
      }
      std::vector<op::EventSource> resolved;
      for (const auto& s : row.sources) {
        ORVEL_TRY(auto m, r_.message(row.account, s.message));
        // Sources whose message is not here are dropped singly. The event is still imported if
        // another source or its thread is found.
        if (m) resolved.push_back({m->first, m->second, s.added_at});
      }
      // An event needs at least one anchor in this database, a source message or the thread. With
      // neither there is nothing here it could belong to.
      if (resolved.empty() && !conversation) {
        c.add(Outcome::kUnresolved);
        continue;
      }
      ORVEL_TRY(auto matched, matching_ai_event(*account, conversation, row, resolved));
      // Both names refer into matched, so it has to stay alive while they are used.
      auto& [match, fresh] = matched;
      op::UpsertAiEvent o;
      o.account = *account;
      o.conversation = conversation;
      o.title = row.title;
      o.starts_at = row.starts_at;
      o.ends_at = row.ends_at;
      o.all_day = row.all_day;
      o.location = row.location;
      o.status = row.status;
      if (row.event) {
        // A calendar event that is not here leaves the link empty and does not reject the row.
        ORVEL_TRY(o.calendar_event, calendar_event(*account, *row.event));
      }
      if (row.match) o.match = row.match->json();
      o.created_at = row.created_at;
      o.updated_at = row.updated_at;
      o.dismissed_at = row.dismissed_at;
      o.notes = row.notes;
      o.details_at = row.details_at;
      o.sources = fresh;
      if (!match) {
        planned(c, Outcome::kAdded, std::move(o));
        continue;
      }
      o.id = match;
      bool equal = false;
      bool keep_local = false;
      ORVEL_TRY(const op::UpsertAiEvent local_fields, stored_ai_event(*match));
      equal = local_fields.title == row.title && local_fields.starts_at == row.starts_at &&
              local_fields.ends_at == row.ends_at && local_fields.all_day == row.all_day &&
              local_fields.location == row.location && local_fields.status == row.status &&
              local_fields.notes == row.notes;
      const bool dismissed = local_fields.status == "dismissed";
      // The local fields are kept when the user dismissed the event here or when the local row is
      // not older.
      keep_local = dismissed || local_fields.updated_at >= row.updated_at;
      // The conditional applies to the whole chain of ORs. If the local version stands or is
      // equal, the row is worth an update only when it brings sources not linked yet; otherwise
      // the document's newer version is taken. For a local event dismissed at 100 and an open
      // document row at 200, one fresh source gives an update and no fresh source gives unchanged.
      const bool update = (dismissed && row.status != "dismissed") || equal ||
                                  local_fields.updated_at >= row.updated_at
                              ? !fresh.empty()
                              : true;
      if (!update) {
        c.add(Outcome::kUnchanged);
        continue;
      }
      // The update then serves to add to the event, and the local values are copied over the
      // document's so they survive the write. In the example above the event gains its source and
      // stays dismissed. The old updated_at is kept too, or the row would seem newer than it is in
      // later comparisons.
      if (keep_local) {
        o.title = local_fields.title;
        o.starts_at = local_fields.starts_at;
        o.ends_at = local_fields.ends_at;
        o.all_day = local_fields.all_day;
        o.location = local_fields.location;
        o.status = local_fields.status;
        o.notes = local_fields.notes;
        o.updated_at = local_fields.updated_at;
      }
      planned(c, Outcome::kUpdated, std::move(o));
    }
    return {};
  }

  Result<void> ai_translations(Counts& c) {
    for (const auto& row : doc_.ai_translations) {
      ORVEL_TRY(auto m, r_.message(row.account, row.message));
      if (!m) {
        c.add(Outcome::kUnresolved);
        continue;
      }
      std::optional<std::pair<bool, std::int64_t>> local;
      // A translation is identified by message and language, so a message can have one for each
      // language.
      ORVEL_TRY_VOID(each(
          conn_,
          "SELECT pairs_json, created_at FROM translation WHERE message_id = ?1 "
          "AND lang = ?2",
          [&](const Statement& st) -> Result<void> {
            auto pairs = parse_stored_json(Sqlx::opt_text(st, 0));
            local = {pairs && same_json(*pairs, row.pairs.json()), st.column_int64(1)};
            return {};
          },
          m->first, row.lang));
      op::PutTranslation o{m->first,  row.lang,        row.pairs.json(),
                           row.model, row.source_lang, row.created_at};
      // Translations have no update time, so created_at decides which side is newer. The model and
      // source language are not compared.
      settle(c, local.has_value(), local && (local->first || local->second >= row.created_at),
             std::move(o));
    }
    return {};
  }

  // The connection and the document are held by reference and must outlive the planner; plan()
  // below creates it for the length of one call.
  const Connection& conn_;
  const ImportantDoc& doc_;
  Resolver r_;
  // Collects the operations of all sections in one list, in the order they were planned, next to
  // one set of counts per section.
  ImportPlan plan_;
};

}  // namespace

std::expected<ImportPlan, ApiError> plan(const store::Connection& conn, const ImportantDoc& doc,
                                         std::vector<ImportSection> sections) {
  return Planner(conn, doc).run(std::move(sections));
}

// Builds the full plan and drops its operations, so a preview follows the same rules as a real
// import. The counts hold for the database as it was when they were taken.
std::expected<std::vector<ImportSectionCounts>, ApiError> plan_counts(
    const store::Connection& conn, const ImportantDoc& doc, std::vector<ImportSection> sections) {
  ORVEL_TRY(auto planned, plan(conn, doc, std::move(sections)));
  return std::move(planned.sections);
}

}  // namespace orvel::runtime::portability
