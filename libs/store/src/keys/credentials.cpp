/*
 * Stores named credentials either as Secret Service items or as files in a folder, behind the one
 * CredentialStore interface. open_credential_store() picks the backend once, so a service that
 * fails later gives errors and not a switch to files. The service backend looks items up by the
 * pair of service and account; the file backend turns the same pair into an escaped file name and
 * leaves reading, atomic writing and removal to the shared secret-file helpers. In both, a missing
 * item reads as an empty optional.
 */
#include "orvel/store/credentials.h"

#include <libsecret/secret.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "orvel/base/ascii.h"
#include "orvel/base/expected.h"
#include "orvel/store/key.h"

namespace orvel::store {

namespace {

// '%' is left out on purpose: it starts an escape, so a literal one must be escaped itself and
// becomes "%25".
bool plain_byte(char c) { return base::ascii_is_alnum(c) || c == '.' || c == '_' || c == '-'; }

// Item names hold ':' and may hold '/' (an MCP server id): escape everything unusual so a
// name can never leave the folder or collide with another.
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    if (plain_byte(c)) {
      out += c;
      continue;
    }
    // char may be signed. Without the cast a byte such as 0xC3 could be negative, and the shift
    // below would index outside kHex.
    const auto b = static_cast<unsigned char>(c);
    out += '%';
    // High half first, then low: ':' is 0x3A and gives "%3A", '/' is 0x2F and gives "%2F".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
}

const SecretSchema* credential_schema() {
  // The library keeps using this address, hence static. The schema name and both attribute names
  // are part of how an item is found, so they must stay the same for stored credentials to be
  // readable.
  static const SecretSchema schema = {"org.orvel.Credential",
                                      SECRET_SCHEMA_NONE,
                                      {
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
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

// Consumes the GError, which may be null; callers return straight after and must not free it
// again.
StoreError service_error(GError* error, std::string_view what) {
  std::string message = "secret service " + std::string(what) + ": " +
                        (error && error->message ? error->message : "unknown error");
  if (error) g_error_free(error);
  return StoreError::key_store(std::move(message));
}

class SecretServiceCredentials final : public CredentialStore {
 public:
  std::expected<std::optional<base::Secret>, StoreError> get_password(
      std::string_view service, std::string_view name) override {
    // The views need not end in NUL, so the C calls get pointers into these copies, which live
    // until the method returns.
    const std::string s(service), n(name);
    GError* error = nullptr;
    gchar* found = secret_password_lookup_sync(credential_schema(), nullptr, &error, "service",
                                               s.c_str(), "account", n.c_str(), nullptr);
    if (error) return std::unexpected(service_error(error, "lookup"));
    // Null with no error set means that the item does not exist, which is an answer and not a
    // failure.
    if (!found) return std::optional<base::Secret>{};
    base::Secret value{std::string(found)};
    secret_password_free(found);  // wipes the service's copy
    return std::optional<base::Secret>(std::move(value));
  }

  std::expected<void, StoreError> set_password(std::string_view service, std::string_view name,
                                               std::string_view value) override {
    const std::string s(service), n(name), label = "orvel " + n;
    // The C call needs a NUL at the end: a copy that wipes itself.
    const base::Secret copy{std::string(value)};
    GError* error = nullptr;
    const gboolean ok = secret_password_store_sync(
        credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
        copy.view().data(),  // NOLINT(bugprone-suspicious-stringview-data-usage)
        nullptr, &error, "service", s.c_str(), "account", n.c_str(), nullptr);
    if (error || !ok) return std::unexpected(service_error(error, "store"));
    return {};
  }

  std::expected<void, StoreError> delete_password(std::string_view service,
                                                  std::string_view name) override {
    const std::string s(service), n(name);
    GError* error = nullptr;
    // Whether anything was removed is not looked at, so deleting a missing item succeeds, as it
    // does in the file backend.
    secret_password_clear_sync(credential_schema(), nullptr, &error, "service", s.c_str(),
                               "account", n.c_str(), nullptr);
    if (error) return std::unexpected(service_error(error, "clear"));
    return {};
  }
};

}  // namespace

std::filesystem::path FileCredentialStore::item_path(std::string_view service,
                                                     std::string_view name) const {
  // The fixed prefix matters because dots are not escaped: the result can never be "." or "..".
  // Service "mcp" and name "a/b" give "item.mcp.a%2Fb".
  std::string file = "item.";
  append_escaped(file, service);
  file += '.';
  append_escaped(file, name);
  return dir_ / file;
}

std::expected<std::optional<base::Secret>, StoreError> FileCredentialStore::get_password(
    std::string_view service, std::string_view name) {
  ORVEL_TRY(auto text, read_secret_file(item_path(service, name)));
  if (!text) return std::optional<base::Secret>{};
  return std::optional<base::Secret>(base::Secret(std::string(text->view())));
}

std::expected<void, StoreError> FileCredentialStore::set_password(std::string_view service,
                                                                  std::string_view name,
                                                                  std::string_view value) {
  // Readers see either the former value or the new one, since the file is replaced by a rename.
  return write_atomic(item_path(service, name), value);
}

std::expected<void, StoreError> FileCredentialStore::delete_password(std::string_view service,
                                                                     std::string_view name) {
  return remove_durable(item_path(service, name));
}

std::shared_ptr<CredentialStore> connect_secret_service() {
  // Without a session bus the library would try to start one; there is nothing to ask.
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return nullptr;
  // Opening a session here proves that the service answers before the backend is chosen. The
  // reference is released below, as the password calls are not given a service object and obtain
  // it themselves.
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(
      static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION), nullptr, &error);
  if (error) g_error_free(error);
  if (service == nullptr) return nullptr;
  g_object_unref(service);
  return std::make_shared<SecretServiceCredentials>();
}

std::shared_ptr<CredentialStore> open_credential_store(const std::filesystem::path& fallback_dir) {
  if (auto service = connect_secret_service()) return service;
  return std::make_shared<FileCredentialStore>(fallback_dir);
}

}  // namespace orvel::store
