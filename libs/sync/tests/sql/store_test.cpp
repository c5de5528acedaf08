// The sync store on a real encrypted database: commits and revisions, the change set that
// each recording operation builds, hook events run in order inside the transaction, and
// the failures that roll the whole write back.
#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orvel/base/expected.h"
#include "orvel/kernel/actions_api.h"
#include "orvel/kernel/jobs.h"
#include "orvel/store/db.h"
#include "orvel/store/write_tx.h"
#include "orvel/testing/log_capture.h"
#include "orvel/testing/sync_fixture.h"

namespace orvel::sync::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::IsEmpty;

// Writes one setting row straight through the write transaction: the rows a hook, a job
// queue or an action would write, so a rollback shows.
std::expected<void, ApiError> write_marker(store::WriteTx& tx, const std::string& key) {
  // The insert goes through the connection of the transaction passed in, so the row shares its
  // fate: it is there after a commit and gone after a rollback. Tests look for these rows by the
  // scope 'global' or by the key.
  auto st = tx.conn().prepare(
      "INSERT INTO setting(scope, key, value_json, updated_at) VALUES('global', ?1, '1', 0)");
  // The checks stop at the first failure, so bind and run are not tried on a statement that failed
  // to prepare. All three failures give the same "marker" error.
  if (!st || !st->bind(1, key) || !st->run()) {
    return std::unexpected(ApiError(contract::error::ErrorCode::kInternal, "marker"));
  }
  return {};
}

// Records every hook call as "<name>:<event>" and fails where told.
class OrderHooks final : public kernel::IngestHooks {
 public:
  // The call list is kept by reference and shared by the hooks of a test, so one list shows the
  // order between hooks as well. The vector must outlive them.
  OrderHooks(std::string name, std::vector<std::string>& calls)
      : name_(std::move(name)), calls_(calls) {}
  // Compared with the event text without the hook name, such as "message1". Left empty it matches
  // nothing, because no event text is empty.
  std::string fail_on;  // the event name that fails
  // Turn this on where a test must see a rollback: each accepted event then leaves a setting row,
  // for example with the key "A.message1".
  bool write_rows = false;

  std::expected<void, ApiError> on_message(store::WriteTx& tx,
                                           const kernel::IngestedMessage& m) override {
    // The id is part of the text, so a test can tell two messages apart and can make a hook fail
    // on the second one.
    return record(tx, "message" + std::to_string(m.message.value()));
  }
  std::expected<void, ApiError> on_draft(store::WriteTx& tx,
                                         const kernel::IngestedDraft&) override {
    return record(tx, "draft");
  }
  std::expected<void, ApiError> on_participant(store::WriteTx& tx,
                                               const kernel::ParticipantSeen&) override {
    return record(tx, "participant");
  }
  std::expected<void, ApiError> on_reply_detected(store::WriteTx& tx,
                                                  const kernel::ReplyDetected&) override {
    return record(tx, "reply");
  }
  std::expected<void, ApiError> on_labels_observed(store::WriteTx& tx,
                                                   const kernel::LabelsObserved&) override {
    return record(tx, "labels");
  }
  std::expected<void, ApiError> on_calendar_change(store::WriteTx& tx,
                                                   std::span<const std::int64_t> ids) override {
    // Just the number of ids is recorded; an event built with no ids gives "change0".
    return record(tx, "change" + std::to_string(ids.size()));
  }
  std::expected<void, ApiError> on_calendar_change_from(
      store::WriteTx& tx, std::span<const std::int64_t> ids,
      std::span<const kernel::PriorEvent> priors) override {
    // The priors are added in the order received, so a reordering would show. Two ids with priors
    // 3 and 1 give "calendar2/p3p1".
    std::string event = "calendar" + std::to_string(ids.size()) + "/";
    for (const auto& prior : priors) event += "p" + std::to_string(prior.id.value());
    return record(tx, event);
  }

 private:
  std::expected<void, ApiError> record(store::WriteTx& tx, const std::string& event) {
    // The call is noted before the outcome is decided, so a refused call appears in the list too.
    // A refusal returns before the marker is written, so the failing call itself leaves no row.
    calls_.push_back(name_ + ":" + event);
    if (event == fail_on) {
      // The hook name is part of the message, which lets a test check whose error came back.
      return std::unexpected(ApiError(contract::error::ErrorCode::kConflict, name_ + " refused"));
    }
    if (write_rows) return write_marker(tx, name_ + "." + event);
    return {};
  }
  std::string name_;
  std::vector<std::string>& calls_;
};

// Fills in just the message id, the one field OrderHooks reads; the rest keeps its defaults.
HookEvent message_event(std::int64_t id) {
  kernel::IngestedMessage m;
  m.message = MessageId(id);
  return {HookEvent::Message{m}};
}

HookEvent labels_event() { return {HookEvent::LabelsObserved{}}; }

class SyncStoreCommit : public SyncStoreTest {
 protected:
  // A write that cannot begin fails after the busy wait: a short one keeps that test quick.
  SyncStoreCommit() : SyncStoreTest(/*vector=*/false, std::chrono::milliseconds(100)) {}
  Rev rev() { return db().current_rev(); }
};

TEST_F(SyncStoreCommit, EmptyWriteKeepsTheRevision) {
  // The subscription is opened before the write, so a change set published by it would be waiting
  // here when the write returns.
  auto feed = db().subscribe();
  Rev before = rev();
  // The closure succeeds without recording anything. That counts as success, yet it neither moves
  // the revision nor publishes a change set.
  EXPECT_THAT(store().write_dyn({}, [](SyncTx&) -> Result<void> { return {}; }), IsOk());
  EXPECT_EQ(rev(), before);
  EXPECT_FALSE(feed.try_recv().has_value());
}

TEST_F(SyncStoreCommit, RecordingOperationsBuildTheChangeSet) {
  seed_account(7);
  struct Case {
    // The last three fields are the exact contents expected in the published change set, so an
    // extra topic, account or id fails the case as well as a missing one.
    const char* name;
    std::function<void(SyncTx&)> body;
    std::set<Topic> topics;
    std::set<std::int64_t> accounts;
    std::map<Topic, std::set<std::string>> ids;
  };
  const Case cases[] = {
      {"the same topic ten times",
       [](SyncTx& tx) {
         // Ten records of one topic end up as a single entry, in one change set and with one step
         // of the revision.
         for (int i = 0; i < 10; ++i) tx.changed(Topic::kLabel, std::nullopt);
       },
       {Topic::kLabel},
       {},
       {}},
      {"a message topic names the account for the event only",
       [](SyncTx& tx) { tx.changed(Topic::kMessage, AccountId(7)); },
       {Topic::kMessage},
       {7},
       {}},
      {"the account topic names it under the topic too",
       [](SyncTx& tx) { tx.changed(Topic::kAccount, AccountId(7)); },
       {Topic::kAccount},
       {7},
       {{Topic::kAccount, {"7"}}}},
      {"a touched account without conversations",
       [](SyncTx& tx) { tx.touch_account(AccountId(7)); },
       {},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto feed = db().subscribe();
    // Read again for each case, because the case before has already moved the revision by one.
    Rev before = rev();
    ASSERT_THAT(store().write_dyn({},
                                  [&](SyncTx& tx) -> Result<void> {
                                    c.body(tx);
                                    return {};
                                  }),
                IsOk());
    // This holds for the touched account too: its topics, accounts and ids are all empty, but
    // unlike a write that records nothing it still takes a revision and publishes a change set.
    EXPECT_EQ(rev().value(), before.value() + 1);
    auto published = feed.try_recv();
    ASSERT_TRUE(published.has_value());
    const auto& cs = *published;
    EXPECT_EQ(cs->rev.value(), before.value() + 1);
    EXPECT_EQ(cs->topics, c.topics);
    EXPECT_EQ(cs->accounts, c.accounts);
    EXPECT_EQ(cs->ids, c.ids);
    EXPECT_FALSE(feed.try_recv().has_value()) << "one change set per commit";
  }
}

TEST_F(SyncStoreCommit, RevisionInsideAWriteIsTheOneBefore) {
  Rev seen;
  ASSERT_THAT(store().write_dyn({},
                                [&](SyncTx& tx) -> Result<void> {
                                  // The value is copied out so it can be compared after the
                                  // commit. If the write sees revision 4, the database stands at 5
                                  // once it has committed, and a later read transaction reports 5.
                                  ORVEL_TRY(seen, tx.rev());
                                  // Without a recorded change the write would keep the revision,
                                  // and the step of one checked below would not happen.
                                  tx.changed(Topic::kSync, std::nullopt);
                                  return {};
                                }),
              IsOk());
  EXPECT_EQ(rev().value(), seen.value() + 1);
  Rev read_back;
  ASSERT_THAT(store().read_dyn([&](SyncTx& tx) -> Result<void> {
    ORVEL_TRY(read_back, tx.rev());
    return {};
  }),
              IsOk());
  EXPECT_EQ(read_back, rev());
}

TEST_F(SyncStoreCommit, ReadTransactionRecordsNothingAndRefusesWrites) {
  auto feed = db().subscribe();
  Rev before = rev();
  // Holds the result of the patch call so that it can be checked after the read has ended; the
  // other calls in the closure give no result to look at.
  std::optional<Result<bool>> patch;
  ASSERT_THAT(store().read_dyn([&](SyncTx& tx) -> Result<void> {
    // These recording calls are accepted silently: the read still succeeds, and the unchanged
    // revision and the empty feed show that nothing came of them.
    tx.changed(Topic::kMessage, AccountId(1));
    tx.touch_account(AccountId(1));
    tx.touch_conversation(ThreadId(1));
    tx.touch_sender(ParticipantId(1));
    tx.emit(message_event(1));
    tx.enqueue_job(JobKind::kClassify, "message:1", 1, 1);
    patch = tx.settings_patch(kernel::Caller::system(), {});
    return {};
  }),
              IsOk());
  EXPECT_EQ(rev(), before);
  EXPECT_FALSE(feed.try_recv().has_value());
  // No actions service: false in either mode.
  EXPECT_THAT(*patch, IsOkAndHolds(false));
}

TEST_F(SyncStoreCommit, ClosureErrorRollsBackAndIsTheResult) {
  std::vector<std::string> calls;
  auto hooks = std::make_shared<OrderHooks>("A", calls);
  // With rows switched on there are two separate signs of a hook having run: an entry in the call
  // list and a row in the setting table.
  hooks->write_rows = true;
  HookList list{hooks};
  auto r = store().write_dyn(list, [](SyncTx& tx) -> Result<void> {
    // Emitting queues the event and does not call the hook on the spot. The closure fails while
    // the event is still waiting, so the hook does not see it.
    tx.emit(message_event(1));
    tx.changed(Topic::kMessage, std::nullopt);
    return std::unexpected(SyncError::not_found());
  });
  EXPECT_THAT(r, ErrorIs(Eq(SyncError::not_found())));
  EXPECT_THAT(calls, IsEmpty()) << "hooks run only after a closure that succeeded";
  EXPECT_EQ(count("SELECT count(*) FROM setting WHERE scope = 'global'"), 0);
}

TEST_F(SyncStoreCommit, HookEventsRunInEmitOrderEveryHookPerEvent) {
  std::vector<std::string> calls;
  auto a = std::make_shared<OrderHooks>("A", calls);
  auto b = std::make_shared<OrderHooks>("B", calls);
  auto c = std::make_shared<OrderHooks>("C", calls);
  // A hook that implements none of the operations lets every event pass.
  HookHost host({a, b, std::make_shared<kernel::IngestHooks>(), c});
  kernel::PriorEvent later;
  // Id 3 is placed before id 1 in the event on purpose: the expected "p3p1" shows that priors
  // reach the hooks unsorted.
  later.id = EventId(3);
  kernel::PriorEvent earlier;
  earlier.id = EventId(1);
  ASSERT_THAT(
      store().write_dyn(host.hooks(),
                        [&](SyncTx& tx) -> Result<void> {
                          tx.emit(message_event(5));
                          tx.emit(labels_event());
                          tx.emit({HookEvent::CalendarChangeFrom{{3, 4}, {later, earlier}}});
                          // An event with no ids is still delivered, as "change0"; it is not
                          // dropped as empty.
                          tx.emit({HookEvent::CalendarChange{}});
                          tx.emit({HookEvent::Draft{}});
                          tx.emit({HookEvent::Participant{}});
                          tx.emit({HookEvent::ReplyDetected{}});
                          return {};
                        }),
      IsOk());
  // Seven events times three recording hooks make 21 entries, grouped by event and then in hook
  // order. The plain hook between B and C leaves no entry and does not stop C from being called.
  EXPECT_THAT(calls, ElementsAre("A:message5", "B:message5", "C:message5", "A:labels", "B:labels",
                                 "C:labels", "A:calendar2/p3p1", "B:calendar2/p3p1",
                                 "C:calendar2/p3p1", "A:change0", "B:change0", "C:change0",
                                 "A:draft", "B:draft", "C:draft", "A:participant", "B:participant",
                                 "C:participant", "A:reply", "B:reply", "C:reply"));
}

TEST_F(SyncStoreCommit, FirstHookErrorRollsEverythingBack) {
  std::vector<std::string> calls;
  auto a = std::make_shared<OrderHooks>("A", calls);
  auto b = std::make_shared<OrderHooks>("B", calls);
  auto c = std::make_shared<OrderHooks>("C", calls);
  // A accepts the first message and writes its row before B refuses it. Without that row, the
  // count of zero below would say nothing about the rollback.
  a->write_rows = true;
  b->fail_on = "message1";
  HookHost host({a, b, c});
  Rev before = rev();
  auto r = store().write_dyn(host.hooks(), [](SyncTx& tx) -> Result<void> {
    tx.changed(Topic::kMessage, std::nullopt);
    tx.emit(message_event(1));
    tx.emit(message_event(2));
    return {};
  });
  // The ApiError of the hook comes back with its code and text intact, wrapped as a SyncError.
  EXPECT_THAT(
      r, ErrorIs(Eq(SyncError::api(ApiError(contract::error::ErrorCode::kConflict, "B refused")))));
  // The refusal ends the delivery at once: C is not called for the first message, and the second
  // message reaches no hook.
  EXPECT_THAT(calls, ElementsAre("A:message1", "B:message1"));
  EXPECT_EQ(count("SELECT count(*) FROM setting WHERE scope = 'global'"), 0);
  EXPECT_EQ(rev(), before);
}

// A hook failing on a later event undoes what every hook wrote for the earlier ones, on the
// background writer as on the foreground one; a write that emits nothing calls no hook.
TEST_F(SyncStoreCommit, LaterHookErrorUndoesEarlierEventsOnBothWriters) {
  for (const bool background : {false, true}) {
    SCOPED_TRACE(background ? "background" : "foreground");
    std::vector<std::string> calls;
    auto a = std::make_shared<OrderHooks>("A", calls);
    auto b = std::make_shared<OrderHooks>("B", calls);
    a->write_rows = true;
    b->write_rows = true;
    // By the time B refuses the second message, three rows exist: A.message1, B.message1 and
    // A.message2. All of them must go.
    b->fail_on = "message2";
    HookHost host({a, b});
    // Taken inside the loop, since the quiet write that ends the first pass moves the revision.
    const Rev before = rev();
    auto body = [](SyncTx& tx) -> Result<void> {
      tx.changed(Topic::kMessage, std::nullopt);
      tx.emit(message_event(1));
      tx.emit(message_event(2));
      tx.emit(message_event(3));
      return {};
    };
    // Both entry points get the same hooks and body, so the expectations below apply unchanged to
    // either writer.
    auto r = background ? store().write_background_dyn(host.hooks(), body)
                        : store().write_dyn(host.hooks(), body);
    EXPECT_THAT(
        r,
        ErrorIs(Eq(SyncError::api(ApiError(contract::error::ErrorCode::kConflict, "B refused")))));
    EXPECT_THAT(calls, ElementsAre("A:message1", "B:message1", "A:message2", "B:message2"));
    EXPECT_EQ(count("SELECT count(*) FROM setting WHERE scope = 'global'"), 0);
    EXPECT_EQ(rev(), before);
    // Emptied so that the check after the quiet write sees calls from that write alone.
    calls.clear();
    // Records a change but emits no event: the commit goes through and the revision moves although
    // a hook that can fail is attached.
    auto quiet = [](SyncTx& tx) -> Result<void> {
      tx.changed(Topic::kMessage, std::nullopt);
      return {};
    };
    EXPECT_THAT(background ? store().write_background_dyn(host.hooks(), quiet)
                           : store().write_dyn(host.hooks(), quiet),
                IsOk());
    EXPECT_THAT(calls, IsEmpty());
    EXPECT_GT(rev(), before);
  }
}

TEST_F(SyncStoreCommit, WriteRunsWholeOnTheWriterAndReadOnTheCaller) {
  class Where final : public kernel::IngestHooks {
   public:
    std::string thread;
    std::expected<void, ApiError> on_message(store::WriteTx&,
                                             const kernel::IngestedMessage&) override {
      // Notes the thread that delivers the event, to be compared with the one that ran the
      // closure.
      thread = store::db::current_thread_name();
      return {};
    }
  };
  auto where = std::make_shared<Where>();
  HookList hooks{where};
  std::string closure_thread;
  ASSERT_THAT(store().write_dyn(hooks,
                                [&](SyncTx& tx) -> Result<void> {
                                  closure_thread = store::db::current_thread_name();
                                  tx.emit(message_event(1));
                                  return {};
                                }),
              IsOk());
  // The closure and the hook both report the writer thread by name, so neither runs on the thread
  // that called write_dyn.
  EXPECT_EQ(closure_thread, "orvel-store-writer");
  EXPECT_EQ(where->thread, "orvel-store-writer");
  auto caller = std::this_thread::get_id();
  ASSERT_THAT(store().read_dyn([&](SyncTx& tx) -> Result<void> {
    // Compared by thread id and not by name, as the point is that it is the very thread that
    // called read_dyn.
    EXPECT_EQ(std::this_thread::get_id(), caller);
    // Runs a real query inside the read; an error from it would end the closure and fail the
    // assertion around it.
    ORVEL_TRY_VOID(tx.accounts());
    return {};
  }),
              IsOk());
}

// A closure's exception reaches its caller after the transaction rolled back.
TEST_F(SyncStoreCommit, ClosureExceptionRollsBackAndGoesOn) {
  const Rev before = rev();
  EXPECT_THROW((void)store().write_dyn({},
                                       [&](SyncTx& tx) -> Result<void> {
                                         // The change is recorded before the throw, so a commit by
                                         // mistake would show as a moved revision.
                                         tx.changed(Topic::kSync, std::nullopt);
                                         throw std::runtime_error("closure failed");
                                       }),
               std::runtime_error);
  EXPECT_EQ(rev(), before);
  EXPECT_THROW((void)store().read_dyn(
                   [](SyncTx&) -> Result<void> { throw std::runtime_error("closure failed"); }),
               std::runtime_error);
  // An ordinary write after both exceptions shows that the store goes on working: the writer
  // survived the throw and no transaction was left open.
  EXPECT_THAT(store().write_dyn({},
                                [](SyncTx& tx) -> Result<void> {
                                  tx.changed(Topic::kSync, std::nullopt);
                                  return {};
                                }),
              IsOk());
}

TEST_F(SyncStoreCommit, WriteThatCannotBeginAbortsItsCalls) {
  // Another connection holds the write lock until the writer stops waiting for it.
  auto other = store::open_connection(path(), sync_test_key(), store::ConnectionRole::kWriter);
  ASSERT_TRUE(other.has_value());
  // IMMEDIATE takes the write lock right away. A plain BEGIN in SQLite would wait for the first
  // write to take it, and the store's own write could then begin.
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE").has_value());
  std::optional<Result<Rev>> first_call;
  // The closure is run even though the transaction could not begin; first_call is filled in here
  // and read afterwards. Its calls answer "sync transaction aborted", and its own success does not
  // count: the write still returns a store error.
  auto r = store().write_dyn({}, [&](SyncTx& tx) -> Result<void> {
    first_call = tx.rev();
    tx.changed(Topic::kSync, std::nullopt);
    return {};
  });
  // The lock is released before the last write of the test, which needs it to succeed.
  ASSERT_TRUE(other->exec("ROLLBACK").has_value());
  EXPECT_THAT(*first_call, ErrorIs(SyncStoreTextIs("sync transaction aborted")));
  EXPECT_THAT(r, ErrorIs(SyncStoreTextIs("store error")));
  // A store that could not begin stays usable.
  EXPECT_THAT(store().write_dyn({},
                                [](SyncTx& tx) -> Result<void> {
                                  tx.changed(Topic::kSync, std::nullopt);
                                  return {};
                                }),
              IsOk());
}

TEST_F(SyncStoreCommit, WriteFromTheWriterThreadIsRefusedAtOnce) {
  std::optional<Result<void>> nested;
  class Reentering final : public kernel::IngestHooks {
   public:
    Reentering(SqlStore& store, std::optional<Result<void>>& out) : store_(store), out_(out) {}
    std::expected<void, ApiError> on_message(store::WriteTx&,
                                             const kernel::IngestedMessage&) override {
      // Hooks run on the writer thread, so a nested write that waited for that thread would wait
      // for itself. The answer is kept in out_ and not returned, so the outer write can still
      // commit.
      out_ = store_.write_dyn({}, [](SyncTx&) -> Result<void> { return {}; });
      return {};
    }

   private:
    SqlStore& store_;
    std::optional<Result<void>>& out_;
  };
  HookList hooks{std::make_shared<Reentering>(store(), nested)};
  ASSERT_THAT(store().write_dyn(hooks,
                                [](SyncTx& tx) -> Result<void> {
                                  tx.emit(message_event(1));
                                  return {};
                                }),
              IsOk());
  // Checked before the dereference, because the value is set only if the hook was called and the
  // nested write returned.
  ASSERT_TRUE(nested.has_value());
  EXPECT_THAT(*nested, ErrorIs(SyncStoreTextIs("re-entrant write")));
}

// A job queue whose enqueue fails with the error given, or writes a row.
class TestJobs final : public kernel::Jobs {
 public:
  std::vector<std::string> refusals;  // one per call, in order; "" writes a row
  std::expected<void, ApiError> enqueue(store::WriteTx& tx, JobKind, std::string_view subject,
                                        std::uint8_t, std::int64_t) override {
    // Calls past the end of the list are accepted as well, so a queue with no refusals set writes
    // a row for every call.
    std::string refusal = calls_ < refusals.size() ? refusals[calls_] : "";
    ++calls_;
    if (!refusal.empty()) {
      return std::unexpected(ApiError(contract::error::ErrorCode::kInternal, refusal));
    }
    // The subject becomes part of the key: "message:1" is stored as "job.message:1", which a later
    // test looks up.
    return write_marker(tx, "job." + std::string(subject));
  }
  std::expected<void, ApiError> defer(store::WriteTx&, JobKind, std::string_view,
                                      kernel::TimeMs) override {
    return {};
  }
  void register_worker(JobKind, std::shared_ptr<kernel::JobWorker>) override {}

 private:
  std::size_t calls_ = 0;
};

TEST_F(SyncStoreCommit, FailedJobFailsTheTransactionAtFinishWithTheFirstError) {
  auto jobs = std::make_shared<TestJobs>();
  // The first job writes its row, the second fails with "first" and the third with "second". So
  // there is a row to undo and a choice between two errors.
  jobs->refusals = {"", "first", "second"};
  // A separate store over the same database, since the store of the fixture has no jobs port.
  auto wired = SqlStore(db()).with_jobs(jobs);
  Rev inside;
  auto r = wired.write_dyn({}, [&](SyncTx& tx) -> Result<void> {
    tx.enqueue_job(JobKind::kClassify, "message:1", 1, 1);
    tx.enqueue_job(JobKind::kClassify, "message:2", 1, 1);
    tx.enqueue_job(JobKind::kClassify, "message:3", 1, 1);
    // The closure goes on after the failures.
    ORVEL_TRY(inside, tx.rev());
    tx.changed(Topic::kMessage, std::nullopt);
    return {};
  });
  // Enqueueing gives the closure no error to return, and the closure itself ends in success. The
  // failure still becomes the result of the write, and it is "first", not the later "second".
  EXPECT_THAT(
      r, ErrorIs(Eq(SyncError::api(ApiError(contract::error::ErrorCode::kInternal, "first")))));
  EXPECT_EQ(count("SELECT count(*) FROM setting WHERE scope = 'global'"), 0);
  // The revision read inside the write is the one from before it, so equality means that the
  // recorded change was not committed.
  EXPECT_EQ(rev(), inside);
}

TEST_F(SyncStoreCommit, JobsWithoutAPortAreLoggedAndTheWriteCommits) {
  ::orvel::testing::LogCapture log;
  ASSERT_THAT(store().write_dyn({},
                                [](SyncTx& tx) -> Result<void> {
                                  tx.enqueue_job(JobKind::kEmbed, "message:1", 1, 1);
                                  tx.enqueue_job(JobKind::kEmbed, "message:2", 1, 1);
                                  tx.changed(Topic::kMessage, std::nullopt);
                                  return {};
                                }),
              IsOk());
  auto records = log.records();
  // Matches on both the text and the kind field, so other log records do not disturb the count.
  // Two jobs must give two records: the message is not reduced to one per write.
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const log::Record& r) {
                            return r.message == "no jobs port wired; sync job not queued" &&
                                   r.field("kind") == "embed";
                          }),
            2);
}

// An actions service that writes one row per applied patch, or refuses.
class TestActions final : public kernel::ActionsApi {
 public:
  std::optional<ApiError> refusal;
  std::expected<contract::actions::ActionResult, ApiError> apply(
      store::WriteTx& tx, const kernel::Caller&,
      const contract::actions::ActionRequest& request) override {
    // The refusal is checked before anything is written, so a refused patch leaves no marker row.
    if (refusal) return std::unexpected(*refusal);
    // Any other kind of request is an error, so a patch that succeeds also shows that
    // settings_patch built a request of this kind.
    if (!std::holds_alternative<contract::actions::kind::SettingsPatch>(request.kind)) {
      return std::unexpected(ApiError(contract::error::ErrorCode::kInternal, "kind"));
    }
    if (auto r = write_marker(tx, "patched"); !r) return std::unexpected(r.error());
    return contract::actions::ActionResult{};
  }
  std::expected<contract::actions::ActionResult, ApiError> apply_with(
      store::WriteTx& tx, const kernel::Caller& caller,
      const contract::actions::ActionRequest& request, const kernel::ApplyOptions&) override {
    // The options are ignored, so the test behaves the same whichever of the two entry points is
    // used.
    return apply(tx, caller, request);
  }
  std::expected<contract::actions::UndoResult, ApiError> undo(store::WriteTx&,
                                                              const kernel::Caller&,
                                                              const kernel::ActionId&) override {
    return std::unexpected(ApiError(contract::error::ErrorCode::kInternal, "undo"));
  }
};

TEST_F(SyncStoreCommit, SettingsPatchGoesThroughTheActionsService) {
  auto actions = std::make_shared<TestActions>();
  auto wired = SqlStore(db()).with_actions(actions);
  std::optional<Result<bool>> in_read;
  ASSERT_THAT(wired.read_dyn([&](SyncTx& tx) -> Result<void> {
    // With an actions service wired, a patch in a read transaction is an error. Without one, the
    // same call gave false.
    in_read = tx.settings_patch(kernel::Caller::system(), {});
    return {};
  }),
              IsOk());
  EXPECT_THAT(*in_read, ErrorIs(SyncStoreTextIs("write in a read-only sync transaction")));

  ASSERT_THAT(wired.write_dyn({},
                              [&](SyncTx& tx) -> Result<void> {
                                ORVEL_TRY(bool applied,
                                          tx.settings_patch(kernel::Caller::system(), {}));
                                // True means that the service applied the patch; false is the
                                // answer when no service is wired.
                                EXPECT_TRUE(applied);
                                return {};
                              }),
              IsOk());
  // The closure recorded no change of its own, yet the row written by the action is committed.
  EXPECT_EQ(count("SELECT count(*) FROM setting WHERE key = 'patched'"), 1);

  // The closure's error undoes what the action wrote.
  exec("DELETE FROM setting WHERE key = 'patched'");
  EXPECT_THAT(wired.write_dyn({},
                              [&](SyncTx& tx) -> Result<void> {
                                // The patch must succeed first, so that a row exists for the
                                // cancellation on the next line to undo.
                                ORVEL_TRY_VOID(tx.settings_patch(kernel::Caller::system(), {}));
                                return std::unexpected(SyncError::cancelled());
                              }),
              ErrorIs(Eq(SyncError::cancelled())));
  EXPECT_EQ(count("SELECT count(*) FROM setting WHERE key = 'patched'"), 0);

  actions->refusal = ApiError(contract::error::ErrorCode::kValidationFailed, "bad key");
  std::optional<Result<bool>> refused;
  ASSERT_THAT(wired.write_dyn({},
                              [&](SyncTx& tx) -> Result<void> {
                                // The refusal is stored and not passed on, and the write then
                                // succeeds. A refused patch is left to the closure to handle,
                                // while a failed job fails the whole write.
                                refused = tx.settings_patch(kernel::Caller::system(), {});
                                return {};
                              }),
              IsOk());
  EXPECT_THAT(*refused, ErrorIs(Eq(SyncError::api(*actions->refusal))));
}

TEST_F(SyncStoreCommit, PortsAreSetOnce) {
  auto first = std::make_shared<TestJobs>();
  auto second = std::make_shared<TestJobs>();
  // If the second port replaced the first, the job would be refused and the write would fail with
  // this text.
  second->refusals = {"second port"};
  auto wired = SqlStore(db()).with_jobs(first).with_jobs(second);
  EXPECT_THAT(wired.write_dyn({},
                              [](SyncTx& tx) -> Result<void> {
                                tx.enqueue_job(JobKind::kClassify, "message:1", 1, 1);
                                return {};
                              }),
              IsOk());
  // The row comes from the first port, which shows that the later with_jobs call did not take its
  // place.
  EXPECT_EQ(count("SELECT count(*) FROM setting WHERE key = 'job.message:1'"), 1);
}

}  // namespace
}  // namespace orvel::sync::testing
