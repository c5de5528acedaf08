#include "display_loss.h"

#include <X11/Xlib.h>

#include <atomic>
#include <cstdlib>

namespace orvel::desktop::display_loss {
namespace {

std::atomic<void (*)()> g_ending{nullptr};

int on_io_error(Display*) {
  if (auto* ending = g_ending.exchange(nullptr)) ending();
  // A second loss while the first is being handled, or none installed: end as Xlib would.
  std::_Exit(1);
}

}  // namespace

void install(void (*ending)()) {
  g_ending.store(ending);
  XSetIOErrorHandler(on_io_error);
}

}  // namespace orvel::desktop::display_loss
