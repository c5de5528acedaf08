/*
 * Describes the small records that other parts of the contract share: addresses, list scopes,
 * per-item outcomes and unsubscribe routes. Each ORVEL_CONTRACT_TYPE body runs a builder chain
 * once, keeps the resulting TypeInfo in a local static and returns it. The builders pair a
 * published name with a member pointer, so the wire name and the C++ name can differ.
 * register_common_types then passes the types to the catalogue, which is where their order is set.
 */
#include "orvel/contract/types/common.h"
#include "orvel/contract/catalogue.h"

#include <array>
#include <string_view>
#include "type_registration.h"

namespace orvel::contract::types::common {

namespace {
// The order has to follow the ListSection enumerators, since only the names are passed on. The
// size is written out by hand: an eleventh name does not compile until the 10 is raised, while
// raising it without adding a name leaves an empty string at the end.
constexpr std::array<std::string_view, 10> kListSectionNames = {
    "pinned", "sent", "snoozed", "drafts", "outbox", "starred", "all", "trash", "spam", "tracking",
};
}  // namespace

// The input form of an address, declared strict. AddressRef is the counterpart without that
// setting, and it can also carry a participantId, which a caller cannot supply here.
ORVEL_CONTRACT_TYPE(AddressInput) {
  static const TypeInfo info =
      RecordBuilder<AddressInput>("AddressInput", Strictness::kStrict)
          .field("name", &AddressInput::name, Presence::kOptional)
          .field("address", &AddressInput::address)
          .describe(
              "A recipient as the owner typed it: an e-mail address and an optional "
              "display name.")
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(ListSection) {
  static const TypeInfo info =
      EnumBuilder<ListSection>("ListSection")
          .values(kListSectionNames)
          .describe(
              "A list section that is not a view: the pinned, sent, snoozed and starred "
              "conversations, the drafts, the outbox, all mail outside trash and spam, "
              "the trash, the spam, and the conversations tracked for a reply.")
          .build();
  return info;
}

// A tagged union with seven variants. Each field call belongs to the variant call before it, so
// moving a field line across a variant line would attach it to another alternative. That is also
// why "view" and "accountIds" can recur: they are separate fields of separate structs.
ORVEL_CONTRACT_TYPE(ThreadListScope) {
  // The folder variant takes one required accountId instead of the optional accountIds list, and
  // the contact variant takes no account at all. The homePriority variant spells out its
  // strictness only because its own description comes after that argument.
  static const TypeInfo info =
      UnionBuilder<ThreadListScope>("ThreadListScope")
          .variant<ScopeView>("view", "View")
          .field("view", &ScopeView::view)
          .field("accountIds", &ScopeView::account_ids, Presence::kOptional)
          .variant<ScopeSystem>("system", "System")
          .field("view", &ScopeSystem::view)
          .field("accountIds", &ScopeSystem::account_ids, Presence::kOptional)
          .variant<ScopeSection>("section", "Section")
          .field("section", &ScopeSection::section)
          .field("accountIds", &ScopeSection::account_ids, Presence::kOptional)
          .variant<ScopeFolder>("folder", "Folder")
          .field("accountId", &ScopeFolder::account_id)
          .field("labelId", &ScopeFolder::label_id)
          .variant<ScopeSearch>("search", "Search")
          .field("query", &ScopeSearch::query)
          .field("accountIds", &ScopeSearch::account_ids, Presence::kOptional)
          .variant<ScopeContact>("contact", "Contact")
          .field("contactId", &ScopeContact::contact_id)
          .variant<ScopeHomePriority>(
              "homePriority", "HomePriority", Strictness::kLenient,
              "The Home block \"Urgent & VIP\" and its \"Show more\" list; home.brief uses "
              "the same selection.")
          .field("accountIds", &ScopeHomePriority::account_ids, Presence::kOptional)
          .describe(
              "What a thread list shows: a view pill, a system view, a list section, "
              "one label folder of one account, a search, the threads of a contact, or "
              "the Home priority block. Absent or null accountIds lists every account "
              "the caller may see; a list narrows to those accounts, so an empty list "
              "lists no thread.")
          .build();
  return info;
}

// Absence and an empty list are different inputs: without accountIds the scope is every visible
// account, while a list of two ids limits it to those two. Code that fills this record must not
// turn a missing value into an empty list.
ORVEL_CONTRACT_TYPE(AccountScope) {
  static const TypeInfo info =
      RecordBuilder<AccountScope>("AccountScope", Strictness::kStrict)
          .field("accountIds", &AccountScope::account_ids, Presence::kOptional)
          .describe(
              "An optional narrowing to accounts: absent or null means every account "
              "the caller may see, else the listed accounts.")
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(AddressRef) {
  static const TypeInfo info =
      RecordBuilder<AddressRef>("AddressRef")
          .field("name", &AddressRef::name, Presence::kOptional)
          .field("address", &AddressRef::address)
          .field("participantId", &AddressRef::participant_id, Presence::kOptional)
          .build();
  return info;
}

// The result for one item of a batch. The declaration does not tie ok to the optional fields, so
// readers should decide by ok and treat actionId and error as extra detail.
ORVEL_CONTRACT_TYPE(ItemOutcome) {
  static const TypeInfo info = RecordBuilder<ItemOutcome>("ItemOutcome")
                                   .field("id", &ItemOutcome::id)
                                   .field("ok", &ItemOutcome::ok)
                                   .field("actionId", &ItemOutcome::action_id, Presence::kOptional)
                                   .field("error", &ItemOutcome::error, Presence::kOptional)
                                   .build();
  return info;
}

// methods is required even when host and listId are absent, so a reader can look at it without a
// presence check.
ORVEL_CONTRACT_TYPE(UnsubscribeRoutes) {
  static const TypeInfo info =
      RecordBuilder<UnsubscribeRoutes>("UnsubscribeRoutes")
          .field("methods", &UnsubscribeRoutes::methods)
          .field("host", &UnsubscribeRoutes::host, Presence::kOptional)
          .field("listId", &UnsubscribeRoutes::list_id, Presence::kOptional)
          .build();
  return info;
}

}  // namespace orvel::contract::types::common

namespace orvel::contract {

// ListSection is added ahead of ThreadListScope, whose section variant selects a list section. A
// new type changes the position of those added after it.
void register_common_types(Catalogue& catalogue) {
  namespace common = types::common;
  catalogue.add<common::AddressInput>();
  catalogue.add<common::ListSection>();
  catalogue.add<common::ThreadListScope>();
  catalogue.add<common::AccountScope>();
  catalogue.add<common::AddressRef>();
  catalogue.add<common::ItemOutcome>();
  catalogue.add<common::UnsubscribeRoutes>();
}

}  // namespace orvel::contract
