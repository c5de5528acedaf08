/*
 * Keeps database keys as items of the desktop Secret Service, one per key generation plus one that
 * names the active generation. The class methods turn a DbKey into hex text and back, while
 * lookup() and put() make the library calls and turn GLib errors into StoreError values. Without
 * ORVEL_HAVE_LIBSECRET the same methods are built as stubs that fail, and connect() yields null.
 * open_key_store() makes its choice once per call: the service when connect() succeeds, else a key
 * folder.
 */
#include "orvel/store/key_store.h"

#include "orvel/base/expected.h"

#include <cstdlib>
#include <string>

#ifdef ORVEL_HAVE_LIBSECRET
#include <libsecret/secret.h>
#endif

namespace orvel::store {

#ifdef ORVEL_HAVE_LIBSECRET

namespace {

const SecretSchema* key_schema() {
  // Static because the library is handed its address on every call. Items are found by schema name
  // and attributes, so changing either would leave keys stored earlier unfindable. The null entry
  // ends the attribute list.
  static const SecretSchema schema = {"org.orvel.DatabaseKey",
                                      SECRET_SCHEMA_NONE,
                                      {
                                          {"kind", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"generation", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// Takes over the GError and frees it, so the caller must not touch it afterwards. A null error is
// accepted: with "store" as `what` the message is then "store: unknown error".
StoreError take_error(GError* error, const char* what) {
  std::string message =
      std::string(what) + ": " + (error && error->message ? error->message : "unknown error");
  if (error) g_error_free(error);
  return StoreError::key_store(std::move(message));
}

// The item's secret text, wiped and freed with the pointer.
struct SecretString {
  gchar* text = nullptr;
  ~SecretString() {
    if (text) secret_password_free(text);
  }
};

std::expected<std::optional<SecretText>, StoreError> lookup(const char* kind,
                                                            const std::string& generation) {
  GError* error = nullptr;
  SecretString found{secret_password_lookup_sync(key_schema(), nullptr, &error, "kind", kind,
                                                 "generation", generation.c_str(), nullptr)};
  // The error is tested before the result, because a null result without an error only means that
  // there is no such item.
  if (error) return std::unexpected(take_error(error, "lookup"));
  if (!found.text) return std::optional<SecretText>{};
  std::string_view view(found.text);
  // Room for the whole text is reserved first, so append() need not move the secret to a second
  // buffer. The library's own copy is released by SecretString on every return path.
  SecretText copy(view.size());
  copy.append(view);
  return std::optional<SecretText>(std::move(copy));
}

std::expected<void, StoreError> put(const char* kind, const std::string& generation,
                                    const std::string& label, const char* secret) {
  GError* error = nullptr;
  gboolean ok = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                           secret, nullptr, &error, "kind", kind, "generation",
                                           generation.c_str(), nullptr);
  if (error || !ok) return std::unexpected(take_error(error, "store"));
  return {};
}

}  // namespace

// Only a probe: the reference to the service is dropped again at once. Null stands for every
// failure, so the caller learns that no service answered but not why.
std::unique_ptr<SecretServiceKeyStore> SecretServiceKeyStore::connect() {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return nullptr;
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(
      static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION), nullptr, &error);
  if (error) g_error_free(error);
  if (service == nullptr) return nullptr;
  g_object_unref(service);
  return std::unique_ptr<SecretServiceKeyStore>(new SecretServiceKeyStore());
}

std::expected<std::optional<DbKey>, StoreError> SecretServiceKeyStore::load(
    std::uint32_t generation) {
  ORVEL_TRY(auto text, lookup("key", std::to_string(generation)));
  if (!text) return std::optional<DbKey>{};
  ORVEL_TRY(auto key, DbKey::from_hex(text->view()));
  return std::optional<DbKey>(key);
}

std::expected<void, StoreError> SecretServiceKeyStore::store(std::uint32_t generation,
                                                             const DbKey& key) {
  SecretText hex = key.to_hex();
  return put("key", std::to_string(generation),
             "orvel database key (generation " + std::to_string(generation) + ")", hex.c_str());
}

std::expected<void, StoreError> SecretServiceKeyStore::remove(std::uint32_t generation) {
  GError* error = nullptr;
  std::string gen = std::to_string(generation);
  // The return value is ignored because it only tells whether an item was removed. Removing an
  // absent generation is therefore a success.
  secret_password_clear_sync(key_schema(), nullptr, &error, "kind", "key", "generation",
                             gen.c_str(), nullptr);
  if (error) return std::unexpected(take_error(error, "clear"));
  return {};
}

std::expected<std::uint32_t, StoreError> SecretServiceKeyStore::active() {
  ORVEL_TRY(auto text, lookup("active", ""));
  // With no record yet, generation 1 counts as active.
  if (!text) return 1u;
  std::string_view digits = text->view();
  // Ten digits are enough for 4294967295 and cannot overflow 64 bits, so stoull() below does not
  // throw. 9999999999 passes this test and is turned away by the range check.
  if (digits.empty() || digits.size() > 10 ||
      digits.find_first_not_of("0123456789") != std::string_view::npos)
    return std::unexpected(StoreError::key_store("malformed key-active file"));
  std::uint64_t value = std::stoull(std::string(digits));
  if (value > 0xFFFFFFFFull)
    return std::unexpected(StoreError::key_store("malformed key-active file"));
  return static_cast<std::uint32_t>(value);
}

std::expected<void, StoreError> SecretServiceKeyStore::set_active(std::uint32_t generation) {
  return put("active", "", "orvel database key: active generation",
             std::to_string(generation).c_str());
}

#else

// Null here sends open_key_store() to the key folder in builds without the library.
std::unique_ptr<SecretServiceKeyStore> SecretServiceKeyStore::connect() { return nullptr; }
std::expected<std::optional<DbKey>, StoreError> SecretServiceKeyStore::load(std::uint32_t) {
  return std::unexpected(StoreError::key_store("no secret service in this build"));
}
std::expected<void, StoreError> SecretServiceKeyStore::store(std::uint32_t, const DbKey&) {
  return std::unexpected(StoreError::key_store("no secret service in this build"));
}
std::expected<void, StoreError> SecretServiceKeyStore::remove(std::uint32_t) {
  return std::unexpected(StoreError::key_store("no secret service in this build"));
}
std::expected<std::uint32_t, StoreError> SecretServiceKeyStore::active() {
  return std::unexpected(StoreError::key_store("no secret service in this build"));
}
std::expected<void, StoreError> SecretServiceKeyStore::set_active(std::uint32_t) {
  return std::unexpected(StoreError::key_store("no secret service in this build"));
}

#endif

std::filesystem::path default_key_dir() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // Only an absolute path is taken: "/cfg" gives "/cfg/orvel/keys", while an empty or relative
  // value falls through to HOME.
  if (config != nullptr && *config == '/') return std::filesystem::path(config) / "orvel" / "keys";
  const char* home = std::getenv("HOME");
  // With HOME unset the path is relative to the working directory.
  return std::filesystem::path(home != nullptr ? home : ".") / ".config" / "orvel" / "keys";
}

std::unique_ptr<KeyStore> open_key_store(const std::filesystem::path& fallback_dir) {
  if (auto service = SecretServiceKeyStore::connect()) return service;
  return std::make_unique<DirKeyStore>(fallback_dir, "orvel");
}

}  // namespace orvel::store
