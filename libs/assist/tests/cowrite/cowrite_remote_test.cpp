// Co-writing lookups that reach the provider: a search that finds nothing local asks Gmail
// (the fake Google server) and stores its hits through the real ingest service, and reading
// a thread whose messages are only previews fetches their bodies first; a reply drafted over
// previews fetches their bodies the same way before the model is asked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include <asio/io_context.hpp>

#include "orvel/assist/ai_draft.h"
#include "orvel/assist/assist.h"
#include "orvel/assist/cowrite.h"
#include "orvel/assist/reply.h"
#include "orvel/sync/on_demand.h"
#include "orvel/testing/log_capture.h"
#include "orvel/testing/sync_fixture.h"

namespace orvel::assist::cowrite {
namespace {

using ::testing::HasSubstr;

class CoWriteRemote : public sync::testing::BodyEngineTest {
 protected:
  void add(const std::string& id, const std::string& subject, const std::string& text) {
    add_raw(id, sync::testing::letter_raw(subject, text, std::nullopt));
  }

  Result<void> lookup(Session& session, const Step& step, bool with_ingest = true,
                      std::vector<std::int64_t> scope = {kAccount.value()}) {
    auto builder = kernel::Ctx::builder();
    builder.clock(clock_);
    if (with_ingest) builder.provide<kernel::MailIngestApi>(ingest_);
    const auto ctx = builder.build();
    return ::orvel::testing::run(io_, run_lookup(ctx, assist_, db(), caller_of({kAccount}), session,
                                                 step, nullptr, scope, clock_->now()));
  }

  asio::io_context io_;
  std::shared_ptr<kernel::MailIngestApi> ingest_ = std::make_shared<sync::SyncIngest>(engine_);
  Assist assist_{nullptr, nullptr, hub_};
};

TEST_F(CoWriteRemote, ASearchWithoutLocalHitsAsksTheProviderAndReadsAgain) {
  add("r1", "Quarterly invoice", "The invoice for the quarter is attached.");
  add("r2", "Holiday plans", "Where shall we go?");
  Session session;
  ASSERT_THAT(lookup(session, step::SearchMail{"invoice", std::nullopt, std::nullopt}),
              ::orvel::testing::IsOk());
  ASSERT_EQ(session.evidence.size(), 1u);
  EXPECT_EQ(session.evidence[0].key, "s1");
  EXPECT_THAT(session.evidence[0].text, HasSubstr("search_mail \"invoice\" (newest first):"));
  EXPECT_THAT(session.evidence[0].text, HasSubstr("Quarterly invoice"));
  EXPECT_THAT(session.evidence[0].text, ::testing::Not(HasSubstr("Holiday")));
  ASSERT_EQ(session.refs["s1"].threads.size(), 1u);
  // Gmail was asked for the plain words.
  bool asked = false;
  for (const auto& r : google_.requests_of("GET /gmail/v1/users/me/messages")) {
    if (r.path == "/gmail/v1/users/me/messages" && r.query.count("q") &&
        r.query.at("q") == "invoice") {
      asked = true;
    }
  }
  EXPECT_TRUE(asked);

  // Without the ingest service nothing is asked: nothing found.
  Session other;
  ASSERT_THAT(lookup(other, step::SearchMail{"holiday", std::nullopt, std::nullopt}, false),
              ::orvel::testing::IsOk());
  EXPECT_THAT(other.evidence[0].text, HasSubstr(": nothing found."));
}

// The provider is asked for the query's and the sender's words, lowered and joined by single
// blanks, and only its first five hits are fetched; a failed search is logged with its code.
TEST_F(CoWriteRemote, TheRemoteSearchAsksForTheWordsAndFetchesTheFirstFiveHits) {
  for (int k = 1; k <= 7; ++k) {
    add("r" + std::to_string(k), "Invoice March for Ann " + std::to_string(k), "Attached.");
  }
  Session session;
  ASSERT_THAT(lookup(session, step::SearchMail{"Invoice,\u00a0MARCH!", "Ann", std::nullopt}),
              ::orvel::testing::IsOk());
  std::vector<std::string> asked;
  for (const auto& r : google_.requests_of("GET /gmail/v1/users/me/messages")) {
    if (r.path == "/gmail/v1/users/me/messages" && r.query.count("q")) {
      asked.push_back(r.query.at("q"));
    }
  }
  EXPECT_EQ(asked, std::vector<std::string>{"invoice march ann"});
  for (int k = 1; k <= 7; ++k) {
    EXPECT_EQ(message("r" + std::to_string(k)).has_value(), k <= 5) << k;
  }
  EXPECT_EQ(session.refs["s1"].threads.size(), 5u);

  ::orvel::testing::LogCapture logs;
  google_.fail("GET /gmail/v1/users/me/messages", ::orvel::testing::Fault{.status = 404});
  Session failed;
  ASSERT_THAT(lookup(failed, step::SearchMail{"holiday", std::nullopt, std::nullopt}),
              ::orvel::testing::IsOk());
  EXPECT_EQ(failed.evidence[0].text, "search_mail \"holiday\": nothing found.");
  const auto logged = logs.find("cowrite: remote search failed");
  ASSERT_TRUE(logged.has_value());
  EXPECT_EQ(logged->field("code"), "NOT_FOUND");
}

// Only the first four scope accounts are tried, those without a mail provider among them.
TEST_F(CoWriteRemote, TheRemoteSearchTriesTheFirstFourScopeAccounts) {
  add("r1", "Quarterly invoice", "Attached.");
  const std::int64_t own = kAccount.value();
  for (int k = 91; k <= 94; ++k) hub_->unreachable.insert(own + k);
  const std::vector<std::pair<std::vector<std::int64_t>, bool>> cases = {
      // The fifth first: a fetch by the other would find the mail locally.
      {{own + 91, own + 92, own + 93, own + 94, own}, false},
      {{own + 91, own + 92, own + 93, own}, true},
  };
  for (const auto& [scope, asked] : cases) {
    const auto before = google_.requests_of("GET /gmail/v1/users/me/messages").size();
    Session session;
    ASSERT_THAT(
        lookup(session, step::SearchMail{"invoice", std::nullopt, std::nullopt}, true, scope),
        ::orvel::testing::IsOk());
    EXPECT_EQ(google_.requests_of("GET /gmail/v1/users/me/messages").size() > before, asked)
        << scope.size();
  }
}

// A search of the last days by a clock at its first moment: the cut-off stops at that
// moment instead of wrapping to the far future, where no mail would be found.
TEST_F(CoWriteRemote, ASearchOfTheLastDaysAtTheClocksFirstMomentFindsTheMail) {
  constexpr std::int64_t kFirst = std::numeric_limits<std::int64_t>::min();
  add("r5", "Quarterly invoice", "The invoice for the quarter is attached.");
  sync_in({"r5"}, kernel::provider::MessageFormat::kRaw);
  struct Case {
    std::int64_t now;
    std::uint32_t days;
  };
  const Case cases[] = {
      {kFirst, 30},
      {kFirst + 1000, 3650},
      {kFirst + 86'400'000, 30},
  };
  for (const auto& c : cases) {
    clock_->set(c.now);
    Session session;
    ASSERT_THAT(lookup(session, step::SearchMail{"invoice", std::nullopt, c.days}),
                ::orvel::testing::IsOk());
    ASSERT_EQ(session.evidence.size(), 1u);
    EXPECT_THAT(session.evidence[0].text, HasSubstr("Quarterly invoice")) << c.now;
  }
}

// "days" counts at most 3650 days back, and a message sent at the cut-off itself is found.
TEST_F(CoWriteRemote, ASearchLooksBackAtMostTenYears) {
  constexpr std::int64_t kSent = 1'700'000'000'000;
  constexpr std::int64_t kTenYears = 3650LL * 86'400'000;
  add("r8", "Quarterly invoice", "The invoice for the quarter is attached.");
  sync_in({"r8"}, kernel::provider::MessageFormat::kRaw);
  struct Case {
    std::int64_t now;
    std::uint32_t days;
    bool found;
  };
  const Case cases[] = {
      {kSent + kTenYears, 3650, true},
      {kSent + kTenYears + 1, 3650, false},
      {kSent + kTenYears + 1, 3651, false},
      {kSent + kTenYears + 1, std::numeric_limits<std::uint32_t>::max(), false},
      {kSent + 86'400'000, 1, true},
      {kSent, 0, true},
      {kSent + 1, 0, false},
  };
  for (const auto& c : cases) {
    clock_->set(c.now);
    Session session;
    ASSERT_THAT(lookup(session, step::SearchMail{"invoice", std::nullopt, c.days}),
                ::orvel::testing::IsOk());
    ASSERT_EQ(session.evidence.size(), 1u);
    EXPECT_EQ(session.evidence[0].text.find("Quarterly invoice") != std::string::npos, c.found)
        << c.now << " " << c.days;
  }
}

TEST_F(CoWriteRemote, ReadingAThreadOfPreviewsFetchesTheBodies) {
  add("r3", "Contract", "The full contract text is here and long enough.");
  sync_in({"r3"}, kernel::provider::MessageFormat::kMetadata);
  const auto row = message("r3");
  ASSERT_TRUE(row.has_value());
  const auto thread = row->conversation_id.value();
  Session session;
  ASSERT_THAT(lookup(session, step::ReadThread{"t" + std::to_string(thread)}),
              ::orvel::testing::IsOk());
  ASSERT_EQ(session.evidence.size(), 1u);
  EXPECT_THAT(session.evidence[0].text, HasSubstr("The full contract text is here"));
  EXPECT_THAT(session.evidence[0].text, ::testing::Not(HasSubstr("preview only")));
  ASSERT_EQ(session.sources.size(), 1u);
  EXPECT_EQ(session.sources[0].subject, "Contract");

  // A thread that does not exist is "not available".
  Session missing;
  ASSERT_THAT(lookup(missing, step::ReadThread{"t999"}), ::orvel::testing::IsOk());
  EXPECT_EQ(missing.evidence[0].text, "read_thread t999: not available.");
  EXPECT_EQ(missing.evidence[0].key, "x1");
}

// Only the previews among the thread's last eight messages are fetched.
TEST_F(CoWriteRemote, ReadingAThreadFetchesThePreviewsAmongItsLastEight) {
  std::vector<std::string> ids;
  for (int k = 1; k <= 9; ++k) {
    const std::string id = "b" + std::to_string(k);
    ids.push_back(id);
    google_.mailbox([&](::orvel::testing::FakeMailbox& box) {
      box.add_message({.id = id,
                       .thread_id = "t-big",
                       .label_ids = {"INBOX"},
                       .raw = sync::testing::letter_raw(
                           "Part " + std::to_string(k),
                           "The full text of part " + std::to_string(k) + ".", std::nullopt),
                       .internal_date = 1'700'000'000'000});
    });
  }
  sync_in(ids, kernel::provider::MessageFormat::kMetadata);
  const auto first = message("b1");
  ASSERT_TRUE(first.has_value());
  const auto thread = first->conversation_id.value();
  for (const auto& id : ids) {
    ASSERT_EQ(message(id)->conversation_id.value(), thread) << id;
  }
  Session session;
  ASSERT_THAT(lookup(session, step::ReadThread{"t" + std::to_string(thread)}),
              ::orvel::testing::IsOk());
  EXPECT_EQ(message("b1")->body_state, first->body_state);
  for (std::size_t k = 1; k < ids.size(); ++k) {
    EXPECT_NE(message(ids[k])->body_state, first->body_state) << ids[k];
  }
  ASSERT_EQ(session.evidence.size(), 8u);
  EXPECT_THAT(session.evidence.back().text, HasSubstr("The full text of part 9."));
}

TEST_F(CoWriteRemote, AReplyOverPreviewsFetchesTheirBodiesFirst) {
  add("r4", "Offer", "Our offer stands until Friday, shall we sign it then?");
  sync_in({"r4"}, kernel::provider::MessageFormat::kMetadata);
  const auto row = message("r4");
  ASSERT_TRUE(row.has_value());
  reply::ReplyInput input;
  input.account = kAccount.value();
  input.thread = row->conversation_id.value();
  input.reply_to = row->id.value();
  input.prepared = true;
  const auto load = [&] {
    auto ctx = db().read(
        [&](const store::Connection& c) -> std::expected<reply::ReplyContext, store::StoreError> {
          auto loaded = reply::load_input(c, input, clock_->now());
          if (!loaded) return std::unexpected(store::StoreError::query(loaded.error().message));
          return std::move(*loaded);
        });
    EXPECT_TRUE(ctx.has_value());
    return ctx.value_or(reply::ReplyContext{});
  };
  const auto before = load();
  EXPECT_EQ(reply::missing_bodies(before), std::vector<std::int64_t>{row->id.value()});

  // Without the ingest service nothing is fetched.
  const auto bare = kernel::Ctx::builder().clock(clock_).build();
  EXPECT_EQ(::orvel::testing::run(io_, ai_draft::fetch_missing_bodies(bare, db(), before)), 0u);

  auto builder = kernel::Ctx::builder();
  builder.clock(clock_);
  builder.provide<kernel::MailIngestApi>(ingest_);
  const auto ctx = builder.build();
  EXPECT_EQ(::orvel::testing::run(io_, ai_draft::fetch_missing_bodies(ctx, db(), before)), 1u);
  const auto after = load();
  EXPECT_TRUE(reply::missing_bodies(after).empty());
  ASSERT_FALSE(after.messages.empty());
  EXPECT_THAT(after.messages.back().text, HasSubstr("shall we sign it then?"));
}

// Bodies are fetched account by account: an account whose call fails is logged and passed
// over, and only the other account's fetched messages are counted.
TEST_F(CoWriteRemote, AFailedAccountsBodiesAreSkippedAndTheNextStillFetched) {
  add("r6", "Elsewhere", "A mail kept by a mailbox that cannot be reached.");
  add("r7", "Offer", "Our offer stands until Friday.");
  sync_in({"r6", "r7"}, kernel::provider::MessageFormat::kMetadata);
  const auto elsewhere = message("r6");
  const auto here = message("r7");
  ASSERT_TRUE(elsewhere.has_value() && here.has_value());
  // The lower account comes first, and the caller may not reach it.
  seed_account(0);
  exec("UPDATE message SET account_id = 0 WHERE id = " + std::to_string(elsewhere->id.value()));
  reply::ReplyContext ctx;
  for (const auto id : {elsewhere->id.value(), here->id.value()}) {
    context::ThreadMessage m;
    m.id = id;
    m.preview_only = true;
    ctx.messages.push_back(m);
  }
  ASSERT_EQ(reply::missing_bodies(ctx).size(), 2u);
  auto builder = kernel::Ctx::builder();
  builder.clock(clock_);
  builder.provide<kernel::MailIngestApi>(ingest_);
  const auto with_ingest = builder.build();
  ::orvel::testing::LogCapture logs;
  const std::vector<std::int64_t> scope{kAccount.value()};
  EXPECT_EQ(
      ::orvel::testing::run(io_, ai_draft::fetch_missing_bodies(with_ingest, db(), ctx, scope)),
      1u);
  const auto skipped = logs.find("ai draft: bodies not fetched, previews used");
  ASSERT_TRUE(skipped.has_value());
  EXPECT_EQ(skipped->field("code"), "PERMISSION_DENIED");
}

}  // namespace
}  // namespace orvel::assist::cowrite
