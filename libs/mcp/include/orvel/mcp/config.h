// Where the server listens and how outside clients start the bridge, and the two helpers
// that register the bridge with an outside client: the snippet the user pastes and the
// edit of the client's own configuration file (merged in, previous file kept as a backup,
// replaced by a rename).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/mcp/error.h"
#include "orvel/mcp/records.h"

namespace orvel::mcp {

// The name under which outside clients list this application, and the bridge's start.
struct Launch {
  std::string command;  // the bridge path
  std::string bundle;   // the bundle identifier, handed to the bridge
  std::string name;     // "orvel", or "orvel-dev" for a development build
  // The data folder, handed to the bridge as ORVEL_DATA_DIR when it is not the one the
  // bridge finds by itself from the home folder: without it a client would reach (or
  // start) another orvel, in the default folder.
  std::optional<std::string> data_dir;

  // "--bundle" and the bundle identifier; the token travels only in ORVEL_MCP_TOKEN.
  std::vector<std::string> args() const;
};

struct McpConfig {
  std::string app_id;          // the bundle identifier; a development build's ends in ".dev"
  std::string bridge_program;  // orvel-mcp next to the running executable
  std::filesystem::path home;
  std::filesystem::path data_dir;
  std::filesystem::path socket_path;  // <data dir>/run/mcp.sock

  static McpConfig assemble(std::string_view app_id, std::filesystem::path home,
                            std::string bridge_program, const std::filesystem::path& data_dir);
  Launch launch() const;
};

// The socket of the default data folder: $XDG_DATA_HOME's default under `home`, the bundle
// identifier's folder, then run/mcp.sock.
std::filesystem::path socket_path_for(const std::filesystem::path& home, std::string_view bundle);

namespace config {

inline constexpr std::string_view kTokenPlaceholder =
    "<token shown once when the client was created>";

// The configuration file of a kind; none for custom. The desktop client's lives under
// `config_home` ($XDG_CONFIG_HOME, else ~/.config), the others under the home folder.
std::optional<std::filesystem::path> config_path(McpClientKind kind,
                                                 const std::filesystem::path& home,
                                                 const std::filesystem::path& config_home);
// $XDG_CONFIG_HOME when set to an absolute path, else home/.config.
std::filesystem::path config_home(const std::filesystem::path& home);

std::string toml_quote(std::string_view text);
std::string shell_quote(std::string_view text);

// The text the user pastes; without a token the placeholder stands in its place.
McpConfigSnippet snippet(McpClientKind kind, const Launch& launch,
                         const std::optional<std::string>& token);

// The previous JSON document with the bridge's entry set under "mcpServers".
[[nodiscard]] Result<std::string> merge_json(std::string_view previous, McpClientKind kind,
                                             const Launch& launch, std::string_view token);
// The previous TOML text without the application's own table, then a fresh one.
[[nodiscard]] Result<std::string> rewrite_toml(std::string_view previous, const Launch& launch,
                                               std::string_view token);

// Edits the kind's configuration file; the path written (links resolved).
[[nodiscard]] Result<std::filesystem::path> write_config(McpClientKind kind,
                                                         const std::filesystem::path& home,
                                                         const Launch& launch,
                                                         std::string_view token);

}  // namespace config
}  // namespace orvel::mcp
