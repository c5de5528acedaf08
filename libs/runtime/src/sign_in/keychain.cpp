/*
 * Reads, writes and deletes named secrets through a credential store and turns its StoreError into
 * an ApiError. Each failure is logged with the operation's name, and the caller gets the same
 * fixed message whichever operation failed, so the detail stays in the log.
 */
#include "orvel/runtime/keychain.h"

#include <string>

#include "log_targets.h"
#include "orvel/base/log.h"

namespace orvel::runtime::keychain {
namespace {

// The detail names the item's file or the service's complaint, never the value.
ApiError logged(std::string_view what, const store::StoreError& error) {
  log::warn(log_target::kKeychain, "credential item operation failed",
            {{"op", what}, {"detail", error.display()}});
  return unavailable();
}

}  // namespace

ApiError unavailable() {
  return ApiError(kernel::ErrorCode::kInternal, "secret store unavailable");
}

std::expected<std::optional<Secret>, ApiError> get_password(CredentialStore& items,
                                                            std::string_view service,
                                                            std::string_view name) {
  auto value = items.get_password(service, name);
  if (!value) return std::unexpected(logged("get", value.error()));
  // An empty optional from the store goes through as success, so callers must check for a value as
  // well as for an error. The inner optional is moved out because the two expected types carry
  // different errors.
  return std::move(*value);
}

std::expected<void, ApiError> set_password(CredentialStore& items, std::string_view service,
                                           std::string_view name, std::string_view value) {
  if (auto written = items.set_password(service, name, value); !written) {
    return std::unexpected(logged("set", written.error()));
  }
  return {};
}

std::expected<void, ApiError> delete_password(CredentialStore& items, std::string_view service,
                                              std::string_view name) {
  if (auto removed = items.delete_password(service, name); !removed) {
    return std::unexpected(logged("delete", removed.error()));
  }
  return {};
}

}  // namespace orvel::runtime::keychain
