// Settings changes as requests: the input of settings.patch and, unchanged under "patch",
// the payload of the settingsPatch action kind, so every change of settings is journaled.
// The codec does not check keys or values against the catalogue; the settings service does.
//
//   auto patch = contract::decode_input<types::runtime::SettingsPatchInput>(op_input);
//   for (const SettingChange& c : patch->changes) { c.value ? set(c.key, *c.value) : clear(c.key);
//   }
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvel/contract/codec.h"
#include "orvel/contract/ids.h"

namespace orvel::contract::types::runtime {

namespace scope {
struct Global {
  friend bool operator==(const Global&, const Global&) = default;
};
struct Account {
  ids::AccountId account_id;
  friend bool operator==(const Account&, const Account&) = default;
};
struct Contact {
  ids::ContactId contact_id;
  friend bool operator==(const Contact&, const Contact&) = default;
};
}  // namespace scope

// Where the changes of one request apply, tagged by "type": "global", "account"
// (accountId) or "contact" (contactId). No catalogue key allows the contact scope, so the
// settings service refuses every change there; the record itself is well formed.
using SettingsScope = std::variant<scope::Global, scope::Account, scope::Contact>;
namespace scope {
ORVEL_CONTRACT_TYPE(SettingsScope);  // beside the variants, where lookup finds it
}  // namespace scope

// One change of one key. A missing or null value clears the override at the request's
// scope, so no key can be set to null.
struct SettingChange {
  std::string key;
  std::optional<AnyValue> value;
  friend bool operator==(const SettingChange&, const SettingChange&) = default;
};
ORVEL_CONTRACT_TYPE(SettingChange);

// The whole request: one scope, the changes in order (an empty list is valid).
struct SettingsPatchInput {
  SettingsScope scope;
  std::vector<SettingChange> changes;
  friend bool operator==(const SettingsPatchInput&, const SettingsPatchInput&) = default;
};
ORVEL_CONTRACT_TYPE(SettingsPatchInput);

}  // namespace orvel::contract::types::runtime
