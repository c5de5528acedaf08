/*
 * Asks the bus daemon who owns a name, and builds the token and object path that tie a portal
 * request to this process's connection.
 */
#include "portal_bus.h"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace orvel::desktop::portal_bus {
namespace {

constexpr gint kNameOwnerTimeoutMs = 5000;
std::atomic<std::uint64_t> g_tokens{0};

}  // namespace

// The "&s" format borrows from the reply, so the owner is copied before the unref. Any failed
// call, a timeout included, gives the empty string.
std::string name_owner(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
      kNameOwnerTimeoutMs, nullptr, nullptr);
  if (!reply) return {};
  const gchar* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  std::string out = owner ? owner : "";
  g_variant_unref(reply);
  return out;
}

std::string new_token() {
  // Process 812 gets orvel812_0, then orvel812_1.
  return "orvel" + std::to_string(getpid()) + "_" + std::to_string(g_tokens.fetch_add(1));
}

std::string request_path(GDBusConnection* bus, const std::string& token) {
  std::string sender = g_dbus_connection_get_unique_name(bus);
  // A D-Bus path element holds only letters, digits and underscores.
  if (!sender.empty()) sender.erase(0, 1);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
}

}  // namespace orvel::desktop::portal_bus
