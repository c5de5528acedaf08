// A private X server and session bus for the desktop tests and benchmarks, so that they
// need nothing started by hand (as root it also lets WebKit run without its sandbox), and
// the operation descriptions of the operations they register.
//
//   XSession x;
//   if (!x.up()) GTEST_SKIP() << "no X server could be started";
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orvel/kernel/op_spec.h"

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

// A child started with fork and exec, stopped and reaped when it goes.
class Daemon {
 public:
  Daemon(std::vector<std::string> args, int out_fd) {
    pid_ = fork();
    if (pid_ == 0) {
      const int quiet = open("/dev/null", O_WRONLY);
      dup2(out_fd >= 0 ? out_fd : quiet, 1);
      dup2(quiet, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Daemon() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

 private:
  pid_t pid_ = -1;
};

// Reads one line a child writes to the pipe's other end.
inline std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto end = std::chrono::steady_clock::now() + limit;
  fcntl(fd, F_SETFL, O_NONBLOCK);
  while (std::chrono::steady_clock::now() < end) {
    char c = 0;
    const ssize_t got = read(fd, &c, 1);
    if (got == 1) {
      if (c == '\n') return line;
      line += c;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return line;
}

// Xvfb on a display of its own choosing and a private session bus, named in DISPLAY and
// DBUS_SESSION_BUS_ADDRESS while it lives.
class XSession {
 public:
  XSession() {
    int pipe_x[2];
    if (pipe(pipe_x) != 0) return;
    xvfb_ = std::make_unique<Daemon>(
        std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(pipe_x[1]), "-screen", "0",
                                 "1400x1000x24", "-nolisten", "tcp"},
        -1);
    close(pipe_x[1]);
    const std::string number = read_line(pipe_x[0], std::chrono::seconds(10));
    close(pipe_x[0]);
    if (number.empty()) return;
    setenv("DISPLAY", (":" + number).c_str(), 1);
    int pipe_bus[2];
    if (pipe(pipe_bus) != 0) return;
    bus_ = std::make_unique<Daemon>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"},
        pipe_bus[1]);
    close(pipe_bus[1]);
    const std::string address = read_line(pipe_bus[0], std::chrono::seconds(10));
    close(pipe_bus[0]);
    if (!address.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    // The web process sandbox needs user namespaces, which a root container lacks.
    if (geteuid() == 0) setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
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
