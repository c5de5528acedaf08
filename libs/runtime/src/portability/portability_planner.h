// The planner of an import, shared by the files that plan its sections: the resolver that maps
// document keys to this database's rows, the counts of each section, and the planner that
// walks the sections in order.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orvel/base/expected.h"
#include "orvel/contract/codec.h"
#include "orvel/store/sql_value.h"
#include "portability_plan.h"
#include "portability_sql.h"

namespace orvel::runtime::portability::planning {

using sql::each;
using sql::parse_stored_json;
using sql::Result;
using sql::same_json;
using sql::Sqlx;
using store::Connection;
using store::Statement;

enum class Outcome : std::uint8_t { kAdded, kUpdated, kUnchanged, kUnresolved };

// The shared writer, as the settings writer uses: a double in its shortest digits (the JSON
// library's own text has a digit too many for a few), so one value always gives one text.
inline std::string compact(const Json& value) {
  auto text = contract::to_text(contract::AnyValue(value));
  return text ? std::move(*text) : value.dump();
}

// Two optional values equal when both are absent or both hold the same value.
template <class T>
bool same(const std::optional<T>& a, const std::optional<T>& b) {
  return a == b;
}

inline bool same_opt_json(const std::optional<Json>& a, const std::optional<AnyValue>& b) {
  if (!a || !b) return !a && !b;
  return same_json(*a, b->json());
}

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

class Resolver {
 public:
  explicit Resolver(const Connection& conn) : conn_(conn) {}

  Result<void> build() {
    ORVEL_TRY_VOID(each(conn_,
                        "SELECT id, address FROM account WHERE status != 'removing' ORDER BY id",
                        [&](const Statement& st) -> Result<void> {
                          accounts[st.column_text(1)] = st.column_int64(0);
                          return {};
                        }));
    ORVEL_TRY_VOID(
        each(conn_, "SELECT id, name FROM context_group", [&](const Statement& st) -> Result<void> {
          // A name keeps its largest id; its first goes in as read, since a default 0 would
          // beat ids below zero.
          const Id id = st.column_int64(0);
          auto [it, fresh] = groups.try_emplace(st.column_text(1), id);
          if (!fresh) it->second = std::max(it->second, id);
          return {};
        }));
    ORVEL_TRY(default_group, Sqlx::one_int(conn_, "SELECT min(id) FROM context_group"));
    return {};
  }

  std::optional<Id> account(const std::string& address) const {
    auto it = accounts.find(address);
    if (it == accounts.end()) return std::nullopt;
    return it->second;
  }

  Result<OptId> participant(const Party& party) const {
    return Sqlx::one_int(conn_, "SELECT id FROM participant WHERE kind = ?1 AND value_norm = ?2",
                         party.kind, party.value);
  }

  Result<OptId> conversation(const std::string& address, const std::string& thread) const {
    const auto acc = account(address);
    if (!acc) return OptId{};
    return Sqlx::one_int(conn_,
                         "SELECT id FROM conversation WHERE account_id = ?1 AND remote_id = ?2",
                         *acc, thread);
  }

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
    ORVEL_TRY(auto account,
              Sqlx::one_int(conn_,
                            "SELECT account_id FROM message WHERE from_participant = ?1 AND "
                            "deleted_at IS NULL ORDER BY sent_at DESC, id DESC LIMIT 1",
                            participant));
    if (!account) return OptText{};
    return Sqlx::one_text(
        conn_,
        "SELECT orvel_trim(m.from_name) FROM message m JOIN account a ON "
        "a.id = m.account_id WHERE m.from_participant = ?1 AND m.deleted_at IS "
        "NULL AND orvel_trim(coalesce(m.from_name, '')) != '' AND a.context_group_id "
        "IS (SELECT context_group_id FROM account WHERE id = ?2) "
        "ORDER BY m.sent_at DESC, m.id DESC LIMIT 1",
        participant, *account);
  }

  Result<OptId> contact(const std::vector<Party>& parties) const {
    std::optional<std::vector<Id>> running;
    std::optional<std::vector<Id>> first_found;
    for (const auto& party : parties) {
      std::vector<Id> list;
      ORVEL_TRY(auto pid, participant(party));
      if (pid) {
        ORVEL_TRY(auto name, latest_sender_name(*pid));
        ORVEL_TRY_VOID(each(
            conn_,
            "SELECT c.id FROM contact c JOIN contact_address ca ON ca.contact_id = c.id "
            // CASE, not AND: the engine may evaluate both sides of an AND, and the JSON
            // functions fail the whole statement on a provenance that does not read.
            "WHERE c.merged_into IS NULL AND ca.participant_id = ?1 ORDER BY "
            "(c.source = 'manual' OR CASE WHEN json_valid(c.provenance_json) THEN coalesce("
            "json_type(c.provenance_json, '$.manual') = 'array' AND "
            "EXISTS(SELECT 1 FROM json_each(c.provenance_json, '$.manual') WHERE value = 'name'), "
            "0) ELSE 0 END) DESC, ca.user_confirmed DESC, ca.confirmed DESC, "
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
        running = list;
      } else {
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
    if (!text.starts_with("view:")) return std::optional<std::string>(text);
    const std::string name = text.substr(5);
    ORVEL_TRY(auto id, Sqlx::one_int(conn_,
                                     "SELECT id FROM view_def WHERE kind != 'system' AND name = ?1 "
                                     "ORDER BY id LIMIT 1",
                                     name));
    if (id) return std::optional<std::string>("v:" + std::to_string(*id));
    if (doc_views.contains(name)) return std::optional<std::string>(text);
    return std::optional<std::string>{};
  }

  // The account_scope_json of a view or saved search: outer none = unresolved.
  std::optional<OptText> account_scope(const std::optional<std::vector<std::string>>& list) const {
    if (!list) return OptText{};
    std::vector<Id> ids;
    for (const auto& a : *list) {
      if (auto id = account(a)) ids.push_back(*id);
    }
    if (!list->empty() && ids.empty()) return std::nullopt;
    return OptText(store::id_array(ids));
  }

  std::map<std::string, Id> accounts;
  std::map<std::string, Id> groups;
  OptId default_group;
  std::set<std::string> doc_views;

 private:
  const Connection& conn_;
};
class Planner {
 public:
  Planner(const Connection& conn, const ImportantDoc& doc) : conn_(conn), doc_(doc), r_(conn) {}

  Result<ImportPlan> run(std::vector<ImportSection> sections);

 private:
  Result<void> section(ImportSection s, Counts& c);
  void planned(Counts& c, Outcome o, Op op);
  // A row the database lacks is added; one whose local side stands is left; else updated.
  void settle(Counts& c, bool found, bool local_stands, Op op);

  // ---- settings ----
  // The retired "sync.sentScanYears" carried into "sync.sentScanMonths".
  std::vector<SettingRow> carried_settings() const;
  Result<OptText> setting_scope(const std::string& scope) const;
  static bool acceptable(const SettingRow& row);
  Result<void> settings(Counts& c);

  // ---- thread states ----
  Result<void> thread_states(Counts& c);

  // ---- senders, domains ----
  Result<void> senders(Counts& c);
  Result<void> domains(Counts& c);

  // ---- views, saved searches, rules ----
  Result<void> views(Counts& c);
  Result<void> saved_searches(Counts& c);
  Result<void> rules(Counts& c);

  // ---- knowledge, style profiles, contacts, classifications ----
  OptId knowledge_group(const std::string& name) const;
  Result<void> knowledge(Counts& c);
  Result<OptText> style_scope(const StyleRow& row) const;
  Result<void> style_profiles(Counts& c);
  Result<void> contacts(Counts& c);
  Result<void> classifications(Counts& c);

  // ---- AI results ----
  Result<void> ai_classifications(Counts& c);
  // A stored confidence compared as the document would read it back.
  static bool same_confidence(const std::optional<double>& local, const std::optional<double>& doc);
  Result<void> ai_todos(Counts& c);
  Result<OptId> calendar_event(Id account, const TextPair& ref) const;
  // The stored event a row matches: the one a source message already links, else the same
  // title at the same start in the same thread (all its sources then added); and the
  // sources not linked yet.
  Result<std::pair<OptId, std::vector<op::EventSource>>> matching_ai_event(
      Id account, OptId conversation, const AiEventRow& row,
      const std::vector<op::EventSource>& resolved) const;
  // An event's stored fields, as the plan compares them and keeps the local ones.
  Result<op::UpsertAiEvent> stored_ai_event(Id id) const;
  Result<void> ai_events(Counts& c);
  Result<void> ai_translations(Counts& c);

  const Connection& conn_;
  const ImportantDoc& doc_;
  Resolver r_;
  ImportPlan plan_;
};

}  // namespace orvel::runtime::portability::planning
