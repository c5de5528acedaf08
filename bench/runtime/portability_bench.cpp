// The important-data export and import of a large profile: 100k thread states, 20k
// hand-kept contacts and 200k AI classifications. Reports the wall time of each step,
// the writer hold of the import, the codec's throughput in both directions, the plan's
// cost per contact and the process's peak resident size.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <string>

#include "orvel/bench/stats.h"
#include "orvel/bench/store_db.h"
#include "orvel/runtime/portability_doc.h"
#include "orvel/runtime/portability_import.h"
#include "orvel/store/write_tx.h"
#include "orvel/testing/temp_dir.h"

namespace {

namespace pt = orvel::runtime::portability;
using orvel::store::StoreError;

// Must stay at or below kClassified, because seed() makes kClassified conversations and then pins
// the ones numbered 1 to kThreads.
constexpr int kThreads = 100'000;
// Also the divisor of the plan's cost per contact, so the seeded rows and the reported figure
// change together.
constexpr int kContacts = 20'000;
// Also the number of conversations and of messages in both stores, one message to a conversation.
constexpr int kClassified = 200'000;

// Both stores get the same account address and remote ids ('t1', 'm1' and on), so a document
// exported from one names things that the other holds too. With `rows` false the function stops
// after the messages, which leaves the thread states, contacts and classifications for the import
// to bring.
void seed(const orvel::store::Db& db, bool rows) {
  auto done = db.write([&](orvel::store::WriteTx& tx) -> std::expected<void, StoreError> {
    const auto& c = tx.conn();
    ORVEL_TRY_VOID(c.exec("INSERT INTO context_group(id, name) VALUES(1, 'me')"));
    ORVEL_TRY_VOID(c.exec(
        "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
        "granted_scopes, can_write, context_group_id, created_at) VALUES(1, 'email', 'gmail', "
        "'ann@example.com', 10, 1, 'ok', '', 1, 1, 0)"));
    const std::string n = std::to_string(kClassified);
    // SQLite counts the rows up by itself: the recursive part adds i + 1 while i < n, so the last
    // row is exactly n and one statement writes them all.
    ORVEL_TRY_VOID(c.exec(
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " + n +
        ") INSERT INTO conversation(id, account_id, remote_id) SELECT i, 1, 't' || i FROM k"));
    ORVEL_TRY_VOID(c.exec(
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " + n +
        ") INSERT INTO message(id, account_id, conversation_id, remote_id, sent_at, internal_at, "
        "is_outgoing, body_state) SELECT i, 1, i, 'm' || i, i, i, 0, 'stub' FROM k"));
    if (!rows) return {};
    ORVEL_TRY_VOID(c.exec(
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
        std::to_string(kThreads) +
        ") INSERT INTO conversation_state(conversation_id, pinned_at, device_id, updated_at) "
        "SELECT i, i, 'd', 10 FROM k"));
    ORVEL_TRY_VOID(
        c.exec("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
               std::to_string(kContacts) +
               ") INSERT INTO participant(id, kind, value_norm) SELECT i, 'email', 'p' || i || "
               "'@example.com' FROM k"));
    ORVEL_TRY_VOID(c.exec(
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
        std::to_string(kContacts) +
        ") INSERT INTO contact(id, name, source, device_id, updated_at) SELECT i, 'Person ' || i, "
        "'manual', 'd', 10 FROM k"));
    ORVEL_TRY_VOID(
        c.exec("INSERT INTO contact_address(contact_id, participant_id, confirmed, user_confirmed) "
               "SELECT id, id, 1, 1 FROM contact"));
    // Selecting from `message` gives one classification to each of the kClassified messages.
    ORVEL_TRY_VOID(c.exec(
        "INSERT INTO classification(message_id, category, urgent, confidence, scores_json, "
        "decided_by, model, prompt_version, one_liner, created_at) SELECT id, 'notifications', 0, "
        "0.75, '{\"primary\":0.1,\"notifications\":0.75}', 'llm', 'mini', 3, 'A short line', 5 "
        "FROM message"));
    return {};
  });
  if (!done) throw std::runtime_error(done.error().display());
}

// Linux reports ru_maxrss in kilobytes, so 512,000 becomes 500. The value is the high-water mark
// of the whole process and never falls, so the seeding of both stores counts in it as well as the
// measured steps.
double peak_rss_mb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_PortabilityProfile(benchmark::State& state) {
  // Declared before the stores, so that both databases are closed before their folder goes.
  orvel::testing::TempDir dir;
  auto source = orvel::bench::open_store(orvel::bench::store_options(dir.path() / "a.db"));
  auto target = orvel::bench::open_store(orvel::bench::store_options(dir.path() / "b.db"));
  seed(source, true);
  seed(target, false);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    // Two results are nested here: the outer one carries a failure of the store's read, the inner
    // one a failure of the export itself.
    auto doc = source.read(
        [](const orvel::store::Connection& conn)
            -> std::expected<std::expected<pt::ImportantDoc, pt::ApiError>, StoreError> {
          return pt::export_with(conn, 1, pt::kAppVersion, true);
        });
    const double export_ms = orvel::bench::ms_since(start);
    start = std::chrono::steady_clock::now();
    auto text = pt::encode(doc->value());
    const double encode_ms = orvel::bench::ms_since(start);
    start = std::chrono::steady_clock::now();
    auto back = pt::parse(*text);
    const double parse_ms = orvel::bench::ms_since(start);
    if (!back) throw std::runtime_error(back.error().message);

    start = std::chrono::steady_clock::now();
    // The plan has to come before the import, while the target still has no contacts; it runs in a
    // read, so it leaves the target as it was.
    auto contacts = target.read(
        [&](const orvel::store::Connection& conn)
            -> std::expected<std::expected<std::vector<pt::ImportSectionCounts>, pt::ApiError>,
                             StoreError> {
          return pt::plan_counts(conn, *back, {pt::ImportSection::kContacts});
        });
    const double contact_plan_ms = orvel::bench::ms_since(start);
    double hold_ms = 0;
    start = std::chrono::steady_clock::now();
    auto imported = target.write([&](orvel::store::WriteTx& tx) -> std::expected<bool, StoreError> {
      // This clock starts inside the write callback and stops right after the import returns. The
      // hold therefore leaves out the wait for the writer and whatever follows the callback, while
      // import_ms covers the whole call.
      const auto held = std::chrono::steady_clock::now();
      auto report = pt::import(tx, *back,
                               {pt::ImportSection::kThreadStates, pt::ImportSection::kContacts,
                                pt::ImportSection::kAiClassifications});
      hold_ms = orvel::bench::ms_since(held);
      if (!report) throw std::runtime_error(report.error().message);
      return true;
    });
    const double import_ms = orvel::bench::ms_since(start);
    if (!imported || !contacts) throw std::runtime_error("import failed");
    // Megabytes of 10^6 bytes; with 80 of them encoded in 400 ms the rate below is 80 / 0.4 = 200.
    const double mb = static_cast<double>(text->size()) / 1e6;
    state.counters["bytes"] = static_cast<double>(text->size());
    state.counters["export_ms"] = export_ms;
    state.counters["encode_MBps"] = mb / (encode_ms / 1000.0);
    state.counters["parse_MBps"] = mb / (parse_ms / 1000.0);
    // Milliseconds to microseconds, then per contact: a plan of 50 ms gives 50 * 1000 / 20,000 =
    // 2.5.
    state.counters["contact_plan_us"] = contact_plan_ms * 1000.0 / kContacts;
    state.counters["import_ms"] = import_ms;
    state.counters["writer_hold_ms"] = hold_ms;
    state.counters["peak_rss_mb"] = peak_rss_mb();
  }
}
// One iteration only: the import fills the target, so a second pass would meet rows that are
// already there and measure something else.
BENCHMARK(BM_PortabilityProfile)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
