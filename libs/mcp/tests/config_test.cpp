// The outside clients' configuration: snippets, and files written on a temporary home.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "orvel/mcp/config.h"
#include "orvel/testing/expected.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::orvel::testing::IsOk;

const Launch kLaunch{.command = "/opt/orvel/orvel-mcp", .bundle = "com.orvel.app", .name = "orvel"};
const std::string kToken = "ovl_" + std::string(40, 'a') + "-_Z";

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

class ConfigTest : public ::testing::Test {
 protected:
  ConfigTest() { ::unsetenv("XDG_CONFIG_HOME"); }
  fs::path home() const { return dir_.path(); }
  Result<fs::path> write(McpClientKind kind) {
    return config::write_config(kind, home(), kLaunch, kToken);
  }
  orvel::testing::TempDir dir_;
};

TEST(Launch, ServerNameFollowsTheBundle) {
  struct Case {
    const char* bundle;
    const char* name;
  } cases[] = {{"com.orvel.app.dev", "orvel-dev"},
               {"com.orvel.app", "orvel"},
               {".dev", "orvel-dev"},
               {"x.dev", "orvel-dev"},
               {"dev", "orvel"},
               {"a.devx", "orvel"}};
  for (const auto& c : cases) {
    McpConfig config{.app_id = c.bundle, .bridge_program = "b", .home = "/h", .socket_path = "/s"};
    EXPECT_EQ(config.launch().name, c.name) << c.bundle;
  }
  EXPECT_EQ(socket_path_for("/home/ann", "com.orvel.app"),
            fs::path("/home/ann/.local/share/com.orvel.app/run/mcp.sock"));
}

TEST(Snippet, EachKindsForm) {
  auto code = config::snippet(McpClientKind::kClaudeCode, kLaunch, std::nullopt);
  EXPECT_EQ(code.format, SnippetFormat::kCli);
  EXPECT_EQ(code.text,
            "claude mcp add --scope user --transport stdio orvel --env 'ORVEL_MCP_TOKEN=<token "
            "shown once when the client was created>' -- /opt/orvel/orvel-mcp --bundle "
            "com.orvel.app");
  Launch spaced = kLaunch;
  spaced.command = "/opt/my apps/it's/orvel-mcp";
  EXPECT_NE(config::snippet(McpClientKind::kClaudeCode, spaced, kToken)
                .text.find("ORVEL_MCP_TOKEN=" + kToken + " -- '/opt/my apps/it'\\''s/orvel-mcp'"),
            std::string::npos);
  auto codex = config::snippet(McpClientKind::kCodex, kLaunch, kToken);
  EXPECT_EQ(codex.format, SnippetFormat::kToml);
  EXPECT_EQ(codex.text,
            "[mcp_servers.\"orvel\"]\ncommand = \"/opt/orvel/orvel-mcp\"\n"
            "args = [\"--bundle\", \"com.orvel.app\"]\nenv = { ORVEL_MCP_TOKEN = \"" +
                kToken + "\" }\n");
  for (auto kind : {McpClientKind::kClaudeDesktop, McpClientKind::kCustom}) {
    auto desktop = config::snippet(kind, kLaunch, kToken);
    EXPECT_EQ(desktop.format, SnippetFormat::kJson);
    EXPECT_EQ(desktop.text.back(), '}');
    EXPECT_EQ(json::parse(desktop.text),
              json::parse(R"({"mcpServers":{"orvel":{"args":["--bundle","com.orvel.app"],
                 "command":"/opt/orvel/orvel-mcp","env":{"ORVEL_MCP_TOKEN":")" +
                          kToken + "\"}}}}"));
  }
}

// A data folder the bridge would not find from the home folder travels with every form, so
// that the client reaches the orvel that made the snippet rather than the default one.
TEST(Snippet, AFolderOtherThanTheDefaultTravelsInTheEnvironment) {
  struct Case {
    const char* data_dir;
    std::optional<std::string> carried;
  } cases[] = {{"/home/ann/.local/share/com.orvel.app", std::nullopt},
               {"/srv/run-home/data/com.orvel.app", "/srv/run-home/data/com.orvel.app"}};
  for (const auto& c : cases) {
    const auto config = McpConfig::assemble("com.orvel.app", "/home/ann", "/b", c.data_dir);
    EXPECT_EQ(config.launch().data_dir, c.carried) << c.data_dir;
  }
  Launch elsewhere = kLaunch;
  elsewhere.data_dir = "/srv/run home/data";
  EXPECT_THAT(config::snippet(McpClientKind::kClaudeCode, elsewhere, kToken).text,
              ::testing::HasSubstr("ORVEL_MCP_TOKEN=" + kToken +
                                   " --env 'ORVEL_DATA_DIR=/srv/run home/data' -- "));
  EXPECT_THAT(config::snippet(McpClientKind::kCodex, elsewhere, kToken).text,
              ::testing::HasSubstr("env = { ORVEL_MCP_TOKEN = \"" + kToken +
                                   "\", ORVEL_DATA_DIR = \"/srv/run home/data\" }\n"));
  const auto desktop = json::parse(config::snippet(McpClientKind::kCustom, elsewhere, kToken).text);
  EXPECT_EQ(desktop["mcpServers"]["orvel"]["env"],
            (json{{"ORVEL_MCP_TOKEN", kToken}, {"ORVEL_DATA_DIR", "/srv/run home/data"}}));
}

TEST(Quoting, TomlAndShell) {
  EXPECT_EQ(config::toml_quote("a\"b\\c\nd\x01\x7f"
                               "é"),
            "\"a\\\"b\\\\c\\nd\\u0001\x7f"
            "é\"");
  EXPECT_EQ(config::shell_quote("plain-_./=@:9"), "plain-_./=@:9");
  EXPECT_EQ(config::shell_quote(""), "''");
  EXPECT_EQ(config::shell_quote("it's"), "'it'\\''s'");
}

TEST_F(ConfigTest, DesktopFileCreatedThenMergedWithABackup) {
  const fs::path path = home() / ".config" / "Claude" / "claude_desktop_config.json";
  ASSERT_THAT(write(McpClientKind::kClaudeDesktop), ::orvel::testing::IsOkAndHolds(path));
  EXPECT_FALSE(fs::exists(path.string() + ".orvel-backup"));
  const json first = json::parse(read_file(path));
  EXPECT_EQ(first["mcpServers"]["orvel"]["command"], "/opt/orvel/orvel-mcp");
  EXPECT_FALSE(first["mcpServers"]["orvel"].contains("type"));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  const std::string previous =
      R"({"zeta":1,"mcpServers":{"other":{"command":"x"},"orvel":{"old":true}},"alpha":{"b":1,"a":2}})";
  write_file(path, previous);
  ASSERT_THAT(write(McpClientKind::kClaudeDesktop), IsOk());
  EXPECT_EQ(read_file(path.string() + ".orvel-backup"), previous);
  const std::string text = read_file(path);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_LT(text.find("\"alpha\""), text.find("\"mcpServers\""));
  EXPECT_LT(text.find("\"a\": 2"), text.find("\"b\": 1"));
  const json merged = json::parse(text);
  EXPECT_EQ(merged["mcpServers"]["other"], json({{"command", "x"}}));
  EXPECT_FALSE(merged["mcpServers"]["orvel"].contains("old"));
  EXPECT_EQ(merged["zeta"], 1);
}

TEST_F(ConfigTest, DesktopFileFollowsXdgConfigHome) {
  ::setenv("XDG_CONFIG_HOME", (home() / "xdg").c_str(), 1);
  EXPECT_THAT(
      write(McpClientKind::kClaudeDesktop),
      ::orvel::testing::IsOkAndHolds(home() / "xdg" / "Claude" / "claude_desktop_config.json"));
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST_F(ConfigTest, ClaudeCodeKeepsOtherSettingsAndRefusesBadJson) {
  const fs::path path = home() / ".claude.json";
  write_file(path, " \n\t ");
  ASSERT_THAT(write(McpClientKind::kClaudeCode), IsOk());
  EXPECT_EQ(json::parse(read_file(path))["mcpServers"]["orvel"]["type"], "stdio");

  write_file(path, R"({"theme":"dark","projects":{}})");
  ASSERT_THAT(write(McpClientKind::kClaudeCode), IsOk());
  const json kept = json::parse(read_file(path));
  EXPECT_EQ(kept["theme"], "dark");
  EXPECT_EQ(kept["mcpServers"]["orvel"]["env"]["ORVEL_MCP_TOKEN"], kToken);

  struct Case {
    std::string text;
    std::string message;
  } refused[] = {
      {"[1,2]", "existing client config is not a JSON object"},
      {"{\"a\":", "existing client config is not valid JSON"},
      // Rewriting would keep one of the two values and lose the other.
      {R"({"projects":{"x":1,"x":2}})", "existing client config is not valid JSON"},
      {R"({"mcpServers":[]})", "mcpServers in the client config is not an object"},
      // A null member is there, and not an object: it is not taken as missing.
      {R"({"mcpServers":null})", "mcpServers in the client config is not an object"},
  };
  for (const auto& c : refused) {
    write_file(path, c.text);
    auto got = write(McpClientKind::kClaudeCode);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().code, ErrorCode::kValidationFailed);
    EXPECT_EQ(got.error().message, c.message);
    EXPECT_EQ(read_file(path), c.text) << "unchanged";
  }
}

TEST_F(ConfigTest, SymbolicLinkTargetIsWrittenAndTheLinkStays) {
  const fs::path target = home() / "dotfiles" / "claude.json";
  write_file(target, "{}");
  fs::create_symlink(target, home() / ".claude.json");
  EXPECT_THAT(write(McpClientKind::kClaudeCode), ::orvel::testing::IsOkAndHolds(target));
  EXPECT_TRUE(fs::is_symlink(home() / ".claude.json"));
  EXPECT_TRUE(json::parse(read_file(target)).contains("mcpServers"));
  EXPECT_TRUE(fs::exists(home() / "dotfiles" / "claude.json.orvel-backup"));
}

TEST_F(ConfigTest, FoldersAndCustomAreRefused) {
  fs::create_directories(home() / ".claude.json");
  auto folder = write(McpClientKind::kClaudeCode);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, "the client config path is not a regular file");
  auto custom = write(McpClientKind::kCustom);
  ASSERT_FALSE(custom);
  EXPECT_EQ(custom.error().code, ErrorCode::kUnsupported);
  // A backup that cannot be deleted stops the write before the file is replaced.
  const fs::path codex = home() / ".codex" / "config.toml";
  write_file(codex, "a = 1\n");
  fs::create_directories(home() / ".codex" / "config.toml.orvel-backup" / "inside");
  auto blocked = write(McpClientKind::kCodex);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code, ErrorCode::kInternal);
  EXPECT_EQ(blocked.error().message, "cannot write the client config");
  EXPECT_EQ(read_file(codex), "a = 1\n");
}

// A link to a named pipe is not waited on: the pipe is not read (it might never be
// written) and stays as it was.
TEST_F(ConfigTest, APipeBehindALinkIsNotRead) {
  const fs::path pipe = home() / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  fs::create_symlink(pipe, home() / ".claude.json");
  auto got = write(McpClientKind::kClaudeCode);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, ErrorCode::kInternal);
  EXPECT_EQ(got.error().message, "cannot write the client config");
  EXPECT_TRUE(fs::is_fifo(pipe));
  EXPECT_FALSE(fs::exists(home() / "pipe.orvel-backup"));
}

// The user's numbers come back as they were written, those a 64-bit integer cannot hold
// included: read as a double they would be written back as another number.
TEST(JsonMerge, NumbersOfTheUsersSettingsAreKept) {
  const std::string previous =
      R"({"big":18446744073709551616,"low":-9223372036854775809,"u64":18446744073709551615,)"
      R"("i64":-9223372036854775808,"f":0.5,"list":[123456789012345678901234567890,{"x":1}],)"
      R"("empty":{},"none":[],"t":true,"n":null,"s":"\u00e9\n"})";
  auto merged = config::merge_json(previous, McpClientKind::kClaudeCode, kLaunch, "t");
  ASSERT_THAT(merged, IsOk());
  json expected = json::parse(previous);
  expected["mcpServers"]["orvel"] = {{"args", {"--bundle", "com.orvel.app"}},
                                     {"command", "/opt/orvel/orvel-mcp"},
                                     {"env", {{"ORVEL_MCP_TOKEN", "t"}}},
                                     {"type", "stdio"}};
  std::string text = expected.dump(2) + "\n";
  // The parsed copy holds the three long integers as doubles; the file keeps their digits.
  for (const auto& [parsed, written] : std::vector<std::pair<std::string, std::string>>{
           {"1.8446744073709552e+19", "18446744073709551616"},
           {"-9.223372036854776e+18", "-9223372036854775809"},
           {"1.2345678901234568e+29", "123456789012345678901234567890"}}) {
    const auto at = text.find(parsed);
    ASSERT_NE(at, std::string::npos) << parsed;
    text.replace(at, parsed.size(), written);
  }
  EXPECT_EQ(*merged, text);
}

TEST_F(ConfigTest, CodexTableRewrittenAmongOthers) {
  const fs::path path = home() / ".codex" / "config.toml";
  write_file(path,
             "model = \"o3\"\r\n"
             "[mcp_servers.other]\ncommand = \"x\"\n\n"
             "[mcp_servers.\"orvel\"]\ncommand = \"old\"\n"
             "[mcp_servers.orvel.env]\nORVEL_MCP_TOKEN = \"old\"\n"
             "[profiles . 'fast'] # kept\nnote = '''\n[mcp_servers.orvel]\n'''\n"
             "list = [\n  1,\n  2,\n]\n\n\n");
  ASSERT_THAT(write(McpClientKind::kCodex), IsOk());
  EXPECT_EQ(read_file(path),
            "model = \"o3\"\n"
            "[mcp_servers.other]\ncommand = \"x\"\n\n"
            "[profiles . 'fast'] # kept\nnote = '''\n[mcp_servers.orvel]\n'''\n"
            "list = [\n  1,\n  2,\n]\n\n"
            "[mcp_servers.\"orvel\"]\ncommand = \"/opt/orvel/orvel-mcp\"\n"
            "args = [\"--bundle\", \"com.orvel.app\"]\nenv = { ORVEL_MCP_TOKEN = \"" +
                kToken + "\" }\n");
  // Written again, exactly one table of ours remains.
  ASSERT_THAT(write(McpClientKind::kCodex), IsOk());
  const std::string again = read_file(path);
  EXPECT_EQ(again.find("[mcp_servers.\"orvel\"]"), again.rfind("[mcp_servers.\"orvel\"]"));
}

// Carriage returns in front of a line end all go, so that a second rewrite changes nothing.
TEST_F(ConfigTest, CodexRewriteOfStrayCarriageReturnsIsStable) {
  const fs::path path = home() / ".codex" / "config.toml";
  write_file(path, "model = \"o3\"\r\r\n[x]\r\nk = 1\r\r\r\n");
  ASSERT_THAT(write(McpClientKind::kCodex), IsOk());
  const std::string once = read_file(path);
  EXPECT_EQ(once.substr(0, once.find("[mcp_servers")), "model = \"o3\"\n[x]\nk = 1\n\n");
  ASSERT_THAT(write(McpClientKind::kCodex), IsOk());
  EXPECT_EQ(read_file(path), once);
}

// Which lines of a Codex text are ours: headers are read only outside strings and brackets,
// and a bracket inside a string or a comment opens nothing.
TEST(CodexRewrite, LinesKeptAndDropped) {
  struct Case {
    std::string text;
    std::string kept;  // what stays in front of the new table
  };
  const std::vector<Case> cases = {
      {"k = \"a[b\"\n[x]\n", "k = \"a[b\"\n[x]"},
      {"k = \"a\\\"[\"\n[mcp_servers.orvel]\nc = 1\n", "k = \"a\\\"[\""},
      {"k = 'C:\\'\n[mcp_servers.orvel]\nc = 1\n", "k = 'C:\\'"},
      {"k = 1 # [\n[mcp_servers.orvel]\nc = 1\n", "k = 1 # ["},
      {"[mcp_servers.\"orvel.x\"]\nc = 1\n", "[mcp_servers.\"orvel.x\"]\nc = 1"},
      {"[mcp_servers.orvel]\nc = 1\n[mcp_servers]\nd = 2\n", "[mcp_servers]\nd = 2"},
      {"[[mcp_servers.orvel]]\nc = 1\n[y]\n", "[y]"},
      {"[ mcp_servers . 'orvel' ] # ours\nc = 1\n[y]\n", "[y]"},
      {"\u00a0[mcp_servers.orvel]\u3000\nc = 1\n[y]\n", "[y]"},
      {"[mcp_servers.orvel] x\nc = 1\n", "[mcp_servers.orvel] x\nc = 1"},
      {"[mcp_servers.orvel]\nnote = \"\"\"\n[y]\n\"\"\"\n[z]\n", "[z]"},
      {"a = { b = [\n[mcp_servers.orvel]\n] }\n", "a = { b = [\n[mcp_servers.orvel]\n] }"},
      // A backslash in a quoted key takes the next character as it is; in a literal
      // multi-line string it escapes nothing, so the string closes there.
      {"[mcp_servers.\"orv\\el\"]\nc = 1\n[y]\n", "[y]"},
      {"k = '''a\\'''\n[mcp_servers.orvel]\nc = 1\n[y]\n", "k = '''a\\'''\n[y]"},
  };
  for (const auto& c : cases) {
    auto out = config::rewrite_toml(c.text, kLaunch, "t");
    ASSERT_THAT(out, IsOk()) << c.text;
    EXPECT_EQ(out->substr(0, out->find("\n\n[mcp_servers.\"orvel\"]")), c.kept) << c.text;
  }
}

TEST_F(ConfigTest, CodexTextWithAnOpenStringIsLeftAlone) {
  const fs::path path = home() / ".codex" / "config.toml";
  for (const std::string text : {"note = \"\"\"\nnever closed\n", "list = [\n  1,\n"}) {
    write_file(path, text);
    auto got = write(McpClientKind::kCodex);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message,
              "the existing Codex config could not be read as TOML; it was not changed");
    EXPECT_EQ(read_file(path), text);
  }
}

}  // namespace
}  // namespace orvel::mcp
