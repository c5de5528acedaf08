/*
 * Checks the call ledger, the daily budget, the answer cache and account erasure against an SQLite
 * database that the fixture opens, mixing the store's own methods with direct SQL. Budget work
 * goes in pairs: reserve holds an amount in the given scopes before a call, and settle releases it
 * and books the real charge. record_call writes the ledger row together with an optional log row
 * and its message references, and also clears expired texts. Times and days are passed in as
 * arguments, so no test waits for a clock. Revision checks show which writes count as a change.
 */
#include <gtest/gtest.h>
#include <limits>

#include "orvel/llm/catalog.h"
#include "orvel/llm/erase.h"
#include "orvel/store/write_tx.h"
#include "store_fixture.h"

namespace orvel::llm::test {
namespace {

using Ledger = StoreFixture;

constexpr const char* kDay = "2026-12-18";

// An empty `account` leaves account_id unset, which is how a call without an account is recorded.
// The log is always set here, so a test that wants none resets it on the returned record.
CallRecord chat(std::int64_t at, std::optional<std::int64_t> account, CallLog log) {
  CallRecord r{.task = Task::kClassify, .provider = LlmProvider::kAnthropic, .model = "m"};
  if (account) r.account_id = AccountId(*account);
  r.created_at = at;
  r.cost_micro_usd = 7;
  r.log = std::move(log);
  return r;
}

// Turns prompt logging on explicitly, because a default CallLog has it off and then carries
// neither text nor expiry into the table.
CallLog on(std::int64_t expires, std::vector<std::int64_t> ids = {}) {
  return {.expires_at = expires,
          .message_ids = std::move(ids),
          .prompt_text = "prompt",
          .response_text = "answer",
          .prompt_log_on = true};
}

TEST_F(Ledger, ReserveIsAllScopesOrNoneUpToTheLimit) {
  // The account scope is the tighter one, so it decides: 500 fits both limits, while 501 would
  // still fit the global 1'000 but not the account's 500.
  const ScopeList scopes = {{"global/compose", 1'000}, {"account:1/compose", 500}};
  // Exactly the account's limit passes; one more is refused and leaves both rows as they were.
  EXPECT_EQ(run(store_->reserve(kDay, scopes, 500, false)).value(), true);
  EXPECT_EQ(run(store_->reserve(kDay, scopes, 1, false)).value(), false);
  // The global row had room for one more, so its unchanged 500 shows that a refusal in one scope
  // also holds back the others.
  EXPECT_EQ(row("global/compose", kDay).reserved_micro_usd, 500u);
  EXPECT_EQ(row("account:1/compose", kDay).reserved_micro_usd, 500u);
  // A settlement at a lower charge frees the difference.
  ASSERT_TRUE(run(store_->settle(kDay, scopes, 500, 200)));
  // Settling 500 at a charge of 200 brings the reservation to 0 and the spending to 200. That
  // leaves 300 under the limit of 500, exactly what the next reservation takes.
  EXPECT_EQ(row("account:1/compose", kDay), (BudgetRow{"account:1/compose", kDay, 500, 0, 200, 0}));
  EXPECT_EQ(run(store_->reserve(kDay, scopes, 300, false)).value(), true);
  // A settlement of more than is reserved stops at 0; the charge still counts.
  ASSERT_TRUE(run(store_->settle(kDay, scopes, 10'000, 0)));
  EXPECT_EQ(row("global/compose", kDay).reserved_micro_usd, 0u);
  // Without scopes there is no limit to exceed, so the reservation is granted.
  EXPECT_EQ(run(store_->reserve(kDay, {}, 1, false)).value(), true);
}

TEST_F(Ledger, TheOverrideServesInteractiveCallsOnlyAndTheLimitFollowsTheWriter) {
  const ScopeList scopes = {{"global/compose", 100}};
  // The same grant is given twice on purpose: 50 and 50 add up to 100 instead of the second
  // replacing the first.
  ASSERT_TRUE(run(store_->add_override(kDay, "global/compose", 100, 50)));
  ASSERT_TRUE(run(store_->add_override(kDay, "global/compose", 100, 50)));
  EXPECT_EQ(row("global/compose", kDay).override_micro_usd, 100u);
  // The last argument marks an interactive call. Without it 150 is held against the plain limit of
  // 100; with it the override counts too, and 150 fits in 200.
  EXPECT_EQ(run(store_->reserve(kDay, scopes, 150, false)).value(), false);
  EXPECT_EQ(run(store_->reserve(kDay, scopes, 150, true)).value(), true);
  // The next day has no override.
  EXPECT_EQ(run(store_->reserve("2026-12-19", scopes, 150, true)).value(), false);
  // Every write stores the limit it was given, also one below the stored limit.
  EXPECT_EQ(run(store_->reserve(kDay, {{"global/compose", 60}}, 0, true)).value(), true);
  // The reservation of 0 passes although 150 is already held, since the new limit of 60 plus the
  // override of 100 gives 160.
  EXPECT_EQ(row("global/compose", kDay).limit_micro_usd, 60u);
}

TEST_F(Ledger, ClearingReservationsCountsRowsAndAdvancesTheRevisionOnlyWhenItChangedOne) {
  const auto before = db_->current_rev();
  // With nothing reserved no row changes, so the revision must stay where it is.
  EXPECT_EQ(run(store_->clear_reservations()).value(), 0u);
  EXPECT_EQ(db_->current_rev(), before);
  ASSERT_EQ(
      run(store_->reserve(kDay, {{"global/classify", 10}, {"account:3/classify", 10}}, 4, false))
          .value(),
      true);
  // A row of another day is cleared as well, which makes the count 3: two scopes on kDay and one
  // here.
  ASSERT_EQ(run(store_->reserve("2026-12-01", {{"global/classify", 10}}, 4, false)).value(), true);
  const auto reserved = db_->current_rev();
  EXPECT_EQ(run(store_->clear_reservations()).value(), 3u);
  EXPECT_GT(db_->current_rev(), reserved);
  EXPECT_EQ(count("SELECT sum(reserved_micro_usd) FROM budget_day"), 0);
  // Negative amounts written by anyone read as 0; amounts beyond the signed range are capped.
  exec("UPDATE budget_day SET spent_micro_usd = -5");
  // The update above bypassed the store, so the reader itself has to turn -5 into 0; cast to
  // unsigned it would become a huge amount.
  EXPECT_EQ(row("global/classify", kDay).spent_micro_usd, 0u);
  // ~0ull is 2^64-1, as limit and as charge, while an SQLite integer ends at 2^63-1. The stored
  // spending stops there instead of wrapping to a negative number.
  ASSERT_TRUE(run(store_->settle(kDay, {{"global/classify", ~0ull}}, 0, ~0ull)));
  EXPECT_EQ(count("SELECT spent_micro_usd FROM budget_day WHERE scope = 'global/classify' AND "
                  "day = '" +
                  std::string(kDay) + "'"),
            std::numeric_limits<std::int64_t>::max());
  // A scope that was never written gives an empty optional, not a row of zeros.
  EXPECT_EQ(run(store_->budget_row("global/none", kDay)).value(), std::optional<BudgetRow>());
}

TEST_F(Ledger, ChatCallsWriteTheirLogRowAndReferencesAndAnEmbeddingOnlyItsLedgerRow) {
  // Message 42 is named twice but gets one reference, so the three ids leave two rows in
  // llm_call_ref.
  ASSERT_TRUE(run(store_->record_call(chat(100, 4, on(1'000, {42, 7, 42})))));
  // No task and no log are set: the ledger stores the task as 'embedding', and neither the log nor
  // the reference table gains a row.
  CallRecord embedding{.provider = LlmProvider::kOpenai, .model = "text-embedding-3-small"};
  embedding.created_at = 101;
  ASSERT_TRUE(run(store_->record_call(embedding)));
  EXPECT_EQ(count("SELECT count(*) FROM llm_call"), 2);
  EXPECT_EQ(text("SELECT group_concat(task) FROM llm_call"), "classify,embedding");
  EXPECT_EQ(count("SELECT count(*) FROM llm_call_log"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM llm_call_ref"), 2);
  // The log row carries the id of its own ledger row, here the smaller of the two because the chat
  // call was recorded first.
  EXPECT_EQ(count("SELECT call_id FROM llm_call_log"), count("SELECT min(id) FROM llm_call"));
  EXPECT_EQ(text("SELECT prompt_text || '/' || response_text FROM llm_call_log"), "prompt/answer");
}

TEST_F(Ledger, AChatCallWhoseLogRowFailsLeavesNoLedgerRowAndCountsAreCapped) {
  // A log row already holding the next call id makes the log insert fail.
  exec("INSERT INTO llm_call_log(call_id, task, created_at) VALUES (1, 'classify', 0)");
  // Read after the direct insert, so that only the failing record_call could move it.
  const auto rev = db_->current_rev();
  EXPECT_FALSE(run(store_->record_call(chat(100, 4, on(1'000, {42})))).has_value());
  // The ledger row, log row and references stand or fall together; a ledger row left behind would
  // be a call without its log.
  EXPECT_EQ(count("SELECT count(*) FROM llm_call"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM llm_call_ref"), 0);
  EXPECT_EQ(db_->current_rev(), rev);
  // Removes the blocking row so that the next call can be recorded.
  exec("DELETE FROM llm_call_log");
  auto big = chat(100, 4, CallLog{});
  big.input_tokens = ~0ull;
  // 2^63 is one more than the largest signed value, the smallest amount that needs the cap;
  // input_tokens tests the other end with 2^64-1.
  big.cost_micro_usd = (1ull << 63);
  ASSERT_TRUE(run(store_->record_call(big)));
  auto read = run(store_->calls(0, 1'000, std::nullopt));
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].input_tokens, std::uint64_t{std::numeric_limits<std::int64_t>::max()});
  EXPECT_EQ((*read)[0].cost_micro_usd, std::uint64_t{std::numeric_limits<std::int64_t>::max()});
}

TEST_F(Ledger, TextsExpireAndAreDroppedWithTheirExpiryWhenTheLogIsOff) {
  // Expiry is judged by the created_at of the call being recorded, so recording a later call is
  // what moves time forward here.
  ASSERT_TRUE(run(store_->record_call(chat(100, 1, on(1'000)))));
  ASSERT_TRUE(run(store_->record_call(chat(200, 1, on(2'000)))));
  // A call at exactly the first expiry clears the first row, expiry included, and keeps the
  // second and its own.
  ASSERT_TRUE(run(store_->record_call(chat(1'000, 1, on(3'000)))));
  EXPECT_EQ(count("SELECT count(*) FROM llm_call_log WHERE prompt_text IS NULL AND "
                  "response_text IS NULL AND expires_at IS NULL"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM llm_call_log WHERE expires_at IS NOT NULL AND "
                  "prompt_text IS NOT NULL"),
            2);
  // With the log off, the new row has neither text nor expiry and every stored text goes.
  ASSERT_TRUE(run(store_->record_call(chat(1'100, 1, CallLog{.message_ids = {5}}))));
  EXPECT_EQ(count("SELECT count(*) FROM llm_call_log WHERE prompt_text IS NOT NULL OR "
                  "response_text IS NOT NULL OR expires_at IS NOT NULL"),
            0);
  // Only the texts and expiries go; each of the four calls keeps its log row.
  EXPECT_EQ(count("SELECT count(*) FROM llm_call_log"), 4);
  // Both rewrites are served by the expiry index, so a call never scans the log.
  for (const char* where :
       {"expires_at IS NOT NULL AND expires_at <= 5", "expires_at IS NOT NULL"}) {
    // The two conditions stand for the two cases above: clearing what has expired, and clearing
    // everything once the log is off.
    const auto plan =
        query_plan(std::string("UPDATE llm_call_log SET prompt_text = NULL WHERE ") + where);
    EXPECT_NE(plan.find("llm_call_log_expiry"), std::string::npos) << where << ": " << plan;
  }
}

TEST_F(Ledger, CallsReadAHalfOpenRangeWithTheirAccountAndSkipUnknownRows) {
  ASSERT_TRUE(run(store_->record_call(chat(10, 1, on(99)))));
  ASSERT_TRUE(run(store_->record_call(chat(20, 2, on(99)))));
  ASSERT_TRUE(run(store_->record_call(chat(30, std::nullopt, on(99)))));
  auto failed = chat(15, 1, CallLog{});
  failed.status = CallStatus::failed(LlmError::rate_limited(5));
  failed.lane = Lane::kCompose;
  failed.input_tokens = 3;
  // A failed call is recorded without a log. It also has to equal the record read back below,
  // which carries none.
  failed.log.reset();
  ASSERT_TRUE(run(store_->record_call(failed)));
  exec(
      "INSERT INTO llm_call(task, provider, model, cost_micro_usd, status, created_at) VALUES "
      "('gone_task', 'anthropic', 'm', 1, 'ok', 11), ('classify', 'acme', 'm', 1, 'ok', 12), "
      "('classify', 'openai', 'm', -4, 'strange', 13)");

  auto all = run(store_->calls(10, 30, std::nullopt));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 4u);
  // In the range from 10 up to but not including 30, the rows at 11 (unknown task) and 12 (unknown
  // provider) are skipped. This leaves 10, 13, 15 and 20 in time order, so index 1 is the row at
  // 13.
  EXPECT_EQ((*all)[1].created_at, 13);
  // An unknown status does not hide the row: it reads as a failure, and its cost of -4 reads as 0.
  EXPECT_EQ((*all)[1].status, (CallStatus{CallStatus::Kind::kFailed, "unavailable"}));
  EXPECT_EQ((*all)[1].cost_micro_usd, 0u);
  EXPECT_EQ((*all)[1].input_tokens, 0u);
  failed.log.reset();
  EXPECT_EQ((*all)[2], failed);
  EXPECT_EQ((*all)[2].status.text(), "rate_limited");
  EXPECT_EQ(run(store_->calls(10, 10, std::nullopt))->size(), 0u);
  // Account 1 has the calls at 10 and 15; the rows inserted by hand have no account and don't
  // match.
  auto one = run(store_->calls(0, 100, AccountId(1)));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 2u);
}

TEST_F(Ledger, CacheEntriesBelongToTheirGroupAndExpire) {
  CacheKey key{};
  key[0] = 1;
  CacheKey other{};
  other[0] = 2;
  ASSERT_TRUE(run(store_->cache_put(key, 5, "a", 1'000)));
  ASSERT_TRUE(run(store_->cache_put(other, 5, "b", std::nullopt)));
  // Taken after the first two puts. The put, sweep and purge that follow must not move it, as
  // cache writes don't count as a change of data.
  const auto rev = db_->current_rev();
  EXPECT_EQ(run(store_->cache_get(key, 5, 999)).value(), std::optional<std::string>("a"));
  // The expiry is exclusive: the entry is served at 999 and gone at 1'000, even before a sweep
  // removes it.
  EXPECT_EQ(run(store_->cache_get(key, 5, 1'000)).value(), std::optional<std::string>());
  EXPECT_EQ(run(store_->cache_get(key, 6, 999)).value(), std::optional<std::string>());
  // The same key in another group replaces the entry.
  ASSERT_TRUE(run(store_->cache_put(key, 6, "c", 1'000)));
  EXPECT_EQ(run(store_->cache_get(key, 5, 0)).value(), std::optional<std::string>());
  // The sweep includes entries expiring exactly at the given time, so it takes "c"; "b" has no
  // expiry and stays.
  EXPECT_EQ(run(store_->cache_sweep(1'000)).value(), 1u);
  EXPECT_EQ(run(store_->cache_get(other, 5, 1'000'000)).value(), std::optional<std::string>("b"));
  EXPECT_EQ(run(store_->cache_purge_group(5)).value(), 1u);
  EXPECT_EQ(db_->current_rev(), rev);
}

TEST_F(Ledger, EraseAccountKeepsLedgerRowsAndOtherAccounts) {
  ASSERT_TRUE(run(store_->record_call(chat(10, 1, on(99, {100, 101})))));
  // Account 12 shares message 100 and has an id that begins with 1, so matching by message or by
  // the prefix "account:1" would wrongly erase its rows too.
  ASSERT_TRUE(run(store_->record_call(chat(11, 12, on(99, {100})))));
  ASSERT_EQ(
      run(store_->reserve(kDay, {{"global/classify", 99}, {"account:1/classify", 99}}, 1, false))
          .value(),
      true);
  ASSERT_EQ(run(store_->reserve(kDay, {{"account:12/classify", 99}}, 1, false)).value(), true);
  ASSERT_TRUE(run(store_->erase_account(AccountId(1))));
  EXPECT_EQ(count("SELECT count(*) FROM llm_call"), 2);
  // The erased account's call stays in the ledger for the totals, only without its account.
  EXPECT_EQ(count("SELECT count(*) FROM llm_call WHERE account_id IS NULL"), 1);
  // The inner query sorts first because group_concat promises no order of its own.
  EXPECT_EQ(text("SELECT group_concat(scope) FROM (SELECT scope FROM budget_day ORDER BY scope)"),
            "account:12/classify,global/classify");
  EXPECT_EQ(count("SELECT count(*) FROM llm_call_log"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM llm_call_ref"), 1);
}

TEST_F(Ledger, TheEraseHookAlsoDropsTheCachedAnswersOfTheAccountsGroup) {
  exec(
      "INSERT INTO context_group(id, name) VALUES (7, 'work'), (8, 'home');"
      "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
      "granted_scopes, can_write, context_group_id, created_at) VALUES "
      "(1, 'email', 'gmail', 'a@example.com', 1, 0, 'ok', '', 1, 7, 0),"
      "(12, 'email', 'gmail', 'b@example.com', 1, 1, 'ok', '', 1, 8, 0)");
  ASSERT_TRUE(run(store_->record_call(chat(10, 1, on(99, {100, 101})))));
  ASSERT_TRUE(run(store_->reserve(kDay, {{"account:1/classify", 99}}, 1, false)).value());
  ASSERT_TRUE(run(store_->reserve(kDay, {{"account:12/classify", 99}}, 1, false)).value());
  CacheKey key{};
  ASSERT_TRUE(run(store_->cache_put(key, 7, "a", std::nullopt)));
  // The second entry needs a different key, since the same key in another group would replace the
  // first.
  key[0] = 1;
  ASSERT_TRUE(run(store_->cache_put(key, 8, "b", std::nullopt)));
  const auto rev = db_->current_rev();
  LlmErase hook;
  // The hook works inside the caller's transaction, so its changes are committed with that write.
  auto erased = db_->write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
    EXPECT_TRUE(hook.erase_account(tx, AccountId(1)).has_value());
    return {};
  });
  ASSERT_TRUE(erased.has_value());
  EXPECT_EQ(count("SELECT count(*) FROM llm_call WHERE account_id IS NULL"), 1);
  EXPECT_EQ(text("SELECT group_concat(scope) FROM budget_day"), "account:12/classify");
  EXPECT_EQ(count("SELECT count(*) FROM llm_call_log"), 0);
  EXPECT_EQ(text("SELECT group_concat(context_group_id) FROM llm_cache"), "8");
  EXPECT_GT(db_->current_rev(), rev);  // the llm topic was marked
}

TEST_F(Ledger, TheLogTablesAreEnsuredAgainAtOpen) {
  exec("DROP TABLE llm_call_ref");
  exec("DROP TABLE llm_call_log");
  // Database and store are both released first, so that open() really goes through opening again.
  db_.reset();
  store_.reset();
  open();
  // SQLite drops a table's indexes with it, so both tables and both indexes must be created anew.
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE name IN ('llm_call_log', "
                  "'llm_call_ref', 'llm_call_log_expiry', 'llm_call_ref_call')"),
            4);
}

}  // namespace
}  // namespace orvel::llm::test
