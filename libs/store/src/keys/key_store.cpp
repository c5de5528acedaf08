#include "orvel/store/key_store.h"

#include <cstdlib>
#include <string>

#include "orvel/base/expected.h"
#include "orvel/base/log.h"

namespace orvel::store {

namespace {

// Whatever the item store says when it fails, the key store answers with the one error
// "keychain"; the item store's own words go to the log.
template <class T>
std::expected<T, StoreError> keychain(std::expected<T, StoreError> result) {
  if (result) return result;
  log::warn("orvel_store::key_store", "credential item access failed",
            {{"error", result.error().display()}});
  return std::unexpected(StoreError::key_store("keychain"));
}

}  // namespace

std::string CredentialKeyStore::key_item(std::uint32_t generation) {
  if (generation == 1) return "db-key";
  return "db-key." + std::to_string(generation);
}

std::expected<std::optional<DbKey>, StoreError> CredentialKeyStore::load(std::uint32_t generation) {
  ORVEL_TRY(auto text, keychain(items_->get_password(service_, key_item(generation))));
  if (!text) return std::optional<DbKey>{};
  ORVEL_TRY(auto key, DbKey::from_hex(text->view()));
  return std::optional<DbKey>(key);
}

std::expected<void, StoreError> CredentialKeyStore::store(std::uint32_t generation,
                                                          const DbKey& key) {
  const SecretText hex = key.to_hex();
  return keychain(items_->set_password(service_, key_item(generation), hex.view()));
}

std::expected<void, StoreError> CredentialKeyStore::remove(std::uint32_t generation) {
  return keychain(items_->delete_password(service_, key_item(generation)));
}

std::expected<std::uint32_t, StoreError> CredentialKeyStore::active() {
  ORVEL_TRY(auto text, keychain(items_->get_password(service_, kActiveItem)));
  // Unlike the key folder, no item means no key yet: the opener then makes the first one.
  if (!text) return std::unexpected(StoreError::key_store("no active key"));
  // The item is read as it stands: unlike the key folder's file, white space around the
  // number is not trimmed, so only a sign and digits may be there.
  const std::string_view stored = text->view();
  if (stored.find_first_not_of("+0123456789") != std::string_view::npos)
    return std::unexpected(StoreError::key_store("no active key"));
  auto generation = parse_active_generation(stored);
  if (!generation) return std::unexpected(StoreError::key_store("no active key"));
  return *generation;
}

std::expected<void, StoreError> CredentialKeyStore::set_active(std::uint32_t generation) {
  return keychain(items_->set_password(service_, kActiveItem, std::to_string(generation)));
}

std::filesystem::path default_key_dir() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && *config == '/') return std::filesystem::path(config) / "orvel" / "keys";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : ".") / ".config" / "orvel" / "keys";
}

std::unique_ptr<KeyStore> key_store_over(std::shared_ptr<CredentialStore> items,
                                         const std::filesystem::path& fallback_dir,
                                         std::string_view service) {
  auto folder = std::make_unique<DirKeyStore>(fallback_dir, "orvel");
  if (!items) return folder;
  auto credentials = std::make_unique<CredentialKeyStore>(std::move(items), std::string(service));
  // Keys made while no Secret Service answered stay in the folder: a later start that finds one
  // keeps reading them there, else the database they open would be refused as keyless.
  if (!credentials->active()) {
    auto generation = folder->active();
    auto key =
        generation ? folder->load(*generation) : std::expected<std::optional<DbKey>, StoreError>{};
    if (generation && key && *key) {
      log::info("orvel_store::key_store", "database keys read from the key folder");
      return folder;
    }
  }
  return credentials;
}

std::unique_ptr<KeyStore> open_key_store(const std::filesystem::path& fallback_dir,
                                         std::string_view service) {
  return key_store_over(connect_secret_service(), fallback_dir, service);
}

}  // namespace orvel::store
