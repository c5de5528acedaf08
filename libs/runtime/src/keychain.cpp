/*
 * Keeps named secrets either in the desktop's Secret Service through libsecret or, where that is
 * not to be had, as one file per item in a folder. open_default makes the choice and hands out
 * either one as a CredentialStore. In both stores a missing item reads as an empty optional, not
 * an error. Failures go through logged, which writes the detail to the log and gives the caller
 * one general error.
 */
#include "orvel/runtime/keychain.h"

#include <string>

#include "log_targets.h"
#include "orvel/base/ascii.h"
#include "orvel/base/log.h"
#include "orvel/store/key.h"
#include "orvel/store/key_store.h"

#ifdef ORVEL_HAVE_LIBSECRET
#include <libsecret/secret.h>
#endif

namespace orvel::runtime::keychain {
namespace {

// '%' is not among the plain bytes, so it gets escaped as well; otherwise a text that already
// contained "%3A" would look the same as an escaped ':'.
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
    // char may be signed, and a negative value would give an index outside kHex. As an example,
    // ':' is 0x3A, so the digits are 3 and A and the output is "%3A".
    const auto b = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
}

ApiError logged(std::string_view what, const std::string& detail) {
  log::warn(log_target::kKeychain, "credential item operation failed",
            {{"op", what}, {"detail", detail}});
  return unavailable();
}

}  // namespace

ApiError unavailable() {
  return ApiError(kernel::ErrorCode::kInternal, "secret store unavailable");
}

// Service "mail" and name "mcp:a/b" give item.mail.mcp%3Aa%2Fb. Dots pass unescaped, but the fixed
// "item." in front keeps a name made of dots from becoming "." or "..".
std::filesystem::path FileCredentialStore::item_path(std::string_view service,
                                                     std::string_view name) const {
  std::string file = "item.";
  append_escaped(file, service);
  file += '.';
  append_escaped(file, name);
  return dir_ / file;
}

std::expected<std::optional<Secret>, ApiError> FileCredentialStore::get_password(
    std::string_view service, std::string_view name) {
  auto text = store::read_secret_file(item_path(service, name));
  if (!text) return std::unexpected(logged("get", text.error().display()));
  const auto& stored = *text;
  // An absent item is a valid answer and is not logged; only a failed read is.
  if (!stored) return std::optional<Secret>{};
  return std::optional<Secret>(Secret(std::string(stored->view())));
}

std::expected<void, ApiError> FileCredentialStore::set_password(std::string_view service,
                                                                std::string_view name,
                                                                std::string_view value) {
  if (auto written = store::write_atomic(item_path(service, name), value); !written) {
    return std::unexpected(logged("set", written.error().display()));
  }
  return {};
}

std::expected<void, ApiError> FileCredentialStore::delete_password(std::string_view service,
                                                                   std::string_view name) {
  if (auto removed = store::remove_durable(item_path(service, name)); !removed) {
    return std::unexpected(logged("delete", removed.error().display()));
  }
  return {};
}

#ifdef ORVEL_HAVE_LIBSECRET

namespace {

// The attribute names must match the "service" and "account" passed in the calls below, and the
// entry with a null name ends the list. Items are found by schema name and attributes, so changing
// either would leave stored items unfound. The schema is static, so the pointer stays valid after
// the return.
const SecretSchema* credential_schema() {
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

// Takes over the error and frees it once the message is copied. Null is accepted because
// set_password also comes here when the call returns false without setting an error.
ApiError take(GError* error, std::string_view what) {
  std::string detail = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return logged(what, detail);
}

class SecretServiceCredentials final : public CredentialStore {
 public:
  std::expected<std::optional<Secret>, ApiError> get_password(std::string_view service,
                                                              std::string_view name) override {
    // A string_view need not end in a NUL, which the C calls rely on, so both names are copied.
    // The null at the end of each call closes the attribute list.
    const std::string s(service), n(name);
    GError* error = nullptr;
    gchar* found = secret_password_lookup_sync(credential_schema(), nullptr, &error, "service",
                                               s.c_str(), "account", n.c_str(), nullptr);
    // A null result means either failure or no such item, so the error has to be looked at first.
    if (error) return std::unexpected(take(error, "get"));
    if (!found) return std::optional<Secret>{};
    Secret value{std::string(found)};
    // Must come after the copy into value; this call also wipes the memory before freeing it.
    secret_password_free(found);
    return std::optional<Secret>(std::move(value));
  }

  std::expected<void, ApiError> set_password(std::string_view service, std::string_view name,
                                             std::string_view value) override {
    const std::string s(service), n(name), label = "orvel " + n;
    Secret copy{std::string(value)};
    GError* error = nullptr;
    // The view is of the copy's own std::string, so it ends in a NUL as the C call needs.
    const gboolean ok = secret_password_store_sync(
        credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
        copy.view().data(),  // NOLINT(bugprone-suspicious-stringview-data-usage)
        nullptr, &error, "service", s.c_str(), "account", n.c_str(), nullptr);
    if (error || !ok) return std::unexpected(take(error, "set"));
    return {};
  }

  std::expected<void, ApiError> delete_password(std::string_view service,
                                                std::string_view name) override {
    const std::string s(service), n(name);
    GError* error = nullptr;
    // The return value only says whether something was removed. It is left unread, so deleting an
    // item that does not exist succeeds.
    secret_password_clear_sync(credential_schema(), nullptr, &error, "service", s.c_str(),
                               "account", n.c_str(), nullptr);
    if (error) return std::unexpected(take(error, "delete"));
    return {};
  }
};

}  // namespace

std::shared_ptr<CredentialStore> connect_secret_service() {
  // The database key store decides whether a Secret Service answers; credentials follow it.
  if (!store::SecretServiceKeyStore::connect()) return nullptr;
  return std::make_shared<SecretServiceCredentials>();
}

#else

// In a build without libsecret, null sends open_default to the file store.
std::shared_ptr<CredentialStore> connect_secret_service() { return nullptr; }

#endif

// The choice is made once, here: a Secret Service that fails later returns errors and does not
// switch to the files, and items are not carried from one store to the other.
std::shared_ptr<CredentialStore> open_default(const std::filesystem::path& fallback_dir) {
  if (auto service = connect_secret_service()) return service;
  return std::make_shared<FileCredentialStore>(fallback_dir);
}

}  // namespace orvel::runtime::keychain
