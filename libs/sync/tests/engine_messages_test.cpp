// The engine's message operations on a real store: batches applied by form with their
// failures settled, the generation fence, whole-batch rollback, re-rendering, the scoped
// lookup, the depth query and the weekly repair clock.
#include <pthread.h>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixture.h"
#include "orvel/base/thread_name.h"
#include "orvel/kernel/cancel.h"
#include "orvel/kernel/clock.h"
#include "orvel/kernel/task.h"
#include "orvel/store/db.h"
#include "orvel/store/fts.h"
#include "orvel/sync/engine.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::sync::testing {
namespace {

using engine::SyncEngine;
using ingest::Applied;
using kernel::PError;
using kernel::provider::FetchedMessage;
using kernel::provider::FetchFailure;
using kernel::provider::MessageFormat;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::SizeIs;

constexpr Ts kMessagesNow = 1'750'000'000'000;

mail::build::OutgoingMessage letter(std::string subject, Ts at) {
  mail::build::OutgoingMessage out;
  out.from = {"bob@elsewhere.example", "Bob"};
  out.to = {{"owner1@example.com", std::nullopt}};
  out.subject = std::move(subject);
  out.message_id = "b" + std::to_string(at) + "@elsewhere.example";
  out.text = "Body text of the letter.";
  out.date_ms = at;
  return out;
}

// The plain processor under the version pair of a newer renderer.
class NewerBodies final : public BodyProcessor {
 public:
  ProcessedBody process(std::string_view raw) const override { return plain_.process(raw); }
  ProcessedBody process_scoped(std::string_view raw, std::string_view scope) const override {
    auto body = plain_.process_scoped(raw, scope);
    body.sanitizer_version = 14;
    body.extractor_version = 11;
    return body;
  }
  std::pair<std::uint32_t, std::uint32_t> versions() const override { return {14, 11}; }

 private:
  PlainBodyProcessor plain_;
};

class EngineMessages : public IngestTest {
 protected:
  std::shared_ptr<SyncEngine> make_engine(std::shared_ptr<const BodyProcessor> bodies = nullptr) {
    auto builder = SyncEngine::builder(std::shared_ptr<SyncStore>(&store(), [](SyncStore*) {}),
                                       nullptr, clock_);
    builder.hooks({hooks_});
    if (bodies) builder.body_processor(std::move(bodies));
    return builder.build();
  }

  void set_depth(std::optional<std::uint32_t> months) {
    ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                  ORVEL_TRY(auto row, tx.account(AccountId(1)));
                  row->sync_depth_months = months;
                  return tx.put_account(*row);
                }),
                IsOk());
  }

  void set_generation(std::int64_t generation) {
    ASSERT_THAT(write([&](SyncTx& tx) {
                  CursorRow cursor;
                  cursor.account_id = AccountId(1);
                  cursor.reconcile_generation = generation;
                  return tx.put_cursor(cursor);
                }),
                IsOk());
  }

  std::shared_ptr<kernel::ManualClock> clock_ = std::make_shared<kernel::ManualClock>(kMessagesNow);
};

TEST_F(EngineMessages, BatchIsAppliedByFormAndFailuresAreSettled) {
  auto engine = make_engine();
  const auto raw = fetched(letter("with body", kMessagesNow), "e1", "te1", {"INBOX"});
  const auto meta_only =
      without_raw(fetched(letter("no bytes", kMessagesNow), "e2", "te2", {"INBOX"}));
  const auto gone = without_raw(fetched(letter("gone", kMessagesNow), "e3", "te3", {"INBOX"}));
  const auto broken = without_raw(fetched(letter("broken", kMessagesNow), "e4", "te4", {"INBOX"}));
  ASSERT_THAT(engine->apply_fetched(AccountId(1), std::vector<FetchedMessage>{gone, broken}, 0,
                                    MessageFormat::kMetadata, "drain"),
              IsOk());

  const std::vector<FetchedMessage> batch = {
      raw,
      meta_only,
      FetchFailure{"e3", PError{PError::NotFound{}}},
      FetchFailure{"unknown", PError{PError::NotFound{}}},
      FetchFailure{"e4", PError{PError::Permanent{"bad"}}},
      FetchFailure{"e9", PError{PError::Transient{"later"}}},
  };
  const auto applied = engine->apply_fetched(AccountId(1), batch, 0, MessageFormat::kRaw, "bodies");
  ASSERT_THAT(applied, IsOk());
  EXPECT_THAT(*applied,
              ElementsAre(Pair("e1", Applied::written(message("e1").id)),
                          Pair("e2", Applied::written(message("e2").id)),
                          Pair("e3", Applied::skipped()), Pair("unknown", Applied::skipped()),
                          Pair("e4", Applied::skipped()), Pair("e9", Applied::skipped())));
  EXPECT_EQ(message("e1").body_state, BodyState::kRaw);
  EXPECT_EQ(message("e2").body_state, BodyState::kMetadata);
  EXPECT_EQ(message("e3").deleted_at, kMessagesNow);
  const MessageRow unknown = message("unknown");
  EXPECT_EQ(unknown.body_state, BodyState::kStub);
  EXPECT_EQ(unknown.deleted_at, kMessagesNow);
  EXPECT_EQ(message("e4").body_state, BodyState::kFailed);
  EXPECT_EQ(count("SELECT count(*) FROM message WHERE remote_id = 'e9'"), 0);
  std::vector<std::string> sources;
  for (const auto& e : hooks_->of<HookEvent::Message>()) sources.push_back(e.payload.source);
  EXPECT_THAT(sources,
              ElementsAre("drain:e3", "drain:e4", "bodies:e1", "bodies:e1:body", "bodies:e2"));
}

// The full-text rows of one batch reach the index together, as one segment, and none is
// written twice, whatever the order of the batch: the index writes out what it holds as a
// segment of its own whenever a row comes in below the one before it or a statement of the
// write opens a savepoint between two of its rows, and a row written again in the same
// write leaves a deleted entry behind.
TEST_F(EngineMessages, ABatchIndexesItsTextInOneSegmentWithNothingDeleted) {
  auto engine = make_engine();
  const auto segments = [&] {
    return count(
        "SELECT count(DISTINCT id >> 37) FROM message_fts_data WHERE id >> 37 BETWEEN 1 AND "
        "65535");
  };
  const auto deleted_pages = [&] {
    return count("SELECT count(*) FROM message_fts_data WHERE id >> 37 > 65535");
  };
  std::vector<FetchedMessage> newest_stub_first;
  ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                for (int n = 0; n < 6; ++n) {
                  const std::string id = "f" + std::to_string(n);
                  ORVEL_TRY_VOID(ingest::ensure_stub(tx, AccountId(1), id, "tf" + id));
                  newest_stub_first.insert(
                      newest_stub_first.begin(),
                      without_raw(fetched(letter("Letter " + id, kMessagesNow + n * 60'000), id,
                                          "tf" + id, {"INBOX"})));
                }
                return {};
              }),
              IsOk());
  ASSERT_THAT(engine->apply_fetched(AccountId(1), newest_stub_first, 0, MessageFormat::kMetadata,
                                    "history"),
              IsOk());
  EXPECT_EQ(segments(), 1);
  EXPECT_EQ(deleted_pages(), 0);

  const std::vector<FetchedMessage> first_sight = {
      fetched(letter("Seen raw", kMessagesNow), "g1", "tg1", {"INBOX"})};
  ASSERT_THAT(engine->apply_fetched(AccountId(1), first_sight, 0, MessageFormat::kRaw, "history"),
              IsOk());
  EXPECT_EQ(message("g1").body_state, BodyState::kRaw);
  EXPECT_EQ(segments(), 2);
  EXPECT_EQ(deleted_pages(), 0);
  EXPECT_EQ(fts_hits("letter"), 7);
}

// Hooks that, at the first message a write reports, queue a user's write from another
// thread (a write cannot be submitted from the writer's own) and wait until it is queued.
class UserWriteAtFirstMessage final : public kernel::IngestHooks {
 public:
  explicit UserWriteAtFirstMessage(std::function<void()> submit) : submit_(std::move(submit)) {}
  std::expected<void, ApiError> on_message(store::WriteTx&,
                                           const kernel::IngestedMessage&) override {
    if (!std::exchange(fired_, true)) std::thread(submit_).join();
    return {};
  }

 private:
  std::function<void()> submit_;
  bool fired_ = false;
};

// A bulk batch is written in slices, each with its own change set, as steps of one write job
// that share their commits while nothing waits; a user's write queued during the first slice
// starts once that slice is committed, before the rest of the batch.
TEST_F(EngineMessages, BulkSlicesAreStepsOfOneWriteAndAUsersWriteGoesBetweenThem) {
  std::int64_t seen_by_user = -1;
  std::promise<bool> user_done;
  auto hooks = std::make_shared<UserWriteAtFirstMessage>([&] {
    db().write_async(
        [&](store::WriteTx&) -> std::expected<void, store::StoreError> {
          seen_by_user = count("SELECT count(*) FROM message");
          return {};
        },
        [&](std::expected<void, store::StoreError> r) { user_done.set_value(r.has_value()); });
  });
  auto builder =
      SyncEngine::builder(std::shared_ptr<SyncStore>(&store(), [](SyncStore*) {}), nullptr, clock_);
  builder.hooks({hooks});
  auto engine = builder.build();

  // Each body holds about a third of a slice's text, so the batch takes several slices.
  std::vector<FetchedMessage> batch;
  constexpr int kMessages = 16;
  for (int i = 0; i < kMessages; ++i) {
    auto out = letter("long " + std::to_string(i), kMessagesNow - i);
    std::string text;
    for (int w = 0; w < 4'000; ++w) text += "w" + std::to_string(i * 4'000 + w) + " ";
    out.text = std::move(text);
    const std::string id = "long" + std::to_string(i);
    batch.emplace_back(fetched(out, id, "t" + id, {"INBOX"}));
  }
  const store::Rev rev_before = db().current_rev();
  const std::uint64_t jobs_before = db().writer_jobs_run();
  const auto applied = engine->apply_fetched(AccountId(1), batch, 0, MessageFormat::kRaw, "bodies");
  ASSERT_THAT(applied, IsOk());
  ASSERT_TRUE(user_done.get_future().get());
  EXPECT_THAT(*applied, SizeIs(kMessages));
  for (int i = 0; i < kMessages; ++i) {
    EXPECT_EQ((*applied)[i].first, "long" + std::to_string(i));
    EXPECT_FALSE((*applied)[i].second.is_skipped());
  }
  EXPECT_EQ(count("SELECT count(*) FROM message"), kMessages);
  EXPECT_GE(db().current_rev().value() - rev_before.value(), 3) << "a change set a slice";
  EXPECT_EQ(db().writer_jobs_run() - jobs_before, 2u) << "the batch's write and the user's";
  EXPECT_GT(seen_by_user, 0) << "the first slice committed before the user's write";
  EXPECT_LT(seen_by_user, kMessages) << "the rest of the batch after it";
}

TEST_F(EngineMessages, OlderGenerationChangesNothing) {
  auto engine = make_engine();
  ASSERT_THAT(engine->apply_fetched(AccountId(1),
                                    std::vector<FetchedMessage>{without_raw(
                                        fetched(letter("x", kMessagesNow), "k1", "tk", {"INBOX"}))},
                                    0, MessageFormat::kMetadata, "drain"),
              IsOk());
  set_generation(4);
  const std::vector<FetchedMessage> batch = {
      fetched(letter("new", kMessagesNow), "k2", "tk2", {"INBOX"}),
      FetchFailure{"k1", PError{PError::NotFound{}}},
      FetchFailure{"k3", PError{PError::NotFound{}}},
  };
  const auto applied = engine->apply_fetched(AccountId(1), batch, 3, MessageFormat::kRaw, "bodies");
  ASSERT_THAT(applied, IsOk());
  for (const auto& [id, outcome] : *applied) EXPECT_TRUE(outcome.is_skipped()) << id;
  EXPECT_EQ(count("SELECT count(*) FROM message"), 1);
  EXPECT_EQ(message("k1").deleted_at, std::nullopt);
}

TEST_F(EngineMessages, MinimalFormObservesTheLabelsOfStoredMessages) {
  auto engine = make_engine();
  auto first = without_raw(fetched(letter("labels", kMessagesNow), "l1", "tl", {"INBOX"}, "10"));
  ASSERT_THAT(engine->apply_fetched(AccountId(1), std::vector<FetchedMessage>{first}, 0,
                                    MessageFormat::kMetadata, "drain"),
              IsOk());
  hooks_->events.clear();
  kernel::provider::RemoteMessage minimal;
  minimal.id = "l1";
  minimal.label_ids = {"INBOX", "STARRED"};
  minimal.history_id = "12";
  kernel::provider::RemoteMessage unknown = minimal;
  unknown.id = "l2";
  const auto applied =
      engine->apply_fetched(AccountId(1), std::vector<FetchedMessage>{minimal, unknown}, 0,
                            MessageFormat::kMinimal, "labels");
  ASSERT_THAT(applied, IsOk());
  EXPECT_THAT(*applied, ElementsAre(Pair("l1", Applied::written(message("l1").id)),
                                    Pair("l2", Applied::skipped())));
  EXPECT_EQ(message("l1").labels_history_id, 12u);
  EXPECT_THAT(hooks_->of<HookEvent::LabelsObserved>(), SizeIs(1));
  EXPECT_EQ(count("SELECT count(*) FROM message"), 1);
}

// A hook that refuses the second new message it sees.
class RefusingHooks final : public kernel::IngestHooks {
 public:
  std::expected<void, ApiError> on_message(store::WriteTx&,
                                           const kernel::IngestedMessage&) override {
    if (++seen_ == 2) return std::unexpected(ApiError(ErrorCode::kInternal, "refused"));
    return {};
  }

 private:
  int seen_ = 0;
};

TEST_F(EngineMessages, OneFailingMessageRollsBackTheWholeBatch) {
  auto builder =
      SyncEngine::builder(std::shared_ptr<SyncStore>(&store(), [](SyncStore*) {}), nullptr, clock_);
  builder.hooks({std::make_shared<RefusingHooks>()});
  auto engine = builder.build();
  const std::vector<FetchedMessage> batch = {
      fetched(letter("one", kMessagesNow), "f1", "tf", {"INBOX"}),
      fetched(letter("two", kMessagesNow + 1), "f2", "tf", {"INBOX"}),
  };
  EXPECT_FALSE(engine->apply_fetched(AccountId(1), batch, 0, MessageFormat::kRaw, "history"));
  EXPECT_EQ(count("SELECT count(*) FROM message"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM blob"), 0);  // the staged bytes went too
}

TEST_F(EngineMessages, DepthCutoffMakesOldBackgroundMessagesHydrations) {
  set_depth(1);
  auto engine = make_engine();
  const Ts old = kMessagesNow - 40LL * 86'400'000;
  const std::vector<FetchedMessage> batch = {
      without_raw(fetched(letter("old", old), "d1", "td1", {"INBOX"})),
      without_raw(fetched(letter("new", kMessagesNow), "d2", "td2", {"INBOX"})),
  };
  ASSERT_THAT(engine->apply_fetched(AccountId(1), batch, 0, MessageFormat::kMetadata, "backfill"),
              IsOk());
  const auto events = hooks_->of<HookEvent::Message>();
  ASSERT_THAT(events, SizeIs(2));
  EXPECT_EQ(events[0].payload.source, "hydrate:backfill:d1");
  EXPECT_EQ(events[1].payload.source, "backfill:d2");
}

TEST_F(EngineMessages, SentScanMonthsBoundTheCountedSentHistory) {
  engine::SyncSettings settings;
  settings.sent_scan_months = 1;
  auto builder =
      SyncEngine::builder(std::shared_ptr<SyncStore>(&store(), [](SyncStore*) {}), nullptr, clock_);
  builder.settings(std::make_shared<engine::FixedSyncSettings>(settings));
  auto engine = builder.build();
  set_generation(0);
  const auto sent = [](std::string id, std::string to, Ts at) {
    auto out = letter("sent " + id, at);
    out.from = {"owner1@example.com", std::nullopt};
    out.to = {{std::move(to), std::nullopt}};
    // The thread id is built before `id` moves: argument order is unspecified.
    std::string thread = "ts" + id;
    return without_raw(fetched(out, std::move(id), std::move(thread), {"SENT"}));
  };
  const std::vector<FetchedMessage> batch = {
      sent("old", "old@friends.example", kMessagesNow - 40LL * 86'400'000),
      sent("new", "new@friends.example", kMessagesNow - 86'400'000),
  };
  ASSERT_THAT(engine->apply_fetched(AccountId(1), batch, 0, MessageFormat::kMetadata, "drain"),
              IsOk());
  std::optional<SentCount> old_count;
  std::optional<SentCount> new_count;
  ASSERT_THAT(read([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY(auto old_p, tx.participant("old@friends.example", std::nullopt));
                ORVEL_TRY(auto new_p, tx.participant("new@friends.example", std::nullopt));
                ORVEL_TRY(old_count, tx.sent_recipient(AccountId(1), old_p));
                ORVEL_TRY(new_count, tx.sent_recipient(AccountId(1), new_p));
                return {};
              }),
              IsOk());
  EXPECT_FALSE(old_count.has_value() && old_count->count > 0);
  ASSERT_TRUE(new_count.has_value());
  EXPECT_EQ(new_count->count, 1);
}

// The plain processor, counting the bodies it makes on the store's writer thread and
// taking the image scope as the snippet, so that a row shows the scope its body was made in.
class WriterCountingBodies final : public BodyProcessor {
 public:
  ProcessedBody process(std::string_view raw) const override { return process_scoped(raw, "m"); }
  ProcessedBody process_scoped(std::string_view raw, std::string_view scope) const override {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    if (std::string_view(name) == base::system_thread_name("orvel-store-writer")) ++on_writer;
    ++made;
    auto body = plain_.process_scoped(raw, scope);
    body.snippet = "scope " + std::string(scope);
    return body;
  }
  std::pair<std::uint32_t, std::uint32_t> versions() const override { return plain_.versions(); }
  mutable std::atomic<int> on_writer{0};
  mutable std::atomic<int> made{0};  // on any thread

 private:
  PlainBodyProcessor plain_;
};

// A raw batch's bodies are made before its write, those of messages seen for the first time
// too, each in the scope of the id its row takes: the ids are counted in the order the write
// inserts rows, a new message once however often the batch holds it and a stub for an
// unknown message reported gone; none is made on the writer.
TEST_F(EngineMessages, ARawBatchsBodiesAreMadeBeforeItsWriteNewMessagesToo) {
  struct Case {
    std::string name;
    std::vector<std::string> stubs_first;  // stored by an earlier write
    std::vector<std::string> batch;        // remote ids; "gone:" reports one gone
  };
  const std::vector<Case> cases = {
      {"all new", {}, {"n1", "n2", "n3"}},
      {"stored and new mixed", {"m2"}, {"m1", "m2", "m3"}},
      {"an unknown message gone before new ones", {}, {"gone:u0", "u1", "u2"}},
      {"a new message twice", {}, {"d1", "d1", "d2"}},
  };
  auto bodies = std::make_shared<WriterCountingBodies>();
  auto engine = make_engine(bodies);
  int n = 0;
  for (const Case& c : cases) {
    if (!c.stubs_first.empty()) {
      ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                    for (const std::string& id : c.stubs_first) {
                      ORVEL_TRY_VOID(ingest::ensure_stub(tx, AccountId(1), id, "t" + id));
                    }
                    return {};
                  }),
                  IsOk())
          << c.name;
    }
    std::vector<FetchedMessage> batch;
    for (const std::string& id : c.batch) {
      if (id.starts_with("gone:")) {
        batch.push_back(FetchFailure{id.substr(5), PError{PError::NotFound{}}});
      } else {
        batch.push_back(
            fetched(letter("Letter " + id, kMessagesNow + ++n * 60'000), id, "t" + id, {"INBOX"}));
      }
    }
    bodies->on_writer = 0;
    ASSERT_THAT(engine->apply_fetched(AccountId(1), batch, 0, MessageFormat::kRaw, "bodies"),
                IsOk())
        << c.name;
    EXPECT_EQ(bodies->on_writer.load(), 0) << c.name;
    for (const std::string& id : c.batch) {
      if (id.starts_with("gone:")) continue;
      const MessageRow row = message(id);
      EXPECT_EQ(row.body_state, BodyState::kRaw) << c.name << " " << id;
      EXPECT_EQ(row.snippet, "scope " + std::to_string(row.id.value())) << c.name << " " << id;
    }
  }
}

// A batch prepared where its pieces came is written with those preparations, each piece's
// bodies made once; a preparation that does not fit the write (made for another form or
// choice of bodies, or covering only part of the batch) is set aside and the batch prepared
// again before its write; and a body prepared for an id another write took meanwhile is made
// again in the scope of the row the message really takes.
TEST_F(EngineMessages, ABatchPreparedWhereItCameIsWrittenWithItsPreparation) {
  enum class Ahead : std::uint8_t { kPieces, kOtherForm, kOtherChoice, kOnePiece, kIdTaken };
  struct Case {
    std::string name;
    Ahead ahead;
    int made_in_apply;   // bodies made by apply_fetched itself
    int made_on_writer;  // of those, inside its write
  };
  const std::vector<Case> cases = {
      {"two pieces, as the fetch threads make them", Ahead::kPieces, 0, 0},
      {"made for the headers form", Ahead::kOtherForm, 3, 0},
      {"made under a choice of bodies", Ahead::kOtherChoice, 3, 0},
      {"one piece of two", Ahead::kOnePiece, 3, 0},
      {"the new message's id taken meanwhile", Ahead::kIdTaken, 1, 1},
  };
  auto bodies = std::make_shared<WriterCountingBodies>();
  auto engine = make_engine(bodies);
  const ingest::BodyChoice all{
      .likely = [](const kernel::provider::RemoteMessage&) { return true; },
      .wants = [](const MessageRow&, std::span<const LabelId>,
                  std::span<const LabelRow>) { return true; },
      .body_source = "bodies"};
  int n = 0;
  for (const Case& c : cases) {
    const std::string tag = "a" + std::to_string(n);
    // Two stored stubs and a message seen for the first time.
    const std::vector<std::string> ids = {tag + "s1", tag + "s2", tag + "new"};
    ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                  for (const std::string& id : {ids[0], ids[1]}) {
                    ORVEL_TRY_VOID(ingest::ensure_stub(tx, AccountId(1), id, "t" + id));
                  }
                  return {};
                }),
                IsOk())
        << c.name;
    std::vector<FetchedMessage> batch;
    for (const std::string& id : ids) {
      batch.push_back(
          fetched(letter("Letter " + id, kMessagesNow + ++n * 60'000), id, "t" + id, {"INBOX"}));
    }
    const std::span<const FetchedMessage> items(batch);
    std::vector<std::shared_ptr<engine::PreparedFetch>> ahead;
    switch (c.ahead) {
      case Ahead::kPieces:
      case Ahead::kIdTaken:
        ahead = {engine->prepare_fetched(AccountId(1), items.first(2), MessageFormat::kRaw),
                 engine->prepare_fetched(AccountId(1), items.subspan(2), MessageFormat::kRaw)};
        break;
      case Ahead::kOtherForm:
        ahead = {engine->prepare_fetched(AccountId(1), items, MessageFormat::kMetadata)};
        break;
      case Ahead::kOtherChoice:
        ahead = {engine->prepare_fetched(AccountId(1), items, MessageFormat::kRaw, &all)};
        break;
      case Ahead::kOnePiece:
        ahead = {engine->prepare_fetched(AccountId(1), items.first(2), MessageFormat::kRaw)};
        break;
    }
    for (const auto& piece : ahead) ASSERT_NE(piece, nullptr) << c.name;
    if (c.ahead == Ahead::kIdTaken) {
      // Another write inserts a row first, taking the id the new message's body was made for.
      ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                    ORVEL_TRY_VOID(ingest::ensure_stub(tx, AccountId(1), tag + "other", "tother"));
                    return {};
                  }),
                  IsOk())
          << c.name;
    }
    bodies->made = 0;
    bodies->on_writer = 0;
    ASSERT_THAT(engine->apply_fetched(AccountId(1), batch, 0, MessageFormat::kRaw, "bodies",
                                      nullptr, ahead),
                IsOk())
        << c.name;
    EXPECT_EQ(bodies->made.load(), c.made_in_apply) << c.name;
    EXPECT_EQ(bodies->on_writer.load(), c.made_on_writer) << c.name;
    for (const std::string& id : ids) {
      const MessageRow row = message(id);
      EXPECT_EQ(row.body_state, BodyState::kRaw) << c.name << " " << id;
      EXPECT_EQ(row.snippet, "scope " + std::to_string(row.id.value())) << c.name << " " << id;
    }
  }
}

// A store whose full-text rows take index terms (the words of the text, each prefixed) and
// that counts the terms it computes on its writer.
struct TermsStore {
  explicit TermsStore(const std::filesystem::path& path) {
    store::DbOptions options(path, sync_test_key());
    options.index_terms = [this](std::string_view text) {
      if (store::db::on_writer_thread()) ++on_writer;
      std::string out;
      for (std::string_view word : {std::string_view("body"), std::string_view("letter")}) {
        if (text.find(word) != std::string_view::npos) out += "t" + std::string(word) + " ";
      }
      return out;
    };
    auto opened = store::Db::open(std::move(options));
    EXPECT_TRUE(opened.has_value());
    db.emplace(std::move(*opened));
    sync.emplace(*db);
  }
  std::int64_t hits(const std::string& query) {
    auto n = db->read([&](const store::Connection& c) {
      return c.query_int64("SELECT count(*) FROM message_fts WHERE message_fts MATCH '" + query +
                           "'");
    });
    return n && *n ? **n : -1;
  }
  std::atomic<int> on_writer{0};
  std::optional<store::Db> db;
  std::optional<SqlStore> sync;
};

// The index terms of a raw batch's full-text rows whose bodies carry no stems are computed
// before its write, for new messages and stored stubs alike, and are the terms the write
// would have computed: the rows match them. The tokens of each row's body and terms are made
// before the write too, and the write takes them.
TEST_F(EngineMessages, ARawBatchsIndexTermsAreMadeBeforeItsWrite) {
  ::orvel::testing::TempDir dir;
  TermsStore terms(dir.path() / "terms.db");
  ASSERT_TRUE(terms.db
                  ->write([](store::WriteTx& tx) {
                    return tx.conn().exec(
                        "INSERT INTO context_group(id, name) VALUES (1, 'group');"
                        "INSERT INTO account(id, channel_kind, provider, address, color_hue, "
                        "ord, status, granted_scopes, can_write, context_group_id, created_at) "
                        "VALUES (1, 'email', 'gmail', 'owner1@example.com', 200, 0, 'ok', '', "
                        "1, 1, 0)");
                  })
                  .has_value());
  ASSERT_THAT(
      terms.sync->write_dyn({},
                            [](SyncTx& tx) -> Result<void> {
                              ORVEL_TRY_VOID(ingest::ensure_stub(tx, AccountId(1), "s1", "ts1"));
                              return {};
                            }),
      IsOk());
  auto builder = SyncEngine::builder(std::shared_ptr<SyncStore>(&*terms.sync, [](SyncStore*) {}),
                                     nullptr, clock_);
  auto engine = builder.build();
  const std::vector<FetchedMessage> batch = {
      fetched(letter("Letter s1", kMessagesNow), "s1", "ts1", {"INBOX"}),
      fetched(letter("Letter n1", kMessagesNow + 60'000), "n1", "tn1", {"INBOX"})};
  const std::uint64_t tokens_before = store::fts::replayed_texts();
  ASSERT_THAT(engine->apply_fetched(AccountId(1), batch, 0, MessageFormat::kRaw, "bodies"), IsOk());
  EXPECT_EQ(store::fts::replayed_texts() - tokens_before, 4u);
  EXPECT_EQ(terms.on_writer.load(), 0);
  EXPECT_EQ(terms.hits("stems:tbody"), 2);
  EXPECT_EQ(terms.hits("stems:tletter"), 2);
}

TEST_F(EngineMessages, RerenderRunsOnlyForOtherProcessorVersions) {
  auto plain = make_engine(std::make_shared<PlainBodyProcessor>());
  ASSERT_THAT(plain->apply_fetched(AccountId(1),
                                   std::vector<FetchedMessage>{fetched(
                                       letter("render", kMessagesNow), "r1", "tr", {"INBOX"})},
                                   0, MessageFormat::kRaw, "bodies"),
              IsOk());
  const MessageId id = message("r1").id;
  EXPECT_THAT(plain->rerender_body(id), IsOkAndHolds(false));
  auto newer = make_engine(std::make_shared<NewerBodies>());
  EXPECT_THAT(newer->rerender_body(id), IsOkAndHolds(true));
  EXPECT_EQ(count("SELECT sanitizer_version FROM message_body WHERE message_id = " +
                  std::to_string(id.value())),
            14);
  EXPECT_THAT(newer->rerender_body(id), IsOkAndHolds(false));
  EXPECT_THAT(newer->rerender_body(MessageId(999)), IsOkAndHolds(false));
  // Another rendering of the message in flight: refused without touching the store.
  ASSERT_TRUE(plain->begin_rerender(id));
  EXPECT_THAT(plain->rerender_body(id), IsOkAndHolds(false));
  plain->end_rerender(id);
}

TEST_F(EngineMessages, MessageCheckedStaysWithinTheCallersAccounts) {
  seed_account(2);
  auto engine = make_engine();
  ASSERT_THAT(engine->apply_fetched(AccountId(1),
                                    std::vector<FetchedMessage>{without_raw(
                                        fetched(letter("s", kMessagesNow), "s1", "ts", {"INBOX"}))},
                                    0, MessageFormat::kMetadata, "drain"),
              IsOk());
  const MessageId id = message("s1").id;
  EXPECT_THAT(engine->message_checked(id, std::nullopt), IsOk());
  EXPECT_THAT(engine->message_checked(id, std::vector{AccountId(2), AccountId(1)}), IsOk());
  EXPECT_THAT(engine->message_checked(id, std::vector{AccountId(2)}),
              ErrorIs(SyncError::not_found()));
  EXPECT_THAT(engine->message_checked(MessageId(999), std::nullopt),
              ErrorIs(SyncError::not_found()));
  ASSERT_THAT(
      engine->apply_fetched(
          AccountId(1), std::vector<FetchedMessage>{FetchFailure{"s1", PError{PError::NotFound{}}}},
          0, MessageFormat::kMetadata, "drain"),
      IsOk());
  EXPECT_THAT(engine->message_checked(id, std::nullopt), ErrorIs(SyncError::not_found()));
}

TEST_F(EngineMessages, DepthQueryAndRepairClock) {
  auto engine = make_engine();
  EXPECT_THAT(engine->depth_query(AccountId(1)), IsOkAndHolds(std::nullopt));
  set_depth(2);
  EXPECT_THAT(engine->depth_query(AccountId(1)),
              IsOkAndHolds("after:" + std::to_string(kMessagesNow / 1000 - 2 * 2'592'000)));
  set_depth(1000);
  EXPECT_THAT(engine->depth_query(AccountId(1)), IsOkAndHolds("after:0"));

  EXPECT_THAT(engine->repair_due(AccountId(1)), IsOkAndHolds(false));  // no cursor
  set_generation(0);
  EXPECT_THAT(engine->repair_due(AccountId(1)), IsOkAndHolds(false));  // stamps now
  clock_->advance(604'800'000 - 1);
  EXPECT_THAT(engine->repair_due(AccountId(1)), IsOkAndHolds(false));
  clock_->advance(1);
  EXPECT_THAT(engine->repair_due(AccountId(1)), IsOkAndHolds(true));
}

TEST_F(EngineMessages, ReaderPrefetchQueuesOnlyReachableMessagesWithoutBodies) {
  seed_account(2);
  auto engine = make_engine();
  const std::vector<FetchedMessage> batch = {
      fetched(letter("has body", kMessagesNow), "p1", "tp", {"INBOX"}),
      without_raw(fetched(letter("headers", kMessagesNow), "p2", "tp", {"INBOX"})),
      without_raw(fetched(letter("gone", kMessagesNow), "p3", "tp", {"INBOX"})),
      FetchFailure{"p3", PError{PError::NotFound{}}},
  };
  ASSERT_THAT(engine->apply_fetched(AccountId(1), batch, 0, MessageFormat::kRaw, "bodies"), IsOk());
  MessageId stub_id;
  MessageId other_account;
  ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY(auto stub, ingest::ensure_stub(tx, AccountId(1), "p4", "tp"));
                ORVEL_TRY(auto other, ingest::ensure_stub(tx, AccountId(2), "q1", "tq"));
                stub_id = stub.row.id;
                other_account = other.row.id;
                return {};
              }),
              IsOk());
  // Each prefetch runs until it is cancelled.
  asio::thread_pool pool(1);
  kernel::CancelToken never;
  std::vector<std::vector<engine::PrefetchItem>> started;
  std::vector<kernel::TaskHandle> tasks;
  const engine::PrefetchStart start = [&](std::vector<engine::PrefetchItem> items) {
    started.push_back(std::move(items));
    tasks.push_back(kernel::spawn_task(
        pool.get_executor(), "prefetch",
        [](kernel::CancelToken t) -> asio::awaitable<void> { co_await t.wait(); }(never)));
    return tasks.back();
  };
  const std::vector<MessageId> ids = {message("p1").id, message("p2").id, message("p3").id,
                                      stub_id,          other_account,    MessageId(999)};
  EXPECT_EQ(engine->prefetch_reader_bodies("reader", ids, std::vector{AccountId(1)}, start), 2u);
  ASSERT_THAT(started, SizeIs(1));
  EXPECT_THAT(started[0], ElementsAre(engine::PrefetchItem{AccountId(1), "p2"},
                                      engine::PrefetchItem{AccountId(1), "p4"}));
  EXPECT_EQ(engine->prefetch_reader_bodies("other reader", ids, std::nullopt, start), 3u);
  ASSERT_THAT(tasks, SizeIs(2));
  EXPECT_FALSE(tasks[0].wait_for(std::chrono::milliseconds(20)));

  // The next request of the same reader stops its running prefetch, even with nothing to do.
  EXPECT_EQ(
      engine->prefetch_reader_bodies("reader", std::vector{message("p1").id}, std::nullopt, start),
      0u);
  EXPECT_TRUE(tasks[0].wait_for(std::chrono::seconds(5)));
  EXPECT_FALSE(tasks[1].finished());
  EXPECT_THAT(started, SizeIs(2));

  // Only the first 200 ids are looked at.
  std::vector<MessageId> many(engine::kPrefetchLimit, message("p1").id);
  many.push_back(stub_id);
  EXPECT_EQ(engine->prefetch_reader_bodies("reader", many, std::nullopt, start), 0u);
  tasks[1].abort();
  EXPECT_TRUE(tasks[1].wait_for(std::chrono::seconds(5)));
  pool.join();
}

// Two requests of one window that overlap (the second recorded while the first starts its
// task) still leave one prefetch running: the one the registry holds.
TEST_F(EngineMessages, OverlappingReaderPrefetchesLeaveOneTaskRunning) {
  auto engine = make_engine();
  MessageId stub_id;
  ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY(auto stub, ingest::ensure_stub(tx, AccountId(1), "p9", "tp"));
                stub_id = stub.row.id;
                return {};
              }),
              IsOk());
  asio::thread_pool pool(1);
  kernel::CancelToken never;
  std::vector<kernel::TaskHandle> tasks;
  auto spawn = [&] {
    tasks.push_back(kernel::spawn_task(
        pool.get_executor(), "prefetch",
        [](kernel::CancelToken t) -> asio::awaitable<void> { co_await t.wait(); }(never)));
    return tasks.back();
  };
  const std::vector<MessageId> ids = {stub_id};
  const engine::PrefetchStart inner = [&](std::vector<engine::PrefetchItem>) { return spawn(); };
  const engine::PrefetchStart outer = [&](std::vector<engine::PrefetchItem>) {
    EXPECT_EQ(engine->prefetch_reader_bodies("reader", ids, std::nullopt, inner), 1u);
    return spawn();
  };
  EXPECT_EQ(engine->prefetch_reader_bodies("reader", ids, std::nullopt, outer), 1u);
  ASSERT_THAT(tasks, SizeIs(2));
  // The task the registry dropped is stopped; the one it holds ends with the next request.
  EXPECT_TRUE(tasks[0].wait_for(std::chrono::seconds(5)));
  EXPECT_FALSE(tasks[1].finished());
  EXPECT_EQ(engine->prefetch_reader_bodies("reader", std::vector<MessageId>{}, std::nullopt, inner),
            0u);
  EXPECT_TRUE(tasks[1].wait_for(std::chrono::seconds(5)));
  for (const auto& task : tasks) task.abort();
  pool.join();
}

}  // namespace
}  // namespace orvel::sync::testing
