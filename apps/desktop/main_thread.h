// Hands work to the main thread, where every GTK, GDK and WebKit call of the shell runs.
//
//   post_main([view] { webkit_web_view_reload(view); });
#pragma once

#include <functional>

namespace orvel::desktop {

// Runs `work` on the main thread's next turn of its loop.
void post_main(std::function<void()> work);

// Records the calling thread as the main thread (the shell does, as it is made).
void mark_main_thread();
// Whether the caller is the main thread: work for it then runs at once, never posted.
bool on_main_thread();

}  // namespace orvel::desktop
