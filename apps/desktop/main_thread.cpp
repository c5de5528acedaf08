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
  auto run = [](gpointer data) -> gboolean {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
  };
  auto drop = [](gpointer data) { delete static_cast<std::function<void()>*>(data); };
  if (on_main_thread()) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run, boxed, drop);
    return;
  }
  // Always queued: invoking from another thread would run the work right there whenever the
  // main thread happens not to hold its loop's context (between iterations).
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run, boxed, drop);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace orvel::desktop
