// The end of the X connection under a running shell (the X server stopped, as when Ctrl-C
// at a terminal reaches `xvfb-run` and its server together): instead of the toolkit's own
// immediate exit, the shell's shutdown runs. Nothing happens on other displays.
//
//   display_loss::install([] { shutdown(); std::_Exit(0); });   // after gtk_init
#pragma once

namespace orvel::desktop::display_loss {

// `ending` runs on the thread that found the connection gone and must not return; called
// once, after the display is open. A second install replaces the first's `ending`.
void install(void (*ending)());

}  // namespace orvel::desktop::display_loss
