// The AI job queue on a real database: merging when queued again, deferral, the lanes'
// outcomes (done, retried with back-off, failed, superseded), lease expiry and lane limits.
#include "test_support.h"

#include "orvel/kernel/jobs.h"
#include "orvel/kernel/write_batch.h"
#include "orvel/store/api_error.h"
#include "orvel/testing/expected.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <limits>
#include <set>
#include <string>
#include <thread>

namespace orvel::kernel {
namespace {

using kstore::JobRow;
using orvel::testing::IsOk;
using testing_support::run_until;

// Records every lease it runs; each run waits for its own gate when `block` is set and
// then answers with `outcome`.
struct ScriptedWorker final : JobWorker {
  bool block = false;
  std::function<std::expected<void, ApiError>(const JobLease&)> outcome = [](const JobLease&) {
    return std::expected<void, ApiError>();
  };
  std::vector<JobLease> leases;
  std::vector<CancelToken> gates;
  std::vector<std::optional<CurrentJob>> jobs_seen;
  int running = 0;
  int most_running = 0;

  // With a host, each run records its outcome in a write transaction of its own, which
  // fails after recording it while `roll_back` is set.
  std::shared_ptr<JobsHost> host;
  std::shared_ptr<KernelDb> db;
  bool roll_back = false;
  // With a store, that transaction is the host's shared batch of the workers' last writes.
  std::optional<store::Db> batched;
  // Called once the run's own record of its outcome has committed.
  std::function<void(const JobLease&)> after_record;

  asio::awaitable<std::expected<void, ApiError>> run(Ctx ctx, JobLease lease) override {
    leases.push_back(lease);
    jobs_seen.push_back(jobs::current_job(ctx));
    CancelToken gate;
    gates.push_back(gate);
    most_running = std::max(most_running, ++running);
    if (block) co_await gate.wait();
    --running;
    auto result = outcome(lease);
    if (!host) co_return result;
    frame::WriteFn<bool> write =
        [&, fail = roll_back](store::WriteTx& tx) -> std::expected<bool, ApiError> {
      auto recorded =
          host->finish_within(tx, lease, result.has_value(), !result && result.error().retryable);
      if (!recorded) return std::unexpected(std::move(recorded.error()));
      if (fail) return std::unexpected(ApiError(ErrorCode::kInternal, "disk full", true));
      return true;
    };
    auto writing = batched ? host->write_batch().write<bool>(*batched, std::move(write))
                           : kstore::write<bool>(*db, std::move(write));
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(std::move(written.error()));
    host->finish_committed(lease);
    if (after_record) after_record(lease);
    co_return result;
  }
};

struct JobQueueTest : testing_support::KernelFixture {
  std::shared_ptr<ScriptedWorker> worker = std::make_shared<ScriptedWorker>();

  void enqueue(JobKind kind, const std::string& subject, std::uint8_t priority,
               std::int64_t version, std::optional<AccountId> account = std::nullopt) {
    ASSERT_THAT(tx<void>([&](store::WriteTx& t) {
                  return kernel.jobs->enqueue_for(t, kind, subject, account, priority, version);
                }),
                IsOk());
  }

  std::optional<JobRow> row(JobKind kind, const std::string& subject) {
    auto found = tx<std::optional<JobRow>>(
        [&](store::WriteTx& t) { return kernel.rows->job_get(t, kind, subject); });
    EXPECT_THAT(found, IsOk());
    return found.value_or(std::nullopt);
  }

  void store_row(JobRow stored) {
    ASSERT_THAT(
        tx<std::int64_t>([&](store::WriteTx& t) { return kernel.rows->job_put(t, stored); }),
        IsOk());
  }

  bool wait_for(const std::function<bool()>& done) { return run_until(io, done); }
  // Runs the queue until the job has failed for good.
  bool wait_failed(JobKind kind, const std::string& subject) {
    return wait_for([&] {
      auto r = row(kind, subject);
      return r && r->state == JobRowState::kFailed;
    });
  }
  // Both general lanes run a priority-1 job that waits for its gate; the priority lane idles.
  void occupy_general_lanes() {
    worker->block = true;
    kernel.jobs->register_worker(JobKind::kContactEnrich, worker);
    start();
    for (int i = 0; i < 2; ++i) enqueue(JobKind::kContactEnrich, "p1:" + std::to_string(i), 1, 1);
    ASSERT_TRUE(wait_for([&] { return worker->running == 2; }));
    settle();
  }
  // Lets every run end, the ones that start meanwhile too, until no job is left.
  bool all_done() {
    return wait_for([&] {
      for (auto& gate : worker->gates) gate.cancel();
      return tx<std::vector<JobRow>>([&](store::WriteTx& t) { return kernel.rows->job_list(t); })
          ->empty();
    });
  }

  // The job waits for its second attempt after the first one's back-off, leased by none.
  void expect_retried_once(JobKind kind, const std::string& subject) {
    const auto left = row(kind, subject);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->state, JobRowState::kQueued);
    EXPECT_EQ(left->attempts, 1u);
    EXPECT_EQ(left->next_at, kStart + 30'000);
    EXPECT_EQ(left->lease_until, std::nullopt);
  }

  // The worker records its outcomes in its own transactions.
  void finish_in_worker() {
    worker->host = kernel.jobs;
    worker->db = kernel.db;
  }
  // A count read without a write transaction.
  std::int64_t count(const char* sql) {
    auto n = db->read([sql](const store::Connection& c) { return c.query_int64(sql); });
    return n ? n->value_or(-1) : -1;
  }
  // New input while the job runs: whatever the run answered, it runs again at once.
  void input_changed_while_running() {
    worker->block = true;
    worker->outcome = [](const JobLease&) {
      return std::expected<void, ApiError>(std::unexpect, ErrorCode::kLlmRefused, "refused");
    };
    kernel.jobs->register_worker(JobKind::kReclassify, worker);
    start();
    enqueue(JobKind::kReclassify, "m:3", 1, 1);
    ASSERT_TRUE(wait_for([&] { return worker->leases.size() == 1; }));
    enqueue(JobKind::kReclassify, "m:3", 1, 2);
    EXPECT_EQ(row(JobKind::kReclassify, "m:3")->state, JobRowState::kRunning);
    worker->outcome = [](const JobLease&) { return std::expected<void, ApiError>(); };
    worker->gates[0].cancel();
    // Whatever the first run answered, the job runs again at once on the new input.
    ASSERT_TRUE(wait_for([&] { return worker->leases.size() == 2; }));
    EXPECT_EQ(worker->leases[1].input_version, 2);
    EXPECT_EQ(worker->leases[1].attempt, 1u);
    worker->gates[1].cancel();
    ASSERT_TRUE(wait_for([&] { return !row(JobKind::kReclassify, "m:3"); }));
  }

  // Stops the lanes while two of three queued jobs run: both are finished, no other leased.
  void stop_while_two_run() {
    worker->block = true;
    kernel.jobs->register_worker(JobKind::kEmbed, worker);
    start();
    for (int i = 0; i < 3; ++i) enqueue(JobKind::kEmbed, "m:" + std::to_string(i), 1, 1);
    ASSERT_TRUE(wait_for([&] { return worker->running == 2; }));
    shutdown.cancel();
    for (auto& gate : worker->gates) gate.cancel();
    stop();
    auto left =
        tx<std::vector<JobRow>>([&](store::WriteTx& t) { return kernel.rows->job_list(t); });
    ASSERT_THAT(left, IsOk());
    ASSERT_EQ(left->size(), 1u) << "both running jobs were finished";
    EXPECT_EQ((*left)[0].state, JobRowState::kQueued) << "no lease taken while stopping";
    EXPECT_EQ((*left)[0].attempts, 0u);
    EXPECT_EQ((*left)[0].lease_until, std::nullopt);
    EXPECT_EQ(worker->leases.size(), 2u);
  }
};

TEST_F(JobQueueTest, QueuingAgainMergesIntoOneRow) {
  enqueue(JobKind::kEmbed, "m:1", 1, 5);
  enqueue(JobKind::kEmbed, "m:1", 3, 2, AccountId(9));
  auto merged = row(JobKind::kEmbed, "m:1");
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->priority, 3);
  EXPECT_EQ(merged->input_version, 5);
  EXPECT_EQ(merged->account_id, AccountId(9)) << "an absent account takes the given one";
  EXPECT_EQ(merged->created_at, kStart);
  EXPECT_EQ(
      tx<std::vector<JobRow>>([&](store::WriteTx& t) { return kernel.rows->job_list(t); })->size(),
      1u);

  struct Case {
    const char* name;
    JobRowState state;
    std::uint32_t attempts;
    TimeMs next_at;
    std::int64_t new_version;
    JobRowState want_state;
    std::uint32_t want_attempts;
    TimeMs want_next_at;
  };
  const TimeMs now = kStart;
  const Case cases[] = {
      {"waiting for a retry, same input", JobRowState::kQueued, 2, now + 30'000, 1,
       JobRowState::kQueued, 2, now},
      {"waiting for a retry, newer input", JobRowState::kQueued, 2, now + 30'000, 2,
       JobRowState::kQueued, 0, now},
      {"failed", JobRowState::kFailed, 4, now - 5, 1, JobRowState::kQueued, 0, now - 5},
      {"running, newer input", JobRowState::kRunning, 1, now - 5, 2, JobRowState::kRunning, 1,
       now - 5},
  };
  for (const auto& c : cases) {
    const std::string subject = std::string("case:") + c.name;
    JobRow stored;
    stored.kind = JobKind::kClassify;
    stored.subject_key = subject;
    stored.account_id = AccountId(1);
    stored.priority = 1;
    stored.input_version = 1;
    stored.state = c.state;
    stored.attempts = c.attempts;
    stored.next_at = c.next_at;
    stored.created_at = now - 100;
    store_row(stored);
    enqueue(JobKind::kClassify, subject, 0, c.new_version, AccountId(2));
    auto got = row(JobKind::kClassify, subject);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->state, c.want_state) << c.name;
    EXPECT_EQ(got->attempts, c.want_attempts) << c.name;
    EXPECT_EQ(got->next_at, c.want_next_at) << c.name;
    EXPECT_EQ(got->input_version, std::max<std::int64_t>(1, c.new_version)) << c.name;
    EXPECT_EQ(got->account_id, AccountId(1)) << c.name << ": a stored account stays";
    EXPECT_EQ(got->created_at, now - 100) << c.name;
  }
}

// Ingest queues a job for every message it stores, often one already queued or running: a
// merge that changes nothing logs no page, and one that only raises the input version logs
// the row's page alone (the lanes' due index keeps its entry).
TEST_F(JobQueueTest, QueuingWhatIsAlreadyQueuedWritesOnlyWhatChanges) {
  struct Case {
    const char* name;
    JobRowState state;
    std::uint8_t priority;
    std::int64_t version;
    std::uint64_t pages;
  };
  const Case cases[] = {
      {"queued, nothing new", JobRowState::kQueued, 1, 1, 0},
      {"queued, lower priority and older input", JobRowState::kQueued, 0, 0, 0},
      {"running, nothing new", JobRowState::kRunning, 1, 1, 0},
      {"queued, newer input", JobRowState::kQueued, 1, 2, 1},
      {"running, newer input", JobRowState::kRunning, 1, 2, 1},
  };
  for (const auto& c : cases) {
    const std::string subject = std::string("case:") + c.name;
    JobRow stored;
    stored.kind = JobKind::kClassify;
    stored.subject_key = subject;
    stored.priority = 1;
    stored.input_version = 1;
    stored.state = c.state;
    stored.attempts = c.state == JobRowState::kRunning ? 1 : 0;
    stored.lease_until =
        c.state == JobRowState::kRunning ? std::optional(kStart + 5) : std::nullopt;
    stored.next_at = kStart - 10;
    stored.created_at = kStart - 10;
    store_row(stored);
    const auto before = db->log_frames_written();
    enqueue(JobKind::kClassify, subject, c.priority, c.version);
    EXPECT_EQ(db->log_frames_written() - before, c.pages) << c.name;
    auto got = row(JobKind::kClassify, subject);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->input_version, std::max<std::int64_t>(1, c.version)) << c.name;
    EXPECT_EQ(got->state, c.state) << c.name;
  }
}

TEST_F(JobQueueTest, DeferOnlyPushesQueuedJobsLater) {
  enqueue(JobKind::kEmbed, "queued", 0, 1);
  auto defer = [&](const std::string& subject, TimeMs until) {
    ASSERT_THAT(tx<void>([&](store::WriteTx& t) {
                  return kernel.jobs->defer(t, JobKind::kEmbed, subject, until);
                }),
                IsOk());
  };
  defer("queued", kStart + 50);
  EXPECT_EQ(row(JobKind::kEmbed, "queued")->next_at, kStart + 50);
  defer("queued", kStart + 10);
  EXPECT_EQ(row(JobKind::kEmbed, "queued")->next_at, kStart + 50) << "never earlier";
  defer("missing", kStart + 10);
  for (auto state : {JobRowState::kRunning, JobRowState::kFailed}) {
    JobRow stored;
    stored.kind = JobKind::kEmbed;
    stored.subject_key = state == JobRowState::kRunning ? "running" : "failed";
    stored.state = state;
    stored.next_at = kStart;
    store_row(stored);
    defer(stored.subject_key, kStart + 99);
    EXPECT_EQ(row(JobKind::kEmbed, stored.subject_key)->next_at, kStart);
  }
}

TEST_F(JobQueueTest, SuccessDeletesAndWorkerSeesItsJob) {
  kernel.jobs->register_worker(JobKind::kEmbed, worker);
  start();
  enqueue(JobKind::kEmbed, "m:7", 1, 3);
  ASSERT_TRUE(wait_for([&] { return !worker->leases.empty() && !row(JobKind::kEmbed, "m:7"); }));
  EXPECT_EQ(worker->leases[0].attempt, 1u);
  EXPECT_EQ(worker->leases[0].input_version, 3);
  EXPECT_EQ(worker->jobs_seen[0], (CurrentJob{"m:7", JobKind::kEmbed}));
}

TEST_F(JobQueueTest, RetryableFailuresBackOffThenFail) {
  worker->outcome = [](const JobLease&) {
    return std::expected<void, ApiError>(std::unexpect, ErrorCode::kOffline, "offline", true);
  };
  kernel.jobs->register_worker(JobKind::kFactRefresh, worker);
  start();
  enqueue(JobKind::kFactRefresh, "c:1", 1, 1);
  const TimeMs delays[] = {30'000, 120'000, 600'000};
  for (std::uint32_t attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_TRUE(wait_for([&] {
      auto r = row(JobKind::kFactRefresh, "c:1");
      return r && r->state == JobRowState::kQueued && r->attempts == attempt;
    })) << attempt;
    auto waiting = row(JobKind::kFactRefresh, "c:1");
    EXPECT_EQ(waiting->next_at, clock->now() + delays[attempt - 1]) << attempt;
    EXPECT_EQ(waiting->lease_until, std::nullopt);
    clock->advance(delays[attempt - 1] - 1);
    kernel.jobs->wake();
    settle();
    EXPECT_EQ(worker->leases.size(), attempt) << "leased before its next_at";
    clock->advance(1);
    kernel.jobs->wake();
  }
  ASSERT_TRUE(wait_failed(JobKind::kFactRefresh, "c:1"));
  EXPECT_EQ(row(JobKind::kFactRefresh, "c:1")->attempts, 4u);
  EXPECT_EQ(worker->leases.size(), 4u);
}

// At the far end of the clock's range a lease and a retry time stop at its last moment: a
// lease that wrapped round would be expired at once, and a retry due at once.
TEST_F(JobQueueTest, LeasesAndRetriesAtTheEndOfTimeStayAhead) {
  constexpr TimeMs kLast = std::numeric_limits<TimeMs>::max();
  worker->block = true;
  worker->outcome = [](const JobLease&) {
    return std::expected<void, ApiError>(std::unexpect, ErrorCode::kOffline, "offline", true);
  };
  kernel.jobs->register_worker(JobKind::kFactRefresh, worker);
  clock->set(kLast - 1000);
  start();
  enqueue(JobKind::kFactRefresh, "c:1", 1, 1);
  ASSERT_TRUE(wait_for([&] { return worker->leases.size() == 1; }));
  EXPECT_EQ(row(JobKind::kFactRefresh, "c:1")->lease_until, kLast);
  worker->gates[0].cancel();
  ASSERT_TRUE(wait_for([&] {
    auto r = row(JobKind::kFactRefresh, "c:1");
    return r && r->state == JobRowState::kQueued;
  }));
  EXPECT_EQ(row(JobKind::kFactRefresh, "c:1")->next_at, kLast);
  kernel.jobs->wake();
  settle();
  EXPECT_EQ(worker->leases.size(), 1u) << "retried before its back-off";
}

TEST_F(JobQueueTest, NonRetryableFailureFailsAtOnceAndQueuingRevives) {
  worker->outcome = [](const JobLease& lease) {
    if (lease.input_version == 1)
      return std::expected<void, ApiError>(std::unexpect, ErrorCode::kLlmRefused, "refused");
    return std::expected<void, ApiError>();
  };
  kernel.jobs->register_worker(JobKind::kDraftReply, worker);
  start();
  enqueue(JobKind::kDraftReply, "t:1", 2, 1);
  ASSERT_TRUE(wait_failed(JobKind::kDraftReply, "t:1"));
  EXPECT_EQ(row(JobKind::kDraftReply, "t:1")->attempts, 1u);
  enqueue(JobKind::kDraftReply, "t:1", 2, 2);
  ASSERT_TRUE(wait_for([&] { return !row(JobKind::kDraftReply, "t:1"); }));
  EXPECT_EQ(worker->leases.back().attempt, 1u) << "queuing a failed job starts its attempts anew";
}

// A worker that throws anything at all failed for good, and its lane goes on with the next job.
TEST_F(JobQueueTest, AWorkerThrowingAnythingFailsItsJobAndTheLaneGoesOn) {
  worker->outcome = [](const JobLease& lease) -> std::expected<void, ApiError> {
    if (lease.subject_key == "t:1") throw 42;  // not a standard exception
    return {};
  };
  kernel.jobs->register_worker(JobKind::kDraftReply, worker);
  start();
  enqueue(JobKind::kDraftReply, "t:1", 2, 1);
  ASSERT_TRUE(wait_failed(JobKind::kDraftReply, "t:1"));
  enqueue(JobKind::kDraftReply, "t:2", 2, 1);
  ASSERT_TRUE(wait_for([&] { return !row(JobKind::kDraftReply, "t:2"); }));
}

// A failed run tells the job list which job failed and why: the bus carries its error.
TEST_F(JobQueueTest, AFailedRunSaysItsErrorOnTheBus) {
  auto rx = bus.subscribe();
  worker->outcome = [](const JobLease&) {
    return std::expected<void, ApiError>(std::unexpect, ErrorCode::kLlmInvalidOutput, "no tool");
  };
  kernel.jobs->register_worker(JobKind::kClassify, worker);
  start();
  enqueue(JobKind::kClassify, "m:9", 1, 1);
  ASSERT_TRUE(wait_failed(JobKind::kClassify, "m:9"));
  const auto id = row(JobKind::kClassify, "m:9")->id;
  std::optional<ProgressEvent> said;
  for (auto read = rx.try_recv(); read.status == base::ReceiveStatus::kValue;
       read = rx.try_recv()) {
    if (const auto* p = std::get_if<ProgressEvent>(&*read.value)) said = *p;
  }
  ASSERT_TRUE(said.has_value());
  EXPECT_EQ(*said, (ProgressEvent{.job_key = "ai:" + std::to_string(id),
                                  .kind = ProgressKind::kAiQueue,
                                  .account_id = std::nullopt,
                                  .phase = "classify",
                                  .done = 0,
                                  .total = 0,
                                  .error = ErrorCode::kLlmInvalidOutput}));
}

TEST_F(JobQueueTest, ExpiredLeaseIsLeasedAgainAndTheOldFinishChangesNothing) {
  worker->block = true;
  kernel.jobs->register_worker(JobKind::kKnowledge, worker);
  start();
  enqueue(JobKind::kKnowledge, "k:1", 1, 1);
  ASSERT_TRUE(wait_for([&] { return worker->leases.size() == 1; }));
  const JobLease first = worker->leases[0];
  EXPECT_EQ(row(JobKind::kKnowledge, "k:1")->lease_until, kStart + JobsHost::kLeaseMs);

  clock->advance(JobsHost::kLeaseMs);
  kernel.jobs->wake();
  settle();
  EXPECT_EQ(worker->leases.size(), 1u) << "a lease ending exactly now still holds";
  clock->advance(1);
  kernel.jobs->wake();
  ASSERT_TRUE(wait_for([&] { return worker->leases.size() == 2; }));
  EXPECT_EQ(worker->leases[1].attempt, 2u);
  EXPECT_THAT(tx<bool>([&](store::WriteTx& t) { return kernel.jobs->is_current(t, first); }),
              orvel::testing::IsOkAndHolds(false));
  EXPECT_THAT(
      tx<bool>([&](store::WriteTx& t) { return kernel.jobs->is_current(t, worker->leases[1]); }),
      orvel::testing::IsOkAndHolds(true));

  worker->gates[0].cancel();  // the first run ends; its finish step must leave the row alone
  ASSERT_TRUE(wait_for([&] { return worker->running == 1; }));
  auto still = row(JobKind::kKnowledge, "k:1");
  ASSERT_TRUE(still);
  EXPECT_EQ(still->state, JobRowState::kRunning);
  EXPECT_EQ(still->attempts, 2u);
  worker->gates[1].cancel();
  ASSERT_TRUE(wait_for([&] { return !row(JobKind::kKnowledge, "k:1"); }));
}

TEST_F(JobQueueTest, ALongRunKeepsItsLeaseAndIsNotLeasedTwice) {
  worker->block = true;
  kernel.jobs->set_renew_every(std::chrono::milliseconds(5));
  kernel.jobs->register_worker(JobKind::kKnowledge, worker);
  start();
  enqueue(JobKind::kKnowledge, "k:1", 1, 1);
  ASSERT_TRUE(wait_for([&] { return worker->leases.size() == 1; }));
  // Far past the first lease's end, the renewal has moved it on.
  clock->advance(3 * JobsHost::kLeaseMs);
  const TimeMs later = kStart + 3 * JobsHost::kLeaseMs;
  ASSERT_TRUE(wait_for([&] {
    auto r = row(JobKind::kKnowledge, "k:1");
    return r && r->lease_until == later + JobsHost::kLeaseMs;
  }));
  kernel.jobs->wake();
  settle();
  EXPECT_EQ(worker->leases.size(), 1u) << "a renewed lease is not taken again";
  worker->gates[0].cancel();
  ASSERT_TRUE(wait_for([&] { return !row(JobKind::kKnowledge, "k:1"); }));
}

TEST_F(JobQueueTest, InputChangedWhileRunningQueuesAgainAtOnce) { input_changed_while_running(); }

TEST_F(JobQueueTest, PriorityLaneTakesOnlyTopPriority) {
  worker->block = true;
  kernel.jobs->register_worker(JobKind::kContactEnrich, worker);
  start();
  for (int i = 0; i < 3; ++i) enqueue(JobKind::kContactEnrich, "p2:" + std::to_string(i), 2, 1);
  ASSERT_TRUE(wait_for([&] { return worker->running == 2; }));
  settle();
  EXPECT_EQ(worker->running, 2) << "the priority lane never takes a priority-2 job";
  enqueue(JobKind::kContactEnrich, "p3", 3, 1);
  ASSERT_TRUE(wait_for([&] { return worker->running == 3; }));
  EXPECT_EQ(worker->leases.back().subject_key, "p3");
  EXPECT_EQ(worker->most_running, 3) << "at most three jobs at once";
  for (auto& gate : worker->gates) gate.cancel();
  ASSERT_TRUE(all_done());
}

// Queuing below priority 3 wakes the priority lane too; its lease would find nothing, so it
// writes no transaction for it, and a priority-3 job is still taken at once.
TEST_F(JobQueueTest, ThePriorityLaneWritesNothingForJobsBelowIt) {
  ASSERT_NO_FATAL_FAILURE(occupy_general_lanes());
  const auto before = kernel.jobs->counts();
  for (int i = 2; i < 6; ++i) {
    enqueue(JobKind::kContactEnrich, "p1:" + std::to_string(i), 1, 1);
    settle();
  }
  const auto after = kernel.jobs->counts();
  EXPECT_EQ(after.lane_writes, before.lane_writes) << "no lane leased while both were busy";
  EXPECT_GE(after.leases_skipped, before.leases_skipped + 4);
  EXPECT_EQ(worker->running, 2);
  enqueue(JobKind::kContactEnrich, "p3", 3, 1);
  ASSERT_TRUE(wait_for([&] { return worker->running == 3; }));
  EXPECT_EQ(worker->leases.back().subject_key, "p3");
  ASSERT_TRUE(all_done());
}

// A priority-3 job can come due without being queued again: its deferral or back-off runs
// out, or a lease left by another lane lapses. Whatever wakes the lanes next, the priority
// lane's lease takes it, also while the general lanes are busy.
TEST_F(JobQueueTest, APriorityJobThatCameDueIsTakenAtTheNextWake) {
  ASSERT_NO_FATAL_FAILURE(occupy_general_lanes());

  struct Case {
    const char* name;
    JobRowState state;
    std::optional<TimeMs> lease_until;
    TimeMs next_at;
  };
  const Case cases[] = {
      {"deferred", JobRowState::kQueued, std::nullopt, 1'000},
      {"waiting for its retry", JobRowState::kQueued, std::nullopt, 30'000},
      {"lease lapsing", JobRowState::kRunning, 500, 0},
  };
  int woken = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TimeMs now = clock->now();
    JobRow stored;
    stored.kind = JobKind::kContactEnrich;
    stored.subject_key = std::string("p3:") + c.name;
    stored.priority = 3;
    stored.input_version = 1;
    stored.state = c.state;
    stored.attempts = c.state == JobRowState::kRunning ? 1 : 0;
    stored.lease_until = c.lease_until ? std::optional(now + *c.lease_until) : std::nullopt;
    stored.next_at = now + c.next_at;
    stored.created_at = now;
    store_row(stored);
    // The priority lane looks and finds nothing due yet.
    enqueue(JobKind::kContactEnrich, std::string("p3:probe:") + c.name, 3, 1);
    ASSERT_TRUE(wait_for([&] { return worker->running == woken + 1; }));
    EXPECT_EQ(worker->leases.back().subject_key, std::string("p3:probe:") + c.name);
    worker->gates.back().cancel();
    ASSERT_TRUE(wait_for([&] { return worker->running == woken; }));
    settle();

    clock->advance(std::max(c.next_at, c.lease_until.value_or(0) + 1));
    enqueue(JobKind::kContactEnrich, std::string("p1:wake:") + c.name, 1, 1);
    settle();
    ASSERT_EQ(worker->running, woken + 1);
    EXPECT_EQ(worker->leases.back().subject_key, stored.subject_key);
    worker->gates.back().cancel();
    ASSERT_TRUE(wait_for([&] { return worker->running == woken; }));
    settle();
  }
  ASSERT_TRUE(all_done());
}

TEST_F(JobQueueTest, LanesFinishingTogetherKeepTheirOwnOutcomes) {
  worker->block = true;
  worker->outcome = [](const JobLease& lease) {
    if (lease.subject_key == "m:0")
      return std::expected<void, ApiError>(std::unexpect, ErrorCode::kOffline, "offline", true);
    return std::expected<void, ApiError>();
  };
  kernel.jobs->register_worker(JobKind::kEmbed, worker);
  start();
  for (int i = 0; i < 4; ++i) enqueue(JobKind::kEmbed, "m:" + std::to_string(i), 1, 1);
  ASSERT_TRUE(wait_for([&] { return worker->running == 2; }));
  worker->gates[0].cancel();  // both runs end at once; their finishes reach the writer together
  worker->gates[1].cancel();
  ASSERT_TRUE(wait_for([&] { return worker->leases.size() == 4 && worker->running == 2; }));
  auto failed = row(JobKind::kEmbed, "m:0");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->state, JobRowState::kQueued);
  EXPECT_EQ(failed->attempts, 1u);
  EXPECT_EQ(failed->next_at, kStart + 30'000);
  EXPECT_FALSE(row(JobKind::kEmbed, "m:1"));
  std::set<std::string> next = {worker->leases[2].subject_key, worker->leases[3].subject_key};
  EXPECT_EQ(next, (std::set<std::string>{"m:2", "m:3"})) << "each lane leased a job of its own";
  EXPECT_EQ(worker->leases[2].attempt, 1u);
  EXPECT_EQ(worker->leases[3].attempt, 1u);
  for (auto& gate : worker->gates) gate.cancel();
  ASSERT_TRUE(
      wait_for([&] { return !row(JobKind::kEmbed, "m:2") && !row(JobKind::kEmbed, "m:3"); }));
}

TEST_F(JobQueueTest, AStoppingLaneFinishesItsJobAndLeasesNoOther) { stop_while_two_run(); }

// A worker that records its outcome in its own last transaction leases the lane's next job
// there: one write per job, and each outcome as the lane would record it.
TEST_F(JobQueueTest, AnOutcomeRecordedInTheWorkersTransactionLeasesTheNextJobThere) {
  finish_in_worker();
  worker->block = true;
  worker->outcome = [](const JobLease& lease) -> std::expected<void, ApiError> {
    if (lease.subject_key == "m:1")
      return std::unexpected(ApiError(ErrorCode::kOffline, "x", true));
    if (lease.subject_key == "m:2") return std::unexpected(ApiError(ErrorCode::kInternal, "x"));
    return {};
  };
  kernel.jobs->register_worker(JobKind::kEmbed, worker);
  for (int i = 0; i < 4; ++i) enqueue(JobKind::kEmbed, "m:" + std::to_string(i), 1, 1);
  start();
  ASSERT_TRUE(wait_for([&] { return worker->running == 2; }));
  // The third lane's first lease, which finds nothing, may still be on its way to the writer.
  settle();
  std::atomic<int> writes = 0;
  db->watch_writes([&](std::chrono::nanoseconds) { ++writes; });
  for (std::size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(wait_for([&] { return worker->gates.size() > i; }));
    worker->gates[i].cancel();
  }
  ASSERT_TRUE(wait_for([&] {
    return worker->running == 0 &&
           count("SELECT count(*) FROM ai_job WHERE state = 'running'") == 0 &&
           count("SELECT count(*) FROM ai_job") == 2;
  }));
  db->watch_writes({});
  EXPECT_EQ(writes.load(), 4) << "one write transaction per job";
  settle();
  EXPECT_EQ(worker->leases.size(), 4u) << "no job leased twice";
  for (const auto& lease : worker->leases) EXPECT_EQ(lease.attempt, 1u);
  struct Case {
    const char* subject;
    std::optional<JobRowState> state;
    TimeMs next_at;
  };
  for (const Case& c :
       {Case{"m:0", std::nullopt, 0}, Case{"m:1", JobRowState::kQueued, kStart + 30'000},
        Case{"m:2", JobRowState::kFailed, kStart}, Case{"m:3", std::nullopt, 0}}) {
    SCOPED_TRACE(c.subject);
    const auto left = row(JobKind::kEmbed, c.subject);
    ASSERT_EQ(left.has_value(), c.state.has_value());
    if (!left) continue;
    EXPECT_EQ(left->state, *c.state);
    EXPECT_EQ(left->next_at, c.next_at);
    EXPECT_EQ(left->attempts, 1u);
    EXPECT_EQ(left->lease_until, std::nullopt);
  }
}

// The worker's transaction records the outcome and leases the next job, then rolls back:
// the lane records the run's error itself and the next job is leased afresh at once, with
// attempt 1, instead of waiting for a lease that was never stored.
TEST_F(JobQueueTest, ARolledBackWorkerTransactionLeavesTheOutcomeToTheLane) {
  finish_in_worker();
  worker->block = true;
  worker->roll_back = true;
  kernel.jobs->register_worker(JobKind::kReclassify, worker);
  for (int i = 0; i < 3; ++i) enqueue(JobKind::kReclassify, "m:" + std::to_string(i), 1, 1);
  start();
  ASSERT_TRUE(wait_for([&] { return worker->running == 2; }));
  ASSERT_EQ(worker->leases[0].subject_key, "m:0");
  worker->gates[0].cancel();  // its transaction leases m:2, then rolls back
  ASSERT_TRUE(wait_for([&] { return worker->leases.size() == 3; }));
  EXPECT_EQ(worker->leases[2].subject_key, "m:2");
  EXPECT_EQ(worker->leases[2].attempt, 1u) << "the rolled-back lease holds nothing";
  {
    SCOPED_TRACE("retried: the run failed with the store error");
    expect_retried_once(JobKind::kReclassify, "m:0");
  }
  worker->roll_back = false;
  worker->gates[1].cancel();
  worker->gates[2].cancel();
  ASSERT_TRUE(wait_for(
      [&] { return !row(JobKind::kReclassify, "m:1") && !row(JobKind::kReclassify, "m:2"); }));
  EXPECT_EQ(worker->leases.size(), 3u);
}

// Runs of two kinds whose last writes reach the host's shared batch together: each records
// its own outcome and leases a job of its own; the one whose write fails is undone alone and
// its lane records the error itself, while the other's outcome commits.
TEST_F(JobQueueTest, RunsOfTwoKindsFinishingInTheSharedBatchKeepTheirOwnOutcomes) {
  auto other = std::make_shared<ScriptedWorker>();
  for (const auto& w : {worker, other}) {
    w->host = kernel.jobs;
    w->db = kernel.db;
    w->batched = *db;
    w->block = true;
  }
  other->roll_back = true;
  kernel.jobs->register_worker(JobKind::kEmbed, worker);
  kernel.jobs->register_worker(JobKind::kReclassify, other);
  enqueue(JobKind::kEmbed, "m:0", 1, 1);
  enqueue(JobKind::kReclassify, "r:0", 1, 1);
  enqueue(JobKind::kEmbed, "m:1", 1, 1);
  enqueue(JobKind::kReclassify, "r:1", 1, 1);
  start();
  ASSERT_TRUE(wait_for([&] { return worker->running == 1 && other->running == 1; }));
  worker->gates[0].cancel();  // both writes go to the batch at once
  other->gates[0].cancel();
  ASSERT_TRUE(wait_for([&] { return worker->leases.size() + other->leases.size() == 4; }));
  EXPECT_FALSE(row(JobKind::kEmbed, "m:0"));
  {
    SCOPED_TRACE("retried: its write failed");
    expect_retried_once(JobKind::kReclassify, "r:0");
  }
  std::multiset<std::string> leased;
  for (const auto& w : {worker, other}) {
    for (const auto& lease : w->leases) {
      leased.insert(lease.subject_key);
      EXPECT_EQ(lease.attempt, 1u) << lease.subject_key;
    }
  }
  EXPECT_EQ(leased, (std::multiset<std::string>{"m:0", "m:1", "r:0", "r:1"}))
      << "each job leased once";
  other->roll_back = false;
  for (const auto& w : {worker, other}) {
    for (auto& gate : w->gates) gate.cancel();
  }
  ASSERT_TRUE(
      wait_for([&] { return !row(JobKind::kEmbed, "m:1") && !row(JobKind::kReclassify, "r:1"); }));
}

// Writes announced as coming: one handed over with its write commits its own rows, and an
// announcement still out (a run yet to write, or one that never does) holds up the other
// writes' commit only for a moment.
TEST_F(JobQueueTest, AnnouncedWritesCommitAndHoldUpNoOtherWrite) {
  WriteBatch batch;
  const auto queue = [&](std::string subject, WriteBatch::Coming coming) {
    return orvel::testing::spawn_on(
        io, batch.write<bool>(
                *db,
                [this, subject](store::WriteTx& t) -> std::expected<bool, ApiError> {
                  auto queued = kernel.jobs->enqueue(t, JobKind::kEmbed, subject, 1, 1);
                  if (!queued) return std::unexpected(std::move(queued.error()));
                  return true;
                },
                std::move(coming)));
  };
  auto still_out = batch.coming();
  auto on_its_way = batch.coming();
  auto never_writes = batch.coming();
  auto first = queue("m:0", {});
  auto second = queue("m:1", std::move(on_its_way));
  asio::post(io, [&never_writes] { never_writes.reset(); });
  ASSERT_TRUE(wait_for([&] { return first->done && second->done; }));
  EXPECT_THAT(first->get(), IsOk());
  EXPECT_THAT(second->get(), IsOk());
  auto third = queue("m:2", {});
  ASSERT_TRUE(wait_for([&] { return third->done; })) << "the write still out held it up";
  EXPECT_THAT(third->get(), IsOk());
  EXPECT_EQ(batch.counts().writes, 3u);
  for (const auto* subject : {"m:0", "m:1", "m:2"}) {
    EXPECT_TRUE(row(JobKind::kEmbed, subject)) << subject;
  }
  still_out.reset();
}

// A batched write job that throws, whatever it throws, fails alone: the write beside it in
// the same batch commits its rows.
TEST_F(JobQueueTest, ABatchedWriteThatThrowsAnythingFailsAlone) {
  WriteBatch batch;
  const auto queue = [&](std::string subject, bool throws) {
    return orvel::testing::spawn_on(
        io, batch.write<bool>(
                *db, [this, subject, throws](store::WriteTx& t) -> std::expected<bool, ApiError> {
                  if (throws) throw 42;  // not a standard exception
                  auto queued = kernel.jobs->enqueue(t, JobKind::kEmbed, subject, 1, 1);
                  if (!queued) return std::unexpected(std::move(queued.error()));
                  return true;
                }));
  };
  auto thrower = queue("m:9", true);
  auto plain = queue("m:8", false);
  ASSERT_TRUE(wait_for([&] { return thrower->done && plain->done; }));
  const auto failed = thrower->get();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "write job failed");
  EXPECT_THAT(plain->get(), IsOk());
  EXPECT_TRUE(row(JobKind::kEmbed, "m:8"));
  EXPECT_FALSE(row(JobKind::kEmbed, "m:9"));
}

// New input while the job runs, recorded in the worker's transaction: queued again at once.
TEST_F(JobQueueTest, InputChangedWhileAWorkerFinishesItselfQueuesAgainAtOnce) {
  finish_in_worker();
  input_changed_while_running();
}

// Stopping while such a worker runs: its transaction leases nothing more.
TEST_F(JobQueueTest, AStoppingLaneWhoseWorkerFinishesItselfLeasesNoOther) {
  finish_in_worker();
  stop_while_two_run();
}

// The stop comes while a run's outcome is being recorded, after that record already leased
// the lane's next job: the job is handed back unrun, with none of its attempts spent.
TEST_F(JobQueueTest, AStopDuringTheRecordOfAnOutcomeRunsNoFurtherJob) {
  finish_in_worker();
  worker->block = true;
  worker->after_record = [&](const JobLease& lease) {
    if (lease.subject_key == "m:0") shutdown.cancel();
  };
  kernel.jobs->register_worker(JobKind::kEmbed, worker);
  for (int i = 0; i < 3; ++i) enqueue(JobKind::kEmbed, "m:" + std::to_string(i), 1, 1);
  start();
  ASSERT_TRUE(wait_for([&] { return worker->running == 2; }));
  settle();
  for (std::size_t i = 0; i < worker->leases.size(); ++i) {
    if (worker->leases[i].subject_key == "m:0") worker->gates[i].cancel();
  }
  ASSERT_TRUE(wait_for([&] { return !row(JobKind::kEmbed, "m:0") && shutdown.cancelled(); }));
  settle();
  EXPECT_EQ(worker->leases.size(), 2u) << "no job ran after the stop";
  for (auto& gate : worker->gates) gate.cancel();
  stop();
  const auto left = row(JobKind::kEmbed, "m:2");
  ASSERT_TRUE(left);
  EXPECT_EQ(left->state, JobRowState::kQueued);
  EXPECT_EQ(left->attempts, 0u);
  EXPECT_EQ(left->lease_until, std::nullopt);
  EXPECT_EQ(worker->leases.size(), 2u);
}

TEST_F(JobQueueTest, NothingIsLeasedUntilAWorkerIsRegistered) {
  start();
  enqueue(JobKind::kStyleProfile, "acct:1", 0, 1);
  settle();
  EXPECT_EQ(row(JobKind::kStyleProfile, "acct:1")->state, JobRowState::kQueued);
  kernel.jobs->register_worker(JobKind::kStyleProfile, worker);
  ASSERT_TRUE(wait_for([&] { return !row(JobKind::kStyleProfile, "acct:1"); }));
  EXPECT_EQ(kernel.jobs->worker_kinds(), (std::vector<JobKind>{JobKind::kStyleProfile}));
}

}  // namespace
}  // namespace orvel::kernel
