// Assist work that reaches the provider (the fake Google server) through the real ingest
// service: the style build's top-up, where too few stored samples make the account's Sent
// listing for the range asked, stored and sampled again, and a failing listing falls back to
// the stored samples or fails the build when there are none; and a message translation whose
// body was never fetched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "orvel/assist/assist.h"
#include "orvel/assist/style_build.h"
#include "orvel/assist/translate.h"
#include "orvel/mail/build.h"
#include "orvel/sync/on_demand.h"
#include "orvel/testing/llm_service.h"
#include "orvel/testing/log_capture.h"
#include "orvel/testing/sync_fixture.h"

namespace orvel::assist::style {
namespace {

using ::testing::HasSubstr;

// Puts mail in the fake mailbox, runs a build or a translation, and judges it both by its result
// and by the requests the two fake servers recorded. The ingest service is made from the base
// fixture's engine, so mail fetched during a build is stored in the same database the build
// samples from. A message is remote only until a test syncs it or a top-up fetches it, and that
// difference decides which path a test takes. The request records grow through a whole test, so
// tests that run several builds compare counts taken before and after.
constexpr std::int64_t kAt = 1'700'000'000'000;

class StyleRemote : public sync::testing::BodyEngineTest {
 protected:
  // Members are initialised in the order they are declared, so the directory exists before the
  // certificate files written into it, and those before the model server that uses them.
  StyleRemote()
      : tls_(orvel::testing::make_self_signed_cert(dir_.path())),
        model_(orvel::testing::FakeLlmServer::Kind::kAnthropic, tls_) {
    llm_ = orvel::testing::fake_llm_service(db(), clock_, orvel::testing::llm_peers(model_, tls_));
    assist_ = std::make_shared<Assist>(nullptr, llm_, hub_);
    exec(
        "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('global', "
        "'ai.styleProfile', 'true', 0)");
  }

  // Adds a sent message to the fake mailbox only; nothing reaches the database here. Both its
  // dates are kAt, the middle of the default range of build().
  void sent_remote(const std::string& id, const std::string& text) {
    mail::build::OutgoingMessage out;
    out.from = {"owner1@example.com", std::nullopt};
    out.to = {{"bob@partner.example", std::nullopt}};
    out.subject = "Offer " + id;
    out.message_id = id + "@example.com";
    out.text = text;
    out.date_ms = kAt;
    auto raw = mail::build::build(out);
    // A fatal assertion in a helper leaves just the helper: the test goes on without the message.
    ASSERT_TRUE(raw.has_value());
    google_.mailbox([&](orvel::testing::FakeMailbox& box) {
      box.add_message({.id = id,
                       .thread_id = "t-" + id,
                       .label_ids = {"SENT"},
                       .raw = *raw,
                       .internal_date = kAt});
    });
  }

  // Each call makes a new context over the same clock, assist object and ingest service, so
  // consecutive builds in a test see each other's stored mail.
  kernel::Ctx ctx() {
    return kernel::Ctx::builder()
        .clock(clock_)
        .provide(std::make_shared<store::Db>(db()))
        .provide(assist_)
        .provide<kernel::MailIngestApi>(ingest_)
        .build();
  }

  // The default range ends on half seconds on both sides of kAt, so a listing that rounded either
  // end inward would show in its query.
  Result<StyleProfile> build(StyleScope scope = scope::Account{contract::ids::AccountId(1)},
                             std::int64_t from = kAt - 1'500, std::int64_t to = kAt + 1'500) {
    return ::orvel::testing::run(
        io_, style::build({kernel::frame::open_call(ctx(), kernel::Caller::ui("main")), assist_},
                          {std::move(scope), from, to}));
  }

  // Counts the listing requests since the test began. The lookup goes by prefix and also returns
  // fetches of single messages, whose longer paths the exact comparison leaves out.
  std::size_t listings() {
    std::size_t n = 0;
    for (const auto& r : google_.requests_of("GET /gmail/v1/users/me/messages")) {
      if (r.path == "/gmail/v1/users/me/messages") ++n;
    }
    return n;
  }

  asio::io_context io_;
  orvel::testing::TempDir dir_;
  orvel::testing::TlsFiles tls_;
  orvel::testing::FakeLlmServer model_;
  std::shared_ptr<llm::LlmService> llm_;
  std::shared_ptr<Assist> assist_;
  // The engine belongs to the base class, which is complete before this initialiser runs.
  std::shared_ptr<kernel::MailIngestApi> ingest_ = std::make_shared<sync::SyncIngest>(engine_);
};

// Neither message is synced beforehand, so a sample count of 2 can only come from mail that the
// build itself listed, fetched and stored.
TEST_F(StyleRemote, TooFewStoredSamplesAreToppedUpFromTheSentListing) {
  sent_remote("s1", "Dear Bob, here is our offer.");
  sent_remote("s2", "Bob, a short follow-up.");
  model_.answer({.text = {"## Audiences: formal."}});
  orvel::testing::LogCapture logs;
  auto built = build();
  ASSERT_TRUE(built.has_value()) << built.error().message;
  EXPECT_EQ(built->sample_count, 2u);
  // Each account's top-up is told with the ids sent to the ingest service and those stored.
  EXPECT_EQ(logs.line("sent mail fetched"),
            "info orvel_assist::style style build: sent mail fetched account=1 listed=2 ok=2");
  ASSERT_EQ(listings(), 1u);
  for (const auto& r : google_.requests_of("GET /gmail/v1/users/me/messages")) {
    if (r.path != "/gmail/v1/users/me/messages") continue;
    // kAt - 1500 ms is 1699999998.5 s, rounded down to 1699999998; kAt + 1500 ms is 1700000001.5
    // s, rounded up to 1700000002.
    EXPECT_EQ(r.query.at("q"), "in:sent after:1699999998 before:1700000002");
    EXPECT_EQ(r.query.at("maxResults"), "80");
  }
  ASSERT_EQ(model_.count(), 1u);
  // The sender is at example.com and the recipient at partner.example, which is how the prompt
  // comes to call Bob an outsider.
  EXPECT_THAT(model_.requests()[0].body, HasSubstr("person at another organisation"));

  // A recipient scope never asks the provider.
  const auto before = listings();
  // No mail is stored for this participant, so the build ends at the empty sample set, before it
  // needs a model answer.
  auto recipient = build(
      scope::Recipient{contract::ids::ParticipantId(999999), contract::ids::ContextGroupId(1)});
  EXPECT_EQ(recipient.error().message, "no sent mail in this date range");
  EXPECT_EQ(listings(), before);
}

// Eighty stored samples are enough: the provider is asked only when one fewer is stored.
TEST_F(StyleRemote, EightyStoredSamplesSkipTheTopUpAndSeventyNineDoNot) {
  std::vector<std::string> ids;
  for (int i = 0; i < 80; ++i) {
    ids.push_back("b" + std::to_string(i));
    sent_remote(ids.back(), "Note number " + std::to_string(i) + ".");
  }
  // The raw format brings the bodies in with the messages, so all eighty are usable as samples
  // without another fetch.
  sync_in(ids, kernel::provider::MessageFormat::kRaw);
  model_.answer({.text = {"## Guide"}});
  auto full = build();
  ASSERT_TRUE(full.has_value()) << full.error().message;
  EXPECT_EQ(full->sample_count, 80u);
  EXPECT_EQ(listings(), 0u);

  // Marking one row deleted takes it out of the samples and leaves 79. The message is still in the
  // fake mailbox, and the test checks just that a listing was made, not how many samples the build
  // ended with.
  exec("UPDATE message SET deleted_at = 1 WHERE remote_id = 'b0'");
  model_.answer({.text = {"## Guide"}});
  auto short_one = build();
  ASSERT_TRUE(short_one.has_value()) << short_one.error().message;
  EXPECT_EQ(listings(), 1u);
}

// The listing's range in whole seconds: the start rounded down and the end rounded up, before
// 1970 as after it.
TEST_F(StyleRemote, TheSentListingRoundsTheRangeOutwardToWholeSeconds) {
  struct Case {
    std::int64_t from;
    std::int64_t to;
    std::string q;
  };
  // Plain integer division rounds toward zero, which is wrong for a start before 1970: -1500 /
  // 1000 gives -1, where the query needs -2. An end of -1 ms rounds up to 0. Whole seconds stay as
  // they are, as -2000 and -1000 show.
  const std::vector<Case> cases = {
      {-1'500, 1'500, "in:sent after:-2 before:2"},
      {-2'000, -1'000, "in:sent after:-2 before:-1"},
      {-1'999, -1, "in:sent after:-2 before:0"},
      {0, 1, "in:sent after:0 before:1"},
      {kAt, kAt + 1'000, "in:sent after:1700000000 before:1700000001"},
      {kAt + 999, kAt + 1'001, "in:sent after:1700000000 before:1700000002"},
  };
  // The mailbox is empty, so each build lists once, finds nothing and fails without asking the
  // model.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q);
    const auto before = listings();
    auto built = build(scope::Account{contract::ids::AccountId(1)}, c.from, c.to);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().message, "no sent mail in this date range");
    ASSERT_EQ(listings(), before + 1);
    std::string asked;
    // The loop overwrites its result, which leaves the query of the latest listing, the one this
    // case made.
    for (const auto& r : google_.requests_of("GET /gmail/v1/users/me/messages")) {
      if (r.path == "/gmail/v1/users/me/messages") asked = r.query.at("q");
    }
    EXPECT_EQ(asked, c.q);
  }
}

TEST_F(StyleRemote, AFailedListingFallsBackToStoredSamplesOrFails) {
  // The prefix also covers a message fetch: each fault is set right before its build.
  google_.fail("GET /gmail/v1/users/me/messages", {.status = 400});
  // With no stored sample to fall back on, the listing's own error must come out, not the message
  // for an empty range, which would tell the user there was no mail.
  auto none = build();
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().message, "no sent mail in this date range");
  EXPECT_EQ(model_.count(), 0u);

  sent_remote("s3", "Stored already.");
  sync_in({"s3"}, kernel::provider::MessageFormat::kRaw);
  google_.fail("GET /gmail/v1/users/me/messages", {.status = 400});
  model_.answer({.text = {"## Guide"}});
  // The capture starts after the first build, so the warning found is the second one's. Its
  // expected code is read from the first build's error, since both met the same 400.
  orvel::testing::LogCapture logs;
  auto built = build();
  ASSERT_TRUE(built.has_value()) << built.error().message;
  EXPECT_EQ(built->sample_count, 1u);
  // The fallback is told with the failure's code.
  EXPECT_EQ(logs.line("sent mail fetch failed"),
            std::string("warning orvel_assist::ops style build: sent mail fetch failed, local "
                        "samples only code=") +
                contract::error::wire_name(none.error().code));
}

TEST_F(StyleRemote, ATranslationFetchesAMissingBodyFirst) {
  exec(
      "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('global', 'ai.translate', "
      "'true', 0)");
  add_raw("r9", sync::testing::letter_raw("Gruss", "Hallo Bob\n\nBis bald", std::nullopt));
  // Syncing metadata alone stores the row without its body, the state that makes the translation
  // fetch first.
  sync_in({"r9"}, kernel::provider::MessageFormat::kMetadata);
  const auto row = message("r9");
  ASSERT_TRUE(row.has_value());
  // The index of each item ties it to a paragraph of the source: 0 is "Hallo Bob" and 1 is "Bis
  // bald", split at the blank line.
  model_.answer({.tool = "translation",
                 .tool_input = {R"({"items":[{"i":0,"text":"Hello Bob"},{"i":1,"text":"Bye"}]})"}});
  auto out = ::orvel::testing::run(
      io_,
      translate::message({kernel::frame::open_call(ctx(), kernel::Caller::ui("main")), assist_},
                         {row->id, "en", std::nullopt}));
  ASSERT_TRUE(out.has_value()) << out.error().message;
  ASSERT_EQ(out->pairs.size(), 2u);
  EXPECT_EQ(out->pairs[0].source, "Hallo Bob");
  EXPECT_EQ(out->pairs[1].target, "Bye");
  EXPECT_EQ(count("SELECT count(*) FROM translation"), 1) << "a full body is cached";

  // A fetch the provider refuses is passed over: the cleaned preview is translated, and a
  // translation of a preview is never cached.
  google_.mailbox([&](orvel::testing::FakeMailbox& box) {
    box.add_message({.id = "r10",
                     .thread_id = "t-r10",
                     .label_ids = {"INBOX"},
                     .raw = sync::testing::letter_raw("Gruss", "Guten Morgen Bob", std::nullopt),
                     .internal_date = kAt,
                     .snippet = "Guten Morgen Bob"});
  });
  sync_in({"r10"}, kernel::provider::MessageFormat::kMetadata);
  const auto bare = message("r10");
  ASSERT_TRUE(bare.has_value());
  // The refusal is set after the sync, which has to succeed for the row to exist.
  google_.refuse("r10", 404);
  model_.answer(
      {.tool = "translation", .tool_input = {R"({"items":[{"i":0,"text":"Good morning Bob"}]})"}});
  // Taken before the call, so a higher count afterwards shows that the body was tried and the
  // preview was not simply used at once.
  const auto asked = google_.requests().size();
  auto preview = ::orvel::testing::run(
      io_,
      translate::message({kernel::frame::open_call(ctx(), kernel::Caller::ui("main")), assist_},
                         {bare->id, "en", std::nullopt}));
  ASSERT_TRUE(preview.has_value()) << preview.error().message;
  EXPECT_GT(google_.requests().size(), asked) << "the body was asked for";
  ASSERT_EQ(preview->pairs.size(), 1u);
  EXPECT_EQ(preview->pairs[0].source, "Guten Morgen Bob");
  EXPECT_EQ(preview->pairs[0].target, "Good morning Bob");
  EXPECT_FALSE(preview->cached);
  // The one row is still the translation of r9.
  EXPECT_EQ(count("SELECT count(*) FROM translation"), 1) << "nothing cached for the preview";
}

}  // namespace
}  // namespace orvel::assist::style
