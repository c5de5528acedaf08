// The effective state of a long conversation (recomputed on every change to it) and the
// expansion of a year of a weekly series (done for every listed series and window).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "orvel/core/effective.h"
#include "orvel/core/rrule.h"

namespace {

using namespace orvel::core;
namespace contract = orvel::contract;
using label_policy::SystemLabel;

constexpr std::int64_t kStart = 1704096000000;  // 2024-01-01T08:00:00Z
constexpr std::int64_t kDay = 86400000;

effective::ConvFacts fifty_messages() {
  effective::ConvFacts f;
  f.conversation_id = contract::ids::ThreadId{1};
  f.account_id = contract::ids::AccountId{1};
  f.subject = "Quarterly planning";
  for (int i = 0; i < 50; ++i) {
    effective::MessageFacts m;
    // Out of order, as the store gathers them.
    m.id = contract::ids::MessageId{(i * 37) % 50 + 1};
    m.sent_at = contract::wire::Ts{kStart + ((i * 37) % 50) * 3600000};
    m.is_outgoing = i % 3 == 0;
    m.from_participant = contract::ids::ParticipantId{m.is_outgoing ? 1 : 2 + i % 4};
    m.from_address = "person" + std::to_string(i % 4) + "@example.com";
    m.labels = {SystemLabel(SystemLabel::Kind::kInbox), SystemLabel::category("updates")};
    if (i % 5 == 0) m.labels.insert(SystemLabel(SystemLabel::Kind::kUnread));
    if (i % 7 == 0) m.labels.insert(contract::ids::LabelId{100 + i});
    f.messages.push_back(std::move(m));
  }
  f.sender = effective::SenderRecord{};
  f.gate_ready = f.contacts_synced = true;
  f.class_urgent = false;
  f.class_category = contract::enums::Category::kNotifications;
  f.track_until = contract::wire::Ts{kStart + 3 * kDay};
  f.lang = "en";
  return f;
}

void BM_EffectiveCompute50(benchmark::State& state) {
  const effective::ConvFacts facts = fifty_messages();
  const contract::wire::Ts now{kStart + kDay};
  for (auto _ : state) benchmark::DoNotOptimize(effective::compute(facts, now));
}
BENCHMARK(BM_EffectiveCompute50);

void expand_year(benchmark::State& state, const char* zone) {
  const std::vector<std::string> lines = {"RRULE:FREQ=WEEKLY;BYDAY=MO,WE,FR",
                                          "EXDATE;TZID=Europe/Berlin:20240506T090000"};
  const rrule::SeriesAnchor anchor{zone ? std::optional<std::string>(zone) : std::nullopt,
                                   contract::wire::Ts{kStart}, 3600000, false};
  const contract::wire::Ts from{kStart + 365 * kDay};
  const contract::wire::Ts to{kStart + 2 * 365 * kDay};
  for (auto _ : state) benchmark::DoNotOptimize(rrule::expand(lines, anchor, from, to));
}

// A year's window one year after the series start, so the skip-ahead is part of the cost.
void BM_ExpandWeeklyYearBerlin(benchmark::State& state) { expand_year(state, "Europe/Berlin"); }
BENCHMARK(BM_ExpandWeeklyYearBerlin);
void BM_ExpandWeeklyYearUtc(benchmark::State& state) { expand_year(state, nullptr); }
BENCHMARK(BM_ExpandWeeklyYearUtc);

}  // namespace
