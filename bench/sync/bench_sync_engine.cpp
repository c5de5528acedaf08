// The sync engine end to end: one account's first sync from the fake Google server on
// loopback (a generated mailbox, real-shaped unless the short bodies are asked for, its text
// from a few sentences a language or from a real vocabulary, or shaped like a person's
// mailbox: bodies:3) into the store.
//
// BM_FirstSyncUnpaced: the runtime with its sync module, quota pace lifted; messages per
// second of wall clock from the first pass to the steady phase with every message stored
// (msgs_per_s); the client's CPU time per stored message (cpu_ms_per_msg: the process's
// CPU without that of the fake server's threads, named "fake-google", each thread's run time
// read from /proc/self/task), the whole process's (cpu_ms_per_msg_total, the fake's share
// included) and the client's CPU seconds per wall-clock second (cores_busy, the cores it
// kept busy on average); the process's peak resident size (peak_rss_mb, the fake's mailbox
// included); how long each write transaction held the store writer (writer_p50_ms,
// writer_p99_ms); and, while the sync runs, a user's write through the dispatcher every
// 100 ms (an account rename, "account.update") from its call to its answer after the commit
// (user_p50_ms, user_p99_ms); for the slowest twentieth of those, what they waited through
// (user_slow_ms their mean time, user_slow_held_ms and user_slow_longest_ms the summed and the
// longest hold of the writer's commits meanwhile, user_slow_holds how many, of them
// user_slow_holds_running the one already running when the call began, and user_slow_unheld_ms
// the part of the call no commit held the writer: the writer's work between commits, such as a
// restart of the log, or time the call spent before and after its own write). With
// ORVEL_BENCH_MAILDIR naming a folder of mail files (a Maildir, or one ".eml" per message;
// ORVEL_BENCH_OWNER the owner's address) the same run syncs that mailbox instead, as
// BM_FirstSyncUnpaced/messages:0; `orvel-fake-google --messages 20000 --seed 3 --person --owner
// me@example.com --write-maildir DIR` writes there the person's mailbox that bodies:3 syncs
// (its dates from the hour it is written), so that the two paths can be set side by side.
// kb_per_msg is the mailbox's mean message size. writes counts the
// committed write transactions of all sources; writer_busy_pct is their summed hold against the
// wall clock; writer_max_ms the longest hold and writer_over_50 the holds above 50 ms;
// units_per_msg the Gmail quota units the account spent per stored message;
// fts_prepared_per_msg the full-text texts per stored message whose tokens were made ahead of
// the write (the body and its terms: two for a message whose body is indexed); frames_per_msg the
// pages all commits wrote to the store's log per stored message, log_kb_per_msg the bytes of
// them; written_mb the bytes written to the store's files (its log, and the checkpoints'
// copies into the database), db_mb the database's size at the end and written_x the one over
// the other. With ORVEL_BENCH_PAGES set, three tables follow each run on the standard error: the
// log frames by the table or index (and the kind of page) that holds each page at the end, with
// the distinct pages and how often each was written; the bytes stored per message (the blobs by
// kind and each body column, beside the mailbox's raw bytes); and the commits by the frames each
// wrote, with their mean hold. With ORVEL_BENCH_COMMITS set, the writer's transactions follow,
// sorted by the tables their statements change (the frames per stored message their commits wrote,
// how many, and their mean frames), and the changing statements run most often, with the rows they
// changed. With ORVEL_BENCH_OWNERS set, the store's pages are looked up every 100 ms while the sync
// runs, and the changes of the table or index holding a page are counted and printed (a page the
// free list hands to another table is written again). ORVEL_BENCH_SQL names a statement run on the
// store before the sync (to try a table's options, such as the full-text index's). With
// ORVEL_BENCH_SEARCH set, a search for a word of the newest subject runs every 100 ms while the
// sync runs, as the search box asks the full-text index (the word or its stems), and search_p50_ms
// / search_p99_ms are how long its match took (the index's segments that a search reads grow with
// its merging settings). classified counts the messages the classify jobs placed by the end of a
// run and jobs_left the AI jobs still queued or running then: the writes of a run include those
// jobs', so they tell how much of that work it did. After the run the benchmark waits for those
// jobs (until none is left, or none finished for three seconds): drain_s is how long they ran on
// after the sync's end (the steady phase's own work runs meanwhile, so the run's other figures stop
// at the sync's end), and frames_drained_per_msg the frames per stored message up to the drain's
// end: work that moves from the sync to the drain moves frames out of frames_per_msg, not out of
// this one. writes_per_msg is writes per stored message; per job kind that ran, <kind>_runs counts
// its runs, <kind>_lane_tx its outcomes recorded in a lane's own write transaction (one that also
// leases the lane's next job, and may be shared by lanes finishing together) and
// <kind>_in_worker its outcomes recorded inside the worker's own last write transaction;
// job_lane_writes counts the lanes' committed transactions (finishes and bare leases).
// BM_QuotaPaced: the engine as the runtime assembles it, its Gmail calls through the quota
// scheduler at Gmail's pace (one unit per 11.112 ms; background work may use 70 % of it).
// The ceiling is the scheduler's own: the grants the engine received, in their order and on
// their lanes, replayed through the scheduler's two buckets with no time lost between them
// give the earliest moment the last one could have been granted. ceiling_pct is that moment
// against the real one (100 % = the engine never kept the gate waiting); units_per_s and
// ceiling_units_per_s are the units over each; background_pct the share of units on the
// background lane; rate_limited the 429 answers seen (must be 0); units_per_msg the units
// per stored message, get_units_per_msg those of message fetches (raw_units_per_msg those in
// the raw form), history_units those of history reads.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "open_google.h"
#include "orvel/bench/commit_clock.h"
#include "orvel/bench/stats.h"
#include "orvel/bench/store_db.h"
#include "orvel/google/client.h"
#include "orvel/google/gmail.h"
#include "orvel/google/providers.h"
#include "orvel/kernel/clock.h"
#include "orvel/kernel/jobs.h"
#include "orvel/kernel/oauth_client.h"
#include "orvel/kernel/provider_hub.h"
#include "orvel/net/quota.h"
#include "orvel/runtime/builder.h"
#include "orvel/runtime/provider_hub.h"
#include "orvel/runtime/supervisor.h"
#include "orvel/runtime/sync_settings.h"
#include "orvel/store/connection.h"
#include "orvel/store/db.h"
#include "orvel/store/fts.h"
#include "orvel/store/write_tx.h"
#include "orvel/sync/attachment_prefetch.h"
#include "orvel/sync/engine.h"
#include "orvel/sync/phase_machine.h"
#include "orvel/sync/pipeline.h"
#include "orvel/sync/sql_store.h"
#include "orvel/sync/starred.h"
#include "orvel/sync/steady.h"
#include "orvel/sync/supervisor.h"
#include "orvel/testing/fake_google.h"
#include "orvel/testing/mailbox_gen.h"
#include "orvel/testing/maildir.h"
#include "orvel/testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace runtime = orvel::runtime;
using orvel::testing::FakeMailbox;
using orvel::testing::MailboxShape;

constexpr std::int64_t kAccount = 1;

using SteadyClock = std::chrono::steady_clock;

// A span of time: when it ended and how long it lasted, in milliseconds.
struct Span {
  SteadyClock::time_point end;
  double ms = 0;
  SteadyClock::time_point begin() const {
    return end - std::chrono::duration_cast<SteadyClock::duration>(
                     std::chrono::duration<double, std::milli>(ms));
  }
};

std::vector<double> lengths(const std::vector<Span>& spans) {
  std::vector<double> out;
  out.reserve(spans.size());
  for (const Span& s : spans) out.push_back(s.ms);
  return out;
}
constexpr const char* kRefresh = "1//bench";
constexpr const char* kScope = "https://mail.google.com/";

// The folder of mail files a run syncs instead of a generated mailbox, when one is named.
std::optional<std::filesystem::path> bench_maildir() {
  const char* dir = std::getenv("ORVEL_BENCH_MAILDIR");
  if (!dir || !*dir) return std::nullopt;
  return std::filesystem::path(dir);
}

// A runtime in a home folder of its own, with one account of the fake's mailbox already
// signed in (its grant seeded), not yet started.
class SyncWorld {
 public:
  // `messages` generated ones, or with none the bench's folder of mail files.
  SyncWorld(std::size_t messages, runtime::HubPace pace,
            MailboxShape::Bodies bodies = MailboxShape::Bodies::kRealShaped)
      : runtime_(build(messages, pace, bodies)) {
    engine_ = runtime_.ctx().get<orvel::sync::engine::SyncEngine>();

    const orvel::kernel::ConnectedAccount grant{
        .account = kAccount, .address = "me@example.com", .can_write = true};
    if (!engine_->register_connected(grant, kScope)) throw std::runtime_error("no account");
    const auto& sign_in = runtime_.services()->sign_in;
    if (!sign_in) throw std::runtime_error("the runtime has no sign-in");
    auto stored = sign_in->tokens->replace(kAccount, {kScope, orvel::kernel::OAuthClientRef{},
                                                      orvel::kernel::Secret(kRefresh), false});
    if (!stored) throw std::runtime_error(stored.error().message);
    // The runtime's own passes may have asked for the account's token between its
    // registration and the grant stored here (a connect through the host stores both at
    // once): a "no token" found then must not outlive the grant.
    if (sign_in->host) sign_in->host->invalidate(kAccount);
  }
  ~SyncWorld() {
    runtime_.shutdown(5s);
    pool_.stop();
    pool_.join();
  }

  // Clears the account's sync depth, so that every message of a long mailbox is synced, and
  // starts its loop.
  void start() {
    if (const char* sql = std::getenv("ORVEL_BENCH_SQL"); sql && *sql) {
      auto done =
          runtime_.db().write([sql](orvel::store::WriteTx& tx) { return tx.conn().exec(sql); });
      if (!done) throw std::runtime_error(done.error().display());
    }
    auto clearing = runtime_.dispatcher().call(
        "account.update", orvel::kernel::Caller::ui("main"),
        {{"accountId", kAccount}, {"syncDepthMonths", {{"type", "clear"}}}});
    if (!asio::co_spawn(pool_, std::move(clearing), asio::use_future).get()) {
      throw std::runtime_error("the sync depth was not cleared");
    }
    runtime_.services()->supervisor->start_account(kAccount);
  }
  bool needs_reconnect() const {
    return count("SELECT count(*) FROM account WHERE status = 'reauth_required'") > 0;
  }
  std::int64_t stored() const {
    return count("SELECT count(*) FROM message WHERE body_state != 'stub'");
  }
  // Messages the classify jobs have placed so far, and the AI jobs not yet done.
  std::int64_t classified() const { return count("SELECT count(*) FROM classification"); }
  std::int64_t jobs_left() const { return count("SELECT count(*) FROM ai_job"); }
  // The job queue's counts so far (none without one).
  orvel::kernel::JobsHost::Counts job_counts() const {
    auto host = runtime_.ctx().get<orvel::kernel::JobsHost>();
    return host ? host->counts() : orvel::kernel::JobsHost::Counts{};
  }
  // The messages the fake serves.
  std::size_t mailbox_size() const { return mailbox_size_; }
  std::size_t mailbox_bytes() const { return mailbox_bytes_; }
  bool steady() const {
    auto phase = engine_->phase(orvel::sync::AccountId(kAccount));
    return phase && *phase == orvel::sync::SyncPhase::kSteady;
  }
  orvel::kernel::ProviderUsage usage() const {
    return engine_->hub().usage(kAccount).value_or(orvel::kernel::ProviderUsage{});
  }
  // Each committed write's hold of the store writer, from now on.
  // Each committed write's hold of the store writer and the log frames it wrote, from now on.
  void watch_writes(std::vector<Span>& holds, std::vector<std::uint64_t>& frames,
                    std::mutex& mu) const {
    auto last = std::make_shared<std::uint64_t>(log_frames());
    runtime_.db().watch_writes([this, last, &holds, &frames, &mu](std::chrono::nanoseconds held) {
      const auto end = SteadyClock::now();
      const std::uint64_t now = log_frames();
      const std::lock_guard lock(mu);
      holds.push_back({end, std::chrono::duration<double, std::milli>(held).count()});
      frames.push_back(now - *last);
      *last = now;
    });
  }
  void unwatch_writes() const { runtime_.db().watch_writes({}); }
  // The clock's count of the writer's transactions by the tables they change, from now on.
  void trace(orvel::bench::CommitClock& clock) const { clock.trace(runtime_.db()); }
  void untrace(orvel::bench::CommitClock& clock) const { clock.untrace(runtime_.db()); }
  std::uint64_t log_frames() const { return runtime_.db().log_frames_written(); }
  // The message gets served so far, alone or as batch parts, by the format asked for.
  std::map<std::string, double> message_gets() const {
    constexpr std::string_view kGet = "/gmail/v1/users/me/messages/";
    std::map<std::string, double> out;
    for (const auto& request : google_.requests()) {
      if (request.method != "GET" || !request.path.starts_with(kGet) ||
          request.path.find('/', kGet.size()) != std::string::npos) {
        continue;
      }
      const auto format = request.query.find("format");
      out[format == request.query.end() ? "full" : format->second] += 1;
    }
    return out;
  }
  // Which table or index holds each of the store's pages now, by page number.
  std::unordered_map<std::uint32_t, std::string> page_owners() const {
    auto owners =
        runtime_.db().read([](const orvel::store::Connection& conn)
                               -> std::expected<std::unordered_map<std::uint32_t, std::string>,
                                                orvel::store::StoreError> {
          std::unordered_map<std::uint32_t, std::string> out;
          auto st = conn.prepare("SELECT name || ' ' || pagetype, pageno FROM dbstat");
          if (!st) return std::unexpected(st.error());
          for (;;) {
            auto row = st->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            out[static_cast<std::uint32_t>(st->column_int64(1))] = st->column_text(0);
          }
          return out;
        });
    return owners ? std::move(*owners) : std::unordered_map<std::uint32_t, std::string>{};
  }
  std::int64_t count(const char* sql) const {
    auto n = runtime_.db().read(
        [sql](const orvel::store::Connection& conn) { return conn.query_int64(sql); });
    return n ? n->value_or(0) : 0;
  }
  // From now on the fake refuses every get of `count` messages spread over the mailbox.
  void refuse(std::size_t count) {
    std::vector<std::string> ids;
    google_.mailbox([&](FakeMailbox& box) {
      const std::size_t step =
          count > 0 ? std::max<std::size_t>(box.messages.size() / count, 1) : 0;
      std::size_t k = 0;
      for (const auto& [id, message] : box.messages) {
        if (step > 0 && k++ % step == step / 2 && ids.size() < count) ids.push_back(id);
      }
    });
    for (auto& id : ids) google_.refuse(std::move(id));
  }
  // Renames the account through the dispatcher as the user would; false when it failed.
  // One search as the search box runs it for a word: a word of the newest subject, in the
  // text columns or among the stems; the milliseconds of the match alone, or none when no
  // subject has a word yet or the read failed.
  std::optional<double> search_once() const {
    auto ms =
        runtime_.db().read([](const orvel::store::Connection& conn)
                               -> std::expected<std::optional<double>, orvel::store::StoreError> {
          auto subject = conn.query_text(
              "SELECT subject FROM message WHERE subject IS NOT NULL ORDER BY id DESC LIMIT 1");
          if (!subject) return std::unexpected(subject.error());
          std::string word;
          std::string run;
          for (const char c : subject->value_or("") + " ") {
            if (std::isalpha(static_cast<unsigned char>(c)) != 0) {
              run += c;
            } else {
              if (run.size() > word.size()) word = run;
              run.clear();
            }
          }
          if (word.empty()) return std::optional<double>();
          const auto began = SteadyClock::now();
          auto st =
              conn.prepare_cached("SELECT count(*) FROM message_fts WHERE message_fts MATCH ?1");
          if (!st) return std::unexpected(st.error());
          if (auto bound = st->bind(1, "\"" + word + "\" OR stems : \"" + word + "\""); !bound)
            return std::unexpected(bound.error());
          if (auto row = st->step(); !row) return std::unexpected(row.error());
          const double took = orvel::bench::ms_since(began);
          return std::optional<double>(took);
        });
    return ms ? *ms : std::nullopt;
  }

  bool user_write(int n) {
    auto calling = runtime_.dispatcher().call(
        "account.update", orvel::kernel::Caller::ui("main"),
        {{"accountId", kAccount},
         {"displayName", {{"type", "set"}, {"value", "Bench " + std::to_string(n)}}}});
    auto done = asio::co_spawn(pool_, std::move(calling), asio::use_future).get();
    return done.has_value();
  }

 private:
  // The runtime over this world's home, fake server and pool (set up before it); a runtime
  // that does not build ends the run.
  runtime::Runtime build(std::size_t messages, runtime::HubPace pace, MailboxShape::Bodies bodies) {
    for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME",
                             "ORVEL_DATA_DIR", "DBUS_SESSION_BUS_ADDRESS"}) {
      ::unsetenv(name);
    }
    ::setenv("HOME", home_.path().c_str(), 1);
    google_.mailbox([&](FakeMailbox& box) {
      if (messages > 0) {
        // Real-shaped mail arrives as in the mailboxes measured: all of it within the last
        // month, so that the first sync fetches the body of every Inbox message.
        const bool real = bodies != MailboxShape::Bodies::kShort;
        const std::int64_t month_ms = 28LL * 86'400'000;
        mailbox_bytes_ =
            orvel::testing::generate_mailbox(
                box, {.seed = 3,
                      .messages = messages,
                      .mean_gap_ms = real ? month_ms / static_cast<std::int64_t>(messages) : 0,
                      .bodies = bodies})
                .bytes;
        mailbox_size_ = messages;
        return;
      }
      const char* owner = std::getenv("ORVEL_BENCH_OWNER");
      box.email = owner && *owner ? owner : "me@example.com";
      auto loaded = orvel::testing::load_maildir(box, bench_maildir().value_or("."));
      if (!loaded) throw std::runtime_error(loaded.error());
      mailbox_size_ = loaded->messages;
      for (const auto& [id, message] : box.messages) mailbox_bytes_ += message.raw.size();
    });
    google_.oauth(
        [](orvel::testing::FakeOAuth& oauth) { oauth.granted_refresh[kRefresh] = kScope; });
    auto builder = runtime::RuntimeBuilder::from_env();
    if (!builder) throw std::runtime_error(builder.error().display());
    builder->mcp_listener = false;
    builder->start_accounts = false;
    builder->sign_in.oauth_endpoints = runtime::GoogleOAuthEndpoints::at(google_.base_url());
    builder->sign_in.api_endpoints = orvel::google::Endpoints::at(google_.base_url());
    const orvel::testing::FakeOAuth client;
    builder->sign_in.embedded_client =
        runtime::OAuthClient{client.client_id, orvel::kernel::Secret(client.client_secret)};
    builder->sign_in.pace = pace;
    auto built = std::move(*builder).build(pool_.get_executor());
    if (!built) throw std::runtime_error(built.error().display());
    return std::move(*built);
  }

  orvel::testing::TempDir home_;
  orvel::testing::FakeGoogle google_;
  std::size_t mailbox_size_ = 0;
  std::size_t mailbox_bytes_ = 0;
  asio::thread_pool pool_{3};
  runtime::Runtime runtime_;
  std::shared_ptr<orvel::sync::engine::SyncEngine> engine_;
};

using orvel::bench::percentile;

double cpu_seconds() {
  rusage use{};
  ::getrusage(RUSAGE_SELF, &use);
  auto secs = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return secs(use.ru_utime) + secs(use.ru_stime);
}

// The CPU seconds so far of this process's threads named `name`: each one's run time, from
// its schedstat (nanoseconds) or, where that is missing, its stat (clock ticks). A thread
// that has ended is no longer listed; the fake server's threads live as long as it does.
double threads_cpu_seconds(std::string_view name) {
  double total = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm_file(task.path() / "comm");
    std::string comm;
    std::getline(comm_file, comm);
    if (comm != name) continue;
    std::ifstream schedstat(task.path() / "schedstat");
    std::uint64_t ns = 0;
    if (schedstat >> ns) {
      total += static_cast<double>(ns) / 1e9;
      continue;
    }
    // stat: "pid (comm) state ..." with utime and stime the 14th and 15th fields; the
    // name may hold spaces, so count from its closing parenthesis.
    std::ifstream stat_file(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int k = 3; k <= 15 && fields >> field; ++k) {
      if (k >= 14) ticks += std::strtod(field.c_str(), nullptr);
    }
    total += ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return total;
}

// The fake server's CPU seconds so far.
double fake_cpu_seconds() { return threads_cpu_seconds("fake-google"); }

double peak_rss_mb() {
  rusage use{};
  ::getrusage(RUSAGE_SELF, &use);
  return static_cast<double>(use.ru_maxrss) / 1024.0;
}

// A user's write every 100 ms until stopped; each one's time from call to answer.
class UserWrites {
 public:
  explicit UserWrites(SyncWorld& world)
      : thread_([this, &world] {
          for (int n = 0; !stop_.load(); ++n) {
            const auto began = SteadyClock::now();
            const bool ok = world.user_write(n);
            const auto end = SteadyClock::now();
            {
              const std::lock_guard lock(mu_);
              if (ok) {
                latencies_.push_back(
                    {end, std::chrono::duration<double, std::milli>(end - began).count()});
              } else {
                ++failed_;
              }
            }
            std::this_thread::sleep_for(100ms);
          }
        }) {}
  ~UserWrites() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<Span> latencies() const {
    const std::lock_guard lock(mu_);
    return latencies_;
  }
  std::size_t failed() const {
    const std::lock_guard lock(mu_);
    return failed_;
  }

 private:
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<Span> latencies_;
  std::size_t failed_ = 0;
  std::thread thread_;
};

// A search every 100 ms while the sync runs (ORVEL_BENCH_SEARCH): how long each match took.
class Searches {
 public:
  explicit Searches(const SyncWorld& world)
      : thread_([this, &world] {
          while (!stop_.load()) {
            if (const auto ms = world.search_once()) {
              const std::lock_guard lock(mu_);
              ms_.push_back(*ms);
            }
            std::this_thread::sleep_for(100ms);
          }
        }) {}
  ~Searches() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<double> ms() const {
    const std::lock_guard lock(mu_);
    return ms_;
  }

 private:
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<double> ms_;
  std::thread thread_;
};

// What the slowest twentieth of the user's writes waited through: their mean time from call
// to answer, the summed and the longest hold of the writer's commits within that time (their
// own among them) and how many commits that was. Holds that fill the wait mean it queued
// behind the writer's work; a wait well beyond them was spent outside the writer.
struct SlowUserWrites {
  double ms = 0, held_ms = 0, longest_ms = 0, holds = 0, running = 0, unheld_ms = 0;
};

SlowUserWrites slow_user_writes(std::vector<Span> user, std::vector<Span> holds) {
  SlowUserWrites out;
  if (user.empty()) return out;
  std::sort(user.begin(), user.end(), [](const Span& a, const Span& b) { return a.ms > b.ms; });
  std::sort(holds.begin(), holds.end(), [](const Span& a, const Span& b) { return a.end < b.end; });
  const std::size_t slow = std::max<std::size_t>(1, user.size() / 20);
  for (std::size_t k = 0; k < slow; ++k) {
    const Span& u = user[k];
    out.ms += u.ms;
    auto h = std::lower_bound(holds.begin(), holds.end(), u.begin(),
                              [](const Span& a, SteadyClock::time_point t) { return a.end < t; });
    double longest = 0;
    double covered = 0;
    for (; h != holds.end() && h->begin() < u.end; ++h) {
      out.held_ms += h->ms;
      out.holds += 1;
      if (h->begin() < u.begin()) out.running += 1;
      longest = std::max(longest, h->ms);
      // Commits never overlap, so their parts within the call add up.
      covered += std::chrono::duration<double, std::milli>(std::min(h->end, u.end) -
                                                           std::max(h->begin(), u.begin()))
                     .count();
    }
    out.longest_ms += longest;
    out.unheld_ms += std::max(0.0, u.ms - covered);
  }
  const double n = static_cast<double>(slow);
  return {out.ms / n,    out.held_ms / n, out.longest_ms / n,
          out.holds / n, out.running / n, out.unheld_ms / n};
}

// The log frames a sync wrote, by the table or index that holds each page at its end: frames
// per stored message, the distinct pages written and how often each was written on average
// (a page that many small commits each write again is written many times).
void print_frames_by_owner(const std::unordered_map<std::uint32_t, std::uint64_t>& frames,
                           const std::unordered_map<std::uint32_t, std::string>& owners,
                           double stored) {
  struct Tally {
    double frames = 0, pages = 0, once = 0, twice = 0;
  };
  std::map<std::string, Tally> by;
  for (const auto& [page, n] : frames) {
    const auto owner = owners.find(page);
    Tally& t = by[owner == owners.end() ? "(free or past the end)" : owner->second];
    t.frames += static_cast<double>(n);
    t.pages += 1;
    t.once += n == 1 ? 1 : 0;
    t.twice += n == 2 ? 1 : 0;
  }
  std::vector<std::pair<std::string, Tally>> rows(by.begin(), by.end());
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return a.second.frames > b.second.frames; });
  std::fprintf(stderr, "%-40s %10s %10s %8s %8s %8s\n", "table or index", "frames/msg", "pages",
               "writes/pg", "once", "twice");
  for (const auto& [name, t] : rows) {
    if (t.frames / stored < 0.01) continue;
    std::fprintf(stderr, "%-40s %10.2f %10.0f %8.1f %8.0f %8.0f\n", name.c_str(), t.frames / stored,
                 t.pages, t.frames / t.pages, t.once, t.twice);
  }
}

// The bytes a sync stored per stored message against the mailbox's own: the blobs by their
// kind, each column of the body rows, and the part of `reply_text` that repeats `text_plain`
// (a body with nothing quoted).
void print_stored_bytes(const SyncWorld& world, double stored) {
  if (stored <= 0) return;
  const auto per = [&](const char* sql) { return static_cast<double>(world.count(sql)) / stored; };
  std::fprintf(stderr, "%-44s %10s\n", "stored", "bytes/msg");
  std::fprintf(stderr, "%-44s %10.0f\n", "mailbox (raw messages)",
               static_cast<double>(world.mailbox_bytes()) / stored);
  const std::pair<const char*, const char*> rows[] = {
      {"blob eml", "SELECT COALESCE(sum(size), 0) FROM blob WHERE kind = 'eml'"},
      {"blob img", "SELECT COALESCE(sum(size), 0) FROM blob WHERE kind LIKE 'img:%'"},
      {"blob other",
       "SELECT COALESCE(sum(size), 0) FROM blob WHERE kind != 'eml' AND kind NOT LIKE 'img:%'"},
      {"body text_plain",
       "SELECT COALESCE(sum(length(CAST(text_plain AS BLOB))), 0) FROM message_body"},
      {"body reply_text",
       "SELECT COALESCE(sum(length(CAST(reply_text AS BLOB))), 0) FROM message_body"},
      {"  of it equal to text_plain",
       "SELECT COALESCE(sum(length(CAST(reply_text AS BLOB))), 0) FROM message_body "
       "WHERE reply_text = text_plain"},
      {"body html_sanitized",
       "SELECT COALESCE(sum(length(CAST(html_sanitized AS BLOB))), 0) FROM message_body"},
      {"body html_profile_json",
       "SELECT COALESCE(sum(length(CAST(html_profile_json AS BLOB))), 0) FROM message_body"},
      {"body links_json",
       "SELECT COALESCE(sum(length(CAST(links_json AS BLOB))), 0) FROM message_body"},
      {"body quote_spans_json + signature + tokens",
       "SELECT COALESCE(sum(length(CAST(quote_spans_json AS BLOB)) + "
       "COALESCE(length(CAST(signature_span_json AS BLOB)), 0) + "
       "COALESCE(length(CAST(image_tokens_json AS BLOB)), 0) + "
       "length(CAST(image_blobs_json AS BLOB))), 0) FROM message_body"},
      {"bodies with HTML (per cent)",
       "SELECT 100 * count(*) FROM message_body WHERE html_sanitized IS NOT NULL"},
      // Their full-text terms are made from the subject and body once more, language included.
      {"bodies without a language (per cent)",
       "SELECT 100 * count(*) FROM message WHERE body_state = 'raw' AND lang IS NULL"},
  };
  for (const auto& [name, sql] : rows) std::fprintf(stderr, "%-44s %10.0f\n", name, per(sql));
}

// The commits by the log frames each wrote: how many, their frames per stored message and
// their mean hold of the writer.
void print_frames_by_commit(const std::vector<Span>& holds,
                            const std::vector<std::uint64_t>& frames, double stored) {
  constexpr std::array<std::uint64_t, 9> kUpTo = {0, 5, 10, 20, 50, 100, 200, 500, ~0ULL};
  std::array<double, kUpTo.size()> commits{}, sums{}, held{};
  for (std::size_t k = 0; k < frames.size() && k < holds.size(); ++k) {
    std::size_t b = 0;
    while (frames[k] > kUpTo[b]) ++b;
    commits[b] += 1;
    sums[b] += static_cast<double>(frames[k]);
    held[b] += holds[k].ms;
  }
  std::fprintf(stderr, "%-12s %8s %10s %10s\n", "frames up to", "commits", "frames/msg", "mean ms");
  for (std::size_t b = 0; b < kUpTo.size(); ++b) {
    if (commits[b] == 0) continue;
    std::fprintf(stderr, "%-12llu %8.0f %10.2f %10.2f\n", static_cast<unsigned long long>(kUpTo[b]),
                 commits[b], sums[b] / stored, held[b] / commits[b]);
  }
}

// The writer's transactions by the tables they changed, and its most frequent changing
// statements.
void print_commit_kinds(orvel::bench::CommitClock& clock, double stored) {
  std::vector<std::pair<std::string, orvel::bench::CommitClock::Kind>> kinds;
  for (auto& kind : clock.commit_kinds()) kinds.emplace_back(kind);
  std::sort(kinds.begin(), kinds.end(),
            [](const auto& a, const auto& b) { return a.second.frames > b.second.frames; });
  std::fprintf(stderr, "%10s %8s %12s  %s\n", "frames/msg", "commits", "frames each",
               "tables changed");
  for (std::size_t k = 0; k < kinds.size() && k < 40; ++k) {
    const auto& [tables, n] = kinds[k];
    std::fprintf(
        stderr, "%10.2f %8llu %12.1f  %s\n", static_cast<double>(n.frames) / stored,
        static_cast<unsigned long long>(n.commits),
        static_cast<double>(n.frames) / static_cast<double>(std::max<std::uint64_t>(n.commits, 1)),
        tables.c_str());
  }
  std::vector<std::pair<std::string, orvel::bench::CommitClock::Runs>> runs;
  for (auto& statement : clock.statements()) runs.emplace_back(statement);
  std::sort(runs.begin(), runs.end(),
            [](const auto& a, const auto& b) { return a.second.runs > b.second.runs; });
  std::fprintf(stderr, "%8s %8s  %s\n", "runs", "rows", "changing statement");
  for (std::size_t k = 0; k < runs.size() && k < 40; ++k) {
    std::fprintf(stderr, "%8llu %8llu  %s\n", static_cast<unsigned long long>(runs[k].second.runs),
                 static_cast<unsigned long long>(runs[k].second.rows), runs[k].first.c_str());
  }
}

void BM_FirstSyncUnpaced(benchmark::State& state) {
  // Before any store opens, so that every store file's writes are counted.
  auto& clock = orvel::bench::CommitClock::install();
  if (state.range(0) == 0 && !bench_maildir()) {
    state.SkipWithError("ORVEL_BENCH_MAILDIR names no folder of mail files");
    return;
  }
  std::size_t messages = 0;
  double seconds = 0;
  double cpu = 0;
  double fake_cpu = 0;
  std::mutex holds_mu;
  std::vector<Span> hold_spans;
  std::vector<std::uint64_t> commit_frames;
  std::vector<Span> user_spans;
  std::vector<double> search_ms;
  std::size_t user_failed = 0;
  double units = 0;
  double bytes = 0;
  double classified = 0;
  double jobs_left = 0;
  double frames = 0;
  double replayed = 0;
  double log_written = 0;
  double db_written = 0;
  double db_size = 0;
  double drain_s = 0;
  double frames_drained = 0;
  std::map<std::string, double> gets;
  orvel::kernel::JobsHost::Counts jobs;
  for (auto _ : state) {
    constexpr std::array<MailboxShape::Bodies, 4> kBodies = {
        MailboxShape::Bodies::kRealShaped, MailboxShape::Bodies::kShort,
        MailboxShape::Bodies::kRealVocabulary, MailboxShape::Bodies::kPerson};
    SyncWorld world(static_cast<std::size_t>(state.range(0)), {.mail_unit = 1us, .other_unit = 1us},
                    kBodies[static_cast<std::size_t>(state.range(1)) % kBodies.size()]);
    messages = world.mailbox_size();
    bytes = static_cast<double>(world.mailbox_bytes());
    world.watch_writes(hold_spans, commit_frames, holds_mu);
    const std::uint64_t units_before = world.usage().units;
    const std::uint64_t frames_before = world.log_frames();
    const std::uint64_t replayed_before = orvel::store::fts::replayed_texts();
    const std::uint64_t log_bytes_before = clock.log_bytes();
    const std::uint64_t db_bytes_before = clock.db_bytes();
    (void)clock.written_pages();
    const double cpu_before = cpu_seconds();
    const double fake_before = fake_cpu_seconds();
    const auto began = std::chrono::steady_clock::now();
    const bool commits_watch = std::getenv("ORVEL_BENCH_COMMITS") != nullptr;
    if (commits_watch) world.trace(clock);
    world.start();
    UserWrites writes(world);
    std::optional<Searches> searches;
    if (std::getenv("ORVEL_BENCH_SEARCH") != nullptr) searches.emplace(world);
    const auto give_up = began + 30min;
    const bool owners_watch = std::getenv("ORVEL_BENCH_OWNERS") != nullptr;
    std::unordered_map<std::uint32_t, std::string> owners_then;
    std::map<std::string, int> moves;
    auto last_look = SteadyClock::now();
    while (!(world.steady() && world.stored() == static_cast<std::int64_t>(messages))) {
      if (std::chrono::steady_clock::now() > give_up) {
        state.SkipWithError("the first sync did not end within 30 minutes");
        return;
      }
      // An account that needs reconnecting never heals by waiting: the sync stopped for good.
      if (world.needs_reconnect()) {
        state.SkipWithError("the account needs reconnecting");
        return;
      }
      std::this_thread::sleep_for(5ms);
      if (owners_watch && SteadyClock::now() - last_look > 100ms) {
        auto now_owners = world.page_owners();
        for (const auto& [page, owner] : owners_then) {
          auto it = now_owners.find(page);
          const std::string to = it == now_owners.end() ? "(free)" : it->second;
          if (to != owner) ++moves[owner + " -> " + to];
        }
        for (const auto& [page, owner] : now_owners) {
          if (!owners_then.contains(page) && !owners_then.empty()) ++moves["(new) -> " + owner];
        }
        owners_then = std::move(now_owners);
        last_look = SteadyClock::now();
      }
    }
    if (owners_watch) {
      std::vector<std::pair<int, std::string>> ranked;
      for (const auto& [k, n] : moves) ranked.emplace_back(n, k);
      std::sort(ranked.rbegin(), ranked.rend());
      for (std::size_t k = 0; k < ranked.size() && k < 30; ++k) {
        std::fprintf(stderr, "%8d  %s\n", ranked[k].first, ranked[k].second.c_str());
      }
    }
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    cpu += cpu_seconds() - cpu_before;
    frames += static_cast<double>(world.log_frames() - frames_before);
    replayed += static_cast<double>(orvel::store::fts::replayed_texts() - replayed_before);
    log_written += static_cast<double>(clock.log_bytes() - log_bytes_before);
    db_written += static_cast<double>(clock.db_bytes() - db_bytes_before);
    db_size +=
        static_cast<double>(world.count("PRAGMA page_count") * world.count("PRAGMA page_size"));
    if (commits_watch) {
      world.untrace(clock);
      print_commit_kinds(clock, static_cast<double>(messages));
    }
    if (std::getenv("ORVEL_BENCH_PAGES")) {
      std::fprintf(stderr, "frames again in their commit: %llu\n",
                   static_cast<unsigned long long>(clock.frames_again_in_commit()));
      print_frames_by_owner(clock.written_pages(), world.page_owners(),
                            static_cast<double>(messages));
      print_stored_bytes(world, static_cast<double>(messages));
      const std::lock_guard lock(holds_mu);
      print_frames_by_commit(hold_spans, commit_frames, static_cast<double>(messages));
    }
    fake_cpu += fake_cpu_seconds() - fake_before;
    classified += static_cast<double>(world.classified());
    jobs_left += static_cast<double>(world.jobs_left());
    const auto counted = world.job_counts();
    for (std::size_t k = 0; k < orvel::kernel::kJobKindCount; ++k) {
      jobs.runs[k] += counted.runs[k];
      jobs.lane_finished[k] += counted.lane_finished[k];
      jobs.worker_finished[k] += counted.worker_finished[k];
    }
    jobs.lane_writes += counted.lane_writes;
    jobs.renewals += counted.renewals;
    jobs.leases_skipped += counted.leases_skipped;
    units += static_cast<double>(world.usage().units - units_before);
    for (const auto& [format, n] : world.message_gets()) gets[format] += n;
    writes.stop();
    if (searches) {
      searches->stop();
      const auto mine = searches->ms();
      search_ms.insert(search_ms.end(), mine.begin(), mine.end());
    }
    world.unwatch_writes();
    const auto mine = writes.latencies();
    user_spans.insert(user_spans.end(), mine.begin(), mine.end());
    user_failed += writes.failed();
    // The AI jobs the sync queued may run on after it: how long, until none is left (or none
    // has finished for three seconds).
    const auto drain_began = std::chrono::steady_clock::now();
    auto last_change = drain_began;
    for (std::int64_t left = world.jobs_left(); left > 0;) {
      const auto now = std::chrono::steady_clock::now();
      if (now - last_change > 3s || now - drain_began > 5min) break;
      std::this_thread::sleep_for(20ms);
      const std::int64_t then = world.jobs_left();
      if (then != left) last_change = std::chrono::steady_clock::now();
      left = then;
    }
    drain_s += std::chrono::duration<double>(last_change - drain_began).count();
    frames_drained += static_cast<double>(world.log_frames() - frames_before);
    state.SetIterationTime(took);
    seconds += took;
  }
  const double stored = static_cast<double>(messages) * static_cast<double>(state.iterations());
  state.counters["msgs_per_s"] = stored / seconds;
  state.counters["cpu_ms_per_msg"] = 1000.0 * (cpu - fake_cpu) / stored;
  state.counters["cpu_ms_per_msg_total"] = 1000.0 * cpu / stored;
  state.counters["cores_busy"] = seconds > 0 ? (cpu - fake_cpu) / seconds : 0;
  state.counters["peak_rss_mb"] = peak_rss_mb();
  state.counters["kb_per_msg"] = messages > 0 ? bytes / 1024.0 / static_cast<double>(messages) : 0;
  state.counters["units_per_msg"] = units / stored;
  state.counters["frames_per_msg"] = frames / stored;
  state.counters["frames_drained_per_msg"] = frames_drained / stored;
  state.counters["fts_prepared_per_msg"] = replayed / stored;
  const double iterations = static_cast<double>(state.iterations());
  state.counters["log_kb_per_msg"] = log_written / 1024.0 / stored;
  state.counters["written_mb"] = (log_written + db_written) / 1e6 / iterations;
  state.counters["db_mb"] = db_size / 1e6 / iterations;
  state.counters["written_x"] = db_size > 0 ? (log_written + db_written) / db_size : 0;
  state.counters["drain_s"] = drain_s / iterations;
  // Each message's gets: one where a single fetch serves both its headers and its body.
  double all_gets = 0;
  for (const auto& [format, n] : gets) {
    state.counters["gets_" + format] = n / static_cast<double>(state.iterations());
    all_gets += n;
  }
  state.counters["gets_per_msg"] = all_gets / stored;
  const double runs = static_cast<double>(state.iterations());
  state.counters["classified"] = classified / runs;
  state.counters["jobs_left"] = jobs_left / runs;
  const std::lock_guard lock(holds_mu);
  const std::vector<double> holds = lengths(hold_spans);
  const std::vector<double> user = lengths(user_spans);
  double held = 0;
  for (const double h : holds) held += h;
  state.counters["writes"] = static_cast<double>(holds.size());
  state.counters["writes_per_msg"] = stored > 0 ? static_cast<double>(holds.size()) / stored : 0;
  for (std::size_t k = 0; k < orvel::kernel::kJobKindCount; ++k) {
    if (jobs.runs[k] == 0) continue;
    const std::string kind(orvel::kernel::to_text(static_cast<orvel::kernel::JobKind>(k)));
    state.counters[kind + "_runs"] = static_cast<double>(jobs.runs[k]) / runs;
    state.counters[kind + "_lane_tx"] = static_cast<double>(jobs.lane_finished[k]) / runs;
    state.counters[kind + "_in_worker"] = static_cast<double>(jobs.worker_finished[k]) / runs;
  }
  state.counters["job_lane_writes"] = static_cast<double>(jobs.lane_writes) / runs;
  state.counters["job_renewals"] = static_cast<double>(jobs.renewals) / runs;
  state.counters["job_leases_skipped"] = static_cast<double>(jobs.leases_skipped) / runs;
  state.counters["writer_busy_pct"] = seconds > 0 ? held / (10.0 * seconds) : 0;
  state.counters["writer_p50_ms"] = percentile(holds, 0.50);
  state.counters["writer_p99_ms"] = percentile(holds, 0.99);
  state.counters["writer_max_ms"] =
      holds.empty() ? 0 : *std::max_element(holds.begin(), holds.end());
  state.counters["writer_over_50"] = static_cast<double>(
      std::count_if(holds.begin(), holds.end(), [](double h) { return h > 50; }));
  state.counters["user_p50_ms"] = percentile(user, 0.50);
  state.counters["user_p99_ms"] = percentile(user, 0.99);
  if (!search_ms.empty()) {
    state.counters["search_p50_ms"] = percentile(search_ms, 0.50);
    state.counters["search_p99_ms"] = percentile(search_ms, 0.99);
  }
  state.counters["user_failed"] = static_cast<double>(user_failed);
  const SlowUserWrites slow = slow_user_writes(user_spans, hold_spans);
  state.counters["user_slow_ms"] = slow.ms;
  state.counters["user_slow_held_ms"] = slow.held_ms;
  state.counters["user_slow_longest_ms"] = slow.longest_ms;
  state.counters["user_slow_holds"] = slow.holds;
  state.counters["user_slow_holds_running"] = slow.running;
  state.counters["user_slow_unheld_ms"] = slow.unheld_ms;
}
// messages: 2,000 for a quick look; 20,000 for a mailbox of real size; 0 for the named mail
// files. bodies: 0 for real-shaped mail whose text is a dozen sentences a language, 1 for the
// short one-to-four-line bodies of the tests' mailboxes (a fifth of the CPU per message of
// real mail), 2 for real-shaped mail of a real vocabulary (thousands of words a language,
// as Zipf's law spreads them, letters of hundreds of words: what the full-text index meets in
// a person's mailbox), 3 for a person's mailbox (every body 200 to 3,000 words of one
// 8,000-word Zipf vocabulary, a fifth with HTML, one in twenty with files, the last 30 days:
// MailboxShape::Bodies::kPerson).
BENCHMARK(BM_FirstSyncUnpaced)
    ->ArgNames({"messages", "bodies"})
    ->Args({2000, 0})
    ->Args({2000, 2})
    ->Args({2000, 3})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_FirstSyncUnpaced)
    ->ArgNames({"messages", "bodies"})
    ->Args({20000, 0})
    ->Args({20000, 1})
    ->Args({20000, 2})
    ->Args({20000, 3})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_FirstSyncUnpaced)
    ->ArgNames({"messages", "bodies"})
    ->Args({0, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// The quota gate's settings for Gmail, as the runtime's provider hub makes them.
constexpr std::uint32_t kGmailBurst = 250;
constexpr std::uint32_t kBackgroundPercent = 70;

namespace google = orvel::google;
namespace kp = orvel::kernel::provider;

// One granted request: when, on which lane, at what part costs.
struct Grant {
  std::chrono::nanoseconds at{};
  kp::Priority lane = kp::Priority::kInteractive;
  std::vector<std::uint32_t> costs;
  google::ApiMethod method = google::ApiMethod::kUsersGetProfile;
  google::MessageFormat format = google::MessageFormat::kMinimal;
};

// BM_FirstSyncRefused: the unpaced first sync of a real-shaped mailbox twice, first as it is,
// then with `refused` of its messages refused by the server at every get (they end set aside,
// body state "failed", the others stored). plain_s and refused_s are the two syncs' wall
// clock, slowdown_pct the second against the first; cpu_ms_per_msg of each.
double first_sync_seconds(std::size_t messages, std::size_t refused, double& cpu) {
  SyncWorld world(messages, {.mail_unit = 1us, .other_unit = 1us});
  world.refuse(refused);
  const double cpu_before = cpu_seconds();
  const auto began = std::chrono::steady_clock::now();
  world.start();
  const auto give_up = began + 30min;
  while (!(world.steady() && world.stored() == static_cast<std::int64_t>(messages))) {
    if (std::chrono::steady_clock::now() > give_up) return -1;
    std::this_thread::sleep_for(5ms);
  }
  cpu = cpu_seconds() - cpu_before;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

void BM_FirstSyncRefused(benchmark::State& state) {
  const auto messages = static_cast<std::size_t>(state.range(0));
  const auto refused = static_cast<std::size_t>(state.range(1));
  double plain = 0;
  double with = 0;
  double plain_cpu = 0;
  double with_cpu = 0;
  for (auto _ : state) {
    double cpu = 0;
    const double a = first_sync_seconds(messages, 0, cpu);
    plain_cpu += cpu;
    const double b = first_sync_seconds(messages, refused, cpu);
    with_cpu += cpu;
    if (a < 0 || b < 0) {
      state.SkipWithError("a first sync did not end within 30 minutes");
      return;
    }
    plain += a;
    with += b;
    state.SetIterationTime(b);
  }
  const double n = static_cast<double>(state.iterations());
  const double stored = static_cast<double>(messages) * n;
  state.counters["plain_s"] = plain / n;
  state.counters["refused_s"] = with / n;
  state.counters["slowdown_pct"] = plain > 0 ? 100.0 * (with - plain) / plain : 0;
  state.counters["plain_cpu_ms_per_msg"] = 1000.0 * plain_cpu / stored;
  state.counters["refused_cpu_ms_per_msg"] = 1000.0 * with_cpu / stored;
}
BENCHMARK(BM_FirstSyncRefused)
    ->ArgNames({"messages", "refused"})
    ->Args({2000, 9})
    ->Args({20000, 9})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// The quota scheduler's gate, remembering every grant in order.
class RecordingGate final : public google::QuotaGate {
 public:
  explicit RecordingGate(std::shared_ptr<google::QuotaGate> inner) : inner_(std::move(inner)) {}

  // Grant times count from here.
  void begin() {
    const std::lock_guard lock(mu_);
    start_ = std::chrono::steady_clock::now();
  }

  asio::awaitable<std::expected<google::Permit, google::AcquireError>> acquire(
      google::Priority priority, google::ApiMethod method, google::MessageFormat format,
      std::vector<std::uint32_t> part_costs) override {
    std::vector<std::uint32_t> costs = part_costs;
    auto asking = inner_->acquire(priority, method, format, std::move(part_costs));
    auto permit = co_await std::move(asking);
    if (permit) {
      const std::lock_guard lock(mu_);
      grants_.push_back(
          {std::chrono::steady_clock::now() - start_, priority, std::move(costs), method, format});
    }
    co_return permit;
  }
  void freeze(std::uint64_t ms) override {
    ++freezes;
    inner_->freeze(ms);
  }
  std::vector<Grant> grants() const {
    const std::lock_guard lock(mu_);
    return grants_;
  }

  std::atomic<std::uint64_t> freezes{0};

 private:
  std::shared_ptr<google::QuotaGate> inner_;
  mutable std::mutex mu_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::vector<Grant> grants_;
};

// The earliest moment the scheduler could have granted `grants`, in order, had each been
// waiting from the start: both token buckets of the scheduler (the full rate for every lane,
// 70 % of it for the background lane, each with its burst), no time lost between requests.
std::chrono::nanoseconds earliest_last_grant(const std::vector<Grant>& grants,
                                             std::chrono::nanoseconds unit) {
  struct Bucket {
    std::int64_t tat = 0, t = 1, tau = 1;
  };
  const std::int64_t t = unit.count();
  Bucket full{0, t, t * kGmailBurst};
  const std::int64_t t_bg = t * 100 / kBackgroundPercent;
  Bucket background{0, t_bg, t_bg * (kBackgroundPercent * kGmailBurst / 100)};
  std::int64_t now = 0;
  for (const Grant& grant : grants) {
    const bool bg = grant.lane == kp::Priority::kBackground;
    for (const std::uint32_t cost : grant.costs) {
      // Wait until every bucket the part is charged to has room for it.
      for (;;) {
        std::int64_t wait = 0;
        for (const Bucket* b : {bg ? &background : nullptr, &full}) {
          if (!b) continue;
          const std::int64_t candidate = std::max(now, b->tat) + b->t * cost;
          wait = std::max(wait, candidate - now - b->tau);
        }
        if (wait <= 0) break;
        now += wait;
      }
      if (bg) background.tat = std::max(now, background.tat) + background.t * cost;
      full.tat = std::max(now, full.tat) + full.t * cost;
    }
  }
  return std::chrono::nanoseconds(now);
}

// The engine as the runtime's sync module assembles it (settings, body pipeline, the phase
// machine with the steady steps), its Gmail provider behind the runtime's quota scheduler at
// Gmail's pace; the account's loop runs its passes.
class PacedWorld {
 public:
  explicit PacedWorld(std::size_t messages) {
    store_ = std::make_shared<orvel::sync::SqlStore>(db_);
    google_.mailbox([&](FakeMailbox& box) {
      orvel::testing::generate_mailbox(box, {.seed = 3, .messages = messages});
    });

    auto scheduler = orvel::net::QuotaScheduler::spawn(pool_.get_executor(),
                                                       {.unit_interval = pace_.mail_unit,
                                                        .max_in_flight = 8,
                                                        .burst = kGmailBurst,
                                                        .background_percent = kBackgroundPercent});
    gate_ = std::make_shared<RecordingGate>(std::make_shared<google::SchedulerGate>(scheduler));
    auto client = std::make_shared<google::GoogleClient>();
    client->endpoints = google::Endpoints::at(google_.base_url());
    client->transport = *google::GoogleTransport::for_endpoints(client->endpoints, false);
    client->tokens = std::make_shared<orvel::bench::BenchTokens>();
    client->gate = gate_;
    auto gmail = std::make_shared<google::GmailProvider>(client, true);

    steps_.steady =
        orvel::sync::phases::steady_pass({.starred = orvel::sync::starred::starred_step,
                                          .attachments = orvel::sync::phases::prefetch_attachments,
                                          .contacts = steps_.contacts});
    engine_ = orvel::sync::engine::SyncEngine::builder(
                  store_, std::make_shared<orvel::bench::OneMailboxHub>(gmail),
                  std::make_shared<orvel::kernel::SystemClock>())
                  .settings(std::make_shared<runtime::RuntimeSyncSettings>(db_))
                  .body_processor(std::make_shared<orvel::sync::PipelineBodyProcessor>())
                  .pass(orvel::sync::phases::pass(steps_))
                  .loop_host(orvel::sync::supervisor::real_time_host(pool_.get_executor()))
                  .build();
    const orvel::kernel::ConnectedAccount grant{
        .account = kAccount, .address = "me@example.com", .can_write = true};
    if (!engine_->register_connected(grant, kScope)) throw std::runtime_error("no account");
  }
  ~PacedWorld() {
    pool_.stop();
    pool_.join();
  }

  // Starts the account's loop and waits until it is steady with every message stored; the
  // time it took.
  std::chrono::nanoseconds first_sync(std::size_t messages) {
    gate_->begin();
    const auto began = std::chrono::steady_clock::now();
    engine_->start_account(orvel::sync::AccountId(kAccount));
    while (!(steady() && stored() == static_cast<std::int64_t>(messages))) {
      std::this_thread::sleep_for(20ms);
    }
    const auto took = std::chrono::steady_clock::now() - began;
    auto stopping = asio::co_spawn(
        pool_, engine_->supervisor().stop(orvel::sync::AccountId(kAccount)), asio::use_future);
    stopping.wait();
    return took;
  }
  std::int64_t stored() const {
    auto n = db_.read([](const orvel::store::Connection& conn) {
      return conn.query_int64("SELECT count(*) FROM message WHERE body_state != 'stub'");
    });
    return n ? n->value_or(0) : 0;
  }
  bool steady() const {
    auto phase = engine_->phase(orvel::sync::AccountId(kAccount));
    return phase && *phase == orvel::sync::SyncPhase::kSteady;
  }
  RecordingGate& gate() const { return *gate_; }
  std::chrono::nanoseconds unit() const { return pace_.mail_unit; }

 private:
  static orvel::store::Db open_db(const orvel::testing::TempDir& dir) {
    return orvel::bench::open_store(orvel::bench::store_options(dir.path() / "orvel.db"));
  }

  orvel::testing::TempDir dir_;
  orvel::store::Db db_ = open_db(dir_);
  std::shared_ptr<orvel::sync::SqlStore> store_;
  orvel::testing::FakeGoogle google_;
  asio::thread_pool pool_{2};
  const runtime::HubPace pace_;
  std::shared_ptr<RecordingGate> gate_;
  orvel::sync::phases::PhaseSteps steps_;
  std::shared_ptr<orvel::sync::engine::SyncEngine> engine_;
};

void BM_QuotaPaced(benchmark::State& state) {
  const auto messages = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    PacedWorld world(messages);
    const auto took = world.first_sync(messages);
    const auto grants = world.gate().grants();
    double units = 0;
    double background = 0;
    double gets = 0;
    double history = 0;
    double raw = 0;
    for (const Grant& grant : grants) {
      double sum = 0;
      for (const auto c : grant.costs) sum += c;
      units += sum;
      if (grant.lane == kp::Priority::kBackground) background += sum;
      if (grant.method == google::ApiMethod::kMessagesGet) {
        gets += sum;
        if (grant.format == google::MessageFormat::kRaw) raw += sum;
      }
      if (grant.method == google::ApiMethod::kHistoryList) history += sum;
    }
    const double last =
        grants.empty() ? 0 : std::chrono::duration<double>(grants.back().at).count();
    const double earliest =
        std::chrono::duration<double>(earliest_last_grant(grants, world.unit())).count();
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    state.counters["units"] = units;
    state.counters["units_per_msg"] = units / static_cast<double>(messages);
    state.counters["get_units_per_msg"] = gets / static_cast<double>(messages);
    state.counters["raw_units_per_msg"] = raw / static_cast<double>(messages);
    state.counters["history_units"] = history;
    state.counters["background_pct"] = units > 0 ? 100.0 * background / units : 0;
    state.counters["units_per_s"] = last > 0 ? units / last : 0;
    state.counters["ceiling_units_per_s"] = earliest > 0 ? units / earliest : 0;
    state.counters["ceiling_pct"] = last > 0 ? 100.0 * earliest / last : 0;
    state.counters["rate_limited"] = static_cast<double>(world.gate().freezes.load());
  }
}
BENCHMARK(BM_QuotaPaced)->Arg(250)->Iterations(1)->Unit(benchmark::kSecond)->UseManualTime();

}  // namespace
