// Extraction on a real encrypted store:
//   BM_ExtractOnIngest/kind: the writer hold of extraction::extract_on_ingest for one
//     message, per kind of mail: 0 plain code mail, 1 HTML sign-in mail with 500 links,
//     2 a 20 MB mail carrying an invitation, its calendar parts read before the write as
//     sync hands them to the ingest hook, 3 the same mail read and parsed inside the write
//     (the code-mail recheck's way), 4 an HTML newsletter with 500 links that is no sign-in
//     mail (a sync batch tolerates 50 ms of hold in all); counters p50_ms and p99_ms.
//   BM_Invites: extraction::invites for a 14-day Home window over 10,000 stored invitation
//     rows, one an hour over the past 412 days and the next 4, a UID shared by every 4,000th
//     (target: 5 ms).
//   BM_StartupPasses: the writer hold of the one-time due, one-liner and code-recheck passes
//     over 200,000 classification rows; counters per pass.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvel/bench/store_db.h"
#include "orvel/core/time.h"
#include "orvel/mail/mime.h"
#include "orvel/store/blob.h"
#include "orvel/store/db.h"
#include "orvel/testing/temp_dir.h"
#include "orvel/triage/extraction.h"
#include "orvel/triage/one_liner.h"
#include "orvel/triage/todos.h"

namespace {

namespace store = orvel::store;
namespace extraction = orvel::triage::extraction;
using XClock = std::chrono::steady_clock;

double extraction_ms_since(XClock::time_point start) {
  return std::chrono::duration<double, std::milli>(XClock::now() - start).count();
}

double extraction_percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1))];
}

// Each call is a write transaction of its own, and a failure throws to end the run.
void extraction_exec(store::Db& db, const std::string& sql) {
  auto r = db.write([&](store::WriteTx& tx) { return tx.conn().exec(sql); });
  if (!r) throw std::runtime_error(r.error().display());
}

// Makes an SQL string literal by doubling every single quote: it's becomes 'it''s'. The HTML and
// JSON texts need this because add_message joins them straight into the statement.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// Must run before any message is added. It creates account 1 and participant 1, the ids that the
// later statements write as constants.
void seed(store::Db& db) {
  extraction_exec(
      db,
      "INSERT INTO context_group(id, name) VALUES (1, 'g');"
      "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
      "granted_scopes, can_write, context_group_id, created_at) VALUES (1, 'email', 'gmail', "
      "'owner@example.com', 200, 0, 'ok', '', 1, 1, 0);"
      "INSERT INTO participant(id, kind, value_norm, domain) VALUES (1, 'email', "
      "'no-reply@example.com', 'example.com');");
}

// Stores one message in a conversation of its own with the same id, so ids must not repeat within
// a store. An empty html or links string and an absent blob are stored as NULL, not as empty
// values. The blob id has to come from a blob claimed earlier.
void add_message(store::Db& db, std::int64_t id, const std::string& subject,
                 const std::string& text, const std::string& html, const std::string& links,
                 std::optional<std::int64_t> blob) {
  const std::string sid = std::to_string(id);
  extraction_exec(
      db, "INSERT INTO conversation(id, account_id, remote_id) VALUES (" + sid + ", 1, 'c" + sid +
              "');"
              "INSERT INTO message(id, account_id, conversation_id, remote_id, sent_at, "
              "internal_at, is_outgoing, body_state, subject, from_participant, auth_json, "
              "raw_blob_id) VALUES (" +
              sid + ", 1, " + sid + ", 'm" + sid + "', 1800000000000, 1800000000000, 0, 'raw', " +
              quoted(subject) + ", 1, '{\"dmarc\":\"pass\"}', " +
              (blob ? std::to_string(*blob) : std::string("NULL")) +
              ");"
              "INSERT INTO message_body(message_id, sanitizer_version, extractor_version, "
              "text_plain, html_sanitized, links_json) VALUES (" +
              sid + ", 1, 1, " + quoted(text) + ", " + (html.empty() ? "NULL" : quoted(html)) +
              ", " + (links.empty() ? "NULL" : quoted(links)) + ");");
}

// Builds a multipart mail with a small calendar part first and a large base64 attachment after it.
// The attachment supplies the bulk, so the invitation stays the same whatever size is asked for.
std::string invitation_mail(std::size_t size) {
  std::string mail =
      "From: Anna <anna@example.com>\r\nTo: owner@example.com\r\nSubject: Invitation\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
      "--b\r\nContent-Type: text/calendar; method=REQUEST\r\n\r\n"
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//x//y//EN\r\nMETHOD:REQUEST\r\n"
      "BEGIN:VEVENT\r\nUID:bench@example.com\r\nSEQUENCE:0\r\nDTSTAMP:20270101T000000Z\r\n"
      "DTSTART:20270120T100000Z\r\nDTEND:20270120T110000Z\r\nSUMMARY:Planning\r\n"
      "END:VEVENT\r\nEND:VCALENDAR\r\n"
      "--b\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  // 76 characters is the longest base64 line MIME allows, and as a multiple of 4 it decodes to 57
  // whole bytes. With its line break each round adds 78 bytes until the size is reached, so the
  // mail ends slightly above it.
  const std::string line(76, 'A');
  while (mail.size() < size) mail += line + "\r\n";
  return mail + "--b--\r\n";
}

// Prepares one message for the chosen kind and then extracts from that same message in every
// iteration. Each iteration commits its own write, so whatever the first one stored is present for
// the rest.
void BM_ExtractOnIngest(benchmark::State& state) {
  orvel::testing::TempDir dir;
  auto db = orvel::bench::open_store(orvel::bench::store_options(dir.path() / "orvel.db"));
  seed(db);
  const auto kind = state.range(0);
  std::optional<std::int64_t> blob;
  // Tells kinds 2 and 3 apart. Both store the raw mail as a blob, but kind 2 alone fills this,
  // while for the others the extraction receives a null pointer.
  std::optional<std::vector<std::string>> parts;
  std::string text = "Your verification code is 482913";
  std::string html;
  std::string links;
  if (kind == 1 || kind == 4) {
    text = kind == 1 ? "Sign in to Example" : "The news of the week";
    // Builds the HTML and the JSON link array side by side, so that the anchor #nl-7 and the entry
    // with idx 7 belong together. The comma is written before every entry but the first, which
    // keeps the array valid JSON.
    links = "[";
    for (int i = 0; i < 500; ++i) {
      html += "<p><a href=\"#nl-" + std::to_string(i) + "\">Sign in to page " + std::to_string(i) +
              "</a></p>";
      links += std::string(i ? "," : "") + "{\"idx\":" + std::to_string(i) +
               ",\"displayUrl\":\"other.example/p/" + std::to_string(i) + "\"}";
    }
    links += "]";
  } else if (kind == 2 || kind == 3) {
    text = "You are invited.";
    const std::string raw = invitation_mail(20'000'000);
    // Parsing happens here, ahead of the measured write, so its cost stays out of the samples for
    // kind 2.
    if (kind == 2) {
      auto parsed = orvel::mail::mime::parse(raw, orvel::mail::mime::MimeLimits{});
      if (!parsed) throw std::runtime_error("invitation mail does not parse");
      // Creates the vector even before a part is found, so the extraction gets a non-null pointer
      // to a list, possibly an empty one.
      parts.emplace();
      for (const auto& part : parsed->body.calendars) parts->push_back(part.text);
    }
    // The bytes are staged outside a write transaction and then claimed by id and hash in a short
    // one. The span merely views raw, which has to stay alive through this call. The staged id is
    // what the message row then refers to.
    auto staged = db.put_blob_chunked(
        "eml", std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
    if (!staged) throw std::runtime_error(staged.error().display());
    auto claimed = db.write([&](store::WriteTx& tx) {
      return store::blob::claim_staged(tx, staged->id, staged->sha256);
    });
    if (!claimed) throw std::runtime_error(claimed.error().display());
    blob = staged->id;
  }
  const std::string subject = kind == 1   ? "Sign in to Example"
                              : kind == 4 ? "Weekly news"
                                          : "Your code";
  add_message(db, 1, subject, text, html, links, blob);
  std::vector<double> samples;
  const auto zone = orvel::core::time::TimeZone::utc();
  for (auto _ : state) {
    auto r = db.write([&](store::WriteTx& tx) -> std::expected<bool, store::StoreError> {
      // The clock starts inside the lambda, when the write is already running. Waiting for the
      // writer, opening the transaction and committing it are therefore not part of a sample.
      const auto start = XClock::now();
      auto done = extraction::extract_on_ingest(tx, 1, tx.now(), zone, parts ? &*parts : nullptr);
      samples.push_back(extraction_ms_since(start));
      if (!done) return std::unexpected(store::StoreError::query(done.error().message));
      return *done;
    });
    if (!r) throw std::runtime_error(r.error().display());
  }
  state.counters["p50_ms"] = extraction_percentile(samples, 0.5);
  state.counters["p99_ms"] = extraction_percentile(samples, 0.99);
}
BENCHMARK(BM_ExtractOnIngest)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

void BM_Invites(benchmark::State& state) {
  orvel::testing::TempDir dir;
  auto db = orvel::bench::open_store(orvel::bench::store_options(dir.path() / "orvel.db"));
  seed(db);
  auto made = db.write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
    // All rows go into one transaction, since 10,000 separate commits would make the setup far
    // slower. The first failed statement returns its error, and the run ends with a throw.
    for (std::int64_t i = 1; i <= 10'000; ++i) {
      const std::string sid = std::to_string(i);
      // Start times are one hour apart and reach the window's start at i = 9,900. Row 1 lies 9,899
      // hours before it and row 10,000 lies 100 hours after it, so 101 rows start inside the
      // window. Rows 1,900, 5,900 and 9,900 share the UID u1900 with sequences 1, 2 and 0, so
      // equal UIDs come with differing sequence numbers.
      auto r = tx.conn().exec(
          "INSERT INTO conversation(id, account_id, remote_id) VALUES (" + sid + ", 1, 'c" + sid +
          "');INSERT INTO message(id, account_id, conversation_id, remote_id, sent_at, "
          "internal_at, is_outgoing, body_state, subject) VALUES (" +
          sid + ", 1, " + sid + ", 'm" + sid + "', " + std::to_string(1'700'000'000'000 + i) +
          ", 0, 0, 'raw', 'Invitation');"
          "INSERT INTO extraction(id, message_id, kind, data_json, trusted) VALUES (" +
          std::to_string(i * 8 + 4) + ", " + sid +
          ", 'invite', '{\"invite\":{\"allDay\":false,\"endsAt\":null,\"eventId\":null,"
          "\"location\":null,\"myStatus\":null,\"organizer\":null,\"rsvpPossible\":true,"
          "\"startsAt\":" +
          std::to_string(1'800'000'000'000 + (i - 9'900) * 3'600'000) +
          ",\"title\":\"Meeting\"},\"method\":\"REQUEST\",\"sequence\":" + std::to_string(i % 3) +
          ",\"type\":\"invite\",\"uid\":\"u" + std::to_string(i % 4000) + "\"}', 1)");
      if (!r) return r;
    }
    return {};
  });
  if (!made) throw std::runtime_error(made.error().display());
  std::vector<double> samples;
  for (auto _ : state) {
    auto r =
        db.read([&](const store::Connection& c) -> std::expected<std::size_t, store::StoreError> {
          const auto start = XClock::now();
          // The window begins at the same constant the rows were placed around, not at the current
          // time, so the number of rows in it never changes between runs.
          auto got = extraction::invites(c, store::AccountFilter::all(), 1'800'000'000'000,
                                         1'800'000'000'000 + 14 * 86'400'000,
                                         orvel::core::time::TimeZone::utc());
          samples.push_back(extraction_ms_since(start));
          if (!got) return std::unexpected(store::StoreError::query(got.error().message));
          // Returns the count alone, so the list itself is released inside the lambda. The count
          // is handed to DoNotOptimize below to keep the result in use.
          return got->size();
        });
    if (!r) throw std::runtime_error(r.error().display());
    benchmark::DoNotOptimize(*r);
  }
  state.counters["p50_ms"] = extraction_percentile(samples, 0.5);
  state.counters["p99_ms"] = extraction_percentile(samples, 0.99);
}
BENCHMARK(BM_Invites)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_StartupPasses(benchmark::State& state) {
  orvel::testing::TempDir dir;
  auto db = orvel::bench::open_store(orvel::bench::store_options(dir.path() / "orvel.db"));
  seed(db);
  auto made = db.write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
    // All 200,000 messages hang on this one conversation, so it has to exist before the loop.
    ORVEL_TRY_VOID(
        tx.conn().exec("INSERT INTO conversation(id, account_id, remote_id) VALUES (1, 1, 'c1')"));
    for (std::int64_t i = 1; i <= 200'000; ++i) {
      const std::string sid = std::to_string(i);
      // Each round adds a message and its classification, and every 20th also adds an open to-do,
      // 10,000 in all. The to-do and the one-liner both name a day in words, and neither row sets
      // a due date.
      ORVEL_TRY_VOID(tx.conn().exec(
          "INSERT INTO message(id, account_id, conversation_id, remote_id, sent_at, internal_at, "
          "is_outgoing, body_state, subject) VALUES (" +
          sid + ", 1, 1, 'm" + sid +
          "', 1800000000000, 1800000000000, 0, 'raw', 'Hi');"
          "INSERT INTO classification(message_id, category, urgent, decided_by, why, one_liner, "
          "created_at) VALUES (" +
          sid +
          ", 'primary', 0, 'llm', 'x', 'The bank says you need to sign the form by "
          "tomorrow', 0);" +
          (i % 20 == 0 ? "INSERT INTO todo(account_id, message_id, text, owner, status, "
                         "confidence, created_at) VALUES (1, " +
                             sid + ", 'Send the slides by Friday', 'me', 'open', 0.8, 0);"
                       : std::string())));
    }
    return {};
  });
  if (!made) throw std::runtime_error(made.error().display());
  const auto zone = orvel::core::time::TimeZone::utc();
  // Assigned, not summed, in each iteration, so the counters report the last iteration and not an
  // average.
  double due_ms = 0;
  double lines_ms = 0;
  double recheck_ms = 0;
  for (auto _ : state) {
    // Runs the three passes one after another in a single write and restarts the clock before
    // each. A later pass sees what the earlier ones changed, so swapping them could change what is
    // measured.
    auto r = db.write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      auto start = XClock::now();
      auto due = orvel::triage::todos::backfill_due(tx, tx.now(), zone);
      due_ms = extraction_ms_since(start);
      start = XClock::now();
      auto lines = orvel::triage::one_liner::backfill(tx, zone);
      lines_ms = extraction_ms_since(start);
      start = XClock::now();
      auto recheck = extraction::recheck_otp_rule(tx, zone);
      recheck_ms = extraction_ms_since(start);
      // Checked after all three have run, so the checks fall outside the timed stretches.
      if (!due || !lines || !recheck) return std::unexpected(store::StoreError::query("pass"));
      // Roll back so that every iteration runs the passes again.
      return std::unexpected(store::StoreError::query("rolled back"));
    });
    // Both ways out of the lambda return an error, so r never holds success here. That is why this
    // loop does not throw on a failed result as the other benchmarks do.
    benchmark::DoNotOptimize(r);
  }
  state.counters["todo_due_ms"] = due_ms;
  state.counters["one_liner_ms"] = lines_ms;
  state.counters["otp_recheck_ms"] = recheck_ms;
}
// Two iterations suffice to show that the passes can be repeated on the same rows, and they limit
// the time spent on a table this large.
BENCHMARK(BM_StartupPasses)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
