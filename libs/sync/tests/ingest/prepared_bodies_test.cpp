// Bodies prepared ahead of a write: the write gets a prepared body only for the very bytes
// and image scope it was made for, and only once; the prepared body is the one the
// processor makes in the write itself.
#include "ingest/prepared_bodies.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "ingest/prepare_pool.h"
#include "orvel/base/log.h"
#include "orvel/sync/pipeline.h"
#include "orvel/testing/log_capture.h"

namespace orvel::sync {
namespace {

// Names each body after its scope and bytes, and counts the bodies it made.
class NamingProcessor final : public BodyProcessor {
 public:
  ProcessedBody process(std::string_view raw) const override { return process_scoped(raw, "m"); }
  ProcessedBody process_scoped(std::string_view raw, std::string_view scope) const override {
    ++made;
    ProcessedBody body;
    body.snippet = std::string(scope) + "|" + std::string(raw);
    return body;
  }
  std::pair<std::uint32_t, std::uint32_t> versions() const override { return {3, 4}; }
  mutable std::atomic<int> made{0};
};

TEST(PreparedBodies, HandsOverOnlyTheBodyMadeForTheseBytesAndScope) {
  const std::string first = "raw one";
  const std::string second = "raw two";
  const std::string first_copy = first;  // same content, other bytes
  struct Case {
    const char* name;
    const std::string* raw;
    std::string scope;
    std::string snippet;
    int made_after;  // bodies made in all, prepared ones included
  };
  NamingProcessor inner;
  PreparedBodies prepared(inner);
  prepared.prepare({{first, "1"}, {second, "2"}});
  ASSERT_EQ(inner.made.load(), 2);
  const std::vector<Case> cases = {
      {"prepared", &first, "1", "1|raw one", 2},
      {"taken once", &first, "1", "1|raw one", 3},
      {"other scope: the row changed", &second, "9", "9|raw two", 4},
      {"other bytes of the same text", &first_copy, "2", "2|raw one", 5},
      {"the other prepared one", &second, "2", "2|raw two", 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(prepared.process_scoped(*c.raw, c.scope).snippet, c.snippet) << c.name;
    EXPECT_EQ(inner.made.load(), c.made_after) << c.name;
  }
  EXPECT_EQ(prepared.versions(), inner.versions());
}

TEST(PreparedBodies, ManyOnFewThreadsAreTheBodiesOfTheProcessor) {
  PipelineBodyProcessor pipeline;
  std::vector<std::string> raws;
  for (int i = 0; i < 12; ++i) {
    raws.push_back("From: a" + std::to_string(i) +
                   "@example.com\r\nSubject: s\r\nContent-Type: text/html\r\n\r\n<p>Hello <b>" +
                   std::to_string(i) + "</b></p><img src=\"cid:x\">\r\n");
  }
  std::vector<PreparedBodies::Job> jobs;
  for (std::size_t i = 0; i < raws.size(); ++i) jobs.push_back({raws[i], std::to_string(i + 40)});
  PreparedBodies prepared(pipeline);
  prepared.prepare(jobs, 3);
  for (std::size_t i = 0; i < raws.size(); ++i) {
    const std::string scope = std::to_string(i + 40);
    EXPECT_EQ(prepared.process_scoped(raws[i], scope), pipeline.process_scoped(raws[i], scope))
        << i;
  }
}

TEST(PreparedBodies, NothingToPrepareAndNoWorkers) {
  NamingProcessor inner;
  PreparedBodies prepared(inner);
  prepared.prepare({});
  const std::string raw = "x";
  prepared.prepare({{raw, "1"}}, 0);
  EXPECT_EQ(inner.made.load(), 1);
  EXPECT_EQ(prepared.process_scoped(raw, "1").snippet, "1|x");
  EXPECT_EQ(inner.made.load(), 1);
}

// Every index is prepared exactly once before the call returns, whatever the worker count,
// also while other callers share the pool.
TEST(PrepareEach, EveryIndexOnceBeforeItReturns) {
  struct Case {
    std::size_t count;
    std::size_t workers;
  };
  const std::vector<Case> cases = {
      {0, 4}, {1, 4}, {5, 0}, {5, 1}, {7, 64}, {300, 2}, {300, prepare_workers()}};
  for (const Case& c : cases) {
    constexpr int kCallers = 3;
    std::vector<std::vector<std::atomic<int>>> calls(kCallers);
    for (auto& one : calls) one = std::vector<std::atomic<int>>(c.count);
    std::vector<std::jthread> callers;
    for (int k = 0; k < kCallers; ++k) {
      callers.emplace_back([&, k] {
        prepare_each(
            c.count, [&](std::size_t i) { ++calls[k][i]; }, c.workers);
        // Nothing is left running for this call once it returned.
        for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(calls[k][i].load(), 1) << i;
      });
    }
    callers.clear();
    for (int k = 0; k < kCallers; ++k) {
      for (std::size_t i = 0; i < c.count; ++i) {
        EXPECT_EQ(calls[k][i].load(), 1) << c.count << "/" << c.workers << " caller " << k;
      }
    }
  }
  EXPECT_GE(prepare_workers(), 1U);
}

// Two accounts' preparations in the shared pool at once, every item waiting until all have
// begun, so each ran on a thread of its own: each item's record carries the spans of the
// caller that asked for it, never the other caller's.
TEST(PrepareEach, ItemsCarryTheSpansOfTheirCaller) {
  constexpr std::size_t kCallers = 2;
  const std::size_t per_caller = std::min<std::size_t>(4, (prepare_workers() + 1) / kCallers);
  std::latch all_begun(static_cast<std::ptrdiff_t>(kCallers * per_caller));
  orvel::testing::LogCapture logs(log::Level::kInfo);
  {
    std::vector<std::jthread> callers;
    for (std::size_t k = 0; k < kCallers; ++k) {
      callers.emplace_back([&, k] {
        const log::Span pass("sync_tick", "orvel_diag::sync", {{"account", k}});
        prepare_each(
            per_caller,
            [&](std::size_t) {
              all_begun.arrive_and_wait();
              log::info("orvel_sync::prepare", "prepared", {{"caller", k}});
            },
            per_caller);
      });
    }
  }
  std::size_t seen = 0;
  for (const auto& record : logs.records()) {
    if (record.message != "prepared") continue;
    ++seen;
    const std::string caller = record.field("caller").value_or("");
    ASSERT_EQ(record.spans.size(), 1U) << caller;
    EXPECT_EQ(record.spans[0].fields, std::vector<log::Field>({{"account", caller}}));
  }
  EXPECT_EQ(seen, kCallers * per_caller);
}

}  // namespace
}  // namespace orvel::sync
