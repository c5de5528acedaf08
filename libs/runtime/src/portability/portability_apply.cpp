// Writing an import plan: views first, then every other change in plan order, each
// imported field released from the undo of earlier actions.
#include <nlohmann/json.hpp>

#include <set>
#include <utility>

#include "orvel/assist/imports.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/flows/imports.h"
#include "orvel/mail/lookalike.h"
#include "orvel/store/mailbox.h"
#include "orvel/store/write_tx.h"
#include "orvel/triage/classify.h"
#include "orvel/triage/effects.h"
#include "portability_plan.h"
#include "portability_sql.h"
#include "settings/settings.h"

namespace orvel::runtime::portability {
namespace {

using sql::Result;
using sql::Sqlx;
using store::WriteTx;
using Topic = contract::enums::Topic;

// An absent value stays absent, while a JSON null that is present becomes the text "null".
std::optional<std::string> json_text(const std::optional<Json>& v) {
  if (!v) return std::nullopt;
  return v->dump();
}

// Writes one plan through one transaction, with a write overload for each kind of change;
// std::visit picks it, and a kind without an overload does not compile. The usual order in an
// overload is to store the row, release its key from the undo journal, then mark what changed. The
// first error ends the run, and nothing here rolls back what was already written, so that is left
// to the owner of the transaction. The object keeps references into the transaction and must not
// outlive it.
class Applier {
 public:
  explicit Applier(WriteTx& tx) : tx_(tx), conn_(tx.conn()) {}

  Result<void> run(const ImportPlan& plan) {
    // Read before any change, because several writes pass device_ on; a profile without a stored
    // id uses "import".
    ORVEL_TRY(auto device, Sqlx::one_text(conn_, "SELECT value FROM meta WHERE key = 'device_id'"));
    device_ = device.value_or("import");
    // Views go first because stored_route finds them by name: a rule routed to "view:Clients"
    // needs that view's row to exist already.
    for (const auto& o : plan.ops) {
      if (std::holds_alternative<op::UpsertView>(o)) ORVEL_TRY_VOID(one(o));
    }
    for (const auto& o : plan.ops) {
      if (!std::holds_alternative<op::UpsertView>(o)) ORVEL_TRY_VOID(one(o));
    }
    return {};
  }

 private:
  Result<void> one(const Op& o) {
    return std::visit([this](const auto& v) { return write(v); }, o);
  }

  // The key must have the form the journal uses for the entity, such as "12" for a view,
  // "scope|key" for a setting or "5:name" for one field of a contact.
  Result<void> release(std::string_view entity, const std::string& key) {
    return actions::imports::release(tx_, entity, key);
  }

  // The stored form of a route: "view:<name>" becomes "v:<id>"; none when no custom view
  // has that name.
  Result<OptText> stored_route(const std::string& route) {
    // With a custom view "Clients" of id 12, "view:Clients" becomes "v:12"; a route without the
    // prefix passes unchanged. Of several views with the same name the lowest id is taken.
    if (!route.starts_with("view:")) return OptText(route);
    ORVEL_TRY(auto id, Sqlx::one_int(conn_,
                                     "SELECT id FROM view_def WHERE kind != 'system' AND name = ?1 "
                                     "ORDER BY id LIMIT 1",
                                     route.substr(5)));
    if (!id) return OptText{};
    return OptText("v:" + std::to_string(*id));
  }

  // Finds the participant or inserts it, so an address that occurs in several changes ends up as
  // one row. The value is compared with value_norm as it stands and must already be in normalised
  // form.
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
      // Where no registrable domain can be told, the full domain stands in, so that the
      // participant can still be matched by a domain policy.
      if (!registrable) registrable = domain;
    }
    ORVEL_TRY_MAP(
        auto inserted,
        store::mailbox::insert_participant(conn_, party.kind, party.value, domain, registrable),
        store::to_api_error);
    return inserted;
  }

  Result<void> write(const op::UpsertSetting& o) {
    ORVEL_TRY_VOID(settings::store_value(tx_, o.scope, o.key, o.value));
    return release("setting", o.scope + "|" + o.key);
  }

  Result<void> write(const op::UpsertThreadState& o) {
    ORVEL_TRY_VOID(actions::imports::put_thread_state(tx_, o, device_));
    ORVEL_TRY_VOID(release("conversation_state", std::to_string(o.conversation)));
    tx_.touch_conversation(o.conversation);
    return {};
  }

  Result<void> write(const op::UpsertSenderPolicy& o) {
    Id participant = 0;
    // The plan names either a participant that exists or an address, whose row is created here if
    // needed.
    if (const auto* id = std::get_if<Id>(&o.participant)) {
      participant = *id;
    } else {
      ORVEL_TRY(participant, ensure_participant(std::get<Party>(o.participant)));
    }
    OptText route;
    // The policy is written even when its view is unknown; it then has no route. A rule in the
    // same position is skipped.
    if (o.route_view) {
      ORVEL_TRY(route, stored_route(*o.route_view));
    }
    ORVEL_TRY_VOID(
        people::imports::put_sender_policy(tx_,
                                           {participant, o.vip, o.blocked, o.never_ai,
                                            o.gate_decision, route, o.image_policy, o.decided_at},
                                           device_));
    ORVEL_TRY_VOID(release("sender_policy", std::to_string(participant)));
    tx_.touch_sender(participant);
    tx_.changed_id(Topic::kContact, std::to_string(participant));
    return {};
  }

  Result<void> write(const op::UpsertDomainPolicy& o) {
    ORVEL_TRY_VOID(people::imports::put_domain_policy(tx_, o));
    ORVEL_TRY_VOID(release("domain_policy", o.domain));
    ORVEL_TRY(
        auto senders,
        Sqlx::ints(conn_, "SELECT id FROM participant WHERE registrable_domain = ?1", o.domain));
    // A domain policy bears on every participant of that registrable domain, so each is touched,
    // while a single notice without an id covers them all.
    for (const Id id : senders) tx_.touch_sender(id);
    tx_.changed(Topic::kContact);
    return {};
  }

  Result<void> write(const op::UpsertView& o) {
    Id id = 0;
    // A change with an id updates that view in place; one without gets a new id, which the release
    // and the notice below then use.
    if (o.id) {
      id = *o.id;
      ORVEL_TRY_VOID(query::imports::update_view(tx_, id, o));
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
      // If the highest ids are 7 among the views, 9 in the memberships and 4 in the journal, the
      // new view gets 10. Each missing maximum counts as 0, so an empty store starts at 1.
      id = next.value_or(1);
      ORVEL_TRY_VOID(query::imports::insert_view(tx_, id, o));
    }
    ORVEL_TRY_VOID(release("view_def", std::to_string(id)));
    tx_.changed_id(Topic::kView, std::to_string(id));
    return {};
  }

  Result<void> write(const op::InsertSavedSearch& o) {
    ORVEL_TRY_VOID(query::imports::insert_saved_search(tx_, o));
    tx_.changed(Topic::kView);
    return {};
  }

  Result<void> write(const op::UpsertRule& o) {
    ORVEL_TRY(auto route, stored_route(o.route));
    // A rule whose view does not exist has nowhere to lead. It is passed over as a success, so the
    // rest of the plan still goes on.
    if (!route) return {};
    ORVEL_TRY(const Id id,
              triage::imports::put_rule(tx_, o.id,
                                        {*route, o.origin, o.predicate.dump(), o.priority,
                                         o.created_at, o.enabled, o.scope}));
    // The id comes from put_rule, so the release and the notice use the row actually written.
    ORVEL_TRY_VOID(release("rule", std::to_string(id)));
    tx_.changed_id(Topic::kView, std::to_string(id));
    return {};
  }

  Result<void> write(const op::UpsertKnowledgeEntity& o) {
    ORVEL_TRY_VOID(flows::imports::put_entity(tx_, {o.group, o.kind, o.name, o.attributes.dump()}));
    tx_.changed(Topic::kKnowledge);
    return {};
  }

  Result<void> write(const op::UpsertKnowledgeItem& o) {
    std::optional<std::pair<std::string, std::string>> entity;
    // An item that belongs to no entity is passed on with the pair left empty.
    if (o.entity) entity.emplace(o.entity->first, o.entity->second);
    ORVEL_TRY_VOID(flows::imports::put_item(
        tx_, {o.group, o.account, std::move(entity), o.tier, o.content, o.source_message, o.origin,
              o.status, o.valid_from, o.valid_until, o.created_at}));
    tx_.changed(Topic::kKnowledge);
    return {};
  }

  Result<void> write(const op::UpsertStyleProfile& o) {
    ORVEL_TRY_VOID(assist::imports::put_style_profile(
        tx_, {o.id, o.scope, o.account, o.preferred_language, o.profile.dump(),
              json_text(o.source_range), json_text(o.never_phrases), o.sample_count,
              o.edited_by_user, o.built_at}));
    tx_.changed(Topic::kSetting);
    return {};
  }

  Result<void> write(const op::UpsertContact& o) {
    Id id = 0;
    const people::imports::ContactFields fields{o.name, o.company, o.title, o.notes};
    if (o.id) {
      id = *o.id;
      ORVEL_TRY_VOID(people::imports::update_contact(tx_, id, fields, device_));
      // Each field has its own journal key besides that of the whole contact: for contact 5 these
      // are "5:name", "5:company", "5:title" and "5:notes", then "5". An inserted contact takes
      // the other branch and releases nothing.
      for (const char* field : {"name", "company", "title", "notes"}) {
        ORVEL_TRY_VOID(release("contact", std::to_string(id) + ":" + field));
      }
      if (!o.manual.empty()) ORVEL_TRY_VOID(people::imports::add_manual_fields(tx_, id, o.manual));
      ORVEL_TRY_VOID(release("contact", std::to_string(id)));
    } else {
      ORVEL_TRY(id, people::imports::insert_contact(tx_, fields, device_));
    }
    for (const auto& party : o.addresses) {
      // Addresses of other kinds are left out, and no participant is created for them.
      if (party.kind != "email") continue;
      ORVEL_TRY(auto participant, ensure_participant(party));
      ORVEL_TRY(const bool linked, people::imports::confirm_address(tx_, id, participant));
      // The sender is touched only if confirm_address returned true.
      if (linked) tx_.touch_sender(participant);
    }
    tx_.changed_id(Topic::kContact, std::to_string(id));
    return {};
  }

  Result<void> write(const op::SetManualClassification& o) {
    ORVEL_TRY_VOID(triage::imports::put_manual_classification(tx_, o));
    // The route is given up after the manual classification has been stored, within the same
    // transaction.
    ORVEL_TRY_VOID(triage::effects::relinquish_route(tx_, o.message));
    tx_.touch_conversation(o.conversation);
    return {};
  }

  // Adds the imported output names to those already stored for the message, so that earlier ones
  // are not lost. The caller must have checked that o.outputs is set, since it is dereferenced
  // here unchecked.
  Result<void> record_outputs(const op::PutAiClassification& o) {
    const std::string key =
        "ai.pass:" + std::to_string(o.account) + ":" + std::to_string(o.message);
    ORVEL_TRY(auto stored, Sqlx::one_text(conn_, "SELECT value FROM meta WHERE key = ?1", key));
    std::set<std::string> names(o.outputs->begin(), o.outputs->end());
    if (stored) {
      std::string_view rest = *stored;
      // Splits the stored list at its commas. Stored "a,b" with imported "b" and "c" gives the set
      // a, b, c. The last piece has no comma after it, so it is added before the loop ends.
      for (;;) {
        const auto comma = rest.find(',');
        names.emplace(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    return triage::classify::record_outputs(tx_, o.account, o.message, names);
  }

  Result<void> write(const op::PutAiClassification& o) {
    ORVEL_TRY_VOID(triage::imports::put_ai_classification(
        tx_, o.replace,
        {o.message, o.category, o.urgent, o.confidence, json_text(o.scores), o.why, o.needs_reply,
         o.decided_by, o.model, o.prompt_version, o.one_liner, o.created_at}));
    if (o.outputs) ORVEL_TRY_VOID(record_outputs(o));
    for (const auto& e : o.extractions) {
      ORVEL_TRY_VOID(triage::imports::add_extraction(
          tx_, o.message, {e.kind, e.data.dump(), e.trusted, e.expires_at}));
    }
    // Only a replacing import gives up the route; otherwise the message's routing effects are left
    // as they are.
    if (o.replace) ORVEL_TRY_VOID(triage::effects::relinquish_route(tx_, o.message));
    tx_.touch_conversation(o.conversation);
    tx_.changed_id(Topic::kThread, std::to_string(o.conversation));
    return {};
  }

  Result<void> write(const op::UpsertTodo& o) {
    ORVEL_TRY_VOID(triage::imports::put_todo(tx_, o));
    tx_.touch_conversation(o.conversation);
    tx_.changed_id(Topic::kThread, std::to_string(o.conversation));
    return {};
  }

  Result<void> write(const op::UpsertAiEvent& o) {
    // The sources are attached to the id that put_ai_event returns, not to the one in the plan.
    ORVEL_TRY(const Id id,
              triage::imports::put_ai_event(
                  tx_, {o.id, o.account, o.conversation, o.title, o.starts_at, o.ends_at, o.all_day,
                        o.location, o.status, o.calendar_event, json_text(o.match), o.created_at,
                        o.updated_at, o.dismissed_at, o.notes, o.details_at}));
    for (const auto& s : o.sources) {
      ORVEL_TRY_VOID(
          triage::imports::add_ai_event_source(tx_, id, s.message, s.conversation, s.added_at));
      // A source can lie in another conversation than the event, so each one is touched as well as
      // the event's own, which may be absent.
      tx_.touch_conversation(s.conversation);
    }
    if (o.conversation) tx_.touch_conversation(*o.conversation);
    tx_.touch_account(o.account);
    tx_.changed(Topic::kAccount);
    return {};
  }

  Result<void> write(const op::PutTranslation& o) {
    // A translation touches no conversation and sends no notice from here.
    return assist::imports::put_translation(
        tx_, {o.message, o.lang, o.pairs.dump(), o.model, o.source_lang, o.created_at});
  }

  WriteTx& tx_;
  const store::Connection& conn_;
  // Empty until run has read it.
  std::string device_;
};

}  // namespace

// Works inside the caller's transaction and does not commit, so the changes last only if the
// caller completes it.
std::expected<void, ApiError> apply(store::WriteTx& tx, const ImportPlan& plan) {
  return Applier(tx).run(plan);
}

std::expected<ImportReport, ApiError> import(store::WriteTx& tx, const ImportantDoc& doc,
                                             std::vector<ImportSection> sections) {
  // The plan is made on the connection of the same transaction that applies it, so the ids it
  // refers to are read from the state about to be changed.
  ORVEL_TRY(auto planned, plan(tx.conn(), doc, std::move(sections)));
  ORVEL_TRY_VOID(apply(tx, planned));
  log::info("orvel_runtime::portability", "data imported",
            {{"ops", static_cast<std::uint64_t>(planned.ops.size())},
             {"sections", static_cast<std::uint64_t>(planned.sections.size())}});
  // The sections are moved out last, because the log entry above still needs their count.
  return ImportReport{std::move(planned.sections)};
}

}  // namespace orvel::runtime::portability
