// Journaled edits of custom views and saved searches, and the definitions they carry.
// `ViewDefInput` and `SavedSearchUpsertInput` are also the inputs of view.upsert and
// savedSearch.upsert; the edits travel as the "edit" of the viewEdit and savedSearchEdit
// action kinds and come back from the journal unchanged.
//
//   auto view = contract::from_value<types::query::ViewDefInput>(op_input);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvel/contract/codec.h"
#include "orvel/contract/ids.h"

namespace orvel::contract::types::query {

// "system" and "manual" name built-in views; "prompt" views are decided by the classifier
// from their prompt; "rule" views are a query in the search language.
enum class ViewDefKind : std::uint8_t { kSystem, kManual, kPrompt, kRule };

ORVEL_CONTRACT_TYPE(ViewDefKind);

// A custom view as created or changed.
struct ViewDefInput {
  std::optional<ids::ViewId> view_id;  // absent for a new view
  ViewDefKind kind = ViewDefKind::kManual;
  std::string name;
  std::optional<std::string> icon;
  std::optional<std::string> prompt;
  std::optional<std::string> rule;  // query text, compiled when the view is read
  std::optional<std::vector<ids::AccountId>> account_ids;  // none and [] stay distinct
  std::optional<bool> visible;
  friend bool operator==(const ViewDefInput&, const ViewDefInput&) = default;
};

// A saved search as created or changed; without an id a new one is placed last.
struct SavedSearchUpsertInput {
  std::optional<ids::SavedSearchId> saved_search_id;
  std::string name;
  std::string query;
  friend bool operator==(const SavedSearchUpsertInput&, const SavedSearchUpsertInput&) = default;
};

ORVEL_CONTRACT_TYPE(ViewDefInput);
ORVEL_CONTRACT_TYPE(SavedSearchUpsertInput);

struct ViewEditUpsert {
  ViewDefInput view;
  friend bool operator==(const ViewEditUpsert&, const ViewEditUpsert&) = default;
};
struct ViewEditDelete {
  ids::ViewId view_id;
  std::optional<std::string> name;  // for History only; left out when absent
  friend bool operator==(const ViewEditDelete&, const ViewEditDelete&) = default;
};
struct ViewEditReorder {
  std::vector<ids::ViewId> view_ids;  // the new order
  friend bool operator==(const ViewEditReorder&, const ViewEditReorder&) = default;
};
struct ViewEditSetVisible {
  ids::ViewId view_id;
  bool visible = false;
  friend bool operator==(const ViewEditSetVisible&, const ViewEditSetVisible&) = default;
};
// The payload of the viewEdit action kind.
using ViewEdit = std::variant<ViewEditUpsert, ViewEditDelete, ViewEditReorder, ViewEditSetVisible>;

struct SavedSearchEditUpsert {
  SavedSearchUpsertInput search;
  friend bool operator==(const SavedSearchEditUpsert&, const SavedSearchEditUpsert&) = default;
};
struct SavedSearchEditDelete {
  ids::SavedSearchId saved_search_id;
  std::optional<std::string> name;  // for History only; left out when absent
  friend bool operator==(const SavedSearchEditDelete&, const SavedSearchEditDelete&) = default;
};
// The payload of the savedSearchEdit action kind.
using SavedSearchEdit = std::variant<SavedSearchEditUpsert, SavedSearchEditDelete>;

ORVEL_CONTRACT_TYPE(ViewEdit);
ORVEL_CONTRACT_TYPE(SavedSearchEdit);

}  // namespace orvel::contract::types::query
