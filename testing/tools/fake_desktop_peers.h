// The fake desktop's notification server and status-notifier watcher (see fake_desktop.cpp).
//
// Notifications: org.freedesktop.Notifications at /org/freedesktop/Notifications records
// every Notify ({"call":"Notify", "app", "replaces", "summary", "body", "actions", "urgency",
// "sound", "timeout", "id", "sender", "receivedNs" (CLOCK_MONOTONIC)}) and CloseNotification.
// Steered through org.orvel.FakeDesktop.Notifications at /org/orvel/FakeDesktop:
// SetCapabilities(as), SetPresent(b) (owns or gives up the server's name), and
// Signal(s what, u id, s key, b foreign): what "action" sends ActionInvoked(id, key), "closed"
// NotificationClosed(id, 2); foreign sends it from a second connection that does not own the
// name, both to everyone and straight to the last caller of Notify.
//
// Tray: org.kde.StatusNotifierWatcher at /StatusNotifierWatcher records each
// RegisterStatusNotifierItem and the item's going (its name lost:
// "StatusNotifierItemUnregistered"). Steered through org.orvel.FakeDesktop.Tray at
// /org/orvel/FakeDesktop: Read() -> s, the JSON of the last registered item ({"service",
// "labels", "properties", "layout"}: the XAyatanaNewLabel labels it sent since it
// registered, its properties and its menu as GetLayout gives it), Event(i id, s event)
// calls the menu's Event, Activate() the item's Activate(0, 0).
#pragma once

#include <gio/gio.h>

#include <functional>

#include <nlohmann/json.hpp>

namespace orvel::fake_desktop {

using Recorder = std::function<void(nlohmann::json)>;

// `owned` runs once, when the name is first owned.
void install_notifications(GDBusConnection* session, Recorder record, std::function<void()> owned);
void install_tray_watcher(GDBusConnection* session, Recorder record, std::function<void()> owned);

}  // namespace orvel::fake_desktop
