// A private X server and session bus for the desktop tests and benchmarks, so that they
// need nothing started by hand (as root it also lets WebKit run without its sandbox), and
// the operation descriptions of the operations they register.
//
//   XSession x;
//   if (!x.up()) GTEST_SKIP() << "no X server could be started";
#pragma once

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvel/kernel/op_spec.h"
#include "orvel/testing/child_process.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::desktop {

// A 1x1 PNG.
inline const std::string kTinyPng = std::string(
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\r"
    "IDATx\x9c"
    "c\xf8\xcf\xc0\xf0\x1f\0\x05\0\x01\xff\x89\x99=\x1d\0\0\0\0IEND\xae"
    "B`\x82",
    67);

// An operation of a test or benchmark, callable from windows.
inline kernel::OpSpec ui_op_spec(std::string name, kernel::OpKind kind) {
  kernel::OpSpec spec;
  spec.name = std::move(name);
  spec.owner = "WP-20";
  spec.callers = kernel::caller_bits::kUi;
  spec.kind = kind;
  spec.streaming = kind == kernel::OpKind::kStream;
  return spec;
}

// Points HOME and the XDG folders of this process (and the children it starts) into `home`,
// and lets no ORVEL_DATA_DIR of the caller's choose another data folder.
inline void use_home(const std::filesystem::path& home) {
  setenv("HOME", home.c_str(), 1);
  for (const auto& [name, sub] :
       {std::pair{"XDG_CONFIG_HOME", "config"}, std::pair{"XDG_DATA_HOME", "data"},
        std::pair{"XDG_CACHE_HOME", "cache"}, std::pair{"XDG_STATE_HOME", "state"}}) {
    setenv(name, (home / sub).c_str(), 1);
  }
  unsetenv("ORVEL_DATA_DIR");
}

// A helper server whose first line of output says where it listens or that it is ready;
// stopped with SIGTERM, so that it cleans up after itself, and reaped when it goes.
using Daemon = ::orvel::testing::ChildProcess;

inline std::unique_ptr<Daemon> start_daemon(std::string program, std::vector<std::string> args) {
  return std::make_unique<Daemon>(std::move(program), std::move(args),
                                  std::vector<Daemon::EnvChange>{},
                                  Daemon::Piped{.stop_signal = SIGTERM});
}

// A session bus that starts no service on demand: the tests start every peer they talk to,
// and services the desktop would start (the accessibility bus and its registry, settings)
// would outlive the test's X server and fail, and log, when a test takes it away.
inline constexpr const char* kBusConfig =
    "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
    "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
    "<auth>EXTERNAL</auth><policy context=\"default\">"
    "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
    "<allow own=\"*\"/></policy></busconfig>\n";

// Xvfb on a display of its own choosing and a private session bus, named in DISPLAY and
// DBUS_SESSION_BUS_ADDRESS while it lives.
class XSession {
 public:
  XSession() {
    using namespace std::chrono_literals;
    xvfb_ = start_daemon("Xvfb",
                         {"-displayfd", "1", "-screen", "0", "1400x1000x24", "-nolisten", "tcp"});
    const auto number = xvfb_->read_line(10s);
    if (!number || number->empty()) return;
    setenv("DISPLAY", (":" + *number).c_str(), 1);
    std::optional<std::string> address;
    {
      // The daemon has read its configuration once it prints its address.
      const ::orvel::testing::TempDir config;
      const auto file = config.path() / "session.conf";
      std::ofstream(file) << kBusConfig;
      bus_ = start_daemon("dbus-daemon",
                          {"--config-file=" + file.string(), "--nofork", "--print-address=1"});
      address = bus_->read_line(10s);
    }
    if (address && !address->empty()) setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
    // That bus has no accessibility bus to hand out; the tests do not read the accessibility
    // tree, and GTK asked for it would warn on every start.
    setenv("GTK_A11Y", "none", 0);
    // The web process sandbox needs user namespaces, which a root container lacks.
    if (geteuid() == 0) setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    // Xvfb has no GPU: GTK's default GL renderer draws every frame through software GL.
    // Cairo draws the same widgets for less (the shell tests: 18 CPU-s with GL, 13 with
    // cairo); a renderer chosen in the environment is kept.
    setenv("GSK_RENDERER", "cairo", 0);
    // The web process's compositor, too, draws through software GL here and at times keeps
    // redrawing an unchanged page on every core (the native tests: ~47 CPU-s in such a run,
    // ~8 without compositing, for the same 15 s); the tests read the page, not its frames.
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
    up_ = true;
  }
  ~XSession() {
    bus_.reset();
    xvfb_.reset();
  }
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;
  bool up() const { return up_; }

 private:
  std::unique_ptr<Daemon> xvfb_;
  std::unique_ptr<Daemon> bus_;
  bool up_ = false;
};

}  // namespace orvel::desktop
