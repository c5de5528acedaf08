// Extraction rows on a real encrypted database: the upsert that keeps ids and used marks,
// the code strip and its filters, consuming codes through the actions service with undo,
// the expiry sweep, paper-trail facts with validation, meeting rows, the Home invitations,
// the one-time recheck of code mail and the one-time rewrite of stored one-line summaries.
#include <limits>
#include <memory>
#include <utility>

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "../fixture.h"
#include "orvel/actions/actions.h"
#include "orvel/base/utf8.h"
#include "orvel/kernel/effect_log.h"
#include "orvel/kernel/effects.h"
#include "orvel/testing/stored_json.h"
#include "orvel/triage/extraction.h"
#include "orvel/triage/one_liner.h"

namespace orvel::triage::testing {
namespace {

using ::orvel::testing::ErrorIs;
using ::orvel::testing::IsOkAndHolds;

using contract::types::extraction::InviteVariant;
using contract::types::extraction::MeetingVariant;
using contract::types::extraction::OtpVariant;
using contract::types::triage::VerdictMeeting;
using contract::types::triage::VerdictPaper;
using contract::wire::Money;
using core::time::TimeZone;
using extraction::Kind;
using extraction::PaperFields;

// Each test gets two accounts and an actions service built on a registry that already holds the
// extraction effects. Registration comes before the service is built, and both share one registry
// object, so a consume that goes through actions_ can be undone by the code that extraction
// registered. The helpers go through writing and reading, so rows stored by one call are there for
// the next.
class ExtractionTest : public TriageTest {
 protected:
  ExtractionTest() {
    add_account(1);
    add_account(2);
    registry_ = std::make_shared<kernel::EffectRegistry>();
    extraction::register_effects(*registry_);
    actions_ = std::make_shared<actions::Actions>(
        actions::ActionsDeps{.effects = registry_, .timers = kernel_.due, .clock = clock_});
  }

  // Stores the fixed code 123456 for a message and returns the row id. The same text goes into the
  // record and into the top-level extras. Tests vary just trust, expiry and kind, and may call it
  // twice for one message to exercise the rewrite path.
  Result<std::int64_t> code(std::int64_t message, bool trusted,
                            std::optional<std::int64_t> expires = kNow + 60'000,
                            Kind kind = Kind::kOtp) {
    return writing([&](store::WriteTx& tx) {
      // A missing end is written into the record as 0, while upsert receives the nullopt itself as
      // its last argument. The cases that never expire depend on that second value, not on the 0.
      OtpVariant v{
          {std::string("123456"), std::nullopt, std::nullopt, trusted, expires.value_or(0)}};
      return extraction::upsert(tx, message, kind, v, nlohmann::json{{"code", "123456"}}, trusted,
                                expires);
    });
  }

  // Returns message ids in the order the listing gives them, so tests can check order as well as
  // membership. The time is fixed at kNow. A failed listing is reported here and then returns an
  // empty list, so a test that expects an empty strip still fails on an error.
  std::vector<std::int64_t> strip(store::AccountFilter accounts = store::AccountFilter::all()) {
    auto list = reading(
        [&](const store::Connection& c) { return extraction::list_otp(c, accounts, kNow); });
    EXPECT_THAT(list, IsOk());
    std::vector<std::int64_t> out;
    if (list) {
      for (const auto& item : *list) out.push_back(item.message_id.value());
    }
    return out;
  }

  // Goes through the full action path instead of calling extraction directly, so effects are
  // logged and an action id comes back for undo. The target is the conversation, not the message
  // or the row, and the caller is the same ui caller that the undo test uses.
  Result<contract::actions::ActionResult> consume(std::int64_t conversation, bool archive) {
    return writing([&](store::WriteTx& tx) {
      contract::actions::ActionRequest request;
      request.kind = contract::actions::kind::OtpConsume{archive};
      request.target = contract::actions::target::Threads{{contract::ids::ThreadId(conversation)}};
      return actions_->apply(tx, kernel::Caller::ui("main"), request);
    });
  }

  // A NULL column and a failed query both come back as nullopt, so an expectation of nullopt
  // cannot tell the two apart.
  std::optional<std::int64_t> consumed_at(std::int64_t id) {
    return reading([&](const store::Connection& c) -> std::optional<std::int64_t> {
      auto v = c.query_int64("SELECT consumed_at FROM extraction WHERE id = " + std::to_string(id));
      return v ? *v : std::nullopt;
    });
  }

  std::shared_ptr<kernel::EffectRegistry> registry_;
  std::shared_ptr<actions::Actions> actions_;
};

TEST_F(ExtractionTest, RewritingARowKeepsItsIdAndItsUsedMark) {
  const auto m = mail({});
  auto first = code(m.message, true);
  ASSERT_THAT(first, IsOk());
  // The id is computed, not handed out: message id times 8 plus a number for the kind, which is 1
  // for a code, 2 for a link and 3 for paper. Message 5 would get 41, 42 and 43. A second write of
  // the same kind therefore lands on the same row, and ids of different messages stay apart while
  // the kind number is below 8.
  EXPECT_EQ(*first, m.message * 8 + 1);
  // The mark is set to 5, a value that neither write could produce from kNow, so finding it
  // afterwards proves that it was kept and not set again.
  exec("UPDATE extraction SET consumed_at = 5 WHERE id = " + std::to_string(*first));
  // The second write changes both trust and expiry. Trust has to follow the new write and drop to
  // 0, while the id and the used mark must survive it.
  auto again = code(m.message, false, kNow + 1);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(consumed_at(*first), 5);
  EXPECT_EQ(count("SELECT trusted FROM extraction WHERE id = " + std::to_string(*first)), 0);
  EXPECT_EQ(count("SELECT count(*) FROM extraction"), 1);
  // Another kind for the same message gets a row of its own beside the code and does not replace
  // it.
  auto link = code(m.message, true, kNow + 1, Kind::kMagicLink);
  ASSERT_THAT(link, IsOk());
  EXPECT_EQ(*link, m.message * 8 + 2);
  const std::string data = reading([&](const store::Connection& c) {
    return c.query_text("SELECT data_json FROM extraction WHERE id = " + std::to_string(*first))
        ->value_or("");
  });
  const auto json = nlohmann::json::parse(data);
  // The stored object has three parts side by side: the type tag, the record under a key named
  // after the type, and the extras merged in at the top level. That is why the code is found at
  // the top here, while the link fields sit inside otp.
  EXPECT_EQ(json["type"], "otp");
  EXPECT_EQ(json["code"], "123456");
  EXPECT_TRUE(json["otp"]["magicLinkHost"].is_null());
  // Absent optional fields are written, as null.
  EXPECT_TRUE(json["otp"].contains("magicLinkHost") && json["otp"].contains("magicLinkIdx"))
      << data;
}

// A row whose JSON cannot be written, in the record or in a top-level extra, is refused as
// an encoding failure and leaves nothing behind.
TEST_F(ExtractionTest, AnUnwritableRowIsAnEncodingFailure) {
  const auto m = mail({});
  // The byte 0xff never occurs in valid UTF-8, so the JSON library refuses to write the string.
  // The literal is split in two because a hex escape takes every hex digit that follows, and 34
  // would otherwise become part of the escape.
  const std::string broken =
      "12\xff"
      "34";
  struct Case {
    const char* name;
    std::string code;
    nlohmann::json extras;
  };
  // The bad byte moves from the record to a top-level extra and then one level deeper, so each
  // case fails at a different place while the rest of the row is writable. All three must give the
  // same error.
  const Case cases[] = {
      {"in the record", broken, nlohmann::json{{"code", "1234"}}},
      {"in an extra", "1234", nlohmann::json{{"code", broken}}},
      {"in a nested extra", "1234", nlohmann::json{{"uid", {{"x", broken}}}}},
  };
  for (const auto& c : cases) {
    auto written = writing([&](store::WriteTx& tx) {
      OtpVariant v{{c.code, std::nullopt, std::nullopt, true, kNow}};
      return extraction::upsert(tx, m.message, Kind::kOtp, v, c.extras, true, kNow);
    });
    EXPECT_THAT(written, ErrorIs(ApiErrorIs(ErrorCode::kInternal, "extraction encode"))) << c.name;
    // The cases share one message, so the count must be back at 0 after each of them; a row left
    // by one case would show up in the next.
    EXPECT_EQ(count("SELECT count(*) FROM extraction"), 0) << c.name;
  }
}

TEST_F(ExtractionTest, TheStripListsOnlyUsableCodesOfInboxConversations) {
  struct Case {
    const char* name;
    bool trusted;
    std::optional<std::int64_t> expires;
    std::string setup;  // SQL with $M (message) and $C (conversation)
    bool listed;
  };
  // Expiry is exclusive at the current moment: a code that ends at kNow is gone, one that ends at
  // kNow + 1 is still listed. Of the placements tried, gated is the one that keeps its code in the
  // strip. Apart from the expiry cases, a row differs from the usable one in a single property, so
  // a failure names its filter.
  const Case cases[] = {
      {"usable", true, kNow + 60'000, "", true},
      {"never expires", true, std::nullopt, "", true},
      {"untrusted", false, kNow + 60'000, "", false},
      {"expired", true, kNow, "", false},
      {"used", true, kNow + 60'000, "UPDATE extraction SET consumed_at = 1 WHERE message_id = $M",
       false},
      {"deleted", true, kNow + 60'000, "UPDATE message SET deleted_at = 1 WHERE id = $M", false},
      {"archived", true, kNow + 60'000,
       "UPDATE conv_index SET in_inbox = 0 WHERE conversation_id = $C", false},
      {"trashed", true, kNow + 60'000,
       "UPDATE conv_index SET placement = 'trash' WHERE conversation_id = $C", false},
      {"snoozed", true, kNow + 60'000,
       "UPDATE conv_index SET placement = 'snoozed' WHERE conversation_id = $C", false},
      {"aside", true, kNow + 60'000,
       "UPDATE conv_index SET placement = 'aside' WHERE conversation_id = $C", false},
      {"spam", true, kNow + 60'000,
       "UPDATE conv_index SET placement = 'spam' WHERE conversation_id = $C", false},
      {"blocked", true, kNow + 60'000,
       "UPDATE conv_index SET placement = 'blocked' WHERE conversation_id = $C", false},
      {"out", true, kNow + 60'000,
       "UPDATE conv_index SET placement = 'out' WHERE conversation_id = $C", false},
      {"gated", true, kNow + 60'000,
       "UPDATE conv_index SET placement = 'gated' WHERE conversation_id = $C", true},
      {"expires a moment after now", true, kNow + 1, "", true},
  };
  std::vector<std::int64_t> want;
  // Times rise by one millisecond per case, which makes each mail newer than the one before. The
  // strip lists the newest first, so expected ids are put in at the front.
  std::int64_t at = kNow - 1'000'000;
  for (const auto& c : cases) {
    const auto m = mail({.thread = c.name, .at = at++});
    ASSERT_THAT(code(m.message, c.trusted, c.expires), IsOk()) << c.name;
    std::string sql = c.setup;
    for (auto [key, value] : {std::pair{"$M", m.message}, std::pair{"$C", m.conversation}}) {
      // Replaces every occurrence of the two-character key. The loop ends because the inserted
      // digits never contain a dollar sign.
      for (auto pos = sql.find(key); pos != std::string::npos; pos = sql.find(key)) {
        sql.replace(pos, 2, std::to_string(value));
      }
    }
    if (!sql.empty()) exec(sql);
    if (c.listed) want.insert(want.begin(), m.message);
  }
  EXPECT_EQ(strip(), want);
  // All the mail above belongs to another account, so a filter for account 2 has to leave nothing,
  // even though usable codes exist.
  EXPECT_TRUE(strip(store::AccountFilter::only({2})).empty());
}

// Link rows are listed like codes; a code row whose data does not read as a code is left out
// without failing the strip.
TEST_F(ExtractionTest, TheStripListsLinksAndSkipsDataThatIsNoCode) {
  struct Case {
    const char* name;
    Kind kind;
    const char* data;  // replaces the written data when set
    bool listed;
  };
  // The kind column stays as written and only the data text is swapped, so the listing finds the
  // row and then has to cope with its content. The paper case is the subtle one: it is valid JSON
  // and a complete record, but not of a code. A good code follows the bad rows to show that the
  // listing goes on past them.
  const Case cases[] = {
      {"link", Kind::kMagicLink, nullptr, true},
      {"not json", Kind::kOtp, "{", false},
      {"paper", Kind::kOtp,
       R"({"type":"paper","paper":{"vendor":null,"amount":null,"vat":null,"number":null,)"
       R"("issued":null,"due":null}})",
       false},
      {"code", Kind::kOtp, nullptr, true},
  };
  std::vector<std::int64_t> want;
  std::int64_t at = kNow - 1'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = mail({.thread = c.name, .at = at++});
    auto id = code(m.message, true, kNow + 60'000, c.kind);
    ASSERT_THAT(id, IsOk());
    if (c.data != nullptr) {
      // The text goes straight into a quoted SQL literal, so data added to the cases must not
      // contain a single quote.
      exec("UPDATE extraction SET data_json = '" + std::string(c.data) +
           "' WHERE id = " + std::to_string(*id));
    }
    if (c.listed) want.insert(want.begin(), m.message);
  }
  EXPECT_EQ(strip(), want);
}

TEST_F(ExtractionTest, TheStripHoldsTheTwentyNewest) {
  std::vector<std::int64_t> messages;
  // The 22 mails run from kNow - 100 to kNow - 79. With a limit of 20, the two oldest, at index 0
  // and 1, fall off, which leaves index 21 in front and index 2 at the end.
  for (int i = 0; i < 22; ++i) {
    messages.push_back(mail({.thread = "t" + std::to_string(i), .at = kNow - 100 + i}).message);
    ASSERT_THAT(code(messages.back(), true), IsOk());
  }
  const auto listed = strip();
  ASSERT_EQ(listed.size(), 20U);
  EXPECT_EQ(listed.front(), messages.back());
  EXPECT_EQ(listed.back(), messages[2]);
}

TEST_F(ExtractionTest, ConsumingThroughTheActionsServiceIsUndone) {
  const auto m = mail({});
  auto id = code(m.message, true);
  ASSERT_THAT(id, IsOk());
  // Without the archive flag the action succeeds but leaves the code unmarked. Only the second
  // call, with the flag set, writes the time of use.
  ASSERT_THAT(consume(m.conversation, false), IsOk());
  EXPECT_EQ(consumed_at(*id), std::nullopt);
  auto done = consume(m.conversation, true);
  ASSERT_THAT(done, IsOk());
  EXPECT_EQ(consumed_at(*id), kNow);
  EXPECT_TRUE(strip().empty());
  // Undo needs the action id returned by the consuming call. It must bring back the earlier NULL
  // and not some other time, so that the code counts as unused again.
  auto undone = writing([&](store::WriteTx& tx) {
    return actions_->undo(tx, kernel::Caller::ui("main"), done->action_id);
  });
  ASSERT_THAT(undone, IsOk());
  EXPECT_EQ(consumed_at(*id), std::nullopt);

  const auto empty = mail({.thread = "nothing"});
  // Calls extraction directly, because the effect log is not visible through the service. A
  // conversation without codes must give a count of 0 and log no effect, which leaves nothing for
  // an undo to replay.
  auto none = writing([&](store::WriteTx& tx) -> Result<std::int64_t> {
    kernel::EffectLog log;
    ORVEL_TRY(auto n, extraction::consume(tx, {empty.conversation}, kNow, log));
    EXPECT_TRUE(log.empty());
    return n;
  });
  EXPECT_THAT(none, IsOkAndHolds(0));
}

TEST_F(ExtractionTest, RevertChecksItsKeyAndIgnoresOtherFields) {
  const auto m = mail({});
  auto id = code(m.message, true);
  ASSERT_THAT(id, IsOk());
  exec("UPDATE extraction SET consumed_at = 9");
  // The three arguments are what a logged effect carries: the row id as text, the name of the
  // changed field, and the earlier value as JSON text. A field that revert does not restore is
  // accepted without a change, while a key that is not a number is an error.
  auto revert = [&](std::string key, std::string field, std::optional<std::string> before) {
    return writing([&](store::WriteTx& tx) { return extraction::revert(tx, key, field, before); });
  };
  EXPECT_THAT(revert("x1", "consumed_at", "null"),
              ErrorIs(ApiErrorIs(ErrorCode::kInternal, "bad extraction key")));
  EXPECT_THAT(revert(std::to_string(*id), "trusted", "0"), IsOk());
  EXPECT_EQ(consumed_at(*id), 9);
  // A leading plus sign is still read as part of a number, so this key names the same row as the
  // bare id.
  EXPECT_THAT(revert("+" + std::to_string(*id), "consumed_at", "null"), IsOk());
  EXPECT_EQ(consumed_at(*id), std::nullopt);
  // A before time is restored as it was; a fraction, or a number past the signed range that
  // would wrap, is no time and gives NULL.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> befores = {
      {"-3", -3},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"1.0", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
  };
  for (const auto& [before, want] : befores) {
    // Set back to 9 before each case; otherwise a NULL left by the previous case could pass for
    // the result of this one.
    exec("UPDATE extraction SET consumed_at = 9");
    EXPECT_THAT(revert(std::to_string(*id), "consumed_at", before), IsOk());
    EXPECT_EQ(consumed_at(*id), want) << before;
  }
  // A before text that is no JSON text restores no time, nor a data text.
  for (const auto& d : ::orvel::testing::not_json_copies("5")) {
    SCOPED_TRACE(d.what);
    exec("UPDATE extraction SET consumed_at = 9");
    EXPECT_THAT(revert(std::to_string(*id), "consumed_at", d.text), IsOk());
    EXPECT_EQ(consumed_at(*id), std::nullopt);
  }
  for (const auto& d : ::orvel::testing::not_json_copies(R"("{}")")) {
    SCOPED_TRACE(d.what);
    EXPECT_THAT(revert(std::to_string(*id), "data_json", d.text), IsOk());
    // The revert reports success for damaged text, so the status alone says nothing. The check is
    // that the text inside the damaged string never reached the column.
    EXPECT_EQ(count("SELECT count(*) FROM extraction WHERE data_json = '{}'"), 0);
  }
  // For the data field the earlier value is itself a JSON text, wrapped once more as a JSON
  // string. Revert has to unwrap exactly one layer: the quoted and escaped argument ends up in the
  // column as {"type":"x"}.
  EXPECT_THAT(revert(std::to_string(*id), "data_json", "\"{\\\"type\\\":\\\"x\\\"}\""), IsOk());
  EXPECT_EQ(count("SELECT count(*) FROM extraction WHERE data_json = '{\"type\":\"x\"}'"), 1);
}

// The detectors' facts: the body text falls back to the reply text, then the snippet, then
// nothing; the Reply-To domain is the first by recipient order; no sender reads as empty.
TEST_F(ExtractionTest, FactsFallBackForTheBodyAndTakeTheFirstReplyTo) {
  const struct {
    const char* name;
    std::optional<std::string> text;
    std::string change;  // SQL with $M (message)
    std::string want;
  } cases[] = {
      {"plain text", "plain", "UPDATE message_body SET reply_text = 'reply' WHERE message_id = $M",
       "plain"},
      {"reply text", "plain",
       "UPDATE message_body SET text_plain = NULL, reply_text = 'reply' WHERE message_id = $M",
       "reply"},
      {"snippet", std::nullopt, "", "snip"},
      {"nothing", std::nullopt, "UPDATE message SET snippet = NULL WHERE id = $M", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The mail has no sender and two recipients, which the SQL below turns into Reply-To
    // addresses. The snippet is set in every case, so it shows up as the body only when both
    // richer texts are missing.
    const auto m = mail({.thread = c.name,
                         .from = std::nullopt,
                         .subject = "",
                         .snippet = "snip",
                         .to = {"a@first.example", "b@second.example"},
                         .text = c.text});
    std::string sql = c.change;
    for (auto pos = sql.find("$M"); pos != std::string::npos; pos = sql.find("$M")) {
      sql.replace(pos, 2, std::to_string(m.message));
    }
    if (!sql.empty()) exec(sql);
    // Subtracting from 9 reverses the order: positions 0 and 1, for instance, would become 9 and
    // 8. The recipient listed second is now first, so the expected second.example proves that the
    // position decides and not the order in which rows were inserted.
    exec("UPDATE message_recipient SET role = 'reply_to', ord = 9 - ord WHERE message_id = " +
         std::to_string(m.message));
    auto f =
        reading([&](const store::Connection& conn) { return extraction::facts(conn, m.message); });
    ASSERT_THAT(f, IsOk());
    ASSERT_TRUE(f->has_value());
    EXPECT_EQ((*f)->body_text, c.want);
    EXPECT_EQ((*f)->from_address, "");
    EXPECT_EQ((*f)->from_domain, "");
    EXPECT_EQ((*f)->reply_to_domain, "second.example");
  }
  // An unknown message is not an error. The call succeeds with an empty optional, so callers have
  // to check both layers.
  auto none =
      reading([](const store::Connection& conn) { return extraction::facts(conn, 99'999); });
  ASSERT_THAT(none, IsOk());
  EXPECT_FALSE(none->has_value());
}

// One code sits on each edge of an hour-long window and exactly one is counted, so a single edge
// belongs to the window. Sweeps whose windows meet end to end therefore take a code on the shared
// edge once, neither twice nor not at all.
TEST_F(ExtractionTest, TheSweepTakesCodesThatExpiredWithinTheWindow) {
  const auto at_upper = mail({.thread = "upper"});
  const auto at_lower = mail({.thread = "lower"});
  ASSERT_THAT(code(at_upper.message, true, kNow), IsOk());
  ASSERT_THAT(code(at_lower.message, true, kNow - 3'600'000), IsOk());
  auto swept = writing(
      [&](store::WriteTx& tx) { return extraction::sweep_expired(tx, kNow - 3'600'000, kNow); });
  EXPECT_THAT(swept, IsOkAndHolds(1));
}

// The sweep touches each conversation with an open code or link that expired in the window
// once; used codes, codes without an end and other kinds stay out. It finds them from the
// codes, not by reading every message.
TEST_F(ExtractionTest, TheSweepCountsConversationsOfOpenCodesOnlyAndReadsNoMessageTable) {
  // Two mails in one thread, each with an expired code, must add 1 to the result and not 2,
  // because the sweep counts conversations.
  const auto twice = mail({.thread = "twice"});
  const auto again = mail({.thread = "twice"});
  const auto link = mail({.thread = "link"});
  const auto used = mail({.thread = "used"});
  const auto endless = mail({.thread = "endless"});
  const auto paper = mail({.thread = "paper"});
  const auto later = mail({.thread = "later"});
  // Twenty conversations without any code. They must not count, and they are the mail that a sweep
  // starting from the message table would have to walk through.
  for (int i = 0; i < 20; ++i) (void)mail({.thread = "plain" + std::to_string(i)});
  ASSERT_THAT(code(twice.message, true, kNow - 60'000), IsOk());
  ASSERT_THAT(code(again.message, false, kNow - 120'000), IsOk());
  ASSERT_THAT(code(link.message, true, kNow - 1, Kind::kMagicLink), IsOk());
  ASSERT_THAT(code(used.message, true, kNow - 60'000), IsOk());
  ASSERT_THAT(code(endless.message, true, std::nullopt), IsOk());
  ASSERT_THAT(code(later.message, true, kNow + 1), IsOk());
  exec("UPDATE extraction SET consumed_at = 5 WHERE message_id = " + std::to_string(used.message));
  // Inserted by hand with an expiry inside the window, so that its kind is the only thing that
  // keeps it out of the count.
  exec("INSERT INTO extraction(message_id, kind, data_json, trusted, expires_at) VALUES (" +
       std::to_string(paper.message) + ", 'paper', '{}', 1, " + std::to_string(kNow - 60'000) +
       ")");

  // Collects the text of each statement the sweep runs. The callback below is a plain C function
  // pointer and cannot capture, so it reaches this object through the context pointer.
  struct Trace {
    std::vector<std::string> sql;
  } trace;
  std::vector<std::string> plans;
  auto swept = writing([&](store::WriteTx& tx) -> Result<std::int64_t> {
    // With this event mask SQLite calls back when a statement starts to run. The text taken is the
    // SQL as prepared, with its parameters unexpanded, so it can be prepared again behind an
    // EXPLAIN prefix.
    sqlite3_trace_v2(
        tx.conn().handle(), SQLITE_TRACE_STMT,
        [](unsigned, void* ctx, void* stmt, void*) -> int {
          const char* text = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
          if (text != nullptr) static_cast<Trace*>(ctx)->sql.emplace_back(text);
          return 0;
        },
        &trace);
    auto n = extraction::sweep_expired(tx, kNow - 3'600'000, kNow);
    // Tracing must end before the loop below. The EXPLAIN statements run on the same connection
    // and would otherwise be appended to the vector while it is being iterated, which invalidates
    // the iteration. The context also lives on this stack frame, so the connection must not keep a
    // pointer to it.
    sqlite3_trace_v2(tx.conn().handle(), 0, nullptr, nullptr);
    for (const auto& sql : trace.sql) {
      // Only statements that start with exactly this word are explained. A query with leading
      // white space or lower-case keywords would be passed over.
      if (!sql.starts_with("SELECT")) continue;
      // The parameters stay unbound, which is fine because EXPLAIN QUERY PLAN describes the
      // statement without running it. The fourth result column holds the readable step, such as
      // SCAN or SEARCH with a table name.
      auto st = tx.conn().prepare("EXPLAIN QUERY PLAN " + sql);
      EXPECT_TRUE(st.has_value()) << sql;
      if (!st) continue;
      while (st->step().value_or(false)) plans.push_back(st->column_text(3));
    }
    return n;
  });
  EXPECT_THAT(swept, IsOkAndHolds(2));  // "twice" once, and "link"
  // Keeps the loop below from passing on nothing, which would happen if no SELECT had been
  // captured.
  EXPECT_FALSE(plans.empty());
  for (const auto& detail : plans) {
    // In a plan, SCAN walks a whole table or index, while SEARCH goes in through a key. The
    // prefixes are matched against the names that the statements give their tables, so a new alias
    // in the sweep needs an entry here for the check to keep its meaning.
    EXPECT_FALSE(detail.starts_with("SCAN m") || detail.starts_with("SCAN message") ||
                 detail.starts_with("SCAN x"))
        << detail;
  }
}

// ---- paper-trail facts -------------------------------------------------------------------

TEST(PaperFields, VerdictFactsAreCleanedFieldByField) {
  // The fields a verdict gives are cleaned one by one, and a bad one is dropped without harming
  // the others or raising an error. A vendor of 130 letters becomes 119 plus an ellipsis, which
  // makes 120 characters; a number of 70 becomes 63 plus an ellipsis, which makes 64. The
  // timestamp is cut to its day, and the date in words is dropped.
  VerdictPaper p;
  p.vendor = std::string(130, 'v');
  p.amount_minor = 1250;
  p.currency = " eur ";
  p.vat_minor = 200;
  p.number = std::string(70, 'n');
  p.issued = "2025-03-14T10:00:00Z";
  p.due = "March 30";
  auto f = extraction::paper_fields(p);
  EXPECT_EQ(f.vendor, std::string(119, 'v') + "\u2026");
  EXPECT_EQ(f.amount, (Money{1250, "EUR"}));
  EXPECT_EQ(f.vat, (Money{200, "EUR"}));
  EXPECT_EQ(f.number, std::string(63, 'n') + "\u2026");
  EXPECT_EQ(f.issued, "2025-03-14");
  EXPECT_EQ(f.due, std::nullopt);
  // One currency serves both the amount and the VAT, so a bad one removes both. The euro sign is a
  // useful case: it is one character but three bytes in UTF-8, so a check of the byte length alone
  // would let it through.
  for (const char* bad : {"EURO", "\u20ac", "", "E1R"}) {
    p.currency = bad;
    f = extraction::paper_fields(p);
    EXPECT_FALSE(f.amount.has_value()) << bad;
    EXPECT_FALSE(f.vat.has_value()) << bad;
  }
  struct DateCase {
    const char* text;
    std::optional<std::string> date;
  };
  // Only the first ten bytes are read as a date and whatever follows is ignored, so a trailing
  // space or letter does no harm while a leading space shifts everything and fails. In the case
  // ending in 1 and an accented letter, the tenth byte is half of that letter and not a digit.
  // 2024 is a leap year and 2100 is not.
  const DateCase dates[] = {
      {"2024-02-29", "2024-02-29"},      {"2100-02-29", std::nullopt},
      {"2025-03-1\u00e9", std::nullopt}, {"2025-03-14\u00e9", "2025-03-14"},
      {"2025-03-14 ", "2025-03-14"},     {" 2025-03-14", std::nullopt},
  };
  for (const auto& d : dates) EXPECT_EQ(extraction::iso_date(d.text), d.date) << d.text;
  // Only ASCII letters are upper-cased: a letter whose Unicode upper case is ASCII (a
  // dotless i, a long s, a ligature, a sharp s) is no letter of a code.
  const std::pair<const char*, std::optional<std::string>> currencies[] = {
      {"\u3000gbp\u00a0", "GBP"}, {"\u0131nr", std::nullopt},
      {"u\u017fd", std::nullopt}, {"\ufb00a", std::nullopt},
      {"\u00dfd", std::nullopt},  {"\u00e9ur", std::nullopt},
      {"eu", std::nullopt},       {"Chf", "CHF"},
  };
  for (const auto& [text, code] : currencies) {
    EXPECT_EQ(extraction::currency_code(text), code) << text;
  }
  p.currency = "usd";
  // A negative amount removes only itself. The VAT keeps its value and takes the new currency,
  // which shows that the two figures are judged separately.
  p.amount_minor = -5;
  f = extraction::paper_fields(p);
  EXPECT_FALSE(f.amount.has_value());
  EXPECT_EQ(f.vat, (Money{200, "USD"}));
}

// The limits count characters, the trimming takes every Unicode white space, and the dates
// follow the calendar at the ends of the four-digit years.
TEST(PaperFields, LimitsCountCharactersAndDatesFollowTheCalendar) {
  // Repeats a whole string and not a single char, because the letters used below take two bytes
  // each in UTF-8.
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct TextCase {
    std::string vendor;
    std::string number;
    std::optional<std::string> vendor_kept;
    std::optional<std::string> number_kept;
  };
  // The letters take two bytes, so 120 of them are 240 bytes and must still be kept whole, while
  // 121 are cut to 119 plus the ellipsis. A limit counted in bytes would already fail the first
  // case. Text that is nothing but white space turns into no value, not into an empty string.
  const TextCase texts[] = {
      {repeat("\u00e9", 120), repeat("\u00df", 64), repeat("\u00e9", 120), repeat("\u00df", 64)},
      {repeat("\u00e9", 121), repeat("\u00df", 65), repeat("\u00e9", 119) + "\u2026",
       repeat("\u00df", 63) + "\u2026"},
      {"\u3000ACME\u2028", "\u0085R-1\u00a0", "ACME", "R-1"},
      {"\u2007\u3000", "\t\f", std::nullopt, std::nullopt},
  };
  for (const auto& t : texts) {
    VerdictPaper p;
    p.vendor = t.vendor;
    p.number = t.number;
    const auto f = extraction::paper_fields(p);
    EXPECT_EQ(f.vendor, t.vendor_kept) << t.vendor;
    EXPECT_EQ(f.number, t.number_kept) << t.number;
    // The same texts go through the path for owner edits. It cuts and trims exactly as the path
    // for verdicts does, so an overlong vendor is shortened and not refused.
    PaperFields mine;
    mine.vendor = t.vendor;
    mine.number = t.number;
    const auto cleaned = extraction::validate_fields(mine);
    ASSERT_THAT(cleaned, IsOk());
    EXPECT_EQ(cleaned->vendor, t.vendor_kept) << t.vendor;
    EXPECT_EQ(cleaned->number, t.number_kept) << t.number;
  }
  // 1600 is divisible by 400 and has a 29 February; 1900 is divisible by 100 but not by 400 and
  // has none. The full-width digit looks like a 1 but is not ASCII, so it is no digit of a date.
  const std::pair<const char*, std::optional<std::string>> dates[] = {
      {"9999-12-31", "9999-12-31"},      {"1600-02-29", "1600-02-29"}, {"1900-02-29", std::nullopt},
      {"2025-00-10", std::nullopt},      {"2025-01-00", std::nullopt}, {"2025-04-31", std::nullopt},
      {"\uff12025-01-01", std::nullopt}, {"2025/01/01", std::nullopt},
  };
  for (const auto& [text, date] : dates) {
    EXPECT_EQ(extraction::iso_date(text), date) << text;
    PaperFields mine;
    mine.due = text;
    const auto cleaned = extraction::validate_fields(mine);
    // The two functions agree on which of these dates are valid but differ in how they answer:
    // iso_date gives nullopt, while validate_fields refuses the whole edit with a message for the
    // owner.
    if (date) {
      ASSERT_THAT(cleaned, IsOk()) << text;
      EXPECT_EQ(cleaned->due, date);
    } else {
      EXPECT_THAT(cleaned,
                  ErrorIs(ApiErrorIs(ErrorCode::kValidationFailed, "dates must be YYYY-MM-DD")))
          << text;
    }
  }
  // A currency trimmed of tabs, form feeds and the other white space still reads.
  for (const char* text : {"\tusd\f", "\u0085usd\u2028", "\u2007usd"}) {
    EXPECT_EQ(extraction::currency_code(text), "USD") << text;
  }
}

TEST(PaperFields, OwnerEditsAreValidated) {
  struct Case {
    PaperFields in;
    // Holds the expected message; nullopt means the edit is accepted.
    std::optional<std::string> error;
  };
  auto with_amount = [](std::int64_t minor, std::string currency) {
    PaperFields f;
    f.amount = Money{minor, std::move(currency)};
    return f;
  };
  // A good amount beside the VAT figure: only the VAT can fail.
  auto with_vat = [](std::int64_t minor, std::string currency) {
    PaperFields f;
    f.amount = Money{100, "EUR"};
    f.vat = Money{minor, std::move(currency)};
    return f;
  };
  auto with_issued = [](std::string issued) {
    PaperFields f;
    f.issued = std::move(issued);
    return f;
  };
  // The order of checks is fixed by the cases that break two rules: minus one with US reports the
  // currency, so the currency is read before the sign. Dates are stricter here than in a verdict:
  // white space around them is trimmed, but 2025-03-14T10:00 is refused where a verdict would be
  // cut to its day. A blank date is accepted.
  const Case cases[] = {
      {with_amount(100, "usd"), std::nullopt},
      {with_amount(-1, "US"), "currency must be an ISO 4217 code"},
      {with_amount(-1, "USD"), "amount must be \u2265 0 (minor units)"},
      {with_amount(5, "\u00a0eur\u3000"), std::nullopt},
      {with_amount(5, "EURO"), "currency must be an ISO 4217 code"},
      {with_amount(5, "E1R"), "currency must be an ISO 4217 code"},
      {with_amount(5, "\u0131nr"), "currency must be an ISO 4217 code"},
      {with_vat(-1, "US"), "currency must be an ISO 4217 code"},
      {with_vat(-1, "eur"), "amount must be \u2265 0 (minor units)"},
      {with_issued(" 2025-03-14 "), std::nullopt},
      {with_issued("2025-3-4"), "dates must be YYYY-MM-DD"},
      {with_issued("2025-02-30"), "dates must be YYYY-MM-DD"},
      {with_issued("2025-03-14T10:00"), "dates must be YYYY-MM-DD"},
      {with_issued("   "), std::nullopt},
      {with_issued("\u30002025-03-14\u00a0"), std::nullopt},
      {with_issued("2025-03-14\u3000x"), "dates must be YYYY-MM-DD"},
  };
  for (const auto& c : cases) {
    auto got = extraction::validate_fields(c.in);
    if (c.error) {
      EXPECT_THAT(got, ErrorIs(ApiErrorIs(ErrorCode::kValidationFailed, *c.error)));
    } else {
      EXPECT_THAT(got, IsOk());
    }
  }
  // Acceptance alone does not show what will be stored, so these lines check the cleaned values:
  // currency trimmed and in upper case, date trimmed, and a blank date turned into no date.
  auto ok = extraction::validate_fields(with_amount(100, "usd"));
  EXPECT_EQ(ok->amount, (Money{100, "USD"}));
  EXPECT_EQ(extraction::validate_fields(with_amount(5, "\u00a0eur\u3000"))->amount,
            (Money{5, "EUR"}));
  EXPECT_EQ(extraction::validate_fields(with_issued(" 2025-03-14 "))->issued, "2025-03-14");
  EXPECT_EQ(extraction::validate_fields(with_issued("  "))->issued, std::nullopt);
}

TEST_F(ExtractionTest, AnOwnersPaperEditStandsAgainstLaterVerdicts) {
  const auto m = mail({});
  // A VAT figure with nothing else is not enough for a row. The write succeeds but stores nothing,
  // so the later read reports that no fields exist.
  VerdictPaper vat_only;
  vat_only.vat_minor = 100;
  vat_only.currency = "EUR";
  ASSERT_THAT(writing([&](store::WriteTx& tx) {
                return extraction::write_paper(tx, m.message, vat_only, true);
              }),
              IsOk());
  EXPECT_EQ(count("SELECT count(*) FROM extraction"), 0);
  auto get = [&](store::AccountFilter accounts) {
    return reading(
        [&](const store::Connection& c) { return extraction::get_paper(c, accounts, m.message); });
  };
  EXPECT_THAT(get(store::AccountFilter::all()),
              ErrorIs(ApiErrorIs(ErrorCode::kNotFound, "no paper-trail fields")));

  VerdictPaper first;
  first.vendor = "ACME";
  ASSERT_THAT(writing([&](store::WriteTx& tx) {
                return extraction::write_paper(tx, m.message, first, true);
              }),
              IsOk());
  // Built by the id rule for a paper row, kind number 3. The update below finds its row by this
  // id, so the constant has to match the rule that upsert follows.
  const std::int64_t id = m.message * 8 + 3;
  PaperFields mine;
  mine.vendor = "ACME GmbH";
  mine.number = "R-1";
  auto updated = writing([&](store::WriteTx& tx) {
    return extraction::update_paper(tx, store::AccountFilter::all(), id, mine);
  });
  ASSERT_THAT(updated, IsOk());
  EXPECT_TRUE(updated->edited);
  EXPECT_EQ(updated->extraction_id, id);
  // A row outside the caller's accounts is answered as not found, the same as if it did not exist,
  // even though the id is right.
  EXPECT_THAT(writing([&](store::WriteTx& tx) {
                return extraction::update_paper(tx, store::AccountFilter::only({2}), id, mine);
              }),
              ErrorIs(ApiErrorIs(ErrorCode::kNotFound, "paper-trail fields not found")));

  VerdictPaper later;
  later.vendor = "Someone else";
  // The write for the later verdict reports success although it changes nothing, because the row
  // carries the owner's mark. Callers cannot tell from the status whether the verdict was stored.
  ASSERT_THAT(writing([&](store::WriteTx& tx) {
                return extraction::write_paper(tx, m.message, later, true);
              }),
              IsOk());
  auto read = get(store::AccountFilter::all());
  ASSERT_THAT(read, IsOk());
  EXPECT_TRUE(read->edited);
  EXPECT_EQ(read->fields.vendor, "ACME GmbH");
  EXPECT_EQ(count("SELECT trusted FROM extraction WHERE id = " + std::to_string(id)), 1);
  EXPECT_THAT(get(store::AccountFilter::only({2})),
              ErrorIs(ApiErrorIs(ErrorCode::kNotFound, "no paper-trail fields")));
  // There is one row in the table at this point, so the updates in this test need no WHERE clause.
  // Data that cannot be read gives the same answer as no row, and not an internal error.
  exec("UPDATE extraction SET data_json = 'not json'");
  EXPECT_THAT(get(store::AccountFilter::all()),
              ErrorIs(ApiErrorIs(ErrorCode::kNotFound, "no paper-trail fields")));
  // Text that parses but holds no paper variant answers the same.
  for (const char* stored : {R"({"type":"meeting","meeting":{"what":"x"}})", R"({"type":"paper"})",
                             R"({"type":"paper","paper":{"vendor":1}})"}) {
    exec(std::string("UPDATE extraction SET data_json = '") + stored + "'");
    EXPECT_THAT(get(store::AccountFilter::all()),
                ErrorIs(ApiErrorIs(ErrorCode::kNotFound, "no paper-trail fields")))
        << stored;
  }
  exec("UPDATE extraction SET data_json = 'not json'");
  // Only a stored boolean true is an owner's mark: an unreadable row or another value is
  // rewritten by the next verdict.
  for (const char* stored : {"not json", R"({"edited":"true"})", R"([true])"}) {
    // The three texts fail in different ways: one is no JSON at all, one holds the word true as a
    // string, and one is an array with no edited key. In each case the next verdict must win and
    // leave a readable row without the mark.
    exec(std::string("UPDATE extraction SET data_json = '") + stored + "'");
    ASSERT_THAT(writing([&](store::WriteTx& tx) {
                  return extraction::write_paper(tx, m.message, later, true);
                }),
                IsOk());
    auto rewritten = get(store::AccountFilter::all());
    ASSERT_THAT(rewritten, IsOk()) << stored;
    EXPECT_FALSE(rewritten->edited) << stored;
    EXPECT_EQ(rewritten->fields.vendor, "Someone else") << stored;
  }
  // Nor is a mark in a text a document parser would take but that is no JSON text: the
  // verdict rewrites it, and until then the row reads as no paper-trail fields.
  for (const auto& d : ::orvel::testing::not_json_copies(
           R"({"edited":true,"type":"paper","paper":{"vendor":"Mine"}})")) {
    SCOPED_TRACE(d.what);
    exec("UPDATE extraction SET data_json = " + ::orvel::testing::sql_text(d.text));
    EXPECT_THAT(get(store::AccountFilter::all()),
                ErrorIs(ApiErrorIs(ErrorCode::kNotFound, "no paper-trail fields")));
    // The same call that left the owner's row alone earlier now replaces it, since the mark in a
    // damaged text does not count.
    ASSERT_THAT(writing([&](store::WriteTx& tx) {
                  return extraction::write_paper(tx, m.message, later, true);
                }),
                IsOk());
    auto rewritten = get(store::AccountFilter::all());
    ASSERT_THAT(rewritten, IsOk());
    EXPECT_FALSE(rewritten->edited);
    EXPECT_EQ(rewritten->fields.vendor, "Someone else");
  }
}

TEST_F(ExtractionTest, MeetingRowsNeedATimeOrATitleAndAreNoPaperRowsToEdit) {
  const auto m = mail({});
  auto meet = [&](VerdictMeeting v) {
    return writing([&](store::WriteTx& tx) {
      return extraction::write_meeting(tx, m.message, v, TimeZone::utc());
    });
  };
  // The time cannot be read and there is no title, so nothing is left to store. The call still
  // succeeds, without a row.
  ASSERT_THAT(meet({"someday", std::nullopt}), IsOk());
  EXPECT_EQ(count("SELECT count(*) FROM extraction"), 0);
  // A title alone is enough. The time is stored as null, and a meeting read from mail text is
  // stored as untrusted.
  ASSERT_THAT(meet({std::nullopt, "Budget review"}), IsOk());
  EXPECT_EQ(count("SELECT count(*) FROM extraction WHERE kind = 'meeting' AND trusted = 0 AND "
                  "json_extract(data_json, '$.meeting.when') IS NULL"),
            1);
  // Another meeting write for the same message replaces the row above, so the query below meets a
  // single row. The stored time is in milliseconds: 2027-01-20 10:00 UTC is 1,800,439,200 seconds
  // after the epoch.
  ASSERT_THAT(meet({"2027-01-20T10:00:00Z", "Budget review"}), IsOk());
  EXPECT_EQ(count("SELECT json_extract(data_json, '$.meeting.when') FROM extraction"),
            1'800'439'200'000);

  // An owner's paper edit names a paper row: a meeting row's id is not one, and the fields
  // are checked before any row is looked for.
  const std::int64_t meeting = count("SELECT id FROM extraction WHERE kind = 'meeting'");
  PaperFields good;
  good.vendor = "ACME";
  PaperFields bad;
  bad.amount = Money{5, "EU"};
  struct Case {
    std::int64_t id;
    PaperFields fields;
    ErrorCode code;
    const char* message;
  };
  // The bad currency wins over both a row of the wrong kind and an id that names no row, so an
  // edit with bad fields gives the same answer whatever the id is.
  const Case cases[] = {
      {meeting, good, ErrorCode::kNotFound, "paper-trail fields not found"},
      {meeting, bad, ErrorCode::kValidationFailed, "currency must be an ISO 4217 code"},
      {999'999, bad, ErrorCode::kValidationFailed, "currency must be an ISO 4217 code"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(writing([&](store::WriteTx& tx) {
                  return extraction::update_paper(tx, store::AccountFilter::all(), c.id, c.fields);
                }),
                ErrorIs(ApiErrorIs(c.code, c.message)))
        << c.id;
  }
  EXPECT_EQ(count("SELECT count(*) FROM extraction WHERE kind = 'paper'"), 0);
}

// ---- Home invitations and the recheck -----------------------------------------------------

class InvitesTest : public ExtractionTest {
 protected:
  // Stores one version of an invitation. UID, sequence and method go into the extras at the top
  // level, and the thread name doubles as the title, so a listing can be compared by title. The
  // defaults give a neutral subject and the first account; each call creates a mail of its own,
  // since a message holds one row per kind.
  void invite(const std::string& thread, std::int64_t at, std::optional<std::string> uid,
              std::int64_t sequence, std::optional<std::string> method, std::int64_t starts,
              std::string subject = "Invitation", std::int64_t account = 1) {
    const auto m = mail({.account = account, .thread = thread, .at = at, .subject = subject});
    contract::types::extraction::InviteExtraction inv;
    inv.title = thread;
    inv.starts_at = starts;
    nlohmann::json extras = {{"sequence", sequence}};
    // A missing UID or method is written as an explicit null and not left out, so the listing is
    // tested with keys that are present but empty.
    extras["uid"] = uid ? nlohmann::json(*uid) : nlohmann::json(nullptr);
    extras["method"] = method ? nlohmann::json(*method) : nlohmann::json(nullptr);
    ASSERT_THAT(writing([&](store::WriteTx& tx) {
                  return extraction::upsert(tx, m.message, Kind::kInvite, InviteVariant{inv},
                                            extras, true, std::nullopt);
                }),
                IsOk());
  }
  // Returns titles in the order of the listing. The order checked in these tests follows the time
  // of the mail, oldest first, and not the start of the meeting.
  std::vector<std::string> listed(std::int64_t from, std::int64_t to) {
    auto got = reading([&](const store::Connection& c) {
      return extraction::invites(c, store::AccountFilter::all(), from, to, TimeZone::utc());
    });
    EXPECT_THAT(got, IsOk());
    std::vector<std::string> out;
    if (got) {
      for (const auto& e : *got) out.push_back(e.invite.title);
    }
    return out;
  }
};

TEST_F(InvitesTest, EachInvitationIsListedOnceInItsLatestVersion) {
  const std::int64_t start = kNow + kDay;
  // The sequence number comes before arrival: the resend comes third but has sequence 1, so it
  // does not displace the update with sequence 2.
  invite("first", 1, "u1", 0, "REQUEST", start);
  invite("update", 2, "u1", 2, "request", start);
  invite("older resend", 3, "u1", 1, "REQUEST", start);
  invite("cancelled", 4, "u2", 1, "REQUEST", start);
  invite("cancel", 5, "u2", 1, "CANCEL", start);
  invite("older after cancel", 6, "u2", 0, "REQUEST", start);
  // With equal sequence numbers the later mail wins. This version has sequence 1 like the
  // cancellation before it, so it brings the invitation back, and its missing method does not stop
  // it from being listed.
  invite("same sequence again", 6, "u2", 1, std::nullopt, start - 1);
  invite("reply", 7, "u3", 0, "REPLY", start);
  invite("answer", 8, "u4", 0, "REQUEST", start, "  ACCEPTED: Sync");
  invite("answer in capitals", 8, "u7", 0, "REQUEST", start,
         "\u00a0\u3000\u041f\u0420\u0418\u041d\u042f\u0422\u041e: "
         "\u0412\u0441\u0442\u0440\u0435\u0447\u0430");
  invite("no uid a", 9, std::nullopt, 0, std::nullopt, start);
  invite("no uid b", 10, std::nullopt, 0, std::nullopt, start);
  // Versions are matched by UID across accounts. This one ties with the update on sequence 2 and
  // is the later mail, so it takes the place of the copy in account 1 and the invitation appears
  // once.
  invite("other account", 11, "u1", 2, "REQUEST", start, "Invitation", 2);
  // The window includes its start and excludes its end: this row begins exactly at the end and is
  // left out, while the next begins exactly at the start and is listed.
  invite("at the end", 12, "u5", 0, "REQUEST", start + kDay);
  invite("at the start", 13, "u6", 0, "REQUEST", start - kDay);
  // Methods are read in any ASCII case; a cancellation without a UID cancels nothing.
  invite("refresh", 14, "u8", 0, "Refresh", start);
  invite("declined counter", 15, "u9", 0, "declineCounter", start);
  invite("counter", 16, "u10", 0, "counter", start);
  invite("cancel without uid", 17, std::nullopt, 0, "cancel", start);
  EXPECT_EQ(listed(start - kDay, start + kDay),
            (std::vector<std::string>{"same sequence again", "no uid a", "no uid b",
                                      "other account", "at the start"}));
}

// A row whose data a document parser would take but that is no JSON text is not listed.
TEST_F(InvitesTest, DataThatIsNoJsonTextListsNoInvitation) {
  const std::int64_t start = kNow + kDay;
  invite("damaged", 1, "d1", 0, "REQUEST", start);
  // Checked first with intact data, so the empty results below can come only from the damage.
  ASSERT_EQ(listed(start - kDay, start + kDay), (std::vector<std::string>{"damaged"}));
  const auto stored = reading([&](const store::Connection& c) {
    return c.query_text("SELECT data_json FROM extraction WHERE kind = 'invite'")
        .value_or(std::nullopt);
  });
  ASSERT_TRUE(stored.has_value());
  for (const auto& d : ::orvel::testing::not_json_copies(*stored)) {
    exec("UPDATE extraction SET data_json = " + ::orvel::testing::sql_text(d.text) +
         " WHERE kind = 'invite'");
    EXPECT_TRUE(listed(start - kDay, start + kDay).empty()) << d.what;
  }
}

// The listing reads the rows starting in the window and the other versions of their
// invitations: a version that starts elsewhere still replaces or cancels the one inside,
// and a removed message's version counts for nothing.
TEST_F(InvitesTest, VersionsStartingOutsideTheWindowStillDecide) {
  const std::int64_t start = kNow + kDay;
  const std::int64_t away = start + 30 * kDay;
  // Four invitations, each with one version inside the window and one far outside. The first is
  // replaced by sequence 1 over 0, the second cancelled by a later mail with an equal sequence,
  // and the third inside has 4 against an earlier 5. The fourth has its newer version deleted, so
  // the older one stands again.
  invite("moved away", 1, "m1", 0, "REQUEST", start);
  invite("moved away later", 2, "m1", 1, "REQUEST", away);
  invite("cancelled elsewhere", 3, "m2", 0, "REQUEST", start);
  invite("cancel elsewhere", 4, "m2", 0, "CANCEL", away);
  invite("stale elsewhere", 5, "m3", 5, "REQUEST", away);
  invite("stale inside", 6, "m3", 4, "REQUEST", start);
  invite("kept", 7, "m4", 0, "REQUEST", start);
  invite("deleted version", 8, "m4", 1, "REQUEST", away);
  exec(
      "UPDATE message SET deleted_at = 1 WHERE subject = 'Invitation' AND id = (SELECT "
      "message_id FROM extraction WHERE json_extract(data_json, '$.invite.title') = "
      "'deleted version')");
  EXPECT_EQ(listed(start - kDay, start + kDay), std::vector<std::string>{"kept"});
  // Seen from the other window, the winning versions are listed where they start. The cancellation
  // and the deleted version appear in neither window.
  EXPECT_EQ(listed(away, away + kDay),
            (std::vector<std::string>{"moved away later", "stale elsewhere"}));
}

// The UID alone names an invitation, whatever kind of row carries it: a mail meeting that
// holds a UID is replaced or cancelled by a later version starting outside the window.
TEST_F(InvitesTest, AMeetingRowWithAUidIsAVersionLikeAnyOther) {
  const std::int64_t start = kNow + kDay;
  const std::int64_t away = start + 30 * kDay;
  // The meeting carries a UID but no sequence number. Its time and title come from the variant,
  // just as for a meeting read from mail text.
  auto meeting = [&](const std::string& thread, std::int64_t at, const std::string& uid) {
    const auto m = mail({.thread = thread, .at = at, .subject = thread, .text = "Lunch tomorrow?"});
    ASSERT_THAT(writing([&](store::WriteTx& tx) {
                  return extraction::upsert(tx, m.message, Kind::kMeeting,
                                            MeetingVariant{{start, thread}},
                                            nlohmann::json{{"uid", uid}}, false, std::nullopt);
                }),
                IsOk());
  };
  // A cancellation with sequence 0 beats Lunch, so a missing sequence ranks no higher than 0.
  // Supper, further down, also has none and still replaces an invitation with sequence 0, so it
  // ranks no lower either: missing counts as 0 and the later mail decides.
  meeting("Lunch", kNow, "q1");
  invite("lunch cancelled", kNow + 1, "q1", 0, "CANCEL", away);
  meeting("Dinner", kNow, "q2");
  invite("dinner moved", kNow + 1, "q2", 1, "REQUEST", away);
  meeting("Breakfast", kNow, "q3");
  // A later version without a time replaces the invitation and, having no start, is not
  // listed itself.
  invite("supper", kNow, "q4", 0, "REQUEST", start);
  const auto untimed = mail({.thread = "Supper", .at = kNow + 1, .subject = "Supper"});
  ASSERT_THAT(writing([&](store::WriteTx& tx) {
                return extraction::upsert(tx, untimed.message, Kind::kMeeting,
                                          MeetingVariant{{std::nullopt, "Supper"}},
                                          nlohmann::json{{"uid", "q4"}}, false, std::nullopt);
              }),
              IsOk());
  EXPECT_EQ(listed(kNow, kNow + 3 * kDay), std::vector<std::string>{"Breakfast"});
  EXPECT_EQ(listed(away, away + kDay), std::vector<std::string>{"dinner moved"});
}

// A SEQUENCE past the signed 64-bit range, or one that is not an integer, counts as 0, so an
// equal later version wins; a negative one stays below 0.
TEST_F(InvitesTest, SequencesThatDoNotReadCountAsZero) {
  // Each pair stores the odd sequence first and a plain 0 second. If the odd value were read as a
  // large number, the first row would win; because it counts as 0, the two tie and the later mail
  // is listed.
  const std::int64_t start = kNow + kDay;
  const std::pair<const char*, const char*> stored[] = {
      {"9223372036854775808", "huge"},
      {"18446744073709551615", "largest"},
      {"\"9\"", "text"},
      {"2.5", "fraction"},
  };
  std::int64_t at = 1;
  for (const auto& [sequence, uid] : stored) {
    invite(std::string(uid) + " first", at++, uid, 777, "REQUEST", start);
    // The helper accepts only a signed 64-bit number, so 777 is written as a marker and replaced
    // in the stored text. This relies on the JSON being stored without a space after the colon;
    // with one, the marker would stay and its 777 would beat the later 0.
    exec(std::string("UPDATE extraction SET data_json = replace(data_json, '\"sequence\":777', "
                     "'\"sequence\":") +
         sequence + "') WHERE json_extract(data_json, '$.uid') = '" + uid + "'");
    invite(std::string(uid) + " then", at++, uid, 0, "REQUEST", start);
  }
  invite("negative first", at++, "negative", 0, "REQUEST", start);
  // Here the later mail loses, because minus one is below 0. If negative numbers were also turned
  // into 0, this row would win the tie.
  invite("negative then", at++, "negative", -1, "REQUEST", start);
  EXPECT_EQ(listed(start - kDay, start + kDay),
            (std::vector<std::string>{"huge then", "largest then", "text then", "fraction then",
                                      "negative first"}));
}

// A UID that is only white space names no invitation: such rows are listed each on its own
// and a cancellation carrying one cancels nothing. Any other UID is kept as written, so one
// with spaces around it is another invitation than the bare one.
TEST_F(InvitesTest, BlankUidsNameNoInvitationAndOthersStayUntrimmed) {
  const std::int64_t start = kNow + kDay;
  invite("space", 1, " ", 0, "REQUEST", start);
  invite("space again", 2, " ", 0, "REQUEST", start);
  invite("ideographic", 3, "\u3000\u00a0", 0, "REQUEST", start);
  invite("line separators", 4, "\u2028\u0085\t\f", 0, "REQUEST", start);
  // This cancellation has the same blank UID text as the row called ideographic and a higher
  // sequence, so it would cancel that row if blank text counted as a name.
  invite("blank cancel", 5, "\u3000\u00a0", 5, "CANCEL", start);
  invite("bare", 6, "u1", 0, "REQUEST", start);
  invite("padded", 7, " u1\u2007", 0, "REQUEST", start);
  auto got = reading([&](const store::Connection& c) {
    return extraction::invites(c, store::AccountFilter::all(), start - kDay, start + kDay,
                               TimeZone::utc());
  });
  ASSERT_THAT(got, IsOk());
  std::vector<std::pair<std::string, std::optional<std::string>>> listed;
  // The UID is compared along with the title: a blank one must come out as nullopt, while the
  // padded one keeps its surrounding spaces.
  for (const auto& e : *got) listed.emplace_back(e.invite.title, e.uid);
  using Entry = std::pair<std::string, std::optional<std::string>>;
  EXPECT_EQ(listed, (std::vector<Entry>{{"space", std::nullopt},
                                        {"space again", std::nullopt},
                                        {"ideographic", std::nullopt},
                                        {"line separators", std::nullopt},
                                        {"bare", "u1"},
                                        {"padded", " u1\u2007"}}));
}

// Each answer prefix hides its row after any leading white space and in any letter case;
// a subject that merely resembles one is listed.
TEST_F(InvitesTest, AnswerSubjectsAreNotListed) {
  const std::int64_t start = kNow + kDay;
  // The listed subjects each miss the pattern by one detail: no colon after the word, a reply
  // prefix in front, a space before the colon, or only the first half of a longer phrase.
  const std::pair<const char*, bool> subjects[] = {
      {"\u0085ACCEPTED: a", false},
      {"\u2028Declined: b", false},
      {"	TENTATIVE: c", false},
      {"Tentatively Accepted: d", false},
      {"\u3000UPDATED PROPOSAL: e", false},
      {"New Time Proposed: f", false},
      {"\u041f\u0420\u0418\u041d\u042f\u0422\u041e: g", false},
      {"\u00a0\u041e\u0422\u041a\u041b\u041e\u041d\u0415\u041d\u041e: h", false},
      {"\u041f\u043e\u0434 \u0412\u043e\u043f\u0440\u043e\u0441\u043e\u043c: i", false},
      {"\u041f\u0420\u0415\u0414\u0412\u0410\u0420\u0418\u0422\u0415\u041b\u042c\u041d\u041e "
       "\u041f\u0420\u0418\u041d\u042f\u0422\u041e: j",
       false},
      {"Accepted a", true},
      {"Re: Accepted: b", true},
      {"accepted : c", true},
      {"Tentatively: d", true},
      {"\u041f\u0420\u0418\u041d\u042f\u0422\u041e c", true},
  };
  std::vector<std::string> want;
  std::int64_t at = 1;
  for (const auto& [subject, shown] : subjects) {
    const std::string title = "t" + std::to_string(at);
    // No UID is given, so no row can replace another and the subject alone decides whether it is
    // listed. The title is built from the counter before the counter moves on.
    invite(title, at++, std::nullopt, 0, "REQUEST", start, subject);
    if (shown) want.push_back(title);
  }
  EXPECT_EQ(listed(start - kDay, start + kDay), want);
}

TEST_F(InvitesTest, MailMeetingsAreListedWhenPlausible) {
  const std::int64_t start = kNow + kDay;
  auto meeting = [&](const std::string& thread, std::int64_t at, std::int64_t when,
                     std::string text) {
    const auto m = mail({.thread = thread, .at = at, .subject = thread, .text = text});
    ASSERT_THAT(writing([&](store::WriteTx& tx) {
                  return extraction::upsert(tx, m.message, Kind::kMeeting,
                                            MeetingVariant{{when, thread}}, nullptr, false,
                                            std::nullopt);
                }),
                IsOk());
  };
  // Four meetings, and only the first passes. Invoice has a day word but nothing in its text that
  // speaks of a meeting, Outside starts after the window, and Before mail was sent four days after
  // the time it names.
  meeting("Lunch", kNow, start, "Lunch tomorrow?");
  meeting("Invoice", kNow, start, "Pay tomorrow");
  meeting("Outside", kNow, start + 10 * kDay, "Call then");
  meeting("Before mail", kNow + 5 * kDay, start, "Call");
  EXPECT_EQ(listed(kNow, kNow + 3 * kDay), std::vector<std::string>{"Lunch"});
}

// A meeting whose day the calendar cannot hold is believed: only a day that can be told
// apart from the mail's day can lie before it.
TEST_F(InvitesTest, AMeetingDayBeyondTheCalendarIsPlausible) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  auto meeting = [&](const std::string& thread, std::int64_t at, std::int64_t when) {
    const auto m = mail({.thread = thread, .at = at, .subject = thread, .text = "Lunch tomorrow?"});
    ASSERT_THAT(writing([&](store::WriteTx& tx) {
                  return extraction::upsert(tx, m.message, Kind::kMeeting,
                                            MeetingVariant{{when, thread}}, nullptr, false,
                                            std::nullopt);
                }),
                IsOk());
  };
  // The window ends at the largest value and its end is exclusive, so this meeting has to start
  // one below it to be inside. Its day cannot be worked out, so it cannot be held against the
  // mail, whereas the meeting ten days before its mail has a real day and is dropped.
  meeting("Far ahead", kNow, kMax - 1);
  meeting("Far back", kNow + 1, kMin + 1);
  meeting("Before mail", kNow + 2, kNow - 10 * kDay);
  meeting("Tomorrow", kNow + 3, kNow + kDay);
  EXPECT_EQ(listed(kMin, kMax), (std::vector<std::string>{"Far ahead", "Far back", "Tomorrow"}));
}

// A plausibility check that cannot read the mail counts as plausible.
TEST_F(InvitesTest, AMeetingWhosePlausibilityCannotBeReadIsListed) {
  const std::int64_t start = kNow + kDay;
  const auto m =
      mail({.thread = "Invoice", .at = kNow, .subject = "Invoice", .text = "Pay tomorrow"});
  ASSERT_THAT(writing([&](store::WriteTx& tx) {
                return extraction::upsert(tx, m.message, Kind::kMeeting,
                                          MeetingVariant{{start, "Invoice"}}, nullptr, false,
                                          std::nullopt);
              }),
              IsOk());
  // With the mail readable, the text about a payment makes the meeting implausible. This shows
  // that the row listed further down gets there only because the check could not be made.
  EXPECT_EQ(listed(kNow, kNow + 3 * kDay), std::vector<std::string>{});
  std::vector<std::string> titles;
  (void)writing([&](store::WriteTx& tx) -> Result<void> {
    // Dropping the view makes reading the mail body fail while the extraction rows stay readable.
    // The listing has to run on this same connection and inside this transaction, since the change
    // is visible only here.
    EXPECT_TRUE(tx.conn().exec("DROP VIEW temp.v_message_body").has_value());
    auto got = extraction::invites(tx.conn(), store::AccountFilter::all(), kNow, kNow + 3 * kDay,
                                   TimeZone::utc());
    EXPECT_THAT(got, IsOk());
    if (got) {
      for (const auto& e : *got) titles.push_back(e.invite.title);
    }
    // Returning an error makes the transaction roll back, which restores the view for the rest of
    // the fixture.
    return std::unexpected(ApiError{ErrorCode::kInternal, "rolled back"});
  });
  EXPECT_EQ(titles, std::vector<std::string>{"Invoice"});
}

TEST_F(InvitesTest, TheRecheckRunsOnceAndFindsCodesTheRulesMissed) {
  // Three mails with much the same wording, each with a code the rules can find. The second is
  // skipped because it already has a row, the third because a model and not the rule filed it, so
  // the expected count is 1.
  const auto missed = mail({.thread = "missed",
                            .at = kNow,
                            .subject = "Your code",
                            .text = "Your verification code is 482913"});
  const auto has_row = mail({.thread = "has",
                             .at = kNow,
                             .subject = "Your code",
                             .text = "Your verification code is 111222"});
  const auto llm = mail({.thread = "llm",
                         .at = kNow,
                         .subject = "Your code",
                         .text = "Your verification code is 333444"});
  classify(missed.message, "notifications", "rule");
  classify(has_row.message, "notifications", "rule");
  classify(llm.message, "notifications", "llm");
  exec("UPDATE classification SET why = 'One-time code'");
  // A link row that has already run out at kNow is enough to exempt the message: the recheck skips
  // it for having a row of that kind, not for having a usable code.
  ASSERT_THAT(code(has_row.message, true, kNow, Kind::kMagicLink), IsOk());
  // A start-up whose transaction fails after the pass keeps neither its rows nor its mark.
  EXPECT_THAT(cut_short([](store::WriteTx& tx) {
                return extraction::recheck_otp_rule(tx, TimeZone::utc());
              }),
              ::testing::Optional(ApiErrorIs(ErrorCode::kInternal, "later step failed")));
  EXPECT_EQ(count("SELECT count(*) FROM meta WHERE key = 'triage.otpRuleRecheck.r10_08'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM extraction WHERE kind = 'otp'"), 0);
  auto first = writing(
      [&](store::WriteTx& tx) { return extraction::recheck_otp_rule(tx, TimeZone::utc()); });
  EXPECT_THAT(first, IsOkAndHolds(1));
  EXPECT_EQ(count("SELECT count(*) FROM extraction WHERE kind = 'otp'"), 1);
  EXPECT_EQ(
      count("SELECT count(*) FROM extraction WHERE message_id = " + std::to_string(missed.message)),
      1);
  // The mark written by the first run ends the second before it looks at any mail, so the result
  // is 0.
  auto second = writing(
      [&](store::WriteTx& tx) { return extraction::recheck_otp_rule(tx, TimeZone::utc()); });
  EXPECT_THAT(second, IsOkAndHolds(0));
}

// Without candidates the pass still leaves its mark; with them it counts each conversation
// once, however many of its messages it looked at.
TEST_F(InvitesTest, TheRecheckCountsConversationsAndMarksWithoutCandidates) {
  const auto recheck = [&] {
    return writing(
        [&](store::WriteTx& tx) { return extraction::recheck_otp_rule(tx, TimeZone::utc()); });
  };
  EXPECT_THAT(recheck(), IsOkAndHolds(0));
  EXPECT_EQ(count("SELECT count(*) FROM meta WHERE key = 'triage.otpRuleRecheck.r10_08' AND "
                  "value = '1'"),
            1);
  // Removes the mark left by the empty run; without this the next call would return 0 at once.
  exec("DELETE FROM meta WHERE key = 'triage.otpRuleRecheck.r10_08'");
  const std::pair<const char*, std::int64_t> mails[] = {
      {"one", kNow}, {"one", kNow + 1}, {"two", kNow}};
  for (const auto& [thread, at] : mails) {
    const auto m = mail({.thread = thread,
                         .at = at,
                         .subject = "Your code",
                         .text = "Your verification code is 482913"});
    classify(m.message, "notifications", "rule");
  }
  exec("UPDATE classification SET why = 'One-time code'");
  // Three messages in two conversations: the return value counts conversations and gives 2, while
  // each message gets its own row, which makes 3.
  EXPECT_THAT(recheck(), IsOkAndHolds(2));
  EXPECT_EQ(count("SELECT count(*) FROM extraction WHERE kind = 'otp'"), 3);
}

// Only live mail the code rule itself filed, with its reason word for word, is looked at
// again.
TEST_F(InvitesTest, TheRecheckTakesOnlyLiveMailTheCodeRuleFiled) {
  // All the mails have the same text with a readable code, so only the filing decides. The padded
  // case differs by a single trailing space, which rules out trimming or matching by prefix.
  const struct {
    const char* thread;
    const char* decided_by;
    const char* why;
    bool deleted;
    bool taken;
  } cases[] = {
      {"rule", "rule", "One-time code", false, true},
      {"deleted", "rule", "One-time code", true, false},
      {"lower case", "rule", "one-time code", false, false},
      {"padded", "rule", "One-time code ", false, false},
      {"fallback", "fallback", "One-time code", false, false},
      {"user", "user", "One-time code", false, false},
  };
  std::vector<std::int64_t> taken;
  for (const auto& c : cases) {
    const auto m = mail({.thread = c.thread,
                         .at = kNow,
                         .subject = "Your code",
                         .text = "Your verification code is 482913"});
    classify(m.message, "notifications", c.decided_by);
    const std::string id = std::to_string(m.message);
    exec(std::string("UPDATE classification SET why = '") + c.why + "' WHERE message_id = " + id);
    if (c.deleted) exec("UPDATE message SET deleted_at = 1 WHERE id = " + id);
    if (c.taken) taken.push_back(m.message);
  }
  EXPECT_THAT(writing([&](store::WriteTx& tx) {
                return extraction::recheck_otp_rule(tx, TimeZone::utc());
              }),
              IsOkAndHolds(1));
  EXPECT_EQ(count("SELECT count(*) FROM extraction WHERE kind = 'otp'"), 1);
  // The count above would also be right for the wrong mail, so this reads the message id out of
  // the one row.
  EXPECT_EQ(count("SELECT message_id FROM extraction WHERE kind = 'otp'"), taken.front());
}

TEST_F(InvitesTest, LateCodeRowsComeOnlyWhenNoneExists) {
  const auto m = mail({.at = 0, .subject = "Hi"});
  // With the times of the mail at 0, a lifetime counted from the mail would have ended long ago.
  // The expected end is counted from the time passed in: kNow plus 900,000 milliseconds, which is
  // 15 minutes.
  exec("UPDATE message SET internal_at = 0");
  ASSERT_THAT(writing([&](store::WriteTx& tx) {
                return extraction::ensure_otp_row(tx, m.message, "Your code",
                                                  "Your verification code is 482913", kNow);
              }),
              IsOk());
  EXPECT_EQ(count("SELECT expires_at FROM extraction WHERE kind = 'otp'"), kNow + 900'000);
  EXPECT_EQ(count("SELECT trusted FROM extraction WHERE kind = 'otp'"), 0);
  // A different code for the same message must not replace the first. The call succeeds and leaves
  // the existing row as it was.
  ASSERT_THAT(writing([&](store::WriteTx& tx) {
                return extraction::ensure_otp_row(tx, m.message, "Your code",
                                                  "Your verification code is 999888", kNow);
              }),
              IsOk());
  EXPECT_EQ(count("SELECT count(*) FROM extraction WHERE json_extract(data_json, '$.code') = "
                  "'482913'"),
            1);
}

// ---- the one-time rewrite of stored one-liners --------------------------------------------

class OneLinerBackfill : public TriageTest {
 protected:
  OneLinerBackfill() { add_account(1); }
  // Gives a stored NULL and a missing row different texts, so a test can tell a line that was left
  // empty from a classification that is not there.
  std::string line(std::int64_t message) {
    return reading([&](const store::Connection& c) {
      auto v = c.query_text(
          "SELECT COALESCE(one_liner, '<null>') FROM classification WHERE "
          "message_id = " +
          std::to_string(message));
      return v && *v ? **v : std::string("<missing>");
    });
  }
  Result<std::int64_t> run() {
    return writing([&](store::WriteTx& tx) { return one_liner::backfill(tx, TimeZone::utc()); });
  }
};

TEST_F(OneLinerBackfill, RewritesOldLinesOnceAndAFailedRunKeepsNothing) {
  // Mail of Friday 15 January 2027.
  struct Case {
    std::optional<std::string> stored;
    std::string after;
    // A sent time past the year 9999 gives the mail no day: its day words stay.
    bool dayless = false;
  };
  // The mail is from Friday the 15th, so tomorrow becomes 16 Jan. The third line goes through both
  // rewrites: the day word becomes a date, then the words about who says it are cut and the rest
  // gets a capital. The last has the same text but no usable day, so only the second rewrite
  // applies.
  const std::vector<Case> cases = {
      {"Meeting tomorrow at 10", "Meeting on 16 Jan at 10"},
      {"The bank assistant says you need to sign the form by Friday",
       "Need to sign the form by Friday"},
      {"The bank says you should sign tomorrow", "Should sign on 16 Jan"},
      {"Says hello", "Says hello"},
      {std::nullopt, "<null>"},
      {"The bank says you should sign tomorrow", "Should sign tomorrow", true},
  };
  std::vector<std::int64_t> messages;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto m = mail({.thread = "t" + std::to_string(i), .at = kNow, .subject = "Hi"});
    classify(m.message, "primary", "llm", cases[i].stored);
    if (cases[i].dayless) {
      exec("UPDATE message SET sent_at = 400000000000000000 WHERE id = " +
           std::to_string(m.message));
    }
    messages.push_back(m.message);
  }
  // The digest keeps its own copy of the second line. The rewrite has to reach it too, or the
  // digest would go on showing the old wording.
  exec(
      "INSERT INTO digest(id, day, view_key) VALUES (1, '2027-01-15', 'bullshit');"
      "INSERT INTO digest_item(digest_id, message_id, one_liner) VALUES (1, " +
      std::to_string(messages[1]) +
      ", 'The bank assistant says you need to sign the form "
      "by Friday')");

  // The run does its work and the transaction then fails. Neither marks nor new lines may remain,
  // because a mark without its rewrite would keep the old lines for good.
  EXPECT_THAT(
      cut_short([](store::WriteTx& tx) { return one_liner::backfill(tx, TimeZone::utc()); }),
      ::testing::Optional(ApiErrorIs(ErrorCode::kInternal, "later step failed")));
  EXPECT_EQ(count("SELECT count(*) FROM meta WHERE key LIKE 'triage.oneLiner%'"), 0);
  EXPECT_EQ(line(messages[0]), "Meeting tomorrow at 10");

  // Dates: the first and third lines; glanceable: the second, third and last; the digest copy.
  EXPECT_THAT(run(), IsOkAndHolds(6));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(line(messages[i]), cases[i].after) << i;
  }
  EXPECT_EQ(reading([&](const store::Connection& c) {
              auto v = c.query_text("SELECT one_liner FROM digest_item");
              return v && *v ? **v : std::string();
            }),
            "Need to sign the form by Friday");
  EXPECT_EQ(count("SELECT count(*) FROM meta WHERE key IN ('triage.oneLinerDates.v1', "
                  "'triage.oneLinerGlanceable.v1') AND value = '1'"),
            2);

  // Marked: a line stored since is left alone.
  classify(messages[3], "primary", "llm", std::string("Due tomorrow"));
  EXPECT_THAT(run(), IsOkAndHolds(0));
  EXPECT_EQ(line(messages[3]), "Due tomorrow");
}

// A stored line at the length limit stays within it when a day word becomes a longer date.
TEST_F(OneLinerBackfill, ALineGrownByItsDateStaysWithinTheLimit) {
  // The limit is 120 characters: a word of 7, a space, a day word of 6, another space and 105
  // letters of padding. The date that replaces the day word has 9 characters, so the line would
  // grow to 123 and has to be shortened.
  std::string pad;
  for (int i = 0; i < 105; ++i) pad += "\u044f";
  const std::string stored =
      "\u0412\u0441\u0442\u0440\u0435\u0447\u0430 "
      "\u0437\u0430\u0432\u0442\u0440\u0430 " +
      pad;
  ASSERT_EQ(base::utf8_char_count(stored), 120u);
  const auto m = mail({.thread = "t", .at = kNow, .subject = "Hi"});
  classify(m.message, "primary", "llm", stored);
  ASSERT_THAT(run(), IsOk());
  const auto after = line(m.message);
  // The start is checked as well as the length, so the shortening has to come out of the padding
  // at the end and not out of the new date.
  EXPECT_THAT(after, ::testing::StartsWith("\u0412\u0441\u0442\u0440\u0435\u0447\u0430 16 "
                                           "\u044f\u043d\u0432\u0430\u0440\u044f"));
  EXPECT_LE(base::utf8_char_count(after), 120u) << after;
}

}  // namespace
}  // namespace orvel::triage::testing
