// Content in the store: blob puts and checked reads next to durable plain-file writes and
// reads of the same bytes; full-text indexing of mail-like messages and the top-50 query
// over 100,000 of them; nearest-neighbour queries over 10,000 and 100,000 embeddings.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvel/base/expected.h"
#include "orvel/bench/store_db.h"
#include "orvel/store/account_filter.h"
#include "orvel/store/blob.h"
#include "orvel/store/db.h"
#include "orvel/store/fts.h"
#include "orvel/store/vector_index.h"
#include "orvel/testing/temp_dir.h"

namespace {

using orvel::store::Connection;
using orvel::store::Db;
using orvel::store::DbKey;
using orvel::store::DbOptions;
using orvel::store::FtsDoc;
using orvel::store::StoreError;
using orvel::store::WriteTx;
namespace blob = orvel::store::blob;
namespace fts = orvel::store::fts;
namespace vec = orvel::store::vec;

// A free function because ContentStore needs the opened database in its initializer list.
Db open_content_db(const orvel::testing::TempDir& dir, bool vector) {
  return orvel::bench::open_store(orvel::bench::store_options(dir.path() / "orvel.db", vector));
}

struct ContentStore {
  // The order of the two members matters: `db` is opened inside `dir`, and it is destroyed before
  // the folder is removed.
  orvel::testing::TempDir dir;
  Db db;
  explicit ContentStore(bool vector = false) : db(open_content_db(dir, vector)) {}
};

// Bytes that differ per call, so every put stores new content.
std::vector<std::uint8_t> content(std::size_t size, std::uint64_t salt) {
  // Only whole groups of 8 bytes are filled, so a size of 20 would leave the last 4 bytes zero;
  // the sizes used here are all multiples of 8. The same salt gives the same bytes again, which
  // the two read benchmarks use to compare equal content.
  std::vector<std::uint8_t> out(size);
  std::mt19937_64 rng(salt);
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    std::uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

// ---- blobs ----

void BM_BlobPut(benchmark::State& state) {
  ContentStore store;
  const auto size = static_cast<std::size_t>(state.range(0));
  std::uint64_t salt = 0;
  for (auto _ : state) {
    // Making the bytes is kept out of the timing, which would otherwise include the random
    // generator.
    state.PauseTiming();
    auto bytes = content(size, ++salt);
    state.ResumeTiming();
    // One write call for each blob, so the cost of a commit is in every sample.
    auto id = store.db.write([&](WriteTx& tx) { return blob::put(tx, "attachment", bytes); });
    if (!id) state.SkipWithError(id.error().display().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
// The rates are taken from wall time, because a thread that waits for the disk uses no CPU time
// and would look too fast.
BENCHMARK(BM_BlobPut)->Arg(64 << 10)->Arg(1 << 20)->Arg(4 << 20)->UseRealTime();

void BM_BlobStaged(benchmark::State& state) {
  ContentStore store;
  const auto size = static_cast<std::size_t>(state.range(0));
  std::uint64_t salt = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto bytes = content(size, ++salt);
    state.ResumeTiming();
    // The bytes are stored first, outside this benchmark's write callback; the short write below
    // then claims them by id and hash. Both steps are timed, since the blob is complete only after
    // the claim.
    auto staged = store.db.put_blob_chunked("eml", bytes);
    if (!staged) {
      state.SkipWithError(staged.error().display().c_str());
      // Leaves the loop at once, because the claim below would read the id of a result that holds
      // none.
      break;
    }
    auto claimed = store.db.write(
        [&](WriteTx& tx) { return blob::claim_staged(tx, staged->id, staged->sha256); });
    if (!claimed) state.SkipWithError(claimed.error().display().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_BlobStaged)->Arg(16 << 20)->UseRealTime();

// The same bytes as one new file each, flushed to the device as the store's commit is.
void BM_PlainFileWrite(benchmark::State& state) {
  orvel::testing::TempDir dir;
  const auto size = static_cast<std::size_t>(state.range(0));
  // The second argument decides whether the file is flushed.
  const bool sync = state.range(1) != 0;
  std::uint64_t salt = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto bytes = content(size, ++salt);
    auto path = dir.path() / std::to_string(salt);
    state.ResumeTiming();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The checks run from left to right and stop at the first failure, so nothing is written to a
    // file that did not open. A short write counts as a failure too, and fsync is reached only
    // after a full write.
    bool ok = fd >= 0 && ::write(fd, bytes.data(), size) == static_cast<ssize_t>(size) &&
              (!sync || ::fsync(fd) == 0);
    if (fd >= 0) ::close(fd);
    if (!ok) state.SkipWithError("file write failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
// The 1 MiB size appears with and without the flush, so the difference between the two is the
// price of fsync.
BENCHMARK(BM_PlainFileWrite)
    ->Args({64 << 10, 1})
    ->Args({1 << 20, 1})
    ->Args({4 << 20, 1})
    ->Args({1 << 20, 0})
    ->UseRealTime();

void BM_BlobRead(benchmark::State& state) {
  ContentStore store;
  const auto size = static_cast<std::size_t>(state.range(0));
  // One blob is stored before the loop and the same id is read in each iteration.
  auto bytes = content(size, 7);
  auto id = store.db.write([&](WriteTx& tx) { return blob::put(tx, "attachment", bytes); });
  if (!id) {
    state.SkipWithError(id.error().display().c_str());
    return;
  }
  for (auto _ : state) {
    auto got = store.db.read([&](const Connection& c) { return blob::read(c, *id); });
    if (!got) state.SkipWithError(got.error().display().c_str());
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_BlobRead)->Arg(64 << 10)->Arg(1 << 20)->Arg(4 << 20)->UseRealTime();

void BM_PlainFileRead(benchmark::State& state) {
  orvel::testing::TempDir dir;
  const auto size = static_cast<std::size_t>(state.range(0));
  // The salt is the one BM_BlobRead uses, so both benchmarks read identical bytes.
  auto bytes = content(size, 7);
  auto path = dir.path() / "blob";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), size) != static_cast<ssize_t>(size)) {
    state.SkipWithError("file write failed");
    return;
  }
  ::close(fd);
  // Allocated once and reused, so an iteration costs an open, a read and a close but no
  // allocation.
  std::vector<std::uint8_t> out(size);
  for (auto _ : state) {
    int in = ::open(path.c_str(), O_RDONLY);
    auto n = ::read(in, out.data(), size);
    ::close(in);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_PlainFileRead)->Arg(64 << 10)->Arg(1 << 20)->Arg(4 << 20)->UseRealTime();

// ---- full text ----

// Mail-like text: words drawn with a Zipf-like skew from a vocabulary of made-up words,
// so common words repeat and rare ones make selective queries.
class MailText {
 public:
  // The fixed seed makes every MailText build the same vocabulary in the same order. BM_FtsTop50
  // depends on this: it takes its query words from a new instance and expects them in an index
  // that another instance filled.
  MailText() : rng_(42) {
    const char* syllables[] = {"ka", "lo",  "mi",  "ren", "sto", "va", "qui", "der", "an", "tel",
                               "po", "shu", "mar", "in",  "gel", "ob", "tra", "ne",  "su", "ux"};
    std::uniform_int_distribution<int> pick(0, 19), parts(1, 4);
    // 8000 is 20 * 20 * 20, the number of different three-digit suffixes in base 20. Word 45 has
    // the digits 5, 2, 0, lowest first, and so ends in "vamika".
    for (int i = 0; i < 8000; ++i) {
      std::string word;
      for (int p = parts(rng_); p > 0; --p) word += syllables[pick(rng_)];
      // A base-20 suffix keeps every word distinct and alphabetic.
      for (int n = i, digits = 0; digits < 3; n /= 20, ++digits) word += syllables[n % 20];
      words_.push_back(std::move(word));
    }
    // The weight of rank i is 1 / (i + 1), and the weights add up to about 9.56. Divided by that
    // sum, the first word has a chance of about 10.5% and the second of about 5.2%.
    double total = 0;
    for (std::size_t i = 0; i < words_.size(); ++i) total += 1.0 / static_cast<double>(i + 1);
    double sum = 0;
    // Running sums of the chances, ascending as the binary search in word() needs them.
    for (std::size_t i = 0; i < words_.size(); ++i) {
      sum += 1.0 / static_cast<double>(i + 1) / total;
      cumulative_.push_back(sum);
    }
  }

  // Draws a number between 0 and 1 and takes the first word whose running sum reaches it: 0.12 is
  // above the first sum, about 0.105, and below the second, about 0.157, so it picks the second
  // word. The reference points into the vocabulary and lives as long as this object.
  const std::string& word() {
    double u = std::uniform_real_distribution<double>(0, 1)(rng_);
    auto it = std::lower_bound(cumulative_.begin(), cumulative_.end(), u);
    // Rounding can leave the last sum slightly below 1, and a draw above it would point past the
    // end; the limit turns that into the last word.
    return words_[std::min<std::size_t>(it - cumulative_.begin(), words_.size() - 1)];
  }
  // Rank 0 is the most frequent word. The rank is not checked and must be below 8000.
  const std::string& word_at(std::size_t rank) const { return words_[rank]; }

  std::string sentence(int words) {
    std::string out;
    for (int i = 0; i < words; ++i) {
      if (i > 0) out += ' ';
      out += word();
    }
    return out;
  }

  // About 250 words of body in short paragraphs, an 8-word subject, three people.
  FtsDoc message() {
    FtsDoc doc;
    doc.subject = sentence(8);
    doc.people =
        word() + "@example.com " + word() + " " + word() + "@mail.test " + word() + "@corp.test";
    // Two to eight paragraphs of 40 words give 80 to 320 words of body.
    int paragraphs = std::uniform_int_distribution<int>(2, 8)(rng_);
    for (int p = 0; p < paragraphs; ++p) doc.body += sentence(40) + ".\n\n";
    // Only texts of seven or eight paragraphs name an attachment, about two in seven.
    doc.attachments = paragraphs > 6 ? "report.pdf" : "";
    // Must follow the loop above, because it copies the finished body.
    doc.stems = doc.subject + " " + doc.body;  // stems are about as long as the text
    return doc;
  }

 private:
  std::mt19937 rng_;
  std::vector<std::string> words_;
  std::vector<double> cumulative_;
};

// Indexes the ids from `first` to first + count - 1 inside the caller's transaction and stops at
// the first error. `text` keeps its generator state between calls, so later batches get new
// messages.
std::expected<void, StoreError> index_batch(WriteTx& tx, MailText& text, std::int64_t first,
                                            std::int64_t count) {
  for (std::int64_t id = first; id < first + count; ++id)
    ORVEL_TRY_VOID(fts::upsert(tx, id, text.message()));
  return {};
}

void BM_FtsIndex(benchmark::State& state) {
  ContentStore store;
  MailText text;
  const std::int64_t batch = state.range(0);
  // Runs on over the iterations, so each batch adds new ids and the index keeps growing during the
  // run.
  std::int64_t next = 1;
  for (auto _ : state) {
    // The messages are generated inside the callback, so their making is part of the measured
    // time.
    auto r = store.db.write([&](WriteTx& tx) { return index_batch(tx, text, next, batch); });
    if (!r) state.SkipWithError(r.error().display().c_str());
    next += batch;
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
// With 1 each message pays for a write of its own, with 100 they share one; the items per second
// show the difference.
BENCHMARK(BM_FtsIndex)->Arg(1)->Arg(100)->UseRealTime();

// Keep it a multiple of 1000, since indexed_store() writes whole batches of that size.
constexpr std::int64_t kIndexedMessages = 100'000;

ContentStore& indexed_store() {
  // Filled on the first call and shared by later ones, so both arguments of BM_FtsTop50 query the
  // same index and pay for it once, outside their loops.
  static ContentStore* store = [] {
    auto* s = new ContentStore();
    MailText text;
    for (std::int64_t first = 1; first <= kIndexedMessages; first += 1000) {
      auto r = s->db.write([&](WriteTx& tx) { return index_batch(tx, text, first, 1000); });
      if (!r) throw std::runtime_error(r.error().display());
    }
    return s;
  }();
  return *store;
}

// Top 50 by rank for a two-word query: arg 0 takes two common words (many matches to
// rank), arg 1 two mid-frequency ones.
void BM_FtsTop50(benchmark::State& state) {
  ContentStore& store = indexed_store();
  MailText vocabulary;
  // By the word weights, ranks 3 and 4 make up about 2.6% and 2.1% of all words drawn, ranks 400
  // and 401 about 0.026% each.
  const std::size_t base = state.range(0) == 0 ? 3 : 400;
  const std::string query = vocabulary.word_at(base) + " OR " + vocabulary.word_at(base + 1);
  std::size_t rows = 0;
  for (auto _ : state) {
    auto ids = store.db.read([&](const Connection& c) -> std::expected<std::size_t, StoreError> {
      ORVEL_TRY(auto st, c.prepare("SELECT rowid FROM message_fts WHERE message_fts MATCH ?1 "
                                   "ORDER BY rank LIMIT 50"));
      ORVEL_TRY_VOID(st.bind(1, query));
      std::size_t n = 0;
      // Steps through the whole result, because SQLite delivers rows only as they are asked for.
      // The count is at most 50.
      for (;;) {
        ORVEL_TRY(auto row, st.step());
        if (!row) return n;
        ++n;
      }
    });
    if (!ids) state.SkipWithError(ids.error().display().c_str());
    rows = ids.value_or(0);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_FtsTop50)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- vectors ----

std::vector<float> random_vector(std::mt19937& rng) {
  // Independent normal components favour no direction, so the vectors form no clusters.
  std::normal_distribution<float> normal;
  std::vector<float> v(vec::kDimensions);
  for (auto& x : v) x = normal(rng);
  return v;
}

// Keeps one filled store for each size, so the plain and the scoped query of a size share it.
// References into a std::map stay valid when other sizes are added.
ContentStore& vector_store(std::int64_t vectors) {
  static std::map<std::int64_t, std::unique_ptr<ContentStore>> stores;
  auto& slot = stores[vectors];
  if (slot) return *slot;
  slot = std::make_unique<ContentStore>(true);
  // Without the vector extension the store is returned empty, and BM_VectorQuery checks
  // vector_ready() again before it queries.
  if (!slot->db.vector_ready()) return *slot;
  std::mt19937 rng(5);
  for (std::int64_t first = 1; first <= vectors; first += 2000) {
    auto r = slot->db.write([&](WriteTx& tx) -> std::expected<void, StoreError> {
      ORVEL_TRY(auto rec, tx.conn().prepare(
                              "INSERT INTO embedding_record(id, account_id, context_group_id, "
                              "message_id, space_id, source_version) VALUES(?1, ?2, 1, ?1, 1, 1)"));
      // The second bound ends the last batch at `vectors` when the number is no multiple of 2000.
      for (std::int64_t id = first; id < std::min(first + 2000, vectors + 1); ++id) {
        ORVEL_TRY_VOID(rec.bind(1, id));
        // Spreads the vectors evenly over accounts 1 to 4: id 1 goes to account 2, id 3 to account
        // 4, id 4 to account 1.
        ORVEL_TRY_VOID(rec.bind(2, 1 + id % 4));
        ORVEL_TRY_VOID(rec.run());
        rec.reset();
        ORVEL_TRY_VOID(vec::upsert(tx.conn(), id, 1, random_vector(rng)));
      }
      return {};
    });
    if (!r) throw std::runtime_error(r.error().display());
  }
  return *slot;
}

// Arg 0: vectors in the group; arg 1: 0 plain knn of 10, 1 scoped to one of four accounts.
void BM_VectorQuery(benchmark::State& state) {
  ContentStore& store = vector_store(state.range(0));
  if (!store.db.vector_ready()) {
    state.SkipWithError("vector extension not available");
    return;
  }
  const bool scoped = state.range(1) != 0;
  // A seed other than the 5 of vector_store(), so the queries are not simply the stored vectors
  // again.
  std::mt19937 rng(9);
  // Account 2 owns every fourth vector, so a scoped query may answer from 25,000 of 100,000.
  auto filter = orvel::store::AccountFilter::only({2});
  for (auto _ : state) {
    state.PauseTiming();
    auto query = random_vector(rng);
    state.ResumeTiming();
    auto near = store.db.read([&](const Connection& c) {
      return scoped ? vec::knn_scoped(c, 1, query, 10, filter) : vec::knn(c, 1, query, 10);
    });
    if (!near) state.SkipWithError(near.error().display().c_str());
    benchmark::DoNotOptimize(near);
  }
}
BENCHMARK(BM_VectorQuery)
    ->Args({10'000, 0})
    ->Args({10'000, 1})
    ->Args({100'000, 0})
    ->Args({100'000, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
