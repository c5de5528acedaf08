// The credential items of this installation: generic password items found by a service
// name and an item name, kept by the desktop Secret Service where one answers, otherwise
// as owner-only files in the key folder outside the data directory. Every failure other
// than a missing item is INTERNAL "secret store unavailable".
//
//   auto items = keychain::open_default(store::default_key_dir());
//   items->set_password("org.orvel.desktop", "token:7", json_text);
//   auto value = items->get_password("org.orvel.desktop", "token:7");   // none when missing
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "orvel/kernel/auth.h"

namespace orvel::runtime::keychain {

using kernel::ApiError;
using kernel::Secret;

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual std::expected<std::optional<Secret>, ApiError> get_password(std::string_view service,
                                                                      std::string_view name) = 0;
  virtual std::expected<void, ApiError> set_password(std::string_view service,
                                                     std::string_view name,
                                                     std::string_view value) = 0;
  // A missing item counts as removed.
  virtual std::expected<void, ApiError> delete_password(std::string_view service,
                                                        std::string_view name) = 0;
};

// One file per item in `dir` (0700), each 0600, named after the service and the item name
// with every byte outside [A-Za-z0-9._-] written as %XX.
class FileCredentialStore final : public CredentialStore {
 public:
  explicit FileCredentialStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  std::filesystem::path item_path(std::string_view service, std::string_view name) const;
  std::expected<std::optional<Secret>, ApiError> get_password(std::string_view service,
                                                              std::string_view name) override;
  std::expected<void, ApiError> set_password(std::string_view service, std::string_view name,
                                             std::string_view value) override;
  std::expected<void, ApiError> delete_password(std::string_view service,
                                                std::string_view name) override;

 private:
  std::filesystem::path dir_;
};

// Items of the schema "org.orvel.Credential" with the attributes "service" and "account".
// None when no Secret Service answers on the session bus.
std::shared_ptr<CredentialStore> connect_secret_service();

// The Secret Service when it answers, else the files in `fallback_dir`.
std::shared_ptr<CredentialStore> open_default(const std::filesystem::path& fallback_dir);

// INTERNAL "secret store unavailable".
ApiError unavailable();

}  // namespace orvel::runtime::keychain
