// Speed of the MCP protocol layer on an open session: a model step waits seconds for a
// tool, so cutting lines and reading messages must add nothing visible. Framing large
// messages should run well above 200 MB/s; a 1 KB message costs microseconds.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "orvel/mcp_wire/framing.h"
#include "orvel/mcp_wire/jsonrpc.h"

namespace {

using namespace orvel::mcp_wire;

// One tools/call answer line whose text content has about `size` bytes.
std::string answer_line(std::size_t size) {
  std::string text;
  text.reserve(size);
  while (text.size() < size) text += "lorem ipsum dolor sit amet, \\\"quoted\\\" \\u00e9 ";
  return frame_line(R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":")" +
                    text + R"("}],"isError":false}})");
}

// Lines arrive in pipe-sized chunks and are only cut.
void BM_FrameLines(benchmark::State& state) {
  const std::string line = answer_line(static_cast<std::size_t>(state.range(0)));
  const std::string stream = line + line + line + line;
  constexpr std::size_t kChunk = 64 * 1024;
  for (auto _ : state) {
    LineFramer framer;
    for (std::size_t at = 0; at < stream.size(); at += kChunk) {
      if (!framer.feed(std::string_view(stream).substr(at, kChunk))) state.SkipWithError("bound");
      while (auto got = framer.next()) benchmark::DoNotOptimize(got->data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_FrameLines)->Arg(1 << 10)->Arg(1 << 20);

// Cut and read as messages: what a session does with every answer.
void BM_FrameAndRead(benchmark::State& state) {
  const std::string line = answer_line(static_cast<std::size_t>(state.range(0)));
  constexpr std::size_t kChunk = 64 * 1024;
  for (auto _ : state) {
    LineFramer framer;
    for (std::size_t at = 0; at < line.size(); at += kChunk) {
      if (!framer.feed(std::string_view(line).substr(at, kChunk))) state.SkipWithError("bound");
      while (auto got = framer.next()) {
        auto message = read_message(*got);
        if (!message) state.SkipWithError("unreadable");
        benchmark::DoNotOptimize(message);
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_FrameAndRead)->Arg(1 << 10)->Arg(1 << 20);

// Writing a 1 KB request line.
void BM_WriteRequest(benchmark::State& state) {
  auto read = read_message(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t","arguments":{"text":")" +
      std::string(1000, 'x') + R"("}}})");
  if (!read) {
    state.SkipWithError("unreadable");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(frame_line(write_message(*read)));
}
BENCHMARK(BM_WriteRequest);

}  // namespace
