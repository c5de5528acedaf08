// Credential items: small secret texts found by a service name and an item name, kept by
// the desktop Secret Service where one answers on the session bus, otherwise as owner-only
// files in a folder outside the data directory. Database keys, account tokens and named
// secrets all live here.
//
//   auto items = store::open_credential_store(store::default_key_dir());
//   items->set_password("org.orvel.desktop", "token:7", json_text);
//   auto value = items->get_password("org.orvel.desktop", "token:7");   // none when missing
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "orvel/base/secret.h"
#include "orvel/store/error.h"

namespace orvel::store {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The item's value; none when there is no such item.
  [[nodiscard]] virtual std::expected<std::optional<base::Secret>, StoreError> get_password(
      std::string_view service, std::string_view name) = 0;
  // Creates the item or replaces its value.
  [[nodiscard]] virtual std::expected<void, StoreError> set_password(std::string_view service,
                                                                     std::string_view name,
                                                                     std::string_view value) = 0;
  // A missing item counts as removed.
  [[nodiscard]] virtual std::expected<void, StoreError> delete_password(std::string_view service,
                                                                        std::string_view name) = 0;
};

// One file per item in `dir` (0700), each 0600 and written durably, named after the
// service and the item name with every byte outside [A-Za-z0-9._-] written as %XX.
class FileCredentialStore final : public CredentialStore {
 public:
  explicit FileCredentialStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  std::filesystem::path item_path(std::string_view service, std::string_view name) const;
  [[nodiscard]] std::expected<std::optional<base::Secret>, StoreError> get_password(
      std::string_view service, std::string_view name) override;
  [[nodiscard]] std::expected<void, StoreError> set_password(std::string_view service,
                                                             std::string_view name,
                                                             std::string_view value) override;
  [[nodiscard]] std::expected<void, StoreError> delete_password(std::string_view service,
                                                                std::string_view name) override;

 private:
  std::filesystem::path dir_;
};

// Items of the Secret Service schema "org.orvel.Credential" with the attributes "service"
// and "account" (the item name); none when no Secret Service answers on the session bus.
std::shared_ptr<CredentialStore> connect_secret_service();

// The Secret Service when it answers, else the files in `fallback_dir`.
std::shared_ptr<CredentialStore> open_credential_store(const std::filesystem::path& fallback_dir);

}  // namespace orvel::store
