// The Drafts screen: draft.list through the dispatcher over 1,000 open drafts with 10
// recipients each (the list's limit), on an encrypted store. Counters: list_p50_ms and
// list_p95_ms, the wall time of one call from the dispatcher to the encoded answer.
#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvel/bench/store_db.h"
#include "orvel/compose/drafts.h"
#include "orvel/compose/ops.h"
#include "orvel/compose/service.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/store/connection.h"
#include "orvel/store/db.h"
#include "orvel/store/write_tx.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/temp_dir.h"

namespace {

namespace compose = orvel::compose;
namespace kernel = orvel::kernel;
namespace store = orvel::store;
namespace node = orvel::contract::docv1::node;
using orvel::contract::docv1::DocNode;

constexpr int kDrafts = 1'000;
constexpr int kRecipients = 10;
constexpr int kCalls = 40;

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

void BM_DraftList(benchmark::State& state) {
  orvel::testing::TempDir dir;
  store::Db db = orvel::bench::open_store(orvel::bench::store_options(dir.path() / "orvel.db"));
  auto seeded = db.write([](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
    auto made = tx.conn().exec(
        "INSERT INTO context_group(id, name) VALUES (1, 'g');"
        "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
        "granted_scopes, can_write, context_group_id, created_at) VALUES (1, 'email', 'gmail', "
        "'me@example.com', 0, 0, 'ok', '', 1, 1, 0)");
    if (!made) return made;
    for (int i = 0; i < kDrafts; ++i) {
      compose::DraftRow row;
      row.id = orvel::contract::ids::DraftId::generate();
      row.account_id = 1;
      row.local_rev = 2;
      row.untouched_by_user = false;
      row.updated_at = 1'000 + i;
      row.created_at = 1'000;
      row.subject = "Draft number " + std::to_string(i);
      for (int r = 0; r < kRecipients; ++r) {
        row.to.push_back(
            {"Person " + std::to_string(r), "person" + std::to_string(r) + "@example.org"});
      }
      for (int p = 0; p < 5; ++p) {
        row.doc.content.emplace_back(node::Paragraph{{DocNode(
            node::Text{"A line of the draft that says something, " + std::to_string(p), {}})}});
      }
      auto inserted = compose::drafts::insert(tx, row, "local");
      if (!inserted) return std::unexpected(store::StoreError::invalid("draft insert failed"));
    }
    return {};
  });
  if (!seeded) {
    state.SkipWithError("seeding failed");
    return;
  }
  kernel::Registry registry;
  compose::ops::register_operations(registry);
  auto builder = kernel::Ctx::builder();
  builder.provide<store::Db>(std::make_shared<store::Db>(db));
  builder.provide<compose::Compose>(std::make_shared<compose::Compose>());
  asio::io_context io;
  kernel::Dispatcher dispatcher(std::move(registry), builder.build(), io.get_executor());
  std::vector<double> times;
  for (auto _ : state) {
    times.clear();
    for (int i = 0; i < kCalls; ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto out = orvel::testing::run(
          io, dispatcher.call("draft.list", kernel::Caller::ui("main"), nlohmann::json::object()));
      io.restart();
      times.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
      if (!out || out->at("items").size() != static_cast<std::size_t>(kDrafts)) {
        state.SkipWithError("draft.list failed");
        return;
      }
    }
  }
  state.counters["list_p50_ms"] = percentile(times, 0.50);
  state.counters["list_p95_ms"] = percentile(times, 0.95);
}

BENCHMARK(BM_DraftList)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
