// The rows a data import writes into the triage area's tables: rules, classifications and
// their extractions, to-dos and AI calendar events. Each runs in the importer's write
// transaction; store failures come back mapped as the store maps them, so that the import
// reports them unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "orvel/triage/db.h"

namespace orvel::store {
class WriteTx;
}  // namespace orvel::store

namespace orvel::triage::imports {

using OptId = std::optional<std::int64_t>;
using OptText = std::optional<std::string>;

// A rule; `route` in its stored form (a category or "v:" and a view id), `scope` and
// `predicate` as stored JSON texts.
struct Rule {
  std::string route, origin, predicate;
  std::int64_t priority = 0, created_at = 0;
  bool enabled = true;
  std::string scope;
};

// The user's own category for a message.
struct ManualClassification {
  std::int64_t message = 0, conversation = 0;
  std::string category;
  bool urgent = false;
};

// A model's classification of a message; `scores` as a stored JSON text.
struct AiClassification {
  std::int64_t message = 0;
  std::string category;
  bool urgent = false;
  std::optional<double> confidence;
  OptText scores, why;
  std::optional<bool> needs_reply;
  std::string decided_by, model;
  OptId prompt_version;
  OptText one_liner;
  std::int64_t created_at = 0;
};

// What the classification drew from a message; `data` as a stored JSON text.
struct Extraction {
  std::string kind, data;
  bool trusted = false;
  OptId expires_at;
};

// A to-do; `id` is the local to-do it updates, none for a new one.
struct Todo {
  OptId id;
  std::int64_t account = 0, message = 0, conversation = 0;
  std::string text;
  OptId due_at;
  std::string owner, status;
  std::optional<double> confidence;
  std::int64_t created_at = 0;
};

// An AI calendar event; `id` is the local event it updates, none for a new one; `match` as a
// stored JSON text.
struct AiEvent {
  OptId id;
  std::int64_t account = 0;
  OptId conversation;
  std::string title;
  std::int64_t starts_at = 0;
  OptId ends_at;
  bool all_day = false;
  OptText location;
  std::string status;
  OptId calendar_event;
  OptText match;
  std::int64_t created_at = 0, updated_at = 0;
  OptId dismissed_at;
  OptText notes;
  OptId details_at;
};

// Updates rule `id` (scope, priority, enabled) or, without one, inserts the rule; answers
// the rule's id.
[[nodiscard]] Result<std::int64_t> put_rule(store::WriteTx& tx, OptId id, const Rule& rule);

// Stores the user's decision, clearing what a model said about the message, created now.
[[nodiscard]] Result<void> put_manual_classification(store::WriteTx& tx,
                                                     const ManualClassification& c);

// With `replace`, inserts or replaces the message's classification; without, fills in the
// scores, reply need and one-liner the stored row lacks and names the model.
[[nodiscard]] Result<void> put_ai_classification(store::WriteTx& tx, bool replace,
                                                 const AiClassification& c);

// Adds a paper or meeting extraction of the message unless it has one of that kind; other
// kinds are not carried.
[[nodiscard]] Result<void> add_extraction(store::WriteTx& tx, std::int64_t message,
                                          const Extraction& e);

// Updates to-do `id` (due time, owner, status, confidence) or, without one, inserts it.
[[nodiscard]] Result<void> put_todo(store::WriteTx& tx, const Todo& todo);

// Updates or inserts the event; answers its id.
[[nodiscard]] Result<std::int64_t> put_ai_event(store::WriteTx& tx, const AiEvent& event);

// Notes that the event was drawn from the message, unless the message already has an event.
[[nodiscard]] Result<void> add_ai_event_source(store::WriteTx& tx, std::int64_t event,
                                               std::int64_t message, std::int64_t conversation,
                                               std::int64_t added_at);

}  // namespace orvel::triage::imports
