#include "orvel/mcp/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include <nlohmann/json.hpp>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/contract/codec.h"

namespace orvel::mcp {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTokenVariable = "ORVEL_MCP_TOKEN";
constexpr std::string_view kDataDirVariable = "ORVEL_DATA_DIR";
constexpr std::string_view kDevSuffix = ".dev";

ApiError cannot_write() { return fail(ErrorCode::kInternal, "cannot write the client config"); }

// The per-platform places of the outside clients' files: (kind, base, relative path).
enum class Base : std::uint8_t { kHome, kConfigHome };
struct ConfigFile {
  McpClientKind kind;
  Base base;
  std::string_view relative;
};
constexpr std::array<ConfigFile, 3> kConfigFiles = {{
    {McpClientKind::kClaudeDesktop, Base::kConfigHome, "Claude/claude_desktop_config.json"},
    {McpClientKind::kClaudeCode, Base::kHome, ".claude.json"},
    {McpClientKind::kCodex, Base::kHome, ".codex/config.toml"},
}};

nlohmann::json entry_json(const Launch& launch, std::string_view token, bool stdio_type) {
  nlohmann::json entry = {{"args", launch.args()},
                          {"command", launch.command},
                          {"env", {{std::string(kTokenVariable), std::string(token)}}}};
  if (launch.data_dir) entry["env"][std::string(kDataDirVariable)] = *launch.data_dir;
  if (stdio_type) entry["type"] = "stdio";
  return entry;
}

std::string toml_table(const Launch& launch, std::string_view token) {
  const auto args = launch.args();
  std::string out = "[mcp_servers." + config::toml_quote(launch.name) + "]\n";
  out += "command = " + config::toml_quote(launch.command) + "\n";
  out += "args = [" + config::toml_quote(args[0]) + ", " + config::toml_quote(args[1]) + "]\n";
  out += "env = { " + std::string(kTokenVariable) + " = " + config::toml_quote(token);
  if (launch.data_dir) {
    out += ", " + std::string(kDataDirVariable) + " = " + config::toml_quote(*launch.data_dir);
  }
  out += " }\n";
  return out;
}

// ---- the TOML line rewriter -------------------------------------------------------------

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// One part of a dotted key at `i`: a basic string (a backslash takes the next character as
// it is), a literal string, or a bare key.
std::optional<std::string> key_part(std::string_view s, std::size_t& i) {
  std::string out;
  if (i >= s.size()) return std::nullopt;
  if (s[i] == '"') {
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') {
        if (++i >= s.size()) return std::nullopt;
        out += s[i];
      } else if (s[i] == '"') {
        ++i;
        return out;
      } else {
        out += s[i];
      }
    }
    return std::nullopt;
  }
  if (s[i] == '\'') {
    const auto end = s.find('\'', i + 1);
    if (end == std::string_view::npos) return std::nullopt;
    out = std::string(s.substr(i + 1, end - i - 1));
    i = end + 1;
    return out;
  }
  while (i < s.size() && (base::ascii_is_alnum(s[i]) || s[i] == '-' || s[i] == '_')) out += s[i++];
  if (out.empty()) return std::nullopt;
  return out;
}

// The key parts of a table or array-of-tables header line (already trimmed), or none.
std::optional<std::vector<std::string>> header_keys(std::string_view s) {
  const bool array = s.starts_with("[[");
  std::size_t i = array ? 2 : 1;
  std::vector<std::string> parts;
  for (;;) {
    while (i < s.size() && is_blank(s[i])) ++i;
    auto part = key_part(s, i);
    if (!part) return std::nullopt;
    parts.push_back(std::move(*part));
    while (i < s.size() && is_blank(s[i])) ++i;
    if (i < s.size() && s[i] == '.') {
      ++i;
      continue;
    }
    break;
  }
  const std::string_view close = array ? "]]" : "]";
  if (s.substr(i, close.size()) != close) return std::nullopt;
  i += close.size();
  while (i < s.size() && is_blank(s[i])) ++i;
  if (i < s.size() && s[i] != '#') return std::nullopt;
  return parts;
}

// What the rewriter carries from one line to the next.
struct TomlScan {
  char open = 0;  // the quote of an open multi-line string
  int depth = 0;  // brackets and braces

  void line(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
      if (open != 0) {
        const std::string closing(3, open);
        bool closed = false;
        while (i < s.size()) {
          if (open == '"' && s[i] == '\\') {
            i += 2;
            continue;
          }
          if (s.substr(i, 3) == closing) {
            i += 3;
            closed = true;
            break;
          }
          ++i;
        }
        if (!closed) return;
        open = 0;
        continue;
      }
      const char c = s[i];
      if (c == '"' || c == '\'') {
        if (s.substr(i, 3) == std::string(3, c)) {
          open = c;
          i += 3;
          continue;
        }
        for (++i; i < s.size(); ++i) {
          if (c == '"' && s[i] == '\\') {
            ++i;
            continue;
          }
          if (s[i] == c) break;
        }
        ++i;
        continue;
      }
      if (c == '#') return;
      if (c == '[' || c == '{') ++depth;
      if ((c == ']' || c == '}') && depth > 0) --depth;
      ++i;
    }
  }
};

// ---- the JSON document ------------------------------------------------------------------

// Builds the previous document as a value, except that an integer past the 64-bit range
// keeps its digits (as a binary value, which no JSON text gives): read as a double it would
// be written back as another number, and the user's setting would change.
class KeepingDigits {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  explicit KeepingDigits(nlohmann::json& root) : root_(root) {}

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(number_integer_t value) { return put(value); }
  bool number_unsigned(number_unsigned_t value) { return put(value); }
  bool number_float(number_float_t value, const string_t& text) {
    if (text.find_first_of(".eE") != string_t::npos) return put(value);
    return put(nlohmann::json::binary(std::vector<std::uint8_t>(text.begin(), text.end())));
  }
  bool string(string_t& value) { return put(std::move(value)); }
  bool binary(binary_t& value) { return put(nlohmann::json::binary(std::move(value))); }
  bool start_object(std::size_t /*size*/) { return open(nlohmann::json::object()); }
  bool key(string_t& name) {
    key_ = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t /*size*/) { return open(nlohmann::json::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t /*at*/, const std::string& /*token*/,
                   const nlohmann::json::exception& /*error*/) {
    return false;
  }

 private:
  nlohmann::json* place(nlohmann::json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    nlohmann::json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    return &(parent[key_] = std::move(value));
  }
  bool put(nlohmann::json value) {
    place(std::move(value));
    return true;
  }
  bool open(nlohmann::json value) {
    open_.push_back(place(std::move(value)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  nlohmann::json& root_;
  std::vector<nlohmann::json*> open_;
  string_t key_;
};

// Two-space indentation as nlohmann writes it, keys in ascending order, kept digits as
// they were read.
void write_document(const nlohmann::json& value, std::size_t depth, std::string& out) {
  const auto indent = [&out](std::size_t level) { out.append(2 * level, ' '); };
  if (value.is_binary()) {
    out.append(value.get_binary().begin(), value.get_binary().end());
  } else if (value.is_object() && !value.empty()) {
    out += "{\n";
    bool first = true;
    for (const auto& [name, member] : value.items()) {
      if (!first) out += ",\n";
      first = false;
      indent(depth + 1);
      out += nlohmann::json(name).dump();
      out += ": ";
      write_document(member, depth + 1, out);
    }
    out += '\n';
    indent(depth);
    out += '}';
  } else if (value.is_array() && !value.empty()) {
    out += "[\n";
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ",\n";
      first = false;
      indent(depth + 1);
      write_document(element, depth + 1, out);
    }
    out += '\n';
    indent(depth);
    out += ']';
  } else {
    out += value.dump();
  }
}

// ---- files ------------------------------------------------------------------------------

// Created exclusively with mode 0600, written whole and flushed to the device.
bool write_new_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0;
  std::size_t done = 0;
  while (ok && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (ok) ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// The file's text; none (and no error) when it does not exist.
Result<std::optional<std::string>> read_existing(const fs::path& path) {
  // Opened without waiting, and only a regular file is read: a link may lead to a named
  // pipe (the open would wait for a writer) or a device that never ends.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(cannot_write());
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::unexpected(cannot_write());
  }
  std::string text;
  char buffer[8192];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok || !base::is_valid_utf8(text)) return std::unexpected(cannot_write());
  return std::optional<std::string>(std::move(text));
}

}  // namespace

std::vector<std::string> Launch::args() const { return {"--bundle", bundle}; }

McpConfig McpConfig::assemble(std::string_view app_id, fs::path home, std::string bridge_program,
                              const fs::path& data_dir) {
  return McpConfig{.app_id = std::string(app_id),
                   .bridge_program = std::move(bridge_program),
                   .home = std::move(home),
                   .data_dir = data_dir,
                   .socket_path = data_dir / "run" / "mcp.sock"};
}

Launch McpConfig::launch() const {
  const bool dev = app_id.size() >= 4 && std::string_view(app_id).ends_with(kDevSuffix);
  std::optional<std::string> carried;
  if (socket_path != socket_path_for(home, app_id)) carried = data_dir.string();
  return Launch{.command = bridge_program,
                .bundle = app_id,
                .name = dev ? "orvel-dev" : "orvel",
                .data_dir = std::move(carried)};
}

fs::path socket_path_for(const fs::path& home, std::string_view bundle) {
  return home / ".local" / "share" / std::string(bundle) / "run" / "mcp.sock";
}

namespace config {

fs::path config_home(const fs::path& home) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0' && fs::path(xdg).is_absolute()) return fs::path(xdg);
  return home / ".config";
}

std::optional<fs::path> config_path(McpClientKind kind, const fs::path& home,
                                    const fs::path& config_home) {
  for (const auto& file : kConfigFiles) {
    if (file.kind != kind) continue;
    return (file.base == Base::kHome ? home : config_home) / file.relative;
  }
  return std::nullopt;
}

std::string toml_quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (u < 32) {
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string shell_quote(std::string_view text) {
  constexpr std::string_view kPlain = "-_./=@:";
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return base::ascii_is_alnum(c) || kPlain.find(c) != std::string_view::npos;
  });
  if (plain) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

McpConfigSnippet snippet(McpClientKind kind, const Launch& launch,
                         const std::optional<std::string>& token) {
  const std::string_view shown = token ? std::string_view(*token) : kTokenPlaceholder;
  McpConfigSnippet out{.kind = kind, .format = SnippetFormat::kJson, .text = {}};
  switch (kind) {
    case McpClientKind::kClaudeCode: {
      out.format = SnippetFormat::kCli;
      out.text = "claude mcp add --scope user --transport stdio " + shell_quote(launch.name) +
                 " --env " + shell_quote(std::string(kTokenVariable) + "=" + std::string(shown));
      if (launch.data_dir) {
        out.text += " --env " + shell_quote(std::string(kDataDirVariable) + "=" + *launch.data_dir);
      }
      out.text += " -- " + shell_quote(launch.command);
      for (const auto& arg : launch.args()) out.text += " " + shell_quote(arg);
      break;
    }
    case McpClientKind::kCodex:
      out.format = SnippetFormat::kToml;
      out.text = toml_table(launch, shown);
      break;
    case McpClientKind::kClaudeDesktop:
    case McpClientKind::kCustom: {
      const nlohmann::json doc = {
          {"mcpServers", {{launch.name, entry_json(launch, shown, false)}}}};
      out.text = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
      break;
    }
  }
  return out;
}

Result<std::string> merge_json(std::string_view previous, McpClientKind kind, const Launch& launch,
                               std::string_view token) {
  nlohmann::json doc = nlohmann::json::object();
  if (!base::trim_unicode_space(previous).empty()) {
    // A key given twice is refused: the rewrite would keep one value and lose the other.
    auto read = contract::from_outside_text<contract::AnyValue>(previous);
    KeepingDigits keeping(doc);
    if (!read || !nlohmann::json::sax_parse(previous, &keeping)) {
      return std::unexpected(
          fail(ErrorCode::kValidationFailed, "existing client config is not valid JSON"));
    }
    if (!doc.is_object()) {
      return std::unexpected(
          fail(ErrorCode::kValidationFailed, "existing client config is not a JSON object"));
    }
  }
  if (!doc.contains("mcpServers")) doc["mcpServers"] = nlohmann::json::object();
  auto& servers = doc["mcpServers"];
  if (!servers.is_object()) {
    return std::unexpected(
        fail(ErrorCode::kValidationFailed, "mcpServers in the client config is not an object"));
  }
  servers[launch.name] = entry_json(launch, token, kind == McpClientKind::kClaudeCode);
  try {
    std::string out;
    write_document(doc, 0, out);
    return out + "\n";
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(fail(ErrorCode::kInternal, "encoding failed"));
  }
}

Result<std::string> rewrite_toml(std::string_view previous, const Launch& launch,
                                 std::string_view token) {
  std::string kept;
  TomlScan scan;
  bool dropping = false;
  std::size_t start = 0;
  while (start < previous.size()) {
    auto end = previous.find('\n', start);
    if (end == std::string_view::npos) end = previous.size();
    std::string_view line = previous.substr(start, end - start);
    start = end + 1;
    // Every carriage return before the line end goes, not only that of a CRLF: a lone one is
    // no TOML, and one left at a line's end would go at the next rewrite, which then differs.
    while (line.ends_with('\r')) line.remove_suffix(1);
    if (scan.open == 0 && scan.depth == 0) {
      const std::string_view trimmed = base::trim_unicode_space(line);
      if (trimmed.starts_with('[')) {
        if (auto keys = header_keys(trimmed)) {
          dropping = keys->size() >= 2 && (*keys)[0] == "mcp_servers" && (*keys)[1] == launch.name;
          if (!dropping) {
            kept += line;
            kept += '\n';
          }
          continue;
        }
      }
    }
    scan.line(line);
    if (!dropping) {
      kept += line;
      kept += '\n';
    }
  }
  if (scan.open != 0 || scan.depth != 0) {
    return std::unexpected(
        fail(ErrorCode::kValidationFailed,
             "the existing Codex config could not be read as TOML; it was not changed"));
  }
  std::string out(base::trim_unicode_space_end(kept));
  if (!out.empty()) out += "\n\n";
  out += toml_table(launch, token);
  return out;
}

Result<fs::path> write_config(McpClientKind kind, const fs::path& home, const Launch& launch,
                              std::string_view token) {
  auto chosen = config_path(kind, home, config_home(home));
  if (!chosen) {
    return std::unexpected(
        fail(ErrorCode::kUnsupported, "custom clients have no known config file"));
  }
  fs::path path = *chosen;
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (!ec && fs::is_symlink(status)) {
    path = fs::canonical(path, ec);
    if (ec) return std::unexpected(cannot_write());
  } else if (!ec && fs::exists(status) && !fs::is_regular_file(status)) {
    return std::unexpected(
        fail(ErrorCode::kValidationFailed, "the client config path is not a regular file"));
  }
  ORVEL_TRY(auto previous, read_existing(path));
  const std::string_view before = previous ? std::string_view(*previous) : std::string_view();
  ORVEL_TRY(auto content, kind == McpClientKind::kCodex ? rewrite_toml(before, launch, token)
                                                        : merge_json(before, kind, launch, token));

  const fs::path dir = path.parent_path();
  if (dir.empty()) return std::unexpected(fail(ErrorCode::kInternal, "config path has no parent"));
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(cannot_write());
  const std::string name = path.filename().string();
  if (name.empty() || !base::is_valid_utf8(name)) {
    return std::unexpected(fail(ErrorCode::kInternal, "config path has no file name"));
  }
  if (previous) {
    const fs::path backup = dir / (name + ".orvel-backup");
    if (::unlink(backup.c_str()) != 0 && errno != ENOENT) return std::unexpected(cannot_write());
    if (!write_new_file(backup, *previous)) return std::unexpected(cannot_write());
  }
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const fs::path temp = dir / ("." + name + ".orvel-tmp-" + std::to_string(::getpid()) + "-" +
                               std::to_string(nanos < 0 ? 0 : nanos));
  if (!write_new_file(temp, content) || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(cannot_write());
  }
  return path;
}

}  // namespace config
}  // namespace orvel::mcp
