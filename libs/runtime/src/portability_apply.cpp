// Writing an import plan: views first, then every other change in plan order, each
// imported field released from the undo of earlier actions.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <utility>

#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/mail/lookalike.h"
#include "orvel/runtime/settings.h"
#include "orvel/store/write_tx.h"
#include "orvel/triage/classify.h"
#include "orvel/triage/effects.h"
#include "portability_plan.h"
#include "portability_sql.h"

namespace orvel::runtime::portability {
namespace {

using sql::parse_stored_json;
using sql::Result;
using sql::Sqlx;
using store::WriteTx;
using Topic = contract::enums::Topic;

// No value stays no value, so the column becomes NULL. A value that is present but is JSON null
// gives the text "null", which is not the same to a coalesce in SQL. dump() throws on a string
// that is not valid UTF-8.
std::optional<std::string> json_text(const std::optional<Json>& v) {
  if (!v) return std::nullopt;
  return v->dump();
}

// Keeps three states apart: none, 0 and 1. An unknown answer must not be stored as 0, because the
// fill-in update of a classification only replaces NULL.
std::optional<std::int64_t> flag(const std::optional<bool>& v) {
  if (!v) return std::nullopt;
  return *v ? 1 : 0;
}

// A plain bool picks this overload as the exact match, so a column that needs a definite value
// cannot receive NULL through it.
std::int64_t flag(bool v) { return v ? 1 : 0; }

// Carries out a plan inside a transaction that somebody else owns. It has one write overload for
// each kind of operation and neither commits nor rolls back: on the first error it stops and
// returns, and the statements already run stay in the transaction for its owner to deal with. It
// holds references, so it must not outlive that transaction.
class Applier {
 public:
  explicit Applier(WriteTx& tx) : tx_(tx), conn_(tx.conn()) {}

  Result<void> run(const ImportPlan& plan) {
    // Read once for the whole run and then stamped on each row that records a device. A store
    // without this entry is not an error; the rows are marked "import" instead.
    ORVEL_TRY(auto device, Sqlx::one_text(conn_, "SELECT value FROM meta WHERE key = 'device_id'"));
    device_ = device.value_or("import");
    // Views go first because routes name them. If a rule with the route "view:Work" ran before the
    // operation that creates Work, the lookup would find no id and the rule would be dropped; a
    // sender policy would lose its route in the same way.
    for (const auto& o : plan.ops) {
      if (std::holds_alternative<op::UpsertView>(o)) ORVEL_TRY_VOID(one(o));
    }
    // The rest keeps the order of the plan, and that order matters: a knowledge item looks its
    // entity up in the table, so the entity's operation has to come earlier.
    for (const auto& o : plan.ops) {
      if (!std::holds_alternative<op::UpsertView>(o)) ORVEL_TRY_VOID(one(o));
    }
    return {};
  }

 private:
  // The overload is chosen by the type held in the variant. An operation type added without a
  // matching write therefore fails to compile instead of being ignored.
  Result<void> one(const Op& o) {
    return std::visit([this](const auto& v) { return write(v); }, o);
  }

  // Detaches a value from the last action that set it. Only entries that still point to an action
  // are changed, for example action 12 at version 4 becomes no action at version 5, and a second
  // call leaves it at 5. A key without an entry matches no row and is no error, so callers must
  // build the key in exactly the form used for that entity.
  Result<void> release(std::string_view entity, const std::string& key) {
    return Sqlx::run(conn_,
                     "UPDATE field_version SET last_action_id = NULL, version = version + 1 "
                     "WHERE entity = ?1 AND entity_key = ?2 AND last_action_id IS NOT NULL",
                     entity, key);
  }

  // The stored form of a route: "view:<name>" becomes "v:<id>"; none when no custom view
  // has that name.
  Result<OptText> stored_route(const std::string& route) {
    // Any other text is already in its stored form and passes through unchanged. For "view:Work"
    // the prefix is five characters long, so substr(5) is "Work", and a view with id 12 gives
    // "v:12".
    if (!route.starts_with("view:")) return OptText(route);
    ORVEL_TRY(auto id, Sqlx::one_int(conn_,
                                     "SELECT id FROM view_def WHERE kind != 'system' AND name = ?1 "
                                     "ORDER BY id LIMIT 1",
                                     route.substr(5)));
    // An empty result is a success, not an error, and the callers treat it differently: a sender
    // policy is stored without a route, while a rule is skipped altogether.
    if (!id) return OptText{};
    return OptText("v:" + std::to_string(*id));
  }

  // Returns the id of the participant with this kind and value, creating the row if there is none.
  // A second call with the same party in the same run finds the row made by the first.
  Result<Id> ensure_participant(const Party& party) {
    ORVEL_TRY(auto id,
              Sqlx::one_int(conn_, "SELECT id FROM participant WHERE kind = ?1 AND value_norm = ?2",
                            party.kind, party.value));
    if (id) return *id;
    OptText domain;
    OptText registrable;
    const auto at = party.value.rfind('@');
    if (at != std::string::npos && at + 1 < party.value.size()) {
      domain = party.value.substr(at + 1);
      registrable = mail::lookalike::registrable_domain(*domain);
      // Falls back to the full domain, so that a participant with a domain also has something a
      // domain policy can be matched against.
      if (!registrable) registrable = domain;
    }
    ORVEL_TRY_VOID(
        Sqlx::run(conn_,
                  "INSERT INTO participant(kind, value_norm, domain, registrable_domain) "
                  "VALUES(?1, ?2, ?3, ?4)",
                  party.kind, party.value, domain, registrable));
    // Has to be read before any other insert on this connection, which would replace the value.
    return conn_.last_insert_rowid();
  }

  Result<void> write(const op::UpsertSetting& o) {
    ORVEL_TRY_VOID(settings::store_value(tx_, o.scope, o.key, o.value));
    // The version entry of a setting is keyed by both parts: scope "a" and key "b" give "a|b".
    return release("setting", o.scope + "|" + o.key);
  }

  Result<void> write(const op::UpsertThreadState& o) {
    // The row is overwritten as a whole, so a value that is none clears the column. Values are
    // bound by position, and the column list puts track_returned_at before the tracked message and
    // its status, unlike the export row; a change to the list must be made in the arguments too.
    // The update time is that of this transaction.
    ORVEL_TRY_VOID(Sqlx::run(
        conn_,
        "INSERT INTO conversation_state(conversation_id, pinned_at, aside_at, snoozed_until, "
        "snooze_returned_at, track_until, track_returned_at, track_message_id, track_status, "
        "category_override, override_anchor_participant, urgent_override, device_id, updated_at) "
        "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14) ON CONFLICT(conversation_id) DO "
        "UPDATE SET pinned_at=excluded.pinned_at, aside_at=excluded.aside_at, "
        "snoozed_until=excluded.snoozed_until, snooze_returned_at=excluded.snooze_returned_at, "
        "track_until=excluded.track_until, track_returned_at=excluded.track_returned_at, "
        "track_message_id=excluded.track_message_id, track_status=excluded.track_status, "
        "category_override=excluded.category_override, "
        "override_anchor_participant=excluded.override_anchor_participant, "
        "urgent_override=excluded.urgent_override, device_id=excluded.device_id, "
        "updated_at=excluded.updated_at",
        o.conversation, o.pinned_at, o.aside_at, o.snoozed_until, o.snooze_returned_at,
        o.track_until, o.track_returned_at, o.track_message, o.track_status, o.category_override,
        o.override_anchor, o.urgent_override, device_, tx_.now()));
    ORVEL_TRY_VOID(release("conversation_state", std::to_string(o.conversation)));
    tx_.touch_conversation(o.conversation);
    return {};
  }

  Result<void> write(const op::UpsertSenderPolicy& o) {
    // The plan gives either the id of a known participant or a Party. In the second case the
    // participant is looked up again here and created if needed, since an earlier operation may
    // have added it by now.
    Id participant = 0;
    if (const auto* id = std::get_if<Id>(&o.participant)) {
      participant = *id;
    } else {
      ORVEL_TRY(participant, ensure_participant(std::get<Party>(o.participant)));
    }
    // Stays none both when the policy has no route and when its view is not found. The other parts
    // of the policy are written in either case, and the stored route becomes NULL.
    OptText route;
    if (o.route_view) {
      ORVEL_TRY(route, stored_route(*o.route_view));
    }
    ORVEL_TRY_VOID(Sqlx::run(
        conn_,
        "INSERT INTO sender_policy(participant_id, vip, blocked, gate_decision, route_view, "
        "never_ai, image_policy, decided_at, device_id, updated_at) "
        "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10) ON CONFLICT(participant_id) DO UPDATE SET "
        "vip=excluded.vip, blocked=excluded.blocked, gate_decision=excluded.gate_decision, "
        "route_view=excluded.route_view, never_ai=excluded.never_ai, "
        "image_policy=excluded.image_policy, decided_at=excluded.decided_at, "
        "device_id=excluded.device_id, updated_at=excluded.updated_at",
        participant, flag(o.vip), flag(o.blocked), o.gate_decision, route, flag(o.never_ai),
        o.image_policy, o.decided_at, device_, tx_.now()));
    // Uses the resolved id, so it can only run once the participant is known to exist.
    ORVEL_TRY_VOID(release("sender_policy", std::to_string(participant)));
    tx_.touch_sender(participant);
    tx_.changed_id(Topic::kContact, std::to_string(participant));
    return {};
  }

  Result<void> write(const op::UpsertDomainPolicy& o) {
    ORVEL_TRY_VOID(Sqlx::run(conn_,
                             "INSERT INTO domain_policy(domain, image_policy, never_ai) "
                             "VALUES(?1,?2,?3) ON CONFLICT(domain) DO UPDATE SET "
                             "image_policy=excluded.image_policy, never_ai=excluded.never_ai",
                             o.domain, o.image_policy, flag(o.never_ai)));
    ORVEL_TRY_VOID(release("domain_policy", o.domain));
    // The policy reaches every participant whose registrable domain is exactly this text. A policy
    // for example.org thus covers a sender at mail.example.org if that sender is filed under
    // example.org.
    ORVEL_TRY(
        auto senders,
        Sqlx::ints(conn_, "SELECT id FROM participant WHERE registrable_domain = ?1", o.domain));
    for (const Id id : senders) tx_.touch_sender(id);
    // Reported for the topic as a whole, since one domain can stand for many contacts.
    tx_.changed(Topic::kContact);
    return {};
  }

  Result<void> write(const op::UpsertView& o) {
    Id id = 0;
    if (o.id) {
      id = *o.id;
      // A known view keeps its name, kind and key; only its position, visibility, prompt, rule,
      // icon and account scope change. Here a none is written as it is and clears the column.
      ORVEL_TRY_VOID(
          Sqlx::run(conn_,
                    "UPDATE view_def SET ord=?2, visible=?3, prompt=?4, rule=?5, icon=?6, "
                    "account_scope_json=?7 WHERE id=?1",
                    id, o.ord, flag(o.visible), o.prompt, o.rule, o.icon, o.account_scope));
    } else {
      // Above every id a view still has anywhere, so that no membership or journaled effect
      // of an old view attaches to the new one. The journal's numeric-key index leaves label
      // effects out; naming them lets the planner use it.
      ORVEL_TRY(
          auto next,
          Sqlx::one_int(conn_,
                        "SELECT max(coalesce((SELECT max(id) FROM view_def), 0), "
                        "coalesce((SELECT max(view_id) FROM view_membership), 0), "
                        "coalesce((SELECT max(CAST(entity_key AS INTEGER)) FROM action_effect "
                        "WHERE entity = 'view_def' AND entity <> 'message_label'), 0)) + 1"));
      id = next.value_or(1);
      // The id is given explicitly, because the automatic one would look only at view_def. The key
      // is stored as NULL.
      ORVEL_TRY_VOID(
          Sqlx::run(conn_,
                    "INSERT INTO view_def(id, kind, key, name, ord, visible, prompt, rule, "
                    "icon, account_scope_json, created_at) "
                    "VALUES(?1,?2,NULL,?3,?4,?5,?6,?7,?8,?9,?10)",
                    id, o.kind, o.name, o.ord, flag(o.visible), o.prompt, o.rule, o.icon,
                    o.account_scope, tx_.now()));
    }
    ORVEL_TRY_VOID(release("view_def", std::to_string(id)));
    tx_.changed_id(Topic::kView, std::to_string(id));
    return {};
  }

  Result<void> write(const op::InsertSavedSearch& o) {
    ORVEL_TRY_VOID(Sqlx::run(
        conn_, "INSERT INTO saved_search(name, query, account_scope_json, ord) VALUES(?1,?2,?3,?4)",
        o.name, o.query, o.account_scope, o.ord));
    // Saved searches are announced under the view topic and without an id.
    tx_.changed(Topic::kView);
    return {};
  }

  Result<void> write(const op::UpsertRule& o) {
    ORVEL_TRY(auto route, stored_route(o.route));
    // A rule that leads to an unknown view is left out and the import goes on. This holds for a
    // stored rule too, whose settings then stay as they were.
    if (!route) return {};
    Id id = 0;
    if (o.id) {
      id = *o.id;
      // Predicate, route and origin of a stored rule are not touched; the route resolved above
      // serves here only as the condition for going on.
      ORVEL_TRY_VOID(Sqlx::run(conn_,
                               "UPDATE rule SET scope_json=?2, priority=?3, enabled=?4 WHERE id=?1",
                               id, o.scope, o.priority, flag(o.enabled)));
    } else {
      ORVEL_TRY_VOID(Sqlx::run(conn_,
                               "INSERT INTO rule(scope_json, priority, predicate_ast_json, route, "
                               "enabled, origin, created_at) VALUES(?1,?2,?3,?4,?5,?6,?7)",
                               o.scope, o.priority, o.predicate.dump(), *route, flag(o.enabled),
                               o.origin, o.created_at));
      id = conn_.last_insert_rowid();
    }
    ORVEL_TRY_VOID(release("rule", std::to_string(id)));
    tx_.changed_id(Topic::kView, std::to_string(id));
    return {};
  }

  Result<void> write(const op::UpsertKnowledgeEntity& o) {
    const std::string attributes = o.attributes.dump();
    // Update first, insert only if nothing matched. SQLite counts a matched row as changed even
    // when the new value equals the old one, so importing the same attributes twice does not add a
    // second row.
    ORVEL_TRY(auto changed, Sqlx::change(conn_,
                                         "UPDATE knowledge_entity SET attributes_json = ?4 WHERE "
                                         "context_group_id = ?1 AND kind = ?2 AND name = ?3",
                                         o.group, o.kind, o.name, attributes));
    if (changed == 0) {
      ORVEL_TRY_VOID(Sqlx::run(conn_,
                               "INSERT INTO knowledge_entity(context_group_id, kind, name, "
                               "attributes_json) VALUES(?1,?2,?3,?4)",
                               o.group, o.kind, o.name, attributes));
    }
    tx_.changed(Topic::kKnowledge);
    return {};
  }

  Result<void> write(const op::UpsertKnowledgeItem& o) {
    OptId entity;
    // The entity is named by kind and name within the item's group. If it is not found, the item
    // is still stored, just without a link.
    if (o.entity) {
      ORVEL_TRY(entity, Sqlx::one_int(conn_,
                                      "SELECT id FROM knowledge_entity WHERE context_group_id = ?1 "
                                      "AND kind = ?2 AND name = ?3 ORDER BY id LIMIT 1",
                                      o.group, o.entity->first, o.entity->second));
    }
    // Matching by content can hit several rows, so the inner query narrows it to the one with the
    // lowest id. Status, end of validity and update time change; the entity link, source and
    // origin of a stored item stay.
    ORVEL_TRY(
        auto changed,
        Sqlx::change(conn_,
                     "UPDATE knowledge_item SET status = ?4, valid_until = ?5, updated_at = ?6 "
                     "WHERE id = (SELECT id FROM knowledge_item WHERE context_group_id = ?1 "
                     "AND tier = ?2 AND content = ?3 ORDER BY id LIMIT 1)",
                     o.group, o.tier, o.content, o.status, o.valid_until, tx_.now()));
    if (changed == 0) {
      ORVEL_TRY_VOID(Sqlx::run(conn_,
                               "INSERT INTO knowledge_item(context_group_id, account_id, tier, "
                               "entity_id, content, source_message_id, origin, status, valid_from, "
                               "valid_until, created_at, updated_at) "
                               "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)",
                               o.group, o.account, o.tier, entity, o.content, o.source_message,
                               o.origin, o.status, o.valid_from, o.valid_until, o.created_at,
                               tx_.now()));
    }
    tx_.changed(Topic::kKnowledge);
    return {};
  }

  Result<void> write(const op::UpsertStyleProfile& o) {
    // With an id, the stored profile is replaced in place and keeps its scope and account. The
    // choice between the two branches rests on the plan alone, as nothing is looked up here.
    if (o.id) {
      ORVEL_TRY_VOID(Sqlx::run(conn_,
                               "UPDATE style_profile SET preferred_language=?2, profile_json=?3, "
                               "source_range_json=?4, never_phrases_json=?5, sample_count=?6, "
                               "edited_by_user=?7, built_at=?8, updated_at=?9 WHERE id=?1",
                               *o.id, o.preferred_language, o.profile.dump(),
                               json_text(o.source_range), json_text(o.never_phrases),
                               o.sample_count, flag(o.edited_by_user), o.built_at, tx_.now()));
    } else {
      ORVEL_TRY_VOID(Sqlx::run(conn_,
                               "INSERT INTO style_profile(scope, account_id, preferred_language, "
                               "profile_json, source_range_json, never_phrases_json, sample_count, "
                               "edited_by_user, built_at, updated_at) "
                               "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)",
                               o.scope, o.account, o.preferred_language, o.profile.dump(),
                               json_text(o.source_range), json_text(o.never_phrases),
                               o.sample_count, flag(o.edited_by_user), o.built_at, tx_.now()));
    }
    tx_.changed(Topic::kSetting);
    return {};
  }

  // The contact's hand-set field names with the imported ones added.
  Result<void> merge_manual(Id id, const std::vector<std::string>& manual) {
    ORVEL_TRY(auto stored,
              Sqlx::one_text(conn_, "SELECT provenance_json FROM contact WHERE id = ?1", id));
    // NULL, broken JSON and JSON that is not an object all lead to a fresh object. A readable
    // object is kept, so that its other keys survive when only "manual" is replaced below.
    auto provenance = parse_stored_json(stored);
    if (!provenance || !provenance->is_object()) provenance = Json::object();
    std::vector<std::string> names;
    if (auto it = provenance->find("manual"); it != provenance->end() && it->is_array()) {
      for (const auto& n : *it) {
        // Entries that are not strings and repeated names are dropped, so the list is tidied on
        // the way.
        if (n.is_string() && std::ranges::find(names, n.get<std::string>()) == names.end()) {
          names.push_back(n.get<std::string>());
        }
      }
    }
    // New names go to the end, behind the stored ones: ["name","title"] with ["title","notes"]
    // imported becomes ["name","title","notes"].
    for (const auto& n : manual) {
      if (std::ranges::find(names, n) == names.end()) names.push_back(n);
    }
    (*provenance)["manual"] = names;
    return Sqlx::run(conn_, "UPDATE contact SET provenance_json = ?2 WHERE id = ?1", id,
                     provenance->dump());
  }

  Result<void> write(const op::UpsertContact& o) {
    Id id = 0;
    if (o.id) {
      id = *o.id;
      // The imported value comes first in each coalesce, so it wins where it exists and the stored
      // text stays where it does not. An import can therefore change these fields but not clear
      // them.
      ORVEL_TRY_VOID(Sqlx::run(conn_,
                               "UPDATE contact SET name = coalesce(?2, name), company = "
                               "coalesce(?3, company), title = coalesce(?4, title), notes = "
                               "coalesce(?5, notes), device_id = ?6, updated_at = ?7 WHERE id = ?1",
                               id, o.name, o.company, o.title, o.notes, device_, tx_.now()));
      // Each text field has a version entry of its own, keyed like "5:name" for contact 5. All
      // four are released, including those for which the import brought no value. The contact's
      // own entry, keyed "5", follows after the manual names are merged.
      for (const char* field : {"name", "company", "title", "notes"}) {
        ORVEL_TRY_VOID(release("contact", std::to_string(id) + ":" + field));
      }
      if (!o.manual.empty()) ORVEL_TRY_VOID(merge_manual(id, o.manual));
      ORVEL_TRY_VOID(release("contact", std::to_string(id)));
    } else {
      // A new contact is filed under the source 'manual', whatever source the document gave.
      ORVEL_TRY_VOID(
          Sqlx::run(conn_,
                    "INSERT INTO contact(name, company, title, notes, source, device_id, "
                    "updated_at) VALUES(?1,?2,?3,?4,'manual',?5,?6)",
                    o.name, o.company, o.title, o.notes, device_, tx_.now()));
      id = conn_.last_insert_rowid();
    }
    for (const auto& party : o.addresses) {
      // Only e-mail addresses are linked; other kinds are passed over without creating a
      // participant.
      if (party.kind != "email") continue;
      ORVEL_TRY(auto participant, ensure_participant(party));
      // An address that belongs to another live contact stays there. Contacts already merged into
      // another one do not count as owners, which is why the query joins the contact table.
      ORVEL_TRY(auto taken, Sqlx::one_int(conn_,
                                          "SELECT EXISTS(SELECT 1 FROM contact_address a JOIN "
                                          "contact c ON c.id = a.contact_id WHERE "
                                          "a.participant_id = ?1 AND a.contact_id != ?2 AND "
                                          "c.merged_into IS NULL)",
                                          participant, id));
      if (taken.value_or(0) != 0) continue;
      // If the link is already there, the conflict turns the insert into a confirmation, so the
      // import can be repeated.
      ORVEL_TRY_VOID(Sqlx::run(conn_,
                               "INSERT INTO contact_address(contact_id, participant_id, confirmed, "
                               "user_confirmed) VALUES(?1,?2,1,1) ON CONFLICT DO UPDATE SET "
                               "confirmed = 1, user_confirmed = 1",
                               id, participant));
      tx_.touch_sender(participant);
    }
    tx_.changed_id(Topic::kContact, std::to_string(id));
    return {};
  }

  Result<void> write(const op::SetManualClassification& o) {
    // Confidence, scores and reason belong to the earlier verdict and are cleared together with
    // it, so that they are not read as backing the user's choice. The other columns of a stored
    // row, such as one_liner, are kept.
    ORVEL_TRY_VOID(Sqlx::run(conn_,
                             "INSERT INTO classification(message_id, category, urgent, decided_by, "
                             "created_at) VALUES(?1,?2,?3,'user',?4) ON CONFLICT(message_id) DO "
                             "UPDATE SET category=excluded.category, urgent=excluded.urgent, "
                             "created_at=excluded.created_at, decided_by='user', confidence=NULL, "
                             "scores_json=NULL, why=NULL",
                             o.message, o.category, flag(o.urgent), tx_.now()));
    ORVEL_TRY_VOID(triage::effects::relinquish_route(tx_, o.message));
    tx_.touch_conversation(o.conversation);
    return {};
  }

  // Adds the imported output names to those recorded for the message. It dereferences the outputs
  // without a check, so the caller must have made sure that they are present.
  Result<void> record_outputs(const op::PutAiClassification& o) {
    const std::string key =
        "ai.pass:" + std::to_string(o.account) + ":" + std::to_string(o.message);
    ORVEL_TRY(auto stored, Sqlx::one_text(conn_, "SELECT value FROM meta WHERE key = ?1", key));
    // The set removes duplicates, so a name that is both stored and imported is recorded once.
    std::set<std::string> names(o.outputs->begin(), o.outputs->end());
    if (stored) {
      // Splits the comma-separated text in place: for "a,b" the first round takes "a" and cuts two
      // characters, the second finds no comma, takes "b" and stops. The view points into the
      // stored string, which must stay alive and unchanged during the loop.
      std::string_view rest = *stored;
      for (;;) {
        const auto comma = rest.find(',');
        names.emplace(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    // The union is written, so importing a shorter list does not remove names that were recorded
    // before.
    return triage::classify::record_outputs(tx_, o.account, o.message, names);
  }

  Result<void> write(const op::PutAiClassification& o) {
    // With replace, the imported verdict takes over the whole row, including its original creation
    // time, unlike a manual classification, which is stamped with the current time.
    if (o.replace) {
      ORVEL_TRY_VOID(Sqlx::run(
          conn_,
          "INSERT INTO classification(message_id, category, urgent, confidence, scores_json, why, "
          "needs_reply, decided_by, model, prompt_version, one_liner, created_at) "
          "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12) ON CONFLICT(message_id) DO UPDATE SET "
          "category=excluded.category, urgent=excluded.urgent, confidence=excluded.confidence, "
          "scores_json=excluded.scores_json, why=excluded.why, needs_reply=excluded.needs_reply, "
          "decided_by=excluded.decided_by, model=excluded.model, "
          "prompt_version=excluded.prompt_version, one_liner=excluded.one_liner, "
          "created_at=excluded.created_at",
          o.message, o.category, flag(o.urgent), o.confidence, json_text(o.scores), o.why,
          flag(o.needs_reply), o.decided_by, o.model, o.prompt_version, o.one_liner, o.created_at));
    } else {
      // Without replace, the stored verdict stands and only gaps are filled: here the stored value
      // comes first in coalesce, the reverse of the contact update. Model and prompt version are
      // overwritten in any case. If the message has no row, nothing happens.
      ORVEL_TRY_VOID(Sqlx::run(conn_,
                               "UPDATE classification SET scores_json = coalesce(scores_json, ?2), "
                               "needs_reply = coalesce(needs_reply, ?3), one_liner = "
                               "coalesce(one_liner, ?4), model = ?5, prompt_version = ?6 WHERE "
                               "message_id = ?1",
                               o.message, json_text(o.scores), flag(o.needs_reply), o.one_liner,
                               o.model, o.prompt_version));
    }
    if (o.outputs) ORVEL_TRY_VOID(record_outputs(o));
    for (const auto& e : o.extractions) {
      // Zero marks a kind that is not imported. The codes in use must stay distinct and below 8,
      // because the row id is built from them.
      std::int64_t code = 0;
      if (e.kind == "paper") code = 3;
      if (e.kind == "meeting") code = 5;
      if (code == 0) continue;
      // The id is derived from message and code: for message 41, "paper" gives 331 and "meeting"
      // 333, and the numbers of message 42 begin at 336. A repeated import therefore meets the
      // existing row and leaves it as it is, even when the classification itself was replaced.
      ORVEL_TRY_VOID(Sqlx::run(conn_,
                               "INSERT INTO extraction(id, message_id, kind, data_json, trusted, "
                               "expires_at, consumed_at) VALUES(?1,?2,?3,?4,?5,?6,NULL) "
                               "ON CONFLICT DO NOTHING",
                               o.message * 8 + code, o.message, e.kind, e.data.dump(),
                               flag(e.trusted), e.expires_at));
    }
    // Needed only when the category may have changed; filling gaps leaves it as it was.
    if (o.replace) ORVEL_TRY_VOID(triage::effects::relinquish_route(tx_, o.message));
    tx_.touch_conversation(o.conversation);
    tx_.changed_id(Topic::kThread, std::to_string(o.conversation));
    return {};
  }

  Result<void> write(const op::UpsertTodo& o) {
    // A stored task keeps its text, message and creation time. A due date or confidence that is
    // none in the operation is cleared, as there is no coalesce here.
    if (o.id) {
      ORVEL_TRY_VOID(Sqlx::run(conn_,
                               "UPDATE todo SET due_at = ?2, owner = ?3, status = ?4, confidence = "
                               "?5 WHERE id = ?1",
                               *o.id, o.due_at, o.owner, o.status, o.confidence));
    } else {
      ORVEL_TRY_VOID(Sqlx::run(conn_,
                               "INSERT INTO todo(account_id, message_id, text, due_at, owner, "
                               "status, confidence, created_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8)",
                               o.account, o.message, o.text, o.due_at, o.owner, o.status,
                               o.confidence, o.created_at));
    }
    tx_.touch_conversation(o.conversation);
    tx_.changed_id(Topic::kThread, std::to_string(o.conversation));
    return {};
  }

  Result<void> write(const op::UpsertAiEvent& o) {
    Id id = 0;
    if (o.id) {
      id = *o.id;
      // The event link, match and details time survive an import that lacks them. The CASE has no
      // ELSE, so any status other than 'dismissed' clears dismissed_at, while a dismissed event
      // keeps its stored time and takes the imported one only if it had none. The update time
      // comes from the document, not from this transaction.
      ORVEL_TRY_VOID(Sqlx::run(
          conn_,
          "UPDATE calendar_ai_event SET title=?2, starts_at=?3, ends_at=?4, all_day=?5, "
          "location=?6, status=?7, notes=?8, updated_at=?9, event_id=coalesce(?10, event_id), "
          "match_json=coalesce(?11, match_json), details_at=coalesce(?12, details_at), "
          "dismissed_at = CASE WHEN ?7 = 'dismissed' THEN coalesce(dismissed_at, ?13) END "
          "WHERE id=?1",
          id, o.title, o.starts_at, o.ends_at, flag(o.all_day), o.location, o.status, o.notes,
          o.updated_at, o.calendar_event, json_text(o.match), o.details_at, o.dismissed_at));
    } else {
      ORVEL_TRY_VOID(Sqlx::run(
          conn_,
          "INSERT INTO calendar_ai_event(account_id, thread_id, title, starts_at, ends_at, "
          "all_day, "
          "location, status, event_id, match_json, created_at, updated_at, dismissed_at, notes, "
          "details_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15)",
          o.account, o.conversation, o.title, o.starts_at, o.ends_at, flag(o.all_day), o.location,
          o.status, o.calendar_event, json_text(o.match), o.created_at, o.updated_at,
          o.dismissed_at, o.notes, o.details_at));
      // The sources below need the id of the event, whether it was just inserted or already known.
      id = conn_.last_insert_rowid();
    }
    // Sources are only added: a link already present keeps its first added_at, and stored links
    // that the import does not name stay. Each source touches its own conversation, which can
    // differ from that of the event.
    for (const auto& s : o.sources) {
      ORVEL_TRY_VOID(Sqlx::run(conn_,
                               "INSERT INTO calendar_ai_event_source(message_id, ai_event_id, "
                               "thread_id, added_at) VALUES(?1,?2,?3,?4) ON CONFLICT DO NOTHING",
                               s.message, id, s.conversation, s.added_at));
      tx_.touch_conversation(s.conversation);
    }
    if (o.conversation) tx_.touch_conversation(*o.conversation);
    tx_.touch_account(o.account);
    tx_.changed(Topic::kAccount);
    return {};
  }

  Result<void> write(const op::PutTranslation& o) {
    // Replaces the whole translation for this message and language, so a model or source language
    // that is none overwrites a stored one.
    return Sqlx::run(conn_,
                     "INSERT INTO translation(message_id, lang, pairs_json, model, source_lang, "
                     "created_at) VALUES(?1,?2,?3,?4,?5,?6) ON CONFLICT(message_id, lang) DO "
                     "UPDATE SET pairs_json=excluded.pairs_json, model=excluded.model, "
                     "source_lang=excluded.source_lang, created_at=excluded.created_at",
                     o.message, o.lang, o.pairs.dump(), o.model, o.source_lang, o.created_at);
  }

  // Both references come from the same transaction, so what one operation writes is visible to the
  // lookups of the next.
  WriteTx& tx_;
  const store::Connection& conn_;
  // Empty until run() fills it, so the write methods must not be called before that.
  std::string device_;
};

}  // namespace

// Takes the plan as it is; matching against stored rows is done beforehand, when the plan is made.
// The plan is not changed, and the Applier lives only for this call.
std::expected<void, ApiError> apply(store::WriteTx& tx, const ImportPlan& plan) {
  return Applier(tx).run(plan);
}

std::expected<ImportReport, ApiError> import(store::WriteTx& tx, const ImportantDoc& doc,
                                             std::vector<ImportSection> sections) {
  // Planning reads through the connection of the transaction that will do the writing, so the ids
  // in the plan refer to the state the operations are applied to. If planning fails, apply is not
  // reached.
  ORVEL_TRY(auto planned, plan(tx.conn(), doc, std::move(sections)));
  ORVEL_TRY_VOID(apply(tx, planned));
  // Logs counts only, none of the imported content. It has to stay before the return, which moves
  // the sections out of the plan.
  log::info("orvel_runtime::portability", "data imported",
            {{"ops", static_cast<std::uint64_t>(planned.ops.size())},
             {"sections", static_cast<std::uint64_t>(planned.sections.size())}});
  return ImportReport{std::move(planned.sections)};
}

}  // namespace orvel::runtime::portability
