#include "main_thread.h"

#include <glib.h>

#include <atomic>
#include <thread>

namespace orvel::desktop {
namespace {
std::atomic<std::thread::id> g_main_thread{};
}  // namespace

void mark_main_thread() { g_main_thread.store(std::this_thread::get_id()); }

bool on_main_thread() {
  return g_main_thread.load() == std::this_thread::get_id() ||
         g_main_context_is_owner(g_main_context_default());
}

void post_main(std::function<void()> work) {
  auto* boxed = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace orvel::desktop
