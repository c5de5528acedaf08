/*
 * Picks the key store by kind of installation: a release opens the default key folder under
 * kBundleId, while development uses its secrets folder and fails with kInternal when that is
 * unset.
 */
#include "health/db_keys.h"

#include <utility>

#include "orvel/store/key_store.h"

namespace orvel::runtime {

std::expected<std::unique_ptr<store::KeyStore>, StartError> database_keys(const Paths& paths) {
  if (paths.release) return store::open_key_store(store::default_key_dir(), kBundleId);
  if (!paths.dev_secrets_dir) {
    return std::unexpected(
        StartError{kernel::ApiError(kernel::ErrorCode::kInternal, "dev secrets dir unknown")});
  }
  return std::unique_ptr<store::KeyStore>(
      std::make_unique<store::DirKeyStore>(*paths.dev_secrets_dir / "db", "dev"));
}

}  // namespace orvel::runtime
