// Small records that many operations share: a typed recipient, what a thread list shows
// (`ThreadListScope`, also the scope of "select all in view"), an optional narrowing to
// accounts, a person on a row, and the outcome of one item of a batch operation.
//
//   common::ThreadListScope s = common::ScopeSection{common::ListSection::kSnoozed, {}};
//   auto text = contract::to_text(s);  // {"type":"section","section":"snoozed","accountIds":null}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvel/contract/codec.h"
#include "orvel/contract/enums.h"
#include "orvel/contract/error.h"
#include "orvel/contract/ids.h"

namespace orvel::contract::types::common {

// A recipient as the owner typed it in compose.
struct AddressInput {
  std::optional<std::string> name;
  std::string address;
  friend bool operator==(const AddressInput&, const AddressInput&) = default;
};
ORVEL_CONTRACT_TYPE(AddressInput);

// The list sections that are not views. "drafts" and "outbox" have no thread predicate:
// draft.list and outbox.list list them.
enum class ListSection : std::uint8_t {
  kPinned,
  kSent,
  kSnoozed,
  kDrafts,
  kOutbox,
  kStarred,
  kAll,
  kTrash,
  kSpam,
  kTracking,
};
ORVEL_CONTRACT_TYPE(ListSection);

// Account narrowing of a scope: none lists every account the caller may see; a list
// (even an empty one, which lists nothing) narrows to those accounts.
using AccountNarrowing = std::optional<std::vector<ids::AccountId>>;

struct ScopeView {
  enums::ViewKey view;  // any text; the thread list decides what it names
  AccountNarrowing account_ids;
  friend bool operator==(const ScopeView&, const ScopeView&) = default;
};
struct ScopeSystem {
  enums::SystemView view{};
  AccountNarrowing account_ids;
  friend bool operator==(const ScopeSystem&, const ScopeSystem&) = default;
};
struct ScopeSection {
  ListSection section{};
  AccountNarrowing account_ids;
  friend bool operator==(const ScopeSection&, const ScopeSection&) = default;
};
struct ScopeFolder {
  ids::AccountId account_id;
  ids::LabelId label_id;
  friend bool operator==(const ScopeFolder&, const ScopeFolder&) = default;
};
struct ScopeSearch {
  std::string query;
  AccountNarrowing account_ids;
  friend bool operator==(const ScopeSearch&, const ScopeSearch&) = default;
};
struct ScopeContact {
  ids::ContactId contact_id;
  friend bool operator==(const ScopeContact&, const ScopeContact&) = default;
};
struct ScopeHomePriority {
  AccountNarrowing account_ids;
  friend bool operator==(const ScopeHomePriority&, const ScopeHomePriority&) = default;
};

// What a thread list shows; tag "type": view, system, section, folder, search, contact,
// homePriority. The same value scopes thread.list and a "select all in view" target.
using ThreadListScope = std::variant<ScopeView, ScopeSystem, ScopeSection, ScopeFolder, ScopeSearch,
                                     ScopeContact, ScopeHomePriority>;
ORVEL_CONTRACT_TYPE(ThreadListScope);

// Optional narrowing to accounts (Home brief, nav.counts, search suggestions).
struct AccountScope {
  AccountNarrowing account_ids;
  friend bool operator==(const AccountScope&, const AccountScope&) = default;
};
ORVEL_CONTRACT_TYPE(AccountScope);

// A person as rows and summaries show it.
struct AddressRef {
  std::optional<std::string> name;
  std::string address;
  std::optional<ids::ParticipantId> participant_id;
  friend bool operator==(const AddressRef&, const AddressRef&) = default;
};
ORVEL_CONTRACT_TYPE(AddressRef);

// The outcome of one item of a batch operation.
struct ItemOutcome {
  std::string id;  // the item's identifier as text
  bool ok = false;
  std::optional<ids::ActionId> action_id;
  std::optional<error::ApiError> error;
  friend bool operator==(const ItemOutcome&, const ItemOutcome&) = default;
};
ORVEL_CONTRACT_TYPE(ItemOutcome);

// The unsubscribe routes of a digest message.
struct UnsubscribeRoutes {
  std::vector<enums::UnsubMethod> methods;
  std::optional<std::string> host;
  std::optional<std::string> list_id;
  friend bool operator==(const UnsubscribeRoutes&, const UnsubscribeRoutes&) = default;
};
ORVEL_CONTRACT_TYPE(UnsubscribeRoutes);

}  // namespace orvel::contract::types::common
