// BM_PrepareBodies: the work that readies a fetched message for the writer, alone: the body
// processor of the sync (MIME reading, charset conversion, the display render, quote and
// signature split, snippet, language, stems, the full-text text and the body's hash) over a
// generated mailbox's raw messages, one after the other on one thread (the render on its own,
// as in the sync). cpu_ms_per_msg is the process's CPU time per message, the render thread's
// included; msgs_per_s the messages per second of wall clock. bodies: 0 for real-shaped mail of
// a dozen sentences a language, 2 for the same mail with a real vocabulary.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "orvel/sync/pipeline.h"
#include "orvel/testing/fake_google.h"
#include "orvel/testing/mailbox_gen.h"

namespace {

using orvel::testing::MailboxShape;

double process_cpu_seconds() {
  rusage use{};
  ::getrusage(RUSAGE_SELF, &use);
  const auto secs = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return secs(use.ru_utime) + secs(use.ru_stime);
}

std::vector<std::string> raw_messages(std::size_t count, MailboxShape::Bodies bodies) {
  orvel::testing::FakeMailbox box;
  orvel::testing::generate_mailbox(box, {.seed = 7, .messages = count, .bodies = bodies});
  std::vector<std::string> out;
  out.reserve(box.messages.size());
  for (const auto& [id, message] : box.messages) out.push_back(message.raw);
  return out;
}

void BM_PrepareBodies(benchmark::State& state) {
  constexpr std::array<MailboxShape::Bodies, 3> kBodies = {MailboxShape::Bodies::kRealShaped,
                                                           MailboxShape::Bodies::kShort,
                                                           MailboxShape::Bodies::kRealVocabulary};
  const auto raws = raw_messages(static_cast<std::size_t>(state.range(0)),
                                 kBodies[static_cast<std::size_t>(state.range(1)) % 3]);
  const orvel::sync::PipelineBodyProcessor processor;
  double cpu = 0;
  double wall = 0;
  std::size_t done = 0;
  for (auto _ : state) {
    const double cpu_before = process_cpu_seconds();
    const auto began = std::chrono::steady_clock::now();
    for (const auto& raw : raws) benchmark::DoNotOptimize(processor.process(raw));
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    cpu += process_cpu_seconds() - cpu_before;
    done += raws.size();
  }
  state.counters["cpu_ms_per_msg"] = 1000.0 * cpu / static_cast<double>(done);
  state.counters["msgs_per_s"] = static_cast<double>(done) / wall;
}
BENCHMARK(BM_PrepareBodies)
    ->ArgNames({"messages", "bodies"})
    ->Args({2000, 0})
    ->Args({2000, 2})
    ->Unit(benchmark::kMillisecond);

}  // namespace
