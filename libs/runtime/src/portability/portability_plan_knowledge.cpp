// The import plan of the knowledge, the style profiles, the contacts and the
// classifications.
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "orvel/base/expected.h"
#include "portability_planner.h"

namespace orvel::runtime::portability::planning {

// ---- knowledge, style profiles, contacts, classifications ----

OptId Planner::knowledge_group(const std::string& name) const {
  // A group name unknown here falls back to the default group. The result is empty only if there
  // is no default group either, and the callers then count the row as unresolved.
  auto it = r_.groups.find(name);
  if (it != r_.groups.end()) return it->second;
  return r_.default_group;
}

Result<void> Planner::knowledge(Counts& c) {
  // The entities this plan adds. They are not in the database until the apply runs, so the items
  // below look for their entity both there and in this set.
  std::set<std::tuple<Id, std::string, std::string>> added;
  for (const auto& row : doc_.knowledge.entities) {
    const auto group = knowledge_group(row.group);
    if (!group) {
      c.add(Outcome::kUnresolved);
      continue;
    }
    // Two levels of empty: the outer one means no such entity, the inner one an entity whose
    // attributes are NULL.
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
    // Entities are compared by content alone, with no dates: any difference takes the document's
    // attributes. Stored attributes that give no JSON are also replaced.
    if (stored && same_json(*stored, row.attributes.json())) {
      c.add(Outcome::kUnchanged);
    } else {
      planned(c, Outcome::kUpdated, std::move(o));
    }
  }
  // Has to come after the entity loop, which fills `added`; before it, an item of a new entity
  // would be counted as unresolved.
  for (const auto& row : doc_.knowledge.items) {
    const auto group = knowledge_group(row.group);
    if (!group) {
      c.add(Outcome::kUnresolved);
      continue;
    }
    op::UpsertKnowledgeItem o;
    o.group = *group;
    if (row.account) {
      o.account = r_.account(*row.account);
      // The item is dropped rather than stored without an account, which would make it look as if
      // it had never belonged to one.
      if (!o.account) {
        c.add(Outcome::kUnresolved);
        continue;
      }
    }
    if (row.source) {
      ORVEL_TRY(auto m, r_.message(row.source->first, row.source->second));
      // Unlike a missing account or entity, a missing source message costs only the link; the item
      // itself is still imported.
      if (m) o.source_message = m->first;
    }
    if (row.entity) {
      ORVEL_TRY(auto exists, Sqlx::one_int(conn_,
                                           "SELECT EXISTS(SELECT 1 FROM knowledge_entity WHERE "
                                           "context_group_id = ?1 AND kind = ?2 AND name = ?3)",
                                           *group, row.entity->first, row.entity->second));
      // `EXISTS` returns one row with 0 or 1, so the entity is missing only if the query says 0
      // and this plan does not add it.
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
    // Group, tier and exact content identify an item. Edited content is therefore a new item
    // beside the old one, not an update of it.
    ORVEL_TRY_VOID(each(
        conn_,
        "SELECT status, valid_until, updated_at FROM knowledge_item WHERE "
        "context_group_id = ?1 AND tier = ?2 AND content = ?3 ORDER BY id LIMIT 1",
        [&](const Statement& st) -> Result<void> {
          local = {st.column_text(0) == row.status && same(Sqlx::opt_int(st, 1), row.valid_until),
                   st.column_int64(2)};
          return {};
        },
        *group, row.tier, row.content));
    // Only status and `valid_until` are compared. An item stored at 500 gives way to a row from
    // 501 with another status, but stays against one from 500.
    settle(c, local.has_value(), local && (local->first || local->second >= row.updated_at),
           std::move(o));
  }
  return {};
}

// Rebuilds the scope text with local ids, since the ids of the database that wrote the document
// mean nothing here. Account 3 gives "account:3"; participant 12 in group 4 gives
// "recipient:12@4". An empty result means that a part is missing or unknown, or that the kind of
// scope is; an error means a failed query.
Result<OptText> Planner::style_scope(const StyleRow& row) const {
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
    // Looked up directly, without the default group that `knowledge_group` falls back to: a
    // profile for one recipient in one group is not moved to another group.
    auto group = r_.groups.find(*row.group);
    if (!pid || group == r_.groups.end()) return OptText{};
    return OptText("recipient:" + std::to_string(*pid) + "@" + std::to_string(group->second));
  }
  return OptText{};
}

Result<void> Planner::style_profiles(Counts& c) {
  for (const auto& row : doc_.style_profiles) {
    ORVEL_TRY(auto scope, style_scope(row));
    OptId account;
    if (row.account) account = r_.account(*row.account);
    // An account that the row names has to be found even if the scope text does not need it, as
    // with "global".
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
    // The scope text is the key, so a local id in it that was resolved wrongly would compare the
    // row with another profile.
    ORVEL_TRY_VOID(each(
        conn_,
        "SELECT id, profile_json, never_phrases_json, updated_at FROM "
        "style_profile WHERE scope = ?1",
        [&](const Statement& st) -> Result<void> {
          auto profile = parse_stored_json(Sqlx::opt_text(st, 1));
          auto never = parse_stored_json(Sqlx::opt_text(st, 2));
          // The profile and the phrases to avoid must both match. Language, sample count and
          // `edited_by_user` are not compared, so a change in those alone is not imported.
          const bool equal = profile && same_json(*profile, row.profile.json()) &&
                             same_opt_json(never, row.never_phrases);
          local = {st.column_int64(0), equal, st.column_int64(3)};
          return {};
        },
        *scope));
    if (local) o.id = std::get<0>(*local);
    // The stored profile stays if it is equal or not older than the row: stored at 700, it yields
    // to a different one from 701 but not from 700.
    settle(c, local.has_value(),
           local && (std::get<1>(*local) || std::get<2>(*local) >= row.updated_at), std::move(o));
  }
  return {};
}

Result<void> Planner::contacts(Counts& c) {
  for (const auto& row : doc_.contacts) {
    // Without an address there is nothing to find the contact by. This also keeps an empty list
    // away from `all_of` below, which would call it confirmed.
    if (row.addresses.empty()) {
      c.add(Outcome::kUnresolved);
      continue;
    }
    ORVEL_TRY(auto id, r_.contact(row.addresses));
    op::UpsertContact o{std::nullopt, row.name,      row.company, row.title,
                        row.notes,    row.addresses, row.manual};
    if (!id) {
      const bool email =
          std::ranges::any_of(row.addresses, [](const Party& p) { return p.kind == "email"; });
      // A new contact needs at least one email address; one with other kinds only is unresolved. A
      // contact that was found here needs none.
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
    // Only links the user confirmed count. An address that is linked but not confirmed is treated
    // like one that is not there, and so leads to an update.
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
    // Each address of the row must be confirmed for this contact; further confirmed addresses here
    // do not matter. Values are compared with `value_norm` as they stand, so the document has to
    // hold them in that same form.
    const bool all_confirmed =
        !confirmed.empty() && std::ranges::all_of(row.addresses, [&](const Party& p) {
          return confirmed.contains({p.kind, p.value});
        });
    bool update = false;
    if (fields_equal) {
      // With equal fields the dates do not matter: the one thing left to bring in is an address
      // that is not confirmed yet.
      update = !all_confirmed;
    } else {
      // Different fields alone need a newer row. Stored at 900 with all addresses confirmed, a
      // contact stays as it is against a row from 800.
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

Result<void> Planner::classifications(Counts& c) {
  for (const auto& row : doc_.classifications) {
    ORVEL_TRY(auto m, r_.message(row.account, row.message));
    if (!m) {
      c.add(Outcome::kUnresolved);
      continue;
    }
    // Three states: empty if no classification is stored, false if one is stored but differs, true
    // if it is the same. They become added, updated and unchanged below.
    std::optional<bool> equal;
    ORVEL_TRY_VOID(each(
        conn_,
        "SELECT category, urgent, decided_by FROM classification WHERE "
        "message_id = ?1",
        [&](const Statement& st) -> Result<void> {
          // The decision must also be the user's own. The same category set by a rule still gives
          // an update, so that it becomes a manual decision.
          equal = st.column_text(0) == row.category && (st.column_int64(1) != 0) == row.urgent &&
                  st.column_text(2) == "user";
          return {};
        },
        m->first));
    // Filled by position: the message id, then the conversation id, both local. No date is
    // compared; a manual decision in the document replaces whatever differs here.
    op::SetManualClassification o{m->first, m->second, row.category, row.urgent};
    if (equal && *equal) {
      c.add(Outcome::kUnchanged);
    } else {
      planned(c, equal ? Outcome::kUpdated : Outcome::kAdded, std::move(o));
    }
  }
  return {};
}

}  // namespace orvel::runtime::portability::planning
