// The Drafts screen: draft.list through the dispatcher over 1,000 open drafts with 10
// recipients each (the list's limit), on an encrypted store. Counters: list_p50_ms and
// list_p95_ms, the wall time of one call from the dispatcher to the encoded answer. And the
// send: its preparation and the writer hold of the send lock (below).
#include <sys/resource.h>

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

#include "orvel/bench/stats.h"
#include "orvel/bench/store_db.h"
#include "orvel/compose/drafts.h"
#include "orvel/compose/mime.h"
#include "orvel/compose/ops.h"
#include "orvel/compose/service.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/store/blob.h"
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

// Times listing and sending drafts from inside the process, each benchmark on a temporary store of
// its own that it seeds in a write job. The samples are taken by hand with a steady clock around
// single steps and reported as percentiles in the counters, because the library's own time covers
// a whole iteration. The listing goes through the dispatcher; the send calls the preparation and
// the lock directly, and unlocks the draft after each round so that the next one starts from the
// same state. A failed step skips the benchmark and returns before any counter is set.
constexpr int kListedDrafts = 1'000;
constexpr int kRecipients = 10;
constexpr int kCalls = 40;

using orvel::bench::percentile;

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
    for (int i = 0; i < kListedDrafts; ++i) {
      compose::DraftRow row;
      row.id = orvel::contract::ids::DraftId::generate();
      row.account_id = 1;
      row.local_rev = 2;
      row.untouched_by_user = false;
      // Runs from 1,000 to 1,999, so no two drafts share an update time.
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
      // The job can only return a StoreError, so the insert's own error is replaced and its
      // details are lost.
      if (!inserted) return std::unexpected(store::StoreError::invalid("draft insert failed"));
    }
    return {};
  });
  if (!seeded) {
    state.SkipWithError("seeding failed");
    return;
  }
  kernel::Registry registry;
  // Has to come before the dispatcher is made, which takes the registry by move.
  compose::ops::register_operations(registry);
  auto builder = kernel::Ctx::builder();
  // The context gets a copy of `db`, yet the call must find the drafts seeded through the
  // original: the check on the item count below relies on both standing for the same store.
  builder.provide<store::Db>(std::make_shared<store::Db>(db));
  builder.provide<compose::Compose>(std::make_shared<compose::Compose>());
  asio::io_context io;
  kernel::Dispatcher dispatcher(std::move(registry), builder.build(), io.get_executor());
  std::vector<double> times;
  for (auto _ : state) {
    // Only the last iteration's samples reach the counters; with the single iteration registered
    // below, that is all 40 calls.
    times.clear();
    for (int i = 0; i < kCalls; ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto out = orvel::testing::run(
          io, dispatcher.call("draft.list", kernel::Caller::ui("main"), nlohmann::json::object()));
      // An io_context that has run out of work stays stopped, and without the restart the next
      // call's coroutine would not run. It falls inside the measured time.
      io.restart();
      times.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
      // Checked after the sample is taken, so it costs the figures nothing. A listing of fewer
      // than all 1,000 drafts would look fast, so it counts as a failure.
      if (!out || out->at("items").size() != static_cast<std::size_t>(kListedDrafts)) {
        state.SkipWithError("draft.list failed");
        return;
      }
    }
  }
  state.counters["list_p50_ms"] = percentile(times, 0.50);
  state.counters["list_p95_ms"] = percentile(times, 0.95);
}

// The library's own time is for one iteration, so for 40 calls together; the counters are per
// call.
BENCHMARK(BM_DraftList)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// Sending: prepare_send (quotes and pending attachments checked, the message rendered on a
// reader, staged as a blob above 4 MiB) for a draft with 0, 5 and 18 MiB of attachments (18
// MiB encodes to just under the 25 MiB a message may have), then the send lock that freezes
// the prepared message on the writer. Counters: prepare_ms (the whole preparation),
// render_read_ms (the read transaction that renders; it must stay far below the 2 s
// long-reader threshold), lock_hold_ms (the write job of the lock with a prepared message,
// commit included; target at most 2 ms whatever the size), lock_inner_ms (the lock's own
// work inside that job, before the commit) and peak_rss_mb.
void BM_PrepareSend(benchmark::State& state) {
  // The argument is in MiB and is widened before the multiplication: 18 gives 18,874,368 bytes.
  const std::size_t attached = static_cast<std::size_t>(state.range(0)) * 1024 * 1024;
  orvel::testing::TempDir dir;
  store::Db db = orvel::bench::open_store(orvel::bench::store_options(dir.path() / "orvel.db"));
  const auto draft = orvel::contract::ids::DraftId::generate();
  // Stays empty for argument 0; the seeding then claims no blob and the draft has no attachment.
  std::optional<store::blob::StagedBlob> staged;
  if (attached > 0) {
    std::vector<std::uint8_t> bytes(attached);
    // Gives 0, 131, 6 (262 less 256) and so on. As 131 is odd, all 256 byte values occur before
    // the pattern repeats.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131);
    auto put = db.put_blob_chunked("attachment", bytes);
    if (!put) {
      state.SkipWithError("attachment staging failed");
      return;
    }
    staged = *put;
  }
  auto seeded = db.write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
    auto made = tx.conn().exec(
        "INSERT INTO context_group(id, name) VALUES (1, 'g');"
        "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
        "granted_scopes, can_write, context_group_id, created_at) VALUES (1, 'email', 'gmail', "
        "'me@example.com', 0, 0, 'ok', '', 1, 1, 0);"
        "INSERT INTO identity(id, account_id, address, is_default, verified) VALUES "
        "(11, 1, 'me@example.com', 1, 1)");
    if (!made) return made;
    compose::DraftRow row;
    row.id = draft;
    row.account_id = 1;
    row.identity_id = 11;
    // The preparation and the lock are both given revision 1 in every round, so this must stay in
    // step with them.
    row.local_rev = 1;
    row.subject = "Figures";
    row.to.push_back({"Bo", "bo@example.org"});
    row.doc.content.emplace_back(
        node::Paragraph{{DocNode(node::Text{"The figures are attached.", {}})}});
    if (staged) {
      // Claimed in the transaction that inserts the draft, and before the row that names the blob
      // is written.
      if (auto claimed = store::blob::claim_staged(tx, staged->id, staged->sha256); !claimed) {
        return claimed;
      }
      compose::StoredAttachment a;
      a.id = "a";
      a.filename = "figures.bin";
      a.mime = "application/octet-stream";
      a.size = attached;
      a.blob_id = staged->id;
      row.attachments.push_back(a);
    }
    if (!compose::drafts::insert(tx, row, "local")) {
      return std::unexpected(store::StoreError::invalid("draft insert failed"));
    }
    return {};
  });
  if (!seeded) {
    state.SkipWithError("seeding failed");
    return;
  }
  // The lock is not handed what prepare_send returns. The two are tied only by this service, the
  // store, the draft id and the revision, so both have to use the same ones.
  auto service = std::make_shared<compose::Compose>();
  auto ctx = kernel::Ctx::builder().provide<store::Db>(std::make_shared<store::Db>(db)).build();
  asio::io_context io;
  std::vector<double> prepare, render, hold, inner;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto prepared = orvel::testing::run(
        io, compose::ops::prepare_send(kernel::frame::open_call(ctx, kernel::Caller::ui("main")),
                                       service, draft, 1, false));
    io.restart();
    prepare.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    if (!prepared) {
      state.SkipWithError(prepared.error().message.c_str());
      return;
    }
    // The render alone, as the preparation's read transaction runs it.
    start = std::chrono::steady_clock::now();
    // Returns only the size, so the rendered message is freed inside the lambda and its release
    // counts in the sample.
    auto rendered = db.read(
        [&](const store::Connection& conn) -> std::expected<std::size_t, store::StoreError> {
          auto row = compose::drafts::load(conn, draft);
          // Two cases: the load failed, or it worked and found no draft.
          if (!row || !*row) return std::unexpected(store::StoreError::invalid("draft gone"));
          auto mime = compose::mime::render_in(conn, **row, "seed", std::string("send"), 0, 0);
          if (!mime) return std::unexpected(store::StoreError::invalid("render failed"));
          return mime->raw.size();
        });
    render.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    if (!rendered) {
      state.SkipWithError("render failed");
      return;
    }
    start = std::chrono::steady_clock::now();
    // Carries the lock's own error out of the write job, which can return only a StoreError.
    std::optional<orvel::contract::error::ApiError> failed;
    auto locked = db.write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      // This second clock starts once the writer runs the job. The difference between the two
      // samples is the cost of entering the job and committing.
      const auto t0 = std::chrono::steady_clock::now();
      auto lock = service->lock_for_send(tx, draft, 1);
      inner.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      if (!lock) {
        failed = lock.error();
        return std::unexpected(store::StoreError::invalid("lock failed"));
      }
      return {};
    });
    hold.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    if (!locked) {
      // `failed` is empty when the write failed outside the lock, at the commit for example; the
      // fixed text is used then.
      state.SkipWithError(failed ? failed->message.c_str() : "lock failed");
      return;
    }
    // Back to editing for the next round; the frozen message is released.
    auto unlocked = db.write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      // Has its own write job after the hold is sampled, so it is in no counter, though the
      // library's time per iteration includes it. Without it the next round would meet a draft
      // that is still locked.
      if (!compose::Compose::unlock(tx, draft))
        return std::unexpected(store::StoreError::invalid("unlock"));
      return {};
    });
    if (!unlocked) {
      state.SkipWithError("unlock failed");
      return;
    }
  }
  // The peak is that of the whole process since its start, earlier benchmarks included, and never
  // falls. Linux gives it in KiB, so 204,800 is reported as 200.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["prepare_ms"] = percentile(prepare, 0.50);
  state.counters["render_read_ms"] = percentile(render, 0.50);
  state.counters["lock_hold_ms"] = percentile(hold, 0.50);
  state.counters["lock_inner_ms"] = percentile(inner, 0.50);
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The sizes go upwards, which matters for the memory peak: with 18 first, the smaller runs would
// report its peak too.
BENCHMARK(BM_PrepareSend)
    ->Arg(0)
    ->Arg(5)
    ->Arg(18)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
