// Declarations of the view and saved-search definitions and their journaled edits.
#include "orvel/contract/types/view_edits.h"
#include "orvel/contract/catalogue.h"

#include <array>
#include <string_view>
#include "type_registration.h"

namespace orvel::contract::types::query {

namespace {
// The names can pair with the enumerators of ViewDefKind only by position, so a new kind needs its
// enumerator at the same place and the size raised from 4.
constexpr std::array<std::string_view, 4> kViewDefKinds = {"system", "manual", "prompt", "rule"};
}  // namespace

ORVEL_CONTRACT_TYPE(ViewDefKind) {
  static const TypeInfo info =
      EnumBuilder<ViewDefKind>("ViewDefKind").values(kViewDefKinds).build();
  return info;
}

// kind and name are the only fields without kOptional. prompt and rule are optional whatever the
// kind is, so a "prompt" view without a prompt still fits these field declarations, and code that
// uses the record has to check the pairing itself.
ORVEL_CONTRACT_TYPE(ViewDefInput) {
  static const TypeInfo info =
      RecordBuilder<ViewDefInput>("ViewDefInput", Strictness::kStrict)
          .field("viewId", &ViewDefInput::view_id, Presence::kOptional)
          .field("kind", &ViewDefInput::kind)
          .field("name", &ViewDefInput::name)
          .field("icon", &ViewDefInput::icon, Presence::kOptional)
          .field("prompt", &ViewDefInput::prompt, Presence::kOptional)
          .field("rule", &ViewDefInput::rule, Presence::kOptional)
          .field("accountIds", &ViewDefInput::account_ids, Presence::kOptional)
          .field("visible", &ViewDefInput::visible, Presence::kOptional)
          .build();
  return info;
}

// name and query are not optional, so a change to just one of them still carries both. Only the id
// may be left out.
ORVEL_CONTRACT_TYPE(SavedSearchUpsertInput) {
  static const TypeInfo info =
      RecordBuilder<SavedSearchUpsertInput>("SavedSearchUpsertInput", Strictness::kStrict)
          .field("savedSearchId", &SavedSearchUpsertInput::saved_search_id, Presence::kOptional)
          .field("name", &SavedSearchUpsertInput::name)
          .field("query", &SavedSearchUpsertInput::query)
          .build();
  return info;
}

// Each field belongs to the variant named before it, as its member pointer shows, so the order of
// this chain matters: a new field goes directly under its own variant. viewId is declared
// separately for delete and setVisible, and a rename has to reach both. reorder carries a list of
// ids under viewIds, not one id with a new position.
ORVEL_CONTRACT_TYPE(ViewEdit) {
  static const TypeInfo info =
      UnionBuilder<ViewEdit>("ViewEdit")
          .always_buffered()
          .variant<ViewEditUpsert>("upsert", "Upsert")
          .field("view", &ViewEditUpsert::view)
          .variant<ViewEditDelete>("delete", "Delete")
          .field("viewId", &ViewEditDelete::view_id)
          .field("name", &ViewEditDelete::name, Presence::kOmitEmpty,
                 "The deleted view's name, so that History can name it after the row is gone; "
                 "for display only.")
          .variant<ViewEditReorder>("reorder", "Reorder")
          .field("viewIds", &ViewEditReorder::view_ids)
          .variant<ViewEditSetVisible>("setVisible", "SetVisible")
          .field("viewId", &ViewEditSetVisible::view_id)
          .field("visible", &ViewEditSetVisible::visible)
          .describe(
              "The payload of the action kind viewEdit: a view created or changed, "
              "deleted, reordered, or shown or hidden.")
          .build();
  return info;
}

// The layout is that of ViewEdit with two variants only: there is no reorder and no setVisible
// here, so code written for both unions cannot assume the same set of tags.
ORVEL_CONTRACT_TYPE(SavedSearchEdit) {
  static const TypeInfo info =
      UnionBuilder<SavedSearchEdit>("SavedSearchEdit")
          .always_buffered()
          .variant<SavedSearchEditUpsert>("upsert", "Upsert")
          .field("search", &SavedSearchEditUpsert::search)
          .variant<SavedSearchEditDelete>("delete", "Delete")
          .field("savedSearchId", &SavedSearchEditDelete::saved_search_id)
          .field("name", &SavedSearchEditDelete::name, Presence::kOmitEmpty,
                 "The deleted search's name, so that History can name it after the row is "
                 "gone; for display only.")
          .describe(
              "The payload of the action kind savedSearchEdit: a saved search created "
              "(placed last), renamed or given a new query, or deleted.")
          .build();
  return info;
}

}  // namespace orvel::contract::types::query

namespace orvel::contract {

// The order differs from the declarations above: ViewEdit is added before SavedSearchUpsertInput,
// which keeps the view types together. Compare by name, not by position, when checking that a new
// type has its line.
void register_view_edit_types(Catalogue& catalogue) {
  namespace q = types::query;
  catalogue.add<q::ViewDefKind>();
  catalogue.add<q::ViewDefInput>();
  catalogue.add<q::ViewEdit>();
  catalogue.add<q::SavedSearchUpsertInput>();
  catalogue.add<q::SavedSearchEdit>();
}

}  // namespace orvel::contract
