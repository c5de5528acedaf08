// The in-memory copy of each context group's vectors and the exact nearest search over it.
//
// Every vector x is held as it is stored (for the exact distances) and as codes c (512 signed
// bytes) with a scale s, x ~ s*c, together with r = |x - s*c| and |s*c|. The query q is held as
// 16-bit codes q' and a scale t with the rest |q - t*q'|. Then q.x = t*s*(q'.c) + q.(x - s*c) + (q
// - t*q').(s*c), and the last two terms are at most |q|*r + |q - t*q'|*|s*c| (Cauchy-Schwarz). That
// bound turns each cheap integer score into a floor under the vector's true squared distance; exact
// distances are taken in the order of the floors until the next floor lies above the k-th exact
// distance found, and nothing left can come nearer. The scan reads a quarter of the floats' bytes.
#include "orvel/query/vector_cache.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/store/account_filter.h"
#include "orvel/store/connection.h"
#include "orvel/store/db.h"
#include "orvel/store/vector_index.h"
#include "switches.h"

namespace orvel::query::semantic {

namespace {

constexpr std::size_t kValues = store::vec::kDimensions;
// New records above this many since the last search load the group afresh in one scan.
constexpr std::size_t kMaxPointLoads = 2000;
// Floors are lowered by this much more to absorb the rounding of the float arithmetic.
constexpr double kSlack = 1e-6;
constexpr std::string_view kLogTarget = "orvel_query::vector_cache";

template <class T>
using StoreResult = std::expected<T, store::StoreError>;

double squared_distance(std::span<const float> a, std::span<const float> b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    sum += d * d;
  }
  return sum;
}

float rounded_up(double value) {
  return std::nextafter(static_cast<float>(value), std::numeric_limits<float>::infinity());
}

// The integer scores of every row against the query codes: the search's hot loop, built
// twice so that processors with 256-bit integer instructions use them.
__attribute__((target_clones("avx2", "default"))) void score_rows(
    const std::int16_t* __restrict query, const std::int8_t* __restrict codes,
    std::int32_t* __restrict out, std::size_t rows) {
  for (std::size_t j = 0; j < rows; ++j) {
    const std::int8_t* row = codes + j * kValues;
    std::int32_t sum = 0;
    for (std::size_t i = 0; i < kValues; ++i) sum += static_cast<std::int32_t>(query[i]) * row[i];
    out[j] = sum;
  }
}

// The query as the index holds it, and its 16-bit codes.
struct QueryCode {
  std::vector<float> q;
  std::vector<std::int16_t> q16;
  double t = 0;      // the codes' scale
  double norm2 = 0;  // |q|^2
  double norm = 0;   // |q|
  double rest = 0;   // |q - t*q16|
};

QueryCode code_query(std::span<const float> vector) {
  QueryCode out;
  out.q.assign(vector.begin(), vector.end());
  const std::vector<float>& q = out.q;
  float largest = 0;
  for (float v : q) {
    out.norm2 += static_cast<double>(v) * v;
    largest = std::max(largest, std::fabs(v));
  }
  out.t = largest > 0 ? static_cast<double>(largest) / 32767.0 : 0.0;
  const double t = out.t;
  out.q16.resize(kValues);
  double rest = 0;
  for (std::size_t i = 0; i < kValues; ++i) {
    const double c = t > 0 ? std::clamp(std::nearbyint(q[i] / t), -32767.0, 32767.0) : 0.0;
    out.q16[i] = static_cast<std::int16_t>(c);
    rest += (q[i] - t * c) * (q[i] - t * c);
  }
  out.norm = std::sqrt(out.norm2);
  out.rest = std::sqrt(rest);
  return out;
}

}  // namespace

struct VectorCache::Group {
  mutable std::shared_mutex lock;
  bool loaded = false;
  // Every record of the group with an id up to this one is held (or was removed since).
  std::int64_t seen = 0;
  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> accounts;
  std::vector<float> scales;
  std::vector<float> rests;       // |x - s*c|, rounded up
  std::vector<float> code_norms;  // |s*c|, rounded up
  std::vector<double> norms;      // |x|^2
  std::vector<std::int8_t> codes;
  std::vector<float> values;  // the stored vectors, for the exact distances

  std::size_t size() const { return ids.size(); }

  std::span<const float> vector(std::size_t row) const {
    return {values.data() + row * kValues, kValues};
  }

  // (floor of the squared distance, row) of every row a read at `top` through `filter` may
  // return.
  std::vector<std::pair<double, std::uint32_t>> floors(const QueryCode& query, std::int64_t top,
                                                       const store::AccountFilter& filter) const {
    const std::size_t rows = size();
    std::vector<std::int32_t> scores(rows);
    score_rows(query.q16.data(), codes.data(), scores.data(), rows);
    std::vector<std::pair<double, std::uint32_t>> out;
    out.reserve(rows);
    for (std::size_t i = 0; i < rows; ++i) {
      if (ids[i] > top || !filter.allows(accounts[i])) continue;
      const double dot = query.t * scales[i] * scores[i];
      const double bound = query.norm * rests[i] + query.rest * code_norms[i];
      const double estimate = query.norm2 + norms[i] - 2 * dot;
      out.emplace_back(estimate - 2 * bound - kSlack, static_cast<std::uint32_t>(i));
    }
    return out;
  }

  // The k nearest of the rows the floors list, by exact distance, the floors taken lowest
  // first; each record is checked to still exist, and those removed since they were loaded
  // go to `gone`. Worst first; of equal distances the newer record comes first, as the index
  // orders them (hence the negated id).
  StoreResult<std::vector<std::pair<double, std::int64_t>>> nearest_rows(
      const store::Connection& conn, std::span<const float> q,
      std::vector<std::pair<double, std::uint32_t>>& floors, std::uint32_t k,
      std::unordered_set<std::int64_t>& gone) const {
    ORVEL_TRY(auto record, conn.prepare_cached("SELECT 1 FROM embedding_record WHERE id = ?1"));
    std::vector<std::pair<double, std::int64_t>> best;
    const auto worse = [](const auto& a, const auto& b) { return a < b; };
    const std::size_t batch = std::max<std::size_t>(64, 2 * static_cast<std::size_t>(k));
    bool done = false;
    for (std::size_t from = 0; from < floors.size() && !done;) {
      const auto first = floors.begin() + static_cast<std::ptrdiff_t>(from);
      const auto last = first + static_cast<std::ptrdiff_t>(std::min(batch, floors.size() - from));
      std::nth_element(first, last - 1, floors.end());
      std::sort(first, last);
      for (auto it = first; it != last; ++it, ++from) {
        const auto [floor, row] = *it;
        if (best.size() == k && floor > best.front().first) {
          done = true;
          break;
        }
        const std::int64_t id = ids[row];
        record.reset();
        ORVEL_TRY_VOID(record.bind(1, id));
        ORVEL_TRY(bool exists, record.step());
        if (!exists) {
          gone.insert(id);  // removed since it was loaded: no newer read will see it again
          continue;
        }
        best.emplace_back(squared_distance(q, vector(row)), -id);
        std::push_heap(best.begin(), best.end(), worse);
        if (best.size() > k) {
          std::pop_heap(best.begin(), best.end(), worse);
          best.pop_back();
        }
      }
    }
    return best;
  }

  std::size_t bytes() const {
    return ids.capacity() * sizeof(std::int64_t) + accounts.capacity() * sizeof(std::int64_t) +
           (scales.capacity() + rests.capacity() + code_norms.capacity()) * sizeof(float) +
           norms.capacity() * sizeof(double) + codes.capacity() + values.capacity() * sizeof(float);
  }

  void clear() {
    ids.clear();
    accounts.clear();
    scales.clear();
    rests.clear();
    code_norms.clear();
    norms.clear();
    codes.clear();
    values.clear();
  }

  void add(std::int64_t id, std::int64_t account, std::span<const float> x) {
    float largest = 0;
    for (float v : x) largest = std::max(largest, std::fabs(v));
    const double scale = largest > 0 ? static_cast<double>(largest) / 127.0 : 0.0;
    double rest = 0;
    double code_norm = 0;
    double norm = 0;
    for (float v : x) {
      const double c = scale > 0 ? std::clamp(std::nearbyint(v / scale), -127.0, 127.0) : 0.0;
      codes.push_back(static_cast<std::int8_t>(c));
      const double approx = static_cast<double>(static_cast<float>(scale)) * c;
      rest += (v - approx) * (v - approx);
      code_norm += approx * approx;
      norm += static_cast<double>(v) * v;
    }
    values.insert(values.end(), x.begin(), x.end());
    ids.push_back(id);
    accounts.push_back(account);
    scales.push_back(static_cast<float>(scale));
    rests.push_back(rounded_up(std::sqrt(rest)));
    code_norms.push_back(rounded_up(std::sqrt(code_norm)));
    norms.push_back(norm);
  }

  // Drops the rows of the given ids, keeping the order of the rest.
  void remove(const std::unordered_set<std::int64_t>& gone) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < size(); ++i) {
      if (gone.contains(ids[i])) continue;
      if (kept != i) {
        ids[kept] = ids[i];
        accounts[kept] = accounts[i];
        scales[kept] = scales[i];
        rests[kept] = rests[i];
        code_norms[kept] = code_norms[i];
        norms[kept] = norms[i];
        std::copy_n(codes.begin() + static_cast<std::ptrdiff_t>(i * kValues), kValues,
                    codes.begin() + static_cast<std::ptrdiff_t>(kept * kValues));
        std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(i * kValues), kValues,
                    values.begin() + static_cast<std::ptrdiff_t>(kept * kValues));
      }
      ++kept;
    }
    ids.resize(kept);
    accounts.resize(kept);
    scales.resize(kept);
    rests.resize(kept);
    code_norms.resize(kept);
    norms.resize(kept);
    codes.resize(kept * kValues);
    values.resize(kept * kValues);
  }

  // Ready for searches: every record up to `top` is held.
  void finish(std::int64_t top) {
    // Growth left room for as many again; a loaded group only grows by a few at a time.
    for (auto* column : {&ids, &accounts}) column->shrink_to_fit();
    for (auto* column : {&scales, &rests, &code_norms, &values}) column->shrink_to_fit();
    norms.shrink_to_fit();
    codes.shrink_to_fit();
    loaded = true;
    seen = top;
  }

  // Adds the records of the group above `seen` up to `top`; false, adding nothing, when
  // there are more than a search should read one by one.
  StoreResult<bool> catch_up(const store::Connection& conn, std::int64_t group, std::int64_t top) {
    std::vector<std::pair<std::int64_t, std::int64_t>> fresh;
    {
      ORVEL_TRY(auto st, conn.prepare_cached("SELECT id, account_id FROM embedding_record WHERE "
                                             "id > ?1 AND id <= ?2 AND context_group_id = ?3 "
                                             "ORDER BY id"));
      ORVEL_TRY_VOID(st.bind(1, seen));
      ORVEL_TRY_VOID(st.bind(2, top));
      ORVEL_TRY_VOID(st.bind(3, group));
      for (;;) {
        ORVEL_TRY(bool row, st.step());
        if (!row) break;
        fresh.emplace_back(st.column_int64(0), st.column_int64(1));
      }
    }
    if (fresh.size() > kMaxPointLoads) return false;
    for (const auto& [id, account] : fresh) {
      ORVEL_TRY(auto x, store::vec::stored(conn, id));
      if (x && x->size() == kValues) add(id, account, *x);
    }
    seen = top;
    return true;
  }
};

// Fills the empty groups with every record of theirs up to `top` and its vector, in one walk
// of the index; false when `keep_going` said stop.
std::expected<bool, store::StoreError> VectorCache::fill(const store::Connection& conn,
                                                         const Groups& groups, std::int64_t top,
                                                         const std::function<bool()>& keep_going) {
  std::unordered_map<std::int64_t, std::pair<std::int64_t, Group*>> owners;
  ORVEL_TRY(auto st, conn.prepare_cached("SELECT id, account_id FROM embedding_record WHERE "
                                         "context_group_id = ?1 AND id <= ?2"));
  for (const auto& [id, group] : groups) {
    st.reset();
    ORVEL_TRY_VOID(st.bind(1, id));
    ORVEL_TRY_VOID(st.bind(2, top));
    for (;;) {
      ORVEL_TRY(bool row, st.step());
      if (!row) break;
      owners.emplace(st.column_int64(0), std::pair(st.column_int64(1), group.get()));
    }
  }
  bool stopped = false;
  if (!owners.empty()) {
    ORVEL_TRY_VOID(store::vec::each(conn, [&](std::int64_t id, std::span<const float> x) {
      if (keep_going && !keep_going()) {
        stopped = true;
        return false;
      }
      auto owner = owners.find(id);
      if (owner != owners.end() && x.size() == kValues)
        owner->second.second->add(id, owner->second.first, x);
      return true;
    }));
  }
  if (stopped) return false;
  for (const auto& [id, group] : groups) group->finish(top);
  return true;
}

struct VectorCache::Loader {
  std::mutex mutex;
  std::condition_variable wake;
  std::set<std::int64_t> wanted;  // groups searches asked for
  bool started = false;
  bool stopping = false;
  std::atomic<bool> stop{false};
  std::thread thread;
};

VectorCache::VectorCache(Loading loading)
    : background_(loading == Loading::kInBackground), loader_(std::make_unique<Loader>()) {}

VectorCache::~VectorCache() { stop_loading(); }

namespace {

StoreResult<std::int64_t> newest_record(const store::Connection& conn) {
  ORVEL_TRY(auto st, conn.prepare_cached("SELECT max(id) FROM embedding_record"));
  ORVEL_TRY(bool row, st.step());
  const std::int64_t top = row && !st.is_null(0) ? st.column_int64(0) : 0;
  st.reset();
  return top;
}

}  // namespace

std::expected<void, store::StoreError> VectorCache::load(const store::Connection& conn,
                                                         std::span<const std::int64_t> ids,
                                                         const std::function<bool()>& keep_going) {
  ORVEL_TRY(const std::int64_t top, newest_record(conn));
  Groups fresh;
  for (std::int64_t id : ids) fresh.emplace(id, std::make_shared<Group>());
  ORVEL_TRY(bool complete, fill(conn, fresh, top, keep_going));
  if (!complete) return {};
  std::lock_guard lock(mutex_);
  for (auto& [id, group] : fresh) groups_[id] = std::move(group);
  return {};
}

void VectorCache::start_loading(store::Db db) {
  background_ = true;
  Loader& loader = *loader_;
  std::lock_guard lock(loader.mutex);
  if (loader.started || loader.stopping) return;
  loader.started = true;
  loader.thread = std::thread([this, db = std::move(db)] {
    Loader& l = *loader_;
    // The groups of every account first, when searches can use them at all.
    if (db.vector_ready()) {
      auto groups =
          db.read([](const store::Connection& conn) -> StoreResult<std::vector<std::int64_t>> {
            std::vector<std::int64_t> out;
            if (!detail::semantic_on(conn)) return out;
            ORVEL_TRY(auto st, conn.prepare("SELECT DISTINCT context_group_id FROM v_account"));
            for (;;) {
              ORVEL_TRY(bool row, st.step());
              if (!row) return out;
              out.push_back(st.column_int64(0));
            }
          });
      std::lock_guard first(l.mutex);
      if (groups) l.wanted.insert(groups->begin(), groups->end());
    }
    for (;;) {
      std::vector<std::int64_t> groups;
      {
        std::unique_lock wait(l.mutex);
        l.wake.wait(wait, [&] { return l.stopping || !l.wanted.empty(); });
        if (l.stopping) return;
        for (std::int64_t group : l.wanted) {
          if (!holds(group)) groups.push_back(group);
        }
        l.wanted.clear();
      }
      if (groups.empty()) continue;
      const auto started = std::chrono::steady_clock::now();
      auto loaded = db.read([&](const store::Connection& conn) {
        return load(conn, groups, [&l] { return !l.stop.load(std::memory_order_relaxed); });
      });
      if (!loaded) {
        // Searches of these groups keep asking the index, and ask for them again.
        log::warn(kLogTarget, "vector load failed", {{"error", loaded.error().display()}});
        continue;
      }
      if (l.stop.load()) return;
      const Stats held = stats();
      log::info(
          kLogTarget, "vectors loaded",
          {{"groups", static_cast<std::int64_t>(groups.size())},
           {"vectors", static_cast<std::int64_t>(held.vectors)},
           {"ms", static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - started)
                                                .count())}});
    }
  });
}

void VectorCache::stop_loading() {
  Loader& loader = *loader_;
  {
    std::lock_guard lock(loader.mutex);
    loader.stopping = true;
    loader.stop = true;
  }
  loader.wake.notify_all();
  if (loader.thread.joinable() && loader.thread.get_id() != std::this_thread::get_id())
    loader.thread.join();
}

void VectorCache::want(std::int64_t group) {
  Loader& loader = *loader_;
  {
    std::lock_guard lock(loader.mutex);
    if (loader.stopping || !loader.wanted.insert(group).second) return;
  }
  loader.wake.notify_one();
}

std::shared_ptr<VectorCache::Group> VectorCache::held(std::int64_t id) const {
  std::lock_guard lock(mutex_);
  auto found = groups_.find(id);
  return found == groups_.end() ? nullptr : found->second;
}

bool VectorCache::holds(std::int64_t group) const { return held(group) != nullptr; }

bool VectorCache::serves(std::span<const std::int64_t> groups) {
  if (!background_) return true;
  bool all = true;
  for (std::int64_t group : groups) {
    if (holds(group)) continue;
    want(group);
    all = false;
  }
  return all;
}

VectorCache::Stats VectorCache::stats() const {
  std::lock_guard lock(mutex_);
  Stats out;
  for (const auto& [id, group] : groups_) {
    std::shared_lock read(group->lock);
    ++out.groups;
    out.vectors += group->size();
    out.bytes += group->bytes();
  }
  return out;
}

std::expected<std::optional<std::vector<VectorCache::Neighbour>>, store::StoreError>
VectorCache::nearest(const store::Connection& conn, std::int64_t group_id,
                     std::span<const float> vector, std::uint32_t k,
                     const store::AccountFilter& filter) {
  if (vector.size() != kValues)
    return std::unexpected(store::StoreError::invalid("embedding dimension mismatch"));
  std::vector<Neighbour> out;
  if (k == 0 || (!filter.is_all() && filter.ids().empty())) return out;

  // The newest record this read can see: everything above it is newer than its snapshot.
  ORVEL_TRY(const std::int64_t top, newest_record(conn));

  std::shared_ptr<Group> group = held(group_id);
  if (!group) {
    if (background_) {
      want(group_id);
      return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    auto& slot = groups_[group_id];
    if (!slot) slot = std::make_shared<Group>();
    group = slot;
  }
  std::shared_lock read(group->lock);
  if (!group->loaded || group->seen < top) {
    read.unlock();
    {
      std::unique_lock write(group->lock);
      bool current = group->loaded;
      if (current && group->seen < top) {
        ORVEL_TRY(current, group->catch_up(conn, group_id, top));
      }
      if (!current && background_) {
        // Too much is new to read one by one: the loader reads the group afresh.
        write.unlock();
        {
          std::lock_guard lock(mutex_);
          auto found = groups_.find(group_id);
          if (found != groups_.end() && found->second == group) groups_.erase(found);
        }
        want(group_id);
        return std::nullopt;
      }
      if (!current) {
        group->clear();
        ORVEL_TRY_VOID(fill(conn, Groups{{group_id, group}}, top, {}));
      }
    }
    read.lock();
  }
  const Group& g = *group;
  const QueryCode code = code_query(vector);
  const std::vector<float>& q = code.q;
  auto floors = g.floors(code, top, filter);

  std::unordered_set<std::int64_t> gone;
  ORVEL_TRY(auto best, g.nearest_rows(conn, q, floors, k, gone));
  read.unlock();
  if (!gone.empty()) {
    std::unique_lock write(group->lock);
    group->remove(gone);
  }

  std::sort(best.begin(), best.end());
  out.reserve(best.size());
  for (const auto& [d2, negated] : best) out.emplace_back(-negated, std::sqrt(d2));
  return out;
}

}  // namespace orvel::query::semantic
