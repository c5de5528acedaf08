/*
 * Turns stored, classified and sent messages into workflow runs, within the transaction that
 * records the event. Each hook asks candidates for the enabled workflows in scope and calls
 * enqueue_run with a key made of "new:", "classified:" or "sent:" and an id. on_message_store also
 * wakes earlier runs that wait for mail and finds them by those same prefixes, so the keys built
 * here and the SQL that matches them must stay in step. The trigger table and the query per event
 * are built once from the template catalogue.
 */
#include "orvel/flows/hooks.h"

#include <algorithm>
#include <array>
#include <map>
#include <string>

#include "orvel/flows/runner.h"
#include "orvel/flows/runs.h"
#include "orvel/flows/store.h"
#include "orvel/flows/templates.h"
#include "orvel/flows/triggers.h"
#include "orvel/store/connection.h"
#include "orvel/store/write_tx.h"
#include "sqlx.h"

namespace orvel::flows {
namespace {

// The triggers of the built-in templates, looked up once: a hook runs for every stored
// message, and building a template per workflow each time would cost more than the rest.
const FlowTrigger* trigger_of(const std::string& template_id) {
  // A local static is initialised once even with concurrent callers. The map is not changed
  // afterwards, so the pointers handed out stay valid.
  static const std::map<std::string, FlowTrigger, std::less<>> kTriggers = [] {
    std::map<std::string, FlowTrigger, std::less<>> out;
    for (auto& tpl : templates::all()) out.emplace(tpl.id, std::move(tpl.trigger));
    return out;
  }();
  const auto it = kTriggers.find(template_id);
  return it == kTriggers.end() ? nullptr : &it->second;
}

// The values 0 to 2 index the array in candidate_sql; a new event needs a larger array and a place
// in the loop that fills it.
enum class Event : std::uint8_t { kNewMail, kClassified, kSent };

// A NewMessage trigger without a view fires when the mail is stored; one with a view has to wait
// for the classification that decides the view. No trigger fires on both events, so a message does
// not start a workflow twice this way.
bool fires_on(const FlowTrigger& trigger, Event event) {
  switch (event) {
    case Event::kNewMail: {
      const auto* fresh = std::get_if<trigger::NewMessage>(&trigger);
      return fresh != nullptr && !fresh->view;
    }
    case Event::kClassified: {
      const auto* fresh = std::get_if<trigger::NewMessage>(&trigger);
      return std::holds_alternative<trigger::Classified>(trigger) ||
             (fresh != nullptr && fresh->view);
    }
    case Event::kSent:
      return std::holds_alternative<trigger::Sent>(trigger);
  }
  return false;
}

// The candidate query of an event: only workflows of templates whose trigger can fire on
// it are read, so that workflows of other kinds cost the hook next to nothing. The ids are
// the catalogue's own constants.
const std::string& candidate_sql(Event event) {
  static const std::array<std::string, 3> kSql = [] {
    std::array<std::string, 3> out;
    for (const auto e : {Event::kNewMail, Event::kClassified, Event::kSent}) {
      std::string ids;
      for (const auto& tpl : templates::all()) {
        if (!fires_on(tpl.trigger, e)) continue;
        if (!ids.empty()) ids += ", ";
        ids += "'" + tpl.id + "'";
      }
      // Nothing equals NULL in SQL, so an event without templates still has a valid query, and it
      // returns no rows.
      if (ids.empty()) ids = "NULL";
      // The CASE turns a malformed scope into NULL, for which json_each yields no rows. Without it
      // one bad row would fail the query and with it the hook for all workflows.
      out[static_cast<std::size_t>(e)] =
          "SELECT f.id, f.template_id, f.scope_json FROM flow f WHERE f.enabled = 1 AND "
          "f.template_id IN (" +
          ids +
          ") AND EXISTS(SELECT 1 FROM json_each(CASE WHEN json_valid(f.scope_json) THEN "
          "f.scope_json END) j WHERE j.value = ?1) ORDER BY "
          "f.id";
    }
    return out;
  }();
  return kSql[static_cast<std::size_t>(event)];
}

// The trigger pointer refers to the static table in trigger_of and is not owned.
struct Candidate {
  FlowId id;
  std::string template_id;
  std::vector<AccountId> accounts;
  const FlowTrigger* trigger = nullptr;
};

// Enabled workflows whose trigger can fire on the event and whose scope holds the account,
// in id order.
Result<std::vector<Candidate>> candidates(const ::orvel::store::Connection& conn, Event event,
                                          std::int64_t account) {
  ORVEL_TRY(auto st, sqlx::query(conn, candidate_sql(event), account));
  std::vector<Candidate> out;
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) return out;
    Candidate c{FlowId(st.column_int64(0)), st.column_text(1),
                store::stored_accounts(st.column_text(2))};
    c.trigger = trigger_of(c.template_id);
    // The query only narrows: the scope holds the account as the stored workflow reads it.
    if (c.trigger == nullptr ||
        std::ranges::find(c.accounts, AccountId(account)) == c.accounts.end()) {
      continue;
    }
    out.push_back(std::move(c));
  }
}

// The workflow as enqueue_run uses it: its id and its accounts.
FlowRow row_of(const Candidate& c) {
  // Name, parameters and the rest keep their defaults, so this row is not fit for writing back.
  // enabled can be set outright because the query selects only enabled workflows.
  FlowRow row;
  row.id = c.id;
  row.template_id = c.template_id;
  row.account_ids = c.accounts;
  row.enabled = true;
  return row;
}

// Messages from such a source neither start "new:" runs nor complete "sent:" ones; they can still
// wake runs that wait for a body.
bool hydrating(std::string_view source) { return source.starts_with("hydrate:"); }

std::string run_subject(std::int64_t run) { return "run:" + std::to_string(run); }

}  // namespace

// Handles three cases: an outgoing copy completes waiting "sent:" runs, an incoming body wakes
// runs that need it, and new incoming mail starts runs.
Result<void> on_message_store(::orvel::store::WriteTx& tx, ports::FlowPorts& ports,
                              const kernel::IngestedMessage& event) {
  const auto& conn = tx.conn();
  const bool is_new = event.metadata;
  const std::int64_t message = event.message.value();
  const std::int64_t thread = event.conversation.value();

  if (is_new && event.is_outgoing && !hydrating(event.source)) {
    // Runs of "sent" workflows that were waiting for the provider's copy of this mail.
    ORVEL_TRY(auto runs,
              sqlx::ints(conn,
                         "SELECT r.id FROM v_outbox o JOIN flow_run r ON r.trigger_key = "
                         "'sent:' || o.id WHERE o.account_id = ?1 AND o.sent_remote_id "
                         "= ?2 AND r.state = 'running' AND r.dry_run = 0 AND "
                         "r.message_id IS NULL ORDER BY r.id",
                         event.account.value(), event.remote_id));
    for (const auto run : runs) {
      // The message is attached ahead of queuing the job, so the run knows its mail when the job
      // starts.
      ORVEL_TRY_VOID(runner::attach_message(conn, FlowRunId(run), message, thread));
      ORVEL_TRY_VOID(ports.enqueue_job(tx, kernel::JobKind::kWorkflow, run_subject(run),
                                       runner::kMailArrivedVersion));
      tx.changed_id(contract::enums::Topic::kFlow, std::to_string(run));
    }
    // Both blocks below require an incoming message, so nothing is skipped by leaving here.
    return {};
  }
  // Does not ask for a new message, since the body may come in a later event than the metadata. It
  // stands before the block that starts runs; the other way round, runs created by this event
  // would match the query and be queued a second time.
  if (!event.is_outgoing && event.with_body) {
    // The lengths 4 and 11 are those of "new:" and "classified:". A run that has already recorded
    // its "cond" step is left alone.
    ORVEL_TRY(auto runs,
              sqlx::ints(conn,
                         "SELECT r.id FROM flow_run r WHERE r.message_id = ?1 AND r.state = "
                         "'running' AND r.dry_run = 0 AND (substr(r.trigger_key, 1, 4) = 'new:' "
                         "OR substr(r.trigger_key, 1, 11) = 'classified:') AND NOT EXISTS(SELECT "
                         "1 FROM flow_step s WHERE s.run_id = r.id AND s.step_id = 'cond') "
                         "ORDER BY r.id",
                         message));
    for (const auto run : runs) {
      ORVEL_TRY_VOID(ports.enqueue_job(tx, kernel::JobKind::kWorkflow, run_subject(run),
                                       runner::kMailArrivedVersion));
    }
  }
  if (is_new && !event.is_outgoing && !hydrating(event.source)) {
    ORVEL_TRY(auto flows, candidates(conn, Event::kNewMail, event.account.value()));
    // One key per message, shared by all workflows it starts; enqueue_run gets the workflow
    // separately.
    const std::string key = "new:" + std::to_string(message);
    for (const auto& c : flows) {
      const auto* trigger = std::get_if<trigger::NewMessage>(c.trigger);
      if (trigger == nullptr || trigger->view) continue;
      ORVEL_TRY_VOID(runner::enqueue_run(tx, ports, row_of(c), key, message, thread));
    }
  }
  return {};
}

Result<void> on_classified_store(::orvel::store::WriteTx& tx, ports::FlowPorts& ports,
                                 contract::ids::MessageId message,
                                 const kernel::ClassificationOutcome& outcome) {
  const auto& conn = tx.conn();
  // A missing category is passed on as an empty string.
  const std::string category =
      outcome.category ? contract::enums::wire_name(*outcome.category) : std::string();
  ORVEL_TRY(auto flows, candidates(conn, Event::kClassified, outcome.account_id.value()));
  const std::string key = "classified:" + std::to_string(message.value());
  for (const auto& c : flows) {
    // Stays empty for a trigger without a view, and such a workflow is skipped below.
    std::optional<std::string_view> view;
    if (const auto* classified = std::get_if<trigger::Classified>(c.trigger)) {
      view = classified->view;
    } else if (const auto* fresh = std::get_if<trigger::NewMessage>(c.trigger)) {
      if (fresh->view) view = *fresh->view;
    }
    if (!view || !runner::classified_matches(*view, category, outcome.urgent, outcome.views)) {
      continue;
    }
    // Asked only after the view has matched, so the lookup is spared for workflows that would not
    // run anyway.
    if (c.template_id == "knowledge_extraction" &&
        !runner::knowledge_wanted(conn, outcome.account_id.value())) {
      continue;
    }
    ORVEL_TRY_VOID(runner::enqueue_run(tx, ports, row_of(c), key, message.value(),
                                       outcome.conversation_id.value()));
  }
  return {};
}

Result<void> on_sent_store(::orvel::store::WriteTx& tx, ports::FlowPorts& ports,
                           const contract::ids::OutboxId& outbox,
                           std::optional<contract::ids::MessageId> message) {
  const auto& conn = tx.conn();
  const std::string outbox_id = outbox.to_string();
  // The outbox entry decides the account. The message's account is used only when that entry gives
  // none, and with neither the hook ends without starting a run.
  ORVEL_TRY(auto account,
            sqlx::one_int(conn, "SELECT account_id FROM v_outbox WHERE id=?1", outbox_id));
  std::optional<std::int64_t> thread;
  if (message) {
    ORVEL_TRY(auto st,
              sqlx::query(conn, "SELECT conversation_id, account_id FROM v_message WHERE id=?1",
                          message->value()));
    ORVEL_TRY(bool row, sqlx::step(st));
    if (row) {
      thread = st.column_int64(0);
      if (!account) account = st.column_int64(1);
    }
  }
  if (!account) return {};
  ORVEL_TRY(auto flows, candidates(conn, Event::kSent, *account));
  const std::string key = "sent:" + outbox_id;
  // May stay empty when the provider's copy has not arrived. The run then starts without a
  // message, and on_message_store attaches it later through the "sent:" key.
  std::optional<std::int64_t> message_id;
  if (message) message_id = message->value();
  for (const auto& c : flows) {
    if (!std::holds_alternative<trigger::Sent>(*c.trigger)) continue;
    ORVEL_TRY_VOID(runner::enqueue_run(tx, ports, row_of(c), key, message_id, thread));
  }
  return {};
}

}  // namespace orvel::flows
