// The full-text and vector indexes on a real database: replacing a message's full-text
// row, where its stems come from and the tokens made ahead of its write; the vector dimension
// check, Euclidean order of the vectors as given, the context-group partition and the
// account-scoped search that widens its candidate pool.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "../fixture.h"

#include "orvel/base/expected.h"
#include "orvel/store/account_filter.h"
#include "orvel/store/fts.h"
#include "orvel/store/vector_index.h"
#include "orvel/testing/expected.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::store {
namespace search_index_tests {

using orvel::testing::ErrorIs;
using orvel::testing::IsOk;
using orvel::testing::IsOkAndHolds;
using Ids = std::vector<std::int64_t>;

class FtsTest : public ::testing::Test {
 protected:
  void open(std::function<std::string(std::string_view)> index_terms = {}) {
    db_.reset();
    auto options = testing::test_options(dir_.path() / "orvel.db");
    options.index_terms = std::move(index_terms);
    auto db = Db::open(std::move(options));
    ASSERT_THAT(db, IsOk());
    db_.emplace(std::move(*db));
  }

  std::expected<void, StoreError> upsert(std::int64_t id, FtsDoc doc) {
    return db_->write([&](WriteTx& tx) { return fts::upsert(tx, id, doc); });
  }

  Ids match(const std::string& query) {
    auto ids = db_->read([&](const Connection& c) -> std::expected<Ids, StoreError> {
      ORVEL_TRY(
          auto st,
          c.prepare("SELECT rowid FROM message_fts WHERE message_fts MATCH ?1 ORDER BY rowid"));
      ORVEL_TRY_VOID(st.bind(1, query));
      Ids out;
      while (st.step().value_or(false)) out.push_back(st.column_int64(0));
      return out;
    });
    EXPECT_THAT(ids, IsOk());
    return ids.value_or(Ids{});
  }

  // The index's stored settings as "key=value;" in key order.
  std::string settings() {
    auto rows = db_->read([](const Connection& c) -> std::expected<std::string, StoreError> {
      ORVEL_TRY(auto st, c.prepare("SELECT k, v FROM message_fts_config ORDER BY k"));
      std::string out;
      while (st.step().value_or(false)) {
        out += st.column_text(0) + "=" + std::to_string(st.column_int64(1)) + ";";
      }
      return out;
    });
    EXPECT_THAT(rows, IsOk());
    return rows.value_or("");
  }

  orvel::testing::TempDir dir_;
  std::optional<Db> db_;
};

TEST_F(FtsTest, UpsertReplacesTheMessagesRow) {
  open();
  ASSERT_THAT(upsert(7, {.subject = "first draft", .body = "alpha"}), IsOk());
  ASSERT_THAT(upsert(7, {.subject = "second take", .body = "beta"}), IsOk());
  ASSERT_THAT(upsert(8, {.subject = "other",
                         .people = "ann@example.com Ann",
                         .body = "alpha",
                         .attachments = "invoice.pdf"}),
              IsOk());
  EXPECT_EQ(match("second"), Ids{7});
  EXPECT_EQ(match("first"), Ids{});
  EXPECT_EQ(match("alpha"), Ids{8});
  EXPECT_EQ(match("people:ann"), Ids{8});
  EXPECT_EQ(match("attachments:invoice"), Ids{8});
  EXPECT_EQ(match("subject:alpha"), Ids{}) << "columns stay apart";
  // Diacritics are folded away in both directions.
  ASSERT_THAT(upsert(9, {.body = "Café Zürich"}), IsOk());
  EXPECT_EQ(match("cafe zurich"), Ids{9});
}

// A new message's row inserted alone is found as an upserted one is, stems from the index
// terms function included, and an upsert replaces it afterwards.
TEST_F(FtsTest, AnInsertedRowIsFoundAndReplacedAsAnUpsertedOne) {
  open([](std::string_view text) { return text.starts_with("Running") ? "runn" : "other"; });
  ASSERT_THAT(db_->write([](WriteTx& tx) {
    return fts::insert(tx, 3, {.subject = "Running", .people = "ann@example.com", .body = "late"});
  }),
              IsOk());
  EXPECT_EQ(match("late"), Ids{3});
  EXPECT_EQ(match("people:ann"), Ids{3});
  EXPECT_EQ(match("stems:runn"), Ids{3});
  ASSERT_THAT(upsert(3, {.subject = "Walking", .body = "early"}), IsOk());
  EXPECT_EQ(match("late"), Ids{});
  EXPECT_EQ(match("stems:runn"), Ids{});
  EXPECT_EQ(match("early"), Ids{3});
}

// The owners of messages delete a row by its message id alone, as a contentless table
// allows only when it was created for it.
TEST_F(FtsTest, ARowIsDeletedByMessageId) {
  open();
  ASSERT_THAT(upsert(4, {.subject = "keep", .body = "shared"}), IsOk());
  ASSERT_THAT(upsert(5, {.subject = "drop", .body = "shared"}), IsOk());
  auto deleted = db_->write([](WriteTx& tx) -> std::expected<std::int64_t, StoreError> {
    ORVEL_TRY_VOID(tx.conn().exec("DELETE FROM message_fts WHERE rowid = 5"));
    return tx.conn().changes();
  });
  EXPECT_THAT(deleted, IsOkAndHolds(1));
  EXPECT_EQ(match("shared"), Ids{4});
  EXPECT_EQ(match("drop"), Ids{});
}

// Removing one message leaves the others found; clearing leaves nothing, and the index
// takes rows again afterwards.
TEST_F(FtsTest, RemoveDropsOneMessageAndClearEmptiesTheIndex) {
  open();
  for (std::int64_t id : {1, 2, 3}) {
    ASSERT_THAT(upsert(id, {.subject = "note", .body = "shared"}), IsOk());
  }
  ASSERT_THAT(db_->write([](WriteTx& tx) { return fts::remove(tx, 2); }), IsOk());
  EXPECT_EQ(match("shared"), (Ids{1, 3}));
  ASSERT_THAT(db_->write([](WriteTx& tx) { return fts::clear(tx); }), IsOk());
  EXPECT_EQ(match("shared"), Ids{});
  EXPECT_EQ(match("note"), Ids{});
  ASSERT_THAT(upsert(4, {.subject = "fresh", .body = "shared"}), IsOk());
  EXPECT_EQ(match("shared"), Ids{4});
}

// A bulk load's merging is stored in the index's settings and read back; the usual one leaves
// the settings as a fresh index has them. Rows written under either are found under the other.
TEST_F(FtsTest, MergingIsStoredForABulkLoadAndLeavesNoSettingAfter) {
  open();
  const std::string fresh = settings();
  const auto merging = [&] {
    return db_->read([](const Connection& c) { return fts::merging(c); });
  };
  EXPECT_THAT(merging(), IsOkAndHolds(fts::Merging::kUsual));
  struct Case {
    fts::Merging set;
    std::int64_t id;
    bool stored;
  };
  for (const Case c : {Case{fts::Merging::kBulk, 1, true}, Case{fts::Merging::kBulk, 2, true},
                       Case{fts::Merging::kUsual, 3, false}, Case{fts::Merging::kUsual, 4, false},
                       Case{fts::Merging::kBulk, 5, true}, Case{fts::Merging::kUsual, 6, false}}) {
    SCOPED_TRACE(c.id);
    ASSERT_THAT(db_->write([&](WriteTx& tx) { return fts::set_merging(tx, c.set); }), IsOk());
    EXPECT_THAT(merging(), IsOkAndHolds(c.set));
    if (c.stored) {
      EXPECT_NE(settings().find("automerge=32;"), std::string::npos) << settings();
      EXPECT_NE(settings().find("crisismerge=128;"), std::string::npos) << settings();
    } else {
      EXPECT_EQ(settings(), fresh);
    }
    ASSERT_THAT(upsert(c.id, {.subject = "note", .body = "shared"}), IsOk());
    EXPECT_EQ(static_cast<std::int64_t>(match("shared").size()), c.id);
  }
}

// A bulk load's merging stored by a build that merged some other number at a time (a first
// sync under way across an upgrade) still reads as a bulk load, so that its end puts the
// index back to the usual merging rather than leaving that setting stored for good.
TEST_F(FtsTest, ABulkLoadsMergingOfAnotherBuildReadsAsBulkAndIsSettled) {
  open();
  const std::string fresh = settings();
  for (const std::int64_t automerge : {8, 16, 24}) {
    SCOPED_TRACE(automerge);
    ASSERT_THAT(db_->write([&](WriteTx& tx) {
      return tx.conn().exec("INSERT INTO message_fts(message_fts, rank) VALUES('automerge', " +
                            std::to_string(automerge) +
                            "); INSERT INTO message_fts(message_fts, rank) "
                            "VALUES('crisismerge', " +
                            std::to_string(4 * automerge) + ")");
    }),
                IsOk());
    EXPECT_THAT(db_->read([](const Connection& c) { return fts::merging(c); }),
                IsOkAndHolds(fts::Merging::kBulk));
    ASSERT_THAT(db_->write([](WriteTx& tx) { return fts::set_merging(tx, fts::Merging::kUsual); }),
                IsOk());
    EXPECT_EQ(settings(), fresh);
  }
}

TEST_F(FtsTest, StemsComeFromTheDocumentElseFromTheIndexTermsFunction) {
  std::vector<std::string> seen;
  open([&](std::string_view text) {
    seen.emplace_back(text);
    return std::string("runn walk");
  });
  ASSERT_THAT(upsert(1, {.subject = "Running", .body = "walking home"}), IsOk());
  EXPECT_EQ(seen, std::vector<std::string>{"Running\nwalking home"});
  EXPECT_EQ(match("stems:runn"), Ids{1});

  ASSERT_THAT(upsert(2, {.subject = "x", .body = "y", .stems = "given"}), IsOk());
  EXPECT_EQ(seen.size(), 1u) << "given stems are not recomputed";
  EXPECT_EQ(match("stems:given"), Ids{2});
}

TEST_F(FtsTest, WithoutStemsOrFunctionTheStemsColumnIsEmpty) {
  open();
  ASSERT_THAT(upsert(3, {.subject = "hello", .body = "world"}), IsOk());
  EXPECT_EQ(match("hello"), Ids{3});
  EXPECT_EQ(match("stems:hello OR stems:world"), Ids{});
}

// ---- tokens made ahead of the write ----

// Texts the tokenizer treats each in its own way: diacritics (some with two marks), scripts
// without spaces, emoji, a token longer than most, bytes that are not UTF-8, and a long body.
std::vector<std::string> token_texts() {
  std::vector<std::string> texts = {
      "Plain words, punctuation: don't stop! 42 times, 3.14 and user@example.com",
      "Crème brûlée à Zürich, ǘ ǖ Ærøskøbing naïve façade",
      "Привет, мир! Ђорђе Љубичић и ЁЛКА",
      "東京都の ラーメン 한국어 텍스트 北京",
      "emoji 🎉🎉 party 👍🏽 ok ✓",
      std::string(300, 'x') + " tail",
      std::string("caf\xC3 \xFF\xFE word \xE2\x82 end"),
      "tabs\tand\nnewlines\r\nhttps://example.com/a?b=c&d=e#f"};
  std::string long_body;
  for (int i = 0; i < 6000; ++i) long_body += "word" + std::to_string(i * 7919 % 1201) + " ";
  texts.push_back(std::move(long_body));
  return texts;
}

FtsDoc token_doc(const std::string& text) {
  return {.subject = "subject " + std::to_string(text.size()),
          .body = text,
          .stems = "stem " + text.substr(0, 40)};
}

// The index as stored: its blocks and each row's column sizes.
std::vector<std::string> stored_index(Db& db) {
  auto rows =
      db.read([](const Connection& c) -> std::expected<std::vector<std::string>, StoreError> {
        std::vector<std::string> out;
        for (const char* sql :
             {"SELECT id, hex(block) FROM message_fts_data ORDER BY id",
              "SELECT id, hex(sz) || ' ' || origin FROM message_fts_docsize ORDER BY id"}) {
          ORVEL_TRY(auto st, c.prepare(sql));
          while (st.step().value_or(false)) {
            out.push_back(std::to_string(st.column_int64(0)) + ":" + st.column_text(1));
          }
        }
        return out;
      });
  EXPECT_THAT(rows, IsOk());
  return rows.value_or(std::vector<std::string>{});
}

// Tokens made on other threads stand for the texts they were made of: the index written with
// them holds the very blocks of one whose write tokenized every text itself.
TEST(PreparedTokens, TheIndexIsTheOneTheWriteWouldHaveMade) {
  const std::vector<std::string> texts = token_texts();
  fts::TokenSet prepared;
  {
    std::vector<fts::TokenSet> parts(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < parts.size(); ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t i = t; i < texts.size(); i += parts.size()) {
          const FtsDoc doc = token_doc(texts[i]);
          parts[t].add(doc.body);
          parts[t].add(*doc.stems);
        }
      });
    }
    for (auto& thread : threads) thread.join();
    for (auto& part : parts) prepared.absorb(std::move(part));
  }
  ASSERT_FALSE(prepared.empty());

  std::vector<std::vector<std::string>> indexes;
  for (const bool with_tokens : {false, true}) {
    orvel::testing::TempDir dir;
    auto db = Db::open(testing::test_options(dir.path() / "orvel.db"));
    ASSERT_THAT(db, IsOk());
    const std::uint64_t before = fts::replayed_texts();
    ASSERT_THAT(db->write([&](WriteTx& tx) -> std::expected<void, StoreError> {
      const fts::TokenScope scope(with_tokens ? &prepared : nullptr);
      for (std::size_t i = 0; i < texts.size(); ++i)
        ORVEL_TRY_VOID(fts::upsert(tx, static_cast<std::int64_t>(i + 1), token_doc(texts[i])));
      return {};
    }),
                IsOk());
    EXPECT_EQ(fts::replayed_texts() - before, with_tokens ? 2 * texts.size() : 0u)
        << "each body and its stems, and nothing else";
    indexes.push_back(stored_index(*db));
    if (with_tokens) {
      auto found = db->read([](const Connection& c) -> std::expected<Ids, StoreError> {
        ORVEL_TRY(auto st, c.prepare("SELECT rowid FROM message_fts WHERE message_fts MATCH "
                                     "'creme AND zurich AND stems:creme' ORDER BY rowid"));
        Ids out;
        while (st.step().value_or(false)) out.push_back(st.column_int64(0));
        return out;
      });
      EXPECT_THAT(found, IsOkAndHolds(Ids{2}));
    }
  }
  // A row of sizes per text, the index's structure and averages, and leaves: the long body
  // spans several.
  ASSERT_GT(indexes[0].size(), texts.size() + 4);
  EXPECT_EQ(indexes[1], indexes[0]);
}

// A text that matches no prepared one exactly, and a tokenizer made with other arguments than
// the message index's, are tokenized in the write.
TEST_F(FtsTest, TokensOnlyStandInForTheirOwnTextAndArguments) {
  open();
  fts::TokenSet prepared;
  prepared.add("alpha beta");
  prepared.add("Crème brûlée");
  const std::uint64_t before = fts::replayed_texts();
  ASSERT_THAT(db_->write([&](WriteTx& tx) -> std::expected<void, StoreError> {
    const fts::TokenScope scope(&prepared);
    ORVEL_TRY_VOID(fts::upsert(tx, 1, {.body = "alpha gamma"}));
    ORVEL_TRY_VOID(fts::upsert(tx, 2, {.body = "alpha beta "}));
    // The same text into a table that keeps diacritics: the prepared tokens have none.
    ORVEL_TRY_VOID(tx.conn().exec(
        "CREATE VIRTUAL TABLE temp.kept USING fts5(x, tokenize='unicode61 remove_diacritics 0');"
        "INSERT INTO temp.kept(rowid, x) VALUES(5, 'Crème brûlée');"));
    ORVEL_TRY(auto kept,
              tx.conn().query_int64("SELECT count(*) FROM temp.kept WHERE kept MATCH 'crème'"));
    ORVEL_TRY(auto folded,
              tx.conn().query_int64("SELECT count(*) FROM temp.kept WHERE kept MATCH 'creme'"));
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(folded, 0);
    return {};
  }),
              IsOk());
  EXPECT_EQ(fts::replayed_texts(), before);
  EXPECT_EQ(match("gamma"), Ids{1});
  EXPECT_EQ(match("beta"), Ids{2});
}

// ---- vectors ----

using Vector = std::vector<float>;

Vector axis(std::size_t i, float length = 1.0f) {
  Vector v(vec::kDimensions, 0.0f);
  v[i] = length;
  return v;
}

Vector mix(std::size_t i, float a, std::size_t j, float b) {
  Vector v(vec::kDimensions, 0.0f);
  v[i] = a;
  v[j] = b;
  return v;
}

std::vector<std::int64_t> ids_of(const std::vector<vec::Neighbour>& pairs) {
  std::vector<std::int64_t> out;
  out.reserve(pairs.size());
  for (const auto& p : pairs) out.push_back(p.first);
  return out;
}

class VectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto options = testing::test_options(dir_.path() / "orvel.db");
    options.vector = true;
    auto db = Db::open(std::move(options));
    ASSERT_THAT(db, IsOk());
    db_.emplace(std::move(*db));
    if (!db_->vector_ready()) GTEST_SKIP() << "vector extension not available";
  }

  // A record of `account` in `group` with its vector.
  std::expected<void, StoreError> store(std::int64_t id, std::int64_t account, std::int64_t group,
                                        const Vector& v) {
    return db_->write([&](WriteTx& tx) -> std::expected<void, StoreError> {
      ORVEL_TRY(auto st, tx.conn().prepare(
                             "INSERT INTO embedding_record(id, account_id, context_group_id, "
                             "message_id, space_id, source_version) VALUES(?1, ?2, ?3, ?1, 1, 1)"));
      ORVEL_TRY_VOID(st.bind(1, id));
      ORVEL_TRY_VOID(st.bind(2, account));
      ORVEL_TRY_VOID(st.bind(3, group));
      ORVEL_TRY_VOID(st.run());
      return vec::upsert(tx.conn(), id, group, v);
    });
  }

  template <class F>
  auto read(F f) {
    return db_->read([&](const Connection& c) { return f(c); });
  }

  std::int64_t vectors() {
    auto n = read(
        [](const Connection& c) { return c.query_int64("SELECT count(*) FROM embedding_vec"); });
    return n && *n ? **n : -1;
  }

  orvel::testing::TempDir dir_;
  std::optional<Db> db_;
};

TEST_F(VectorTest, OnlyVectorsOf512ValuesAreAccepted) {
  for (std::size_t size : {std::size_t{0}, std::size_t{511}, std::size_t{513}}) {
    SCOPED_TRACE(size);
    Vector wrong(size, 0.5f);
    auto up = db_->write([&](WriteTx& tx) { return vec::upsert(tx.conn(), 1, 1, wrong); });
    ASSERT_THAT(up, ErrorIs(testing::HasKind(StoreErrorKind::kInvalid)));
    EXPECT_EQ(up.error().invalid_message(), "embedding dimension mismatch");
    EXPECT_THAT(read([&](const Connection& c) { return vec::knn(c, 1, wrong, 3); }),
                ErrorIs(testing::HasKind(StoreErrorKind::kInvalid)));
    EXPECT_THAT(read([&](const Connection& c) {
                  return vec::knn_scoped(c, 1, wrong, 3, AccountFilter::all());
                }),
                ErrorIs(testing::HasKind(StoreErrorKind::kInvalid)));
  }
  EXPECT_EQ(vectors(), 0);
}

TEST_F(VectorTest, VectorsAreKeptAsGivenAndNearestIsByEuclideanDistance) {
  // Same direction as the query but long, against a short vector 37 degrees off: the raw
  // Euclidean distance ranks the short one first, and the long one stays long.
  ASSERT_THAT(store(1, 1, 1, axis(0, 100.0f)), IsOk());
  ASSERT_THAT(store(2, 1, 1, mix(0, 0.8f, 1, 0.6f)), IsOk());
  ASSERT_THAT(store(3, 1, 1, axis(2, 0.01f)), IsOk());
  EXPECT_THAT(read([](const Connection& c) { return vec::stored(c, 1); }),
              IsOkAndHolds(std::optional<Vector>(axis(0, 100.0f))));
  auto near = read([](const Connection& c) { return vec::knn(c, 1, axis(0, 2.0f), 3); });
  ASSERT_THAT(near, IsOk());
  EXPECT_EQ(ids_of(*near), (Ids{2, 3, 1}));
  EXPECT_NEAR((*near)[0].second, std::sqrt(1.2 * 1.2 + 0.6 * 0.6), 1e-5);
  EXPECT_NEAR((*near)[2].second, 98.0, 1e-4);

  ASSERT_THAT(db_->write([](WriteTx& tx) { return vec::upsert(tx.conn(), 2, 1, axis(5)); }),
              IsOk());
  EXPECT_EQ(vectors(), 3) << "one vector per record";
  near = read([](const Connection& c) { return vec::knn(c, 1, axis(0), 1); });
  EXPECT_THAT(near, IsOkAndHolds(::testing::ElementsAre(::testing::Pair(3, ::testing::_))));
}

TEST_F(VectorTest, SearchStaysInsideTheContextGroup) {
  ASSERT_THAT(store(1, 1, 1, axis(0)), IsOk());
  ASSERT_THAT(store(2, 1, 2, axis(0)), IsOk());
  auto near = read([](const Connection& c) { return vec::knn(c, 2, axis(0), 10); });
  EXPECT_THAT(near, IsOkAndHolds(::testing::ElementsAre(::testing::Pair(2, ::testing::_))));
}

TEST_F(VectorTest, ScopedSearchSkipsOtherAccountsAndGoneRecordsAndWidens) {
  // 300 vectors of account 2 lie nearest, then one whose record is gone, then 12 of
  // account 1: ten allowed ones are only found once the pool has grown past 300.
  ASSERT_THAT(db_->write([](WriteTx& tx) -> std::expected<void, StoreError> {
    ORVEL_TRY_VOID(tx.conn().exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 313) "
        "INSERT INTO embedding_record(id, account_id, context_group_id, message_id, space_id, "
        "source_version) SELECT i, CASE WHEN i <= 300 THEN 2 ELSE 1 END, 1, i, 1, 1 FROM n"));
    for (int i = 1; i <= 313; ++i) {
      float angle = 0.001f * static_cast<float>(i);
      ORVEL_TRY_VOID(vec::upsert(tx.conn(), i, 1, mix(0, std::cos(angle), 1, std::sin(angle))));
    }
    return tx.conn().exec("DELETE FROM embedding_record WHERE id = 301");
  }),
              IsOk());
  auto scoped = [&](std::uint32_t k, AccountFilter filter) {
    return read([&](const Connection& c) { return vec::knn_scoped(c, 1, axis(0), k, filter); });
  };
  auto mine = scoped(10, AccountFilter::only({1}));
  ASSERT_THAT(mine, IsOk());
  EXPECT_EQ(ids_of(*mine), (Ids{302, 303, 304, 305, 306, 307, 308, 309, 310, 311}));

  auto all = scoped(3, AccountFilter::all());
  ASSERT_THAT(all, IsOk());
  EXPECT_EQ(ids_of(*all), (Ids{1, 2, 3}));
  // Fewer allowed vectors than asked for: the pool is exhausted, the rest is returned.
  EXPECT_THAT(scoped(50, AccountFilter::only({1})), IsOkAndHolds(::testing::SizeIs(12)));
  EXPECT_THAT(scoped(5, AccountFilter::only({7})), IsOkAndHolds(::testing::IsEmpty()));
}

TEST_F(VectorTest, ScopedSearchReturnsAtMost4096) {
  ASSERT_THAT(db_->write([](WriteTx& tx) -> std::expected<void, StoreError> {
    ORVEL_TRY_VOID(tx.conn().exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4200) "
        "INSERT INTO embedding_record(id, account_id, context_group_id, message_id, space_id, "
        "source_version) SELECT i, 1, 1, i, 1, 1 FROM n"));
    for (int i = 1; i <= 4200; ++i)
      ORVEL_TRY_VOID(vec::upsert(tx.conn(), i, 1, mix(0, 1.0f, 1 + i % 500, 0.01f * i)));
    return {};
  }),
              IsOk());
  auto many = read([](const Connection& c) {
    return vec::knn_scoped(c, 1, axis(0), 5000, AccountFilter::all());
  });
  EXPECT_THAT(many, IsOkAndHolds(::testing::SizeIs(4096)));
}

// The early answers run no query at all: they succeed even where the table is missing.
TEST(VectorScopedShortcut, ZeroKOrNoAccountsAnswersEmptyWithoutQuerying) {
  orvel::testing::TempDir dir;
  auto db = Db::open(testing::test_options(dir.path() / "orvel.db"));  // no vector table
  ASSERT_THAT(db, IsOk());
  EXPECT_FALSE(db->vector_ready());
  auto run = [&](std::uint32_t k, AccountFilter filter) {
    return db->read([&](const Connection& c) { return vec::knn_scoped(c, 1, axis(0), k, filter); });
  };
  EXPECT_THAT(run(0, AccountFilter::all()), IsOkAndHolds(::testing::IsEmpty()));
  EXPECT_THAT(run(5, AccountFilter::only(std::set<std::int64_t>{})),
              IsOkAndHolds(::testing::IsEmpty()));
  // The empty answer wins over a vector of the wrong length.
  const Vector wrong(511, 0.5f);
  EXPECT_THAT(db->read([&](const Connection& c) {
    return vec::knn_scoped(c, 1, wrong, 0, AccountFilter::all());
  }),
              IsOkAndHolds(::testing::IsEmpty()));
  EXPECT_THAT(db->read([&](const Connection& c) {
    return vec::knn_scoped(c, 1, wrong, 5, AccountFilter::only(std::set<std::int64_t>{}));
  }),
              IsOkAndHolds(::testing::IsEmpty()));
  EXPECT_THAT(db->read([&](const Connection& c) {
    return vec::knn_scoped(c, 1, wrong, 5, AccountFilter::all());
  }),
              ErrorIs(testing::HasKind(StoreErrorKind::kInvalid)));
  EXPECT_THAT(run(5, AccountFilter::all()), ErrorIs(testing::HasKind(StoreErrorKind::kSqlite)));
}

}  // namespace search_index_tests
}  // namespace orvel::store
