// A home folder for the orvel program apart from this process's own: the program runs with
// its HOME and XDG folders under it, no data folder or profile of its own, against the Google
// server the test names, with a client file of the fake's one client.
//
//   const AppHome home;
//   auto app = home.run({"--connect"}, google.base_url(), home.client_file(), "app.log",
//                       {{"ORVEL_GOOGLE_PACE", "fake"}});
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/testing/child_process.h"
#include "orvel/testing/fake_google.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::desktop {

class AppHome {
 public:
  using EnvChange = ::orvel::testing::ChildProcess::EnvChange;

  AppHome() { std::filesystem::create_directories(root()); }

  std::filesystem::path root() const { return dir_.path() / "home"; }

  // A client file of the fake's one client.
  std::filesystem::path client_file() const {
    const ::orvel::testing::FakeOAuth oauth;
    const std::filesystem::path file = dir_.path() / "client.json";
    std::ofstream(file) << nlohmann::json{{"installed",
                                           {{"client_id", oauth.client_id},
                                            {"client_secret", oauth.client_secret}}}}
                               .dump();
    return file;
  }

  // A file of the test's own beside the home.
  std::filesystem::path file(const std::string& name, const std::string& text) const {
    const std::filesystem::path path = dir_.path() / name;
    std::ofstream(path) << text;
    return path;
  }

  // The program in this home with the client file `client`, its output in `log` beside the
  // home; `more` adds to its environment or changes it (the Google pace is "none" unless set).
  ::orvel::testing::ChildProcess run(std::vector<std::string> args, const std::string& origin,
                                     const std::filesystem::path& client, const std::string& log,
                                     const std::vector<EnvChange>& more = {}) const {
    return {ORVEL_APP_BINARY, std::move(args), env_of(origin, client, more), dir_.path() / log};
  }

  // The same, started by `wrapper` (a program and its first arguments), which is handed the
  // program's path and `args` after its own.
  ::orvel::testing::ChildProcess run_wrapped(std::vector<std::string> wrapper,
                                             const std::vector<std::string>& args,
                                             const std::string& origin,
                                             const std::filesystem::path& client,
                                             const std::string& log,
                                             const std::vector<EnvChange>& more = {}) const {
    std::string program = wrapper.front();
    std::vector<std::string> all(wrapper.begin() + 1, wrapper.end());
    all.emplace_back(ORVEL_APP_BINARY);
    all.insert(all.end(), args.begin(), args.end());
    return {std::move(program), std::move(all), env_of(origin, client, more), dir_.path() / log};
  }

 private:
  std::vector<EnvChange> env_of(const std::string& origin, const std::filesystem::path& client,
                                const std::vector<EnvChange>& more) const {
    const std::filesystem::path home = root();
    std::vector<EnvChange> env = {{"HOME", home.string()},
                                  {"XDG_CONFIG_HOME", (home / "config").string()},
                                  {"XDG_DATA_HOME", (home / "data").string()},
                                  {"XDG_CACHE_HOME", (home / "cache").string()},
                                  {"XDG_STATE_HOME", (home / "state").string()},
                                  {"ORVEL_DATA_DIR", std::nullopt},
                                  {"ORVEL_E2E_PROFILE", std::nullopt},
                                  {"ORVEL_GOOGLE_ORIGIN", origin},
                                  {"ORVEL_GOOGLE_CLIENT_FILE", client.string()},
                                  {"ORVEL_GOOGLE_PACE", "none"}};
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }

  ::orvel::testing::TempDir dir_;
};

// The socket path a run's start lines name ("  mcp: PATH"), or empty.
inline std::string mcp_socket_of(const std::string& output) {
  const std::string tag = "\n  mcp: ";
  const auto at = output.find(tag);
  if (at == std::string::npos) return {};
  const auto from = at + tag.size();
  return output.substr(from, output.find('\n', from) - from);
}

// The line a server on the socket answers a hello with (a token it does not know), or empty
// when nothing answers there.
inline std::string mcp_hello_answer(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  std::string line;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const std::string hello = "{\"orvelHello\":1,\"token\":\"ovl_unknown\"}\n";
    if (::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(hello.size())) {
      char c = 0;
      while (::recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
    }
  }
  ::close(fd);
  return line;
}

// The program headless in a home of its own, without a session bus.
class HeadlessHome : public AppHome {
 public:
  ::orvel::testing::ChildProcess run(std::vector<std::string> args, const std::string& origin,
                                     const std::filesystem::path& client, const std::string& log,
                                     const std::string& pace = "none",
                                     const std::vector<EnvChange>& more = {}) const {
    std::vector<EnvChange> env = {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                  {"ORVEL_GOOGLE_PACE", pace}};
    env.insert(env.end(), more.begin(), more.end());
    return AppHome::run(std::move(args), origin, client, log, env);
  }
  // The store's file, once a run has made it.
  std::optional<std::filesystem::path> database() const {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root())) {
      if (entry.path().filename() == "orvel.db") return entry.path();
    }
    return std::nullopt;
  }
};

}  // namespace orvel::desktop
