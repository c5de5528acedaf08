// The names of this process's threads as the system shows them, for tests of named threads.
#pragma once

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace orvel::testing {

inline std::multiset<std::string> thread_names() {
  std::multiset<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  return names;
}

}  // namespace orvel::testing
