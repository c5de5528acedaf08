// Semantic search and the embedding worker on a real database with the vector index:
// splitting queries, ranking by distance over known vectors, operator and account filters,
// offset paging, availability; which messages may be embedded, what text is sent, the job
// that stores vectors through a deterministic embedder, and forgetting them.
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "fixture.h"
#include "orvel/kernel/clock.h"
#include "orvel/kernel/context.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/query/embed_worker.h"
#include "orvel/query/ops.h"
#include "orvel/query/semantic.h"
#include "orvel/query/vector_cache.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/stored_json.h"

namespace orvel::query::testing {
namespace {

using contract::error::ErrorCode;
using semantic::PageRequest;

using Vec = std::vector<float>;

// Texts map to the vectors a test names; any other text to a bag of its bytes, so that the
// same text always gives the same vector. Fails on demand, like a model that is down.
class TableEmbedder final : public kernel::Embedder {
 public:
  // Notes the request first, then runs the hook, then picks an answer. A call that fails or
  // answers nothing therefore still shows up in `seen` and `spaces`, and tests can count calls
  // whatever the outcome. When both flags are set, `fail` wins over `answer_nothing`.
  asio::awaitable<std::expected<std::vector<kernel::Embedding>, ApiError>> embed(
      kernel::EmbeddingSpace space, std::vector<std::string> texts) override {
    spaces.push_back(space);
    seen.insert(seen.end(), texts.begin(), texts.end());
    // Runs between the caller's reading of its input and the return of the vectors, so a store
    // change made here lands after the caller decided to ask and before it writes.
    if (during) during();
    // The text "model down" must differ from the worker's own "embedding failed", which lets a
    // test see that the worker reports its own message.
    if (fail) co_return std::unexpected(ApiError(ErrorCode::kLlmNotConfigured, "model down"));
    std::vector<kernel::Embedding> out;
    // A successful answer with no vectors is a separate case from a failure: the worker job ends
    // well and stores nothing, while a search falls back to the words.
    if (answer_nothing) co_return out;
    for (const auto& text : texts) {
      // The whole text has to match the key. The vector goes out as the test wrote it, usually two
      // numbers long, so the code under test has to bring it to the length of the space.
      auto known = table.find(text);
      if (known != table.end()) {
        out.push_back(known->second);
        continue;
      }
      kernel::Embedding v(space.dims, 0.0f);
      // The unsigned type keeps bytes above 127 from giving a negative index. With 512 dimensions
      // each byte value has its own slot: "aab" gives 2 at index 97 and 1 at index 98. The order
      // of bytes does not count, so "ab" and "ba" share a vector. The space must have at least one
      // dimension, or the modulo divides by zero.
      for (unsigned char c : text) v[c % space.dims] += 1.0f;
      out.push_back(std::move(v));
    }
    co_return out;
  }

  // Keys are the complete text sent to the model. For a message that includes the line break
  // between subject and body, as in "Budget\nnumbers".
  std::map<std::string, Vec> table;
  // Grows by one entry per text, while `spaces` grows by one entry per call. Neither is cleared
  // between calls, so tests compare sizes before and after, or look at the last entry.
  std::vector<std::string> seen;
  std::vector<kernel::EmbeddingSpace> spaces;
  bool fail = false;
  bool answer_nothing = false;
  std::function<void()> during;  // what changes in the store while the model works
};

// Gives just the first two components; the rest count as zero once the vector is fitted to 512.
// Distances can then be worked out by hand in the plane: from (3, 0) to (0, 4) is 5.
Vec dir(float x, float y) { return {x, y}; }

class SemanticTest : public QueryTest {
 protected:
  SemanticTest() : QueryTest(/*vector=*/true) {}

  void SetUp() override {
    // The skip returns from this function alone. A derived SetUp that calls this one has to ask
    // IsSkipped() before it goes on, or it would prepare data for a test that will not run.
    if (!db().vector_ready()) GTEST_SKIP() << "vector extension not available";
  }

  // The arguments are pasted into the SQL as they are, so none may hold a single quote. The value
  // is not checked as JSON either, which lets tests store broken text such as "{".
  void setting(const std::string& scope, const std::string& key, const std::string& json) {
    exec("INSERT OR REPLACE INTO setting(scope, key, value_json, updated_at) VALUES ('" + scope +
         "', '" + key + "', '" + json + "', 0)");
  }
  // Both switches are needed for semantic search. Tests also call this to put both back to true
  // after they changed one of them.
  void semantic_on() {
    setting("global", "ai.enabled", "true");
    setting("global", "ai.semanticSearch", "true");
  }

  // Asks in a write transaction because the row may have to be made. Later calls give the same
  // space, so helpers can call this freely.
  kernel::EmbeddingSpace space() {
    auto made = db().write(
        [](store::WriteTx& tx) -> std::expected<kernel::EmbeddingSpace, store::StoreError> {
          auto s = semantic::ensure_space(tx.conn());
          EXPECT_THAT(s, IsOk());
          // A failure is recorded by the expectation above; the default value merely lets the
          // transaction function return, so the test goes on to report instead of reading a
          // missing value.
          return s.value_or(kernel::EmbeddingSpace{});
        });
    EXPECT_TRUE(made.has_value());
    return made.value_or(kernel::EmbeddingSpace{});
  }

  // Stores the message's vector in its account's group.
  void embed(MessageId message, std::int64_t account, const Vec& v) {
    // This runs a write transaction of its own, so it is finished before the write below begins.
    const auto s = space();
    auto done = db().write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      // The account number is passed twice, as the account and as its context group. That fits the
      // fixture, where account n starts in group n. For a vector in another group use
      // VectorCacheTest::add.
      EXPECT_THAT(semantic::store_vector(tx, s.id, account, account, message.value(), v), IsOk());
      return {};
    });
    // In a helper this assertion leaves the helper alone; the calling test carries on with the
    // failure recorded.
    ASSERT_TRUE(done.has_value());
  }

  // The words of the query are not embedded here: the vector is the caller's, and the query text
  // supplies the operators and the cursor binding. So in "x in:trash" the "x" has no effect on the
  // ranking.
  ApiResult<semantic::PageResult> search(const std::string& query, const Vec& vector,
                                         store::AccountFilter filter = store::AccountFilter::all(),
                                         std::optional<std::string> cursor = std::nullopt,
                                         std::uint32_t limit = 50) {
    PageRequest request;
    request.query = query;
    request.operators = semantic::split_query(query).operators;
    request.vector = vector;
    request.filter = std::move(filter);
    // Ties cursors to the whole query text, operators included. A test that builds its own cursor
    // has to use the same hash of the same text.
    request.binding = sql::fnv1a64(query);
    request.now = kNow;
    request.cursor = std::move(cursor);
    request.limit = limit;
    // The parameter named `query` hides the fixture's method of that name, hence the explicit
    // `this`.
    return this->query([&](const store::Connection& c) { return semantic::search(c, request); });
  }

  // Keeps the order and any duplicates, so a conversation listed twice would show. A failed search
  // gives an empty list too; where a test expects no rows, this helper alone does not tell the two
  // apart.
  static std::vector<ThreadId> threads_of(const ApiResult<semantic::PageResult>& page) {
    std::vector<ThreadId> out;
    if (!page) return out;
    for (const auto& row : page->page.items) out.push_back(row.thread_id);
    return out;
  }
};

// ---- splitting and shaping ----------------------------------------------------------------

TEST(SemanticSplit, WordsAreEmbeddedAndOperatorsFilter) {
  struct Case {
    std::string query;
    std::string text;
    bool operators;
  };
  // A quoted phrase and an OR leave no text to embed, although they contain words: the complete
  // query then goes to the operators. Plain words around a chip are joined again with one space,
  // so "invoice from:anna budget" becomes "invoice budget".
  const std::vector<Case> cases = {
      {"", "", false},
      {"budget", "budget", false},
      {"invoice from:anna budget", "invoice budget", true},
      {"from:anna", "", true},
      {"from:anna is:unread", "", true},
      {"\"exact phrase\"", "", true},
      {"cats OR dogs", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto split = semantic::split_query(c.query);
    EXPECT_EQ(split.text, c.text);
    EXPECT_EQ(split.operators.has_value(), c.operators);
  }
  // The operators of a mixed query are exactly its one chip, not a conjunction of one.
  const auto mixed = semantic::split_query("invoice from:anna budget");
  ASSERT_TRUE(mixed.operators);
  EXPECT_EQ(*mixed.operators, *core::search::parse("from:anna").tree);
  const auto two = semantic::split_query("a from:anna b is:unread");
  // With two chips the words between them drop out, and what is left equals the tree of the chips
  // parsed on their own.
  ASSERT_TRUE(two.operators);
  EXPECT_EQ(*two.operators, *core::search::parse("from:anna is:unread").tree);
}

// Values are carried over unscaled. Of 300 numbers, index 299 is the last one given and 300 the
// first zero added; of 1536 numbers counting up from 0, the first 512 stay, so the last value is
// 511.
TEST(SemanticFit, VectorsAreCutOrPaddedTo512) {
  const Vec short_one(300, 1.0f);
  auto fitted = semantic::fit(short_one);
  ASSERT_EQ(fitted.size(), 512u);
  EXPECT_EQ(fitted[299], 1.0f);
  EXPECT_EQ(fitted[300], 0.0f);
  Vec long_one(1536);
  for (std::size_t i = 0; i < long_one.size(); ++i) long_one[i] = static_cast<float>(i);
  fitted = semantic::fit(long_one);
  ASSERT_EQ(fitted.size(), 512u);
  EXPECT_EQ(fitted.back(), 511.0f);
}

// ---- ranking, filtering, paging -----------------------------------------------------------

TEST_F(SemanticTest, NearestByEuclideanDistanceEachConversationOnce) {
  add_account(1);
  auto [a, ta] = mail({.thread = "a", .at = 1, .from = "ann@a.example"});
  auto [a2, ta2] = mail({.thread = "a", .at = 2, .from = "bob@b.example"});
  auto [b, tb] = mail({.thread = "b", .at = 3, .from = "bob@b.example"});
  auto [c, tc] = mail({.thread = "c", .at = 4, .from = "ann@a.example"});
  auto [d, td] = mail({.thread = "d", .at = 5, .from = "bob@b.example"});
  // By cosine a would come first; by the stored vectors' distance it comes last, placed by
  // its nearer message a2 and listed once.
  embed(a, 1, dir(10, 1));
  embed(a2, 1, dir(-1, 0.1f));
  embed(b, 1, dir(0.8f, 0.6f));
  embed(c, 1, dir(0.3f, 0.9f));
  embed(d, 1, dir(-1, 0));

  // Squared distances from (3, 0): b 4.84 + 0.36 = 5.2, c 7.29 + 0.81 = 8.1, d 16, a2 16.01, a 49
  // + 1 = 50. Conversation a takes its place from a2 at 16.01, just behind d.
  auto page = search("anything", dir(3, 0));
  ASSERT_THAT(page, IsOk());
  EXPECT_EQ(threads_of(page), (std::vector<ThreadId>{tb, tc, td, ta}));
  EXPECT_TRUE(page->first);
  EXPECT_EQ(page->page.next_cursor, std::nullopt);
  (void)ta2;

  // Operators filter the ranking and keep its order.
  EXPECT_EQ(threads_of(search("words from:ann", dir(3, 0))), (std::vector<ThreadId>{tc, ta}));
  // k counts per context group: one neighbour only.
  EXPECT_THAT(query([&](const store::Connection& conn) {
                // The limit passed is 0, yet one neighbour comes back, so zero counts as one. From
                // (0, 1) the nearest is c, with a squared distance of 0.09 + 0.01 = 0.1, against
                // 0.8 for b. The values returned are conversation ids.
                return semantic::nearest(conn, store::AccountFilter::all(), dir(0, 1), 0);
              }),
              IsOkAndHolds(std::vector<std::int64_t>{tc.value()}));
}

// A group gives at most 200 neighbours, whatever the caller asks for.
TEST_F(SemanticTest, NeighboursPerGroupStopAt200) {
  add_account(1);
  for (int i = 0; i < 201; ++i) {
    auto [m, t] = mail({.thread = "n" + std::to_string(i), .at = i + 1});
    // Each message is in a conversation of its own, so the number of conversations found equals
    // the number of neighbours. The distance from (1, 0) is exactly i, which leaves no ties at the
    // cut.
    embed(m, 1, dir(1, static_cast<float>(i)));
    (void)t;
  }
  // Requests of 500 and 201 are cut to 200 although 201 vectors exist; 200 and 199 pass unchanged,
  // which puts the edge of the cap at exactly 200.
  for (const auto& [k, want] : {std::pair{500u, 200u}, {201u, 200u}, {200u, 200u}, {199u, 199u}}) {
    auto near = query([&](const store::Connection& conn) {
      return semantic::nearest(conn, store::AccountFilter::all(), dir(1, 0), k);
    });
    ASSERT_THAT(near, IsOk());
    EXPECT_EQ(near->size(), want) << "k " << k;
  }
}

TEST_F(SemanticTest, TrashAccountsStaleGroupsAndDeletedMessagesAreLeftOut) {
  add_account(1);
  add_account(2);
  auto [kept, tk] = mail({.account = 1, .thread = "k", .at = 1});
  auto [trashed, tt] = mail({.account = 1, .thread = "t", .at = 2, .extra_labels = {"TRASH"}});
  auto [other, to] = mail({.account = 2, .thread = "o", .at = 3});
  auto [gone, tg] = mail({.account = 1, .thread = "g", .at = 4});
  // Seen from (1, 0) the order is trashed at 0, kept at 0.1, gone at 0.2, other at 0.3. The two
  // messages to be hidden lie before or between the visible ones, so a leak would change the list
  // and not just lengthen its end.
  embed(kept, 1, dir(1, 0.1f));
  embed(trashed, 1, dir(1, 0));
  embed(other, 2, dir(1, 0.3f));
  embed(gone, 1, dir(1, 0.2f));
  // Marks the message in the table directly, so its vector stays stored and the search itself has
  // to leave it out.
  exec("UPDATE message SET deleted_at = 1 WHERE id = " + std::to_string(gone.value()));

  EXPECT_EQ(threads_of(search("x", dir(1, 0))), (std::vector<ThreadId>{tk, to}));
  EXPECT_EQ(threads_of(search("x in:trash", dir(1, 0))), (std::vector<ThreadId>{tt}));
  EXPECT_EQ(threads_of(search("x", dir(1, 0), store::AccountFilter::only({2}))),
            (std::vector<ThreadId>{to}));
  // An empty list of accounts admits none; it does not mean all accounts.
  EXPECT_EQ(threads_of(search("x", dir(1, 0), store::AccountFilter::only({}))),
            (std::vector<ThreadId>{}));

  // Account 1 moves to another group: its vectors, stored under the old one, stop counting.
  exec(
      "INSERT INTO context_group(id, name) VALUES (9, 'moved'); "
      "UPDATE account SET context_group_id = 9 WHERE id = 1");
  // Account 1 is now in group 9 while its vectors are recorded under group 1. A vector counts only
  // while the recorded group is the account's present one, so what remains is account 2.
  EXPECT_EQ(threads_of(search("x", dir(1, 0))), (std::vector<ThreadId>{to}));
  EXPECT_THAT(query([](const store::Connection& c) {
                return semantic::has_vectors(c, store::AccountFilter::only({1}));
              }),
              IsOkAndHolds(false));
  (void)tg;
}

TEST_F(SemanticTest, CopiesOfOneMessageInTwoVisibleAccountsListOnce) {
  add_account(1, 0);
  add_account(2, 1);
  auto [m1, t1] = mail({.account = 1, .thread = "x", .at = 5, .logical = 3});
  // The shared logical number marks the two messages as copies of one mail, though each account
  // has its own message and conversation.
  auto [m2, t2] =
      mail({.account = 2, .thread = "x", .at = 6, .to = {"owner2@example.com"}, .logical = 3});
  embed(m1, 1, dir(1, 0));
  embed(m2, 2, dir(1, 0.5f));
  auto both = search("x", dir(1, 0));
  ASSERT_THAT(both, IsOk());
  ASSERT_EQ(both->page.items.size(), 1u);
  // The single row names both accounts. When the filter hides account 1, as in the next check, the
  // row is account 2's own conversation t2.
  EXPECT_EQ(both->page.items[0].account_ids, (std::vector<AccountId>{AccountId(1), AccountId(2)}));
  EXPECT_EQ(threads_of(search("x", dir(1, 0), store::AccountFilter::only({2}))),
            (std::vector<ThreadId>{t2}));
  (void)t1;
}

// Equal distances keep the order of the context groups, whatever the conversations' ids.
TEST_F(SemanticTest, EqualDistancesGoByContextGroup) {
  add_account(1);
  add_account(2);
  auto [later, t2] = mail({.account = 2, .thread = "second", .at = 1});
  auto [earlier, t1] = mail({.account = 1, .thread = "first", .at = 2});
  embed(later, 2, dir(1, 1));
  embed(earlier, 1, dir(1, 1));
  // The conversation of account 2 is made first and so has the lower id. Without this precondition
  // an order by id would give the same list as the order by group, and the test would prove
  // nothing. Both vectors are at distance 1 from the query.
  ASSERT_LT(t2.value(), t1.value());
  EXPECT_EQ(threads_of(search("tie", dir(1, 0))), (std::vector<ThreadId>{t1, t2}));
}

TEST_F(SemanticTest, PagesByOffsetBoundToTheQuery) {
  add_account(1);
  std::vector<ThreadId> expected;
  for (int i = 0; i < 5; ++i) {
    auto [m, t] = mail({.thread = "p" + std::to_string(i), .at = i});
    // The distances are 0, 0.1, 0.2, 0.3 and 0.4, so conversations rank in the order they were
    // made. With a limit of 2 the pages start at offsets 0, 2 and 4 and hold 2, 2 and 1 rows.
    embed(m, 1, dir(1, 0.1f * static_cast<float>(i)));
    expected.push_back(t);
  }
  auto first = search("paged", dir(1, 0), store::AccountFilter::all(), std::nullopt, 2);
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(threads_of(first), (std::vector<ThreadId>{expected[0], expected[1]}));
  // An assertion and not an expectation, because the next page and the refusal check at the end
  // both use this cursor.
  ASSERT_TRUE(first->page.next_cursor);
  auto second = search("paged", dir(1, 0), store::AccountFilter::all(), first->page.next_cursor, 2);
  EXPECT_EQ(threads_of(second), (std::vector<ThreadId>{expected[2], expected[3]}));
  EXPECT_FALSE(second->first);
  auto last = search("paged", dir(1, 0), store::AccountFilter::all(), second->page.next_cursor, 2);
  EXPECT_EQ(threads_of(last), (std::vector<ThreadId>{expected[4]}));
  EXPECT_EQ(last->page.next_cursor, std::nullopt);

  // Exactly filling the last page gives no cursor; an offset past the end an empty page.
  auto exact = search("paged", dir(1, 0), store::AccountFilter::all(),
                      sql::encode_offset(3, sql::fnv1a64("paged")), 2);
  // Offset 3 with a limit of 2 takes the last two of five rows. The page is full and still has no
  // cursor, so a full page alone is no sign that more follows.
  EXPECT_EQ(exact->page.items.size(), 2u);
  EXPECT_EQ(exact->page.next_cursor, std::nullopt);
  auto past = search("paged", dir(1, 0), store::AccountFilter::all(),
                     sql::encode_offset(9, sql::fnv1a64("paged")), 2);
  ASSERT_THAT(past, IsOk());
  EXPECT_TRUE(past->page.items.empty());
  EXPECT_EQ(past->page.next_cursor, std::nullopt);

  // Another query's cursor is refused.
  EXPECT_THAT(search("other", dir(1, 0), store::AccountFilter::all(), first->page.next_cursor),
              ErrorIs(::testing::Field(&ApiError::code, ErrorCode::kValidationFailed)));
}

TEST_F(SemanticTest, AvailableOnlyWithBothSwitchesAndAUsableVector) {
  add_account(1);
  add_account(2);
  auto [m, t] = mail({.account = 1, .thread = "v", .at = 1});
  // Passes on whether the index is really there as the last argument; the end of the test passes
  // false instead to check that argument by itself.
  auto available = [&](store::AccountFilter filter) {
    return query([&](const store::Connection& c) {
      return semantic::available(c, filter, db().vector_ready());
    });
  };
  EXPECT_THAT(available(store::AccountFilter::all()), IsOkAndHolds(false)) << "no vectors, off";
  embed(m, 1, dir(1, 0));
  EXPECT_THAT(available(store::AccountFilter::all()), IsOkAndHolds(false))
      << "semantic search is off by default";
  semantic_on();
  EXPECT_THAT(available(store::AccountFilter::all()), IsOkAndHolds(true));
  // The vector belongs to account 1, so a search limited to account 2 has nothing to rank although
  // both switches are on.
  EXPECT_THAT(available(store::AccountFilter::only({2})), IsOkAndHolds(false));
  setting("global", "ai.enabled", "false");
  EXPECT_THAT(available(store::AccountFilter::all()), IsOkAndHolds(false));
  semantic_on();
  // Only a stored JSON true of the global scope switches on; an account's own value is not
  // read here.
  const struct {
    std::string scope, key, json;
    bool on;
  } switches[] = {
      {"global", "ai.semanticSearch", "1", false},
      {"global", "ai.semanticSearch", "\"true\"", false},
      {"global", "ai.semanticSearch", "{", false},
      {"global", "ai.enabled", "null", false},
      {"account:1", "ai.enabled", "false", true},
      {"account:1", "ai.semanticSearch", "false", true},
  };
  // Each case changes one switch while the others are at their defaults for this test. The cleanup
  // after it removes the account's values and sets both global switches to true, so no case
  // depends on the one before.
  for (const auto& c : switches) {
    SCOPED_TRACE(c.scope + " " + c.key + " " + c.json);
    setting(c.scope, c.key, c.json);
    EXPECT_THAT(available(store::AccountFilter::all()), IsOkAndHolds(c.on));
    exec("DELETE FROM setting WHERE scope LIKE 'account:%'");
    semantic_on();
  }
  // Both switches are on and a vector is stored at this point, so the false comes from the last
  // argument alone.
  EXPECT_THAT(query([](const store::Connection& c) {
                return semantic::available(c, store::AccountFilter::all(), false);
              }),
              IsOkAndHolds(false));
  // The space row is made once, with its metric.
  EXPECT_EQ(space(), space());
  // For vectors of length one, cosine and Euclidean distance rank alike. The ranking test above
  // uses vectors of other lengths on purpose, where the two orders differ.
  EXPECT_EQ(count("SELECT count(*) FROM embedding_space WHERE metric = 'cosine' AND dims = 512"),
            1);
  (void)t;
}

// ---- the memory copy of the vectors ---------------------------------------------------------

class VectorCacheTest : public SemanticTest {
 protected:
  // One entry per added message in order of adding. Tests choose messages by position in this
  // list, so adding a message in the middle of a test's setup shifts which ones it replaces or
  // forgets later.
  struct Stored {
    std::int64_t account;
    MessageId message;
    ThreadId thread;
  };

  // Fills all 512 dimensions, so equal distances are not to be expected unless a test stores the
  // same vector twice. The generator is taken by reference and moves on with each call; fixed
  // seeds make a run repeatable.
  static Vec random_vec(std::mt19937_64& rng) {
    std::normal_distribution<float> normal(0.0f, 1.0f);
    Vec v(semantic::kDims);
    for (float& x : v) x = normal(rng);
    return v;
  }

  // A message of the account and its vector, stored in the account's group unless another
  // is given (as for a vector stored before its account moved).
  void add(std::int64_t account, const Vec& v, std::optional<std::int64_t> group = std::nullopt) {
    // Taken before the entry is appended, so the first message is 0. The number also names the
    // conversation and thus gives each added message its own.
    const int n = static_cast<int>(stored_.size());
    auto [m, t] = mail({.account = account, .thread = "v" + std::to_string(n), .at = n});
    const auto s = space();
    auto done = db().write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      // Unlike embed(), this can record a group other than the account's own.
      EXPECT_THAT(semantic::store_vector(tx, s.id, account, group.value_or(account), m.value(), v),
                  IsOk());
      return {};
    });
    ASSERT_TRUE(done.has_value());
    // Both containers have to follow the database: exact() looks vectors up with at(), which
    // throws for a message added by another way.
    stored_.push_back({account, m, t});
    vectors_[m.value()] = v;
  }

  // The records of the group the filter admits, ranked by the exact distance between the
  // vectors as the index stores them; equal distances newest first, as the
  // index gives them.
  std::vector<std::int64_t> exact(std::int64_t group, const Vec& query, std::uint32_t k,
                                  const store::AccountFilter& filter) {
    const Vec& q = query;
    std::vector<std::pair<double, std::int64_t>> ranked;
    // Records are read from the database on each call, so forgotten or erased ones drop out of the
    // expected order without help. The vectors come from the test's own map, which a test must
    // update when it embeds a message again.
    auto records = query_rows(
        "SELECT id, message_id, account_id FROM embedding_record WHERE "
        "context_group_id = " +
        std::to_string(group));
    for (const auto& [id, message, account] : records) {
      if (!filter.allows(account)) continue;
      const Vec& x = vectors_.at(message);
      // Summed in double to keep rounding from swapping close neighbours. The root is not taken,
      // since it would not change the order.
      double d2 = 0;
      for (std::size_t i = 0; i < q.size(); ++i)
        d2 += (double(q[i]) - x[i]) * (double(q[i]) - x[i]);
      // Pairs compare by distance and then by the negated id. Records 5 and 9 at the same distance
      // become -5 and -9, and -9 sorts first.
      ranked.emplace_back(d2, -id);  // equal distances: the newer record first
    }
    std::sort(ranked.begin(), ranked.end());
    std::vector<std::int64_t> out;
    // Turns the ids positive again. A limit above the number of records gives them all.
    for (std::size_t i = 0; i < ranked.size() && i < k; ++i) out.push_back(-ranked[i].second);
    return out;
  }

  // The statement has to select three integer columns; they are read by position. An error ends
  // the read, marks the test as failed and leaves the rows collected so far.
  std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> query_rows(
      const std::string& sql) {
    std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> rows;
    auto read =
        db().read([&](const store::Connection& c) -> std::expected<void, store::StoreError> {
          ORVEL_TRY(auto st, c.prepare(sql));
          for (;;) {
            ORVEL_TRY(bool row, st.step());
            if (!row) return {};
            rows.emplace_back(st.column_int64(0), st.column_int64(1), st.column_int64(2));
          }
        });
    EXPECT_TRUE(read.has_value());
    return rows;
  }

  std::vector<std::int64_t> cached(std::int64_t group, const Vec& query, std::uint32_t k,
                                   const store::AccountFilter& filter) {
    return cached(cache_, group, query, k, filter);
  }
  // Two layers have to hold a value: the database read succeeded, and the cache gave an answer for
  // this group. If either is missing the test is marked as failed and the list is empty.
  std::vector<std::int64_t> cached(semantic::VectorCache& cache, std::int64_t group,
                                   const Vec& query, std::uint32_t k,
                                   const store::AccountFilter& filter) {
    auto near = db().read([&](const store::Connection& c) {
      // The cache is asked here directly, so the query is fitted to the length of the space first.
      // Then the account filter applies inside the group, before the limit k cuts the list.
      return cache.nearest(c, group, semantic::fit(query), k, filter);
    });
    EXPECT_TRUE(near.has_value() && near->has_value());
    std::vector<std::int64_t> out;
    if (near && *near) {
      for (const auto& [id, distance] : **near) out.push_back(id);
    }
    return out;
  }

  // The cache against the exact order, and the page read with and without it, for
  // several queries, sizes and filters.
  void expect_exact(const std::string& step) {
    // The seed is fixed inside the function, so each step of a test is probed with the same six
    // queries.
    std::mt19937_64 rng(99);
    // The last filter admits no account; the cache must then answer with an empty list and not
    // with the whole group.
    const std::vector<store::AccountFilter> filters = {
        store::AccountFilter::all(), store::AccountFilter::only({1}),
        store::AccountFilter::only({2}), store::AccountFilter::only({})};
    for (int q = 0; q < 6; ++q) {
      const Vec probe = random_vec(rng);
      // The sizes run from a single neighbour to 1000, more than these tests store, so the largest
      // one compares the complete order of a group.
      for (std::uint32_t k : {1u, 7u, 60u, 1000u}) {
        for (const auto& filter : filters) {
          for (std::int64_t group : {1, 2}) {
            // An assertion, so the first of the 192 comparisons per call that differs ends the
            // check; a broken cache would otherwise print nearly the same failure many times.
            ASSERT_EQ(cached(group, probe, k, filter), exact(group, probe, k, filter))
                << step << ": query " << q << ", k " << k << ", group " << group << ", filter "
                << filter.clause("a");
          }
        }
      }
      auto ranked = [&](semantic::VectorCache* cache) {
        return query([&](const store::Connection& c) {
          return semantic::nearest(c, store::AccountFilter::all(), probe, 200, cache);
        });
      };
      const auto with_cache = ranked(&cache_);
      // Without a cache the ranking goes through the vector index. That makes the index a second
      // judge beside exact(), this time on the conversations a search would list.
      const auto without = ranked(nullptr);
      ASSERT_THAT(with_cache, IsOk());
      ASSERT_THAT(without, IsOk());
      EXPECT_EQ(*with_cache, *without) << step << ": query " << q;
    }
  }

  // Made in the default mode, which loads a group when a search first needs it. The tests search
  // it without any load() before.
  semantic::VectorCache cache_;
  std::vector<Stored> stored_;
  std::map<std::int64_t, Vec> vectors_;  // by message id
};

TEST_F(VectorCacheTest, RanksExactlyAsTheIndexThroughNewReplacedAndRemovedVectors) {
  add_account(1);
  add_account(2);
  std::mt19937_64 rng(5);
  for (int i = 0; i < 150; ++i) {
    // Every sixth vector is account 2's in account 1's group: filters apply within a group.
    if (i % 6 == 0) {
      // Taken for i = 0, 6, ..., 144, which is 25 vectors. The branch below gives account 2 its
      // other 25, for i = 3, 9, ..., 147, and account 1 the remaining 100.
      add(2, random_vec(rng), 1);
    } else {
      add(i % 3 == 0 ? 2 : 1, random_vec(rng));
    }
  }
  // Two messages with the same vector: equal distances, both kept.
  add(1, vectors_.at(stored_[1].message.value()));
  // The first search of each group fills the cache. Later steps use the same cache and so test how
  // it catches up with changes, not how it loads.
  expect_exact("loaded");
  EXPECT_EQ(cache_.stats().groups, 2u);
  // All 151 records are held, those of account 2 in group 1 included; filtering happens when
  // ranking, not when loading.
  EXPECT_EQ(cache_.stats().vectors, stored_.size());

  for (int i = 0; i < 40; ++i) add(i % 2 == 0 ? 2 : 1, random_vec(rng));
  expect_exact("new vectors");
  EXPECT_EQ(cache_.stats().vectors, stored_.size());

  // Re-embedded messages replace their record: the old ones go, the new ones count.
  for (int i = 0; i < 20; ++i) {
    // Picks positions 0, 7, ..., 133. Of these 0, 42, 84 and 126 were added as account 2 in group
    // 1, and embed() stores them in group 2. So the cache meets records that change their group as
    // well as their vector.
    const Stored& s = stored_[static_cast<std::size_t>(i * 7)];
    const Vec v = random_vec(rng);
    embed(s.message, s.account, v);
    // The reference order would go on using the old vector without this update.
    vectors_[s.message.value()] = v;
  }
  expect_exact("replaced vectors");

  // Forgotten and erased records, and a record left without its vector.
  std::vector<std::int64_t> doomed;
  // Positions 2, 7, ..., 147, which leaves 3 and 4 for the two special removals below.
  for (int i = 0; i < 30; ++i)
    doomed.push_back(stored_[static_cast<std::size_t>(i * 5 + 2)].message.value());
  auto forgot = db().write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
    EXPECT_THAT(semantic::forget_messages(tx, doomed), IsOk());
    return {};
  });
  ASSERT_TRUE(forgot.has_value());
  // Takes away the vector and leaves the record, while the next statement does the reverse for
  // position 4. No search runs until the record without a vector is removed as well.
  exec(
      "DELETE FROM embedding_vec WHERE rowid IN (SELECT id FROM embedding_record WHERE "
      "message_id = " +
      std::to_string(stored_[3].message.value()) + ")");
  exec("DELETE FROM embedding_record WHERE message_id = " +
       std::to_string(stored_[4].message.value()));
  exec("DELETE FROM embedding_record WHERE id NOT IN (SELECT rowid FROM embedding_vec)");
  expect_exact("removed vectors");
  // Of 191 records, 30 were forgotten and positions 3 and 4 removed, which leaves 159. The count
  // is compared after the searches because it is they that make the cache notice a removal.
  EXPECT_EQ(cache_.stats().vectors,
            static_cast<std::size_t>(count("SELECT count(*) FROM embedding_record")))
      << "removed records met by a search leave the memory copy";
}

// Loading in the background: while a group is read, searches are told the vectors are not
// ready (and the page read ranks through the index) instead of waiting for it; the group
// then held, brought up to date with what changed during the load, ranks as a fresh load.
TEST_F(VectorCacheTest, ABackgroundLoadHoldsUpNoSearchAndEndsAsAFreshLoad) {
  add_account(1);
  add_account(2);
  semantic_on();
  std::mt19937_64 rng(11);
  for (int i = 0; i < 90; ++i) add(i % 3 == 0 ? 2 : 1, random_vec(rng));
  // In this mode a search does not load a missing group itself. The groups have to come through
  // load() or the loader.
  semantic::VectorCache background(semantic::VectorCache::Loading::kInBackground);
  // Passing the cache adds a condition: the answer stays false until the groups concerned are
  // held, even with both switches on and vectors stored.
  auto available = [&] {
    return query([&](const store::Connection& c) {
      return semantic::available(c, store::AccountFilter::all(), true, &background);
    });
  };
  auto ranked = [&](semantic::VectorCache* cache, const Vec& probe) {
    return query([&](const store::Connection& c) {
      return semantic::nearest(c, store::AccountFilter::all(), probe, 200, cache);
    });
  };
  EXPECT_THAT(available(), IsOkAndHolds(false)) << "nothing held yet";

  // The load stops at its first vector until released.
  std::promise<void> reading;
  // Has to be fulfilled on each way out of the test, because the loading thread waits for it and
  // the future of std::async waits for that thread in its destructor.
  std::promise<void> release;
  auto released = release.get_future().share();
  bool first = true;
  auto loading = std::async(std::launch::async, [&] {
    return db().read([&](const store::Connection& c) {
      const std::vector<std::int64_t> groups = {1, 2};
      return background.load(c, groups, [&] {
        // The exchange lets just the first call stop here. A second set_value on the promise would
        // throw.
        if (std::exchange(first, false)) {
          reading.set_value();
          released.wait();
        }
        return true;
      });
    });
  });
  // From here on the load is known to be inside its read, so the searches that follow overlap with
  // it.
  reading.get_future().wait();
  // Searches run on a thread of their own so that one that waits for the load shows as a timeout,
  // not as a test that hangs. This thread draws from `rng`, and the main thread does not touch it
  // again until the result is in.
  auto during = std::async(std::launch::async, [&] {
    const Vec probe = random_vec(rng);
    return std::tuple(available(), ranked(&background, probe), ranked(nullptr, probe));
  });
  const bool answered = during.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Lets the load end before the assertion below leaves the test. Otherwise both futures would
  // wait in their destructors for threads that cannot finish.
  if (!answered) release.set_value();
  ASSERT_TRUE(answered) << "a search waited for the load";
  const auto [ready, with_cache, without] = during.get();
  EXPECT_THAT(ready, IsOkAndHolds(false));
  ASSERT_THAT(with_cache, IsOk());
  EXPECT_EQ(*with_cache, *without) << "the index ranks a group not held";
  // A group is not held while its load is still under way; part of a group would rank wrongly.
  EXPECT_FALSE(background.holds(1));

  // Changes behind the load's snapshot: new, replaced and forgotten vectors.
  for (int i = 0; i < 12; ++i) add(i % 2 == 0 ? 2 : 1, random_vec(rng));
  // Replaces positions 0, 9, 18, 27 and 36, all loaded from the old snapshot. None of them is
  // among the two forgotten below, so each kind of change is seen separately.
  for (int i = 0; i < 5; ++i) {
    const Stored& s = stored_[static_cast<std::size_t>(i * 9)];
    const Vec v = random_vec(rng);
    embed(s.message, s.account, v);
    vectors_[s.message.value()] = v;
  }
  std::vector<std::int64_t> doomed = {stored_[4].message.value(), stored_[40].message.value()};
  auto forgot = db().write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
    EXPECT_THAT(semantic::forget_messages(tx, doomed), IsOk());
    return {};
  });
  ASSERT_TRUE(forgot.has_value());

  // Released only after the writes have been committed, so the load goes on reading a state from
  // before all of them.
  release.set_value();
  // Waits for the loading thread; not until then may the test expect the groups to be held.
  ASSERT_TRUE(loading.get().has_value());
  EXPECT_TRUE(background.holds(1));
  EXPECT_TRUE(background.holds(2));
  EXPECT_THAT(available(), IsOkAndHolds(true));

  // A cache with no history, loaded after all changes. It has to agree with the background one and
  // with the exact order.
  semantic::VectorCache fresh;
  std::mt19937_64 probes(12);
  for (int q = 0; q < 4; ++q) {
    const Vec probe = random_vec(probes);
    for (std::uint32_t k : {1u, 25u, 1000u}) {
      for (const auto& filter : {store::AccountFilter::all(), store::AccountFilter::only({2})}) {
        for (std::int64_t group : {1, 2}) {
          const auto want = exact(group, probe, k, filter);
          EXPECT_EQ(cached(background, group, probe, k, filter), want) << q << " " << k;
          EXPECT_EQ(cached(fresh, group, probe, k, filter), want) << q << " " << k;
        }
      }
    }
  }
  // Of 90 records, 12 were added and 2 forgotten, so both should hold 100. Replacing a vector
  // leaves the count as it is.
  EXPECT_EQ(background.stats().vectors, fresh.stats().vectors);
  EXPECT_EQ(background.stats().vectors,
            static_cast<std::size_t>(count("SELECT count(*) FROM embedding_record")));
}

// The loader of a running service: the groups of every account at once when semantic search
// is on, a group a search asks for afterwards; stopping it ends a load in progress.
TEST_F(VectorCacheTest, TheLoaderReadsEveryAccountsGroupAndAnyGroupASearchAsksFor) {
  add_account(1);
  add_account(2);
  semantic_on();
  std::mt19937_64 rng(13);
  for (int i = 0; i < 30; ++i) add(i % 2 == 0 ? 2 : 1, random_vec(rng));
  // Polls for up to 2000 steps of 5 ms, about 10 seconds, and returns as soon as the condition
  // holds. The condition is asked once more at the end, so its last state decides.
  auto eventually = [](const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
  };
  {
    semantic::VectorCache cache;
    cache.start_loading(db());
    EXPECT_TRUE(eventually([&] { return cache.holds(1) && cache.holds(2); }));
    EXPECT_EQ(cache.stats().vectors, 30u);
    cache.stop_loading();
  }
  setting("global", "ai.semanticSearch", "false");
  semantic::VectorCache cache;
  cache.start_loading(db());
  // That nothing happens cannot be polled for, so the test gives the loader a short time and then
  // checks that it stayed idle.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(cache.stats().groups, 0u) << "nothing is loaded while semantic search is off";
  semantic_on();
  // The question does two things: it answers false because the group is not held, and it asks the
  // loader for that group. Nothing else in this test requests group 2 from this cache.
  auto asked = query([&](const store::Connection& c) {
    return semantic::available(c, store::AccountFilter::only({2}), true, &cache);
  });
  EXPECT_THAT(asked, IsOkAndHolds(false));
  EXPECT_TRUE(eventually([&] { return cache.holds(2); }));
  // Just the group that was asked for is loaded at this point; account 1's group was in no search.
  EXPECT_FALSE(cache.holds(1));
  EXPECT_THAT(query([&](const store::Connection& c) {
                return semantic::available(c, store::AccountFilter::only({2}), true, &cache);
              }),
              IsOkAndHolds(true));
}

TEST_F(VectorCacheTest, RecordIdsAreNeverHandedOutTwice) {
  add_account(1);
  std::mt19937_64 rng(3);
  add(1, random_vec(rng));
  add(1, random_vec(rng));
  const std::int64_t last = count("SELECT max(id) FROM embedding_record");
  // Re-embedding the newest message, then forgetting it, never frees its id.
  embed(stored_[1].message, 1, random_vec(rng));
  // A replacement takes a new id and does not keep the old one. Starting from records 1 and 2, the
  // newest message now has record 3.
  EXPECT_EQ(count("SELECT max(id) FROM embedding_record"), last + 1);
  auto forgot = db().write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
    const std::int64_t newest = stored_[1].message.value();
    EXPECT_THAT(semantic::forget_messages(tx, std::span<const std::int64_t>(&newest, 1)), IsOk());
    return {};
  });
  ASSERT_TRUE(forgot.has_value());
  embed(stored_[0].message, 1, random_vec(rng));
  // Forgetting removed record 3, the highest id, and the next record is still 4. A plain SQLite
  // row id would go back to the highest remaining id plus one and give 3 or less to a different
  // vector.
  EXPECT_EQ(count("SELECT max(id) FROM embedding_record"), last + 2);
  EXPECT_EQ(count("SELECT count(*) FROM embedding_record"), 1);
}

// ---- the embedding worker -------------------------------------------------------------------

TEST(EmbedSubject, OnlyMsgAndA64BitIntegerNameAMessage) {
  struct Case {
    std::string subject;
    std::optional<std::int64_t> id;
  };
  // One sign is accepted, plus or minus, and then digits to the end. The limits are those of a
  // signed 64-bit integer: 9223372036854775807 is read, and one more is refused instead of
  // wrapping round.
  const std::vector<Case> cases = {
      {"msg:42", 42},
      {"msg:+42", 42},
      {"msg:-5", -5},
      {"msg:", std::nullopt},
      {"msg:+", std::nullopt},
      {"msg:12x", std::nullopt},
      {"m:42", std::nullopt},
      {"msg:+-4", std::nullopt},
      {"msg: 4", std::nullopt},
      {"msg:99999999999999999999", std::nullopt},
      {"msg:9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"msg:-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"msg:9223372036854775808", std::nullopt},
      {"MSG:42", std::nullopt},
      {"msg:\u0664\u0662", std::nullopt},  // digits of another script are no decimal
  };
  for (const auto& c : cases) {
    EXPECT_EQ(semantic::parse_subject(c.subject), c.id) << c.subject;
  }
}

class EmbedWorkerTest : public SemanticTest {
 protected:
  void SetUp() override {
    SemanticTest::SetUp();
    // The skip in the base class returned from that function only, so it has to be checked here
    // before data is stored.
    if (IsSkipped()) return;
    add_account(1);
    semantic_on();
  }

  void body(MessageId m, const std::optional<std::string>& plain,
            const std::optional<std::string>& reply) {
    // A missing text becomes NULL and an empty one becomes '', which the code under test treats
    // differently. Single quotes are doubled, so it's becomes 'it''s'.
    auto quoted = [](const std::optional<std::string>& s) {
      if (!s) return std::string("NULL");
      std::string out = "'";
      for (char ch : *s) out += ch == '\'' ? std::string("''") : std::string(1, ch);
      return out + "'";
    };
    // A second call for the same message replaces its row, so a test can change a body step by
    // step.
    exec(
        "INSERT OR REPLACE INTO message_body(message_id, text_plain, reply_text, "
        "sanitizer_version, extractor_version) VALUES (" +
        std::to_string(m.value()) + ", " + quoted(plain) + ", " + quoted(reply) + ", 1, 1)");
  }

  // An empty result means that the message must not be embedded or has no text. A failed read
  // gives an empty result too, but then the expectation has already marked the test.
  std::optional<semantic::EmbedInput> input_of(MessageId m) {
    auto r = query([&](const store::Connection& c) { return semantic::embed_input(c, m.value()); });
    EXPECT_THAT(r, IsOk());
    return r ? *r : std::nullopt;
  }

  // Builds a new worker for each job, so whatever carries over from one job to the next is in the
  // database or in the shared embedder.
  std::expected<void, ApiError> run_job(const std::string& subject) {
    semantic::EmbedWorker worker(db(), embedder_);
    kernel::JobLease lease;
    lease.subject_key = subject;
    lease.kind = kernel::JobKind::kEmbed;
    auto ctx = kernel::Ctx::builder().build();
    return ::orvel::testing::run(worker.run(ctx, lease));
  }

  std::int64_t records(MessageId m) {
    return count("SELECT count(*) FROM embedding_record WHERE message_id = " +
                 std::to_string(m.value()));
  }

  // The address must be one that an earlier mail() used as sender or recipient, since that is
  // where its row comes from.
  std::int64_t participant_of(const std::string& address) {
    return count("SELECT id FROM participant WHERE value_norm = '" + address + "'");
  }

  std::shared_ptr<TableEmbedder> embedder_ = std::make_shared<TableEmbedder>();
};

TEST_F(EmbedWorkerTest, TextIsSubjectAndReplyElseBodyCutTo4000Characters) {
  auto [m, t] = mail({.thread = "a", .at = 1, .subject = "Quarterly", .snippet = "snip"});
  body(m, "plain text", std::nullopt);
  EXPECT_EQ(input_of(m), (semantic::EmbedInput{1, 1, "Quarterly\nplain text"}));
  body(m, "plain text", "");  // an empty reply still wins over the plain text
  EXPECT_EQ(input_of(m)->text, "Quarterly\n");
  body(m, "plain text", "my reply");
  EXPECT_EQ(input_of(m)->text, "Quarterly\nmy reply");

  // 3990 characters of subject and a body of two-byte letters: 4000 characters in all.
  auto [long_m, lt] = mail({.thread = "l", .at = 2, .subject = std::string(3990, 's')});
  std::string cyrillic;
  for (int i = 0; i < 50; ++i) cyrillic += "ж";
  body(long_m, cyrillic, std::nullopt);
  const auto text = input_of(long_m)->text;
  // The limit counts characters, not bytes. Subject and line break take 3991 of the 4000, so 9
  // letters of two bytes fit: 3990 + 1 + 18 = 4009 bytes. A cut by bytes would give a shorter text
  // and could split a letter.
  EXPECT_EQ(text.size(), 3990u + 1u + 9u * 2u);
  EXPECT_TRUE(text.ends_with("жжж"));

  // No subject and a blank body: nothing to embed. No body row: the subject alone.
  auto [blank, tb] = mail({.thread = "b", .at = 3});
  // Mixes ASCII white space with Unicode spaces and separators, so a check for ASCII blanks alone
  // would take this body for text.
  body(blank, " \t\f\u00a0\u0085\u2007\u2028\u3000", std::nullopt);
  EXPECT_EQ(input_of(blank), std::nullopt);
  auto [bare, tr] = mail({.thread = "r", .at = 4, .subject = "Only subject", .snippet = "s"});
  // The snippet is not used as a substitute for the missing body, and the line break after the
  // subject stays.
  EXPECT_EQ(input_of(bare)->text, "Only subject\n");
  (void)t, (void)lt, (void)tb, (void)tr;
}

TEST_F(EmbedWorkerTest, JunkCodesAndNeverAiMailIsNotEmbedded) {
  auto [clean, tc] = mail({.thread = "c", .at = 1, .from = "carl@c.example", .subject = "Hi"});
  // The control for the whole test: an ordinary message is admitted. The account switches at the
  // end are tried on this same message.
  EXPECT_TRUE(input_of(clean));

  auto [trash, tt] = mail({.thread = "t", .at = 2, .subject = "Hi", .extra_labels = {"TRASH"}});
  EXPECT_EQ(input_of(trash), std::nullopt);
  auto [ai_spam, ts] = mail({.thread = "s", .at = 3, .subject = "Hi"});
  exec("UPDATE conv_index SET placement = 'ai_spam' WHERE conversation_id = " +
       std::to_string(ts.value()));
  EXPECT_EQ(input_of(ai_spam), std::nullopt);
  // A spam label on its way out does not keep the message away.
  auto [leaving, tl] =
      mail({.thread = "leave", .at = 4, .subject = "Hi", .extra_labels = {"SPAM"}});
  EXPECT_EQ(input_of(leaving), std::nullopt);
  exec_touching(
      "INSERT INTO label_intent(message_id, label_id, desired, action_id, version, "
      "state, next_at) SELECT " +
          std::to_string(leaving.value()) +
          ", id, 0, 'a', 1, 'pending', 0 FROM label WHERE account_id = 1 AND "
          "remote_id = 'SPAM'",
      tl.value());
  // The intent with a desired value of 0 asks for the label's removal. It is still pending and the
  // label is still on the message, yet the message already counts as free of spam.
  EXPECT_TRUE(input_of(leaving));

  auto [code, tcode] = mail({.thread = "o", .at = 5, .subject = "Your verification code"});
  body(code, "Use 482913 to sign in", std::nullopt);
  EXPECT_EQ(input_of(code), std::nullopt);
  // With no body text to look at, the trigger check reads the snippet; a present but empty
  // reply text hides the plain text from it too.
  auto [snipped, tsn] = mail(
      {.thread = "sn", .at = 5, .subject = "Hello", .snippet = "Your verification code: 482913"});
  EXPECT_EQ(input_of(snipped), std::nullopt);
  // The empty reply hides the plain text, so the check falls back to the snippet, and that still
  // holds the code.
  body(snipped, "Your verification code: 482913", "");
  EXPECT_EQ(input_of(snipped), std::nullopt);
  auto [quiet, tq] = mail({.thread = "q", .at = 5, .subject = "Hello", .snippet = "see you"});
  body(quiet, "Your verification code: 482913", "");
  // The counterpart of the message before: a harmless snippet is what gets checked, so the code in
  // the hidden plain text has no effect. That plain text is not in the text to embed either.
  EXPECT_EQ(input_of(quiet), (semantic::EmbedInput{1, 1, "Hello\n"}));
  (void)tsn, (void)tq;
  auto [extracted, te] = mail({.thread = "e", .at = 6, .subject = "Hello"});
  exec("INSERT INTO extraction(message_id, kind, data_json, trusted) VALUES (" +
       std::to_string(extracted.value()) + ", 'magic_link', '{}', 1)");
  EXPECT_EQ(input_of(extracted), std::nullopt);

  // Never-AI: the sender itself, the sender's domain, or a confirmed address of its contact.
  auto [own, tn] = mail({.thread = "n", .at = 7, .from = "nina@n.example", .subject = "Hi"});
  exec("INSERT INTO sender_policy(participant_id, never_ai, device_id, updated_at) VALUES (" +
       std::to_string(participant_of("nina@n.example")) + ", 1, 'd', 0)");
  EXPECT_EQ(input_of(own), std::nullopt);
  auto [dom, td] = mail({.thread = "d", .at = 8, .from = "x@shady.example", .subject = "Hi"});
  exec("INSERT INTO domain_policy(domain, never_ai) VALUES ('shady.example', 1)");
  EXPECT_EQ(input_of(dom), std::nullopt);
  // The work address is a recipient here just so that it is known as a participant; the policy set
  // below is on that address, not on the sender.
  auto [via, tv] = mail({.thread = "v",
                         .at = 9,
                         .from = "vic@home.example",
                         .subject = "Hi",
                         .to = {"vic@work.example"}});
  // Checked before the contact exists, so that the later refusal can be put down to the link
  // between the two addresses.
  EXPECT_TRUE(input_of(via));
  exec(
      "INSERT INTO contact(id, source, device_id, updated_at) VALUES (1, 'manual', 'd', 0);"
      "INSERT INTO contact_address(contact_id, participant_id, confirmed) VALUES (1, " +
      std::to_string(participant_of("vic@home.example")) + ", 1), (1, " +
      std::to_string(participant_of("vic@work.example")) +
      ", 1);"
      "INSERT INTO sender_policy(participant_id, never_ai, device_id, updated_at) VALUES (" +
      std::to_string(participant_of("vic@work.example")) + ", 1, 'd', 0)");
  EXPECT_EQ(input_of(via), std::nullopt);

  // AI off for the account (a stored false); a stored value that is no boolean does not count.
  setting("account:1", "ai.enabled", "0");
  EXPECT_TRUE(input_of(clean));
  setting("account:1", "ai.enabled", "{");  // unreadable: ignored
  EXPECT_TRUE(input_of(clean));
  setting("global", "ai.enabled", "1");  // only a stored true lets AI in
  EXPECT_EQ(input_of(clean), std::nullopt);
  // Put back to true first, so that the refusal that follows is due to the account's own false.
  setting("global", "ai.enabled", "true");
  setting("account:1", "ai.enabled", "false");
  EXPECT_EQ(input_of(clean), std::nullopt);
  (void)tc, (void)tt, (void)tl, (void)tcode, (void)te, (void)tn, (void)td, (void)tv;
}

// The sender's contact passes on its never-AI policies only through confirmed addresses of
// a contact that was not merged away; a domain policy is looked up by the registrable domain
// when there is one. A code or sign-in link found in the message keeps it away as well.
TEST_F(EmbedWorkerTest, AContactsPoliciesTravelOnlyThroughConfirmedAddressesOfALiveContact) {
  // The contact that the merged case points to. Its id is far from the numbers 1 to 8 that the
  // cases take for their own contacts.
  exec("INSERT INTO contact(id, source, device_id, updated_at) VALUES (500, 'manual', 'd', 0)");
  const struct {
    const char* name;
    int sender_confirmed;
    int other_confirmed;
    bool merged;
    std::string other_domain;  // registrable domain of the other address, "" for none
    std::string policy;        // "sender", "sender_off", "domain:<d>"
    bool embedded;
  } cases[] = {
      {"a confirmed pair", 1, 1, false, "", "sender", false},
      {"the contact merged into another", 1, 1, true, "", "sender", true},
      {"the sender's address not confirmed", 0, 1, false, "", "sender", true},
      {"the other address not confirmed", 1, 0, false, "", "sender", true},
      {"a sender policy that allows AI", 1, 1, false, "", "sender_off", true},
      {"the registrable domain marked", 1, 1, false, "corp.example", "domain:corp.example", false},
      {"only the full domain marked while a registrable one is known", 1, 1, false, "corp.example",
       "domain:mail%n.corp.example", true},
      {"the full domain marked and no registrable one", 1, 1, false, "",
       "domain:mail%n.corp.example", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    // Each case has its own addresses and contact. The sender policies are not removed between
    // cases, and with shared addresses they would decide the later ones.
    const std::string id = std::to_string(n);
    const std::string from = "p" + id + "@home.example";
    const std::string other = "p" + id + "@mail" + id + ".corp.example";
    auto [m, t] = mail({.thread = "c" + id, .at = n, .from = from, .subject = "Hi", .to = {other}});
    const std::string contact = std::to_string(n);
    exec("INSERT INTO contact(id, source, merged_into, device_id, updated_at) VALUES (" + contact +
         ", 'manual', " + (c.merged ? "500" : "NULL") +
         ", 'd', 0); INSERT INTO contact_address(contact_id, participant_id, confirmed) VALUES (" +
         contact + ", " + std::to_string(participant_of(from)) + ", " +
         std::to_string(c.sender_confirmed) + "), (" + contact + ", " +
         std::to_string(participant_of(other)) + ", " + std::to_string(c.other_confirmed) + ")");
    // Sets or clears the registrable domain of the other address by hand, so the case does not
    // depend on what was derived from the address.
    exec("UPDATE participant SET registrable_domain = " +
         (c.other_domain.empty() ? std::string("NULL") : "'" + c.other_domain + "'") +
         " WHERE id = " + std::to_string(participant_of(other)));
    std::string policy = c.policy;
    // Puts the case number into the domain: in the seventh case "domain:mail%n.corp.example"
    // becomes "domain:mail7.corp.example", the full domain of that case's other address.
    if (auto at = policy.find("%n"); at != std::string::npos) policy.replace(at, 2, id);
    if (policy.starts_with("domain:")) {
      // The policy is written for the other address's domain; the mail itself comes from
      // home.example, which has no policy in any case. The first 7 characters, "domain:", are cut
      // off.
      exec("INSERT INTO domain_policy(domain, never_ai) VALUES ('" + policy.substr(7) + "', 1)");
    } else {
      exec("INSERT INTO sender_policy(participant_id, never_ai, device_id, updated_at) VALUES (" +
           std::to_string(participant_of(other)) + ", " + (policy == "sender" ? "1" : "0") +
           ", 'd', 0)");
    }
    EXPECT_EQ(input_of(m).has_value(), c.embedded);
    // The sixth case marks corp.example, which is also the registrable domain of the seventh. Left
    // in place, that row would keep the seventh message away and hide what the case is about.
    exec("DELETE FROM domain_policy");
    (void)t;
  }

  auto [coded, tc] = mail({.thread = "otp", .at = 50, .subject = "Hello"});
  EXPECT_TRUE(input_of(coded));
  exec("INSERT INTO extraction(message_id, kind, data_json, trusted) VALUES (" +
       std::to_string(coded.value()) + ", 'paper', '{}', 1)");
  EXPECT_TRUE(input_of(coded)) << "an extraction of another kind does not keep it away";
  exec("INSERT INTO extraction(message_id, kind, data_json, trusted) VALUES (" +
       std::to_string(coded.value()) + ", 'otp', '{}', 1)");
  EXPECT_EQ(input_of(coded), std::nullopt);
  (void)tc;
}

// A label change on its way decides as the label would: a removal of the spam label that is
// pending, in flight or delivered lets the message in, a failed one does not; an addition of
// the trash label in those states keeps it away, a failed one does not.
TEST_F(EmbedWorkerTest, LabelChangesOnTheirWayDecideAsTheLabelWould) {
  // Makes sure that account 1 has both label rows. The intents below are inserted from a SELECT on
  // the label table, and without a matching row they would insert nothing and report no error.
  auto [seed, ts] = mail({.thread = "seed", .at = 1, .extra_labels = {"SPAM", "TRASH"}});
  const struct {
    const char* label;
    int desired;
    const char* state;
    bool embedded;
  } cases[] = {
      {"SPAM", 0, "pending", true},     {"SPAM", 0, "in_flight", true},
      {"SPAM", 0, "delivered", true},   {"SPAM", 0, "failed", false},
      {"TRASH", 1, "pending", false},   {"TRASH", 1, "in_flight", false},
      {"TRASH", 1, "delivered", false}, {"TRASH", 1, "failed", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.state);
    ++n;
    std::vector<std::string> labels;
    // For a removal the message starts with the label, for an addition without it. A failed intent
    // leaves that starting state in force, which is why the two "failed" cases expect opposite
    // results.
    if (c.desired == 0) labels.emplace_back(c.label);
    auto [m, t] = mail(
        {.thread = "l" + std::to_string(n), .at = 1 + n, .subject = "Hi", .extra_labels = labels});
    exec_touching(
        "INSERT INTO label_intent(message_id, label_id, desired, action_id, version, "
        "state, next_at) SELECT " +
            std::to_string(m.value()) + ", id, " + std::to_string(c.desired) + ", 'a" +
            std::to_string(n) + "', 1, '" + c.state +
            "', 0 FROM label WHERE account_id = 1 AND remote_id = '" + c.label + "'",
        t.value());
    EXPECT_EQ(input_of(m).has_value(), c.embedded);
  }
  (void)seed, (void)ts;
}

// The account's own switch: only a stored JSON false counts; a text that does not read as
// JSON (a byte-order mark before it, a white space JSON does not know) is passed over, while
// JSON's own white space around the false does not hide it.
TEST_F(EmbedWorkerTest, OnlyAStoredFalseOfTheAccountKeepsItsMailAway) {
  auto [m, t] = mail({.thread = "a", .at = 1, .subject = "Budget"});
  // The byte-order mark is written as a separate literal because a hex escape runs on as long as
  // hex digits follow: the "fa" of "false" would otherwise become part of it.
  const struct {
    std::string stored;
    bool embedded;
  } cases[] = {
      {"false", false},
      {" \t\n false \r\n", false},
      {"\xEF\xBB\xBF"
       "false",
       true},
      {"\u00a0false", true},
      {"false false", true},
      {"\"false\"", true},
      {"null", true},
      {"true", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // The insert that follows does not replace an existing row, so the value of the previous case
    // is removed first.
    exec("DELETE FROM setting WHERE scope = 'account:1'");
    exec(
        "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('account:1', "
        "'ai.enabled', " +
        orvel::testing::sql_text(c.stored) + ", 0)");
    EXPECT_EQ(input_of(m).has_value(), c.embedded);
  }
  (void)t;
}

TEST_F(EmbedWorkerTest, JobStoresOneVectorPerMessageAndFindsItAgain) {
  auto [m, t] = mail({.thread = "a", .at = 1, .subject = "Budget"});
  body(m, "numbers", std::nullopt);
  auto [other, to] = mail({.thread = "b", .at = 2, .subject = "Other"});
  body(other, "words", std::nullopt);
  embedder_->table["Budget\nnumbers"] = dir(1, 0);
  embedder_->table["Other\nwords"] = dir(0, 1);

  ASSERT_THAT(run_job("msg:" + std::to_string(m.value())), IsOk());
  ASSERT_THAT(run_job("msg:+" + std::to_string(other.value())), IsOk());
  ASSERT_THAT(run_job("msg:" + std::to_string(m.value())), IsOk());  // again: replaced
  EXPECT_EQ(records(m), 1);
  // Three jobs ran for two messages. Replacing a record has to take its old vector along, or three
  // vectors would be left here.
  EXPECT_EQ(count("SELECT count(*) FROM embedding_vec"), 2);
  EXPECT_EQ(embedder_->seen,
            (std::vector<std::string>{"Budget\nnumbers", "Other\nwords", "Budget\nnumbers"}));
  EXPECT_EQ(embedder_->spaces.front().dims, 512u);
  EXPECT_EQ(embedder_->spaces.front().model, "text-embedding-3-small");
  // Squared distances from (0.1, 1): the other message at (0, 1) has 0.01, the first at (1, 0) has
  // 0.81 + 1 = 1.81. This also shows that what the job stored can be found by a search.
  EXPECT_EQ(threads_of(search("q", dir(0.1f, 1))), (std::vector<ThreadId>{to, t}));

  // Nothing to do is success without a model call: a missing or negative id.
  const auto calls = embedder_->seen.size();
  // Both subjects are well formed but name no stored message, which ends the job without an error.
  // Only the malformed subject below is refused.
  EXPECT_THAT(run_job("msg:-5"), IsOk());
  EXPECT_THAT(run_job("msg:999"), IsOk());
  EXPECT_EQ(embedder_->seen.size(), calls);
  EXPECT_THAT(run_job("msg:12x"),
              ErrorIs(ApiError(ErrorCode::kValidationFailed, "bad embed subject")));
}

TEST_F(EmbedWorkerTest, SwitchesOffModelFailuresAndEmptyAnswersStoreNothing) {
  auto [m, t] = mail({.thread = "a", .at = 1, .subject = "Budget"});
  const std::string subject = "msg:" + std::to_string(m.value());

  setting("global", "ai.semanticSearch", "false");
  EXPECT_THAT(run_job(subject), IsOk());
  EXPECT_TRUE(embedder_->seen.empty()) << "semantic search off: the model is never asked";
  semantic_on();

  embedder_->fail = true;
  // The job reports its own message; the embedder's "model down" does not get through. The code
  // seen here is the same one the embedder gave.
  EXPECT_THAT(run_job(subject),
              ErrorIs(ApiError(ErrorCode::kLlmNotConfigured, "embedding failed")));
  embedder_->fail = false;
  embedder_->answer_nothing = true;
  // An empty answer ends the job as a success, and the two counts below show that neither a record
  // nor a vector was written.
  EXPECT_THAT(run_job(subject), IsOk());
  EXPECT_EQ(records(m), 0);
  EXPECT_EQ(count("SELECT count(*) FROM embedding_vec"), 0);

  // A worker without an embedder fails in the same way as one whose model fails, instead of using
  // the null pointer. Semantic search is on here, so the job does get as far as needing the model.
  semantic::EmbedWorker unwired(db(), nullptr);
  kernel::JobLease lease{.subject_key = subject};
  EXPECT_THAT(::orvel::testing::run(unwired.run(kernel::Ctx::builder().build(), lease)),
              ErrorIs(ApiError(ErrorCode::kLlmNotConfigured, "embedding failed")));
  (void)t;
}

// The message may change while the model works: the write takes the decision again, stores
// only into an unchanged account and group, and does not look at the search switch again.
TEST_F(EmbedWorkerTest, ChangesWhileTheModelWorksAreSeenByTheWrite) {
  exec("INSERT INTO context_group(id, name) VALUES (9, 'moved')");
  const struct {
    const char* name;
    std::string change;  // %m stands for the message id
    std::int64_t records;
  } cases[] = {
      {"nothing changed", "SELECT 1", 1},
      {"semantic search switched off",
       "UPDATE setting SET value_json = 'false' WHERE scope = 'global' AND key = "
       "'ai.semanticSearch'",
       1},
      {"account moved to another group", "UPDATE account SET context_group_id = 9 WHERE id = 1", 0},
      {"message deleted", "UPDATE message SET deleted_at = 1 WHERE id = %m", 0},
      {"AI switched off for the account",
       "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('account:1', "
       "'ai.enabled', 'false', 0)",
       0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Members in braces are evaluated from left to right, so the conversation is named with the
    // old number and the time uses the raised one: "t0" at 1, then "t1" at 2. Each case gets a
    // message of its own, since one case deletes its message.
    auto [m, t] = mail({.thread = "t" + std::to_string(n), .at = ++n, .subject = "Budget"});
    std::string change = c.change;
    if (auto at = change.find("%m"); at != std::string::npos) {
      change.replace(at, 2, std::to_string(m.value()));
    }
    // Captures a local of this loop round by reference and therefore must be cleared before the
    // round ends, as happens below.
    embedder_->during = [&] { exec(change); };
    EXPECT_THAT(run_job("msg:" + std::to_string(m.value())), IsOk());
    // In each case the job has succeeded and the model has been asked; what differs is only
    // whether the write keeps the vector.
    EXPECT_EQ(records(m), c.records);
    embedder_->during = nullptr;
    // Undoes the changes to the account and its settings; the call after it restores the search
    // switch that one case turns off.
    exec(
        "UPDATE account SET context_group_id = 1 WHERE id = 1; DELETE FROM setting WHERE scope "
        "= 'account:1'");
    semantic_on();
    (void)t;
  }
}

TEST_F(EmbedWorkerTest, ForgettingMessagesDropsRecordsOfEverySpaceAndTheirVectors) {
  auto [m, t] = mail({.thread = "a", .at = 1});
  auto [keep, tk] = mail({.thread = "b", .at = 2});
  embed(m, 1, dir(1, 0));
  embed(keep, 1, dir(0, 1));
  // Adds a second record of the same message under another space, written directly and without a
  // vector of its own. Forgetting has to go by message and not by the current space.
  exec(
      "INSERT INTO embedding_record(account_id, context_group_id, message_id, space_id, "
      "source_version) VALUES (1, 1, " +
      std::to_string(m.value()) + ", 77, 1)");
  const std::vector<std::int64_t> doomed = {m.value(), 4242};
  std::uint64_t forgotten = 0;
  auto done = db().write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
    auto n = semantic::forget_messages(tx, doomed);
    EXPECT_THAT(n, IsOk());
    forgotten = n.value_or(0);
    return {};
  });
  ASSERT_TRUE(done.has_value());
  // Counts records, not messages: the two records of one message make 2, and the unknown id 4242
  // adds nothing.
  EXPECT_EQ(forgotten, 2u);
  EXPECT_EQ(records(m), 0);
  EXPECT_EQ(records(keep), 1);
  EXPECT_EQ(count("SELECT count(*) FROM embedding_vec"), 1);
  EXPECT_EQ(threads_of(search("q", dir(1, 0))), (std::vector<ThreadId>{tk}));

  auto again = db().write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
    // Forgetting again finds nothing and is no error, so a caller may repeat it.
    EXPECT_THAT(semantic::forget_messages(tx, doomed), IsOkAndHolds(0u));
    return {};
  });
  ASSERT_TRUE(again.has_value());
  (void)t;
}

// ---- search.query by meaning, through the dispatcher ---------------------------------------

class SemanticModeTest : public SemanticTest {
 protected:
  void SetUp() override {
    SemanticTest::SetUp();
    if (IsSkipped()) return;
    add_account(1);
    embedder_->table["budget"] = dir(1, 0);
    embedder_->table["budget plans"] = dir(0, 1);
  }

  // Builds the registry and dispatcher anew for each call, so nothing but the database and the
  // shared embedder carries over. A cursor from one call must therefore work in the next without
  // any memory on the service side.
  kernel::OpResult call(nlohmann::json input, bool with_embedder = true,
                        const kernel::Caller& caller = kernel::Caller::ui("main")) {
    auto builder = kernel::Ctx::builder();
    builder.clock(std::make_shared<kernel::ManualClock>(kNow))
        .provide<QueryService>(std::make_shared<QueryService>(db()));
    // Leaving it out makes the operation run with no embedder in its context, which is a different
    // case from one that fails.
    if (with_embedder) builder.provide<kernel::Embedder>(embedder_);
    kernel::Registry registry;
    ops::register_operations(registry);
    asio::io_context io;
    kernel::Dispatcher dispatcher(std::move(registry), builder.build(), io.get_executor());
    return ::orvel::testing::run(io, dispatcher.call("search.query", caller, std::move(input)));
  }

  // A failed call gives an empty list, so a test that expects rows will notice, but one that
  // expects none has to check the result first.
  static std::vector<std::int64_t> ids_of(const kernel::OpResult& out) {
    std::vector<std::int64_t> ids;
    if (!out) return ids;
    for (const auto& row : (*out)["page"]["items"]) ids.push_back(row["threadId"]);
    return ids;
  }

  std::shared_ptr<TableEmbedder> embedder_ = std::make_shared<TableEmbedder>();
};

TEST_F(SemanticModeTest, MeaningRanksWhenItCanBeServedAndWordsAnswerOtherwise) {
  auto [a, ta] = mail({.thread = "a", .at = 1, .from = "ann@a.example", .subject = "numbers"});
  auto [b, tb] = mail({.thread = "b", .at = 2, .from = "bob@b.example", .subject = "plans"});
  auto [c, tc] = mail({.thread = "c", .at = 3, .from = "ann@a.example", .subject = "other"});
  embed(a, 1, dir(1, 0.2f));
  embed(b, 1, dir(1, 0));
  embed(c, 1, dir(0.1f, 1));
  const nlohmann::json semantic = {{"query", "budget"}, {"mode", "semantic"}};

  // Switched off by default: the words answer (nothing says "budget").
  auto off = call(semantic);
  ASSERT_THAT(off, IsOk());
  EXPECT_EQ((*off)["mode"], "lexical");
  semantic_on();

  auto on = call(semantic);
  ASSERT_THAT(on, IsOk());
  EXPECT_EQ((*on)["mode"], "semantic");
  EXPECT_EQ((*on)["remoteAvailable"], false);
  // The text "budget" has the vector (1, 0). From there b is at 0, a at 0.2 and c at about 1.35.
  EXPECT_EQ(ids_of(on), (std::vector<std::int64_t>{tb.value(), ta.value(), tc.value()}));
  EXPECT_EQ(embedder_->seen.back(), "budget");

  // Words embedded, operators filtering; chips of the whole query.
  auto filtered = call({{"query", "budget from:ann plans"}, {"mode", "semantic"}});
  ASSERT_THAT(filtered, IsOk());
  EXPECT_EQ(embedder_->seen.back(), "budget plans");
  // The text left after the operator is "budget plans" with the vector (0, 1). From there c is at
  // 0.1 and a at about 1.28; b would come between them at about 1.41 or later but is removed by
  // the sender filter.
  EXPECT_EQ(ids_of(filtered), (std::vector<std::int64_t>{tc.value(), ta.value()}));
  EXPECT_EQ((*filtered)["chips"].size(), 3u);

  // Offset pages bound to the query and mode.
  auto first = call({{"query", "budget"}, {"mode", "semantic"}, {"limit", 2}});
  ASSERT_THAT(first, IsOk());
  ASSERT_TRUE((*first)["page"]["nextCursor"].is_string());
  auto second = call({{"query", "budget"},
                      {"mode", "semantic"},
                      {"limit", 2},
                      {"cursor", (*first)["page"]["nextCursor"]}});
  EXPECT_EQ(ids_of(second), (std::vector<std::int64_t>{tc.value()}));
  // The query is the same and only the mode is missing. The cursor is refused all the same,
  // because an offset in one ranking means nothing in the other.
  EXPECT_THAT(call({{"query", "budget"}, {"limit", 2}, {"cursor", (*first)["page"]["nextCursor"]}}),
              ErrorIs(::testing::Field(&ApiError::code, ErrorCode::kValidationFailed)));

  // Nothing to embed, no embedder, or a failing one: the words answer.
  auto operators_only = call({{"query", "from:ann"}, {"mode", "semantic"}});
  EXPECT_EQ((*operators_only)["mode"], "lexical");
  // With no text to embed the words path answers, and here it gives the newer conversation first.
  EXPECT_EQ(ids_of(operators_only), (std::vector<std::int64_t>{tc.value(), ta.value()}));
  EXPECT_EQ((*call(semantic, /*with_embedder=*/false))["mode"], "lexical");
  embedder_->fail = true;
  EXPECT_EQ((*call(semantic))["mode"], "lexical");
  embedder_->fail = false;
  // Lexical mode never asks the model.
  const auto asked = embedder_->seen.size();
  EXPECT_EQ((*call({{"query", "budget"}}))["mode"], "lexical");
  EXPECT_EQ(embedder_->seen.size(), asked);
  // An outside client searches by meaning too, within its accounts.
  auto outside =
      call(semantic, true, kernel::Caller::mcp(3, {kernel::Scope::kRead}, {AccountId(1)}));
  ASSERT_THAT(outside, IsOk());
  EXPECT_EQ((*outside)["mode"], "semantic");
  // The same query from a client of this kind gets the ranking but no events.
  EXPECT_FALSE(outside->contains("events"));
}

// ---- search.query in semantic mode, through the dispatcher ---------------------------------

class SemanticQueryTest : public SemanticTest {
 protected:
  // Takes the same path as a real request, with a fixed clock. The context holds just the query
  // service and, if wanted, the embedder, so tests can leave the embedder out and see the
  // fallback.
  kernel::OpResult search_query(nlohmann::json input, bool with_embedder = true,
                                const kernel::Caller& caller = kernel::Caller::ui("main")) {
    asio::io_context io;
    auto builder = kernel::Ctx::builder();
    builder.clock(std::make_shared<kernel::ManualClock>(kNow));
    builder.provide<QueryService>(std::make_shared<QueryService>(db()));
    if (with_embedder) builder.provide<kernel::Embedder>(embedder_);
    kernel::Registry registry;
    ops::register_operations(registry);
    kernel::Dispatcher dispatcher(std::move(registry), builder.build(), io.get_executor());
    return orvel::testing::run(io, dispatcher.call("search.query", caller, std::move(input)));
  }

  // Takes the answer itself and not the result, so the caller has to check for success before it
  // reads the value.
  static std::vector<std::int64_t> ids_of(const nlohmann::json& out) {
    std::vector<std::int64_t> ids;
    for (const auto& row : out["page"]["items"]) ids.push_back(row["threadId"].get<std::int64_t>());
    return ids;
  }

  std::shared_ptr<TableEmbedder> embedder_ = std::make_shared<TableEmbedder>();
};

TEST_F(SemanticQueryTest, ServedWhenEverythingIsThereElseLexical) {
  add_account(1);
  auto [a, ta] = mail({.thread = "a", .at = 1, .subject = "meaning"});
  auto [b, tb] = mail({.thread = "b", .at = 2, .subject = "meaning"});
  auto [c, tc] = mail({.thread = "c", .at = 3, .subject = "meaning"});
  embed(a, 1, dir(1, 0));
  embed(b, 1, dir(0.6f, 0.8f));
  embed(c, 1, dir(0, 1));
  embedder_->table["holiday plans"] = dir(1, 0.1f);
  const nlohmann::json semantic_input = {
      {"query", "holiday plans"}, {"mode", "semantic"}, {"limit", 2}};

  // Off by default: answered lexically (nothing holds these words).
  auto out = search_query(semantic_input);
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ((*out)["mode"], "lexical");

  semantic_on();
  out = search_query(semantic_input);
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ((*out)["mode"], "semantic");
  // Squared distances from (1, 0.1): a 0.01, b 0.16 + 0.49 = 0.65, c 1 + 0.81 = 1.81. With a limit
  // of 2 the third conversation is left for the next page.
  EXPECT_EQ(ids_of(*out), (std::vector{ta.value(), tb.value()}));
  EXPECT_EQ((*out)["remoteAvailable"], false);
  EXPECT_TRUE((*out)["events"].is_array());
  EXPECT_EQ(embedder_->seen.back(), "holiday plans");
  ASSERT_TRUE((*out)["page"]["nextCursor"].is_string());
  const auto cursor = (*out)["page"]["nextCursor"];
  auto next = search_query(
      {{"query", "holiday plans"}, {"mode", "semantic"}, {"limit", 2}, {"cursor", cursor}});
  ASSERT_THAT(next, IsOk());
  EXPECT_EQ(ids_of(*next), std::vector{tc.value()});
  // Events come with the first page alone; the first page above had them and this later one does
  // not.
  EXPECT_FALSE(next->contains("events"));
  // A semantic cursor is refused by a lexical search, and an MCP client gets no events.
  EXPECT_THAT(search_query({{"query", "holiday plans"}, {"cursor", cursor}}),
              ErrorIs(::testing::Field(&ApiError::code, ErrorCode::kValidationFailed)));
  out = search_query(semantic_input, true, kernel::Caller::mcp(3, {kernel::Scope::kRead}, {}));
  ASSERT_THAT(out, IsOk());
  EXPECT_FALSE(out->contains("events"));

  // A model that fails, answers nothing, or is not there: lexical, without an error.
  embedder_->fail = true;
  out = search_query(semantic_input);
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ((*out)["mode"], "lexical");
  embedder_->fail = false;
  // The query cannot be ranked without a vector, so an empty answer has to be checked for before
  // one is read from it. The result is the same fallback as for a failure.
  embedder_->answer_nothing = true;
  out = search_query(semantic_input);
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ((*out)["mode"], "lexical");
  embedder_->answer_nothing = false;
  out = search_query(semantic_input, /*with_embedder=*/false);
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ((*out)["mode"], "lexical");
  // Only operators: no text to embed.
  out = search_query({{"query", "from:ann"}, {"mode", "semantic"}});
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ((*out)["mode"], "lexical");
  // A query of only Unicode white space is empty: nothing is embedded.
  const auto asked = embedder_->seen.size();
  out = search_query({{"query", "\u3000\u00a0\u2028"}, {"mode", "semantic"}});
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ((*out)["mode"], "lexical");
  // The mode alone would be lexical in any fallback; the unchanged count shows that the model was
  // not asked at all.
  EXPECT_EQ(embedder_->seen.size(), asked);
}

}  // namespace
}  // namespace orvel::query::testing
