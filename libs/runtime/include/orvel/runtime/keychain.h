// The credential item operations as the credential stores of the runtime use them: the
// store's credential items, with every failure other than a missing item logged and
// reported as INTERNAL "secret store unavailable".
//
//   auto items = store::open_credential_store(store::default_key_dir());
//   keychain::set_password(*items, "org.orvel.desktop", "token:7", json_text);
//   auto value = keychain::get_password(*items, "org.orvel.desktop", "token:7");
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "orvel/kernel/auth.h"
#include "orvel/store/credentials.h"

namespace orvel::runtime::keychain {

using kernel::ApiError;
using kernel::Secret;
using store::CredentialStore;
using store::FileCredentialStore;

// None when the item is missing.
std::expected<std::optional<Secret>, ApiError> get_password(CredentialStore& items,
                                                            std::string_view service,
                                                            std::string_view name);
std::expected<void, ApiError> set_password(CredentialStore& items, std::string_view service,
                                           std::string_view name, std::string_view value);
// A missing item counts as removed.
std::expected<void, ApiError> delete_password(CredentialStore& items, std::string_view service,
                                              std::string_view name);

// INTERNAL "secret store unavailable".
ApiError unavailable();

}  // namespace orvel::runtime::keychain
