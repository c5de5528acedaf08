// The journal on a real database: sequence numbers, effect order and field versions, the
// effective writer through undo actions, paging, lenient row decoding and the toast keys.
#include "orvel/actions/journal.h"
#include "../fixture.h"
#include "orvel/actions/history.h"
#include "orvel/actions/undo_rule.h"
#include "orvel/testing/stored_json.h"

namespace orvel::actions::testing {
namespace {

using journal::FieldVersion;
using journal::FieldWriter;
using ::testing::ElementsAre;

// Shared by the tests that need a stored journal. They build rows with row(), insert them and call
// the journal through in_tx, and use plain SQL through exec and count to damage or inspect what
// was stored.
class JournalTest : public ActionsTest {
 protected:
  // Runs f on the connection of a write transaction and hands its result back, so a test body can
  // chain journal calls with ORVEL_TRY and check one outcome at the end. Reads such as page and
  // get go through it too.
  template <class F>
  auto in_tx(F&& f) {
    return write_job(db(), [&](store::WriteTx& tx) { return f(tx.conn()); });
  }

  // Gives a row with a fresh id and the fixed time kNow, so rows from one test differ by id alone
  // until the test changes them. Origin, undo_of, undo_deadline and account ids keep their
  // defaults. No sequence number is set here, because the journal assigns it on insert.
  journal::NewAction row(contract::actions::ActionKind k = kind::Archive{}) {
    journal::NewAction a;
    a.id = contract::ids::ActionId::generate();
    a.kind = std::move(k);
    a.caller = "ui:main";
    a.target = target::None{};
    a.undo_class = contract::actions::UndoClass::kReversible;
    a.device_id = "local";
    a.created_at = kNow;
    return a;
  }
};

TEST_F(JournalTest, SeqStartsAtOneAndEffectsContinueTheirOrder) {
  auto first = row();
  auto second = row();
  ASSERT_THAT(in_tx([&](const store::Connection& c) -> Result<void> {
                ORVEL_TRY_VOID(journal::insert(c, first));
                ORVEL_TRY_VOID(journal::insert(c, second));
                ORVEL_TRY_VOID(journal::record_effects(
                    c, first.id, std::vector<kernel::FieldEffect>{{"e", "1", "f", "1", "2"}}));
                // An empty batch must succeed and use up no order number: the batch after it still
                // starts at 1.
                ORVEL_TRY_VOID(journal::record_effects(c, first.id, {}));
                return journal::record_effects(
                    c, first.id,
                    std::vector<kernel::FieldEffect>{{"e", "1", "f", "2", "3"},
                                                     {"e", "2", "f", std::nullopt, "true"}});
              }),
              IsOk());
  // Despite its name, count returns the single integer the query yields, here the sequence number
  // itself.
  EXPECT_EQ(count("SELECT seq FROM action WHERE id = '" + first.id.to_string() + "'"), 1);
  EXPECT_EQ(count("SELECT seq FROM action WHERE id = '" + second.id.to_string() + "'"), 2);
  auto effects =
      db().read([&](const store::Connection& c)
                    -> std::expected<std::vector<journal::EffectRow>, store::StoreError> {
        // A journal error becomes an empty list here, so it would show up in the size check below
        // and not in has_value, which covers only the read itself.
        auto e = journal::effects(c, first.id);
        return e ? *e : std::vector<journal::EffectRow>{};
      });
  ASSERT_TRUE(effects.has_value());
  // One effect from the first batch, none from the empty one and two from the last, with orders 0,
  // 1 and 2 across the batches.
  ASSERT_EQ(effects->size(), 3u);
  EXPECT_EQ((*effects)[0].ord, 0);
  EXPECT_EQ((*effects)[1].after_version, 2) << "the second write of e/1/f";
  EXPECT_EQ((*effects)[2].ord, 2);
  // A missing earlier value stays missing when read back and is not turned into a JSON text.
  EXPECT_EQ((*effects)[2].before_json, std::nullopt);
  // The newest row deleted, the next insert takes its seq again.
  exec("DELETE FROM action WHERE id = '" + second.id.to_string() + "'");
  auto third = row();
  ASSERT_THAT(in_tx([&](const store::Connection& c) { return journal::insert(c, third); }), IsOk());
  EXPECT_EQ(count("SELECT seq FROM action WHERE id = '" + third.id.to_string() + "'"), 2);
}

TEST_F(JournalTest, BumpCountsEveryWriterAndRemembersTheLast) {
  auto versions = in_tx([&](const store::Connection& c) -> Result<std::vector<std::int64_t>> {
    std::vector<std::int64_t> out;
    // Versions are counted per entity and field. Entity 1 goes to 1 and then 2, while entity 2
    // starts at 1 again. The second bump names no writer.
    ORVEL_TRY(auto a, journal::bump(c, "x", "1", "f", std::string_view("A")));
    ORVEL_TRY(auto b, journal::bump(c, "x", "1", "f", std::nullopt));
    ORVEL_TRY(auto other, journal::bump(c, "x", "2", "f", std::string_view("A")));
    ORVEL_TRY(auto fv, journal::field_version(c, "x", "1", "f"));
    // Packs everything into one list of integers: -1 would stand for a field row that was not
    // found, and the last entry is 1 if a writer is remembered, otherwise 0.
    out = {a, b, other, fv ? fv->version : -1, fv && fv->writer ? 1 : 0};
    return out;
  });
  // The closing 2 and 0 come from field_version: the version is that of the second bump, and its
  // missing writer has replaced A and not left it in place.
  EXPECT_THAT(versions.value(), ElementsAre(1, 2, 1, 2, 0));
}

// A writes version 4, B version 5, U (the undo of B) restores A's value at version 6: the
// effective writer is A at 4.
TEST_F(JournalTest, EffectiveWriterWalksBackThroughUndoActions) {
  auto a = row();
  auto b = row();
  auto u = row();
  u.undo_of = b.id;
  auto answer = in_tx([&](const store::Connection& c) -> Result<std::vector<FieldWriter>> {
    for (const auto* r : {&a, &b, &u}) ORVEL_TRY_VOID(journal::insert(c, *r));
    // Three bumps without a writer or an effect row lift the field to version 3, so the effects of
    // A, B and U land on 4, 5 and 6. The walk therefore has to work with versions that do not
    // start at 1.
    for (int i = 0; i < 3; ++i) {
      ORVEL_TRY(auto v, journal::bump(c, "x", "1", "f", std::nullopt));
      (void)v;
    }
    ORVEL_TRY_VOID(journal::record_effects(
        c, a.id, std::vector<kernel::FieldEffect>{{"x", "1", "f", "0", "1"}}));
    ORVEL_TRY_VOID(journal::record_effects(
        c, b.id, std::vector<kernel::FieldEffect>{{"x", "1", "f", "1", "2"}}));
    // The 0 is the order of B's only effect. This mark links that effect to U and is set before U
    // records its own write.
    ORVEL_TRY_VOID(journal::mark_reverted(c, b.id, 0, u.id));
    ORVEL_TRY_VOID(journal::record_effects(
        c, u.id, std::vector<kernel::FieldEffect>{{"x", "1", "f", "2", "1"}}));
    ORVEL_TRY(auto fv, journal::field_version(c, "x", "1", "f"));
    std::vector<FieldWriter> out;
    // Asked with the pair of A itself. The field stands at version 6, written by U; U undoes B,
    // which wrote version 5, so the walk goes to the write before that, A at 4.
    ORVEL_TRY(auto as_a, journal::effective_writer(c, "x", "1", "f", fv, a.id.to_string(), 4));
    // Asked with a pair that matches no write in the journal. The answer has to be the same A at
    // 4, since it depends on the field's history and not on who asks.
    ORVEL_TRY(auto other, journal::effective_writer(c, "x", "1", "f", fv, "someone", 9));
    // Entity 2 was never written, so there is no field version to start from and the answer is
    // kNoRow, not an error.
    ORVEL_TRY(auto none, journal::effective_writer(c, "x", "2", "f", std::nullopt, "x", 1));
    out = {as_a, other, none};
    return out;
  });
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  const std::string aid = a.id.to_string();
  EXPECT_EQ((*answer)[0], (FieldWriter{FieldWriter::Kind::kAction, aid, 4}));
  EXPECT_EQ((*answer)[1], (FieldWriter{FieldWriter::Kind::kAction, aid, 4}));
  EXPECT_EQ((*answer)[2].kind, FieldWriter::Kind::kNoRow);
}

// Undo after undo: each undo restores the value the previous undo wrote, so the walk back to
// the first writer takes one step per undo. It stops after 32 steps at the pair it holds.
TEST_F(JournalTest, EffectiveWriterWalksAtMostThirtyTwoUndoSteps) {
  // The cases sit on both sides of the limit: 32 undos are just within reach of the first writer,
  // 33 are one too many.
  const struct {
    int undos;
    bool reaches_first;
  } cases[] = {{31, true}, {32, true}, {33, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.undos);
    // All cases share one database, so each gets its own entity key. Versions then start at 1 in
    // each pass, and the expected numbers hold whatever ran before.
    const std::string key = "chain" + std::to_string(c.undos);
    auto first = row();
    std::vector<std::string> undos;
    auto answer = in_tx([&](const store::Connection& conn) -> Result<FieldWriter> {
      ORVEL_TRY_VOID(journal::insert(conn, first));
      ORVEL_TRY_VOID(journal::record_effects(
          conn, first.id, std::vector<kernel::FieldEffect>{{"x", key, "f", "0", "1"}}));
      // Each pass adds two versions: changed writes an even one and its undo the next odd one.
      // Pass 0 gives 2 and 3, and pass 32 gives 66 and 67.
      for (int i = 0; i < c.undos; ++i) {
        auto changed = row();
        auto undo = row();
        undo.undo_of = changed.id;
        ORVEL_TRY_VOID(journal::insert(conn, changed));
        ORVEL_TRY_VOID(journal::insert(conn, undo));
        ORVEL_TRY_VOID(journal::record_effects(
            conn, changed.id, std::vector<kernel::FieldEffect>{{"x", key, "f", "1", "2"}}));
        // Without this mark the effect of changed would not be tied to the undo that follows it,
        // and the chain under test would have no link at this point.
        ORVEL_TRY_VOID(journal::mark_reverted(conn, changed.id, 0, undo.id));
        ORVEL_TRY_VOID(journal::record_effects(
            conn, undo.id, std::vector<kernel::FieldEffect>{{"x", key, "f", "2", "1"}}));
        undos.push_back(undo.id.to_string());
      }
      ORVEL_TRY(auto fv, journal::field_version(conn, "x", key, "f"));
      // The asking pair matches nothing in the chain, whose highest version is 67, so the walk
      // cannot end early by meeting the asker.
      return journal::effective_writer(conn, "x", key, "f", fv, "someone", 1'000);
    });
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    if (c.reaches_first) {
      // With 32 undos the field stands at version 65. Each step goes back two versions, so 32
      // steps arrive exactly at version 1, the write of first.
      EXPECT_EQ(*answer, (FieldWriter{FieldWriter::Kind::kAction, first.id.to_string(), 1}));
    } else {
      // With 33 undos the field stands at 67, and 32 steps back end at 67 - 64 = 3. That is the
      // write of the first undo, which is returned as it is although one more step would reach
      // first.
      EXPECT_EQ(*answer, (FieldWriter{FieldWriter::Kind::kAction, undos.front(), 3}));
    }
  }
}

// Needs no database: decide works only on the values it is given, here an action A that wrote
// version 3, whether its effect is already reverted, and the effective writer of the field.
TEST(UndoRule, DecidesByEffectiveWriter) {
  using Kind = undo_rule::Decision::Kind;
  const FieldWriter mine{FieldWriter::Kind::kAction, "A", 3};
  struct Case {
    bool reverted;
    FieldWriter writer;
    Kind want;
    // The action that stands in the way when the decision is kSuperseded, and empty for the other
    // decisions.
    std::string by;
  } cases[] = {
      {true, mine, Kind::kAlreadyReverted, ""},
      {false, FieldWriter{}, Kind::kProviderChanged, ""},
      {false, {FieldWriter::Kind::kProvider, "", 4}, Kind::kProviderChanged, ""},
      {false, mine, Kind::kRestore, ""},
      {false, {FieldWriter::Kind::kAction, "A", 5}, Kind::kSuperseded, "A"},
      {false, {FieldWriter::Kind::kAction, "B", 3}, Kind::kSuperseded, "B"},
  };
  for (const auto& c : cases) {
    // A reverted effect is settled first, even when the writer still matches. Restoring needs both
    // the id and the version to match: A at version 5 is superseded by its own later write, and B
    // at version 3 by B. A default writer counts as a provider change, like an explicit provider
    // one.
    auto d = undo_rule::decide("A", 3, c.reverted, c.writer);
    EXPECT_EQ(d.kind, c.want);
    EXPECT_EQ(d.by, c.by);
  }
}

TEST_F(JournalTest, PagesNewestFirstAndSkipsRowsThatNoLongerRead) {
  std::vector<journal::NewAction> rows;
  for (int i = 0; i < 5; ++i) rows.push_back(row());
  // Index 3 gets sequence number 4, since rows are inserted in order and numbering starts at 1.
  rows[3].origin = contract::enums::Origin::kAi;
  ASSERT_THAT(in_tx([&](const store::Connection& c) -> Result<void> {
                for (const auto& r : rows) ORVEL_TRY_VOID(journal::insert(c, r));
                return {};
              }),
              IsOk());
  // The JSON is well formed but names a kind that does not exist, so the row cannot be decoded and
  // drops out of pages.
  exec("UPDATE action SET params_json = '{\"kind\":\"nope\"}' WHERE seq = 4");
  // A broken account list is tolerated, unlike a broken kind: the row with seq 5 must still
  // appear, only without accounts.
  exec(
      "UPDATE action SET account_ids_json = 'junk', origin = 'user', status = 'applied' "
      "WHERE seq = 5");
  auto page = [&](std::optional<std::vector<contract::enums::Origin>> origins,
                  std::optional<std::int64_t> cursor, std::uint32_t limit) {
    auto p = in_tx([&](const store::Connection& c) {
      return journal::page(c, origins, std::nullopt, cursor, limit);
    });
    // EXPECT and not ASSERT, because a fatal GoogleTest assertion cannot be used in a lambda that
    // returns a value. The empty page returned after a failure lets the test go on without reading
    // a missing result.
    EXPECT_TRUE(p.has_value());
    return p.value_or(journal::JournalPage{});
  };
  // The skipped row does not use up a place: with limit 2 the page holds seq 5 and 3, not 5 alone.
  auto first = page(std::nullopt, std::nullopt, 2);
  ASSERT_EQ(first.rows.size(), 2u);
  EXPECT_EQ(first.rows[0].id, rows[4].id);
  EXPECT_TRUE(first.rows[0].account_ids.empty());
  EXPECT_EQ(first.rows[1].id, rows[2].id) << "the undecodable seq 4 is skipped";
  EXPECT_TRUE(first.has_more);
  // Going on from next_seq, which is 3, gives seq 2 and 1 with nothing repeated or lost around the
  // skipped row.
  auto rest = page(std::nullopt, first.next_seq, 2);
  ASSERT_EQ(rest.rows.size(), 2u);
  EXPECT_FALSE(rest.has_more);
  // An empty origin list matches nothing, whereas a missing one means no filter. The two must not
  // be mixed up.
  EXPECT_TRUE(page(std::vector<contract::enums::Origin>{}, std::nullopt, 10).rows.empty());
  // Seq 1, 2, 3 and 5 come from the user. Seq 4 is out on two counts, being of origin kAi and
  // undecodable.
  EXPECT_EQ(page(std::vector{contract::enums::Origin::kUser}, std::nullopt, 10).rows.size(), 4u);
}

// The page's edges: exactly limit rows leave nothing more, limit + 1 rows say so and hand the
// limit-th row's seq on; since is inclusive; an id or undo_of that is no UUID reads as a row
// that is not there and as no undo respectively.
TEST_F(JournalTest, PageEdgesAndIdsThatAreNoUuids) {
  std::vector<journal::NewAction> rows;
  for (int i = 0; i < 4; ++i) {
    rows.push_back(row());
    // Seq 1 to 4 get the times kNow to kNow + 3, so a time bound selects a known set of rows.
    rows.back().created_at = kNow + i;
  }
  rows[3].undo_of = rows[0].id;
  ASSERT_THAT(in_tx([&](const store::Connection& c) -> Result<void> {
                for (const auto& r : rows) ORVEL_TRY_VOID(journal::insert(c, r));
                return {};
              }),
              IsOk());
  auto page = [&](std::optional<std::int64_t> since, std::optional<std::int64_t> cursor,
                  std::uint32_t limit) {
    auto p = in_tx([&](const store::Connection& c) {
      return journal::page(c, std::nullopt, since, cursor, limit);
    });
    EXPECT_TRUE(p.has_value());
    return p.value_or(journal::JournalPage{});
  };
  const struct {
    const char* what;
    std::optional<std::int64_t> since;
    std::optional<std::int64_t> cursor;
    std::uint32_t limit;
    std::size_t rows;
    bool more;
    // The seq of the last row on the page, set even when nothing follows. Limit 3 returns 4, 3 and
    // 2 and gives 2; limit 1 gives 4; cursor 3 is exclusive, returns 2 and 1 and gives 1.
    std::int64_t next;
  } cases[] = {
      {"limit - 1", std::nullopt, std::nullopt, 3, 3, true, 2},
      {"at limit", std::nullopt, std::nullopt, 4, 4, false, 1},
      {"limit + 1", std::nullopt, std::nullopt, 5, 4, false, 1},
      {"one", std::nullopt, std::nullopt, 1, 1, true, 4},
      {"below the cursor", std::nullopt, 3, 10, 2, false, 1},
      {"since is inclusive", kNow + 2, std::nullopt, 10, 2, false, 3},
  };
  for (const auto& c : cases) {
    const auto got = page(c.since, c.cursor, c.limit);
    EXPECT_EQ(got.rows.size(), c.rows) << c.what;
    EXPECT_EQ(got.has_more, c.more) << c.what;
    EXPECT_EQ(got.next_seq, c.next) << c.what;
  }
  // The inner optional tells whether the row was found and could be read. A failed call is
  // reported by the EXPECT and then looks like a missing row.
  auto get = [&](const contract::ids::ActionId& id) {
    auto got = in_tx([&](const store::Connection& c) { return journal::get(c, id); });
    EXPECT_TRUE(got.has_value());
    return got.value_or(std::nullopt);
  };
  ASSERT_TRUE(get(rows[3].id).has_value());
  EXPECT_EQ(get(rows[3].id)->undo_of, rows[0].id);
  // Row 4 still refers to the id of row 1, so the reference is dropped before that id is
  // overwritten. It is set again only when row 1 bears the new text, so undo_of matches a stored
  // id after each statement.
  exec("UPDATE action SET undo_of = NULL WHERE seq = 4");
  exec("UPDATE action SET id = 'not-a-uuid' WHERE seq = 1");
  exec("UPDATE action SET undo_of = 'not-a-uuid' WHERE seq = 4");
  ASSERT_TRUE(get(rows[3].id).has_value());
  EXPECT_EQ(get(rows[3].id)->undo_of, std::nullopt);
  // Row 1 is left out because its own id does not read. Row 4 stays, since a bad undo_of costs it
  // only the reference.
  EXPECT_EQ(page(std::nullopt, std::nullopt, 10).rows.size(), 3u) << "the row with no UUID";
}

// A stored kind or target is read as the JSON text it is: a key given twice or a byte-order
// mark in front makes the row unreadable, as any other text that does not read.
TEST_F(JournalTest, StoredKindAndTargetTextsReadAsTextOrNotAtAll) {
  // Repeated keys are refused even when both values agree, as with the two archive kinds, while
  // white space after the document is accepted.
  const struct {
    const char* column;
    std::string text;
    bool reads;
  } cases[] = {
      {"params_json", R"({"kind":"track","days":3})", true},
      {"params_json", "{\"kind\":\"track\",\"days\":3} \n", true},
      {"params_json", R"({"kind":"track","days":3,"days":4})", false},
      {"params_json", R"({"kind":"archive","kind":"archive"})", false},
      {"params_json", "\xEF\xBB\xBF{\"kind\":\"archive\"}", false},
      {"target_json", R"({"type":"threads","threadIds":[1],"threadIds":[2]})", false},
      {"target_json", "\xEF\xBB\xBF{\"type\":\"none\"}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.column) + " " + c.text);
    // Each case starts from a fresh readable row and overwrites one column, so an unreadable
    // result can only come from that text.
    auto a = row();
    ASSERT_THAT(in_tx([&](const store::Connection& conn) { return journal::insert(conn, a); }),
                IsOk());
    // The text is pasted between single quotes without escaping, which works because no case
    // contains a single quote.
    exec(std::string("UPDATE action SET ") + c.column + " = '" + c.text + "' WHERE id = '" +
         a.id.to_string() + "'");
    auto got = in_tx([&](const store::Connection& conn) { return journal::get(conn, a.id); });
    // An unreadable row is not an error: get succeeds and returns an empty optional.
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->has_value(), c.reads);
  }
}

// The origin index holds every origin but the user's: a page of some origins still finds each
// of their actions newest first (as a scan of the whole journal does), and reads the index when
// the user is left out, the sequence when the user is asked for.
TEST_F(JournalTest, OriginPagesAnswerAsAFullScanWithTheUserOutOfTheOriginIndex) {
  using contract::enums::Origin;
  // Three user actions and five others, mixed so that neither insertion order nor grouping by
  // origin gives the expected answers by accident.
  const std::vector<Origin> made = {Origin::kUser, Origin::kAi,     Origin::kRule, Origin::kUser,
                                    Origin::kMcp,  Origin::kSystem, Origin::kAi,   Origin::kUser};
  std::vector<journal::NewAction> rows;
  for (Origin o : made) {
    rows.push_back(row());
    rows.back().origin = o;
  }
  ASSERT_THAT(in_tx([&](const store::Connection& c) -> Result<void> {
                for (const auto& r : rows) ORVEL_TRY_VOID(journal::insert(c, r));
                return {};
              }),
              IsOk());
  // INDEXED BY makes SQLite reject the statement if it cannot use this index, so the count also
  // proves that the index exists and fits the condition. The five are two of kAi and one each of
  // kRule, kMcp and kSystem.
  EXPECT_EQ(
      count("SELECT count(*) FROM action INDEXED BY action_origin_time WHERE origin <> 'user'"), 5);
  const std::vector<std::vector<Origin>> cases = {
      {Origin::kAi},
      {Origin::kAi, Origin::kRule},
      {Origin::kUser},
      {Origin::kUser, Origin::kMcp},
      {Origin::kSystem, Origin::kMcp, Origin::kRule, Origin::kAi}};
  for (const auto& origins : cases) {
    std::vector<contract::ids::ActionId> want;
    // Walks the inserted rows backwards to build the newest-first answer without the journal. For
    // kAi and kRule that is indexes 6, 2 and 1. The decrement inside the condition keeps the
    // unsigned index from running below zero.
    for (std::size_t i = rows.size(); i-- > 0;) {
      if (std::ranges::find(origins, rows[i].origin) != origins.end()) want.push_back(rows[i].id);
    }
    auto page = in_tx([&](const store::Connection& c) {
      // Limit 10 is above the eight rows made, so no expected row is cut off by paging.
      return journal::page(c, origins, std::nullopt, std::nullopt, 10);
    });
    ASSERT_TRUE(page.has_value());
    std::vector<contract::ids::ActionId> got;
    for (const auto& r : page->rows) got.push_back(r.id);
    EXPECT_EQ(got, want) << origins.size();
  }

  // Returns SQLite's plan for a filter as one string. The statement is only explained, not run, so
  // ?1 and ?2 can stay unbound.
  auto plan = [&](const std::string& where) {
    std::string details;
    auto r = db().read([&](const store::Connection& c) -> std::expected<void, store::StoreError> {
      ORVEL_TRY(auto st, c.prepare("EXPLAIN QUERY PLAN SELECT id FROM action WHERE " + where +
                                   " AND (?1 IS NULL OR created_at >= ?1) AND (?2 IS NULL OR "
                                   "seq < ?2) ORDER BY seq DESC"));
      for (;;) {
        ORVEL_TRY(bool more, st.step());
        if (!more) return {};
        // Column 3 of an EXPLAIN QUERY PLAN row is the readable description, which names the index
        // or a temporary sort.
        details += std::string(st.column_text(3)) + ";";
      }
    });
    EXPECT_TRUE(r.has_value());
    return details;
  };
  // SQLite takes a partial index only when the WHERE clause implies the condition of the index.
  // The extra origin <> 'user' adds nothing to the result but makes that implication plain.
  EXPECT_NE(plan("origin IN ('ai','rule') AND origin <> 'user'").find("action_origin_time"),
            std::string::npos);
  const std::string with_user = plan("origin IN ('user','ai')");
  EXPECT_EQ(with_user.find("action_origin_time"), std::string::npos) << with_user;
  // A TEMP B-TREE would mean a separate sort. Its absence shows that the rows already come in seq
  // order, so a page can stop at its limit without reading and sorting all matches.
  EXPECT_EQ(with_user.find("TEMP B-TREE"), std::string::npos) << with_user;
}

TEST_F(JournalTest, OutcomeUnknownKeepsOtherCodes) {
  auto a = row();
  auto b = row();
  ASSERT_THAT(in_tx([&](const store::Connection& c) -> Result<void> {
                ORVEL_TRY_VOID(journal::insert(c, a));
                ORVEL_TRY_VOID(journal::insert(c, b));
                return {};
              }),
              IsOk());
  // Set before the calls below, so b already has a code of its own when it is marked.
  exec("UPDATE action SET error_code = 'rateLimited' WHERE id = '" + b.id.to_string() + "'");
  ASSERT_THAT(in_tx([&](const store::Connection& c) -> Result<void> {
                ORVEL_TRY_VOID(journal::mark_outcome_unknown(c, a.id));
                // Marking must not overwrite an existing code, and clearing must remove only
                // sendOutcomeUnknown. Either slip would lose rateLimited on b, so one check at the
                // end covers both.
                ORVEL_TRY_VOID(journal::mark_outcome_unknown(c, b.id));
                return journal::clear_outcome_unknown(c, b.id);
              }),
              IsOk());
  auto code = [&](const journal::NewAction& r) {
    auto v = db().read([&](const store::Connection& c) {
      return c.query_text("SELECT error_code FROM action WHERE id = '" + r.id.to_string() + "'");
    });
    // A failed read, a missing row and a NULL code all become a dash, which equals neither
    // expected code.
    return v && *v ? **v : std::string("-");
  };
  EXPECT_EQ(code(a), "sendOutcomeUnknown");
  EXPECT_EQ(code(b), "rateLimited");
}

// For block, neverAi and otpConsume the flag in the payload picks between two keys, so both values
// are checked. The last three kinds are checked with default payloads.
TEST(SummaryKey, PayloadsChooseTheirKeys) {
  EXPECT_EQ(journal::summary_key(kind::Block{true}), "toast.blocked");
  EXPECT_EQ(journal::summary_key(kind::Block{false}), "toast.unblocked");
  EXPECT_EQ(journal::summary_key(kind::NeverAi{false}), "toast.neverAiOff");
  EXPECT_EQ(journal::summary_key(kind::NeverAi{true}), "toast.neverAi");
  EXPECT_EQ(journal::summary_key(kind::OtpConsume{true}), "toast.otpCopiedDone");
  EXPECT_EQ(journal::summary_key(kind::OtpConsume{false}), "toast.otpCopied");
  EXPECT_EQ(journal::summary_key(kind::AcceptSuggestion{}), "toast.accepted");
  EXPECT_EQ(journal::summary_key(kind::EventCancel{}), "toast.eventCancelling");
  EXPECT_EQ(journal::summary_key(kind::FlowEdit{}), "toast.workflowSaved");
}

// The stored account list reads as given, or as no accounts when it is not a list of ids:
// an integer past the signed range names no account and must not wrap round to another.
TEST_F(JournalTest, AccountListsThatDoNotReadAreEmpty) {
  auto a = row();
  ASSERT_THAT(in_tx([&](const store::Connection& c) { return journal::insert(c, a); }), IsOk());
  struct Case {
    std::string stored;
    std::vector<std::int64_t> read;
  };
  // One bad element empties the whole list: [1,2.5] does not read as 1. The largest signed 64-bit
  // value still reads, and one more does not. 18446744073709551615 would become -1 if it were cast
  // to a signed integer.
  std::vector<Case> cases = {
      {"[1,2]", {1, 2}},
      {"[]", {}},
      {"junk", {}},
      {"{\"1\":1}", {}},
      {"[1,\"2\"]", {}},
      {"[1,2.5]", {}},
      {"[9223372036854775807]", {9'223'372'036'854'775'807}},
      {"[1,9223372036854775808]", {}},
      {"[18446744073709551615]", {}},
      {" \t\r\n[1,2]\r\n", {1, 2}},
  };
  // Nor does text a document parser would take for the list but that is no JSON text.
  for (auto& d : ::orvel::testing::not_json_copies("[1,2]")) cases.push_back({d.text, {}});
  for (const auto& c : cases) {
    // The damaged copies may hold characters that matter in SQL, so sql_text builds the literal
    // here in place of plain quotes.
    exec("UPDATE action SET account_ids_json = " + ::orvel::testing::sql_text(c.stored) +
         " WHERE id = '" + a.id.to_string() + "'");
    auto got = in_tx([&](const store::Connection& conn) { return journal::get(conn, a.id); });
    // The row itself must still be there in each case; only its account list is lost.
    ASSERT_TRUE(got.has_value() && got->has_value()) << c.stored;
    std::vector<std::int64_t> ids;
    for (const auto& id : (*got)->account_ids) ids.push_back(id.value());
    EXPECT_EQ(ids, c.read) << c.stored;
  }
}

// Undoable only while open, undoable in kind, no undo itself and before the deadline; senders
// and contacts count as named, other targets by the distinct entities their effects touched.
TEST_F(JournalTest, InfoOffersUndoUntilTheDeadlineAndCountsTargets) {
  using contract::actions::UndoClass;
  using S = journal::ActionStatus;
  // Twelve senders against the two entities in the effects below: the numbers differ, so a count
  // taken from the wrong source would be noticed.
  std::vector<contract::ids::ParticipantId> twelve;
  for (int i = 1; i <= 12; ++i) twelve.emplace_back(i);
  // A stored action for the undo case to point at.
  auto undone = row();
  const struct {
    const char* what;
    UndoClass undo_class;
    std::optional<std::int64_t> deadline;
    journal::ActionStatus status;
    bool is_undo;
    contract::actions::Target target;
    bool undoable;
    std::uint32_t targets;
  } cases[] = {
      {"before the deadline", UndoClass::kReversible, kNow + 1, S::kApplied, false, target::None{},
       true, 2},
      {"at the deadline", UndoClass::kReversible, kNow, S::kApplied, false, target::None{}, false,
       2},
      {"no deadline", UndoClass::kReversible, std::nullopt, S::kApplied, false, target::None{},
       false, 2},
      {"class none", UndoClass::kNone, kNow + 1, S::kApplied, false, target::None{}, false, 2},
      {"an undo action", UndoClass::kLocalReversible, kNow + 1, S::kApplied, true, target::None{},
       false, 2},
      {"partially undone", UndoClass::kReversible, kNow + 1, S::kPartiallyUndone, false,
       target::None{}, true, 2},
      {"partially failed", UndoClass::kReversible, kNow + 1, S::kPartiallyFailed, false,
       target::None{}, true, 2},
      {"undone", UndoClass::kReversible, kNow + 1, S::kUndone, false, target::None{}, false, 2},
      {"failed", UndoClass::kReversible, kNow + 1, S::kFailed, false, target::None{}, false, 2},
      {"senders as named", UndoClass::kLocalReversible, kNow + 1, S::kApplied, false,
       target::Senders{twelve}, true, 12},
  };
  ASSERT_THAT(in_tx([&](const store::Connection& c) { return journal::insert(c, undone); }),
              IsOk());
  for (const auto& c : cases) {
    auto a = row();
    a.undo_class = c.undo_class;
    a.undo_deadline = c.deadline;
    a.target = c.target;
    if (c.is_undo) a.undo_of = undone.id;
    auto info = in_tx([&](const store::Connection& conn) -> Result<contract::actions::ActionInfo> {
      ORVEL_TRY_VOID(journal::insert(conn, a));
      // Three effects on two entities, as e/1 is touched in two fields. A count of effects would
      // give 3, the count of distinct entities gives 2.
      ORVEL_TRY_VOID(journal::record_effects(
          conn, a.id,
          std::vector<kernel::FieldEffect>{
              {"e", "1", "f", "0", "1"}, {"e", "1", "g", "0", "1"}, {"e", "2", "f", "0", "1"}}));
      // row() gives no status, so the one under test is written after the insert and reaches info
      // through the row read back.
      ORVEL_TRY_VOID(journal::set_status(conn, a.id, c.status));
      ORVEL_TRY(auto read, journal::get(conn, a.id));
      // The current time is passed in, so the deadline is compared with a fixed kNow: a deadline
      // of kNow + 1 is still open, one of exactly kNow has passed.
      return journal::info(conn, *read, kNow);
    });
    ASSERT_TRUE(info.has_value()) << c.what;
    EXPECT_EQ(info->undoable, c.undoable) << c.what;
    EXPECT_EQ(info->target_count, c.targets) << c.what;
  }
}

// The stored camelCase code is shown as the contract's code; text that names none shows none.
// An undo names the action it reverts.
TEST_F(JournalTest, InfoShowsTheStoredCodeAndWhatAnUndoReverts) {
  auto undone = row();
  auto undo = row();
  undo.undo_of = undone.id;
  ASSERT_THAT(in_tx([&](const store::Connection& c) -> Result<void> {
                ORVEL_TRY_VOID(journal::insert(c, undone));
                return journal::insert(c, undo);
              }),
              IsOk());
  const struct {
    std::optional<std::string> stored;
    std::optional<std::string> shown;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"sendOutcomeUnknown", "SEND_OUTCOME_UNKNOWN"},
      {"noSuchCode", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // A missing code is written as SQL NULL and not as an empty text, which is a case of its own.
    // Both must show no code.
    exec("UPDATE action SET error_code = " + (c.stored ? "'" + *c.stored + "'" : "NULL") +
         " WHERE id = '" + undo.id.to_string() + "'");
    auto info = in_tx([&](const store::Connection& conn) -> Result<contract::actions::ActionInfo> {
      ORVEL_TRY(auto read, journal::get(conn, undo.id));
      return journal::info(conn, *read, kNow);
    });
    ASSERT_TRUE(info.has_value()) << c.stored.value_or("NULL");
    EXPECT_EQ(info->error_code, c.shown) << c.stored.value_or("NULL");
    // Checked in each case, since an unknown or missing code must not affect the link to the
    // reverted action.
    EXPECT_EQ(info->reverts, undone.id);
  }
}

}  // namespace
}  // namespace orvel::actions::testing
