// A stdio MCP server written by hand, for the client's tests and benchmarks: well-behaved
// in "echo" mode (one tool, "echo", that answers its arguments as structured content), and
// speaking the framing badly on purpose in the others:
//
//   orvel-raw-mcp-server echo | sink | oversized | endless-cursor | repeat-cursor | garbage |
//                        unknown-id | sampling | log | batch | batch-newer | mute-list [file]
//
//   sink            the echo tool answers only the size of the request it read
//   oversized       the tools/list answer is one line of more than 16 MiB
//   endless-cursor  every tools/list page hands out a new cursor
//   repeat-cursor   every tools/list page hands out the same cursor
//   mute-list       tools/list is never answered
//   garbage         a line that is not JSON before every answer
//   unknown-id      an answer under an id never asked for before every answer
//   sampling        a sampling request before a tools/call answer, whose reply goes to file
//   log             as echo, each tools/call request appended to file before it is answered
//                   (what the server received outlives the client)
//   batch           settles on revision 2025-03-26 and sends every later answer in a batch,
//                   after a log notification and a ping; a batch the client sends goes to file
//   batch-newer     the same batches under revision 2025-06-18, which has none
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

void send(const json& message) {
  const std::string line = message.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

json answer(const json& id, json result) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

// In the batch modes an answer goes out in a batch, after a notification and a request.
void send_answer(const std::string& mode, const json& message) {
  if (mode != "batch" && mode != "batch-newer") return send(message);
  send(json::array({json{{"jsonrpc", "2.0"},
                         {"method", "notifications/message"},
                         {"params", {{"level", "info"}, {"data", "working"}}}},
                    json{{"jsonrpc", "2.0"}, {"id", "server-ping"}, {"method", "ping"}}, message}));
}

json echo_tool() {
  return json{{"name", "echo"},
              {"description", "Answers its arguments."},
              {"inputSchema", {{"type", "object"}}}};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "echo";
  const std::string file = argc > 2 ? argv[2] : "";
  std::ios::sync_with_stdio(false);
  long pages = 0;
  for (std::string line; std::getline(std::cin, line);) {
    auto message = json::parse(line, nullptr, false);
    if (message.is_array() && !file.empty()) {
      // A batch of the client's (its replies to a batch of ours).
      std::ofstream(file, std::ios::app) << line << "\n";
      continue;
    }
    if (message.is_discarded() || !message.is_object()) continue;
    if (!message.contains("method")) {
      // A reply of the client's (to the sampling request).
      if (!file.empty()) std::ofstream(file, std::ios::app) << line << "\n";
      continue;
    }
    if (!message.contains("id")) continue;  // a notification
    const json id = message["id"];
    const std::string method = message["method"];
    if (mode == "garbage") std::fputs("this is not json\n", stdout);
    if (mode == "unknown-id") send(answer(987654, json::object()));
    if (method == "initialize") {
      json version = message["params"]["protocolVersion"];
      if (mode == "batch") version = "2025-03-26";
      if (mode == "batch-newer") version = "2025-06-18";
      send(answer(id, {{"protocolVersion", version},
                       {"capabilities", {{"tools", json::object()}}},
                       {"serverInfo", {{"name", "raw"}, {"version", "1"}}}}));
    } else if (method == "tools/list") {
      ++pages;
      if (mode == "mute-list") continue;
      if (mode == "oversized") {
        json tool = echo_tool();
        tool["description"] = std::string((std::size_t{16} << 20) + 16, 'x');
        send(answer(id, {{"tools", json::array({tool})}}));
      } else if (mode == "endless-cursor") {
        send(answer(id, {{"tools", json::array({echo_tool()})},
                         {"nextCursor", "page-" + std::to_string(pages)}}));
      } else if (mode == "repeat-cursor") {
        send(answer(id, {{"tools", json::array({echo_tool()})}, {"nextCursor", "again"}}));
      } else {
        send_answer(mode, answer(id, {{"tools", json::array({echo_tool()})}}));
      }
    } else if (method == "tools/call") {
      if (mode == "log" && !file.empty()) std::ofstream(file, std::ios::app) << line << "\n";
      if (mode == "sampling") {
        send(json{{"jsonrpc", "2.0"},
                  {"id", "server-1"},
                  {"method", "sampling/createMessage"},
                  {"params", {{"messages", json::array()}, {"maxTokens", 10}}}});
      }
      if (mode == "sink") {
        send(answer(id, {{"content", json::array({{{"type", "text"}, {"text", "read"}}})},
                         {"structuredContent", {{"bytes", line.size()}}}}));
        continue;
      }
      const json args = message["params"].value("arguments", json::object());
      send_answer(mode,
                  answer(id, {{"content", json::array({{{"type", "text"}, {"text", "echo"}}})},
                              {"structuredContent", args}}));
    } else if (method == "ping") {
      send(answer(id, json::object()));
    } else {
      send(json{{"jsonrpc", "2.0"},
                {"id", id},
                {"error", {{"code", -32601}, {"message", "Method not found"}}}});
    }
    std::fflush(stdout);
  }
  return 0;
}
