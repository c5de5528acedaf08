// The import plan: every document row of the chosen sections matched against this database
// and counted, with one change (`Op`) per row that is added or updated. The apply writes the
// changes in the same write transaction.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvel/actions/imports.h"
#include "orvel/people/imports.h"
#include "orvel/query/imports.h"
#include "orvel/runtime/portability_import.h"
#include "orvel/triage/imports.h"

namespace orvel::store {
// Declared only, since the functions below take both types by reference; a source file that uses
// their members includes the full definitions.
class Connection;
class WriteTx;
}  // namespace orvel::store

namespace orvel::runtime::portability {

using Json = nlohmann::json;
using Id = std::int64_t;
using OptId = std::optional<std::int64_t>;
using OptText = std::optional<std::string>;

namespace op {

struct UpsertSetting {
  std::string scope;
  std::string key;
  OptText value;
};
using UpsertThreadState = actions::imports::ThreadState;
struct UpsertSenderPolicy {
  // Holds either a local id or an address. A default-made value holds the id 0, so the planner has
  // to set it.
  std::variant<Id, Party> participant;
  bool vip = false, blocked = false, never_ai = false;
  std::string gate_decision;
  OptText route_view, image_policy;
  OptId decided_at;
};
using UpsertDomainPolicy = people::imports::DomainPolicy;
using UpsertView = query::imports::View;
using InsertSavedSearch = query::imports::SavedSearch;
struct UpsertRule {
  OptId id;
  std::string route, origin;
  Json predicate;
  std::int64_t priority = 0, created_at = 0;
  bool enabled = true;
  std::string scope;
};
struct UpsertKnowledgeEntity {
  Id group = 0;
  std::string kind, name;
  Json attributes;
};
// A new item and a stored one have the same shape here, without an id: the stored item is found by
// group, tier and content.
struct UpsertKnowledgeItem {
  Id group = 0;
  // Empty only when the document row names no account. A row that names an account not found here
  // is dropped as unresolved.
  OptId account;
  // The entity by kind and name, not by id, because it may be one that the same plan adds and that
  // has no id before the apply.
  std::optional<TextPair> entity;
  std::string tier, content;
  // May be empty although the row names a message: an item outlives a source that is not in this
  // database.
  OptId source_message;
  std::string origin, status;
  OptId valid_from, valid_until;
  std::int64_t created_at = 0;
};
struct UpsertStyleProfile {
  // Empty for a profile to be added, the stored row's id for one to be updated. Contacts, to-dos
  // and events follow the same rule.
  OptId id;
  // The local scope text, with local ids in it, such as "global", "account:3" or "recipient:12@4".
  std::string scope;
  OptId account;
  OptText preferred_language;
  Json profile;
  std::optional<Json> source_range, never_phrases;
  std::int64_t sample_count = 0;
  bool edited_by_user = false;
  OptId built_at;
};
struct UpsertContact {
  OptId id;
  OptText name, company, title, notes;
  std::vector<Party> addresses;
  std::vector<std::string> manual;
};
using SetManualClassification = triage::imports::ManualClassification;
struct Extraction {
  OptId expires_at;
  std::string kind;
  Json data;
  bool trusted = false;
};
struct PutAiClassification {
  // False when the message already has a decision by "vip", "rule" or "gate" but no model. The
  // other fields still carry the document's values, so the writer must look at this flag before it
  // overwrites a decision.
  bool replace = true;
  Id account = 0, message = 0, conversation = 0;
  std::string category;
  bool urgent = false;
  std::optional<double> confidence;
  std::optional<Json> scores;
  OptText why;
  std::optional<bool> needs_reply;
  std::string decided_by, model;
  OptId prompt_version;
  OptText one_liner;
  std::int64_t created_at = 0;
  std::optional<std::vector<std::string>> outputs;
  std::vector<Extraction> extractions;
};
using UpsertTodo = triage::imports::Todo;
struct EventSource {
  Id message = 0, conversation = 0;
  std::int64_t added_at = 0;
};
// For a matched event the content may be the stored one: where the local side wins, the planner
// copies its title, times, place, status and notes in here.
struct UpsertAiEvent {
  OptId id;
  Id account = 0;
  OptId conversation;
  std::string title;
  std::int64_t starts_at = 0;
  OptId ends_at;
  bool all_day = false;
  OptText location;
  std::string status;
  OptId calendar_event;
  std::optional<Json> match;
  std::int64_t created_at = 0, updated_at = 0;
  OptId dismissed_at;
  OptText notes;
  OptId details_at;
  // The sources still to be linked, not the full list of the event.
  std::vector<EventSource> sources;
};
struct PutTranslation {
  Id message = 0;
  std::string lang;
  Json pairs;
  OptText model, source_lang;
  std::int64_t created_at = 0;
};

}  // namespace op

using Op =
    std::variant<op::UpsertSetting, op::UpsertThreadState, op::UpsertSenderPolicy,
                 op::UpsertDomainPolicy, op::UpsertView, op::InsertSavedSearch, op::UpsertRule,
                 op::UpsertKnowledgeEntity, op::UpsertKnowledgeItem, op::UpsertStyleProfile,
                 op::UpsertContact, op::SetManualClassification, op::PutAiClassification,
                 op::UpsertTodo, op::UpsertAiEvent, op::PutTranslation>;

struct ImportPlan {
  // The order matters: knowledge entities are planned before the items that name them.
  std::vector<Op> ops;
  // Also counts the rows that give no change, unchanged and unresolved ones, so these numbers can
  // add up to more than `ops` holds.
  std::vector<ImportSectionCounts> sections;
};

// Only reads; runs inside the caller's transaction on `conn`.
[[nodiscard]] std::expected<ImportPlan, ApiError> plan(const store::Connection& conn,
                                                       const ImportantDoc& doc,
                                                       std::vector<ImportSection> sections);

// Writes the plan's changes, views first, then the rest in plan order.
[[nodiscard]] std::expected<void, ApiError> apply(store::WriteTx& tx, const ImportPlan& plan);

}  // namespace orvel::runtime::portability
