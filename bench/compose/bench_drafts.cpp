// The autosave path: one draft save (a patch of the body against its base revision, which
// writes the row and one revision and drops the oldest of the 20 kept) while three drafts
// are being edited in turn, with bodies of 10 KB, 500 KB and 2 MiB, through Compose::update
// as draft.update calls it, with the new body encoded on the writer (encoded:0, as before) or
// before the write job with the stored body's signature looked up on a reader (encoded:1, as
// the operation does now); typing:1, the user types at the end of the body instead of every
// paragraph changing. Counters: writer_p50_ms and writer_p95_ms, how long a save held
// the store's writer (BEGIN to COMMIT); compose_p50_ms, compose's own part of that hold;
// wal_bytes_per_save, what a save adds to the write-ahead log, from three more saves each
// after a truncation of the log (outside the timed saves, as writing into a freshly
// truncated log is slower than the steady state).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvel/bench/stats.h"
#include "orvel/bench/store_db.h"
#include "orvel/compose/drafts.h"
#include "orvel/compose/service.h"
#include "orvel/store/account_filter.h"
#include "orvel/store/connection.h"
#include "orvel/store/db.h"
#include "orvel/store/write_tx.h"
#include "orvel/testing/temp_dir.h"

namespace {

namespace compose = orvel::compose;
namespace store = orvel::store;
namespace node = orvel::contract::docv1::node;
using orvel::contract::docv1::DocNode;
using orvel::contract::docv1::DocV1;

constexpr int kDrafts = 3;

// A body of about `bytes` bytes of JSON: paragraphs of 1,000 letters and spaces.
DocV1 body_of(std::size_t bytes, char mark) {
  DocV1 doc;
  std::size_t written = 0;
  while (written < bytes) {
    std::string text(std::min<std::size_t>(1000, bytes - written), 'w');
    for (std::size_t i = 7; i < text.size(); i += 8) text[i] = ' ';
    text[0] = mark;
    written += text.size() + 40;
    doc.content.emplace_back(node::Paragraph{{DocNode(node::Text{std::move(text), {}})}});
  }
  return doc;
}

using orvel::bench::percentile;

struct Bench {
  orvel::testing::TempDir dir;
  std::filesystem::path path = dir.path() / "orvel.db";
  store::Db db = orvel::bench::open_store(orvel::bench::store_options(path));
  std::vector<compose::DraftRow> drafts;
  // Compose's own part of each save's hold (the rest is BEGIN and COMMIT).
  std::vector<double> work_ms;

  void check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what);
  }

  explicit Bench(std::size_t bytes) {
    auto seeded = db.write([](store::WriteTx& tx) {
      return tx.conn().exec(
          "INSERT INTO context_group(id, name) VALUES (1, 'g');"
          "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
          "granted_scopes, can_write, context_group_id, created_at) VALUES (1, 'email', 'gmail', "
          "'me@example.com', 0, 0, 'ok', '', 1, 1, 0)");
    });
    check(seeded.has_value(), "seeding failed");
    for (int i = 0; i < kDrafts; ++i) {
      compose::DraftRow row;
      row.id = orvel::contract::ids::DraftId::generate();
      row.account_id = 1;
      row.local_rev = 1;
      row.subject = "Quarterly report";
      row.to = {{std::nullopt, "ann@example.org"}};
      row.doc = body_of(bytes, 'a');
      std::optional<compose::ApiError> failed;
      auto done = db.write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
        if (auto r = compose::drafts::insert(tx, row, "local"); !r) failed = r.error();
        return {};
      });
      check(done.has_value() && !failed, "insert failed");
      drafts.push_back(std::move(row));
    }
  }

  void truncate_log() {
    auto done = db.raw([](store::Writer& writer) {
      return store::writer_connection(writer).exec("PRAGMA wal_checkpoint(TRUNCATE)");
    });
    check(done.has_value(), "checkpoint failed");
  }

  std::uintmax_t log_bytes() const {
    std::error_code ec;
    auto size = std::filesystem::file_size(path.string() + "-wal", ec);
    return ec ? 0 : size;
  }
};

// One autosave of the draft as draft.update makes it: the whole document, as the editor
// sends it, applied to the row read on the writer. `encoded`: the body's text made before
// the write job (as the operation does); without it the writer decodes the stored body and
// encodes the new one (the path before).
// `typing`: the user types at the end of the body (one more letter each save, a word
// deleted every 40), as an autosave mostly sees; otherwise every paragraph changes.
bool save(Bench& bench, compose::DraftRow& row, std::size_t bytes, std::int64_t n, bool encoded,
          bool typing = false) {
  const compose::Editor editor{"main", std::nullopt, true};
  compose::DraftPatch patch;
  DocV1 doc = body_of(bytes, typing ? 'a' : static_cast<char>('a' + n % 26));
  if (typing) {
    auto& last = std::get<node::Paragraph>(doc.content.back()).content;
    last.emplace_back(node::Text{std::string(static_cast<std::size_t>(n % 40), 't'), {}});
  }
  patch.body = orvel::contract::wire::Patch<DocV1>::set(std::move(doc));
  std::optional<compose::drafts::EncodedBody> body;
  if (encoded) {
    auto made = compose::drafts::encode_body(patch);
    if (!made) return false;
    body = std::move(*made);
    if (body && compose::drafts::needs_stored_signature(patch)) {
      // As the operation does: the stored body is searched on a reader before the write.
      auto read = bench.db.read(
          [&](const store::Connection& conn) -> std::expected<bool, store::StoreError> {
            return compose::drafts::read_stored_signature(conn, row.id, *body).has_value();
          });
      if (!read || !*read) return false;
    }
  }
  const auto all = orvel::store::AccountFilter::all();
  std::optional<compose::ApiError> failed;
  auto done = bench.db.write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
    const auto started = std::chrono::steady_clock::now();
    auto applied = compose::Compose::update(tx, row.id, row.local_rev, patch, editor, all,
                                            body ? &*body : nullptr);
    bench.work_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count());
    if (!applied) {
      failed = applied.error();
    } else {
      row.local_rev = applied->local_rev;
    }
    return {};
  });
  return done.has_value() && !failed;
}

void BM_DraftSave(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const bool encoded = state.range(1) != 0;
  const bool typing = state.range(2) != 0;
  Bench bench(bytes);
  // Each draft first gets its full history, so that every timed save also drops the oldest
  // revision, as an autosave of a draft edited for a while does.
  std::int64_t saves = 0;
  for (; saves < std::int64_t{kDrafts} * compose::drafts::kRevisionsKept; ++saves) {
    if (!save(bench, bench.drafts[static_cast<std::size_t>(saves % kDrafts)], bytes, saves, encoded,
              typing)) {
      state.SkipWithError("save failed");
      return;
    }
  }
  bench.work_ms.clear();
  std::mutex mutex;
  std::vector<double> hold_ms;
  bench.db.watch_writes([&](std::chrono::nanoseconds held) {
    std::lock_guard lock(mutex);
    hold_ms.push_back(std::chrono::duration<double, std::milli>(held).count());
  });
  for (auto _ : state) {
    if (!save(bench, bench.drafts[static_cast<std::size_t>(saves % kDrafts)], bytes, saves, encoded,
              typing)) {
      state.SkipWithError("save failed");
      return;
    }
    ++saves;
  }
  bench.db.watch_writes({});
  std::vector<double> holds;
  {
    std::lock_guard lock(mutex);
    holds = hold_ms;
  }
  std::uint64_t wal_total = 0;
  constexpr int kLogSamples = 3;
  for (int i = 0; i < kLogSamples; ++i) {
    bench.truncate_log();
    if (!save(bench, bench.drafts[static_cast<std::size_t>(i % kDrafts)], bytes, saves + i, encoded,
              typing)) {
      state.SkipWithError("save failed");
      return;
    }
    wal_total += bench.log_bytes();
  }
  state.counters["compose_p50_ms"] = percentile(bench.work_ms, 0.50);
  state.counters["writer_p50_ms"] = percentile(holds, 0.50);
  state.counters["writer_p95_ms"] = percentile(holds, 0.95);
  state.counters["wal_bytes_per_save"] = static_cast<double>(wal_total) / kLogSamples;
}

BENCHMARK(BM_DraftSave)
    ->ArgsProduct({{10'000, 500'000, 2'000'000}, {0, 1}, {0}})
    ->Args({500'000, 1, 1})
    ->Args({2'000'000, 1, 1})
    ->ArgNames({"bytes", "encoded", "typing"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
