// A home folder for the orvel program apart from this process's own: the program runs with
// its HOME and XDG folders under it, no data folder or profile of its own, against the Google
// server the test names, with a client file of the fake's one client.
//
//   const AppHome home;
//   auto app = home.run({"--connect"}, google.base_url(), home.client_file(), "app.log",
//                       {{"ORVEL_GOOGLE_PACE", "fake"}});
#pragma once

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
    return {ORVEL_APP_BINARY, std::move(args), std::move(env), dir_.path() / log};
  }

 private:
  ::orvel::testing::TempDir dir_;
};

}  // namespace orvel::desktop
