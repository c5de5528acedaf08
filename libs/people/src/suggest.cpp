// Recipient suggestions: the request's filters, the snapshot cache and the ranking pass.
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_class.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/contract/types/people.h"
#include "orvel/core/gate.h"
#include "orvel/people/suggest.h"
#include "orvel/store/connection.h"
#include "sqlx.h"

namespace orvel::people::suggest {
namespace {

constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kNoQueryWindowMs = 63'072'000'000;  // 730 days
// A message weighs 1 when new, 0.5 after 75 days and 0.25 after 150. The snapshot's weigh() uses
// the same half-life, and the two must agree, or scores from its stated weights and scores
// computed here could not be compared.
constexpr double kHalfLifeDays = 75.0;
constexpr double kMeanFactor = 108.20212806667226;  // 75 / ln 2
constexpr std::size_t kMaxQueryChars = 200;
// The largest power of two the stated weights are scaled by: beyond it, the weights of
// people last heard from near `now` lie below the doubles' normal range.
constexpr double kMaxStatedExponent = 256.0;

// Matching is by bytes, so the query must be lower-cased just as the snapshot's text is.
std::string normalised(std::string_view text) {
  return base::unicode_lower(base::trim_unicode_space(text), base::IllFormedUtf8::kReplace);
}

// A moment in the future has age 0. The second test catches a negative time so far back that the
// subtraction would overflow.
std::int64_t saturating_age(std::int64_t now, std::int64_t then) {
  if (then >= now) return 0;
  if (then < 0 && now > std::numeric_limits<std::int64_t>::max() + then) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return now - then;
}

// All mail of a day is weighed as if sent at its noon, 43,200,000 ms in. Two messages whose noon
// lies 75 days back add 2 * 0.5 = 1; a noon still to come has age 0.
double decayed(const DayCounts* days, std::int64_t now) {
  if (days == nullptr) return 0.0;
  double sum = 0.0;
  for (const auto& [day, count] : *days) {
    const double age =
        std::max(0.0, static_cast<double>(now) - 43'200'000.0 - static_cast<double>(day) * kDayMs);
    sum += static_cast<double>(count) * std::exp2(-age / kDayMs / kHalfLifeDays);
  }
  return sum;
}

// The sends aggregate as a decayed weight: its sends spread evenly from the first to the
// last, or all at the last when they lie within a day.
double estimate(const Candidate& c, std::int64_t now) {
  if (c.sent_count < 1 || !c.last_sent) return 0.0;
  const double g = static_cast<double>(saturating_age(now, *c.last_sent)) / kDayMs;
  double h = g;
  if (c.first_sent) {
    // The first send is never taken as later than the last, so the span cannot be negative.
    h = std::max(g, static_cast<double>(saturating_age(now, *c.first_sent)) / kDayMs);
  }
  const double span = h - g;
  const auto n = static_cast<double>(c.sent_count);
  if (span < 1.0) return n * std::exp2(-g / kHalfLifeDays);
  // The mean of the decay curve over the span, times the sends. Ten sends spread from 75 days ago
  // to now give 10 * 108.2 * (1 - 0.5) / 75, about 7.2. The branch above keeps a span near zero
  // out of the division.
  return n * kMeanFactor * (std::exp2(-g / kHalfLifeDays) - std::exp2(-h / kHalfLifeDays)) / span;
}

const DayCounts* days_of(const std::unordered_map<std::int64_t, DayCounts>& map,
                         std::int64_t participant) {
  auto it = map.find(participant);
  return it == map.end() ? nullptr : &it->second;
}

bool word_char(char32_t cp) {
  return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') ||
         base::is_unicode_alphanumeric(cp);
}

// The same marks, with "@" added, are listed in typed(); change both together.
bool separator(char c) { return c == '.' || c == '_' || c == '-' || c == '+'; }

// What a query can match as a prefix: a word of a name (only a query of word characters) and a
// segment of the local part (only a query without separators or "@").
struct Typed {
  // A view: the query's string must outlive this struct.
  std::string_view q;
  bool word = true;
  bool segment = true;
};

Typed typed(std::string_view q) {
  Typed t{q};
  for (std::size_t i = 0; i < q.size();) {
    const auto ch = base::decode_utf8_lossy(q, i);
    if (!ch.well_formed || !word_char(ch.cp)) t.word = false;
    i += ch.length;
  }
  t.segment = q.find_first_of("._-+@") == std::string_view::npos;
  return t;
}

// 0: a prefix of the address, a name, a word of a name or a segment of the local part;
// 1: inside the address or a name; none: no match.
std::optional<int> tier_of(const Snapshot& snap, std::size_t k, const Typed& t) {
  const auto& key = snap.keys[k];
  const std::string_view all(snap.text);
  const auto address = all.substr(key.offset, key.address);
  const auto name = all.substr(key.offset + key.address + 1, key.name);
  // A candidate's text is address, name and other name, each closed by a zero byte; hence the 1
  // and 2 added to the offsets. Lengths are in bytes.
  const auto alt = all.substr(key.offset + key.address + key.name + 2, key.alt);
  std::optional<int> best;
  for (auto at = address.find(t.q); at != std::string_view::npos; at = address.find(t.q, at + 1)) {
    if (at == 0) return 0;
    if (t.segment && at + t.q.size() <= key.local && separator(address[at - 1])) return 0;
    best = 1;
  }
  for (const auto field : {name, alt}) {
    for (auto at = field.find(t.q); at != std::string_view::npos; at = field.find(t.q, at + 1)) {
      if (at == 0) return 0;
      if (t.word) {
        // Decodes backwards, as the character before the hit may take several bytes.
        const auto before = base::decode_utf8_before(field, at);
        if (!before.well_formed || !word_char(before.cp)) return 0;
      }
      best = 1;
    }
  }
  return best;
}

// Points into the snapshot, so it must not outlive it.
struct Ranked {
  int tier = 0;
  bool no_sends = false;
  double score = 0.0;
  std::optional<std::int64_t> last_contact;
  const Candidate* candidate = nullptr;
};

// Lower tier first, then people the user has written to, then score, then latest contact, with a
// missing one last. The address settles what remains, as partial_sort does not keep the order of
// equal entries.
bool before(const Ranked& a, const Ranked& b) {
  if (a.tier != b.tier) return a.tier < b.tier;
  if (a.no_sends != b.no_sends) return !a.no_sends;
  if (a.score > b.score) return true;
  if (b.score > a.score) return false;
  if (a.last_contact != b.last_contact) {
    if (!b.last_contact) return true;
    if (!a.last_contact) return false;
    return *a.last_contact > *b.last_contact;
  }
  return a.candidate->address < b.candidate->address;
}

std::optional<std::string> main_file(const store::Connection& conn) {
  const char* name = sqlite3_db_filename(conn.handle(), "main");
  // A database in memory or a temporary one has an empty name. It gets no cache key, or two
  // unrelated databases could share a snapshot.
  if (name == nullptr || *name == '\0') return std::nullopt;
  std::string out(name);
  if (!base::is_valid_utf8(out)) return std::nullopt;
  return out;
}

}  // namespace

// A steady clock, so that setting the system time neither extends nor cuts an entry's life.
SnapshotCache::SnapshotCache() : SnapshotCache([] { return std::chrono::steady_clock::now(); }) {}

SnapshotCache::SnapshotCache(Clock clock) : clock_(std::move(clock)) {
  // One place more than the limit, because insert() adds the new entry before it drops the last.
  entries_.reserve(kCapacity + 1);
}

std::shared_ptr<const Snapshot> SnapshotCache::find(std::string_view file,
                                                    const store::AccountFilter& visible,
                                                    const store::AccountFilter& scope,
                                                    store::Rev rev) const noexcept {
  const Instant now = clock_();
  const std::lock_guard hold(mutex_);
  for (const auto& entry : entries_) {
    // A snapshot of another revision is a miss even when it is young. The shared pointer keeps a
    // returned snapshot alive after the cache drops it.
    if (entry->file == file && entry->visible == visible && entry->scope == scope &&
        entry->rev == rev && now - entry->built < kMaxAge) {
      return entry;
    }
  }
  return nullptr;
}

void SnapshotCache::insert(std::shared_ptr<const Snapshot> snapshot) noexcept {
  const std::lock_guard hold(mutex_);
  // The capacity was reserved up front, so nothing here allocates.
  std::erase_if(entries_, [&](const auto& entry) {
    // Revision and age are left out on purpose: a newer snapshot replaces the older one for the
    // same file and filters.
    return entry->file == snapshot->file && entry->visible == snapshot->visible &&
           entry->scope == snapshot->scope;
  });
  // Newest first, so the entry dropped from the back is the one inserted longest ago; find() does
  // not move entries.
  entries_.insert(entries_.begin(), std::move(snapshot));
  while (entries_.size() > kCapacity) entries_.pop_back();
}

std::size_t SnapshotCache::size() const noexcept {
  const std::lock_guard hold(mutex_);
  return entries_.size();
}

std::uint64_t SnapshotCache::builds() const noexcept {
  const std::lock_guard hold(mutex_);
  return builds_;
}

void SnapshotCache::count_build() noexcept {
  const std::lock_guard hold(mutex_);
  ++builds_;
}

SnapshotCache& process_cache() {
  static SnapshotCache cache;
  return cache;
}

// Relies on keys and candidates sharing one index and on key offsets that ascend.
std::vector<Suggestion> rank(const Snapshot& snapshot, const Query& query, std::int64_t now) {
  std::vector<Ranked> kept;
  const bool has_query = !query.q.empty();
  const auto admit = [&](std::size_t k, int tier) {
    const auto& c = snapshot.candidates[k];
    // The user's own addresses are offered only when a sender address is given, and then only
    // visible ones other than that sender.
    if (c.own_any && (!query.from || !c.own_visible || c.address == *query.from)) return;
    if (!has_query) {
      // Without a query, only people written to within the window appear, and no no-reply
      // addresses. With one, a no-reply address is dropped only if it was never written to.
      if (c.sent_count < 1 || !c.last_sent ||
          saturating_age(now, *c.last_sent) > kNoQueryWindowMs ||
          core::gate::is_noreply_address(c.address)) {
        return;
      }
    } else if (c.sent_count == 0 && core::gate::is_noreply_address(c.address)) {
      return;
    }
    Ranked r;
    r.tier = tier;
    r.no_sends = c.sent_count == 0;
    r.candidate = &c;
    r.last_contact = c.last_sent;
    if (c.last_received && (!r.last_contact || *c.last_received > *r.last_contact)) {
      r.last_contact = c.last_received;
    }
    kept.push_back(r);
  };
  if (!has_query) {
    for (std::size_t k = 0; k < snapshot.candidates.size(); ++k) admit(k, 0);
  } else {
    // One scan of all candidates' text; each candidate a hit lands in is matched once.
    const Typed t = typed(query.q);
    const std::string_view all(snapshot.text);
    std::size_t k = 0;
    for (auto hit = all.find(query.q); hit != std::string_view::npos && k < snapshot.keys.size();) {
      while (k + 1 < snapshot.keys.size() && snapshot.keys[k + 1].offset <= hit) ++k;
      if (auto tier = tier_of(snapshot, k, t)) admit(k, *tier);
      if (k + 1 >= snapshot.keys.size()) break;
      hit = all.find(query.q, snapshot.keys[++k].offset);
    }
  }
  // One power for the request; a candidate with a day or a send after `now` is weighed
  // day by day, as its weights are not the ones the snapshot states. So is everyone when
  // the snapshot's moment lies far after `now` (one send dated centuries ahead): the stated
  // weights then underflow and the power overflows, and their product is no weight at all.
  const double exponent =
      -(static_cast<double>(now) - static_cast<double>(snapshot.ref)) / kDayMs / kHalfLifeDays;
  const bool stated = exponent <= kMaxStatedExponent;
  const double factor = std::exp2(exponent);
  for (auto& r : kept) {
    const auto& c = *r.candidate;
    // Before this moment some day or send still lies ahead and counts as age 0, which one common
    // factor cannot express.
    if (stated && now >= c.exact_from) {
      // The day counts and the estimate are two readings of mail sent, so the larger is used, not
      // their sum. Received 2, sent 1 and estimate 1.5 give 2 + 3 * 1.5 = 6.5 before the factor.
      r.score = factor * (c.received_at_ref + 3.0 * std::max(c.sent_at_ref, c.estimate_at_ref));
      continue;
    }
    const double rw = decayed(days_of(snapshot.received_days, c.participant_id), now);
    const double sw = decayed(days_of(snapshot.sent_days, c.participant_id), now);
    r.score = rw + 3.0 * std::max(sw, estimate(c, now));
  }
  // Bounded by the list's size, so that the middle iterator stays in range; only the first n
  // entries end up in order.
  const std::size_t n = std::min<std::size_t>(query.limit, kept.size());
  std::partial_sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(n), kept.end(),
                    before);
  std::vector<Suggestion> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& c = *kept[i].candidate;
    Suggestion s;
    s.name = c.name;
    s.address = c.address;
    s.contact_id = c.contact_id;
    s.participant_id = c.participant_id;
    s.frequency = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(c.sent_count, 0, std::numeric_limits<std::uint32_t>::max()));
    s.last_used = c.last_sent;
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<Suggestion>> suggest(const store::Connection& conn,
                                        const store::AccountFilter& caller,
                                        const contract::types::people::ContactSuggestInput& input,
                                        std::int64_t now, SnapshotCache& cache) {
  Query query;
  // A missing limit means 8; 0 is raised to 1 and 200 cut to 50.
  query.limit = std::clamp<std::uint32_t>(input.limit.value_or(8), 1, 50);
  query.q = normalised(input.q);
  if (base::utf8_char_count(query.q) > kMaxQueryChars) {
    return std::unexpected(ApiError(ErrorCode::kValidationFailed, "query too long"));
  }
  store::AccountFilter visible = caller;
  if (input.account_ids) {
    std::set<std::int64_t> wanted;
    for (const auto& a : *input.account_ids) wanted.insert(a.value());
    // An intersection, so the request can narrow the caller's accounts but never widen them.
    visible = caller.intersect(store::AccountFilter::only(std::move(wanted)));
  }
  // The visible filter decides who may appear and under which name; the scope decides which sends
  // and day counts rank them.
  store::AccountFilter scope = visible;
  if (input.account_id) {
    if (!visible.is_all() && !visible.allows(input.account_id->value())) {
      // An account outside the filter gives an empty list, not an error.
      return std::vector<Suggestion>{};
    }
    scope = store::AccountFilter::only({input.account_id->value()});
  }
  // Read before the build: if a write lands in between, the snapshot carries the older revision
  // and a later call rebuilds it.
  auto rev = store::rev::current(conn);
  if (!rev) return std::unexpected(db::sql(rev.error()));
  std::shared_ptr<const Snapshot> snapshot;
  const auto file = main_file(conn);
  if (file) snapshot = cache.find(*file, visible, scope, *rev);
  if (!snapshot) {
    // Counted before the build, so a failed one is included.
    cache.count_build();
    ORVEL_TRY(auto built,
              build_snapshot(conn, visible, scope, *rev, file.value_or(""), cache.now()));
    auto shared = std::make_shared<const Snapshot>(std::move(built));
    if (file) cache.insert(shared);
    snapshot = std::move(shared);
  }
  if (input.from_address) {
    auto from = normalised(*input.from_address);
    // A blank sender address counts as none, which keeps all own addresses out.
    if (!from.empty()) query.from = std::move(from);
  }
  return rank(*snapshot, query, now);
}

nlohmann::json to_json(const std::vector<Suggestion>& items) {
  using nlohmann::json;
  json list = json::array();
  for (const auto& s : items) {
    // Missing values are written as null, so every item has the same keys.
    list.push_back({{"name", s.name ? json(*s.name) : json(nullptr)},
                    {"address", s.address},
                    {"contactId", s.contact_id ? json(*s.contact_id) : json(nullptr)},
                    {"participantId", s.participant_id},
                    {"frequency", s.frequency},
                    {"lastUsed", s.last_used ? json(*s.last_used) : json(nullptr)}});
  }
  return {{"items", std::move(list)}};
}

}  // namespace orvel::people::suggest
