// The MCP client against real servers: the official TypeScript SDK's server (the fixture
// testing/mcp/sdk_server.mjs) over stdio and over streamable HTTP on https, on a real
// encrypted store, with the records, catalogue, approvals, calls and the six operations.
// Without node or the SDK the interop tests fail with the reason; they never skip.
#include "orvel/flows/mcp_client.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "fixture.h"
#include "orvel/base/utf8.h"
#include "orvel/contract/codec.h"
#include "orvel/flows/ops.h"
#include "orvel/flows/service.h"
#include "orvel/flows/store.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/kernel/registry.h"
#include "orvel/mail/notarize.h"
#include "orvel/testing/child_process.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/http_server.h"
#include "orvel/testing/log_capture.h"
#include "orvel/testing/temp_dir.h"
#include "orvel/testing/tls_files.h"

namespace orvel::flows::mcp_client {
namespace {

using nlohmann::json;
using testing::ApiErrorIs;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The keychain stand-in: entries in memory, writes and deletions failing on demand.
class MemorySecrets final : public kernel::SecretStore {
 public:
  // A name with no entry is a successful result holding an empty optional, so an absent secret can
  // be told from a failing store. Reads ignore refuse_writes and have no failing path.
  std::expected<std::optional<base::Secret>, kernel::ApiError> get(std::string_view name) override {
    std::lock_guard lock(mutex_);
    const auto it = items_.find(std::string(name));
    if (it == items_.end()) return std::optional<base::Secret>();
    return std::optional<base::Secret>(base::Secret(it->second));
  }
  std::expected<void, kernel::ApiError> set(std::string_view name, base::Secret value) override {
    std::lock_guard lock(mutex_);
    // The flag is checked before the map is touched, so a refused write leaves the earlier value,
    // or the absence of one, exactly as it was.
    if (refuse_writes)
      return std::unexpected(kernel::ApiError(ErrorCode::kInternal, "secret store unavailable"));
    // The text is copied out of the Secret byte for byte, with no trimming, so a test can compare
    // what was stored with what was typed.
    items_[std::string(name)] = std::string(value.view());
    return {};
  }
  std::expected<void, kernel::ApiError> remove(std::string_view name) override {
    std::lock_guard lock(mutex_);
    if (refuse_writes)
      return std::unexpected(kernel::ApiError(ErrorCode::kInternal, "secret store unavailable"));
    // Erasing a name that isn't there does nothing and still counts as success.
    items_.erase(std::string(name));
    return {};
  }
  // Returns a copy taken under the lock, so a test can look through the entries without holding
  // the mutex or seeing later changes.
  std::map<std::string, std::string> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }
  void put(const std::string& name, const std::string& value) {
    std::lock_guard lock(mutex_);
    items_[name] = value;
  }
  // Covers set and remove but not get: a test can block the deletion of a secret and still find it
  // afterwards.
  bool refuse_writes = false;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> items_;
};

// A file that doesn't exist reads as an empty string, not as an error. The wait for the https
// server's port file depends on this, since it polls until the text is no longer empty.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A missing file gives an empty vector, which is how the tests see that a server wrote nothing at
// all. Line ends are stripped, and a last line without one still counts.
std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Polls every 20 ms against the steady clock, so a change of the system time can't cut the wait
// short. The condition is tried once more after the deadline, so one that came true during the
// last sleep still counts.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// Whether the process still runs (a zombie no longer does).
bool running(pid_t pid) {
  // The kernel drops this file once the process has been reaped, so failing to read the first line
  // means the process is gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  // The command name stands in parentheses and may itself hold spaces or a closing one, so the
  // search runs from the right. In "12 (sh) S 1" the last ')' is at index 6 and the state letter
  // two further on, at index 8.
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Joins the real store of the base fixture with in-memory secrets and a temporary directory of its
// own. That directory is also handed to the test servers, which leave their traces there, such as
// "calls" or "arguments.jsonl", and the "flag" file in it switches the SDK server to a changed
// schema.
class McpClientTest : public testing::FlowsTest {
 protected:
  McpClientTest() { make_manager(kTimeout); }

  // Puts a fresh manager over the same store and the same secrets, so servers added through the
  // previous one can still be loaded by id. Tests use this to change the time-out, or the CA file
  // for https, in the middle of a scenario.
  void make_manager(std::chrono::milliseconds timeout, std::string ca_file = {}) {
    manager_ = std::make_shared<McpManager>(
        db(), secrets_,
        std::make_shared<ProtocolConnector>(ProtocolConnector::Options{.ca_file = ca_file}),
        timeout);
  }

  // The SDK server over stdio, with `args` after "--".
  McpTransport sdk_stdio(std::vector<std::string> args = {}) const {
    // The options before "--" belong to the fixture script; the ones after it are what its "argv"
    // tool reports back. Passing dir_ makes the server write its traces where calls() and the
    // other helpers look for them.
    std::vector<std::string> all = {ORVEL_MCP_SDK_SERVER,
                                    ORVEL_MCP_SDK_DIR,
                                    "--transport",
                                    "stdio",
                                    "--dir",
                                    dir_.path().string(),
                                    "--"};
    all.insert(all.end(), args.begin(), args.end());
    return McpStdio{.command = ORVEL_NODE_BINARY, .args = std::move(all)};
  }

  // ASSERT_TRUE needs a function that returns void, and it leaves just this helper, with the
  // failure recorded against the test that is running.
  static void require_sdk() {
    ASSERT_TRUE(fs::exists(ORVEL_NODE_BINARY))
        << "node is needed for the MCP interop tests (not found at build time)";
    ASSERT_TRUE(fs::exists(fs::path(ORVEL_MCP_SDK_DIR) / "package.json"))
        << "the MCP TypeScript SDK is not installed under " << ORVEL_MCP_SDK_DIR
        << "; run scripts/setup";
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    // Drives the coroutine on the fixture's io_ context and hands back its result, so the tests
    // read as plain sequential code.
    return orvel::testing::run(io_, std::move(task));
  }

  // Returns a value, so it can't use ASSERT: a refused server is recorded as a test failure and
  // the caller goes on with id 0. Tests that expect a refusal therefore call manager_->add
  // directly.
  McpServerId add(const std::string& name, McpTransport transport,
                  std::optional<std::string> bearer = std::nullopt) {
    auto added = run(manager_->add(name, std::move(transport), std::move(bearer)));
    EXPECT_TRUE(added.has_value()) << (added ? "" : added.error().message);
    return added ? added->mcp_server_id : McpServerId(0);
  }
  // Goes through list(), so it gives the derived view, where the status, the count of valid grants
  // and the changed mark are worked out. To see what the row itself holds, use column(); the two
  // can differ, for example on a disabled server.
  McpServerInfo info_of(McpServerId id) {
    auto all = run(manager_->list());
    EXPECT_TRUE(all.has_value());
    for (auto& s : *all) {
      if (s.mcp_server_id == id) return s;
    }
    ADD_FAILURE() << "server " << id.value() << " not listed";
    return {};
  }
  // A server tested, with the given tools approved.
  McpServerId ready(const std::vector<std::string>& approved) {
    // The order matters: approve() accepts only names found in the cached listing, and test() is
    // what fills that cache.
    const auto id = add("SDK", sdk_stdio());
    auto tested = run(manager_->test(id));
    EXPECT_TRUE(tested && tested->passed);
    EXPECT_TRUE(run(manager_->approve(id, approved, true)).has_value());
    return id;
  }
  // The servers from the SDK fixture add a tool's name here when that tool runs, one per line. An
  // empty result therefore shows that a refusal came before the tool was reached.
  std::vector<std::string> calls() const { return lines_of(dir_.path() / "calls"); }
  // The name is pasted into the SELECT, so an expression works as well as a column, as with
  // lower(hex(schema_fingerprint)). SQL NULL comes back as "<null>", which keeps it apart from an
  // empty text.
  std::string column(McpServerId id, const std::string& name) {
    return reading([&](const ::orvel::store::Connection& c) {
      return c
          .query_text("SELECT " + name + " FROM mcp_server WHERE id=" + std::to_string(id.value()))
          ->value_or("<null>");
    });
  }
  // A workflow step holding `approval` in `state`.
  void step_holding(const std::string& approval, const std::string& state) {
    // The flow and its run are inserted with OR IGNORE, so a second call finds them in place. The
    // step is written with OR REPLACE, so repeated calls walk the same step, run 1 and step 's',
    // through different states.
    auto r = db().write([&](::orvel::store::WriteTx& tx)
                            -> std::expected<void, ::orvel::store::StoreError> {
      auto ok = tx.conn().exec(
          "INSERT OR IGNORE INTO flow(id, template_id, template_version, name, params_json, "
          "scope_json, enabled, created_at) VALUES(1, 'paper_trail_notion', 1, 'f', '{}', '[]', 1, "
          "0);"
          "INSERT OR IGNORE INTO flow_run(id, flow_id, trigger_key, dry_run, state, created_at) "
          "VALUES(1, 1, 'k', 0, 'running', 0);");
      if (!ok) return ok;
      auto st = tx.conn().prepare(
          "INSERT OR REPLACE INTO flow_step(run_id, step_id, state, input_hash, approval_id) "
          "VALUES(1, 's', ?1, x'00', ?2)");
      if (!st) return std::unexpected(st.error());
      if (auto b = st->bind(1, std::string_view(state)); !b) return b;
      if (auto b = st->bind(2, std::string_view(approval)); !b) return b;
      return st->run();
    });
    ASSERT_TRUE(r.has_value());
  }

  // Members are destroyed in reverse order, so the manager goes first, then the secrets, and the
  // directory the servers write into goes last of these three.
  orvel::testing::TempDir dir_;
  std::shared_ptr<MemorySecrets> secrets_ = std::make_shared<MemorySecrets>();
  std::shared_ptr<McpManager> manager_;
};

// ---- records -----------------------------------------------------------------------------------

TEST(McpRecords, TransportValidation) {
  struct Case {
    McpTransport transport;
    std::string refusal;  // empty: accepted
  };
  // A command is refused when it is blank, with U+3000 counted as a blank, or when it or an
  // argument holds a NUL. The strings with a NUL are built with an explicit length, since a plain
  // literal would stop at it. Blanks around a real command are accepted. For a URL the scheme is
  // compared by case, so "HTTPS" is refused, and U+200B passes because it isn't white space.
  const std::vector<Case> cases = {
      {McpStdio{.command = "  notes-mcp ", .args = {}}, ""},
      {McpStdio{.command = " \t\u3000", .args = {}}, "invalid mcp command"},
      {McpStdio{.command = std::string("a\0b", 3), .args = {}}, "invalid mcp command"},
      {McpStdio{.command = "x", .args = {"ok", std::string("b\0", 2)}}, "invalid mcp command"},
      {McpHttp{.url = "https://mcp.example.com/mcp?x=1"}, ""},
      {McpHttp{.url = "http://mcp.example.com/"}, "mcp url must be https"},
      {McpHttp{.url = "HTTPS://mcp.example.com/"}, "mcp url must be https"},
      {McpHttp{.url = "https://user:pw@mcp.example.com/"}, "mcp url must be https"},
      {McpHttp{.url = "https://mcp.example.com/a b"}, "mcp url must be https"},
      {McpHttp{.url = "https://mcp.example.com/\u00a0"}, "mcp url must be https"},
      {McpHttp{.url = "https://mcp.example.com/\t"}, "mcp url must be https"},
      {McpHttp{.url = "https://mcp.example.com/\u2028x"}, "mcp url must be https"},
      {McpHttp{.url = "https://mcp.example.com/\u0085"}, "mcp url must be https"},
      {McpHttp{.url = " https://mcp.example.com/"}, "mcp url must be https"},
      // Only the scheme, the user part and white space are checked here.
      {McpHttp{.url = "https://"}, ""},
      {McpHttp{.url = "https://mcp.example.com/\u200b"}, ""},
  };
  for (const auto& c : cases) {
    // The transport's own JSON is used as the failure message, so a failing row of the table can
    // be recognised.
    auto valid = validate_transport(c.transport);
    if (c.refusal.empty()) {
      EXPECT_TRUE(valid.has_value()) << contract::to_text(c.transport).value_or("");
    } else {
      ASSERT_FALSE(valid.has_value()) << contract::to_text(c.transport).value_or("");
      EXPECT_THAT(valid.error(), ApiErrorIs(ErrorCode::kValidationFailed, c.refusal));
    }
  }
}

// The transport's JSON: the two tags exactly, their members required and once each, other
// members passed over.
TEST(McpRecords, TransportJsonForms) {
  using K = contract::DecodeErrorKind;
  struct Case {
    const char* text;
    std::optional<K> refusal;  // none: read
  };
  // The cases are texts and not json values because a parsed object can't hold the same member
  // twice, which would lose the duplicate cases. The tag is matched by case: "Http" is as unknown
  // as "sse".
  const Case cases[] = {
      {R"({"type":"http","url":"https://x.example/mcp"})", std::nullopt},
      {R"({"type":"stdio","command":"run","args":[]})", std::nullopt},
      {R"({"type":"http","url":"https://x.example/mcp","extra":1})", std::nullopt},
      {R"({"type":"Http","url":"https://x.example/mcp"})", K::kUnknownVariant},
      {R"({"type":"sse","url":"https://x.example/mcp"})", K::kUnknownVariant},
      {R"({"type":"stdio","command":"run"})", K::kMissingField},
      {R"({"type":"http"})", K::kMissingField},
      {R"({"type":"http","url":"https://a","url":"https://b"})", K::kDuplicateField},
      {R"({"type":"http","type":"http","url":"https://a"})", K::kDuplicateField},
      {R"({"type":"stdio","command":"a","args":[],"args":[]})", K::kDuplicateField},
  };
  for (const auto& c : cases) {
    auto read = contract::from_text<McpTransport>(c.text);
    if (!c.refusal) {
      ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error().message;
      auto written = json::parse(c.text);
      // What was read is written back and must equal the input, less the member the reader passes
      // over. A field dropped or renamed on either side shows up here.
      written.erase("extra");
      EXPECT_EQ(*contract::to_value(*read), written) << c.text;
      continue;
    }
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().kind, *c.refusal) << c.text << ": " << read.error().message;
  }
}

TEST(McpRecords, BearerValueDropsBlanksAndOnePrefix) {
  // The results fit three steps: trim blanks, drop one prefix, trim again. " bearer  tok " becomes
  // "bearer  tok", then " tok", then "tok". "Bearer " is trimmed to "Bearer" first, has no space
  // left to match and stays. The prefix must be "Bearer" or "bearer" followed by an ordinary
  // space, so a no-break space or capitals leave the text alone, and "Bearer Bearer x" loses one
  // prefix only.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"tok", "tok"},
      {"  tok \n", "tok"},
      {"Bearer tok", "tok"},
      {" bearer  tok ", "tok"},
      {"BEARER tok", "BEARER tok"},
      {"Bearertok", "Bearertok"},
      {"Bearer", "Bearer"},
      {"Bearer Bearer x", "Bearer x"},
      {"\u3000Bearer \u00a0tok\u2028", "tok"},
      {"Bearer\u00a0tok", "Bearer\u00a0tok"},
      {"Bearer ", "Bearer"},
  };
  for (const auto& [given, sent] : cases) EXPECT_EQ(bearer_value(given), sent) << given;
}

TEST(McpRecords, FingerprintFollowsNameAndSchemaOnly) {
  const auto tool = [](std::string_view schema, std::string description = "d") {
    return RemoteTool{.name = "save",
                      .description = std::move(description),
                      .input_schema = contract::AnyValue(json::parse(schema))};
  };
  const auto base = fingerprint(tool(R"({"type":"object","properties":{"a":{"type":"string"}}})"));
  // Stored grants are compared with this text, so its form is checked too: 64 lower-case
  // hexadecimal digits.
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The same schema with its members in another order, extra white space and another description
  // must give the same digest. Otherwise a server that merely reformats its listing would void the
  // user's approval.
  EXPECT_EQ(base, fingerprint(tool(
                      "{ \"properties\" : {\"a\":{\"type\":\"string\"}},\n\"type\":\"object\"}",
                      "another description")));
  EXPECT_NE(base, fingerprint(tool(R"({"type":"object","properties":{"a":{"type":"number"}}})")));
  EXPECT_NE(base, fingerprint(tool(R"({"type":"object","properties":{"b":{"type":"string"}}})")));
  // Same schema under another name: the name is part of the digest, so a grant can't carry over to
  // a renamed tool.
  auto renamed = tool(R"({"type":"object","properties":{"a":{"type":"string"}}})");
  renamed.name = "store";
  EXPECT_NE(base, fingerprint(renamed));
  // The digest is taken over the sorted compact text, UTF-8 as it is (no escapes).
  auto wide = tool(R"({ "type": "object", "a": [1, "x"] })");
  wide.name = "s\u00e4ve";
  // A fixed digest and not a comparison of two computed ones: if the hashed text changed form,
  // both sides of the checks above would change together and still agree, while the grants already
  // stored would stop matching.
  EXPECT_EQ(fingerprint(wide), "53b04ff446984570669d15f5cd9c216603d9a8c1be96e20db968b9f2d3638ace");

  // The cache keeps the first 2000 characters of a description and the canonical schema.
  std::string long_text;
  // Each "é" takes two bytes, so this text is 2100 characters in 4200 bytes. A cut counted in
  // bytes would not give the 2000 characters expected below.
  for (int i = 0; i < 2100; ++i) long_text += "é";
  const auto kept = cached(tool(R"({"type":"object", "a":1})", long_text));
  EXPECT_EQ(base::utf8_char_count(kept.description), 2000u);
  // The schema was given with "type" first; the cached text has its members sorted and no white
  // space, the canonical form.
  EXPECT_EQ(kept.input_schema, R"({"a":1,"type":"object"})");
  // The kept tool has no space in its values, so a space found here would come from the way the
  // list is written.
  EXPECT_EQ(tools_cache_text(std::vector<CachedTool>{kept}).find(' '), std::string::npos);
  const CachedTool spaced{
      .name = "save", .description = "a \"b\"", .input_schema = "{}", .fingerprint = "f"};
  // White space and quotes inside a value are kept, the quotes escaped. The schema is held as a
  // JSON string and not as a nested object.
  EXPECT_EQ(tools_cache_text(std::vector<CachedTool>{spaced}),
            R"([{"name":"save","description":"a \"b\"","inputSchema":"{}","fingerprint":"f"}])");
}

TEST(McpRecords, InfoCountsValidGrantsAndChangedSchemas) {
  // Tool "a" has two equal valid grants, "b" has a grant pinned to an older fingerprint and "c"
  // has none; the counts below follow from these three situations.
  ServerRow r{.id = 4,
              .name = "N",
              .transport = McpHttp{.url = "https://x"},
              .enabled = true,
              .has_secret = true,
              .tools = {{"a", "", "{}", "fa"}, {"b", "", "{}", "fb"}, {"c", "", "{}", "fc"}},
              .approved = {{"a", "fa"}, {"a", "fa"}, {"b", "old"}},
              .status = "ok"};
  auto shown = info(r);
  EXPECT_EQ(shown.tool_count, 3u);
  // Tools are counted, not grants: "a" counts once despite its two entries, "b" doesn't because
  // "old" differs from "fb", and "c" was not granted. That leaves 1 of 3.
  EXPECT_EQ(shown.tools_approved, 1u);
  // The grant of "b" sets this; one stale grant is enough, even while another tool is validly
  // approved.
  EXPECT_TRUE(shown.fingerprint_changed);
  EXPECT_TRUE(shown.has_secret);
  EXPECT_EQ(shown.status, McpServerStatus::kOk);
  r.enabled = false;
  // The enabled flag wins over the stored status, which is still "ok" in this row.
  EXPECT_EQ(info(r).status, McpServerStatus::kDisabled);
  r.enabled = true;
  r.status = "whatever";
  // A status text that isn't known falls back to the cautious answer instead of failing the whole
  // view.
  EXPECT_EQ(info(r).status, McpServerStatus::kNeedsApproval);
  r.tools.clear();
  // With an empty cache there is no fingerprint to compare with, so the stale grant of "b" doesn't
  // count as a change.
  EXPECT_FALSE(info(r).fingerprint_changed);
  EXPECT_EQ(contract::to_value(info(r))->at("transport"),
            json::parse(R"({"type":"http","url":"https://x"})"));
}

TEST(McpRecords, DeliveredFilesAreTypedByTheirEnding) {
  // The ending is matched exactly, dot and case included: "DATA.JSON" and a bare "eml" both fall
  // back to the general type.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"messages/001.eml", "message/rfc822"},          {"manifest.json", "application/json"},
      {"manifest.tsr", "application/timestamp-reply"}, {"DATA.JSON", "application/octet-stream"},
      {"notes.txt", "application/octet-stream"},       {"eml", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(delivered_mime(path), type) << path;
}

// ---- rows ----------------------------------------------------------------------------------

TEST_F(McpClientTest, AddChecksNamesTransportsAndBearers) {
  struct Case {
    std::string name;
    McpTransport transport;
    std::optional<std::string> bearer;
    std::string refusal;
  };
  orvel::testing::LogCapture logs;
  // The first two names are blank, the second one in Unicode white space. The next two are just
  // over the limit: 81 letters, and 79 letters plus "e" plus the accent, which also makes 81. A
  // bearer that is present but empty is still refused for a stdio server.
  const std::vector<Case> cases = {
      {"   ", McpStdio{"x", {}}, std::nullopt, "invalid mcp server name"},
      {"\u00a0\u3000\u2028\u0085", McpStdio{"x", {}}, std::nullopt, "invalid mcp server name"},
      {std::string(81, 'n'), McpStdio{"x", {}}, std::nullopt, "invalid mcp server name"},
      // Counted in scalar values: a combining accent is one more, though it draws no glyph.
      {std::string(79, 'n') + "e\u0301", McpStdio{"x", {}}, std::nullopt,
       "invalid mcp server name"},
      {"Notes", McpStdio{"x", {}}, "", "bearer is only for http servers"},
      {"Notes", McpStdio{" ", {}}, std::nullopt, "invalid mcp command"},
      {"Notes", McpHttp{"http://x"}, "tok", "mcp url must be https"},
  };
  for (const auto& c : cases) {
    auto added = run(manager_->add(c.name, c.transport, c.bearer));
    ASSERT_FALSE(added.has_value()) << c.name;
    EXPECT_THAT(added.error(), ApiErrorIs(ErrorCode::kValidationFailed, c.refusal)) << c.name;
  }
  // The refusals leave nothing behind, neither a row nor the log line that reports an added
  // server.
  EXPECT_EQ(count("SELECT count(*) FROM mcp_server"), 0);
  EXPECT_EQ(logs.line("mcp server added"), "");

  // Eighty characters, one of them two bytes long, and surrounding blanks are fine.
  const std::string eighty = "é" + std::string(79, 'n');
  // The blanks around the name are dropped before it is counted and stored, while the command "
  // run " and its arguments keep theirs, as the JSON below shows.
  auto stdio =
      run(manager_->add("  " + eighty + " ", McpStdio{" run ", {"a b", ""}}, std::nullopt));
  ASSERT_TRUE(stdio.has_value()) << stdio.error().message;
  EXPECT_EQ(*contract::to_value(*stdio),
            json::parse(R"({"mcpServerId":1,"name":")" + eighty +
                        R"(","transport":{"type":"stdio","command":" run ","args":["a b",""]},)"
                        R"("status":"needs_approval","toolCount":0,"toolsApproved":0,)"
                        R"("fingerprintChanged":false,"hasSecret":false})"));
  // The command column holds a pair, the command first and then the list of its arguments, with
  // the empty argument kept.
  EXPECT_EQ(column(McpServerId(1), "command_json"), R"([" run ",["a b",""]])");
  EXPECT_EQ(logs.line("mcp server added"),
            "info orvel_flows::mcp_client mcp server added server=1");

  // For an http server an empty bearer means none: it is accepted, nothing is referenced in
  // secret_ref and has_secret stays false.
  auto empty_bearer = run(manager_->add("H", McpHttp{"https://h.example/mcp"}, ""));
  ASSERT_TRUE(empty_bearer.has_value());
  EXPECT_FALSE(empty_bearer->has_secret);
  EXPECT_EQ(column(empty_bearer->mcp_server_id, "secret_ref"), "<null>");

  auto with_bearer = run(manager_->add("H", McpHttp{"https://h.example/mcp"}, " Bearer tok "));
  ASSERT_TRUE(with_bearer.has_value());
  // The entry's name is made from the row's id, so the row has to exist before its secret can be
  // written. The row refers to the secret by this name, and the value stays out of the database.
  const auto key = "mcp:" + std::to_string(with_bearer->mcp_server_id.value());
  EXPECT_TRUE(with_bearer->has_secret);
  EXPECT_EQ(column(with_bearer->mcp_server_id, "secret_ref"), key);
  EXPECT_EQ(secrets_->items().at(key), " Bearer tok ");  // exactly as typed
  // The two http servers have a URL; the stdio server's column is NULL.
  EXPECT_EQ(count("SELECT count(*) FROM mcp_server WHERE url IS NOT NULL"), 2);
}

TEST_F(McpClientTest, AFailedSecretWriteTakesTheServerBackAndRemoveDeletesTheSecret) {
  secrets_->refuse_writes = true;
  auto added = run(manager_->add("H", McpHttp{"https://h.example/mcp"}, "tok"));
  ASSERT_FALSE(added.has_value());
  EXPECT_THAT(added.error(), ApiErrorIs(ErrorCode::kInternal, "secret store unavailable"));
  // The row has to be written first to give the secret its name, so the failed secret write must
  // also delete that row again. An empty list shows that it did.
  EXPECT_EQ(run(manager_->list())->size(), 0u);

  secrets_->refuse_writes = false;
  const auto id = add("H", McpHttp{"https://h.example/mcp"}, "tok");
  const auto plain = add("S", McpStdio{"x", {}});
  ASSERT_TRUE(run(manager_->remove(id)).has_value());
  EXPECT_TRUE(secrets_->items().empty());
  ASSERT_TRUE(run(manager_->remove(plain)).has_value());  // no secret to delete is fine
  // Removing a server a second time is reported as not found, not passed over in silence.
  EXPECT_THAT(run(manager_->remove(plain)).error(),
              ApiErrorIs(ErrorCode::kNotFound, "mcp server not found"));
  EXPECT_THAT(run(manager_->load(plain)).error(),
              ApiErrorIs(ErrorCode::kNotFound, "mcp server not found"));

  // A secret that cannot be deleted fails the removal, yet the row is gone.
  const auto kept = add("K", McpHttp{"https://k.example/mcp"}, "tok");
  secrets_->refuse_writes = true;
  EXPECT_THAT(run(manager_->remove(kept)).error(),
              ApiErrorIs(ErrorCode::kInternal, "secret store unavailable"));
  secrets_->refuse_writes = false;
  EXPECT_THAT(run(manager_->load(kept)).error(),
              ApiErrorIs(ErrorCode::kNotFound, "mcp server not found"));
  // The entry left is the one for "K", whose deletion was refused. The first server's secret went
  // with its removal above, and the stdio server had none.
  EXPECT_EQ(secrets_->items().size(), 1u);
}

TEST_F(McpClientTest, DamagedRowsReadAsEmptyAndAreRefusedAtConnect) {
  const auto id = add("S", McpStdio{"x", {}});
  auto r = db().write([&](::orvel::store::WriteTx& tx) {
    // Three kinds of damage at once: a command list cut short, a tool cache cut short, and a
    // grants list that is valid JSON but has a number for a name and no fingerprint.
    return tx.conn().exec(
        "UPDATE mcp_server SET command_json='[\"x\"', tools_cache_json='{', "
        "approved_tools_json='[{\"name\":1}]', enabled=0 WHERE id=" +
        std::to_string(id.value()));
  });
  ASSERT_TRUE(r.has_value());
  auto row = run(manager_->load(id));
  ASSERT_TRUE(row.has_value());
  // Loading still succeeds, so a damaged row can be shown. The empty command it reads as is one
  // validation refuses, which keeps it from being started.
  EXPECT_EQ(std::get<McpStdio>(row->transport), (McpStdio{"", {}}));
  EXPECT_TRUE(row->tools.empty());
  EXPECT_TRUE(row->approved.empty());
  // Members beyond the required ones are passed over.
  ASSERT_TRUE(
      db().write([&](::orvel::store::WriteTx& tx) {
            return tx.conn().exec(
                "UPDATE mcp_server SET tools_cache_json='[{\"name\":\"a\",\"description\":"
                "\"\",\"inputSchema\":\"{}\",\"fingerprint\":\"f\",\"x\":[1]}]', "
                "approved_tools_json='[{\"x\":null,\"name\":\"a\",\"fingerprint\":\"f\"}]'");
          })
          .has_value());
  const auto extra = run(manager_->load(id));
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ(extra->tools.size(), 1u);
  ASSERT_EQ(extra->approved.size(), 1u);
  EXPECT_EQ(extra->approved[0].fingerprint, "f");
  // The command stays damaged and the server disabled from the first update, since neither later
  // statement touches those columns. The checks below need both.
  ASSERT_TRUE(db().write([&](::orvel::store::WriteTx& tx) {
                    return tx.conn().exec(
                        "UPDATE mcp_server SET tools_cache_json='{', approved_tools_json='[]'");
                  })
                  .has_value());
  EXPECT_EQ(info_of(id).status, McpServerStatus::kDisabled);
  // A test still runs for a disabled server: the empty command fails validation there.
  auto tested = run(manager_->test(id));
  ASSERT_TRUE(tested.has_value());
  // A test that fails is still a successful answer, with passed false and the code beside it. The
  // error side of the result is for cases such as a server that doesn't exist.
  EXPECT_FALSE(tested->passed);
  EXPECT_EQ(tested->error, ErrorCode::kValidationFailed);
  // The row keeps the code by its wire name, so the reason can be read from the database
  // afterwards.
  EXPECT_EQ(column(id, "last_error_code"), "VALIDATION_FAILED");
}

// Stored lists and commands are read with the shared JSON reader: a byte-order mark or nesting
// past its budget make the text unreadable, which reads as the empty fallback.
TEST_F(McpClientTest, StoredJsonTheSharedReaderRefusesReadsAsEmpty) {
  const auto id = add("S", McpStdio{"x", {}});
  const std::string bom = "\xEF\xBB\xBF";
  // Left without its closing brace on purpose: a case closes it directly, or first adds an "x"
  // member holding the deep nesting.
  const std::string tool = R"({"name":"a","description":"","inputSchema":"{}","fingerprint":"f")";
  // 130 arrays inside one another, balanced and valid as JSON, so depth is the one reason to
  // refuse them.
  const std::string deep = std::string(130, '[') + std::string(130, ']');
  struct Case {
    std::string command;
    std::string tools;
    std::string grants;
  };
  // The mark stands in front of the texts in the first case and behind them in the second. In the
  // third the nesting spoils the tools and grants, while the command again carries the mark.
  const std::vector<Case> cases = {
      {bom + R"(["srv",[]])", bom + "[" + tool + "}]", bom + R"([{"name":"a","fingerprint":"f"}])"},
      {R"(["srv",[]] )" + bom, "[" + tool + "}]" + bom,
       R"([{"name":"a","fingerprint":"f"}])" + bom},
      {bom + R"([" srv ",["a"]])", "[" + tool + R"(,"x":)" + deep + "}]",
       R"([{"name":"a","fingerprint":"f","x":)" + deep + "}]"},
  };
  for (const auto& c : cases) {
    // The texts are bound as parameters, so the byte-order mark and the quotes reach the column
    // exactly as built. With a single server in the store no WHERE is needed.
    auto r = db().write(
        [&](::orvel::store::WriteTx& tx) -> std::expected<void, ::orvel::store::StoreError> {
          auto st = tx.conn().prepare(
              "UPDATE mcp_server SET command_json=?1, tools_cache_json=?2, approved_tools_json=?3");
          if (!st) return std::unexpected(st.error());
          if (auto b = st->bind(1, std::string_view(c.command)); !b) return b;
          if (auto b = st->bind(2, std::string_view(c.tools)); !b) return b;
          if (auto b = st->bind(3, std::string_view(c.grants)); !b) return b;
          return st->run();
        });
    ASSERT_TRUE(r.has_value());
    auto row = run(manager_->load(id));
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(std::get<McpStdio>(row->transport), (McpStdio{"", {}})) << c.command;
    EXPECT_TRUE(row->tools.empty()) << c.tools;
    EXPECT_TRUE(row->approved.empty()) << c.grants;
  }
  // The same texts without the mark read.
  auto plain = db().write([&](::orvel::store::WriteTx& tx) {
    // The control for the loop above: it shows that the mark and the nesting caused the empty
    // results, not the tool, grant and command texts themselves.
    return tx.conn().exec("UPDATE mcp_server SET command_json='[\"srv\",[]]', tools_cache_json='[" +
                          tool +
                          "}]', approved_tools_json='[{\"name\":\"a\",\"fingerprint\":\"f\"}]'");
  });
  ASSERT_TRUE(plain.has_value());
  auto row = run(manager_->load(id));
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(std::get<McpStdio>(row->transport), (McpStdio{"srv", {}}));
  EXPECT_EQ(row->tools.size(), 1u);
  EXPECT_EQ(row->approved.size(), 1u);
}
// A recorded listing sets the status from the grants it keeps; an empty one counts none, a
// failure keeps the cache, and a server that is gone is refused.
TEST_F(McpClientTest, RecordedListingsSetTheStatusFromTheGrants) {
  const auto id = add("S", McpStdio{"x", {}});
  const RemoteTool save{.name = "save",
                        .description = "",
                        .input_schema = contract::AnyValue(json::parse(R"({"type":"object"})"))};
  using Listing = std::variant<std::vector<RemoteTool>, ErrorCode>;
  // Fills the cache without starting any server; the command "x" is not run in this test. The
  // grant that follows needs this listing to pin its fingerprint.
  ASSERT_TRUE(run(manager_->record_tools(id, Listing{std::vector{save}})).has_value());
  ASSERT_TRUE(run(manager_->approve(id, {"save"}, true)).has_value());
  struct Case {
    Listing listing;
    std::string status;
    std::string code;
    std::string cache;  // empty: the cache of the last successful listing
  };
  // The cases run in order on one row, each starting from what the last one left. The empty
  // listing takes away the tool but not its grant, so when the tool returns unchanged the status
  // is "ok" without a new approval. The failure then sets the code, and the next success clears
  // it.
  const std::vector<Case> cases = {
      {std::vector<RemoteTool>{}, "needs_approval", "<null>", "[]"},
      {std::vector{save}, "ok", "<null>", ""},
      {ErrorCode::kProviderUnavailable, "error", "PROVIDER_UNAVAILABLE", ""},
      {std::vector{save}, "ok", "<null>", ""},
  };
  for (const auto& c : cases) {
    // Read before the listing is recorded, so the failure case can be compared with the cache it
    // has to keep.
    const auto before = column(id, "tools_cache_json");
    ASSERT_TRUE(run(manager_->record_tools(id, c.listing)).has_value());
    EXPECT_EQ(column(id, "status"), c.status);
    EXPECT_EQ(column(id, "last_error_code"), c.code);
    const auto cache = column(id, "tools_cache_json");
    if (!c.cache.empty()) {
      EXPECT_EQ(cache, c.cache);
    }
    if (std::holds_alternative<ErrorCode>(c.listing)) {
      EXPECT_EQ(cache, before);
    }
    // The stored schema_fingerprint is the digest of the cache text exactly as it stands in its
    // column. It has to hold after a failed listing too, where neither of the two may move.
    const auto digest =
        db::sha256(std::span(reinterpret_cast<const std::uint8_t*>(cache.data()), cache.size()));
    EXPECT_EQ(column(id, "lower(hex(schema_fingerprint))"), mail::notarize::hex(digest));
    // Recording a listing leaves the grants as they are, whatever the listing says; just the
    // status worked out from them changes.
    EXPECT_EQ(column(id, "approved_tools_json"),
              R"([{"name":"save","fingerprint":")" + fingerprint(save) + R"("}])");
  }
  // No row has this id, so there is nothing to update, and that must be reported instead of
  // passing as a success.
  EXPECT_THAT(run(manager_->record_tools(McpServerId(id.value() + 100), Listing{std::vector{save}}))
                  .error(),
              ApiErrorIs(ErrorCode::kNotFound, "mcp server not found"));
}

// Approving against the cache: a name given twice grants twice, a stored "disabled" is
// recomputed like "ok", a grant pinned to an older schema is replaced, and a server that is
// gone is refused by every view and approval.
TEST_F(McpClientTest, ApprovalsPinTheCacheAndRecomputeTheStatus) {
  const auto id = add("S", McpStdio{"x", {}});
  const auto tool = [](std::string_view schema) {
    return RemoteTool{
        .name = "save", .description = "", .input_schema = contract::AnyValue(json::parse(schema))};
  };
  using Listing = std::variant<std::vector<RemoteTool>, ErrorCode>;
  const auto old_schema = tool(R"({"type":"object"})");
  const auto new_schema = tool(R"({"type":"object","required":["a"]})");
  // Writes the status text directly into the row, so that the approvals below meet a stored
  // "disabled" although the server's enabled flag is untouched.
  const auto disable_status = [&] {
    ASSERT_TRUE(db().write([](::orvel::store::WriteTx& tx) {
                      return tx.conn().exec("UPDATE mcp_server SET status = 'disabled'");
                    })
                    .has_value());
  };
  const auto grant = [](const RemoteTool& t) {
    return R"({"name":"save","fingerprint":")" + fingerprint(t) + R"("})";
  };
  ASSERT_TRUE(run(manager_->record_tools(id, Listing{std::vector{old_schema}})).has_value());
  ASSERT_TRUE(run(manager_->approve(id, {"save", "save"}, true)).has_value());
  EXPECT_EQ(column(id, "approved_tools_json"),
            "[" + grant(old_schema) + "," + grant(old_schema) + "]");
  EXPECT_EQ(column(id, "status"), "ok");
  // A new schema: the grants stay, pinned to the old one, and no longer count.
  ASSERT_TRUE(run(manager_->record_tools(id, Listing{std::vector{new_schema}})).has_value());
  // Both grants still name the tool, but their fingerprint is that of the old schema, so neither
  // counts.
  EXPECT_EQ(column(id, "status"), "needs_approval");
  EXPECT_EQ(column(id, "approved_tools_json"),
            "[" + grant(old_schema) + "," + grant(old_schema) + "]");
  disable_status();
  // An approval without names changes no grant, yet it recomputes the status: "disabled" becomes
  // "needs_approval", since the two old grants are still stale.
  ASSERT_TRUE(run(manager_->approve(id, {}, true)).has_value());
  EXPECT_EQ(column(id, "status"), "needs_approval");
  disable_status();
  ASSERT_TRUE(run(manager_->approve(id, {"save"}, true)).has_value());
  // Approving the tool again replaces both stale entries with one for the schema now in the cache.
  // If the old ones stayed in front they would decide the call, as the first grant of a name is
  // the one weighed.
  EXPECT_EQ(column(id, "approved_tools_json"), "[" + grant(new_schema) + "]");
  EXPECT_EQ(column(id, "status"), "ok");
  // Gone: refused alike.
  const McpServerId gone(id.value() + 100);
  EXPECT_THAT(run(manager_->approve(gone, {"save"}, false)).error(),
              ApiErrorIs(ErrorCode::kNotFound, "mcp server not found"));
  EXPECT_THAT(run(manager_->cached_tools(gone)).error(),
              ApiErrorIs(ErrorCode::kNotFound, "mcp server not found"));
  EXPECT_THAT(run(manager_->test(gone)).error(),
              ApiErrorIs(ErrorCode::kNotFound, "mcp server not found"));
}

// A failed test keeps its "error" through approvals and revocations, which still change the
// grants; only the next successful listing decides the status from them again.
TEST_F(McpClientTest, ApprovalsOnAFailedServerKeepItsErrorUntilTheNextListing) {
  const auto id = add("S", McpStdio{"x", {}});
  const RemoteTool save{.name = "save",
                        .description = "",
                        .input_schema = contract::AnyValue(json::parse(R"({"type":"object"})"))};
  using Listing = std::variant<std::vector<RemoteTool>, ErrorCode>;
  const std::string granted = R"([{"name":"save","fingerprint":")" + fingerprint(save) + R"("}])";
  ASSERT_TRUE(run(manager_->record_tools(id, Listing{std::vector{save}})).has_value());
  // The failure comes after a good listing on purpose: the cache survives it, so the approvals
  // below still have a fingerprint to pin.
  ASSERT_TRUE(
      run(manager_->record_tools(id, Listing{ErrorCode::kProviderUnavailable})).has_value());
  struct Step {
    std::vector<std::string> names;
    bool approve;
    std::string grants;
  };
  // Traced on the grants: granted, unchanged by revoking a name that was not there, emptied,
  // granted again. The last step leaves a valid grant, which the final listing needs to reach
  // "ok".
  const std::vector<Step> steps = {
      {{"save"}, true, granted},
      {{"never-granted"}, false, granted},
      {{"save"}, false, "[]"},
      {{"save"}, true, granted},
  };
  for (const auto& s : steps) {
    ASSERT_TRUE(run(manager_->approve(id, s.names, s.approve)).has_value());
    EXPECT_EQ(column(id, "approved_tools_json"), s.grants);
    EXPECT_EQ(column(id, "status"), "error");
    EXPECT_EQ(column(id, "last_error_code"), "PROVIDER_UNAVAILABLE");
  }
  ASSERT_TRUE(run(manager_->record_tools(id, Listing{std::vector{save}})).has_value());
  EXPECT_EQ(column(id, "status"), "ok");
  EXPECT_EQ(column(id, "last_error_code"), "<null>");
}

// ---- the SDK server over stdio
// -------------------------------------------------------------------

// SDK: initialize with version negotiation (2025-11-25 proposed and accepted), tools/list
// followed over four pages, a description missing; the catalogue and the status transitions.
TEST_F(McpClientTest, SdkStdioTestListsEveryPageAndApprovalsFollowTheSchema) {
  require_sdk();
  const auto id = add("SDK", sdk_stdio());
  auto tested = run(manager_->test(id));
  ASSERT_TRUE(tested.has_value()) << tested.error().message;
  EXPECT_TRUE(tested->passed);
  EXPECT_EQ(tested->tool_count, 8u);
  auto tools = run(manager_->cached_tools(id));
  ASSERT_TRUE(tools.has_value());
  ASSERT_EQ(tools->size(), 8u);
  // The listing keeps the server's order across its pages, so the tools can be picked by position
  // here and further down.
  EXPECT_EQ((*tools)[0].name, "structured");
  EXPECT_EQ((*tools)[1].description, "");  // listed without one
  // The cached schema is the canonical text with sorted members, not the server's own wording; the
  // fingerprint needs this to be stable.
  EXPECT_EQ((*tools)[0].input_schema,
            R"({"properties":{"title":{"type":"string"}},"required":["title"],"type":"object"})");
  EXPECT_EQ(column(id, "status"), "needs_approval");

  // Approving pins the cached fingerprint; an unknown name refuses the whole request.
  EXPECT_THAT(run(manager_->approve(id, {"structured", "nope"}, true)).error(),
              ApiErrorIs(ErrorCode::kValidationFailed, "unknown tool: test the server first"));
  // "structured" was a known name, yet it wasn't granted either: the names are checked before
  // anything is stored.
  EXPECT_EQ(column(id, "approved_tools_json"), "[]");
  ASSERT_TRUE(run(manager_->approve(id, {"structured", "fails"}, true)).has_value());
  EXPECT_EQ(column(id, "status"), "ok");
  EXPECT_EQ(info_of(id).tools_approved, 2u);

  // The schema of one approved tool changes: it no longer counts, the other still does.
  std::ofstream(dir_.path() / "flag") << "1";
  // The stream that wrote "flag" is a temporary, closed at the end of its statement, so the file
  // is complete before this test starts a new server process that looks for it.
  ASSERT_TRUE(run(manager_->test(id))->passed);
  auto shown = info_of(id);
  // One valid grant is enough for "ok": "fails" still matches, while "structured", whose schema
  // changed, is the tool behind the changed mark.
  EXPECT_EQ(shown.status, McpServerStatus::kOk);
  EXPECT_EQ(shown.tools_approved, 1u);
  EXPECT_TRUE(shown.fingerprint_changed);
  EXPECT_FALSE((*run(manager_->cached_tools(id)))[0].approved);

  // Revoking the other leaves nothing valid; revoking an unknown name is fine.
  ASSERT_TRUE(run(manager_->approve(id, {"fails", "never-granted"}, false)).has_value());
  EXPECT_EQ(column(id, "status"), "needs_approval");
  // Approving after the change pins the fingerprint now in the cache, which is why the changed
  // mark is gone two lines later.
  ASSERT_TRUE(run(manager_->approve(id, {"structured"}, true)).has_value());
  EXPECT_EQ(column(id, "status"), "ok");
  EXPECT_FALSE(info_of(id).fingerprint_changed);

  // A failed test keeps the cache and stores the code; approvals leave "error" alone.
  auto r = db().write([&](::orvel::store::WriteTx& tx) {
    // Only the command is swapped for one that can't be started. The cache and the grants stay, so
    // the test that follows shows what a failure does to them.
    return tx.conn().exec("UPDATE mcp_server SET command_json='[\"/nonexistent/mcp\",[]]'");
  });
  ASSERT_TRUE(r.has_value());
  auto failed = run(manager_->test(id));
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(failed->passed);
  EXPECT_EQ(failed->error, ErrorCode::kProviderUnavailable);
  EXPECT_EQ(column(id, "status"), "error");
  EXPECT_EQ(column(id, "last_error_code"), "PROVIDER_UNAVAILABLE");
  EXPECT_EQ(run(manager_->cached_tools(id))->size(), 8u);
  ASSERT_TRUE(run(manager_->approve(id, {"structured"}, false)).has_value());
  EXPECT_EQ(column(id, "status"), "error");
}

// SDK: tools/call with structured, content-only, isError and JSON-RPC error answers,
// progress and log notifications before a result, stderr noise, an argument with spaces.
TEST_F(McpClientTest, SdkStdioCallsGiveTheToolsAnswers) {
  require_sdk();
  // Empty arguments and ones with spaces must arrive one by one and unchanged; the "argv" case
  // below reads them back from the server.
  const auto id = add("SDK", sdk_stdio({"one arg with spaces", "", "x"}));
  ASSERT_TRUE(run(manager_->test(id))->passed);
  ASSERT_TRUE(
      run(manager_->approve(
              id, {"structured", "content_only", "fails", "rpc_error", "chatty", "argv"}, true))
          .has_value());
  // Set up after the test and the approval, so the records looked through below come from the
  // calls alone.
  orvel::testing::LogCapture logs;
  struct Case {
    std::string tool;
    json args;
    bool is_error;
    json content;
  };
  // A tool with a structured result gives that object; the others give their list of content
  // parts. A JSON-RPC error counts as an answer too: is_error is true and there is no content, but
  // the outcome is known. "fails" differs from it by bringing its own text.
  const std::vector<Case> cases = {
      {"structured",
       {{"title", "Invoice 7"}},
       false,
       json::parse(R"({"url":"https://records.example/r/1","echo":{"title":"Invoice 7"}})")},
      {"content_only", json::object(), false,
       json::parse(R"([{"type":"text","text":"plain words"}])")},
      {"fails", json::object(), true, json::parse(R"([{"type":"text","text":"it went wrong"}])")},
      {"rpc_error", json::object(), true, nullptr},
      {"chatty", json::object(), false, json::parse(R"([{"type":"text","text":"done talking"}])")},
      {"argv", json::object(), false, json::parse(R"({"argv":["one arg with spaces","","x"]})")},
  };
  for (const auto& c : cases) {
    auto outcome = run(manager_->call(id, c.tool, c.args));
    ASSERT_TRUE(outcome.has_value()) << c.tool << ": " << outcome.error().message;
    EXPECT_FALSE(outcome->outcome_unknown) << c.tool;
    EXPECT_EQ(outcome->is_error, c.is_error) << c.tool;
    // The content is a pointer that may be null; comparing through a JSON null lets the
    // "rpc_error" row share this check.
    EXPECT_EQ(outcome->content ? *outcome->content : json(nullptr), c.content) << c.tool;
  }
  // Each call listed the tools and called once.
  EXPECT_EQ(calls(), (std::vector<std::string>{"structured", "content_only", "fails", "rpc_error",
                                               "chatty", "argv"}));
  EXPECT_NE(logs.line("mcp tool called"), "");
  // What the server prints to stderr is not ours to log: none of the captured messages may contain
  // its "noise".
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find("noise"), std::string::npos) << record.message;
  }
}

TEST_F(McpClientTest, CallsAreRefusedBeforeAnyConnectionWhenTheyCannotBeMade) {
  require_sdk();
  const auto id = ready({"structured"});
  struct Case {
    McpServerId server;
    std::string tool;
    json args;
    ErrorCode code;
    std::string message;
  };
  // The rows with two faults fix the order of the checks: the server must exist, then the tool
  // must be granted, then the arguments must be an object. So id 99 with an array answers "not
  // found", and an ungranted tool with null answers "not approved".
  const std::vector<Case> cases = {
      {McpServerId(99), "structured", json::object(), ErrorCode::kNotFound, "mcp server not found"},
      {id, "fails", json::object(), ErrorCode::kApprovalRequired, "mcp tool not approved"},
      {id, "structured", json::array(), ErrorCode::kValidationFailed,
       "mcp tool arguments must be an object"},
      {id, "structured", nullptr, ErrorCode::kValidationFailed,
       "mcp tool arguments must be an object"},
      // Two inputs wrong at once: the earlier check answers.
      {McpServerId(99), "fails", json::array(), ErrorCode::kNotFound, "mcp server not found"},
      {id, "fails", nullptr, ErrorCode::kApprovalRequired, "mcp tool not approved"},
  };
  for (const auto& c : cases) {
    auto outcome = run(manager_->call(c.server, c.tool, c.args));
    ASSERT_FALSE(outcome.has_value()) << c.message;
    EXPECT_THAT(outcome.error(), ApiErrorIs(c.code, c.message));
  }
  auto r = db().write([&](::orvel::store::WriteTx& tx) {
    return tx.conn().exec("UPDATE mcp_server SET enabled=0");
  });
  ASSERT_TRUE(r.has_value());
  // The enabled flag is checked after existence and before the grant and the arguments, as the
  // next call shows: an ungranted tool with an array also answers "disabled".
  EXPECT_THAT(run(manager_->call(id, "structured", json::object())).error(),
              ApiErrorIs(ErrorCode::kPermissionDenied, "mcp server disabled"));
  EXPECT_THAT(run(manager_->call(id, "fails", json::array())).error(),
              ApiErrorIs(ErrorCode::kPermissionDenied, "mcp server disabled"));
  EXPECT_TRUE(calls().empty());
}

// A schema changed (or the tool gone) between approval and call: not called, the fresh
// listing recorded, the tool shown as changed.
TEST_F(McpClientTest, ASchemaChangedSinceApprovalIsNotCalled) {
  require_sdk();
  const auto id = ready({"structured"});
  std::ofstream(dir_.path() / "flag") << "1";
  orvel::testing::LogCapture logs;
  // The cached fingerprint still matches the grant at this point. The call lists the tools again
  // and weighs the grant against that fresh listing, so a change made since the last test is
  // caught before the tool runs.
  auto outcome = run(manager_->call(id, "structured", {{"title", "t"}}));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_THAT(outcome.error(), ApiErrorIs(ErrorCode::kApprovalRequired, "mcp tool schema changed"));
  EXPECT_TRUE(calls().empty());
  // The refused call has stored the listing it fetched, so the change is visible at once and
  // approving again pins the new schema.
  EXPECT_TRUE(info_of(id).fingerprint_changed);
  EXPECT_EQ(column(id, "status"), "needs_approval");
  EXPECT_NE(logs.line("mcp tool schema changed: re-approval required"), "");

  // A grant for a tool the server no longer lists reads the same way.
  auto r = db().write([&](::orvel::store::WriteTx& tx) {
    return tx.conn().exec(
        "UPDATE mcp_server SET approved_tools_json='[{\"name\":\"gone\",\"fingerprint\":\"f\"}]'");
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(run(manager_->call(id, "gone", json::object())).error(),
              ApiErrorIs(ErrorCode::kApprovalRequired, "mcp tool schema changed"));
}

// Only the first grant of the tool's name is weighed: a stale one ahead of a valid one refuses
// the call and is kept as it was; the log lines carry the level and fields they are read by.
TEST_F(McpClientTest, TheFirstGrantOfTheToolsNameDecides) {
  const auto id = add("raw", McpStdio{.command = ORVEL_RAW_MCP_SERVER, .args = {"echo"}});
  ASSERT_TRUE(run(manager_->test(id))->passed);
  ASSERT_TRUE(run(manager_->approve(id, {"echo"}, true)).has_value());
  // The grant is taken from the row as approve() wrote it, so it holds the true fingerprint of the
  // server's tool and can be put back in either order.
  const auto valid = json::parse(column(id, "approved_tools_json")).at(0);
  const auto grants = [&](const json& list) {
    auto r = db().write([&](::orvel::store::WriteTx& tx) {
      auto st = tx.conn().prepare("UPDATE mcp_server SET approved_tools_json=?2 WHERE id=?1");
      if (!st) return std::expected<void, ::orvel::store::StoreError>(std::unexpected(st.error()));
      if (auto b = st->bind(1, id.value()); !b) return b;
      // A named variable, because the binding is a view: the bytes must live until the statement
      // has run.
      const auto text = list.dump();
      if (auto b = st->bind(2, std::string_view(text)); !b) return b;
      return st->run();
    });
    EXPECT_TRUE(r.has_value());
    return list.dump();
  };
  const json stale = {{"name", "echo"}, {"fingerprint", "stale"}};
  const auto stale_first = grants(json::array({stale, valid}));
  orvel::testing::LogCapture logs;
  EXPECT_THAT(run(manager_->call(id, "echo", {{"n", 1}})).error(),
              ApiErrorIs(ErrorCode::kApprovalRequired, "mcp tool schema changed"));
  // The refusal records the listing but doesn't drop or reorder grants; the text is the same as
  // the one written.
  EXPECT_EQ(column(id, "approved_tools_json"), stale_first);
  EXPECT_EQ(logs.line("mcp tool schema changed"),
            "info orvel_flows::mcp_client mcp tool schema changed: re-approval required server=" +
                std::to_string(id.value()));

  // The same two grants in the other order: the valid one is found first, and the stale one behind
  // it doesn't matter.
  grants(json::array({valid, stale}));
  auto called = run(manager_->call(id, "echo", {{"n", 1}}));
  ASSERT_TRUE(called.has_value()) << called.error().message;
  EXPECT_EQ(*called->content, json::parse(R"({"n":1})"));
  EXPECT_EQ(logs.line("mcp tool called"), "info orvel_flows::mcp_client mcp tool called server=" +
                                              std::to_string(id.value()) + " is_error=false");
}

// Store failures answer as the store maps them: a step check that cannot be read is no
// refusal of the approval, and a changed schema that cannot be recorded gives the recording's
// error. Neither reaches the tool.
TEST_F(McpClientTest, StoreFailuresAnswerAsTheStoreMapsThem) {
  const auto id = add("raw", McpStdio{.command = ORVEL_RAW_MCP_SERVER, .args = {"echo"}});
  ASSERT_TRUE(run(manager_->test(id))->passed);
  ASSERT_TRUE(run(manager_->approve(id, {"echo"}, true)).has_value());
  const auto exec = [&](const std::string& sql) {
    auto r = db().write([&](::orvel::store::WriteTx& tx) { return tx.conn().exec(sql); });
    ASSERT_TRUE(r.has_value()) << sql;
  };
  const auto approval =
      kernel::ApprovalId(*contract::Uuid::parse("0190f3a2-5b7c-7d8e-9f01-23456789abcd"));
  // The step is in the one state the port accepts, so the renamed table is the sole reason left
  // for the failure that follows.
  step_holding(approval.to_string(), "running");
  // With the table out of reach the query for the step fails, which must stay distinct from a
  // query that finds no running step. Answering "approval required" would send the user to approve
  // something already approved.
  exec("ALTER TABLE flow_step RENAME TO flow_step_rows");
  auto unread = run(manager_->call_tool(id, "echo", json::object(), approval));
  ASSERT_FALSE(unread.has_value());
  EXPECT_NE(unread.error().code, ErrorCode::kApprovalRequired) << unread.error().message;
  // The table is put back before the second half, which needs the store whole except for the one
  // update it blocks.
  exec("ALTER TABLE flow_step_rows RENAME TO flow_step");

  // No real schema has the fingerprint "f", so the call takes the path for a changed schema and
  // tries to record the listing. The trigger aborts that update, as it fires on any change of
  // tools_cache_json.
  exec(
      "UPDATE mcp_server SET approved_tools_json='[{\"name\":\"echo\",\"fingerprint\":\"f\"}]';"
      "CREATE TEMP TRIGGER no_listing BEFORE UPDATE OF tools_cache_json ON mcp_server "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  const auto cached = column(id, "tools_cache_json");
  auto unrecorded = run(manager_->call(id, "echo", json::object()));
  ASSERT_FALSE(unrecorded.has_value());
  EXPECT_NE(unrecorded.error().message, "mcp tool schema changed");
  EXPECT_EQ(column(id, "tools_cache_json"), cached);
}

// A listing that fails before a call answers the listing's error and, unlike a test of the
// server, leaves its row as it was.
TEST_F(McpClientTest, AFailedListingBeforeACallLeavesTheRowAlone) {
  const auto id =
      add("endless", McpStdio{.command = ORVEL_RAW_MCP_SERVER, .args = {"endless-cursor"}});
  auto granted = db().write([&](::orvel::store::WriteTx& tx) {
    // This server can't pass a test, so approve() would have no listing to pin. The grant is
    // written by hand to get the call past its check and as far as the listing.
    return tx.conn().exec(
        "UPDATE mcp_server SET approved_tools_json='[{\"name\":\"echo\",\"fingerprint\":\"f\"}]'");
  });
  ASSERT_TRUE(granted.has_value());
  auto called = run(manager_->call(id, "echo", json::object()));
  ASSERT_FALSE(called.has_value());
  EXPECT_THAT(called.error(),
              ApiErrorIs(ErrorCode::kProviderUnavailable, "mcp server unavailable"));
  EXPECT_TRUE(called.error().retryable);
  // The three columns still hold what add() gave them. test() on this kind of server stores
  // "error" and a code instead, as the test of the hostile server shows.
  EXPECT_EQ(column(id, "status"), "needs_approval");
  EXPECT_EQ(column(id, "last_error_code"), "<null>");
  EXPECT_EQ(column(id, "tools_cache_json"), "<null>");
}

// SDK: a lost answer. The slow tool's wait times out: the server gets the cancellation (its
// abort signal fires), the outcome is unknown; a server exiting mid-call gives the same.
TEST_F(McpClientTest, LostAnswersAreOutcomeUnknownAndNeverRetried) {
  require_sdk();
  const auto id = ready({"slow", "exits"});
  make_manager(8s);  // room for a loaded machine to start the server; the tool takes 30 s
  orvel::testing::LogCapture logs;
  auto slow = run(manager_->call(id, "slow", json::object()));
  ASSERT_TRUE(slow.has_value()) << slow.error().message;
  // Not reported as an error, because the tool may have done its work before the answer was lost.
  // The caller must be able to see that a second try could do it twice.
  EXPECT_TRUE(slow->outcome_unknown);
  EXPECT_FALSE(slow->is_error);
  EXPECT_EQ(slow->content, nullptr);
  // The cancellation reaches the server on its own time, after the call has returned here, so the
  // file it writes is waited for.
  EXPECT_TRUE(eventually([&] { return fs::exists(dir_.path() / "aborted"); }))
      << "the server never saw the cancellation";
  // A search backwards from position 0 finds the word just at the start of the line, so this
  // checks the level.
  EXPECT_EQ(logs.line("mcp tool call outcome unknown").rfind("warning", 0), 0u);

  make_manager(kTimeout);
  auto exits = run(manager_->call(id, "exits", json::object()));
  ASSERT_TRUE(exits.has_value());
  EXPECT_TRUE(exits->outcome_unknown);
  // Each tool is listed once: neither lost answer led to a second attempt.
  EXPECT_EQ(calls(), (std::vector<std::string>{"slow", "exits"}));
}

// A server started through a wrapper shell: closing ends the whole group, not just the shell.
TEST_F(McpClientTest, ClosingEndsTheWholeProcessGroup) {
  require_sdk();
  const auto pid_file = dir_.path() / "grandchild";
  std::string server;
  const auto sdk = sdk_stdio();
  // Each argument goes in single quotes, so the shell passes it on as one word even with spaces in
  // a path.
  for (const auto& a : std::get<McpStdio>(sdk).args) server += " '" + a + "'";
  // The shell starts a background sleep, whose id $! goes to the file, and then runs node. The
  // sleep has no part in the session and would outlive both if closing reached just the shell or
  // the server.
  const auto id = add("Wrapped", McpStdio{"/bin/sh",
                                          {"-c", "sleep 300 & echo $! > '" + pid_file.string() +
                                                     "'; '" + ORVEL_NODE_BINARY + "'" + server}});
  ASSERT_TRUE(run(manager_->test(id))->passed);
  const auto pid = std::stoi(read_file(pid_file));
  // Polled, because the sleep isn't our own child: its end shows up here a little after the group
  // was signalled.
  EXPECT_TRUE(eventually([&] { return !running(pid); })) << "grandchild " << pid << " survived";
  // Cleans up after a failure, so a surviving sleep doesn't run on for five minutes after the
  // test.
  if (running(pid)) ::kill(pid, SIGKILL);
}

// A wrapper that ignores TERM and stays after its server left: KILL follows after the grace.
TEST_F(McpClientTest, AGroupIgnoringTermIsKilled) {
  const auto pid_file = dir_.path() / "stubborn";
  // An empty trap makes the shell ignore TERM, and programs it starts inherit that. $$ is the
  // shell's own id. When the raw server leaves at the end of its input the shell moves on to the
  // sleep, so neither the closed pipe nor TERM ends it.
  const auto id =
      add("Stubborn", McpStdio{"/bin/sh",
                               {"-c", "trap '' TERM; echo $$ > '" + pid_file.string() + "'; '" +
                                          ORVEL_RAW_MCP_SERVER + "' echo; sleep 300"}});
  ASSERT_TRUE(run(manager_->test(id))->passed);
  const auto pid = std::stoi(read_file(pid_file));
  // Checked at once, without polling: the test of the server may not return before the group it
  // started is dead.
  EXPECT_FALSE(running(pid));
}

// The port: an approval held by a running workflow step, checked before anything else.
TEST_F(McpClientTest, ThePortNeedsAnApprovalOfARunningStep) {
  require_sdk();
  const auto id = ready({"structured"});
  const auto approval =
      kernel::ApprovalId(*contract::Uuid::parse("0190f3a2-5b7c-7d8e-9f01-23456789abcd"));
  // Server 99 doesn't exist, and still the answer is about the approval: the port checks that
  // before it looks up the server.
  auto none = run(manager_->call_tool(McpServerId(99), "structured", json::object(), std::nullopt));
  EXPECT_THAT(none.error(),
              ApiErrorIs(ErrorCode::kApprovalRequired, "external write needs approval"));
  // The empty state stands for no step at all. The other two hold the very same approval, but a
  // step still waiting or already done doesn't permit a write.
  for (const std::string state : {"", "awaiting_approval", "done"}) {
    if (!state.empty()) step_holding(approval.to_string(), state);
    auto refused = run(manager_->call_tool(id, "structured", {{"title", "t"}}, approval));
    ASSERT_FALSE(refused.has_value()) << state;
    EXPECT_THAT(refused.error(), ApiErrorIs(ErrorCode::kApprovalRequired,
                                            "approval not bound to a running workflow step"))
        << state;
  }
  step_holding(approval.to_string(), "running");
  auto called = run(manager_->call_tool(id, "structured", {{"title", "t"}}, approval));
  ASSERT_TRUE(called.has_value()) << called.error().message;
  EXPECT_EQ(called->content->at("url"), "https://records.example/r/1");
  // One entry for four tries with this approval: the three refusals ended before the tool.
  EXPECT_EQ(calls(), std::vector<std::string>{"structured"});
}

TEST_F(McpClientTest, DeliveriesSendTheFilesAndOnlyTheUserMayStartThem) {
  require_sdk();
  const auto id = ready({"structured", "fails", "exits"});
  const std::vector<DeliveredFile> files = {{"messages/001.eml", "From: a\r\n"},
                                            {"manifest.JSON", "{}"}};
  // A workflow is refused here even though the tool is granted and the server works: the rule is
  // about who asks.
  EXPECT_THAT(
      run(deliver_to_mcp(*manager_, kernel::Caller::workflow(1, {}), id, "structured", files))
          .error(),
      ApiErrorIs(ErrorCode::kApprovalRequired, "external export needs the user"));
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(run(deliver_to_mcp(*manager_, kernel::Caller::ui("main"), id, "structured", files))
                  .has_value());
  EXPECT_THAT(
      run(deliver_to_mcp(*manager_, kernel::Caller::ui("main"), id, "fails", files)).error(),
      ApiErrorIs(ErrorCode::kProviderUnavailable, "external tool reported an error"));
  EXPECT_EQ(calls(), (std::vector<std::string>{"structured", "fails"}));
  // The first line belongs to the call of "structured"; the calls after it add their own lines.
  const auto sent = json::parse(lines_of(dir_.path() / "arguments.jsonl").at(0));
  // "From: a\r\n" is 9 bytes, so its base64 has 12 characters and no padding; "{}" is 2 bytes and
  // ends in one "=". The digests are over the file's own bytes, not over the base64.
  // "manifest.JSON" gets the general type, since endings are matched by case.
  EXPECT_EQ(sent, json::parse(R"({"files":[
      {"path":"messages/001.eml","mimeType":"message/rfc822","contentBase64":"RnJvbTogYQ0K",
       "sha256":"7568955cd923db8fd9bb074f39e277a3c31a89a4bfb8ffeb0b6966ac3d3b9be1"},
      {"path":"manifest.JSON","mimeType":"application/octet-stream","contentBase64":"e30=",
       "sha256":"44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a"}]})"));
  // The tool's error may be tried again; a lost answer may not, as the export may have landed.
  EXPECT_TRUE(run(deliver_to_mcp(*manager_, kernel::Caller::ui("main"), id, "fails", files))
                  .error()
                  .retryable);
  auto lost = run(deliver_to_mcp(*manager_, kernel::Caller::ui("main"), id, "exits", files));
  ASSERT_FALSE(lost.has_value());
  EXPECT_THAT(lost.error(), ApiErrorIs(ErrorCode::kSendOutcomeUnknown, "export outcome unknown"));
  EXPECT_FALSE(lost.error().retryable);
}

TEST_F(McpClientTest, AMissingExecutableOrATimedOutStartIsUnavailable) {
  const auto missing = add("Missing", McpStdio{"/nonexistent/orvel-mcp-server", {}});
  auto row = run(manager_->load(missing));
  ASSERT_TRUE(row.has_value());
  // connect() is called directly and not through test(), because test() keeps just the code, and
  // the message and the retry mark are what this test is about.
  auto opened = run(manager_->connect(*row));
  ASSERT_FALSE(opened.has_value());
  EXPECT_THAT(opened.error(),
              ApiErrorIs(ErrorCode::kProviderUnavailable, "mcp server unavailable"));
  EXPECT_TRUE(opened.error().retryable);
  // Nobody listening at an https URL reads the same.
  const auto nobody = add("Nobody", McpHttp{"https://127.0.0.1:1/mcp"}, "tok");
  auto refused = run(manager_->connect(*run(manager_->load(nobody))));
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error(),
              ApiErrorIs(ErrorCode::kProviderUnavailable, "mcp server unavailable"));

  // A server that never answers initialize: the connect times out and the child is gone.
  make_manager(500ms);
  const auto pid_file = dir_.path() / "silent";
  // exec replaces the shell with the sleep under the same process id, so the id in the file is
  // that of the very process the manager started.
  const auto silent =
      add("Silent",
          McpStdio{"/bin/sh", {"-c", "echo $$ > '" + pid_file.string() + "'; exec sleep 300"}});
  auto slow = run(manager_->connect(*run(manager_->load(silent))));
  ASSERT_FALSE(slow.has_value());
  EXPECT_THAT(slow.error(), ApiErrorIs(ErrorCode::kProviderUnavailable, "mcp server timed out"));
  const auto pid = std::stoi(read_file(pid_file));
  // No polling here either: when the time-out is reported the child must already have been ended
  // and reaped.
  EXPECT_FALSE(running(pid));
}

// ---- a hostile server ----------------------------------------------------------------------

// A hand-written server that speaks badly: a line past the 16 MiB bound, cursors without end
// or coming back, lines that are no message, answers to ids never asked, and a sampling
// request in the middle of a call (answered "method not found", the call goes on).
TEST_F(McpClientTest, AHostileServerIsBoundedAndNothingIsCached) {
  const auto raw = [&](const std::string& mode) {
    return McpStdio{.command = ORVEL_RAW_MCP_SERVER,
                    .args = {mode, (dir_.path() / "replies").string()}};
  };
  // Two of the modes do send pages before they fail. Nothing of those may be kept, so the cache
  // column must still be NULL afterwards.
  for (const std::string mode : {"oversized", "endless-cursor", "repeat-cursor"}) {
    const auto id = add(mode, raw(mode));
    auto tested = run(manager_->test(id));
    ASSERT_TRUE(tested.has_value()) << mode;
    EXPECT_FALSE(tested->passed) << mode;
    EXPECT_EQ(tested->error, ErrorCode::kProviderUnavailable) << mode;
    EXPECT_EQ(column(id, "tools_cache_json"), "<null>") << mode;
    EXPECT_EQ(column(id, "status"), "error") << mode;
  }
  // A listing that never comes ends the test at the manager's time-out, as a failure.
  make_manager(500ms);
  const auto mute = add("mute-list", raw("mute-list"));
  auto unanswered = run(manager_->test(mute));
  ASSERT_TRUE(unanswered.has_value());
  EXPECT_FALSE(unanswered->passed);
  EXPECT_EQ(unanswered->error, ErrorCode::kProviderUnavailable);
  EXPECT_EQ(column(mute, "status"), "error");
  EXPECT_EQ(column(mute, "last_error_code"), "PROVIDER_UNAVAILABLE");
  // The same listing before a call of a granted tool: the call ends at the time-out too.
  auto granted = db().write([&](::orvel::store::WriteTx& tx) {
    return tx.conn().exec(
        "UPDATE mcp_server SET approved_tools_json='[{\"name\":\"echo\",\"fingerprint\":\"f\"}]'"
        " WHERE id=" +
        std::to_string(mute.value()));
  });
  ASSERT_TRUE(granted.has_value());
  auto late = run(manager_->call(mute, "echo", json::object()));
  ASSERT_FALSE(late.has_value());
  // The time ran out during the listing, before the tool was called. It is therefore a plain error
  // that may be tried again, not an unknown outcome.
  EXPECT_THAT(late.error(), ApiErrorIs(ErrorCode::kProviderUnavailable, "mcp server timed out"));
  EXPECT_TRUE(late.error().retryable);
  make_manager(kTimeout);
  // These servers misbehave but also answer properly; the bad lines have to be stepped over
  // without losing the real answer.
  for (const std::string mode : {"garbage", "unknown-id", "sampling"}) {
    const auto id = add(mode, raw(mode));
    ASSERT_TRUE(run(manager_->test(id))->passed) << mode;
    ASSERT_TRUE(run(manager_->approve(id, {"echo"}, true)).has_value());
    auto outcome = run(manager_->call(id, "echo", {{"n", 1}}));
    ASSERT_TRUE(outcome.has_value()) << mode << ": " << outcome.error().message;
    EXPECT_FALSE(outcome->outcome_unknown) << mode;
    EXPECT_EQ(*outcome->content, json::parse(R"({"n":1})")) << mode;
  }
  const auto replies = lines_of(dir_.path() / "replies");
  // All the modes were given the same file, yet it holds a single line: the sampling request is
  // the one thing the client had to answer. Stray lines and unknown ids get no reply.
  ASSERT_EQ(replies.size(), 1u);
  const auto reply = json::parse(replies[0]);
  // The reply carries the server's own id and the JSON-RPC code for an unknown method, so the
  // server isn't left waiting.
  EXPECT_EQ(reply.at("id"), "server-1");
  EXPECT_EQ(reply.at("error").at("code"), -32601);
}

// A server that settled on revision 2025-03-26 sends its answers in batches, after a log
// notification and a ping: every element is read, the answer among them, and the ping is
// answered in one batch of replies. Under 2025-06-18, which has no batches, the same text is
// no message and the answer never comes.
TEST_F(McpClientTest, BatchesAreReadUnderTheRevisionThatHasThem) {
  const auto raw = [&](const std::string& mode) {
    // Each mode gets its own file of replies, so the empty file expected at the end can't be
    // filled by the first server.
    return McpStdio{.command = ORVEL_RAW_MCP_SERVER,
                    .args = {mode, (dir_.path() / (mode + "-replies")).string()}};
  };
  const auto id = add("batch", raw("batch"));
  auto tested = run(manager_->test(id));
  ASSERT_TRUE(tested.has_value()) << tested.error().message;
  ASSERT_TRUE(tested->passed);
  ASSERT_TRUE(run(manager_->approve(id, {"echo"}, true)).has_value());
  auto outcome = run(manager_->call(id, "echo", {{"n", 1}}));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_FALSE(outcome->outcome_unknown);
  EXPECT_FALSE(outcome->is_error);
  EXPECT_EQ(*outcome->content, json::parse(R"({"n":1})"));
  const auto replies = dir_.path() / "batch-replies";
  // The client's replies and its result travel separately, so the second batch may be written
  // after the call has returned; the file is polled for it.
  EXPECT_TRUE(eventually([&] { return lines_of(replies).size() >= 2; }))
      << "a batch of replies for the listing and one for the call";
  for (const auto& line : lines_of(replies)) {
    // Each line must be an array even though it holds one reply: a batch of requests is answered
    // with a batch.
    EXPECT_EQ(json::parse(line),
              json::parse(R"([{"jsonrpc":"2.0","id":"server-ping","result":{}}])"));
  }

  make_manager(3s);  // the answer never comes
  const auto newer = add("batch-newer", raw("batch-newer"));
  auto refused = run(manager_->test(newer));
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->passed);
  EXPECT_EQ(refused->error, ErrorCode::kProviderUnavailable);
  EXPECT_TRUE(lines_of(dir_.path() / "batch-newer-replies").empty());
}

// The same over streamable HTTP: a batch as the JSON body of the answer, and as the data of
// an event, read under 2025-03-26 (the ping answered in one batch POST) and not under
// 2025-06-18.
TEST_F(McpClientTest, HttpBatchesAreReadUnderTheRevisionThatHasThem) {
  const auto tls = orvel::testing::make_self_signed_cert(dir_.path());
  orvel::testing::LoopbackHttpServer server(tls);
  // The handler runs on the server's threads while the test reads the list from its own, so both
  // sides take this lock.
  std::mutex mutex;
  std::vector<json> client_batches;
  // The path chooses the behaviour: "/json/2025-03-26" answers with JSON bodies and settles on
  // that revision. matches[1] is the form of the body and matches[2] the revision.
  server.routes().Post(R"(/(json|events)/([0-9-]+))", [&](const httplib::Request& req,
                                                          httplib::Response& res) {
    // Parsing without exceptions: a body that isn't JSON gives a discarded value, neither array
    // nor object, and falls through to the 202 below.
    const auto message = json::parse(req.body, nullptr, false);
    if (message.is_array()) {
      std::lock_guard lock(mutex);
      client_batches.push_back(message);
    }
    // Notifications have no id and batches of replies are arrays; neither expects an answer, so
    // they are just accepted.
    if (!message.is_object() || !message.contains("id")) {
      res.status = 202;
      return;
    }
    const json id = message["id"];
    json answer = {{"jsonrpc", "2.0"}, {"id", id}};
    // Answered alone and not in a batch: the revision that decides whether batches may be read
    // isn't settled until this answer has arrived.
    if (message["method"] == "initialize") {
      answer["result"] = {{"protocolVersion", std::string(req.matches[2])},
                          {"capabilities", {{"tools", json::object()}}},
                          {"serverInfo", {{"name", "batch"}, {"version", "1"}}}};
      res.set_content(answer.dump(), "application/json");
      return;
    }
    answer["result"] = {
        {"tools", json::array({{{"name", "echo"}, {"inputSchema", {{"type", "object"}}}}})}};
    // The answer comes last, behind a notification and a ping, so a client that stops at the first
    // element, or answers the ping and forgets the rest, fails the listing.
    const json batch =
        json::array({json{{"jsonrpc", "2.0"},
                          {"method", "notifications/message"},
                          {"params", {{"level", "info"}}}},
                     json{{"jsonrpc", "2.0"}, {"id", "server-ping"}, {"method", "ping"}}, answer});
    if (req.matches[1] == "json") {
      res.set_content(batch.dump(), "application/json");
    } else {
      res.set_content("data: " + batch.dump() + "\n\n", "text/event-stream");
    }
  });
  server.start();
  // The certificate is self-signed, so it has to serve as the CA file itself, or every connection
  // would fail in the TLS handshake.
  make_manager(kTimeout, tls.cert.string());
  for (const std::string body : {"json", "events"}) {
    for (const std::string version : {"2025-03-26", "2025-06-18"}) {
      SCOPED_TRACE(body + " " + version);
      const auto id = add(body + version, McpHttp{server.url("/" + body + "/" + version)});
      auto tested = run(manager_->test(id));
      ASSERT_TRUE(tested.has_value()) << tested.error().message;
      // The same body is sent under both revisions, so the difference in the result can come only
      // from the revision that was agreed.
      EXPECT_EQ(tested->passed, version == "2025-03-26");
    }
  }
  std::lock_guard lock(mutex);
  // Two forms of body times the one revision with batches makes 2. A third entry would mean that a
  // ping was answered under 2025-06-18.
  ASSERT_EQ(client_batches.size(), 2u) << "one batch of replies per listing under 2025-03-26";
  for (const auto& batch : client_batches) {
    EXPECT_EQ(batch, json::parse(R"([{"jsonrpc":"2.0","id":"server-ping","result":{}}])"));
  }
}

// An https server whose initialize answer is past the 16 MiB bound, as one JSON body or as
// one event; the same answer with a small pad opens the session.
TEST_F(McpClientTest, AnHttpAnswerPastTheBoundIsUnavailable) {
  const auto tls = orvel::testing::make_self_signed_cert(dir_.path());
  orvel::testing::LoopbackHttpServer server(tls);
  // The id is fixed at 1, which fits the first request of a session; each of these servers is
  // asked for nothing beyond initialize that needs a body.
  const auto answer = [](std::size_t pad) {
    return R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-11-25",)"
           R"("capabilities":{},"serverInfo":{"name":"big","version":"1"},"pad":")" +
           std::string(pad, 'x') + "\"}}";
  };
  // 17 MiB, 17,825,792 bytes of padding, one MiB over the bound. The answer is otherwise valid, so
  // its size is the sole fault in it.
  const std::size_t huge = std::size_t{17} << 20;
  server.routes().Post("/small", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(answer(1024), "application/json");
  });
  server.routes().Post("/json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(answer(huge), "application/json");
  });
  server.routes().Post("/events", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("data: " + answer(huge) + "\n\n", "text/event-stream");
  });
  server.start();
  make_manager(kTimeout, tls.cert.string());
  const auto small = add("small", McpHttp{server.url("/small")});
  // The control: the same text with 1024 bytes of padding opens a session, so the unknown "pad"
  // member is not what gets the large ones refused.
  EXPECT_TRUE(run(manager_->connect(*run(manager_->load(small)))).has_value());
  for (const std::string path : {"/json", "/events"}) {
    const auto id = add(path, McpHttp{server.url(path)});
    auto opened = run(manager_->connect(*run(manager_->load(id))));
    ASSERT_FALSE(opened.has_value()) << path;
    EXPECT_THAT(opened.error(),
                ApiErrorIs(ErrorCode::kProviderUnavailable, "mcp server unavailable"));
  }
}

// ---- the SDK server over streamable HTTP
// ---------------------------------------------------------

class McpHttpTest : public McpClientTest {
 protected:
  // Starts the SDK's https server; answers as event streams, or as JSON bodies.
  void start(bool json_answers) {
    require_sdk();
    tls_ = orvel::testing::make_self_signed_cert(dir_.path());
    std::vector<std::string> args = {
        ORVEL_MCP_SDK_SERVER, ORVEL_MCP_SDK_DIR, "--transport",      "https", "--dir",
        dir_.path().string(), "--cert",          tls_.cert.string(), "--key", tls_.key.string()};
    if (json_answers) args.push_back("--json");
    // The server is a child process with its own log, since over https the manager only connects
    // and doesn't start anything.
    server_.emplace(ORVEL_NODE_BINARY, std::move(args),
                    std::vector<orvel::testing::ChildProcess::EnvChange>{},
                    dir_.path() / "sdk-server.log");
    // The server picks its port and writes it to this file, so text in the file means it can be
    // reached. A leftover file from an earlier server would end the wait too soon and has to be
    // removed before a second start.
    ASSERT_TRUE(eventually([&] { return !read_file(dir_.path() / "port").empty(); }))
        << "the SDK https server did not start";
    url_ = "https://127.0.0.1:" + read_file(dir_.path() / "port") + "/mcp";
    // Comes last because the manager needs the certificate made above. It replaces the one from
    // the constructor, which didn't know this CA file.
    make_manager(kTimeout, tls_.cert.string());
  }
  // One object for each request the server received, in order of arrival, with the headers the
  // tests look at.
  std::vector<json> requests() const {
    std::vector<json> out;
    for (const auto& line : lines_of(dir_.path() / "headers.jsonl"))
      out.push_back(json::parse(line));
    return out;
  }

  orvel::testing::TlsFiles tls_;
  // Killed when the test ends.
  std::optional<orvel::testing::ChildProcess> server_;
  std::string url_;
};

// SDK over https: initialize, tools/list, tools/call; the session id and the revision go
// along, the user agent is ours, the bearer is sent bare whatever prefix it was stored
// with, and the session is deleted at close.
TEST_F(McpHttpTest, SdkHttpsSessionsCarryTheHeaders) {
  for (const bool json_answers : {false, true}) {
    SCOPED_TRACE(json_answers ? "JSON answers" : "event-stream answers");
    if (server_) {
      // The old server is ended before its files are deleted, so it can't write to them again. The
      // port file must go so that start() waits for the new server, and the other two so that the
      // counts begin at zero.
      server_.reset();
      fs::remove(dir_.path() / "port");
      fs::remove(dir_.path() / "headers.jsonl");
      fs::remove(dir_.path() / "calls");
    }
    start(json_answers);
    const auto id = add("Remote", McpHttp{url_}, "Bearer tok-1");
    auto tested = run(manager_->test(id));
    ASSERT_TRUE(tested.has_value());
    ASSERT_TRUE(tested->passed) << (tested->error ? contract::error::wire_name(*tested->error)
                                                  : "");
    EXPECT_EQ(tested->tool_count, 8u);
    ASSERT_TRUE(run(manager_->approve(id, {"structured"}, true)).has_value());
    auto outcome = run(manager_->call(id, "structured", {{"title", "t"}}));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(outcome->content->at("echo"), json::parse(R"({"title":"t"})"));

    const auto seen = requests();
    ASSERT_GE(seen.size(), 6u);
    std::string session;
    int deletes = 0;
    for (const auto& r : seen) {
      EXPECT_EQ(r.at("userAgent"), "orvel/0.1.0");
      EXPECT_EQ(r.at("authorization"), "Bearer tok-1");
      if (r.at("method") == "DELETE") ++deletes;
      // The first request of a session has no session id yet; from the moment one is sent, the
      // agreed revision has to go with it.
      if (r.at("session").is_string()) {
        EXPECT_EQ(r.at("protocolVersion"), "2025-11-25");
        if (session.empty()) session = r.at("session");
      }
    }
    // Position 0 is initialize, which goes out before the server has given an id. The request
    // after it must carry the id already.
    EXPECT_EQ(seen[0].at("session"), nullptr);  // initialize
    EXPECT_EQ(seen[1].at("session"), session);  // echoed from then on
    EXPECT_EQ(deletes, 2);                      // the test's session and the call's

    // A bare stored token sends the same header; no bearer sends none.
    fs::remove(dir_.path() / "headers.jsonl");
    const auto bare = add("Bare", McpHttp{url_}, "tok-1");
    const auto open = add("Open", McpHttp{url_});
    ASSERT_TRUE(run(manager_->test(bare))->passed);
    // The file grows by appending, so its length here marks the border: what comes before it was
    // sent for "Bare", what follows for "Open".
    const auto bare_seen = requests();
    ASSERT_TRUE(run(manager_->test(open))->passed);
    const auto all_seen = requests();
    for (std::size_t i = 0; i < all_seen.size(); ++i) {
      // An empty json() is null, which is how the server records a request without this header.
      EXPECT_EQ(all_seen[i].at("authorization"),
                i < bare_seen.size() ? json("Bearer tok-1") : json())
          << i;
    }
  }
}

// ---- the operations
// ------------------------------------------------------------------------------

class McpOpsTest : public McpClientTest {
 protected:
  // manager_ already exists here, since the base fixture's constructor has run. The operations are
  // registered and the Flows service gets the manager before the dispatcher is built from both.
  McpOpsTest() {
    ops::register_operations(registry_);
    auto flows = std::make_shared<Flows>(db(), ports_);
    flows->set_mcp(manager_);
    auto builder = kernel::Ctx::builder();
    builder.clock(clock_);
    builder = kernel_.provide(std::move(builder));
    builder.provide(flows);
    dispatcher_.emplace(registry_, builder.build(), io_.get_executor());
  }
  // Calls as the main window unless told otherwise; that is the caller allowed to use all six
  // operations here.
  kernel::OpResult call(const std::string& name, json input,
                        kernel::Caller caller = kernel::Caller::ui("main")) {
    return orvel::testing::run(io_, dispatcher_->call(name, std::move(caller), std::move(input)));
  }
  kernel::Registry registry_;
  std::optional<kernel::Dispatcher> dispatcher_;
};

TEST_F(McpOpsTest, TheSixOperationsThroughTheDispatcher) {
  require_sdk();
  EXPECT_EQ(*call("mcpServer.list", json::object()), json::parse(R"({"servers":[]})"));
  auto added =
      call("mcpServer.add", {{"name", " SDK "}, {"transport", *contract::to_value(sdk_stdio())}});
  ASSERT_TRUE(added.has_value()) << added.error().message;
  const auto id = added->at("mcpServerId");
  EXPECT_EQ(added->at("status"), "needs_approval");
  // Before the first test of the server there is no listing, which reads as no tools and not as an
  // error.
  EXPECT_EQ(*call("mcpServer.tools", {{"mcpServerId", id}}), json::parse(R"({"tools":[]})"));

  // "ok" is about the server, not about the operation, which succeeds either way; the failing
  // server further down also gives a result, with the code in "error".
  EXPECT_EQ(*call("mcpServer.test", {{"mcpServerId", id}}),
            json::parse(R"({"ok":true,"error":null,"toolCount":8})"));
  auto approved = call("mcpServer.approveTools",
                       {{"mcpServerId", id}, {"tools", {"structured"}}, {"approve", true}});
  ASSERT_TRUE(approved.has_value());
  EXPECT_EQ(approved->at("tools")[0].at("approved"), true);
  EXPECT_EQ(approved->at("tools")[0].at("fingerprint").get<std::string>().size(), 64u);
  // An empty array passes as the input of this operation just as an empty object does, while null
  // and an unknown member are refused in the table below.
  EXPECT_EQ(call("mcpServer.list", json::array())->at("servers")[0].at("status"), "ok");

  auto broken =
      call("mcpServer.add",
           {{"name", "Gone"},
            {"transport",
             {{"type", "stdio"}, {"command", "/nonexistent/mcp"}, {"args", json::array()}}}});
  // Adding doesn't look for the executable. That it is missing comes out when the server is
  // tested.
  ASSERT_TRUE(broken.has_value());
  EXPECT_EQ(*call("mcpServer.test", {{"mcpServerId", broken->at("mcpServerId")}}),
            json::parse(R"({"ok":false,"error":"PROVIDER_UNAVAILABLE","toolCount":0})"));

  EXPECT_EQ(*call("mcpServer.remove", {{"mcpServerId", id}}), json::object());
  struct Case {
    std::string op;
    json input;
    kernel::Caller caller;
    ErrorCode code;
    std::string message;
  };
  // Three groups of refusals: the server removed above, inputs that don't fit the schema, and
  // windows that may not use the operation. The schema cases include a tag in the wrong case and a
  // missing "args", so the strict reading of a transport holds through the dispatcher too.
  const std::vector<Case> cases = {
      {"mcpServer.remove",
       {{"mcpServerId", id}},
       kernel::Caller::ui("main"),
       ErrorCode::kNotFound,
       "mcp server not found"},
      {"mcpServer.tools",
       {{"mcpServerId", id}},
       kernel::Caller::ui("main"),
       ErrorCode::kNotFound,
       "mcp server not found"},
      {"mcpServer.list",
       {{"x", 1}},
       kernel::Caller::ui("main"),
       ErrorCode::kValidationFailed,
       "input does not match the operation schema"},
      {"mcpServer.list", nullptr, kernel::Caller::ui("main"), ErrorCode::kValidationFailed,
       "input does not match the operation schema"},
      {"mcpServer.add",
       {{"name", "x"},
        {"transport", {{"type", "Stdio"}, {"command", "x"}, {"args", json::array()}}}},
       kernel::Caller::ui("main"),
       ErrorCode::kValidationFailed,
       "input does not match the operation schema"},
      {"mcpServer.add",
       {{"name", "x"}, {"transport", {{"type", "stdio"}, {"command", "x"}}}},
       kernel::Caller::ui("main"),
       ErrorCode::kValidationFailed,
       "input does not match the operation schema"},
      {"mcpServer.approveTools",
       {{"mcpServerId", 1}, {"tools", json::array()}, {"approve", true}},
       kernel::Caller::ui("compose-3"),
       ErrorCode::kPermissionDenied,
       "operation not available in this window"},
      {"mcpServer.test",
       {{"mcpServerId", 1}},
       kernel::Caller::ui("print"),
       ErrorCode::kPermissionDenied,
       "operation not available in this window"},
  };
  for (const auto& c : cases) {
    auto answer = call(c.op, c.input, c.caller);
    // Operation and input are printed because several rows share the same code and message.
    ASSERT_FALSE(answer.has_value()) << c.op << " " << c.input.dump();
    EXPECT_THAT(answer.error(), ApiErrorIs(c.code, c.message)) << c.op << " " << c.input.dump();
  }
  // An extra member of a transport is ignored.
  EXPECT_TRUE(
      call("mcpServer.add",
           {{"name", "Extra"}, {"transport", {{"type", "http"}, {"url", "https://h/x"}, {"y", 1}}}})
          .has_value());
}

// A disabled server is still tested: the listing is recorded, the list keeps saying disabled.
TEST_F(McpOpsTest, ADisabledServerIsStillTestedAndItsListingRecorded) {
  require_sdk();
  auto added =
      call("mcpServer.add", {{"name", "SDK"}, {"transport", *contract::to_value(sdk_stdio())}});
  ASSERT_TRUE(added.has_value()) << added.error().message;
  const auto id = added->at("mcpServerId");
  // The flag is set directly in the table, so the test doesn't depend on an operation for
  // switching a server off.
  ASSERT_TRUE(db().write([&](::orvel::store::WriteTx& tx) {
                    return tx.conn().exec("UPDATE mcp_server SET enabled=0");
                  })
                  .has_value());
  EXPECT_EQ(*call("mcpServer.test", {{"mcpServerId", id}}),
            json::parse(R"({"ok":true,"error":null,"toolCount":8})"));
  // The tools were stored although the server is off, so they can be looked at and approved before
  // it is used again.
  EXPECT_EQ(call("mcpServer.tools", {{"mcpServerId", id}})->at("tools").size(), 8u);
  const auto listed = call("mcpServer.list", json::object())->at("servers").at(0);
  // The enabled flag decides what is shown, so a test that passes doesn't switch the server back
  // on; the count beside it still comes from the new listing.
  EXPECT_EQ(listed.at("status"), "disabled");
  EXPECT_EQ(listed.at("toolCount"), 8);
}

}  // namespace
}  // namespace orvel::flows::mcp_client
