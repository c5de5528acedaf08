// A no-op operation dispatched end to end (lookup, authorise, decode, handler, encode) on one
// thread: calls per second of the dispatcher's own work.
#include <nlohmann/json.hpp>

#include <benchmark/benchmark.h>
#include <asio.hpp>

#include "orvel/contract/wire.h"
#include "orvel/kernel/catalogue.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/kernel/op_frame.h"

namespace {

using namespace orvel::kernel;
using orvel::contract::wire::Empty;

void BM_NoOpDispatch(benchmark::State& state) {
  const auto spec = catalogue::spec("app.info");
  if (!spec) {
    state.SkipWithError("app.info is not in the catalogue");
    return;
  }
  asio::io_context io;
  Registry registry;
  frame::add(registry, *spec,
             [](frame::Call<>, Empty in) -> asio::awaitable<std::expected<Empty, ApiError>> {
               co_return in;
             });
  Dispatcher dispatcher(std::move(registry), Ctx::builder().build(), io.get_executor());
  const auto caller = Caller::ui("main");
  const nlohmann::json input = nlohmann::json::object();
  for (auto _ : state) {
    auto done = asio::co_spawn(io, dispatcher.call("app.info", caller, input), asio::use_future);
    io.restart();
    io.run();
    benchmark::DoNotOptimize(done.get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NoOpDispatch);

}  // namespace
