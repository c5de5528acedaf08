// The world of the triage operation benchmarks: a real encrypted store seeded by the
// benchmark, the actions service over triage's effects, and the dispatcher of the triage
// operations; every writer transaction's hold is recorded.
//
//   orvel::bench::TriageOpsWorld w([](orvel::store::Db& db) { seed(db); });
//   auto out = w.call("sort.decide", {{"threadId", 7}, {"view", "notifications"}});
//   w.longest();   // the longest writer hold since w.holds was cleared, in ms
#pragma once

#include <algorithm>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/actions/actions.h"
#include "orvel/bench/store_db.h"
#include "orvel/kernel/clock.h"
#include "orvel/kernel/context.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/kernel/effects.h"
#include "orvel/kernel/event_bus.h"
#include "orvel/kernel/kernel.h"
#include "orvel/kernel/registry.h"
#include "orvel/store/db.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/temp_dir.h"
#include "orvel/triage/effects.h"
#include "orvel/triage/feedback.h"
#include "orvel/triage/ops.h"
#include "orvel/triage/suggestions.h"

namespace orvel::bench {

// Runs seed SQL in one write transaction and throws its error text on failure. It is inline
// because the header may be included by several sources.
inline void triage_exec(store::Db& db, const std::string& sql) {
  auto r = db.write([&](store::WriteTx& tx) { return tx.conn().exec(sql); });
  if (!r) throw std::runtime_error(r.error().display());
}

// Member order matters: dir comes first because the store's path is taken from it during
// initialisation, and it is destroyed after the store. The io_context member makes the struct
// neither copyable nor movable, so build it in place.
struct TriageOpsWorld {
  testing::TempDir dir;
  std::shared_ptr<store::Db> db;
  asio::io_context io;
  kernel::EventBus bus;
  std::shared_ptr<kernel::ManualClock> clock;
  kernel::Kernel kern;
  std::shared_ptr<actions::Actions> service;
  // Optional because it needs the filled registry and the built context, which exist only near the
  // end of the constructor body.
  std::optional<kernel::Dispatcher> dispatcher;
  // Shared with the write watcher. Clear the vector between measurements rather than assigning a
  // new pointer, or the watcher would keep filling the old one.
  std::shared_ptr<std::vector<double>> holds = std::make_shared<std::vector<double>>();

  // Seeds before the kernel and services are built, and installs the watcher last, so the seed's
  // transactions never count as holds.
  TriageOpsWorld(std::int64_t now, const std::function<void(store::Db&)>& seed)
      : db(std::make_shared<store::Db>(open_store(store_options(dir.path() / "orvel.db")))),
        clock(std::make_shared<kernel::ManualClock>(now)) {
    seed(*db);
    kern = kernel::Kernel::sqlite(*db, clock, bus, io.get_executor());
    auto effects = std::make_shared<kernel::EffectRegistry>();
    triage::effects::register_effects(*effects);
    // Approvals, outcome hooks and drafts stay null, so an operation that sends a draft fails
    // here.
    service = std::make_shared<actions::Actions>(
        actions::ActionsDeps{.effects = effects,
                             .timers = kern.due,
                             .clock = clock,
                             .suggestions = std::make_shared<triage::TriageSuggestions>(),
                             .feedback = std::make_shared<triage::TriageFeedback>()});
    kernel::Registry registry;
    triage::ops::register_operations(registry);
    auto builder = kernel::Ctx::builder();
    builder.clock(clock);
    builder.provide<store::Db>(db);
    builder.provide<kernel::ActionsApi>(service);
    dispatcher.emplace(std::move(registry), builder.build(), io.get_executor());
    // The lambda copies the shared pointer instead of capturing the world, so the vector lives as
    // long as the callback. Nanoseconds become fractional milliseconds: 2,500,000 gives 2.5.
    db->watch_writes([holds = holds](std::chrono::nanoseconds d) {
      holds->push_back(std::chrono::duration<double, std::milli>(d).count());
    });
  }

  // Drives the io_context until the operation's coroutine has finished, so the call blocks and its
  // result is ready on return. A failed operation throws with its name in front.
  nlohmann::json call(const std::string& name, const nlohmann::json& input) {
    auto out = testing::run(io, dispatcher->call(name, kernel::Caller::ui("main"), input));
    if (!out) throw std::runtime_error(name + ": " + out.error().message);
    return std::move(*out);
  }
  // Checks for an empty list first, since max_element would then return the end iterator, which
  // must not be dereferenced; no writes reads as 0.
  double longest() const { return holds->empty() ? 0 : *std::ranges::max_element(*holds); }
};

}  // namespace orvel::bench
