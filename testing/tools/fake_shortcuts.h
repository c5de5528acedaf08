// The fake desktop's org.freedesktop.portal.GlobalShortcuts (CreateSession, BindShortcuts,
// ListShortcuts, the sessions' Close, Activated and Deactivated), answering through
// Request.Response as a portal does. Tests steer it through org.orvel.FakeShortcuts at
// /org/orvel/FakeShortcuts: SetMode(s) with "bind" (every shortcut is bound), "conflict"
// (a shortcut is never bound: another application owns it) or "absent" (the interface
// answers UnknownMethod, as on a desktop whose portal lacks it); Press(s id) sends Activated
// then Deactivated to every open session that bound `id`; Records() -> s (a JSON array of
// the calls), Clear().
#pragma once

#include <gio/gio.h>

namespace orvel::testing::fake_shortcuts {

// Serves both objects on `session`; with `offered` false the portal interface is left out
// entirely (SetMode can still change that).
void install(GDBusConnection* session, bool offered);

}  // namespace orvel::testing::fake_shortcuts
