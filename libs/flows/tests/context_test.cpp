// A run's message context on the real store (text rule, cut, AI tests, paper data,
// attachments), the paper and money tables, source paths, trigger matching, rule
// conditions, earlier mail and the step helpers.
#include <nlohmann/json.hpp>

#include "fixture.h"
#include "orvel/flows/ai.h"
#include "orvel/flows/context.h"
#include "orvel/flows/helpers.h"
#include "orvel/flows/runner.h"
#include "orvel/flows/runs.h"
#include "orvel/flows/templates.h"
#include "orvel/flows/triggers.h"
#include "orvel/testing/stored_json.h"

namespace orvel::flows {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Shows how the nested paper form becomes flat fields. In the first case 12345 in "eur" gives
// amount 123.45 beside the kept amountMinor, vendor is repeated as counterparty and issued as
// date, and the unknown "extra" is dropped. An amount that lacks a whole number or a text currency
// vanishes together with its currency. Null members are left out. A value without a "paper" object
// comes back unchanged.
TEST(PaperFields, FlattenTheNestedForm) {
  struct Case {
    json stored, want;
  };
  const std::vector<Case> cases = {
      {json::parse(R"({"paper":{"vendor":"V","amount":{"amountMinor":12345,"currency":"eur"},
                     "issued":"D","extra":1}})"),
       json::parse(R"({"amount":123.45,"amountMinor":12345,"counterparty":"V","currency":"eur",
                     "date":"D","issued":"D","vendor":"V"})")},
      {json::parse(R"({"paper":{"amount":{"amountMinor":1.5,"currency":"EUR"},"number":"7"}})"),
       json::parse(R"({"number":"7"})")},
      {json::parse(R"({"paper":{"amount":{"amountMinor":5},"vat":{"amountMinor":19,
                     "currency":"KWD"},"due":"X","vendor":null}})"),
       json::parse(R"({"due":"X","vat":0.019})")},
      {json::parse(R"({"paper":{}})"), json::object()},
      // Only an integer that fits 64 signed bits is an amount: 1.0 is a floating number.
      {json::parse(R"({"paper":{"amount":{"amountMinor":1.0,"currency":"EUR"},
                     "vat":{"amountMinor":9223372036854775808,"currency":"EUR"}}})"),
       json::object()},
      {json::parse(R"({"paper":{"amount":{"amountMinor":-9223372036854775808,"currency":"JPY"},
                     "vat":{"amountMinor":7,"currency":7},"number":null,"issued":null}})"),
       json::parse(R"({"amount":-9223372036854775808.0,"amountMinor":-9223372036854775808,
                     "currency":"JPY"})")},
      {json::parse(R"({"amountMinor":700})"), json::parse(R"({"amountMinor":700})")},
      {json::parse(R"({"paper":[1]})"), json::parse(R"({"paper":[1]})")},
      {json(3), json(3)},
  };
  for (const auto& c : cases) EXPECT_EQ(context::paper_fields(c.stored), c.want) << c.stored;
  // Equal JSON values may still be written differently, so the text is compared once as well.
  EXPECT_EQ(context::paper_fields(cases[0].stored).dump(), cases[0].want.dump())
      << "members in name order";
}

// The yen has no minor unit, so 500 stays 500. The dinars divide by 1000: 1234 gives 1.234.
// Everything else here divides by 100, including the unknown "EURO" and an empty code. Case does
// not matter, as "jpy" and "bhd" show.
TEST(MoneyValue, DivisorsByCurrency) {
  struct Case {
    std::int64_t minor;
    const char* currency;
    double want;
  };
  const std::vector<Case> cases = {
      {12345, "EUR", 123.45}, {500, "jpy", 500.0}, {1234, "KWD", 1.234}, {1234, "bhd", 1.234},
      {1234, "EURO", 12.34},  {1234, "", 12.34},   {-50, "USD", -0.5}};
  for (const auto& c : cases) {
    EXPECT_EQ(context::money_value(c.minor, c.currency), json(c.want)) << c.currency;
  }
}

TEST(SourceValue, PathsAndFallbacks) {
  context::MsgCtx msg;
  msg.message_id = 5;
  msg.thread_id = 9;
  msg.sent_at = 1234;
  msg.subject = "Invoice";
  // Flat fields with no "amount" and no "counterparty", so the paths with these names have to fall
  // back on amountMinor (700) and vendor ("ACME").
  msg.paper =
      std::make_shared<const json>(json::parse(R"({"vendor":"ACME","amountMinor":700,"n":null})"));
  struct Case {
    const char* path;
    json want;
  };
  // A path that names nothing gives null and not an error; this includes a wrong capital
  // ("Message.subject") and a bare "paper".
  const std::vector<Case> cases = {
      {"thread.id", 9},
      {"message.id", 5},
      {"message.date", 1234},
      {"message.from", nullptr},
      {"message.subject", "Invoice"},
      {"paper.amount", 700},
      {"paper.counterparty", "ACME"},
      {"paper.vendor", "ACME"},
      {"paper.n", nullptr},
      {"paper.currency", nullptr},
      {"Message.subject", nullptr},
      {"paper", nullptr},
      {"other", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(context::source_value(msg, c.path), c.want) << c.path;
  msg.from_address = "ann@example.com";
  EXPECT_EQ(context::source_value(msg, "message.from"), "ann@example.com");
  // A message without paper data must answer null too, without touching the missing object.
  msg.paper = nullptr;
  EXPECT_EQ(context::source_value(msg, "paper.amount"), nullptr);
}

// A store with accounts 1 and 2, plus helpers that put mail, bodies and senders into it through
// SQL. Tests change the rows directly and then load the context again to see the effect.
class Context : public testing::FlowsTest {
 protected:
  Context() {
    add_account(1);
    add_account(2);
  }
  // The thread name is derived from the remote id, so messages with different remote ids get
  // different thread names.
  std::int64_t message(std::int64_t account, const std::string& remote, std::int64_t at = 1000) {
    return add_message(account, remote, "t-" + remote, at).value();
  }
  // An empty result means that there is no such message. A failed read also comes back empty, but
  // is recorded as a test failure first.
  std::optional<context::MsgCtx> load(std::int64_t id) {
    auto got = reading([&](const auto& c) { return context::load(c, id); });
    EXPECT_TRUE(got.has_value());
    return got ? *got : std::nullopt;
  }
  // A null pointer is stored as SQL NULL, which differs from an empty text for the text rule. The
  // texts are quoted as they are, so they must not contain an apostrophe.
  void body(std::int64_t id, const char* reply, const char* plain) {
    auto q = [](const char* t) { return t ? "'" + std::string(t) + "'" : std::string("NULL"); };
    exec(
        "INSERT INTO message_body(message_id, text_plain, reply_text, sanitizer_version, "
        "extractor_version) VALUES (" +
        std::to_string(id) + ", " + q(plain) + ", " + q(reply) + ", 1, 1)");
  }
  // Several messages may share a sender: the insert is ignored when the participant exists, and
  // the update then links the message to that row.
  void sender(std::int64_t message, const std::string& address, const std::string& domain) {
    exec(
        "INSERT OR IGNORE INTO participant(kind, value_norm, registrable_domain) VALUES "
        "('email', '" +
        address + "', '" + domain + "')");
    exec("UPDATE message SET from_participant = (SELECT id FROM participant WHERE value_norm = '" +
         address + "') WHERE id = " + std::to_string(message));
  }
};

// The text is taken from the reply, then the plain text, then the snippet. A reply of white space
// is passed over, and a NULL plain text leads on to the snippet.
TEST_F(Context, TextAiTestsPaperAndAttachments) {
  const auto spaces = message(1, "spaces");
  exec("UPDATE message SET snippet = 'snip', subject = NULL WHERE id = " + std::to_string(spaces));
  body(spaces, " \n ", "plain text");
  const auto none = message(1, "none");
  exec("UPDATE message SET snippet = 'snip' WHERE id = " + std::to_string(none));
  body(none, "  ", nullptr);
  EXPECT_EQ(load(spaces)->text, "plain text");
  // A NULL subject reads as an empty one.
  EXPECT_EQ(load(spaces)->subject, "");
  EXPECT_EQ(load(none)->text, "snip");
  // White space beyond ASCII is still only white space; an empty plain text still counts.
  const auto wide = message(1, "wide");
  body(wide, "\u3000\u0085\u2028\u00A0\t", "");
  exec("UPDATE message SET snippet = 'snip' WHERE id = " + std::to_string(wide));
  EXPECT_EQ(load(wide)->text, "");

  // The cut falls at the last character boundary at or before byte 12000.
  const struct {
    // The two-byte letter in the first row would end at byte 12001, so it goes as a whole and
    // 11999 bytes remain. The three-byte euro sign is dropped when it begins after 11998 bytes,
    // and kept when it begins after 11997, because it then ends exactly at 12000.
    std::string text, want;
  } cuts[] = {
      {std::string(11999, 'a') + "\xC3\xA9", std::string(11999, 'a')},
      {std::string(12000, 'a'), std::string(12000, 'a')},
      {std::string(12000, 'a') + "b", std::string(12000, 'a')},
      {std::string(11998, 'a') + "\xE2\x82\xAC" + "b", std::string(11998, 'a')},
      {std::string(11997, 'a') + "\xE2\x82\xAC" + "b", std::string(11997, 'a') + "\xE2\x82\xAC"},
  };
  // Gives each message its own remote id.
  int cut = 0;
  for (const auto& c : cuts) {
    const auto longer = message(1, "long" + std::to_string(++cut));
    body(longer, c.text.c_str(), nullptr);
    EXPECT_EQ(load(longer)->text, c.want) << c.text.size();
  }

  // The AI tests: sender, domain, one-time code, the account, the settings.
  const auto plain = message(1, "plain");
  EXPECT_FALSE(load(plain)->ai_blocked);
  // The body is still outstanding at this point; further down the state 'failed' makes it final.
  EXPECT_FALSE(load(plain)->body_final);
  const auto by_sender = message(1, "by-sender");
  sender(by_sender, "ann@a.example", "a.example");
  // The rule hangs on the participant row, so sender() has to run before it.
  exec(
      "INSERT INTO sender_policy(participant_id, never_ai, device_id, updated_at) SELECT id, 1, "
      "'d', 0 FROM participant WHERE value_norm = 'ann@a.example'");
  EXPECT_TRUE(load(by_sender)->ai_blocked);
  EXPECT_EQ(load(by_sender)->from_address, "ann@a.example");
  const auto by_domain = message(1, "by-domain");
  sender(by_domain, "bob@b.example", "b.example");
  exec("INSERT INTO domain_policy(domain, never_ai) VALUES ('b.example', 1)");
  EXPECT_TRUE(load(by_domain)->ai_blocked);
  const auto code = message(1, "code");
  // A one-time code found in the message blocks AI for it without any setting or policy.
  exec("INSERT INTO extraction(message_id, kind, data_json, trusted) VALUES (" +
       std::to_string(code) + ", 'otp', '{}', 1)");
  EXPECT_TRUE(load(code)->ai_blocked);
  // Global says on and account 1 says off, so the two scopes disagree and the result shows which
  // one counts.
  exec(
      "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('global', 'ai.enabled', "
      "'true', 0), ('account:1', 'ai.enabled', 'false', 0)");
  EXPECT_TRUE(load(plain)->ai_blocked) << "the account's own value wins";
  const auto other = message(2, "other");
  EXPECT_FALSE(load(other)->ai_blocked) << "an account without its own value follows global";
  // This is valid JSON but a string, so the account has no usable value and the global 'true'
  // decides.
  exec("UPDATE setting SET value_json = '\"no\"' WHERE scope = 'account:1'");
  EXPECT_FALSE(load(plain)->ai_blocked) << "a value that is no boolean counts as none";
  exec("UPDATE setting SET value_json = '{' WHERE scope = 'account:1'");
  // Global is turned off in the same step; otherwise a result of "not blocked" could not be told
  // apart from ignoring both values.
  exec("UPDATE setting SET value_json = 'false' WHERE scope = 'global'");
  EXPECT_TRUE(load(plain)->ai_blocked) << "an unreadable own value leaves it to global";
  // Global is on again, so that the account's ai_enabled column is the one thing left that can
  // block the message of account 2.
  exec("UPDATE setting SET value_json = 'true' WHERE scope = 'global'");
  exec("UPDATE account SET ai_enabled = 0 WHERE id = 2");
  EXPECT_TRUE(load(other)->ai_blocked);

  // Paper data, raw body, attachments.
  exec("INSERT INTO extraction(message_id, kind, data_json, trusted) VALUES (" +
       std::to_string(plain) +
       ", 'paper', '{\"paper\":{\"vendor\":\"V\",\"amount\":{\"amountMinor\":250,\"currency\":"
       "\"EUR\"}}}', 1)");
  // A body that failed to load counts as final, since the flag means that the wait is over and not
  // that a text is there.
  exec("UPDATE message SET body_state = 'failed' WHERE id = " + std::to_string(plain));
  // The two rows cover the gaps an attachment can have: the first has a declared type but no
  // sniffed one, a negative size and a hash; the second has neither type, size nor hash.
  exec(
      "INSERT INTO attachment(message_id, part_id, filename_safe, mime_declared, mime_sniffed, "
      "size, is_inline, danger, sha256) VALUES (" +
      std::to_string(plain) +
      ", '2', 'b.pdf', 'application/pdf', NULL, -5, 1, 'openable', x'ab01'), (" +
      std::to_string(plain) + ", '1', 'a.bin', NULL, NULL, NULL, 0, 'save_only', NULL)");
  const auto loaded = load(plain);
  EXPECT_TRUE(loaded->body_final);
  ASSERT_TRUE(loaded->paper);
  // 250 in EUR gives the amount 2.5; the context holds the flat form and not the nested one that
  // was stored.
  EXPECT_EQ(loaded->paper->dump(),
            R"({"amount":2.5,"amountMinor":250,"counterparty":"V","currency":"EUR","vendor":"V"})");
  // The part numbers run the other way round: part 2 was inserted first and is expected first.
  ASSERT_EQ(loaded->attachments.size(), 2u);
  const auto& first = loaded->attachments[0];
  EXPECT_EQ(first.filename, "b.pdf");
  EXPECT_EQ(first.mime, "application/pdf");
  // The stored -5 is raised to 0, just as the NULL size of the second attachment reads as 0.
  EXPECT_EQ(first.size, 0);
  // The hash is a blob in the store and hexadecimal text in the context.
  EXPECT_EQ(first.sha256, "ab01");
  EXPECT_TRUE(first.inline_part);
  const auto& second = loaded->attachments[1];
  // With no type declared or sniffed, the generic binary type stands in.
  EXPECT_EQ(second.mime, "application/octet-stream");
  EXPECT_EQ(second.size, 0);
  EXPECT_FALSE(second.sha256.has_value());

  // Paper data that does not read is no paper, and not an error.
  const auto torn = message(1, "torn-paper");
  exec("INSERT INTO extraction(message_id, kind, data_json, trusted) VALUES (" +
       std::to_string(torn) + ", 'paper', '{', 1)");
  const auto torn_ctx = load(torn);
  ASSERT_TRUE(torn_ctx.has_value());
  EXPECT_FALSE(torn_ctx->paper);
  // Nor is a text that only a lenient parser takes.
  for (const auto& d :
       orvel::testing::not_json_copies(R"({"paper":{"vendor":"V","amount":{"amountMinor":1}}})")) {
    exec("UPDATE extraction SET data_json = " + orvel::testing::sql_text(d.text) +
         " WHERE message_id = " + std::to_string(torn));
    const auto damaged = load(torn);
    ASSERT_TRUE(damaged.has_value()) << d.what;
    EXPECT_FALSE(damaged->paper) << d.what;
  }

  // Deleted mail loads like an unknown id: an empty result, not an error.
  exec("UPDATE message SET deleted_at = 1 WHERE id = " + std::to_string(plain));
  EXPECT_FALSE(load(plain).has_value());
  EXPECT_FALSE(load(9999).has_value());
}

// A stored AI switch whose read fails, in the account's scope or the whole profile's, fails
// the load with the store's error rather than counting as nothing stored (which would let the
// mail of an account whose AI is off through to the model).
TEST_F(Context, AnAiSwitchWhoseReadFailsFailsTheLoad) {
  const auto m = message(1, "switch");
  for (const char* scope : {"account:1", "global"}) {
    // Makes reading the switch of this scope fail, although the value behind it would be a plain
    // "false".
    unreadable_ai_switch(scope, "false");
    auto got = reading([&](const auto& c) { return context::load(c, m); });
    // Restored before the checks, because a failing ASSERT leaves the test at once and the next
    // turn needs readable settings.
    restore_settings();
    ASSERT_FALSE(got.has_value()) << scope;
    EXPECT_EQ(got.error().code, kernel::ErrorCode::kInternal) << scope;
    EXPECT_EQ(got.error().message, "database error") << scope;
  }
  // With no switch stored in any scope the message is open to AI, which is exactly the result a
  // failed read must not give.
  exec("DELETE FROM setting WHERE key = 'ai.enabled'");
  EXPECT_FALSE(load(m)->ai_blocked);
}

// A sender whose registrable domain is unknown (an imported row keeps it as given) falls
// under the domain row of its literal domain.
TEST_F(Context, NeverAiDomainBlocksSendersByTheirDomainKey) {
  // The registrable domain is the key where it is known, so the rule for "mail.b.example" does not
  // reach eve, whose key is "b.example". Where it is NULL the literal domain is the key. The match
  // is exact: "intranet" does not cover "intranet2".
  struct Case {
    const char* from;
    const char* domain;       // the participant's literal domain
    const char* registrable;  // none: left unknown
    const char* rule;         // the domain row that says never-AI
    bool blocked;
  };
  const Case cases[] = {
      {"ann@mail.a.example", "mail.a.example", "a.example", "a.example", true},
      {"bob@intranet", "intranet", nullptr, "intranet", true},
      {"cy@corp.example", "corp.example", nullptr, "corp.example", true},
      {"dee@intranet2", "intranet2", nullptr, "intranet", false},
      {"eve@mail.b.example", "mail.b.example", "b.example", "mail.b.example", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto m = message(1, "key" + std::to_string(++n));
    // The "x" is a filler: the update below sets both domain columns to the values of the case.
    sender(m, c.from, "x");
    exec(std::string("UPDATE participant SET domain = '") + c.domain + "', registrable_domain = " +
         (c.registrable ? "'" + std::string(c.registrable) + "'" : std::string("NULL")) +
         " WHERE value_norm = '" + c.from + "'");
    // Rules of earlier cases stay in the table, so the unblocked rows also show that none of those
    // rules catches them.
    exec(std::string("INSERT OR REPLACE INTO domain_policy(domain, never_ai) VALUES ('") + c.rule +
         "', 1)");
    const auto loaded = load(m);
    ASSERT_TRUE(loaded) << c.from;
    EXPECT_EQ(loaded->ai_blocked, c.blocked) << c.from;
  }
}

// Five mails of one sender at times 1000 to 1004, seen from the newest. Three come back, newest
// first; the one at 1000 would qualify as well, so three is the limit.
TEST_F(Context, EarlierMailOfTheSender) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(message(1, "e" + std::to_string(i), 1000 + i));
    sender(ids.back(), "ann@a.example", "a.example");
  }
  exec("UPDATE message SET subject = NULL, snippet = NULL WHERE id = " + std::to_string(ids[3]));
  exec("UPDATE message SET subject = 'S', snippet = 'x' WHERE id = " + std::to_string(ids[2]));
  // Has the same time as the mail the question is asked from, so it is not earlier and must stay
  // out.
  const auto same_time = message(1, "same", 1004);
  sender(same_time, "ann@a.example", "a.example");
  const auto msg = *load(ids[4]);
  auto earlier = *reading([&](const auto& c) { return runner::earlier_mail(c, msg); });
  ASSERT_EQ(earlier.size(), 3u);
  // Missing subject and snippet leave the fixed frame standing: the word "Subject: " and the empty
  // line.
  EXPECT_EQ(earlier[0], (std::pair<std::int64_t, std::string>{ids[3], "Subject: \n\n"}));
  EXPECT_EQ(earlier[1], (std::pair<std::int64_t, std::string>{ids[2], "Subject: S\n\nx"}));
  EXPECT_EQ(earlier[2].first, ids[1]);
  auto nobody = msg;
  // Without a known sender there is nobody to look up, and the answer is empty rather than an
  // error.
  nobody.from_participant.reset();
  EXPECT_THAT(*reading([&](const auto& c) { return runner::earlier_mail(c, nobody); }), IsEmpty());
}

// First which stored messages a trigger would pick, then whether a rule holds for a conversation.
TEST_F(Context, TriggerCandidatesAndRules) {
  const auto a = message(1, "a", 100);
  const auto b = message(1, "b", 200);
  const auto sent = message(1, "sent", 300);
  // Outgoing mail belongs to the Sent trigger; the new-mail and manual lists below leave it out.
  exec("UPDATE message SET is_outgoing = 1 WHERE id = " + std::to_string(sent));
  // Message a gets a category and message b a place in custom view 42, so each Classified trigger
  // below can find one of them at most.
  exec(
      "INSERT INTO classification(message_id, category, urgent, decided_by, created_at) VALUES "
      "(" +
      std::to_string(a) + ", 'primary', 0, 'rule', 0)");
  exec("INSERT INTO view_membership(view_id, message_id, yes, source_version) VALUES (42, " +
       std::to_string(b) + ", 1, 1)");
  const std::vector<AccountId> one = {AccountId(1)};
  auto list = [&](const FlowTrigger& t, std::vector<AccountId> accounts, std::uint32_t limit = 10) {
    return *reading(
        [&](const auto& c) { return runner::trigger_candidates(c, t, accounts, limit); });
  };
  // Newest first: b was sent at 200, a at 100. With a limit of 1 it is b that remains.
  EXPECT_THAT(list(trigger::NewMessage{}, one), ElementsAre(b, a));
  EXPECT_THAT(list(trigger::Manual{}, one, 1), ElementsAre(b));
  EXPECT_THAT(list(trigger::Sent{}, one), ElementsAre(sent));
  // A daily trigger is started by the clock and has no message to offer.
  EXPECT_THAT(list(trigger::Daily{"09:00"}, one), IsEmpty());
  EXPECT_THAT(list(trigger::NewMessage{}, {}), IsEmpty());
  // Message a is stored with urgent = 0 and is listed all the same.
  EXPECT_THAT(list(trigger::Classified{"urgent"}, one), ElementsAre(a)) << "no urgent filter";
  // The number after "v:" may carry a plus sign; it still names view 42.
  EXPECT_THAT(list(trigger::Classified{"v:+42"}, one), ElementsAre(b));
  // The id is written into the query text: the far ends of the range still name their view.
  for (const char* far : {"-9223372036854775808", "9223372036854775807"}) {
    exec("DELETE FROM view_membership");
    exec(std::string("INSERT INTO view_membership(view_id, message_id, yes, source_version) "
                     "VALUES (") +
         far + ", " + std::to_string(a) + ", 1, 1)");
    EXPECT_THAT(list(trigger::Classified{std::string("v:") + far}, one), ElementsAre(a)) << far;
  }
  // Names that are no view give an empty list and no error: a sign without digits, a letter or
  // space among the digits, a wrong capital, a number one above the 64-bit range, and digits
  // outside ASCII.
  for (const char* bad : {"v:+", "v:4x2", "aside", "Primary", "v:", "v: 42", "v:42 ",
                          "v:9223372036854775808", "v:\u0664\u0662"}) {
    EXPECT_THAT(list(trigger::Classified{bad}, one), IsEmpty()) << bad;
  }

  const auto thread = count("SELECT conversation_id FROM message WHERE id = " + std::to_string(a));
  // Evaluates one rule against one conversation at the fixed time kNow in UTC, so that the result
  // does not depend on the clock.
  auto rule = [&](const std::string& q, std::int64_t conversation) {
    return reading([&](const auto& c) {
      return runner::eval_rule(c, q, conversation, kNow, core::time::TimeZone::utc());
    });
  };
  EXPECT_THAT(rule("from:(", thread).error(),
              testing::ApiErrorIs(ErrorCode::kValidationFailed, "invalid workflow rule"));
  // An empty rule is refused like a malformed one; it does not count as "matches everything".
  EXPECT_THAT(rule("", thread).error(),
              testing::ApiErrorIs(ErrorCode::kValidationFailed, "invalid workflow rule"));
  EXPECT_EQ(rule("is:unread", 99999), false) << "a conversation without an index row";
  // The stored text is folded in full Unicode: a capital sigma ending a word becomes final.
  exec("UPDATE message SET subject = 'Die \u039f\u0394\u039f\u03a3 heute' WHERE id = " +
       std::to_string(a));
  // The subject was changed by plain SQL, so the conversation has to be indexed again before a
  // rule can find the new words.
  index_conversation(a);
  for (const char* q :
       {"subject:\u03bf\u03b4\u03bf\u03c2", "subject:\u039f\u0394\u039f\u03a3", "subject:heute"}) {
    auto got = rule(q, thread);
    ASSERT_TRUE(got.has_value()) << q << ": " << got.error().message;
    EXPECT_TRUE(*got) << q;
  }
  // The word does occur in the store, but not in the conversation asked about.
  EXPECT_EQ(rule("subject:heute", thread + 1000), false);
}

// The scope is the request (or every account) in order, each id once; the first id that is
// missing or not the caller's refuses the whole scope.
TEST_F(Context, ScopeAccountsKeepFirstOccurrencesAndRefuseTheFirstForeignId) {
  const auto a = [](std::vector<std::int64_t> ids) {
    std::vector<AccountId> out;
    for (auto id : ids) out.emplace_back(id);
    return out;
  };
  const auto everyone = kernel::Caller::ui("main");
  // A workflow caller limited to account 1; the next one has an empty list and so may use no
  // account.
  const auto only_one = kernel::Caller::workflow(7, a({1}));
  const auto nobody = kernel::Caller::workflow(7, {});
  struct Case {
    const kernel::Caller* caller;
    std::vector<std::int64_t> requested;
    std::vector<std::int64_t> want;  // empty: refused NOT_FOUND
  };
  // An empty request means all accounts. For the caller limited to account 1 that includes account
  // 2, so it is refused as a whole and not narrowed to what he may use. The request 2, 1, 2, 1
  // keeps its order and becomes 2, 1.
  const std::vector<Case> cases = {
      {&everyone, {}, {1, 2}},  {&everyone, {2, 1, 2, 1}, {2, 1}},
      {&everyone, {1, 99}, {}}, {&everyone, {-1}, {}},
      {&only_one, {1, 1}, {1}}, {&only_one, {}, {}},
      {&only_one, {2}, {}},     {&nobody, {1}, {}},
  };
  for (const auto& c : cases) {
    auto got = reading(
        [&](const auto& conn) { return runner::scope_accounts(conn, *c.caller, a(c.requested)); });
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << ::testing::PrintToString(c.requested);
      // A missing account and another's account give the same answer, so a caller can't learn
      // which ids exist.
      EXPECT_THAT(got.error(), testing::ApiErrorIs(ErrorCode::kNotFound, "account not found"));
    } else {
      ASSERT_TRUE(got.has_value()) << ::testing::PrintToString(c.requested);
      EXPECT_EQ(*got, a(c.want));
    }
  }
}

// Candidates come from every listed account, never from deleted mail, at most `limit` of
// them; each built-in view lists its own category; and a store without accounts has no scope.
TEST_F(Context, TriggerCandidatesAcrossAccountsAndCategories) {
  const auto first = message(1, "c1", 100);
  const auto second = message(2, "c2", 200);
  const auto gone = message(2, "c3", 300);
  // The newest of the three, so it would stand first in the lists if deletion were not respected.
  exec("UPDATE message SET deleted_at = 5 WHERE id = " + std::to_string(gone));
  const struct {
    const char* view;
    const char* category;
  } views[] = {{"primary", "primary"},
               {"notifications", "notifications"},
               {"paper_trail", "paper_trail"},
               {"bullshit", "bullshit"},
               {"spam", "spam"},
               {"deliveries", "deliveries"},
               {"other", "other"}};
  const std::vector<AccountId> both = {AccountId(2), AccountId(1)};
  auto list = [&](const FlowTrigger& t, std::uint32_t limit) {
    return *reading([&](const auto& c) { return runner::trigger_candidates(c, t, both, limit); });
  };
  EXPECT_THAT(list(trigger::NewMessage{"primary"}, 10), ElementsAre(second, first));
  // A limit of 0 means none, not unlimited.
  EXPECT_THAT(list(trigger::NewMessage{}, 0), IsEmpty());
  for (const auto& v : views) {
    SCOPED_TRACE(v.view);
    // Clears the category of the previous turn, so that just the one under test is stored.
    exec("DELETE FROM classification");
    // The deleted message gets the same category, which shows that the view's list leaves it out
    // too.
    for (const auto id : {first, gone}) {
      exec(
          "INSERT INTO classification(message_id, category, urgent, decided_by, created_at) "
          "VALUES (" +
          std::to_string(id) + ", '" + v.category + "', 0, 'llm', 0)");
    }
    EXPECT_THAT(list(trigger::Classified{v.view}, 10), ElementsAre(first));
    // None of these names a view that can trigger; the last one fails through its trailing space.
    for (const char* never : {"aside", "gated", "blocked", "urgent "}) {
      EXPECT_THAT(list(trigger::Classified{never}, 10), IsEmpty()) << never;
    }
  }
}

// The Context fixture adds two accounts, so the case of an empty store needs a fixture of its own.
class NoAccounts : public testing::FlowsTest {};

// A different error from a refused id: here the request is fine but resolves to no account, and a
// retry would not help.
TEST_F(NoAccounts, ScopeAccountsWithoutAnyAccountNeedsOne) {
  const auto got = reading([&](const auto& conn) {
    return runner::scope_accounts(conn, kernel::Caller::ui("main"), std::vector<AccountId>{});
  });
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error(), testing::ApiErrorIs(ErrorCode::kValidationFailed,
                                               "workflow needs at least one account"));
  EXPECT_FALSE(got.error().retryable);
}

// The fourth argument lists the custom views the message is in: "v:7" matches whatever the
// category is, "v:8" does not. "urgent" needs both the flag and the category primary, so an urgent
// message in "other" fails.
TEST(ClassifiedMatches, ViewsAndCategories) {
  const std::vector<std::string> custom = {"v:7"};
  struct Case {
    const char* view;
    const char* category;
    bool urgent;
    bool want;
  };
  const std::vector<Case> cases = {
      {"primary", "primary", false, true},
      {"urgent", "primary", false, false},
      {"urgent", "primary", true, true},
      {"urgent", "other", true, false},
      {"paper_trail", "paper_trail", false, true},
      {"aside", "primary", false, false},
      {"v:7", "spam", false, true},
      {"v:8", "primary", false, false},
      {"Primary", "primary", false, false},
      {"blocked", "spam", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runner::classified_matches(c.view, c.category, c.urgent, custom), c.want) << c.view;
  }
}

// The trigger key says where a run comes from. Runs for new or classified mail wait while the body
// is outstanding. Sent and manual runs don't, nor does a run without a message, with a final body,
// or with an outgoing one.
TEST(WaitsForBody, KeysAndBodies) {
  context::MsgCtx stub;
  context::MsgCtx final_body;
  final_body.body_final = true;
  context::MsgCtx outgoing;
  outgoing.outgoing = true;
  EXPECT_TRUE(runner::waits_for_body("new:1", &stub));
  EXPECT_TRUE(runner::waits_for_body("classified:1", &stub));
  EXPECT_FALSE(runner::waits_for_body("sent:1", &stub));
  EXPECT_FALSE(runner::waits_for_body("manual:1:1", &stub));
  EXPECT_FALSE(runner::waits_for_body("new:1", nullptr));
  EXPECT_FALSE(runner::waits_for_body("new:1", &final_body));
  EXPECT_FALSE(runner::waits_for_body("new:1", &outgoing));
}

TEST(StepHelpers, ApprovalBindingAndGroups) {
  namespace tf = contract::types::flows;
  // An Approve step followed by three others: behind it all three are bound to the approval,
  // whatever their kind.
  const std::vector<FlowStepDef> steps = {step::Approve{}, step::AiTask{"research"},
                                          step::SaveFiles{"target"}, step::McpCall{"s", "t", {}}};
  const FlowParams folder = {{"target", tf::FlowParamFolder{"/tmp"}}};
  const FlowParams tool = {{"target", tf::FlowParamMcpTarget{contract::ids::McpServerId(3), "x"}}};
  // The Approve step itself is not bound, and index 4, one past the end, is answered with false.
  EXPECT_FALSE(runner::approval_bound(steps, 0, folder));
  for (std::size_t i = 1; i < 4; ++i) EXPECT_TRUE(runner::approval_bound(steps, i, folder)) << i;
  EXPECT_FALSE(runner::approval_bound(steps, 4, folder));
  // The same steps without the Approve, so the indexes move down by one. What is bound now depends
  // on the step: saving to a folder is not, saving to an MCP target is, and the MCP call is bound
  // even without parameters.
  const std::vector<FlowStepDef> bare(steps.begin() + 1, steps.end());
  EXPECT_FALSE(runner::approval_bound(bare, 0, folder));
  EXPECT_FALSE(runner::approval_bound(bare, 1, folder));
  EXPECT_FALSE(runner::approval_bound(bare, 1, {})) << "a missing target parameter";
  EXPECT_TRUE(runner::approval_bound(bare, 1, tool));
  EXPECT_TRUE(runner::approval_bound(bare, 2, {}));
  // A contract comparison is bound on its own, unlike the research task above.
  EXPECT_TRUE(
      runner::approval_bound(std::vector<FlowStepDef>{step::AiTask{"contract_diff"}}, 0, {}));

  const std::vector<FlowStepDef> two = {step::Approve{}, step::McpCall{}, step::Notify{},
                                        step::Approve{}, step::McpCall{}};
  // The group of the first Approve holds the call at 1. It takes in neither the notification at 2
  // nor the call at 4, which belongs to the second Approve.
  EXPECT_THAT(runner::group(two, 0, {}), ElementsAre(1u));
  EXPECT_THAT(runner::group(two, 3, {}), ElementsAre(4u));
  EXPECT_THAT(runner::group(std::vector<FlowStepDef>{step::Approve{}}, 0, {}), IsEmpty());

  // The fallback 7 is used for a parameter of another type (the text "3" is not parsed), a missing
  // one, and a number that is not finite.
  EXPECT_EQ(runner::num_param({{"d", tf::FlowParamText{"3"}}}, "d", 7), 7);
  EXPECT_EQ(runner::num_param({}, "d", 7), 7);
  EXPECT_EQ(runner::num_param({{"d", tf::FlowParamNumber{INFINITY}}}, "d", 7), 7);
  EXPECT_EQ(runner::num_param({{"d", tf::FlowParamNumber{2.5}}}, "d", 7), 2.5);
  EXPECT_EQ(runner::mcp_target(tool, "target"),
            (std::optional<std::pair<std::int64_t, std::string>>{{3, "x"}}));
  EXPECT_EQ(runner::mcp_target(folder, "target"), std::nullopt);
  EXPECT_EQ(runner::empty_step("04").state, "pending");
}

TEST(StepHelpers, AttachmentsLinksNotificationsWordsAndPreviews) {
  // The stored type says nothing about a PDF here, so the file name must decide, in any case; a
  // name of just "pdf" has no extension and fails below.
  context::AttachmentRef pdf{.id = 4, .filename = "REPORT.PDF", .mime = "application/octet-stream"};
  EXPECT_TRUE(runner::is_pdf(pdf));
  EXPECT_FALSE(runner::is_docx(context::AttachmentRef{.filename = "x.doc"}));
  EXPECT_TRUE(runner::is_docx(context::AttachmentRef{.filename = "X.DOCX"}));
  EXPECT_FALSE(runner::is_pdf(context::AttachmentRef{.filename = "pdf"}));
  // A missing hash is written as null and not left out.
  EXPECT_EQ(
      runner::att_json(pdf).dump(),
      R"({"attachmentId":4,"filename":"REPORT.PDF","mime":"application/octet-stream","sha256":null,"size":0})");

  // 8 characters of scheme and 1992 letters make exactly 2000, the longest link accepted; one
  // letter more is dropped rather than cut.
  const std::string exact = "https://" + std::string(1992, 'a');
  EXPECT_EQ(runner::record_url(json{{"url", exact}}), exact);
  EXPECT_EQ(runner::record_url(json{{"url", exact + "a"}}), std::nullopt);
  EXPECT_EQ(runner::record_url(json{{"url", "http://x"}}), std::nullopt);
  // The link is read from the "url" member of an object; a bare string or a list yields none.
  EXPECT_EQ(runner::record_url(json("https://x")), std::nullopt);
  EXPECT_EQ(runner::record_url(json::array({"https://x"})), std::nullopt);

  std::string text;
  // 200 two-byte letters make 400 bytes. The expected body is the first 240 bytes, which are 120
  // whole letters.
  for (int i = 0; i < 200; ++i) text += "\xC3\xA9";
  const auto n = runner::todo_notification(5, 2, text, std::nullopt);
  EXPECT_EQ(n.body, text.substr(0, 240));
  EXPECT_EQ(n.title, "To-do due");
  // The same form as the key under which schedule_todo_reminders schedules the to-do.
  EXPECT_EQ(n.identifier, "todo:5");
  EXPECT_FALSE(n.link.has_value());
  EXPECT_EQ(n.kind, contract::enums::NotificationKind::kTodoReminder);
  EXPECT_EQ(n.account, 2);
  EXPECT_EQ(n.interruption_level, 1);  // active
  ASSERT_EQ(n.actions.size(), 1U);
  EXPECT_EQ(n.actions[0].identifier, "open");
  EXPECT_EQ(n.actions[0].label, "notifications.action.open");
  // A link is set once a conversation is known; without one the notification above has none.
  EXPECT_EQ(runner::todo_notification(5, 2, "x", 9).link, "orvel://thread/9");

  EXPECT_EQ(runner::step_word(step::AiTask{"workflow"}), "aiTask");
  EXPECT_EQ(runner::step_word(step::AiTask{"research"}), "research");
  EXPECT_EQ(runner::step_word(step::AiTask{"contract_diff"}), "contractDiff");
  EXPECT_EQ(runner::step_word(step::SaveFiles{}), "saveFiles");

  EXPECT_EQ(runner::preview_text("   "), std::nullopt);
  const std::string thousand(1000, 'x');
  EXPECT_EQ(runner::preview_text(" " + thousand + "\n"), thousand);
  // 1001 characters are one too many: 999 are kept and the ellipsis is the thousandth.
  const auto cut = runner::preview_text(thousand + "y");
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(*cut, std::string(999, 'x') + "\u2026");
  // White space and length are Unicode: no-break and ideographic spaces trim, and the limit
  // counts characters, not bytes.
  EXPECT_EQ(runner::preview_text("\u00a0\u3000\u2028"), std::nullopt);
  EXPECT_EQ(runner::preview_text("\u0085\u2007\f\u205f"), std::nullopt);
  // A character that is not white space (zero-width no-break space) stays.
  EXPECT_EQ(runner::preview_text("\ufeffx\u0085"), "\ufeffx");
  std::string accented;
  for (int i = 0; i < 1001; ++i) accented += "\u00e9";
  // 2000 bytes are 1000 two-byte letters and fit once the outer spaces are trimmed. With 1001
  // letters the cut keeps 1998 bytes, that is 999 letters, and adds the ellipsis.
  EXPECT_EQ(runner::preview_text("\u3000" + accented.substr(0, 2000) + "\u00a0"),
            accented.substr(0, 2000));
  EXPECT_EQ(runner::preview_text(accented), accented.substr(0, 1998) + "\u2026");
}

TEST_F(Context, RunSideStatementsAndRecords) {
  const auto m = message(1, "att");
  exec(
      "INSERT INTO attachment(message_id, part_id, filename_safe, size, is_inline, danger) "
      "VALUES (" +
      std::to_string(m) + ", '1', 'a', 1, 0, 'openable')");
  const auto att = count("SELECT max(id) FROM attachment");
  // An attachment leads back to its message; an unknown id gives an empty result, not an error.
  EXPECT_EQ(*reading([&](const auto& c) { return runner::attachment_message(c, att); }), m);
  EXPECT_EQ(*reading([&](const auto& c) { return runner::attachment_message(c, 999); }),
            std::nullopt);
  EXPECT_THAT(runner::template_of("Auto_track").error(),
              testing::ApiErrorIs(ErrorCode::kNotFound, "workflow template not found"));

  // The sent mail of an outbox item is its own account's message with the recorded sent id:
  // none before that is stored, even when another account holds a message with that id.
  exec(
      "INSERT INTO outbox(id, draft_id, draft_rev, account_id, identity_id, rfc_message_id, "
      "send_id, payload_hash, send_at, state, sent_remote_id, action_id, created_at) VALUES "
      "('ob', 'd', 1, 1, 1, '<x@y>', 's1', x'00', 0, 'sent', 'sent-1', 'a', 0), ('ob0', 'd', 1, "
      "1, 1, '<z@y>', 's0', x'00', 0, 'queued', NULL, 'a', 0)");
  const auto sent = [&](const char* outbox) {
    return *reading([&](const auto& c) { return runner::sent_message_of_outbox(c, outbox); });
  };
  // The same remote id in the wrong account. It must not be taken for the sent mail, so the lookup
  // stays empty until account 1 has its own copy.
  message(2, "sent-1");
  EXPECT_EQ(sent("ob"), std::nullopt);
  const auto own = message(1, "sent-1");
  const auto found = sent("ob");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->first, own);
  EXPECT_EQ(found->second,
            count("SELECT conversation_id FROM message WHERE id = " + std::to_string(own)));
  // This item is still queued and has no sent id recorded; the next id is not in the outbox at
  // all.
  EXPECT_EQ(sent("ob0"), std::nullopt);
  EXPECT_EQ(sent("missing"), std::nullopt);

  // The approval a running step holds; awaiting or done steps hold none for the MCP client.
  exec(
      "INSERT INTO flow(id, template_id, template_version, name, params_json, scope_json, "
      "enabled, created_at) VALUES (1, 'paper_trail_notion', 1, 'p', '{}', '[1]', 1, 0)");
  exec(
      "INSERT INTO flow_run(id, flow_id, trigger_key, dry_run, state, created_at) VALUES (1, 1, "
      "'a', 0, 'running', 0), (2, 1, 'b', 0, 'running', 0)");
  const std::string approval = "0190a0b0-0000-7000-8000-0000000000aa";
  const contract::ids::ApprovalId id(*contract::Uuid::parse(approval));
  auto held = [&] {
    return *reading([&](const auto& c) { return runner::approval_running(c, id); });
  };
  // Both turns write the same row, run 1 and step '01', so just its state differs between them.
  for (const char* state : {"awaiting_approval", "done"}) {
    exec(
        "INSERT OR REPLACE INTO flow_step(run_id, step_id, state, input_hash, approval_id) "
        "VALUES (1, '01', '" +
        std::string(state) + "', x'', '" + approval + "')");
    EXPECT_FALSE(held()) << state;
  }
  // The approval id stays as it was; the state alone makes the difference.
  exec("UPDATE flow_step SET state = 'running'");
  EXPECT_TRUE(held());
  // Attaching a message changes only that run's message and conversation.
  ASSERT_TRUE(writing([&](::orvel::store::WriteTx& tx) {
                // 77 is no conversation of this store; it merely has to come back in thread_id,
                // with the run's state untouched.
                return runner::attach_message(tx.conn(), FlowRunId(1), m, 77);
              }).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM flow_run WHERE id = 1 AND message_id = " +
                  std::to_string(m) + " AND thread_id = 77 AND state = 'running'"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM flow_run WHERE id = 2 AND message_id IS NULL"), 1);
  // A run of a workflow whose template is not a built-in one reads without steps.
  exec("INSERT INTO flow_step(run_id, step_id, state, input_hash) VALUES (2, '00', 'done', x'')");
  // One step row is stored for this run, yet two steps are listed: the list follows the template
  // and fills in what has not run yet.
  EXPECT_EQ(
      reading([&](const auto& c) { return runner::run_dto_by_id(c, FlowRunId(2)); })->steps.size(),
      2u);
  exec("UPDATE flow SET template_id = 'gone'");
  EXPECT_TRUE(reading([&](const auto& c) {
                return runner::run_dto_by_id(c, FlowRunId(2));
              })->steps.empty());
  EXPECT_THAT(
      reading([&](const auto& c) { return runner::run_dto_by_id(c, FlowRunId(9)); }).error(),
      testing::ApiErrorIs(ErrorCode::kNotFound, "workflow run not found"));

  // knowledge wanted: "ai.knowledge" on, and "ai.knowledgeAuto" not false.
  auto wanted = [&] {
    return reading([&](const auto& c) { return runner::knowledge_wanted(c, 1); });
  };
  // The second setting is still absent here, and absent counts as on.
  exec(
      "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('global', "
      "'ai.knowledge', 'true', 0)");
  EXPECT_TRUE(wanted());
  exec(
      "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('global', "
      "'ai.knowledgeAuto', 'false', 0)");
  EXPECT_FALSE(wanted());
  // Anything but a boolean counts as on; the feature needs AI itself on.
  exec("UPDATE setting SET value_json = '\"no\"' WHERE key = 'ai.knowledgeAuto'");
  EXPECT_TRUE(wanted());
  // Both knowledge settings still count as on at this point, so the answer turns to no through
  // this switch alone.
  exec(
      "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('global', 'ai.enabled', "
      "'false', 0)");
  EXPECT_FALSE(wanted());
}

}  // namespace
}  // namespace orvel::flows
