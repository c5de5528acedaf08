// Declarations of the settings patch records.
// The full JSON header first: the codec templates need the complete type.
#include <nlohmann/json.hpp>

#include "orvel/contract/catalogue.h"
#include "orvel/contract/types/settings_patch.h"
#include "type_registration.h"

namespace orvel::contract::types::runtime {

namespace scope {
// Describes a request to change settings in three pieces: where it applies, the change of one key,
// and the request that holds both. Each declaration builds a TypeInfo that ties JSON names to C++
// members, and register_settings_patch_types adds the three types to the catalogue it is given.
// SettingsScope sits in the nested scope namespace, where the short variant names Global, Account
// and Contact resolve.
ORVEL_CONTRACT_TYPE(SettingsScope) {
  // A field belongs to the variant named just before it, so accountId has to stay under account
  // and contactId under contact. The global variant carries no field.
  static const TypeInfo info = UnionBuilder<SettingsScope>("SettingsScope")
                                   .variant<Global>("global", "Global")
                                   .variant<Account>("account", "Account")
                                   .field("accountId", &Account::account_id)
                                   .variant<Contact>("contact", "Contact")
                                   .field("contactId", &Contact::contact_id)
                                   .build();
  return info;
}
}  // namespace scope

ORVEL_CONTRACT_TYPE(SettingChange) {
  // A change without a value is a meaningful request, not an incomplete one, so kOptional has to
  // stay for clearing to work. The text passed to describe is program data handed to the builder,
  // not a comment.
  static const TypeInfo info =
      RecordBuilder<SettingChange>("SettingChange", Strictness::kStrict)
          .field("key", &SettingChange::key)
          .field("value", &SettingChange::value, Presence::kOptional)
          .describe(
              "One change of one settings key. `key` names a key of the settings catalogue; "
              "`value` is the new value at the request's scope. A missing or null `value` "
              "clears the scope's override, so the key falls back to the inherited value (for "
              "an account: the global value, then the catalogue default) or, at the global "
              "scope, to the catalogue default.")
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(SettingsPatchInput) {
  static const TypeInfo info =
      RecordBuilder<SettingsPatchInput>("SettingsPatchInput", Strictness::kStrict)
          .field("scope", &SettingsPatchInput::scope)
          .field("changes", &SettingsPatchInput::changes)
          .describe(
              "A request to change settings: every change in `changes` applies, in order, at "
              "the one `scope` (global, one account or one contact). Changes at several scopes "
              "need several requests.")
          .build();
  return info;
}

}  // namespace orvel::contract::types::runtime

namespace orvel::contract {

void register_settings_patch_types(Catalogue& catalogue) {
  namespace runtime = types::runtime;
  // SettingsScope is defined in runtime::scope but named through runtime, so the header has to
  // make it visible there.
  catalogue.add<runtime::SettingsScope>();
  catalogue.add<runtime::SettingChange>();
  catalogue.add<runtime::SettingsPatchInput>();
}

}  // namespace orvel::contract
