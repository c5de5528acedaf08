// The recovery offer after a failed start: when the database was written by a newer build
// (or is older than this build opens), a warning dialog in the user's language offers to
// restore the pre-migration copy (then the program starts again on it) or to quit. The
// texts and the restore are the runtime's.
//
//   if (!recovery::offer(app, error, language::prefers_russian(), {})) keep_running();
#pragma once

#include <functional>

typedef struct _GtkApplication GtkApplication;

namespace orvel::runtime {
struct StartError;
}

namespace orvel::desktop::recovery {

// What the answers do; empty members take the real ones (exit the process; execute the
// program again with its arguments).
struct Actions {
  std::function<void(int)> exit;
  std::function<void()> relaunch;
};

// True when the dialog was shown; it does not wait for the answer.
bool offer(GtkApplication* app, const runtime::StartError& error, bool russian,
           const Actions& actions);

}  // namespace orvel::desktop::recovery
