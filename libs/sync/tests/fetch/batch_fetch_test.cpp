#include "orvel/sync/batch_fetch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "orvel/testing/log_capture.h"
#include "orvel/testing/sync_fixture.h"

namespace orvel::sync::testing {
namespace {

using ::orvel::testing::Fault;
using ::orvel::testing::LogCapture;
using ::orvel::testing::PartFault;
using phases::MessageFormat;
using phases::Priority;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::string_view kBatchKey = "POST /batch/gmail/v1";
constexpr std::string_view kGetKey = "GET /gmail/v1/users/me/messages/";

class BatchFetchTest : public FetchTest {
 protected:
  BatchFetchTest() {
    for (const char* id : {"m1", "m2", "m3"}) add_remote(id);
  }

  // Every try of the whole batch fails with `status`.
  void fail_batch(int status) {
    google_.fail(std::string(kBatchKey), {.status = status},
                 static_cast<int>(client_->max_attempts));
  }
  // Every try of the single fetch of `id` fails with `status`.
  void fail_single(const std::string& id, int status) {
    google_.fail(std::string(kGetKey) + id, {.status = status},
                 static_cast<int>(client_->max_attempts));
  }
  Result<phases::Fetched> isolating(std::vector<std::string> ids,
                                    MessageFormat format = MessageFormat::kMetadata) {
    return run(
        phases::fetch_isolating(*this, kAccount, std::move(ids), Priority::kBackground, format));
  }

  // Single fetches, told from the parts of batches by their own authorisation.
  int singles() const {
    int n = 0;
    for (const auto& r : google_.requests_of(std::string(kGetKey)))
      n += r.headers.count("authorization") ? 1 : 0;
    return n;
  }

  // Runs before each provider lookup.
  std::function<void(int)> on_mail_;
  int mail_calls_ = 0;
  Result<std::shared_ptr<phases::MailProvider>> mail(AccountId account) override {
    if (on_mail_) on_mail_(++mail_calls_);
    return FetchTest::mail(account);
  }
};

TEST_F(BatchFetchTest, OneBatchCarriesTheGenerationFormatAndLane) {
  CursorRow row = fresh_cursor();
  row.reconcile_generation = 4;
  put_cursor(row);

  auto batch = run(phases::fetch_messages(*this, kAccount, {"m3", "m1"}, Priority::kDelta,
                                          MessageFormat::kMinimal));

  ASSERT_TRUE(batch.has_value()) << to_text(batch.error());
  EXPECT_THAT(ids_of(*batch), ElementsAre("m3", "m1"));
  EXPECT_EQ(batch->generation, 4);
  EXPECT_EQ(batch->format, MessageFormat::kMinimal);
  EXPECT_THAT(batch->failed, IsEmpty());
  EXPECT_THAT(gate_->lanes, ElementsAre(Priority::kDelta));
}

TEST_F(BatchFetchTest, WithoutCursorTheGenerationIsZero) {
  auto batch = run(phases::fetch_messages(*this, kAccount, {"m1"}, Priority::kBackground,
                                          MessageFormat::kMetadata));
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(batch->generation, 0);
}

TEST_F(BatchFetchTest, TransientBatchFailureIsNarrowedToTheFailingMessage) {
  LogCapture logs;
  fail_batch(503);
  fail_single("m2", 500);

  auto batch = isolating({"m1", "m2", "m3"});

  ASSERT_TRUE(batch.has_value()) << to_text(batch.error());
  EXPECT_THAT(ids_of(*batch), ElementsAre("m1", "!m2", "m3"));
  EXPECT_THAT(batch->failed, ElementsAre("m2"));
  const auto warn = logs.find("batch failed; isolated the failing messages");
  ASSERT_TRUE(warn.has_value());
  EXPECT_EQ(warn->field("failed"), "1");
  EXPECT_EQ(warn->field("of"), "3");
  EXPECT_EQ(warn->field("account"), "1");
}

TEST_F(BatchFetchTest, EverySingleFetchFailingFailsTheBatch) {
  LogCapture logs;
  fail_batch(503);
  for (const char* id : {"m1", "m2", "m3"}) fail_single(id, 503);

  EXPECT_THAT(
      isolating({"m1", "m2", "m3"}),
      ErrorIs(SyncError::provider(PError::transient(std::string(phases::kEverySingleFailed)))));
  EXPECT_FALSE(logs.find("isolated the failing messages").has_value());
}

// The test is whether every id asked for is among the failed ones, not how many failed: an
// id asked for twice that fails the first time and comes back the second is still failed.
TEST_F(BatchFetchTest, AnIdAskedForTwiceCountsOnceTowardsEveryFetchFailing) {
  fail_batch(503);
  fail_single("m1", 503);  // only the first single fetch of m1
  fail_single("m2", 503);

  EXPECT_THAT(
      isolating({"m1", "m2", "m1"}),
      ErrorIs(SyncError::provider(PError::transient(std::string(phases::kEverySingleFailed)))));
}

// Failures that are not transient end the fetch as they are, without single fetches.
TEST_F(BatchFetchTest, OtherBatchFailuresAreNotIsolated) {
  struct Case {
    int status;
    std::function<bool(const PError&)> kind;
  };
  const std::vector<Case> cases{
      {400, [](const PError& e) { return e.is<PError::Permanent>(); }},
      {429, [](const PError& e) { return e.is<PError::RateLimited>(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const int before = singles();
    google_.fail(std::string(kBatchKey), {.status = c.status}, 1);  // neither is tried again
    auto batch = isolating({"m1", "m2"});
    ASSERT_FALSE(batch.has_value());
    const auto* provider = std::get_if<SyncError::Provider>(&batch.error().value);
    ASSERT_NE(provider, nullptr) << to_text(batch.error());
    EXPECT_TRUE(c.kind(provider->error)) << to_text(batch.error());
    EXPECT_EQ(singles(), before);
  }
}

TEST_F(BatchFetchTest, SingleFetchReadingAnotherGenerationStopsIsolation) {
  put_cursor(fresh_cursor());
  fail_batch(503);
  // The generation rises after the first single fetch read it.
  on_mail_ = [&](int call) {
    if (call != 2) return;
    auto row = *cursor();
    ++row.reconcile_generation;
    put_cursor(row);
  };

  EXPECT_THAT(
      isolating({"m1", "m2", "m3"}),
      ErrorIs(SyncError::provider(PError::transient(std::string(phases::kGenerationChanged)))));
  EXPECT_EQ(singles(), 2);
}

// A single fetch refused for the whole account is an item error, not an isolated message:
// the caller raises it, and nothing is given up on.
TEST_F(BatchFetchTest, AccountWideSingleFailureIsLeftToTheCaller) {
  fail_batch(503);
  google_.fail(std::string(kGetKey) + "m1", {.status = 401}, 2);  // refreshed once, refused again

  auto batch = isolating({"m1", "m2", "m3"});

  ASSERT_TRUE(batch.has_value()) << to_text(batch.error());
  EXPECT_THAT(ids_of(*batch), ElementsAre("!m1", "m2", "m3"));
  EXPECT_THAT(batch->failed, IsEmpty());
  EXPECT_THAT(phases::raise_unless_struck(batch->items, true),
              ErrorIs(SyncError::provider(PError::reauth_required())));
}

TEST_F(BatchFetchTest, UnauthorisedBatchRefreshesTheTokenOnce) {
  google_.fail(std::string(kBatchKey), {.status = 401}, 1);

  auto batch = isolating({"m1", "m2"});

  ASSERT_TRUE(batch.has_value()) << to_text(batch.error());
  EXPECT_THAT(ids_of(*batch), ElementsAre("m1", "m2"));
  EXPECT_EQ(tokens_->refreshes, 1);
  const auto tries = google_.requests_of(std::string(kBatchKey));
  ASSERT_EQ(tries.size(), 2u);
  EXPECT_EQ(tries[1].headers.at("authorization"), "Bearer token-1");
}

// Rate limits and server errors below the client's retry limit are waited out.
TEST_F(BatchFetchTest, RateLimitAndServerErrorsAreRetriedAfterBackOff) {
  google_.fail(std::string(kBatchKey), {.status = 429, .headers = {{"Retry-After", "0"}}}, 1);
  google_.fail(std::string(kBatchKey), {.status = 502}, 1);

  auto batch = isolating({"m1", "m2", "m3"});

  ASSERT_TRUE(batch.has_value()) << to_text(batch.error());
  EXPECT_THAT(batch->failed, IsEmpty());
  EXPECT_EQ(google_.count(std::string(kBatchKey)), 3);
  EXPECT_EQ(singles(), 0);
}

// A part that keeps failing inside a batch that succeeded is an item failure, not isolation.
TEST_F(BatchFetchTest, FailingBatchPartStaysAnItemFailure) {
  google_.fail_part("m2", {.status = 500}, static_cast<int>(client_->max_attempts));

  auto batch = isolating({"m1", "m2", "m3"});

  ASSERT_TRUE(batch.has_value()) << to_text(batch.error());
  EXPECT_THAT(ids_of(*batch), ElementsAre("m1", "!m2", "m3"));
  EXPECT_THAT(batch->failed, IsEmpty());
}

class BodiesFetchTest : public BatchFetchTest {
 protected:
  BodiesFetchTest() {
    put_cursor(fresh_cursor());
    for (const char* id : {"m1", "m2", "m3"}) put_message(id, BodyState::kMetadata);
  }
  Result<void> bodies(std::vector<std::string> ids) {
    return run(phases::fetch_bodies(*this, kAccount, std::move(ids)));
  }
  BodyState state(const std::string& id) { return message(id)->body_state; }

  // Messages the apply leaves without their body.
  std::vector<std::string> not_stored_;
  Result<void> apply_fetched(AccountId account, const phases::Fetched& batch,
                             std::string_view source) override {
    phases::Fetched kept = batch;
    std::erase_if(kept.items, [&](const phases::FetchedMessage& item) {
      const auto* m = std::get_if<kernel::provider::RemoteMessage>(&item);
      return m && std::find(not_stored_.begin(), not_stored_.end(), m->id) != not_stored_.end();
    });
    auto applied = FetchTest::apply_fetched(account, kept, source);
    if (ends_after_apply_) cut_.skip_body = true;
    return applied;
  }

  // With `ends_after_apply_`, the step's own reads and writes after its apply reach no store:
  // its run ends there.
  engine::StoreAccess& access() override { return cut_access_; }
  bool ends_after_apply_ = false;
  MisbehavingStore cut_{store()};
  engine::StoreAccess cut_access_{std::shared_ptr<SyncStore>(std::shared_ptr<void>(), &cut_),
                                  std::make_shared<HookHost>(), std::nullopt};
};

TEST_F(BodiesFetchTest, BodiesAreFetchedRawAndApplied) {
  ASSERT_THAT(bodies({"m1", "m2"}), IsOk());
  ASSERT_EQ(applied_.size(), 1u);
  EXPECT_EQ(applied_[0].source, "bodies");
  EXPECT_EQ(applied_[0].format, MessageFormat::kRaw);
  EXPECT_EQ(state("m1"), BodyState::kRaw);
  EXPECT_EQ(state("m2"), BodyState::kRaw);
  EXPECT_EQ(state("m3"), BodyState::kMetadata);
  EXPECT_THAT(gate_->lanes, ::testing::Each(Priority::kBackground));
}

TEST_F(BodiesFetchTest, MessageThatCameBackWithoutBodyIsMarkedFailed) {
  not_stored_ = {"m2"};
  ASSERT_THAT(bodies({"m1", "m2"}), IsOk());
  EXPECT_EQ(state("m1"), BodyState::kRaw);
  EXPECT_EQ(state("m2"), BodyState::kFailed);
}

// A run that ends after the bodies were stored and before it gave up on the message that came
// without one: that message is still to fetch, so the next run's selection, which goes by
// the stored state alone, takes it again and gives up on it then.
TEST_F(BodiesFetchTest, AGiveUpCutShortIsMadeByTheNextRun) {
  not_stored_ = {"m2"};
  ends_after_apply_ = true;
  EXPECT_FALSE(bodies({"m1", "m2"}).has_value());
  ends_after_apply_ = false;
  cut_.skip_body = false;
  EXPECT_EQ(state("m1"), BodyState::kRaw);
  EXPECT_EQ(state("m2"), BodyState::kMetadata);

  auto selected = access().read(
      [&](SyncTx& tx) { return tx.messages_in_state(kAccount, BodyState::kMetadata, {}, 10); });
  ASSERT_THAT(selected, IsOk());
  std::vector<std::string> ids;
  for (const MessageRow& row : *selected) ids.push_back(row.remote_id);
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre("m2", "m3"));
  ASSERT_THAT(bodies(ids), IsOk());
  EXPECT_EQ(state("m2"), BodyState::kFailed);
  EXPECT_EQ(state("m3"), BodyState::kRaw);
}

TEST_F(BodiesFetchTest, IsolatedMessageIsStruckAndMarkedFailed) {
  fail_batch(503);
  fail_single("m2", 503);
  ASSERT_THAT(bodies({"m1", "m2", "m3"}), IsOk());
  EXPECT_EQ(state("m1"), BodyState::kRaw);
  EXPECT_EQ(state("m2"), BodyState::kFailed);
  EXPECT_EQ(state("m3"), BodyState::kRaw);
}

// Only messages still waiting for their body leave the bodies work: a struck stub keeps its
// metadata fetch to come, and a message the provider no longer has is neither fetched nor
// struck.
TEST_F(BodiesFetchTest, OnlyMessagesStillWaitingForABodyAreGivenUpOn) {
  add_remote("m4");
  put_message("m4", BodyState::kStub);
  put_message("gone", BodyState::kMetadata);
  fail_batch(503);
  fail_single("m2", 503);
  fail_single("m4", 503);

  ASSERT_THAT(bodies({"m1", "m2", "m4", "gone"}), IsOk());

  EXPECT_EQ(state("m1"), BodyState::kRaw);
  EXPECT_EQ(state("m2"), BodyState::kFailed);
  EXPECT_EQ(state("m4"), BodyState::kStub);
  EXPECT_EQ(state("gone"), BodyState::kMetadata);
}

// A part failing in a batch counts one strike: the message is tried again, and only the
// second failure gives up on it.
TEST_F(BodiesFetchTest, TransientItemFailureNeedsASecondStrike) {
  google_.fail_part("m2", {.status = 500}, static_cast<int>(client_->max_attempts));
  ASSERT_THAT(bodies({"m1", "m2"}), IsOk());
  EXPECT_EQ(state("m2"), BodyState::kMetadata);

  google_.fail_part("m2", {.status = 500}, static_cast<int>(client_->max_attempts));
  ASSERT_THAT(bodies({"m2", "m3"}), IsOk());
  EXPECT_EQ(state("m2"), BodyState::kFailed);
}

TEST_F(BodiesFetchTest, AccountWideItemErrorEndsTheFetch) {
  google_.fail_part("m2", {.status = 429}, static_cast<int>(client_->max_attempts));
  auto result = bodies({"m1", "m2"});
  ASSERT_FALSE(result.has_value());
  const auto* provider = std::get_if<SyncError::Provider>(&result.error().value);
  ASSERT_NE(provider, nullptr);
  EXPECT_TRUE(provider->error.is<PError::RateLimited>());
  EXPECT_EQ(state("m2"), BodyState::kMetadata);
}

TEST_F(BodiesFetchTest, ChangedGenerationMarksNothing) {
  not_stored_ = {"m1", "m2"};
  on_mail_ = [&](int) {
    auto row = *cursor();
    ++row.reconcile_generation;
    put_cursor(row);
  };
  ASSERT_THAT(bodies({"m1", "m2"}), IsOk());
  EXPECT_EQ(state("m1"), BodyState::kMetadata);
  EXPECT_EQ(state("m2"), BodyState::kMetadata);
}

}  // namespace
}  // namespace orvel::sync::testing
