#include "phases/history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "orvel/testing/log_capture.h"
#include "orvel/testing/sync_fixture.h"

namespace orvel::sync::testing {
namespace {

using ::orvel::testing::FakeMailbox;
using ::orvel::testing::Fault;
using ::orvel::testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::string_view kHistoryKey = "GET /gmail/v1/users/me/history";

class HistoryTest : public FetchTest {
 protected:
  // A steady cursor at the mailbox's current history position.
  void start_at_current() {
    CursorRow row = fresh_cursor();
    row.phase = SyncPhase::kSteady;
    row.history_id = std::to_string(google_.read_mailbox<std::uint64_t>(
        [](const FakeMailbox& b) { return b.current_history_id(); }));
    put_cursor(row);
  }
  Result<bool> delta() { return run(phases::delta(*this, kAccount)); }
  std::vector<std::string> sources() const {
    std::vector<std::string> out;
    out.reserve(applied_.size());
    for (const auto& batch : applied_) {
      out.push_back(batch.source + "=" + (batch.ids.empty() ? "" : batch.ids.front()));
    }
    return out;
  }
  // The next history request answers this page instead of the mailbox's.
  void script_page(const nlohmann::json& page) {
    google_.fail(std::string(kHistoryKey), {.status = 200, .body = page.dump()});
  }
  static nlohmann::json added(const std::string& record, const std::string& id) {
    nlohmann::json ref = {{"id", id}, {"threadId", "t-" + id}, {"labelIds", {"INBOX"}}};
    return {{"id", record}, {"messagesAdded", {{{"message", ref}}}}};
  }
  std::vector<std::string> page_tokens_sent() const {
    std::vector<std::string> out;
    for (const auto& r : google_.requests_of(std::string(kHistoryKey))) {
      const auto token = r.query.find("pageToken");
      out.push_back(token == r.query.end() ? "-" : token->second);
    }
    return out;
  }
};

TEST_F(HistoryTest, WithoutHistoryPositionNothingIsAsked) {
  put_cursor(fresh_cursor());
  EXPECT_THAT(delta(), IsOkAndHolds(true));
  EXPECT_EQ(google_.count(std::string(kHistoryKey)), 0);
}

TEST_F(HistoryTest, WithoutCursorTheAccountIsNotFound) {
  EXPECT_THAT(delta(), ErrorIs(SyncError::not_found()));
}

TEST_F(HistoryTest, ChangesAreWrittenInOrderAndAddedMessagesFetched) {
  add_remote("m0");
  add_remote("gone");
  start_at_current();
  ASSERT_THAT(delta(), IsOkAndHolds(true));  // nothing new yet
  std::uint64_t first = 0;
  google_.mailbox([&](FakeMailbox& box) { first = box.next_history_id; });
  add_remote("m2");
  add_remote("m1");
  google_.mailbox([](FakeMailbox& box) {
    box.change_labels("m1", {"STARRED"}, {});
    box.change_labels("m1", {}, {"STARRED"});
    box.change_labels("m1", {"IMPORTANT"}, {});
    box.delete_message("m2");
  });
  add_remote("m3");
  // A message the store already holds: its labels change and then it goes.
  put_message("m0", BodyState::kMetadata);
  google_.mailbox([](FakeMailbox& box) {
    box.change_labels("m0", {"STARRED"}, {"INBOX"});
    box.delete_message("gone");
  });
  put_message("gone", BodyState::kMetadata);

  ASSERT_THAT(delta(), IsOkAndHolds(true));

  // Pending by message id, each applied alone under the record that added it; the message
  // deleted within the page is not fetched.
  EXPECT_THAT(sources(), ElementsAre("h:" + std::to_string(first + 1) + "=m1",
                                     "h:" + std::to_string(first + 6) + "=m3"));
  EXPECT_EQ(applied_[0].format, phases::MessageFormat::kMetadata);
  EXPECT_EQ(message("m1")->body_state, BodyState::kMetadata);
  EXPECT_THAT(labels_of("m1"), ElementsAre("INBOX", "IMPORTANT"));
  EXPECT_THAT(labels_of("m0"), ElementsAre("STARRED"));
  EXPECT_TRUE(message("m2")->deleted_at.has_value());
  EXPECT_TRUE(message("gone")->deleted_at.has_value());
  const auto row = cursor();
  EXPECT_EQ(row->history_id, std::to_string(first + 8));
  EXPECT_EQ(row->last_applied_record_id, first + 8);
  EXPECT_FALSE(row->history_page_token.has_value());
}

TEST_F(HistoryTest, AddedMessagesAreFetchedInBatchesOfTheSettingsSize) {
  start_at_current();
  for (const char* id : {"a1", "a2", "a3", "a4", "a5"}) add_remote(id);
  batch_ = 2;

  ASSERT_THAT(delta(), IsOkAndHolds(true));

  EXPECT_EQ(applied_.size(), 5u);
  // Two batches of two (batch requests) and one single fetch.
  EXPECT_EQ(google_.count("POST /batch/gmail/v1"), 2);
  EXPECT_EQ(google_.count("GET /gmail/v1/users/me/messages/a5"), 1);
}

// A batch size below one fetches one message at a time.
TEST_F(HistoryTest, BatchSizeBelowOneCountsAsOne) {
  start_at_current();
  for (const char* id : {"a1", "a2"}) add_remote(id);
  batch_ = 0;
  ASSERT_THAT(delta(), IsOkAndHolds(true));
  EXPECT_EQ(applied_.size(), 2u);
  EXPECT_EQ(google_.count("POST /batch/gmail/v1"), 0);
  EXPECT_EQ(google_.count("GET /gmail/v1/users/me/messages/a1"), 1);
  EXPECT_EQ(google_.count("GET /gmail/v1/users/me/messages/a2"), 1);
}

TEST_F(HistoryTest, EachPageIsCommittedBeforeTheNextIsAsked) {
  start_at_current();
  script_page({{"history", {added("11", "p1")}}, {"historyId", "11"}, {"nextPageToken", "tok2"}});
  google_.fail(std::string(kHistoryKey), {.status = 503}, static_cast<int>(client_->max_attempts));
  add_remote("p1");

  EXPECT_THAT(delta(), ErrorIs(SyncError::provider(PError::transient("server error"))));
  auto row = cursor();
  EXPECT_EQ(row->history_page_token, "tok2");
  EXPECT_EQ(row->last_applied_record_id, 11u);
  EXPECT_THAT(sources(), ElementsAre("h:11=p1"));

  // The next run goes on from the stored page.
  script_page({{"history", {added("12", "p1")}}, {"historyId", "12"}});
  ASSERT_THAT(delta(), IsOkAndHolds(true));
  EXPECT_THAT(page_tokens_sent(), ElementsAre("-", "tok2", "tok2", "tok2", "tok2", "tok2"));
  EXPECT_EQ(cursor()->history_id, "12");
  EXPECT_FALSE(cursor()->history_page_token.has_value());
}

TEST_F(HistoryTest, RepeatedPageTokenStops) {
  struct Case {
    const char* name;
    std::vector<std::string> next_tokens;  // the answers, in order
    std::size_t requests;
  };
  const std::vector<Case> cases{
      {"the token just sent", {"t1", "t1"}, 2},
      {"a token sent earlier", {"t1", "t2", "t1"}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    start_at_current();
    const int before = google_.count(std::string(kHistoryKey));
    for (const auto& token : c.next_tokens) {
      script_page({{"historyId", "1"}, {"nextPageToken", token}});
    }
    EXPECT_THAT(delta(), ErrorIs(SyncError::internal(phases::kHistoryTokenStuck)));
    EXPECT_EQ(static_cast<std::size_t>(google_.count(std::string(kHistoryKey)) - before),
              c.requests);
    const auto warn = logs.find("history page token did not advance");
    ASSERT_TRUE(warn.has_value());
    EXPECT_EQ(warn->target, "orvel_sync::history");
  }
}

// Expired on the first page of the run, or on a later one after earlier pages were written.
TEST_F(HistoryTest, ExpiredHistorySwitchesToReconcile) {
  struct Case {
    const char* name;
    bool page_before;  // a page that points on is answered first
    const char* pages;
  };
  for (const Case c : {Case{"first page", false, "1"}, Case{"second page", true, "2"}}) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    const std::size_t applied_before = applied_.size();
    add_remote(std::string("m1") + c.pages);
    start_at_current();
    auto row = *cursor();
    row.history_page_token = "tok";
    put_cursor(row);
    if (c.page_before) {
      script_page({{"history", {added("71", "early")}},
                   {"historyId", "71"},
                   {"nextPageToken", "tok-next"}});
      add_remote("early");
    }
    google_.mailbox([](FakeMailbox& box) { box.expire_history(); });
    add_remote(std::string("m2") + c.pages);

    EXPECT_THAT(delta(), IsOkAndHolds(false));

    row = *cursor();
    EXPECT_EQ(row.phase, SyncPhase::kReconcile);
    EXPECT_TRUE(row.reconcile.expired);
    EXPECT_FALSE(row.history_page_token.has_value());
    // Only what the pages before the expiry reported was fetched.
    EXPECT_EQ(applied_.size() - applied_before, c.page_before ? 1u : 0u);
    const auto info = logs.find("history expired; reconcile");
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->target, "orvel_diag::sync");
    EXPECT_EQ(info->field("pages"), c.pages);
    EXPECT_EQ(info->field("account"), std::to_string(kAccount.value()));
  }
}

// Not found is settled by the apply; a transient item failure ends the step after the
// whole batch was applied, with the page already written.
TEST_F(HistoryTest, ItemFailuresAreAppliedThenTheTransientOneEndsTheStep) {
  start_at_current();
  add_remote("gone");
  add_remote("flaky");
  add_remote("fine");
  google_.mailbox([](FakeMailbox& box) { box.messages.erase("gone"); });
  google_.fail_part("flaky", {.status = 500}, static_cast<int>(client_->max_attempts));

  auto result = delta();

  ASSERT_FALSE(result.has_value());
  const auto* provider = std::get_if<SyncError::Provider>(&result.error().value);
  ASSERT_NE(provider, nullptr);
  EXPECT_TRUE(provider->error.is<PError::Transient>());
  EXPECT_EQ(applied_.size(), 3u);
  EXPECT_FALSE(cursor()->history_page_token.has_value());
  EXPECT_EQ(message("flaky")->body_state, BodyState::kStub);
}

// Which failure of one fetched item ends the step after its batch was applied, and which the
// apply settles so that the step goes on.
TEST_F(HistoryTest, ItemFailuresThatEndTheStepAndThoseThatDoNot) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<PError> ends;  // the step's error, none when it goes on
    std::vector<std::pair<std::string, std::string>> headers = {};
  };
  const Case cases[] = {
      {"not found", 404, "", std::nullopt},
      {"permanent", 400, "", std::nullopt},
      {"insufficient scope", 403,
       R"({"error":{"code":403,"errors":[{"reason":"insufficientPermissions"}]}})",
       PError::insufficient_scope()},
      // A wait longer than the client waits out: the item keeps it.
      {"rate limited", 429, "", PError::rate_limited(600'000), {{"Retry-After", "600"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_at_current();
    const std::string bad = "bad" + std::to_string(n);
    const std::string good = "good" + std::to_string(n++);
    add_remote(bad);
    add_remote(good);
    google_.fail_part(bad, {.status = c.status, .body = c.body, .headers = c.headers},
                      static_cast<int>(client_->max_attempts));
    const std::size_t before = applied_.size();
    auto result = delta();
    EXPECT_EQ(applied_.size() - before, 2u);
    EXPECT_EQ(result.has_value(), !c.ends.has_value());
    if (c.ends) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), SyncError::provider(*c.ends)) << to_text(result.error());
    }
    EXPECT_EQ(message(good)->body_state, BodyState::kMetadata);
  }
}

TEST_F(HistoryTest, ProviderFailuresOfTheHistoryRead) {
  struct Case {
    int status;
    int requests;  // 401: refreshed once; 429: its wait is beyond what the client waits out
    bool reauth;   // else rate limited
  };
  for (const Case c : {Case{401, 2, true}, Case{429, 1, false}}) {
    SCOPED_TRACE(c.status);
    start_at_current();
    const auto before = cursor();
    google_.fail(std::string(kHistoryKey), {.status = c.status}, c.requests);
    auto result = delta();
    ASSERT_FALSE(result.has_value());
    const auto* provider = std::get_if<SyncError::Provider>(&result.error().value);
    ASSERT_NE(provider, nullptr) << to_text(result.error());
    EXPECT_EQ(provider->error.is<PError::ReauthRequired>(), c.reauth) << to_text(result.error());
    EXPECT_EQ(provider->error.is<PError::RateLimited>(), !c.reauth) << to_text(result.error());
    EXPECT_EQ(cursor(), before);
  }
}

TEST_F(HistoryTest, UnauthorisedHistoryReadRefreshesOnce) {
  start_at_current();
  add_remote("m1");
  google_.fail(std::string(kHistoryKey), {.status = 401}, 1);
  ASSERT_THAT(delta(), IsOkAndHolds(true));
  EXPECT_EQ(tokens_->refreshes, 1);
  EXPECT_EQ(applied_.size(), 1u);
}

// The cursor in memory: ten thousand page writes on a database file would be slow.
// Every page points on to a new one: the run stops after the last page it may read, and
// the cursor keeps the token of the page it would have read next.
TEST_F(HistoryTest, PageCapEndsTheRun) {
  start_at_current();
  constexpr int kPages = 5;
  for (int i = 1; i <= kPages + 1; ++i) {
    script_page({{"historyId", "1"}, {"nextPageToken", "t" + std::to_string(i)}});
  }
  EXPECT_THAT(run(phases::delta(*this, kAccount, kPages)),
              ErrorIs(SyncError::internal(phases::kHistoryUnterminated)));
  EXPECT_EQ(google_.count(std::string(kHistoryKey)), kPages);
  EXPECT_EQ(cursor()->history_page_token, "t" + std::to_string(kPages));
}

}  // namespace
}  // namespace orvel::sync::testing
