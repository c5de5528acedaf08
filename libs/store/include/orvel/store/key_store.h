// Choosing this machine's key store: the desktop Secret Service where one answers,
// else an owner-only folder of key files outside the data directory. A key is never
// written to a file other users can read.
//
//   auto keys = orvel::store::open_key_store(orvel::store::default_key_dir());
//   auto generation = keys->active();
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "orvel/store/key.h"

namespace orvel::store {

// Keys as Secret Service items (through libsecret), one per generation, plus one item
// for the active generation; all under the schema "org.orvel.DatabaseKey".
class SecretServiceKeyStore final : public KeyStore {
 public:
  // None when no Secret Service answers on the session bus (or the build has none).
  static std::unique_ptr<SecretServiceKeyStore> connect();

  [[nodiscard]] std::expected<std::optional<DbKey>, StoreError> load(
      std::uint32_t generation) override;
  [[nodiscard]] std::expected<void, StoreError> store(std::uint32_t generation,
                                                      const DbKey& key) override;
  [[nodiscard]] std::expected<void, StoreError> remove(std::uint32_t generation) override;
  [[nodiscard]] std::expected<std::uint32_t, StoreError> active() override;
  [[nodiscard]] std::expected<void, StoreError> set_active(std::uint32_t generation) override;

 private:
  SecretServiceKeyStore() = default;
};

// $XDG_CONFIG_HOME/orvel/keys (default ~/.config/orvel/keys): outside the data
// directory, so a copied or backed-up data folder never carries its own key.
std::filesystem::path default_key_dir();

// The Secret Service store when reachable, else DirKeyStore(fallback_dir, "orvel").
std::unique_ptr<KeyStore> open_key_store(const std::filesystem::path& fallback_dir);

}  // namespace orvel::store
