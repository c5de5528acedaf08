// Unsubscribe routes, misleading links, the history mark and the history back-off.
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "fixture.h"
#include "orvel/query/service.h"
#include "orvel/query/threads.h"

namespace orvel::query::testing {
namespace {

using contract::enums::UnsubMethod;
using Methods = std::vector<UnsubMethod>;

// The routes come back in a fixed order: the header lists its web link first, yet mail is expected
// before browser, with one-click ahead of both. The first two arguments are the header with the
// links and the one that allows one-click; the third is passed through as the list id.
TEST(UnsubInfo, OffersTheRoutesTheHeadersName) {
  const std::string both =
      " <HTTPS://User:pw@List.Example.COM:8443/u?id=1>, <mailto:leave@Lists.Example.org?subject=x>";
  auto info = threads::unsub_info(both, "List-Unsubscribe=One-Click", "news.example.com");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->methods,
            (Methods{UnsubMethod::kOneClick, UnsubMethod::kMailto, UnsubMethod::kBrowser}));
  EXPECT_EQ(info->host, "list.example.com:8443");
  EXPECT_EQ(info->list_id, "news.example.com");

  // Without the one-click header the same web link still counts, but only as a browser route.
  info = threads::unsub_info(both, std::nullopt, std::nullopt);
  EXPECT_EQ(info->methods, (Methods{UnsubMethod::kMailto, UnsubMethod::kBrowser}));
  // The one-click value is matched without regard to case, and text after a semicolon does not
  // spoil it.
  info = threads::unsub_info(both, "list-unsubscribe=one-click; extra", std::nullopt);
  EXPECT_EQ(info->methods.front(), UnsubMethod::kOneClick);

  // Plain http is no route, and neither are empty entries or a one-click header with no link
  // beside it. Each leaves nothing to offer, so the result is empty rather than an info without
  // methods.
  EXPECT_FALSE(threads::unsub_info("<http://plain.example/u>", std::nullopt, std::nullopt));
  EXPECT_FALSE(threads::unsub_info(" , <> ,, ", std::nullopt, std::nullopt));
  EXPECT_FALSE(threads::unsub_info(std::nullopt, "List-Unsubscribe=One-Click", std::nullopt));
  // A mail address without a domain is still a usable route; only the host stays unset.
  info = threads::unsub_info("<mailto:nobody>", std::nullopt, std::nullopt);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->methods, Methods{UnsubMethod::kMailto});
  EXPECT_EQ(info->host, std::nullopt);
  // With no web link the host is taken from the mail address: its domain, lower-cased and cut
  // before the "?".
  info = threads::unsub_info("<mailto:a@Mail.Example?x=1>", std::nullopt, std::nullopt);
  EXPECT_EQ(info->host, "mail.example");
  // White space is Unicode's, inside the angle brackets as around them.
  info = threads::unsub_info("\u00a0<\u3000https://list.example/u\u2003>\u00a0,\u2028",
                             std::nullopt, std::nullopt);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->methods, Methods{UnsubMethod::kBrowser});
  EXPECT_EQ(info->host, "list.example");
  EXPECT_FALSE(threads::unsub_info("\u00a0, <\u3000>", std::nullopt, std::nullopt));
  // A web link that names no host gives none; the mail link's domain does not stand in.
  info = threads::unsub_info("<https://ann@/u>, <mailto:a@b.example>", std::nullopt, std::nullopt);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->methods, (Methods{UnsubMethod::kMailto, UnsubMethod::kBrowser}));
  EXPECT_EQ(info->host, std::nullopt);
}

// The value must be an array, and a member without the flag does not end the search: the first
// case finds it in the second member. Text that is not JSON and an absent value both read as no
// mismatch.
TEST(LinksMismatch, OnlyABooleanTrueMemberCounts) {
  EXPECT_TRUE(threads::links_mismatch(R"([{"href":"a"},{"mismatch":true}])"));
  EXPECT_FALSE(threads::links_mismatch(R"([{"mismatch":"true"}])"));
  EXPECT_FALSE(threads::links_mismatch(R"({"mismatch":true})"));
  EXPECT_FALSE(threads::links_mismatch("not json"));
  EXPECT_FALSE(threads::links_mismatch(std::nullopt));
}

class HistoryMarkTest : public QueryTest {};

// The mark is the count of live messages, stored in meta under the thread's id. It holds while the
// stored count equals the present one, so with 3 stored, a fourth message undoes it without
// touching the row.
TEST_F(HistoryMarkTest, MarkHoldsWhileTheNumberOfLiveMessagesStands) {
  add_account(1);
  auto [m1, t] = mail({.thread = "h", .at = 1});
  mail({.thread = "h", .at = 2});
  mail({.thread = "h", .at = 3});
  auto checked = [&] {
    return query([&](const store::Connection& c) { return threads::history_checked(c, t); });
  };
  EXPECT_THAT(checked(), IsOkAndHolds(false));
  // The callback returns success whatever the marking gave, so a failed mark shows in the
  // expectation inside it; has_value below speaks for the transaction alone.
  auto mark = db().write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
    EXPECT_THAT(threads::mark_history_checked(tx.conn(), t), IsOk());
    return {};
  });
  ASSERT_TRUE(mark.has_value());
  EXPECT_EQ(count("SELECT value FROM meta WHERE key = 'history.checked:" +
                  std::to_string(t.value()) + "'"),
            3);
  EXPECT_THAT(checked(), IsOkAndHolds(true));
  mail({.thread = "h", .at = 4});
  EXPECT_THAT(checked(), IsOkAndHolds(false));
  // The thread has four live messages by now, so a lenient reader would take " 4" or "4.0" as a
  // match. Text that is not a whole number counts as no mark, not as an error.
  for (const char* bad : {" 4", "4.0", "+", ""}) {
    exec(std::string("INSERT OR REPLACE INTO meta(key, value) VALUES('history.checked:") +
         std::to_string(t.value()) + "', '" + bad + "')");
    EXPECT_THAT(checked(), IsOkAndHolds(false)) << bad;
  }
  // A leading plus is allowed: "+4" reads as 4 and equals the live count.
  exec(std::string("INSERT OR REPLACE INTO meta(key, value) VALUES('history.checked:") +
       std::to_string(t.value()) + "', '+4')");
  EXPECT_THAT(checked(), IsOkAndHolds(true));
  (void)m1;
}

// A message deleted here lowers the number of live messages, so a mark taken before no
// longer holds; marking again with the fewer messages holds.
TEST_F(HistoryMarkTest, ADeletedMessageUndoesTheMark) {
  add_account(1);
  auto [m1, t] = mail({.thread = "h", .at = 1});
  mail({.thread = "h", .at = 2});
  auto checked = [&] {
    return query([&](const store::Connection& c) { return threads::history_checked(c, t); });
  };
  auto mark = [&] {
    return db()
        .write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
          EXPECT_THAT(threads::mark_history_checked(tx.conn(), t), IsOk());
          return {};
        })
        .has_value();
  };
  ASSERT_TRUE(mark());
  EXPECT_THAT(checked(), IsOkAndHolds(true));
  // The row stays and only gets a deletion time; the live count falls from 2 to 1 while the mark
  // still says 2.
  exec("UPDATE message SET deleted_at = 5 WHERE id = " + std::to_string(m1.value()));
  EXPECT_THAT(checked(), IsOkAndHolds(false));
  ASSERT_TRUE(mark());
  EXPECT_EQ(count("SELECT value FROM meta WHERE key = 'history.checked:" +
                  std::to_string(t.value()) + "'"),
            1);
  EXPECT_THAT(checked(), IsOkAndHolds(true));
}

// An unsubscribe action whose targets do not read names no conversation: the newest request
// that names the conversation is still found, and the thread still reads.
TEST_F(HistoryMarkTest, TheNewestUnsubscribePassesOverTargetsThatDoNotRead) {
  add_account(1);
  auto [m, t] = mail({.thread = "u", .at = 1});
  (void)m;
  // Adds an unsubscribe action and its finished job. The action's creation time, `at`, is the
  // value the lookup is expected to return.
  const auto requested = [&](const std::string& id, int seq, const std::string& target, int at) {
    exec(
        "INSERT INTO action(id, seq, kind, origin, caller, account_ids_json, target_json, "
        "params_json, undo_class, status, device_id, created_at) VALUES ('" +
        id + "', " + std::to_string(seq) + ", 'unsubscribe', 'user', 'ui', '[1]', '" + target +
        "', '{}', 'none', 'applied', 'd', " + std::to_string(at) + ");" +
        "INSERT INTO remote_job(account_id, kind, payload_json, action_id, state, next_at) "
        "VALUES (1, 'unsubscribe_post', '{}', '" +
        id + "', 'done', 0)");
  };
  const auto newest = [&] {
    return query([&](const store::Connection& c) { return threads::newest_unsubscribe(c, t); });
  };
  // The cases build on each other in one database, so their order matters. The unreadable action
  // is from 70 and the good one from 50: the answer 50 shows that the later one is skipped and
  // does not end the search.
  const struct {
    const char* name;
    std::function<void()> add;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"only a target that does not read", [&] { requested("bad", 1, "{", 70); }, std::nullopt},
      {"beside one that names the conversation",
       [&] { requested("good", 2, "{\"threadIds\":[" + std::to_string(t.value()) + "]}", 50); },
       50},
  };
  for (const auto& c : cases) {
    c.add();
    EXPECT_THAT(newest(), IsOkAndHolds(c.want)) << c.name;
  }
}

// The ids not yet stored come back in the order given: "z" stays before "a" where sorting would
// swap them.
TEST_F(HistoryMarkTest, MissingMessagesKeepTheProvidersOrder) {
  add_account(1);
  auto [m, t] = mail({.thread = "h", .at = 1});
  auto remote =
      query([&](const store::Connection& c) -> std::expected<std::string, store::StoreError> {
        auto v =
            c.query_text("SELECT remote_id FROM message WHERE id = " + std::to_string(m.value()));
        // A missing value becomes an empty string, so the check below tells only whether the query
        // ran.
        if (!v) return std::unexpected(v.error());
        return v->value_or("");
      });
  ASSERT_TRUE(remote.has_value());
  auto missing = query([&](const store::Connection& c) {
    return threads::missing_messages(c, AccountId(1), {"z", *remote, "a"});
  });
  EXPECT_THAT(missing, IsOkAndHolds(std::vector<std::string>{"z", "a"}));
  // A message deleted here is not fetched again.
  exec("UPDATE message SET deleted_at = 5 WHERE id = " + std::to_string(m.value()));
  missing = query([&](const store::Connection& c) {
    return threads::missing_messages(c, AccountId(1), {*remote, "a"});
  });
  EXPECT_THAT(missing, IsOkAndHolds(std::vector<std::string>{"a"}));
  (void)t;
}

// Times are in milliseconds. A failure at 1000 holds back up to 600,999 and is over at 601,000, so
// the end of the span is exclusive. Marking the history loaded does not lift the hold at 1001.
TEST_F(HistoryMarkTest, FailedLoadsHoldBackForTenMinutes) {
  QueryService service(db());
  const ThreadId t(5);
  EXPECT_FALSE(service.history_backoff(t, 1000));
  service.mark_history_failed(t, 1000);
  EXPECT_TRUE(service.history_backoff(t, 1000 + 599'999));
  EXPECT_FALSE(service.history_backoff(t, 1000 + 600'000));
  service.mark_history_loaded(t);
  EXPECT_TRUE(service.history_backoff(t, 1001));
  EXPECT_TRUE(service.history_loaded(t));
}

// The time since the failure is measured over the whole range of moments: a clock far past
// the failure is long past the ten minutes, one set back before it is still within them.
TEST_F(HistoryMarkTest, BackOffSpansFarApartMoments) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t failed_at, now;
    bool backing_off;
  };
  // The differences can exceed 64 signed bits: from kMin to kMax a wrapped subtraction would give
  // -1 and look recent, though the wait is long over. The last case is 599,999 after its failure,
  // one short of the limit.
  const Case cases[] = {
      {kMin, kMax, false}, {-1, kMax, false},  {kMin, 0, false},
      {kMax, kMin, true},  {kMax, kMax, true}, {kMin + 1, kMin + 600'000, true},
  };
  for (const auto& c : cases) {
    // Each case gets a new service, so it does not reuse the one that recorded the previous
    // failure for the same thread id.
    QueryService service(db());
    const ThreadId t(7);
    service.mark_history_failed(t, c.failed_at);
    EXPECT_EQ(service.history_backoff(t, c.now), c.backing_off) << c.failed_at << " " << c.now;
  }
}

}  // namespace
}  // namespace orvel::query::testing
