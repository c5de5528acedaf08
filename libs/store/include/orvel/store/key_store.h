// Choosing this machine's key store: database keys as credential items of the desktop
// Secret Service where one answers, else an owner-only folder of key files outside the
// data directory. A key is never written to a file other users can read.
//
//   auto keys = orvel::store::open_key_store(orvel::store::default_key_dir(), "org.orvel.desktop");
//   auto generation = keys->active();
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "orvel/store/credentials.h"
#include "orvel/store/key.h"

namespace orvel::store {

// Keys as credential items of one service: "db-key" (generation 1), "db-key.<N>" (later
// generations), each the hex text, and "db-key-active", the generation in decimal. A
// missing or malformed "db-key-active" is KeyStore "no active key".
class CredentialKeyStore final : public KeyStore {
 public:
  static constexpr std::string_view kActiveItem = "db-key-active";
  // "db-key" for generation 1, else "db-key." and the generation in decimal.
  static std::string key_item(std::uint32_t generation);

  CredentialKeyStore(std::shared_ptr<CredentialStore> items, std::string service)
      : items_(std::move(items)), service_(std::move(service)) {}

  [[nodiscard]] std::expected<std::optional<DbKey>, StoreError> load(
      std::uint32_t generation) override;
  [[nodiscard]] std::expected<void, StoreError> store(std::uint32_t generation,
                                                      const DbKey& key) override;
  [[nodiscard]] std::expected<void, StoreError> remove(std::uint32_t generation) override;
  [[nodiscard]] std::expected<std::uint32_t, StoreError> active() override;
  [[nodiscard]] std::expected<void, StoreError> set_active(std::uint32_t generation) override;

 private:
  std::shared_ptr<CredentialStore> items_;
  std::string service_;
};

// $XDG_CONFIG_HOME/orvel/keys (default ~/.config/orvel/keys): outside the data
// directory, so a copied or backed-up data folder never carries its own key.
std::filesystem::path default_key_dir();

// The keys of `service` in the Secret Service when one answers, else
// DirKeyStore(fallback_dir, "orvel"). The folder also stays in use while it holds the active
// key and the Secret Service holds none (keys made before a Secret Service answered).
std::unique_ptr<KeyStore> open_key_store(const std::filesystem::path& fallback_dir,
                                         std::string_view service);
// The same choice over `items`, the Secret Service's credential items (null: none answered).
std::unique_ptr<KeyStore> key_store_over(std::shared_ptr<CredentialStore> items,
                                         const std::filesystem::path& fallback_dir,
                                         std::string_view service);

}  // namespace orvel::store
