// The import plan: document keys mapped to this database's rows, each row counted as added,
// updated, unchanged or unresolved; the newer side wins and the user's own decisions stand.
// This file walks the sections and plans the settings, thread states, senders, domains,
// views, saved searches and rules.
#include "portability_planner.h"

#include <algorithm>
#include <set>
#include <utility>

#include "orvel/base/expected.h"
#include "orvel/contract/settings.h"
#include "settings/settings_validation.h"

namespace orvel::runtime::portability {
namespace planning {

// Compares a document with the database and builds a plan: write operations in order, plus counts
// for each section. The statements here are SELECTs, so planning itself changes no row. A section
// handler turns the document's accounts, parties, threads and routes into local ids through the
// resolver, reads the matching local row, then picks an outcome. Added and updated rows leave an
// operation in the shared plan, while unchanged and unresolved ones leave just a count. The
// resolver must be built before any section runs, and the first database error ends the run
// without a plan.
Result<ImportPlan> Planner::run(std::vector<ImportSection> sections) {
  ORVEL_TRY_VOID(r_.build());
  // Duplicates are removed after sorting because unique drops only neighbours. A request for
  // rules, views, rules thus plans each section once, in the enum's order rather than the
  // caller's.
  std::ranges::sort(sections);
  sections.erase(std::unique(sections.begin(), sections.end()), sections.end());
  // Names of custom views that come with this import, gathered before any section is planned, so a
  // sender or rule route to a view not yet in the database still resolves. Without the views
  // section the set stays empty, and such a route is unresolved.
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
  // Moves the member out, so a planner serves one run.
  return std::move(plan_);
}

// Hands one section to its handler. The handlers share plan_ and report through c; a row that
// can't be mapped is counted there, while an error return stops the whole run.
Result<void> Planner::section(ImportSection s, Counts& c) {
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
  // Reached only by a value outside the cases above: nothing is planned, and the section is listed
  // with zero counts.
  return {};
}

// Keeps the count and the operation in step: going through here for added and updated rows means
// none is counted without its operation.
void Planner::planned(Counts& c, Outcome o, Op op) {
  c.add(o);
  plan_.ops.push_back(std::move(op));
}

// A row the database lacks is added; one whose local side stands is left; else updated.
void Planner::settle(Counts& c, bool found, bool local_stands, Op op) {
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
std::vector<SettingRow> Planner::carried_settings() const {
  // Scopes that already carry the months key. They are collected in a first pass because the years
  // row may come before the months row in the document.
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
    // An explicit months value wins over the old years value of the same scope. Rows dropped here,
    // including those whose value isn't a number, never reach settings(), so they appear in no
    // count.
    if (with_months.contains(row.scope) || !row.value.json().is_number()) continue;
    // Years become whole months between 0 and 600: 1.5 years gives 18, 60 years gives 720 and is
    // cut to 600, and a negative value gives 0. Clamping before the cast keeps the double within
    // the integer's range.
    const double months = std::clamp(row.value.json().get<double>() * 12.0, 0.0, 600.0);
    out.push_back({row.scope, "sync.sentScanMonths",
                   Json(static_cast<std::int64_t>(std::round(months))), row.updated_at});
  }
  return out;
}

// Rewrites a document scope with local ids: "account:" plus an address becomes "account:7" if that
// account has id 7. An empty result means the scope has no counterpart here and the row is
// unresolved; an error means the lookup itself failed.
Result<OptText> Planner::setting_scope(const std::string& scope) const {
  if (scope == "global") return OptText(scope);
  if (scope.starts_with("account:")) {
    auto id = r_.account(scope.substr(8));
    if (!id) return OptText{};
    return OptText("account:" + std::to_string(*id));
  }
  if (scope.starts_with("contact:")) {
    const std::string rest = scope.substr(8);
    // Only the first colon separates kind from value, so the value may contain colons itself:
    // "email:a:b" gives kind "email" and value "a:b".
    const auto colon = rest.find(':');
    if (colon == std::string::npos) return OptText{};
    ORVEL_TRY(auto id, r_.contact({Party{rest.substr(0, colon), rest.substr(colon + 1)}}));
    if (!id) return OptText{};
    return OptText("contact:" + std::to_string(*id));
  }
  return OptText{};
}

// Decides whether a setting may be imported at the kind of scope it names. The key must be known,
// the value must pass validation and the definition must allow that scope.
bool Planner::acceptable(const SettingRow& row) {
  const auto* def = contract::settings::find(row.key);
  if (def == nullptr) return false;
  const Json& value = row.value.json();
  // A true result from validate_value refuses the row. Null skips validation, so it can be
  // imported for any known key whose scope is allowed.
  if (!value.is_null() && settings::validate_value(*def, value)) return false;
  // With no colon, find gives npos and substr keeps the whole text, which is how plain "global"
  // becomes its own kind.
  const auto colon = row.scope.find(':');
  const std::string kind = row.scope.substr(0, colon);
  if (kind == "account") return def->account;
  if (kind == "contact") return def->contact;
  if (kind == "global") {
    // These three keys are tested before the general global flag: at global scope they accept
    // nothing but null, whatever their definition says.
    if (row.key == "account.purpose" || row.key == "account.color" ||
        row.key == "account.extraAddresses") {
      return value.is_null();
    }
    return def->global;
  }
  return false;
}

Result<void> Planner::settings(Counts& c) {
  for (const auto& row : carried_settings()) {
    ORVEL_TRY(auto scope, setting_scope(row.scope));
    // acceptable() sees the document's own scope, not the mapped one; it reads only the part
    // before the colon, which mapping leaves as it was.
    if (!scope || !acceptable(row)) {
      c.add(Outcome::kUnresolved);
      continue;
    }
    // Empty means no local row. A row whose value_json is NULL is still found, with an empty text
    // inside the pair.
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
    // The local row stands on a tie or when newer, and also when both values are equal as JSON.
    // With local time 100 and document time 200, a different value is an update. Stored text that
    // doesn't parse counts as different, so a newer document replaces it.
    if (local->second >= row.updated_at || (stored && same_json(*stored, row.value.json()))) {
      c.add(Outcome::kUnchanged);
    } else {
      planned(c, Outcome::kUpdated, std::move(o));
    }
  }
  return {};
}

// ---- thread states ----

Result<void> Planner::thread_states(Counts& c) {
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
    // A tracked message unknown here leaves the field empty and the rest of the state is still
    // planned; the same goes for the override anchor below. Only an unknown conversation makes the
    // row unresolved.
    if (row.track_message) {
      ORVEL_TRY(auto m, r_.message(row.account, *row.track_message));
      if (m) o.track_message = m->first;
    }
    o.track_status = row.track_status;
    o.category_override = row.category_override;
    if (row.override_anchor) {
      ORVEL_TRY(o.override_anchor, r_.participant(*row.override_anchor));
    }
    o.urgent_override = row.urgent_override;

    // The comparison uses the mapped ids in o, so o has to be filled before this query runs.
    std::optional<std::pair<bool, std::int64_t>> local;  // (equal, updated_at)
    ORVEL_TRY_VOID(each(
        conn_,
        "SELECT pinned_at, aside_at, snoozed_until, snooze_returned_at, track_until, "
        "track_returned_at, track_message_id, track_status, category_override, "
        "override_anchor_participant, urgent_override, updated_at FROM conversation_state "
        "WHERE conversation_id = ?1",
        [&](const Statement& st) -> Result<void> {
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
    // Equal content stands whatever the times say. Otherwise the later side wins and a tie keeps
    // the local row: local 500 against document 500 is unchanged, local 400 is updated.
    settle(c, local.has_value(), local && (local->first || local->second >= row.updated_at),
           std::move(o));
  }
  return {};
}

// ---- senders, domains ----

Result<void> Planner::senders(Counts& c) {
  for (const auto& row : doc_.senders) {
    OptText route;
    // The route is mapped before anything is planned, as a policy pointing to an unknown view is
    // skipped as a whole rather than imported without its route.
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
      // A participant that isn't in the database can't have a local policy, so the row is added
      // without a comparison. The operation then carries the party instead of an id. This is done
      // for email parties only; other kinds are unresolved.
      if (row.party.kind != "email") {
        c.add(Outcome::kUnresolved);
        continue;
      }
      o.participant = row.party;
      planned(c, Outcome::kAdded, std::move(o));
      continue;
    }
    o.participant = *pid;
    std::optional<std::pair<bool, std::int64_t>> local;
    ORVEL_TRY_VOID(each(
        conn_,
        "SELECT vip, blocked, gate_decision, route_view, never_ai, image_policy, "
        "updated_at FROM sender_policy WHERE participant_id = ?1",
        [&](const Statement& st) -> Result<void> {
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

Result<void> Planner::domains(Counts& c) {
  for (const auto& row : doc_.domains) {
    // Three states: empty for no local row, true for equal, false for different. No times are
    // compared for domains, so any difference takes the document's values.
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

Result<void> Planner::views(Counts& c) {
  for (const auto& row : doc_.views) {
    auto scope = r_.account_scope(row.accounts);
    // The scope is an optional inside an optional. The outer one is empty when accounts were
    // listed but none is known here; an empty inner one means the document listed no accounts at
    // all, which is valid.
    if (!scope || (row.kind == "system" && !row.key)) {
      c.add(Outcome::kUnresolved);
      continue;
    }
    op::UpsertView o{std::nullopt, row.kind, row.name,    row.prompt, row.rule,
                     row.icon,     row.ord,  row.visible, *scope};
    std::optional<std::pair<Id, bool>> local;
    // Shared by both queries below, which must therefore select the same columns in the same
    // order. Only the first row is kept.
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
      // System views are matched by key and never added: one this database lacks is unresolved.
      // Custom views match by kind and name, the lowest id winning, and are added when absent.
      if (!local) {
        c.add(Outcome::kUnresolved);
        continue;
      }
    } else {
      ORVEL_TRY_VOID(each(conn_,
                          "SELECT id, ord, visible, prompt, rule, icon, account_scope_json FROM "
                          "view_def WHERE kind = ?1 AND name = ?2 ORDER BY id LIMIT 1",
                          found, row.kind, row.name));
    }
    // Set only on a match; for a view to be added the id stays empty.
    if (local) o.id = local->first;
    settle(c, local.has_value(), local && local->second, std::move(o));
  }
  return {};
}

Result<void> Planner::saved_searches(Counts& c) {
  for (const auto& row : doc_.saved_searches) {
    auto scope = r_.account_scope(row.accounts);
    if (!scope) {
      c.add(Outcome::kUnresolved);
      continue;
    }
    // Name and query together identify a saved search. One that exists is left alone even if its
    // accounts or order differ, so this section never plans an update.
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

Result<void> Planner::rules(Counts& c) {
  for (const auto& row : doc_.rules) {
    Json ids = nullptr;
    if (row.accounts) {
      std::vector<Id> mapped;
      for (const auto& a : *row.accounts) {
        if (auto id = r_.account(a)) mapped.push_back(*id);
      }
      // Unknown accounts are dropped from the list, but a rule whose accounts are all unknown is
      // unresolved. Otherwise it would be stored with an empty list, which the document didn't
      // say.
      if (!row.accounts->empty() && mapped.empty()) {
        c.add(Outcome::kUnresolved);
        continue;
      }
      ids = mapped;
    }
    // With one known account of id 3 and one unknown, this gives {"accountIds":[3]}; a rule
    // without a list gives {"accountIds":null}. The text is compared with scope_json as it stands,
    // so its form must match what is stored.
    const std::string scope = Json{{"accountIds", ids}}.dump();
    ORVEL_TRY(auto route, r_.route(row.route));
    if (!route) {
      c.add(Outcome::kUnresolved);
      continue;
    }
    // A rule is recognised by its predicate text and mapped route, so the predicate has to be
    // written in the same form as the stored one; the same condition in another spelling would be
    // planned as a new rule.
    const std::string predicate = compact(row.predicate.json());
    op::UpsertRule o{std::nullopt, *route,         row.origin,  row.predicate.json(),
                     row.priority, row.created_at, row.enabled, scope};
    std::optional<std::pair<Id, bool>> local;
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
    // No times are compared: for a matched rule, a difference in priority, enabled or scope is an
    // update to the document's values.
    settle(c, local.has_value(), local && local->second, std::move(o));
  }
  return {};
}

}  // namespace planning

// The planner holds references to conn and doc, so both must outlive this call; it is a temporary
// and keeps nothing afterwards.
std::expected<ImportPlan, ApiError> plan(const store::Connection& conn, const ImportantDoc& doc,
                                         std::vector<ImportSection> sections) {
  return planning::Planner(conn, doc).run(std::move(sections));
}

std::expected<std::vector<ImportSectionCounts>, ApiError> plan_counts(
    const store::Connection& conn, const ImportantDoc& doc, std::vector<ImportSection> sections) {
  // Runs the complete plan and discards its operations, so the counts come from the same decisions
  // as a real plan over the same data.
  ORVEL_TRY(auto planned, plan(conn, doc, std::move(sections)));
  return std::move(planned.sections);
}

}  // namespace orvel::runtime::portability
