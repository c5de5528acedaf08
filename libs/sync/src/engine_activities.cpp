// Activities: running counts of the long phases with a window of samples for the rate the
// status shows, and the progress report derived from the id listing.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <mutex>
#include <string_view>

#include "engine_state.h"
#include "orvel/base/log.h"
#include "orvel/base/saturating.h"
#include "orvel/sync/engine.h"

namespace orvel::sync::engine {
namespace {

constexpr Ts kSampleMaxAgeMs = 300'000;
constexpr std::size_t kMaxSamples = 256;
constexpr Ts kRateMinSpanMs = 5'000;

constexpr std::array<std::string_view, 5> kActivityNames = {"ids", "metadata", "bodies",
                                                            "sent_scan", "reconcile"};

Activity new_activity(Ts now, std::int64_t done) {
  return Activity{.total = std::nullopt,
                  .done = done,
                  .started_at = now,
                  .updated_at = now,
                  .samples = {ActivitySample{now, done}}};
}

void add_sample(Activity& a, Ts now, std::int64_t done) {
  a.done = done;
  a.updated_at = now;
  a.samples.push_back({now, done});
  auto& s = a.samples;
  std::size_t drop = 0;
  while (s.size() - drop > 2 && base::sat_sub(now, s[drop].at) > kSampleMaxAgeMs) ++drop;
  if (s.size() - drop > kMaxSamples) drop = s.size() - kMaxSamples;
  s.erase(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(drop));
}

// The activity shown for the cursor's phase, if any.
std::optional<ActivityKind> phase_activity(SyncPhase phase) {
  switch (phase) {
    case SyncPhase::kIds:
      return ActivityKind::kIds;
    case SyncPhase::kMetadata:
      return ActivityKind::kMetadata;
    case SyncPhase::kBodies:
      return ActivityKind::kBodies;
    case SyncPhase::kProfile:
    case SyncPhase::kSentScan:
    case SyncPhase::kSteady:
      return std::nullopt;
    default:
      return ActivityKind::kReconcile;
  }
}

std::optional<std::int64_t> shown_total(const Activity& a, std::int64_t done) {
  if (!a.total) return std::nullopt;
  return std::max(*a.total, done);
}

}  // namespace

std::string_view to_text(ActivityKind kind) {
  return kActivityNames[static_cast<std::size_t>(kind)];
}

std::optional<std::uint32_t> per_minute_rate(std::span<const ActivitySample> samples) {
  if (samples.empty()) return std::nullopt;
  const ActivitySample& first = samples.front();
  const ActivitySample& last = samples.back();
  const Ts span = base::sat_sub(last.at, first.at);
  if (span < kRateMinSpanMs) return std::nullopt;
  const long double rise = last.done > first.done ? static_cast<long double>(last.done) -
                                                        static_cast<long double>(first.done)
                                                  : 0.0L;
  const long double rate = std::round(rise * 60'000.0L / static_cast<long double>(span));
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  if (rate >= static_cast<long double>(kMax)) return kMax;
  return static_cast<std::uint32_t>(rate);
}

void SyncEngine::activity_add(AccountId account, ActivityKind kind, std::int64_t delta) {
  const Ts now = clock_->now();
  std::lock_guard lock(mu_);
  auto [it, created] = state_->activities.try_emplace({account, kind}, new_activity(now, 0));
  add_sample(it->second, now, base::sat_add(it->second.done, delta));
}

void SyncEngine::activity_set(AccountId account, ActivityKind kind, std::int64_t done,
                              std::optional<std::int64_t> total) {
  const Ts now = clock_->now();
  std::lock_guard lock(mu_);
  auto [it, created] = state_->activities.try_emplace({account, kind}, new_activity(now, done));
  Activity& a = it->second;
  if (total) a.total = total;
  if (a.done != done) add_sample(a, now, done);
}

std::optional<Activity> SyncEngine::activity_of(AccountId account, ActivityKind kind) const {
  std::lock_guard lock(mu_);
  const auto it = state_->activities.find({account, kind});
  if (it == state_->activities.end()) return std::nullopt;
  return it->second;
}

void SyncEngine::activity_clear(AccountId account, ActivityKind kind) {
  std::lock_guard lock(mu_);
  state_->activities.erase({account, kind});
}

std::vector<SyncActivity> SyncEngine::status_activities(AccountId account,
                                                        const CursorRow& cursor) const {
  const Ts now = clock_->now();
  std::vector<SyncActivity> out;
  std::lock_guard lock(mu_);
  const auto& activities = state_->activities;
  const auto shown = [&](ActivityKind kind) {
    const auto it = activities.find({account, kind});
    if (it == activities.end()) return;
    const Activity& a = it->second;
    out.push_back({.kind = kind,
                   .total = shown_total(a, a.done),
                   .per_minute = per_minute_rate(a.samples),
                   .done = a.done,
                   .started_at = a.started_at,
                   .updated_at = a.updated_at,
                   .stoppable = false,
                   .stopped = false});
  };
  // Only the stored phase's own activity: the headers fetched inside the listing phase are
  // reported by their own progress job, not as a second activity.
  if (const auto kind = phase_activity(cursor.phase)) shown(*kind);
  const bool scanning_phase =
      cursor.phase == SyncPhase::kBodies || cursor.phase == SyncPhase::kSteady;
  if (cursor.sent_scan_complete || (!scanning_phase && !cursor.sent_scan_started_at)) return out;
  const auto scanned = static_cast<std::int64_t>(
      std::min<std::uint64_t>(cursor.sent_scan.scanned, std::numeric_limits<std::int64_t>::max()));
  SyncActivity sent{.kind = ActivityKind::kSentScan,
                    .total = std::nullopt,
                    .per_minute = std::nullopt,
                    .done = 0,
                    .started_at = 0,
                    .updated_at = 0,
                    .stoppable = true,
                    .stopped = cursor.sent_scan.stopped};
  const auto it = activities.find({account, ActivityKind::kSentScan});
  if (it == activities.end()) {
    sent.done = scanned;
    sent.started_at = cursor.sent_scan_started_at.value_or(now);
    sent.updated_at = sent.started_at;
  } else {
    const Activity& a = it->second;
    sent.done = std::max(scanned, a.done);
    sent.total = shown_total(a, sent.done);
    sent.per_minute = per_minute_rate(a.samples);
    sent.started_at = cursor.sent_scan_started_at.value_or(a.started_at);
    sent.updated_at = a.updated_at;
  }
  out.push_back(sent);
  return out;
}

void SyncEngine::headers_total_from_listing(AccountId account) {
  const Ts now = clock_->now();
  std::int64_t done = 0;
  std::int64_t total = 0;
  {
    std::lock_guard lock(mu_);
    auto& activities = state_->activities;
    const auto ids = activities.find({account, ActivityKind::kIds});
    if (ids == activities.end()) return;
    const std::int64_t listed = ids->second.done;
    auto [meta, created] =
        activities.try_emplace({account, ActivityKind::kMetadata}, new_activity(now, 0));
    done = meta->second.done;
    total = std::max(listed, done);
    meta->second.total = total;
  }
  progress(account, SyncPhase::kMetadata, done, total);
}

void SyncEngine::phase_done(AccountId account, ActivityKind kind) {
  const Ts now = clock_->now();
  std::optional<Activity> ended;
  {
    std::lock_guard lock(mu_);
    auto node = state_->activities.extract({account, kind});
    if (!node.empty()) ended = std::move(node.mapped());
  }
  if (!ended) return;
  log::info(kDiag, "sync phase finished",
            {{"account", account.value()},
             {"phase", static_cast<std::uint32_t>(kind)},
             {"items", ended->done},
             {"ms", base::sat_sub(now, ended->started_at)}});
}

}  // namespace orvel::sync::engine
