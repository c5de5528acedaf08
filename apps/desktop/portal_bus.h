// What every caller of a desktop portal over the session bus needs: who owns a bus name
// (so that only the portal itself is believed), and a fresh request token with the object
// path the portal will answer it on.
//
//   const std::string portal = portal_bus::name_owner(bus, "org.freedesktop.portal.Desktop");
//   const std::string token = portal_bus::new_token();
//   const std::string path = portal_bus::request_path(bus, token);
#pragma once

#include <string>

typedef struct _GDBusConnection GDBusConnection;

namespace orvel::desktop::portal_bus {

// The unique name that owns `name` on the bus; empty when nobody does.
[[nodiscard]] std::string name_owner(GDBusConnection* bus, const char* name);
// A token no other request of this process has used.
[[nodiscard]] std::string new_token();
// The request object path a portal derives from this caller's unique name and the token
// (":1.42" -> ".../request/1_42/<token>").
[[nodiscard]] std::string request_path(GDBusConnection* bus, const std::string& token);

}  // namespace orvel::desktop::portal_bus
