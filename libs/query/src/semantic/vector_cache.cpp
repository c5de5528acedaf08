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
#include <cmath>
#include <limits>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "orvel/base/expected.h"
#include "orvel/store/account_filter.h"
#include "orvel/store/connection.h"
#include "orvel/store/vector_index.h"

namespace orvel::query::semantic {

namespace {

constexpr std::size_t kValues = store::vec::kDimensions;
// New records above this many since the last search load the group afresh in one scan.
constexpr std::size_t kMaxPointLoads = 2000;
// Floors are lowered by this much more to absorb the rounding of the float arithmetic.
constexpr double kSlack = 1e-6;

template <class T>
using StoreResult = std::expected<T, store::StoreError>;

// The query at unit length as the index stores and searches it; a zero vector stays zero.
std::vector<float> unit(std::span<const float> vector) {
  double norm = 0;
  for (float v : vector) norm += static_cast<double>(v) * v;
  norm = std::sqrt(norm);
  const double scale = norm > 0 && std::isfinite(norm) ? 1.0 / norm : 1.0;
  std::vector<float> out(vector.size());
  for (std::size_t i = 0; i < vector.size(); ++i) out[i] = static_cast<float>(vector[i] * scale);
  return out;
}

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

  // Every record of the group up to `top` and its vector, in one scan of the index.
  StoreResult<void> load(const store::Connection& conn, std::int64_t group, std::int64_t top) {
    clear();
    std::unordered_map<std::int64_t, std::int64_t> owners;
    {
      ORVEL_TRY(auto st, conn.prepare_cached("SELECT id, account_id FROM embedding_record WHERE "
                                             "context_group_id = ?1 AND id <= ?2"));
      ORVEL_TRY_VOID(st.bind(1, group));
      ORVEL_TRY_VOID(st.bind(2, top));
      for (;;) {
        ORVEL_TRY(bool row, st.step());
        if (!row) break;
        owners.emplace(st.column_int64(0), st.column_int64(1));
      }
    }
    if (!owners.empty()) {
      ORVEL_TRY_VOID(store::vec::each(conn, [&](std::int64_t id, std::span<const float> x) {
        auto owner = owners.find(id);
        if (owner == owners.end() || x.size() != kValues) return;
        add(id, owner->second, x);
      }));
    }
    // Growth left room for as many again; a loaded group only grows by a few at a time.
    for (auto* column : {&ids, &accounts}) column->shrink_to_fit();
    for (auto* column : {&scales, &rests, &code_norms, &values}) column->shrink_to_fit();
    norms.shrink_to_fit();
    codes.shrink_to_fit();
    loaded = true;
    seen = top;
    return {};
  }

  // Adds the records of the group above `seen` up to `top`.
  StoreResult<void> catch_up(const store::Connection& conn, std::int64_t group, std::int64_t top) {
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
    if (fresh.size() > kMaxPointLoads) return load(conn, group, top);
    for (const auto& [id, account] : fresh) {
      ORVEL_TRY(auto x, store::vec::stored(conn, id));
      if (x && x->size() == kValues) add(id, account, *x);
    }
    seen = top;
    return {};
  }
};

VectorCache::VectorCache() = default;
VectorCache::~VectorCache() = default;

std::shared_ptr<VectorCache::Group> VectorCache::group(std::int64_t id) {
  std::lock_guard lock(mutex_);
  auto& slot = groups_[id];
  if (!slot) slot = std::make_shared<Group>();
  return slot;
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

std::expected<std::vector<VectorCache::Neighbour>, store::StoreError> VectorCache::nearest(
    const store::Connection& conn, std::int64_t group_id, std::span<const float> vector,
    std::uint32_t k, const store::AccountFilter& filter) {
  if (vector.size() != kValues)
    return std::unexpected(store::StoreError::invalid("embedding dimension mismatch"));
  std::vector<Neighbour> out;
  if (k == 0 || (!filter.is_all() && filter.ids().empty())) return out;

  // The newest record this read can see: everything above it is newer than its snapshot.
  std::int64_t top = 0;
  {
    ORVEL_TRY(auto st, conn.prepare_cached("SELECT max(id) FROM embedding_record"));
    ORVEL_TRY(bool row, st.step());
    if (row && !st.is_null(0)) top = st.column_int64(0);
  }

  const std::shared_ptr<Group> group = this->group(group_id);
  std::shared_lock read(group->lock);
  if (!group->loaded || group->seen < top) {
    read.unlock();
    {
      std::unique_lock write(group->lock);
      if (!group->loaded) {
        ORVEL_TRY_VOID(group->load(conn, group_id, top));
      } else if (group->seen < top) {
        ORVEL_TRY_VOID(group->catch_up(conn, group_id, top));
      }
    }
    read.lock();
  }
  const Group& g = *group;
  const std::size_t rows = g.size();

  // The query as the index holds it, and its 16-bit codes.
  const std::vector<float> q = unit(vector);
  double query_norm2 = 0;
  float largest = 0;
  for (float v : q) {
    query_norm2 += static_cast<double>(v) * v;
    largest = std::max(largest, std::fabs(v));
  }
  const double t = largest > 0 ? static_cast<double>(largest) / 32767.0 : 0.0;
  std::vector<std::int16_t> q16(kValues);
  double query_rest = 0;
  for (std::size_t i = 0; i < kValues; ++i) {
    const double c = t > 0 ? std::clamp(std::nearbyint(q[i] / t), -32767.0, 32767.0) : 0.0;
    q16[i] = static_cast<std::int16_t>(c);
    query_rest += (q[i] - t * c) * (q[i] - t * c);
  }
  const double query_norm = std::sqrt(query_norm2);
  query_rest = std::sqrt(query_rest);

  std::vector<std::int32_t> scores(rows);
  score_rows(q16.data(), g.codes.data(), scores.data(), rows);

  // (floor of the squared distance, row) of every row this read may return.
  std::vector<std::pair<double, std::uint32_t>> floors;
  floors.reserve(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    if (g.ids[i] > top || !filter.allows(g.accounts[i])) continue;
    const double dot = t * g.scales[i] * scores[i];
    const double bound = query_norm * g.rests[i] + query_rest * g.code_norms[i];
    const double estimate = query_norm2 + g.norms[i] - 2 * dot;
    floors.emplace_back(estimate - 2 * bound - kSlack, static_cast<std::uint32_t>(i));
  }

  ORVEL_TRY(auto record, conn.prepare_cached("SELECT 1 FROM embedding_record WHERE id = ?1"));
  // The best k so far by squared distance, worst first; of equal distances the newer record
  // comes first, as the index orders them (hence the negated id).
  std::vector<std::pair<double, std::int64_t>> best;
  const auto worse = [](const auto& a, const auto& b) { return a < b; };
  std::unordered_set<std::int64_t> gone;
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
      const std::int64_t id = g.ids[row];
      record.reset();
      ORVEL_TRY_VOID(record.bind(1, id));
      ORVEL_TRY(bool exists, record.step());
      if (!exists) {
        gone.insert(id);  // removed since it was loaded: no newer read will see it again
        continue;
      }
      best.emplace_back(squared_distance(q, g.vector(row)), -id);
      std::push_heap(best.begin(), best.end(), worse);
      if (best.size() > k) {
        std::pop_heap(best.begin(), best.end(), worse);
        best.pop_back();
      }
    }
  }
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
