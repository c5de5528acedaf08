// The views catalogue: seeded built-in views, view objects, caller narrowing and the
// list outside clients see.
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixture.h"
#include "orvel/query/views.h"

namespace orvel::query::testing {
namespace {

using contract::types::query::ViewDefKind;
using views::ViewRow;

// Rows go in through the database's write transaction and come back through the fixture's query,
// so each test exercises the stored form of a view as well as the list built from it.
class ViewsTest : public QueryTest {
 protected:
  // Each call is a write transaction of its own. An error from put_row is recorded inside the
  // lambda, while the last assertion covers the transaction itself; being an ASSERT, it leaves
  // only this helper and not the calling test.
  void put(const ViewRow& row) {
    auto r = db().write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      EXPECT_THAT(views::put_row(tx.conn(), row), IsOk());
      return {};
    });
    ASSERT_TRUE(r.has_value());
  }

  // Key and name are derived from the id, so 41 gives "v:41" and "View 41". The kind is free text,
  // and columns not set here keep the defaults of ViewRow, which lets a test change just the
  // column it is about.
  static ViewRow user_view(std::int64_t id, std::string kind, std::optional<std::string> scope,
                           std::int64_t ord = 50) {
    ViewRow row;
    row.id = id;
    row.kind = std::move(kind);
    row.key = "v:" + std::to_string(id);
    row.name = "View " + std::to_string(id);
    row.ord = ord;
    row.visible = true;
    row.account_scope_json = std::move(scope);
    return row;
  }

  // A failed read is recorded as a test failure and then becomes an empty list, so callers can go
  // on without unpacking an error.
  std::vector<ViewDef> list_for(const store::AccountFilter& filter, bool clients = false) {
    auto out = query([&](const store::Connection& c) {
      return clients ? views::list_for_clients(c, filter) : views::list_for(c, filter);
    });
    EXPECT_THAT(out, IsOk());
    return out.value_or(std::vector<ViewDef>{});
  }

  static std::vector<std::string> keys(const std::vector<ViewDef>& defs) {
    std::vector<std::string> out;
    out.reserve(defs.size());
    for (const auto& d : defs) out.push_back(d.key);
    return out;
  }
};

TEST_F(ViewsTest, FreshDatabaseListsTheElevenBuiltInViewsInOrder) {
  auto defs = list_for(store::AccountFilter::all());
  EXPECT_EQ(keys(defs), (std::vector<std::string>{"primary", "urgent", "other", "aside", "gated",
                                                  "notifications", "deliveries", "paper_trail",
                                                  "bullshit", "spam", "blocked"}));
  for (const auto& d : defs) {
    // Three of the built-ins are manual and the other eight are system views. Both sorts are
    // active without any activation time being set here.
    const bool manual = d.key == "aside" || d.key == "gated" || d.key == "blocked";
    EXPECT_EQ(d.kind, manual ? ViewDefKind::kManual : ViewDefKind::kSystem) << d.key;
    // A built-in with a key carries a name_key in place of a name: "spam" gives
    // "views.system.spam" and a null name.
    EXPECT_EQ(d.name, std::nullopt);
    EXPECT_EQ(d.name_key, "views.system." + d.key);
    EXPECT_TRUE(d.active);
  }
  // ordered_json keeps fields in the order they were added, where plain json would sort them, so
  // the text below pins the field order too.
  nlohmann::ordered_json j;
  to_json(j, defs.front());
  EXPECT_EQ(
      j.dump(),
      R"({"viewId":1,"key":"primary","kind":"system","name":null,"nameKey":"views.system.primary","icon":null,"visible":true,"order":1,"prompt":null,"rule":null,"accountIds":null,"active":true})");
}

TEST_F(ViewsTest, RowsBecomeViewObjects) {
  ViewRow prompt = user_view(20, "prompt", std::nullopt);
  // An order outside the unsigned 32-bit range becomes 0. This is neither wrapping, which would
  // turn -1 into 4294967295, nor clamping, which would turn 4294967296 into 4294967295. The value
  // 4294967295 itself is kept, as the keyless row below shows.
  prompt.ord = -1;
  EXPECT_EQ(prompt.to_dto().kind, ViewDefKind::kPrompt);
  EXPECT_FALSE(prompt.to_dto().active);
  EXPECT_EQ(prompt.to_dto().order, 0u);
  // For a prompt view, active follows activated_at: unset gave false above, and a set time gives
  // true.
  prompt.activated_at = 5;
  prompt.ord = 4294967296;
  EXPECT_TRUE(prompt.to_dto().active);
  EXPECT_EQ(prompt.to_dto().order, 0u);
  ViewRow imported = user_view(21, "rule", "not json");
  // Without a stored key the view key is built from the id, here "v:21". The scope text "not json"
  // does not make the conversion fail; it reads as no scope, so account_ids stays null.
  imported.key = std::nullopt;
  EXPECT_EQ(imported.view_key(), "v:21");
  EXPECT_EQ(imported.to_dto().name, "View 21");
  EXPECT_EQ(imported.to_dto().account_ids, std::nullopt);
  EXPECT_EQ(imported.to_dto().kind, ViewDefKind::kRule);
  // The journal carries the raw scope text, so even one that does not parse survives the round
  // trip, as does the missing key.
  EXPECT_EQ(ViewRow::from_json_text(imported.to_json_text()), imported);
  // A built-in row without a key is named by its id and keeps its stored name.
  ViewRow keyless = user_view(22, "system", std::nullopt, 4294967295);
  keyless.key = std::nullopt;
  const ViewDef keyless_def = keyless.to_dto();
  EXPECT_EQ(keyless_def.key, "v:22");
  EXPECT_EQ(keyless_def.kind, ViewDefKind::kSystem);
  EXPECT_EQ(keyless_def.name, "View 22");
  EXPECT_EQ(keyless_def.name_key, std::nullopt);
  EXPECT_EQ(keyless_def.order, 4294967295u);
}

// The journal's text of a row: every column under its own name, in column order, compact,
// an absent value written as null rather than left out.
TEST_F(ViewsTest, JournalTextNamesEveryColumnInOrder) {
  ViewRow bare = user_view(8, "system", std::nullopt, 10);
  bare.key = std::nullopt;
  bare.visible = false;
  // The lowest 64-bit value is written as a subtraction because 9223372036854775808 does not fit a
  // signed 64-bit literal before the minus is applied. With the highest value as the id, both ends
  // of the range must come out digit for digit.
  ViewRow full = user_view(9223372036854775807, "prompt", "[1,2]", -9223372036854775807 - 1);
  full.name = "\u00d6l \u00df\u3000";
  full.prompt = "Is it \"urgent\"?";
  full.rule = "from:a";
  // Columns that hold JSON are journaled as strings, not nested values: the result is "{}" and
  // "[1,2]" in quotes.
  full.rule_ast_json = "{}";
  full.activated_at = -1;
  full.created_at = 4294967296;
  full.icon = "stacks";
  const struct {
    ViewRow row;
    std::string text;
  } cases[] = {
      {bare, R"({"id":8,"kind":"system","key":null,"name":"View 8","ord":10,"visible":false,)"
             R"("prompt":null,"rule":null,"rule_ast_json":null,"account_scope_json":null,)"
             R"("activated_at":null,"created_at":0,"icon":null})"},
      {full, R"({"id":9223372036854775807,"kind":"prompt","key":"v:9223372036854775807",)"
             "\"name\":\"\u00d6l \u00df\u3000\","
             R"("ord":-9223372036854775808,"visible":true,"prompt":"Is it \"urgent\"?",)"
             R"("rule":"from:a","rule_ast_json":"{}","account_scope_json":"[1,2]",)"
             R"("activated_at":-1,"created_at":4294967296,"icon":"stacks"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.row.to_json_text(), c.text);
    // The same text is read back as well, so writer and reader cannot drift apart on column names
    // or order.
    EXPECT_EQ(ViewRow::from_json_text(c.text), c.row);
  }
}

// A journaled row reads back as written, or not at all: a value of the wrong kind, an id
// beyond 64 bits or a key given twice is no row, and the positional form reads like the
// object.
TEST_F(ViewsTest, JournalRowsReadWholeOrNotAtAll) {
  // This opening holds every required column but created_at. Each case using it adds that column,
  // or a misspelling of it, plus at most a variation or two, so the outcome can be put down to
  // what follows.
  const std::string head = R"({"id":7,"kind":"rule","name":"N","ord":2,"visible":true,)";
  // Nullable columns may be left out, but visible and created_at may not. Types are not converted:
  // 1 is no boolean, and 5.5 or "5" is no integer. The positional form needs exactly 13 values, so
  // 12 and 14 both fail. White space may follow the value, but U+2028 does not count as such.
  const struct {
    std::string text;
    bool reads;
  } cases[] = {
      {head + R"("created_at":5})", true},
      {head + R"("created_at":5,"extra":{"a":[1]},"prompt":null})", true},
      {R"([7,"rule",null,"N",2,true,null,null,null,null,null,5,null])", true},
      {R"([7,"rule",null,"N",2,true,null,null,null,null,null,5])", false},
      {head + R"("created_at":5,"prompt":5})", false},
      {head + R"("created_at":5,"activated_at":"x"})", false},
      {head + R"("created_at":5,"icon":true})", false},
      {R"({"id":9223372036854775808,"kind":"rule","name":"N","ord":2,"visible":true,)"
       R"("created_at":5})",
       false},
      {head + R"("created_at":5,"name":"M"})", false},
      {head + R"("createdAt":5})", false},
      {R"({"id":7,"kind":"rule","name":"N","ord":2,"created_at":5})", false},
      {head + R"("created_at":5.5})", false},
      {head + R"("created_at":"5"})", false},
      {head + "\"created_at\":5}\n\t ", true},
      {R"([7,"rule",null,"N",2,true,null,null,null,null,null,5,null,null])", false},
      {R"({"id":-9223372036854775808,"kind":"any kind","name":"","ord":-1,"visible":false,)"
       R"("created_at":-5,"key":null,"icon":null})",
       true},
      {R"({"id":7,"kind":"rule","name":"N","ord":9223372036854775808,"visible":true,)"
       R"("created_at":5})",
       false},
      {R"({"id":7,"kind":"rule","name":"N","ord":2,"visible":1,"created_at":5})", false},
      {R"([7,"rule",null,null,2,true,null,null,null,null,null,5,null])", false},
      {head + "\"created_at\":5}\u2028", false},
      // A key outside the table is skipped each time it stands, and its value is passed over
      // whatever its depth.
      {head + R"("created_at":5,"listed":1,"listed":{"a":1,"a":2}})", true},
      {head + R"("created_at":5,"extra":)" + std::string(300, '[') + std::string(300, ']') + "}",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ViewRow::from_json_text(c.text).has_value(), c.reads);
  }
  // Positions follow the column order, with null for an absent value. The neighbours activated_at
  // and created_at get different numbers, 3 and 5, so a shift by one place would show.
  auto row = ViewRow::from_json_text(R"([7,"rule",null,"N",2,true,null,"r",null,null,3,5,"i"])");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->rule, "r");
  EXPECT_EQ(row->activated_at, 3);
  EXPECT_EQ(row->icon, "i");
}

// The scope column reads as a JSON array of account ids, or as no scope at all.
TEST_F(ViewsTest, ScopeTextReadsAsIdsOrAsEveryAccount) {
  using Ids = std::optional<std::vector<AccountId>>;
  // An empty array and no scope are different results: "[]" is a scope that names no account,
  // while null means the view is not scoped. Ids keep their written order, so "[3,1]" is not
  // sorted. One element that is not an integer, or anything but JSON white space after the array,
  // discards the whole scope.
  const struct {
    std::optional<std::string> text;
    Ids want;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"[3,1]", std::vector<AccountId>{AccountId(3), AccountId(1)}},
      {" [2]\n", std::vector<AccountId>{AccountId(2)}},
      {"[]", std::vector<AccountId>{}},
      {"", std::nullopt},
      {"null", std::nullopt},
      {"7", std::nullopt},
      {"[\"1\"]", std::nullopt},
      {"[1.5]", std::nullopt},
      {"[1,", std::nullopt},
      {"[1]\u00a0", std::nullopt},
      {"[1] [2]", std::nullopt},
  };
  for (const auto& c : cases) {
    // The capital NULL marks the case with no text at all, apart from the one whose text is
    // "null".
    SCOPED_TRACE(c.text.value_or("NULL"));
    EXPECT_EQ(user_view(60, "rule", c.text).account_ids(), c.want);
  }
}

TEST_F(ViewsTest, ScopedViewsAreNarrowedToTheCallersAccounts) {
  // Three sorts of scope: one naming accounts, one naming none, and one that cannot be parsed.
  put(user_view(30, "rule", "[1,2]", 30));
  put(user_view(31, "rule", "[]", 31));
  put(user_view(32, "rule", "{bad", 32));
  // The result points into the list passed in, so that list must outlive it. The lists whose views
  // are read are therefore held in variables; a temporary is passed only where the pointer is
  // merely compared with null.
  auto find = [](const std::vector<ViewDef>& defs, std::int64_t id) -> const ViewDef* {
    for (const auto& d : defs) {
      if (d.view_id.value() == id) return &d;
    }
    return nullptr;
  };
  auto limited = list_for(store::AccountFilter::only({2, 3}));
  ASSERT_NE(find(limited, 30), nullptr);
  // The scope is cut to what it shares with the caller: [1,2] against {2,3} leaves [2].
  EXPECT_EQ(find(limited, 30)->account_ids, std::vector<AccountId>{AccountId(2)});
  // A scope with no account in common with the caller removes the view from the list, and an empty
  // scope can have none.
  EXPECT_EQ(find(limited, 31), nullptr);
  ASSERT_NE(find(limited, 32), nullptr);
  // The unreadable scope counts as no scope, so the view is listed for a limited caller with null
  // account ids, not with the caller's own accounts filled in.
  EXPECT_EQ(find(limited, 32)->account_ids, std::nullopt);
  // Account 3 shares nothing with [1,2], so the view is left out rather than listed with an empty
  // array.
  EXPECT_EQ(find(list_for(store::AccountFilter::only({3})), 30), nullptr);
  // A filter for all accounts narrows nothing: [1,2] stays whole, and the view with the empty
  // scope appears too.
  auto everyone = list_for(store::AccountFilter::all());
  EXPECT_EQ(find(everyone, 30)->account_ids, (std::vector<AccountId>{AccountId(1), AccountId(2)}));
  EXPECT_EQ(find(everyone, 31)->account_ids, std::vector<AccountId>{});
}

TEST_F(ViewsTest, OutsideClientsSeeAllFirstAndNeitherSpamNorBlocked) {
  auto defs = list_for(store::AccountFilter::all(), /*clients=*/true);
  ASSERT_FALSE(defs.empty());
  // The "all" entry has id 0 and order 0, ahead of "primary" with id 1 and order 1.
  EXPECT_EQ(defs.front().key, "all");
  EXPECT_EQ(defs.front().view_id.value(), 0);
  EXPECT_EQ(defs.front().name_key, "views.all");
  EXPECT_EQ(defs.front().icon, "stacks");
  // The rest of the pseudo-view: a visible, active system view with nothing else set.
  nlohmann::ordered_json all;
  to_json(all, defs.front());
  EXPECT_EQ(all.dump(),
            R"({"viewId":0,"key":"all","kind":"system","name":null,"nameKey":"views.all",)"
            R"("icon":"stacks","visible":true,"order":0,"prompt":null,"rule":null,)"
            R"("accountIds":null,"active":true})");
  auto k = keys(defs);
  EXPECT_EQ(std::count(k.begin(), k.end(), "spam"), 0);
  EXPECT_EQ(std::count(k.begin(), k.end(), "blocked"), 0);
  // Eleven built-ins, less "spam" and "blocked", plus "all" make ten.
  EXPECT_EQ(k.size(), 10u);
}

TEST_F(ViewsTest, TiesInOrderGoByIdAndCustomViewsCompile) {
  // The higher id is stored first, so insertion order alone would give 41 before 40 and fail the
  // check below.
  put(user_view(41, "rule", std::nullopt, 5));
  put(user_view(40, "prompt", std::nullopt, 5));
  auto rows = query([&](const store::Connection& c) { return views::list(c); });
  ASSERT_THAT(rows, IsOk());
  std::vector<std::int64_t> ids;
  for (const auto& r : *rows) ids.push_back(r.id);
  // The check asks for neighbours: 41 must come directly after 40.
  EXPECT_EQ(std::find(ids.begin(), ids.end(), 40) + 1, std::find(ids.begin(), ids.end(), 41));
  auto custom = query([&](const store::Connection& c) {
    return views::custom_views(c, {core::time::TimeZone::utc(), kNow});
  });
  ASSERT_THAT(custom, IsOk());
  // Both added views count although neither has a prompt text, a rule text or an activation time.
  // The built-ins are not among them.
  EXPECT_EQ(custom->size(), 2u);
  // An id with no row is a successful read holding nothing, not an error.
  EXPECT_THAT(
      query([](const store::Connection& c) { return views::get(c, contract::ids::ViewId(99)); }),
      IsOkAndHolds(std::nullopt));
}

// One view is read by a statement of its own: the connection's statement cache is left to
// the lists.
TEST_F(ViewsTest, OneViewIsReadWithoutTheStatementCache) {
  auto read = query([](const store::Connection& c) -> ApiResult<std::pair<std::size_t, bool>> {
    const std::size_t before = c.cached_statements();
    ORVEL_TRY(auto row, views::get(c, contract::ids::ViewId(1)));
    // The row's presence is returned along with the growth of the cache, since a read that found
    // nothing would prove little. View 1 is the seeded "primary".
    return std::pair{c.cached_statements() - before, row.has_value()};
  });
  ASSERT_THAT(read, IsOk());
  EXPECT_EQ(read->first, 0u);
  EXPECT_TRUE(read->second);
}

// A catalogue that cannot be read answers the database error and no partial list, whichever
// read meets it.
TEST_F(ViewsTest, AnUnreadableCatalogueGivesTheDatabaseError) {
  using Read = std::function<ApiResult<std::size_t>(const store::Connection&)>;
  // How many items a read gave, or its error.
  auto size_of = [](const auto& got) -> ApiResult<std::size_t> {
    if (!got) return std::unexpected(got.error());
    // Lists give their length. The optional row from get has no size(), so it takes the other
    // branch and counts as 1 or 0. This lets one function type hold all five reads.
    if constexpr (requires { got->size(); }) {
      return got->size();
    } else {
      return std::size_t{got->has_value() ? 1U : 0U};
    }
  };
  const std::vector<std::pair<const char*, Read>> reads = {
      {"list", [&](const store::Connection& c) { return size_of(views::list(c)); }},
      {"get",
       [&](const store::Connection& c) {
         return size_of(views::get(c, contract::ids::ViewId(1)));
       }},
      {"list_for",
       [&](const store::Connection& c) {
         return size_of(views::list_for(c, store::AccountFilter::all()));
       }},
      {"list_for_clients",
       [&](const store::Connection& c) {
         return size_of(views::list_for_clients(c, store::AccountFilter::only({1})));
       }},
      {"custom_views",
       [&](const store::Connection& c) {
         return size_of(views::custom_views(c, {core::time::TimeZone::utc(), kNow}));
       }},
  };
  for (const auto& [name, read] : reads) {
    // The result lives outside the lambda because the write itself hands back only its own error.
    std::optional<ApiResult<std::size_t>> got;
    // The table is renamed inside a write that is rolled back afterwards.
    (void)db().write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      // The read must use the transaction's own connection, which sees the rename before any
      // commit.
      EXPECT_TRUE(tx.conn().exec("ALTER TABLE view_def RENAME TO view_def_gone").has_value());
      got = read(tx.conn());
      // Returning an error is what makes the write roll back. Which error it is does not matter,
      // as the result of the write is discarded.
      return std::unexpected(store::StoreError::closed());
    });
    // An empty result would mean the lambda never ran, which must not pass for a failed read.
    ASSERT_TRUE(got.has_value()) << name;
    ASSERT_FALSE(got->has_value()) << name;
    EXPECT_EQ(got->error(), ApiError(ErrorCode::kInternal, "database error")) << name;
  }
  // The full count shows that the table is back under its name after the last rollback.
  EXPECT_EQ(list_for(store::AccountFilter::all()).size(), 11U);
}

TEST(SuggestedView, NamesACategoryOnly) {
  EXPECT_EQ(views::suggested_view(R"({"type":"recategorize","view":"notifications"})"),
            contract::enums::Category::kNotifications);
  // The payload may also sit inside "kind" when that is an object; the view is then read from the
  // inner object.
  EXPECT_EQ(views::suggested_view(R"({"kind":{"type":"x","view":"other"}})"),
            contract::enums::Category::kOther);
  EXPECT_EQ(views::suggested_view(R"({"kind":"recategorize","view":"spam"})"),
            contract::enums::Category::kSpam);
  // The inner object has neither a "type" nor a text "kind", so its view is not looked at.
  EXPECT_EQ(views::suggested_view(R"({"kind":{"view":"primary"}})"), std::nullopt);
  // "urgent" is a built-in view but not a category, so it gives nothing, as does "aside" below.
  EXPECT_EQ(views::suggested_view(R"({"type":"recategorize","view":"urgent"})"), std::nullopt);
  EXPECT_EQ(views::suggested_view(R"({"type":"recategorize","view":3})"), std::nullopt);
  EXPECT_EQ(views::suggested_view(R"({"type":"recategorize"})"), std::nullopt);
  EXPECT_EQ(views::suggested_view("not json"), std::nullopt);
  // The view's text is a category's own name, byte for byte; the payload is found only where
  // a "type" or a text "kind" names it, and the text reads as one JSON value.
  const struct {
    // For "type" its presence is enough, so the number 1 is accepted, while "kind" has to be text
    // or an object holding a payload. An enclosing array, a leading byte order mark or text after
    // the object gives nothing, but white space around the object is allowed.
    const char* params;
    std::optional<contract::enums::Category> want;
  } cases[] = {
      {R"({"type":1,"view":"paper_trail"})", contract::enums::Category::kPaperTrail},
      {R"({"kind":{"kind":"x","view":"deliveries"}})", contract::enums::Category::kDeliveries},
      {R"({"type":"x","view":"Spam"})", std::nullopt},
      {R"({"type":"x","view":"paperTrail"})", std::nullopt},
      {R"({"type":"x","view":" spam"})", std::nullopt},
      {R"({"type":"x","view":"aside"})", std::nullopt},
      {R"({"kind":3,"view":"spam"})", std::nullopt},
      {R"({"kind":{"kind":3,"view":"spam"}})", std::nullopt},
      {R"([{"type":"x","view":"spam"}])", std::nullopt},
      {"\xEF\xBB\xBF{\"type\":\"x\",\"view\":\"spam\"}", std::nullopt},
      {R"({"type":"x","view":"spam"} x)", std::nullopt},
      {" {\"type\":\"x\",\"view\":\"spam\"}\n", contract::enums::Category::kSpam},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(views::suggested_view(c.params), c.want) << c.params;
  }
}

}  // namespace
}  // namespace orvel::query::testing
