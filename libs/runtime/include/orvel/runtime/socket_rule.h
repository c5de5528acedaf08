// Where the application's data folder and its MCP socket live. Header-only and free of the
// rest of the application: the `orvel-mcp` bridge computes the same path from the same
// environment without linking anything of the runtime.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::runtime {

// An XDG base directory: the variable when it holds an absolute path (a relative value is
// ignored, as the XDG rule says), else the default under the home folder.
inline std::filesystem::path xdg_dir(const std::optional<std::string>& value,
                                     const std::filesystem::path& home, std::string_view fallback) {
  if (value && !value->empty() && value->front() == '/') return std::filesystem::path(*value);
  return home / std::filesystem::path(fallback);
}

// ORVEL_DATA_DIR when set, else the XDG data folder and the bundle identifier.
inline std::filesystem::path data_dir_for(const std::optional<std::string>& data_dir,
                                          const std::optional<std::string>& data_home,
                                          const std::filesystem::path& home,
                                          std::string_view bundle) {
  if (data_dir && !data_dir->empty()) return std::filesystem::path(*data_dir);
  return xdg_dir(data_home, home, ".local/share") / std::filesystem::path(std::string(bundle));
}

inline std::filesystem::path mcp_socket_in(const std::filesystem::path& data_dir) {
  return data_dir / "run" / "mcp.sock";
}

}  // namespace orvel::runtime
