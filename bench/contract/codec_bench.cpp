// Reads and writes a ~1 MB JSON array of records through the codec engine, by the value
// path (parsed JSON value) and the text path (straight from and to JSON text).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "orvel/contract/enums.h"
#include "orvel/contract/error.h"
#include "orvel/contract/wire.h"

namespace {

using namespace orvel::contract;

// A thread-row-like record: ids, texts, an optional moment, badges and a field patch.
struct Row {
  ids::ThreadId thread_id;
  ids::AccountId account_id;
  std::string subject;
  std::string snippet;
  std::optional<wire::Ts> last_at;
  std::vector<enums::Badge> badges;
  enums::Category category = enums::Category::kPrimary;
  wire::Patch<std::string> note;
  std::optional<error::ApiError> error;
};
// Ties each member to its JSON name and presence rule. The description is a function-local static,
// so it is built once, on first use, and then shared.
ORVEL_CONTRACT_TYPE(Row) {
  static const TypeInfo info = RecordBuilder<Row>("Row")
                                   .field("threadId", &Row::thread_id)
                                   .field("accountId", &Row::account_id)
                                   .field("subject", &Row::subject)
                                   .field("snippet", &Row::snippet)
                                   .field("lastAt", &Row::last_at, Presence::kOptional)
                                   .field("badges", &Row::badges, Presence::kDefaulted)
                                   .field("category", &Row::category)
                                   .field("note", &Row::note, Presence::kPatchKeep)
                                   .field("error", &Row::error, Presence::kOptional)
                                   .build();
  return info;
}

// Builds rows until their JSON reaches 1 << 20 = 1048576 bytes; the row that crosses the limit is
// still kept. The optional parts depend on k, so rows differ in shape: k = 30 has a moment, a note
// and an error, while k = 7 has none of them.
std::vector<Row> make_rows() {
  std::vector<Row> rows;
  std::size_t bytes = 0;
  for (std::int64_t k = 0; bytes < (1 << 20); ++k) {
    Row r;
    r.thread_id = ids::ThreadId{100000 + k};
    r.account_id = ids::AccountId{k % 3 + 1};
    r.subject = "Quarterly report \xe2\x80\x94 draft " + std::to_string(k);
    // The quotes and the newline must be escaped in JSON, so reading and writing both go through
    // escape handling, not just plain copying.
    r.snippet = "Hi team, please find the \"numbers\" attached.\nBest regards";
    if (k % 2 == 0) r.last_at = wire::Ts{1700000000000 + k};
    // Three badge kinds with different payloads: none, a moment beside an empty optional, and a
    // string.
    r.badges.emplace_back(enums::badge::Urgent{});
    r.badges.emplace_back(enums::badge::Tracking{wire::Ts{1700000000000}, std::nullopt});
    r.badges.emplace_back(enums::badge::Lang{"de"});
    // Cycles through the values 0 to 6; k = 9 gives 2.
    r.category = static_cast<enums::Category>(k % 7);
    if (k % 3 == 0) r.note = wire::Patch<std::string>::set("follow up");
    if (k % 10 == 0) {
      r.error = error::ApiError::fields({{"subject", "too long"}});
    }
    // Measured before the move below, which would leave r without its contents. The extra 1 counts
    // the separator between array elements.
    bytes += to_text(r).value().size() + 1;
    rows.push_back(std::move(r));
  }
  return rows;
}

const std::vector<Row>& rows() {
  static const std::vector<Row> r = make_rows();
  return r;
}
// Encodes the shared rows once. Its size is also the byte count behind every throughput figure
// here, so the value and text paths can be compared.
const std::string& rows_text() {
  static const std::string t = to_text(rows()).value();
  return t;
}

void BM_ReadText(benchmark::State& state) {
  // Fetched ahead of the loop so that building the rows and their text is not timed.
  const std::string& text = rows_text();
  for (auto _ : state) {
    // The result lives for one iteration, so freeing the decoded rows is part of the measured
    // time.
    auto r = from_text<std::vector<Row>>(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadText)->Unit(benchmark::kMillisecond);

void BM_ReadValue(benchmark::State& state) {
  // Parsed once outside the loop: only the step from JSON value to rows is timed, unlike in
  // BM_ParseThenReadValue.
  const nlohmann::json value = nlohmann::json::parse(rows_text());
  for (auto _ : state) {
    auto r = from_value<std::vector<Row>>(value);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rows_text().size()));
}
BENCHMARK(BM_ReadValue)->Unit(benchmark::kMillisecond);

void BM_ParseThenReadValue(benchmark::State& state) {
  const std::string& text = rows_text();
  for (auto _ : state) {
    auto value = parse_json(text);
    auto r = from_value<std::vector<Row>>(*value);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseThenReadValue)->Unit(benchmark::kMillisecond);

void BM_WriteText(benchmark::State& state) {
  for (auto _ : state) {
    auto t = to_text(rows());
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rows_text().size()));
}
BENCHMARK(BM_WriteText)->Unit(benchmark::kMillisecond);

void BM_WriteValue(benchmark::State& state) {
  for (auto _ : state) {
    // Stops at the JSON value; no text is produced, and the rate below still uses the text size.
    auto v = to_value(rows());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rows_text().size()));
}
BENCHMARK(BM_WriteValue)->Unit(benchmark::kMillisecond);

}  // namespace
