// The triage store helpers, settings, autonomy and eligibility on a real database.
#include <limits>

#include "fixture.h"
#include "orvel/store/connection.h"
#include "orvel/triage/db.h"

namespace orvel::triage::testing {
namespace {

using contract::enums::Category;
using ::testing::ElementsAre;

TEST(ShortText, CleansAndClipsByCharacters) {
  const std::string long300(300, 'x');
  const struct {
    std::string text;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"  a   \t\n b  ", 10, "a b"},
      {long300, 280, std::string(279, 'x') + "\u2026"},
      {"abc", 3, "abc"},
      {"abcd", 3, "ab\u2026"},
      {"abcd", 0, "\u2026"},
      {"", 0, ""},
      {"\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(db::short_text(c.text, c.max), c.want) << c.text;
}

TEST(ParseCategory, ExactNamesOnly) {
  EXPECT_EQ(db::parse_category("ai_spam"), Category::kSpam);
  EXPECT_EQ(db::parse_category("paper_trail"), Category::kPaperTrail);
  EXPECT_EQ(db::parse_category("Primary"), std::nullopt);
  EXPECT_EQ(db::parse_category(""), std::nullopt);
}

TEST(Narrowed, RequestMeetsFilter) {
  using store::AccountFilter;
  EXPECT_EQ(db::narrowed(AccountFilter::all(), std::vector<std::int64_t>{3, 1}),
            AccountFilter::only({1, 3}));
  EXPECT_EQ(db::narrowed(AccountFilter::only({1, 2}), std::vector<std::int64_t>{2, 5}),
            AccountFilter::only({2}));
  EXPECT_EQ(db::narrowed(AccountFilter::all(), std::vector<std::int64_t>{}),
            AccountFilter::only(std::set<std::int64_t>{}));
  EXPECT_EQ(db::narrowed(AccountFilter::only({1, 2}), std::nullopt), AccountFilter::only({1, 2}));
}

class TriageDb : public TriageTest {
 protected:
  TriageDb() { add_account(1); }
};

TEST_F(TriageDb, SettingForLaysTheAccountOverTheGlobalValue) {
  set("x.obj", {{"a", 0}, {"b", 2}});
  set("x.obj", {{"a", 1}}, 1);
  set("x.flag", {{"a", 0}});
  set("x.flag", false, 1);
  set("x.num", 2.9);
  set("x.neg", -2.9);
  set("x.digits", "12");
  set("x.text", 5, 1);
  reading([&](const store::Connection& c) {
    EXPECT_EQ(db::setting_for(c, 1, "x.obj"), nlohmann::json({{"a", 1}, {"b", 2}}));
    EXPECT_EQ(db::setting_for(c, std::nullopt, "x.obj"), nlohmann::json({{"a", 0}, {"b", 2}}));
    EXPECT_EQ(db::setting_for(c, 1, "x.flag"), nlohmann::json(false));
    EXPECT_EQ(db::setting_i64(c, "x.num", 7), 2);
    EXPECT_EQ(db::setting_i64(c, "x.neg", 7), -2);
    EXPECT_EQ(db::setting_i64(c, "x.digits", 7), 7);
    EXPECT_EQ(db::setting_str(c, 1, "x.text"), "");
    EXPECT_EQ(db::rev(c), 0);
    return 0;
  });
}

TEST_F(TriageDb, ThreadRowShowsNewestOneLinerOpenDraftAndBaseSubject) {
  auto older = mail({.thread = "a", .at = 10, .subject = "Re: Fwd: Plans"});
  auto newer = mail({.thread = "a", .at = 20, .subject = "Re: Fwd: Plans"});
  auto gone = mail({.thread = "a", .at = 30, .subject = "Re: Fwd: Plans"});
  classify(older.message, "primary", "llm", "old line");
  classify(newer.message, "primary", "llm", "new line");
  classify(gone.message, "primary", "llm", "deleted line");
  exec("UPDATE message SET deleted_at = 1 WHERE id = " + std::to_string(gone.message));
  const std::string conv = std::to_string(older.conversation);
  for (const char* d : {"0190f2a4-7b1c-7cde-8f00-123456789abc|editing",
                        "0190f2a4-7b1c-7cde-8f00-123456789abd|ai_proposed",
                        "0190f2a4-7b1c-7cde-8f00-123456789abe|sent"}) {
    const std::string text(d);
    const auto bar = text.find('|');
    exec(
        "INSERT INTO draft(id, account_id, conversation_id, kind, to_json, cc_json, bcc_json, "
        "doc_json, doc_version, attachments_json, origin, state, remote_state, local_rev, "
        "updated_at) VALUES ('" +
        text.substr(0, bar) + "', 1, " + std::to_string(older.conversation) +
        ", 'new', '[]', '[]', '[]', '{}', 1, '[]', 'user', '" + text.substr(bar + 1) +
        "', 'local_only', 1, 0)");
  }
  auto rows = reading([&](const store::Connection& c) {
    std::vector<std::int64_t> ids = {older.conversation, 999};
    return db::thread_rows(c, ids);
  });
  ASSERT_THAT(rows, IsOk());
  ASSERT_EQ(rows->size(), 1U);
  EXPECT_EQ((*rows)[0].one_liner, "new line");
  ASSERT_TRUE((*rows)[0].draft_id.has_value());
  EXPECT_EQ((*rows)[0].draft_id->to_string(), "0190f2a4-7b1c-7cde-8f00-123456789abd");
  EXPECT_EQ((*rows)[0].subject, "Plans");
}

TEST_F(TriageDb, AccountsAndSenders) {
  add_account(2);
  add_account(3);
  exec("UPDATE account SET status = 'removing' WHERE id = 2");
  auto m = mail({.from = "ann@example.com", .from_name = "Ann"});
  auto none = mail({.from = std::nullopt});
  reading([&](const store::Connection& c) {
    EXPECT_THAT(db::all_accounts(c), ::orvel::testing::IsOkAndHolds(ElementsAre(1, 3)));
    auto ann = db::sender_of(c, m.message);
    EXPECT_TRUE(ann.has_value() && ann->address == "ann@example.com");
    EXPECT_THAT(db::sender_of(c, none.message),
                ::orvel::testing::IsOkAndHolds(contract::types::common::AddressRef{}));
    EXPECT_THAT(db::sender_of(c, 12345),
                ::orvel::testing::IsOkAndHolds(contract::types::common::AddressRef{}));
    return 0;
  });
}

}  // namespace
}  // namespace orvel::triage::testing
