// The small shared pieces on a real database: conversation state columns, label intents,
// pins that follow stars, stored codes, settings and the device id, and the plans.
#include <limits>

#include "fixture.h"
#include "orvel/actions/db.h"
#include "orvel/actions/intents.h"
#include "orvel/actions/plan.h"

namespace orvel::actions::testing {
namespace {

using Json = nlohmann::json;
using states::Col;

// Each test starts from one writable account 1 holding one message in one conversation. That
// message carries INBOX and no STARRED label, and the intent tests count on exactly that provider
// state.
class HelpersTest : public ActionsTest {
 protected:
  HelpersTest() {
    // The account comes first because mail() looks its labels up by account, and put_account is
    // what creates them.
    add_account(1);
    // The defaults of Letter give account 1, thread "t" and the INBOX label; mail() answers the
    // message id first, then the conversation id.
    std::tie(message_, conversation_) = mail({});
  }
  // Runs f as one write job of its own and hands its result back. Changes are committed between
  // two calls, so a later call or a plain count() sees them; an error returned by f rolls its job
  // back.
  template <class F>
  auto in_tx(F&& f) {
    return write_job(db(), [&](store::WriteTx& tx) { return f(tx); });
  }
  std::int64_t label(std::string_view remote) {
    return count("SELECT id FROM label WHERE account_id = 1 AND remote_id = '" +
                 std::string(remote) + "'");
  }
  std::int64_t message_ = 0;
  std::int64_t conversation_ = 0;
};

// states::set answers an optional effect inside the job's result: a failed job, a write without
// change and a real change are three different outcomes, which is why the checks look at both
// levels.
TEST_F(HelpersTest, StateSetWritesOnlyChangesAndStoresMisfitsAsNull) {
  auto set = [&](Col col, Json value) {
    return in_tx([&](store::WriteTx& tx) {
      return states::set(tx.conn(), conversation_, col, value, "dev", kNow);
    });
  };
  EXPECT_EQ(state(conversation_, Col::kTrackStatus), Json(nullptr));
  auto first = set(Col::kPinnedAt, 5);
  ASSERT_TRUE(first.has_value() && first->has_value());
  // An effect holds both values as JSON text, so an unset column reads "null" before and the
  // number 5 reads "5" after.
  EXPECT_EQ(**first, (kernel::FieldEffect{"conversation_state", std::to_string(conversation_),
                                          "pinned_at", "null", "5"}));
  // A marker unlike kNow: if the second set wrote the row and stamped it with the time it is
  // given, the 1 would be gone.
  exec("UPDATE conversation_state SET updated_at = 1");
  auto again = set(Col::kPinnedAt, 5);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
  EXPECT_EQ(count("SELECT updated_at FROM conversation_state"), 1) << "nothing written";
  // The column takes integers of the signed 64-bit range. 3.0 is a misfit although it is whole,
  // because JSON holds it as a floating-point number, and 18446744073709551615 is 2^64 - 1, past
  // the signed end.
  for (Json misfit : {Json(2.5), Json(3.0), Json(true), Json(18446744073709551615ULL),
                      Json::array(), Json::object()}) {
    // Puts a number back before each misfit, so the null read below comes from this round's write
    // and not from the round before.
    ASSERT_TRUE(set(Col::kAsideAt, 7).has_value());
    auto effect = set(Col::kAsideAt, misfit);
    ASSERT_TRUE(effect.has_value() && effect->has_value()) << misfit.dump();
    // The effect records the value that was asked for, while the column itself holds NULL; the two
    // differ on purpose for a misfit.
    EXPECT_EQ((*effect)->after, misfit.dump()) << misfit.dump();
    EXPECT_EQ(state(conversation_, Col::kAsideAt), Json(nullptr)) << misfit.dump();
  }
  // The ends of the signed range fit, however the number was read.
  for (Json fit : {Json(std::numeric_limits<std::int64_t>::min()),
                   Json(static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())),
                   Json::parse("9223372036854775807")}) {
    // Clearing first makes each value a real change. The JSON library keeps signed and unsigned
    // integers as separate kinds, and a parsed non-negative number is unsigned, so both kinds must
    // reach the column.
    ASSERT_TRUE(set(Col::kAsideAt, nullptr).has_value());
    ASSERT_TRUE(set(Col::kAsideAt, fit).has_value()) << fit.dump();
    EXPECT_EQ(state(conversation_, Col::kAsideAt), fit) << fit.dump();
  }
  // An integer past the signed range is another value than the signed one of the same bits:
  // it is written (as NULL) and yields its effect.
  struct Pair {
    std::int64_t stored;
    Json value;
  };
  // Both pairs share their 64 bits: -1 and 2^64 - 1 are all ones, and the least signed value and
  // 2^63 have just the top bit set. A comparison made after a cast to signed would see no change
  // and yield no effect.
  for (const Pair& p :
       {Pair{-1, Json(18446744073709551615ULL)},
        Pair{std::numeric_limits<std::int64_t>::min(), Json::parse("9223372036854775808")}}) {
    ASSERT_TRUE(set(Col::kAsideAt, p.stored).has_value());
    auto effect = set(Col::kAsideAt, p.value);
    ASSERT_TRUE(effect.has_value()) << p.value.dump();
    ASSERT_TRUE(effect->has_value()) << p.value.dump();
    EXPECT_EQ((*effect)->before, std::to_string(p.stored));
    EXPECT_EQ((*effect)->after, p.value.dump());
    EXPECT_EQ(state(conversation_, Col::kAsideAt), Json(nullptr)) << p.value.dump();
  }
  // Column names are matched exactly; another letter case or a trailing space names no column.
  EXPECT_EQ(states::parse("pinned_at"), Col::kPinnedAt);
  EXPECT_EQ(states::parse("Pinned_at"), std::nullopt);
  EXPECT_EQ(states::parse("pinned_at "), std::nullopt);
}

// set_pinned answers whether it changed anything. It takes no action id, so the versions it leaves
// behind name no action.
TEST_F(HelpersTest, PinsFollowTheProviderWithoutAWriter) {
  auto pin = [&](bool on) {
    return in_tx([&](store::WriteTx& tx) { return pins::set_pinned(tx, conversation_, on, kNow); });
  };
  // The fallback given to value_or is the opposite of the expected answer here and in the next two
  // checks, so a failed job cannot pass for a right one.
  EXPECT_EQ(pin(true).value_or(false), true);
  EXPECT_EQ(pin(true).value_or(true), false);
  EXPECT_EQ(pin(false).value_or(false), true);
  EXPECT_EQ(state(conversation_, Col::kPinnedAt), Json(nullptr));
  // Three calls but two changes: on gives version 1, the repeated on gives none, off gives version
  // 2.
  EXPECT_EQ(count("SELECT version FROM field_version WHERE field = 'pinned_at'"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM field_version WHERE last_action_id IS NOT NULL"), 0);
}

TEST_F(HelpersTest, ConversationAccountReadsWriteAccessWithAMissingAccountWritable) {
  add_account(2, false);
  const std::int64_t read_only = mail({.account = 2, .thread = "r"}).second;
  const std::int64_t orphan = mail({.account = 2, .thread = "o"}).second;
  struct Row {
    std::int64_t conversation;
    // Empty when the conversation itself does not exist, which differs from a conversation whose
    // account is missing.
    std::optional<std::pair<std::int64_t, bool>> want;  // account, can write
  };
  // Account 9 is never created. The orphan is moved there from the read-only account 2, so its
  // expected true cannot be left over from its former account. The id orphan + 100 belongs to no
  // conversation.
  const std::vector<Row> rows = {{conversation_, std::pair<std::int64_t, bool>{1, true}},
                                 {read_only, std::pair<std::int64_t, bool>{2, false}},
                                 {orphan, std::pair<std::int64_t, bool>{9, true}},
                                 {orphan + 100, std::nullopt}};
  // Lives outside the job, because the job is rolled back and its error result carries no rows.
  std::vector<std::optional<pins::ConversationAccount>> got;
  // A conversation whose account row is gone, inside a job that is rolled back (the foreign
  // key is only checked at the commit that never comes).
  auto r = in_tx([&](store::WriteTx& tx) -> Result<void> {
    // The deferral lasts until this transaction ends, so it must be set in the same job as the
    // update. Without it the update to a missing account would fail at once.
    ORVEL_TRY_VOID_MAP(tx.conn().exec("PRAGMA defer_foreign_keys = ON; UPDATE conversation SET "
                                      "account_id = 9 WHERE id = " +
                                      std::to_string(orphan)),
                       db::sql);
    for (const Row& row : rows) {
      // Read inside the job, since no other connection sees the moved account before a commit.
      ORVEL_TRY(auto one, pins::conversation_account(tx.conn(), row.conversation));
      got.push_back(one);
    }
    return std::unexpected(ApiError(ErrorCode::kInternal, "roll back"));
  });
  ASSERT_FALSE(r.has_value());
  // Tells the intended rollback from an earlier step that failed: any other message means the rows
  // were not all read.
  ASSERT_EQ(r.error().message, "roll back");
  ASSERT_EQ(got.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Stops the test on a mismatch, because the lines below dereference got[i] whenever a value is
    // wanted.
    ASSERT_EQ(got[i].has_value(), rows[i].want.has_value()) << rows[i].conversation;
    if (rows[i].want) {
      EXPECT_EQ(got[i]->account, rows[i].want->first) << rows[i].conversation;
      EXPECT_EQ(got[i]->can_write, rows[i].want->second) << rows[i].conversation;
    }
  }
}

// set_desired compares the wish with the label's effective presence, which is the provider's label
// as overlaid by an earlier wish, and answers an effect when the two differ.
TEST_F(HelpersTest, SetDesiredRecordsOnlyRealChanges) {
  const std::int64_t inbox = label("INBOX");
  const std::int64_t starred = label("STARRED");
  auto wish = [&](std::int64_t l, bool desired) {
    return in_tx([&](store::WriteTx& tx) {
      return intents::set_desired(tx.conn(), message_, l, desired, "A", kNow);
    });
  };
  auto same = wish(inbox, true);
  ASSERT_TRUE(same.has_value());
  EXPECT_FALSE(same->has_value()) << "the provider already has INBOX";
  auto star = wish(starred, true);
  ASSERT_TRUE(star.has_value() && star->has_value());
  EXPECT_EQ((*star)->before, "false");
  EXPECT_EQ((*star)->after, "true");
  // The effect names its entity by the message and label pair, in the form that intents::parse_key
  // reads back.
  EXPECT_EQ((*star)->entity_key, intents::key(message_, starred));
  auto unstar = wish(starred, false);
  ASSERT_TRUE(unstar.has_value() && unstar->has_value());
  EXPECT_EQ((*unstar)->before, "true");
  // The provider never had STARRED, so wishing it away again leaves nothing to deliver and the row
  // is deleted rather than kept with desired = 0.
  EXPECT_EQ(count("SELECT count(*) FROM label_intent"), 0) << "the pending wish went away";

  // A write in flight keeps its version; the new wish gets the next one.
  ASSERT_TRUE(wish(starred, true).has_value());
  // Puts the row in the state of a write being sent. The row was made anew after the deletion
  // above, so its version is 1 and that is the version in flight.
  exec("UPDATE label_intent SET state = 'in_flight', inflight_version = 1");
  ASSERT_TRUE(wish(starred, false).has_value());
  // Packs two columns into one number: version 2 and in-flight version 1 give 2 * 10 + 1 = 21.
  EXPECT_EQ(count("SELECT version * 10 + inflight_version FROM label_intent"), 21);
  EXPECT_EQ(count("SELECT state = 'pending' FROM label_intent"), 1);

  // A failed wish no longer counts; the provider's state does.
  exec("UPDATE label_intent SET state = 'failed', desired = 1");
  // The failed row says desired = 1, but the provider has no star, so the effective value is
  // already false. The call yields no effect and leaves the failed row in place.
  auto to_provider = wish(starred, false);
  ASSERT_TRUE(to_provider.has_value());
  EXPECT_FALSE(to_provider->has_value());
  EXPECT_EQ(count("SELECT count(*) FROM label_intent WHERE state = 'failed'"), 1);
  // Wishing for the star does differ from the provider's state, so this time the label gets a
  // pending wish with its attempts at zero.
  ASSERT_TRUE(wish(starred, true).has_value());
  EXPECT_EQ(count("SELECT attempts FROM label_intent WHERE state = 'pending'"), 0);
}

// Going back to what the provider has drops only a pending wish with nothing in flight and
// no uncertain write behind it; any other wish is restated with the next version, keeping
// what its write in flight carries.
TEST_F(HelpersTest, AWishBackToTheProvidersStateIsDroppedOnlyWhenNothingWentOut) {
  const std::int64_t starred = label("STARRED");
  struct Case {
    const char* state;
    int unresolved;
    // Pasted into the INSERT and into the comparison below as SQL text, so "NULL" stands for a
    // real null and not for a string.
    const char* inflight;  // SQL value
    bool dropped;
  };
  const Case cases[] = {
      {"pending", 0, "NULL", true}, {"pending", 1, "NULL", false},   {"pending", 0, "1", false},
      {"in_flight", 0, "1", false}, {"delivered", 0, "NULL", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.state) + " unresolved " + std::to_string(c.unresolved) +
                 " inflight " + c.inflight);
    // All cases run within one test on one database, so the wish of the case before must go before
    // the next is inserted.
    exec("DELETE FROM label_intent");
    // Every column that a restated wish resets gets a telling value first: action 'A', 3 attempts,
    // next_at 0, delivered_at 9 and error 'E'. The history id 'h7' and the in-flight columns are
    // there to show what must survive.
    exec(
        "INSERT INTO label_intent(message_id, label_id, desired, action_id, version, "
        "inflight_version, inflight_unresolved, baseline_history_id, state, attempts, next_at, "
        "delivered_at, last_error) VALUES(" +
        std::to_string(message_) + ", " + std::to_string(starred) + ", 1, 'A', 1, " + c.inflight +
        ", " + std::to_string(c.unresolved) + ", 'h7', '" + c.state + "', 3, 0, 9, 'E')");
    auto effect = in_tx([&](store::WriteTx& tx) {
      return intents::set_desired(tx.conn(), message_, starred, false, "B", kNow);
    });
    // Each case yields an effect from true to false, dropped or not, because the old wish counted
    // as the label's presence in all three states used here.
    ASSERT_TRUE(effect.has_value() && effect->has_value());
    EXPECT_EQ((*effect)->before, "true");
    EXPECT_EQ((*effect)->after, "false");
    if (c.dropped) {
      EXPECT_EQ(count("SELECT count(*) FROM label_intent"), 0);
      continue;
    }
    // One WHERE clause checks the whole row, so the count is 1 just when every column fits. The
    // in-flight version is compared with IS because NULL = NULL is not true in SQL.
    EXPECT_EQ(count("SELECT count(*) FROM label_intent WHERE desired = 0 AND action_id = 'B' AND "
                    "version = 2 AND state = 'pending' AND next_at = " +
                    std::to_string(kNow) +
                    " AND attempts = 0 AND last_error IS NULL AND delivered_at IS NULL AND "
                    "baseline_history_id = 'h7' AND inflight_unresolved = " +
                    std::to_string(c.unresolved) + " AND inflight_version IS " + c.inflight),
              1);
  }
}

// One label's presence and the whole label set agree: the provider's label unless a wish
// that is not failed says otherwise, and a tombstoned message has no labels at all.
TEST_F(HelpersTest, TheLabelSetFollowsTheSameRuleAsOneLabel) {
  const std::int64_t starred = label("STARRED");
  struct Case {
    bool provider;
    const char* state;  // nullptr: no wish
    // Has no meaning when state is null, as no wish row is inserted then.
    int desired;
    bool want;
  };
  // The two failed rows are the ones where the wish disagrees with the provider and the provider
  // wins; the last row has both agreeing.
  const Case cases[] = {
      {false, nullptr, 0, false},    {true, nullptr, 0, true},      {false, "pending", 1, true},
      {true, "pending", 0, false},   {false, "in_flight", 1, true}, {true, "in_flight", 0, false},
      {false, "delivered", 1, true}, {true, "delivered", 0, false}, {false, "failed", 1, false},
      {true, "failed", 0, true},     {true, "pending", 1, true},
  };
  const std::string m = std::to_string(message_);
  const std::string l = std::to_string(starred);
  // Asks the view that yields whole label sets, while intents::effective further down answers for
  // one label; each case compares both with the same expected value.
  auto in_set = [&] {
    return count("SELECT count(*) FROM v_message_labels_effective WHERE message_id = " + m +
                 " AND label_id = " + l);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider ? "provider has it, " : "provider lacks it, ") +
                 (c.state ? c.state : "no wish") + " desired " + std::to_string(c.desired));
    // The round before ended by tombstoning the message, which would empty its label set here too.
    exec("UPDATE message SET deleted_at = NULL WHERE id = " + m);
    exec("DELETE FROM label_intent");
    exec("DELETE FROM message_label WHERE label_id = " + l);
    if (c.provider) exec("INSERT INTO message_label VALUES(" + m + ", " + l + ")");
    if (c.state) {
      exec(
          "INSERT INTO label_intent(message_id, label_id, desired, action_id, version, state, "
          "next_at) VALUES(" +
          m + ", " + l + ", " + std::to_string(c.desired) + ", 'A', 1, '" + c.state + "', 0)");
    }
    auto one =
        in_tx([&](store::WriteTx& tx) { return intents::effective(tx.conn(), message_, starred); });
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(*one, c.want);
    EXPECT_EQ(in_set(), c.want ? 1 : 0);
    // Done last, with the provider's label and the wish still in place, so an empty set can come
    // from nothing but the tombstone.
    exec("UPDATE message SET deleted_at = 1 WHERE id = " + m);
    EXPECT_EQ(in_set(), 0) << "a tombstoned message has no labels";
  }
}

TEST_F(HelpersTest, UserLabelsPreferTheExactName) {
  const std::int64_t work = add_label(1, "Work");
  const std::int64_t lower = add_label(1, "work");
  const std::int64_t other = add_label(1, "Travel");
  auto find = [&](contract::actions::LabelRef ref) {
    return in_tx([&](store::WriteTx& tx) { return intents::user_label(tx.conn(), 1, ref); })
        .value_or(std::nullopt);
  };
  using contract::actions::label_ref::Id;
  using contract::actions::label_ref::Name;
  // "Work" and "work" both match when case is ignored. Each is asked for by its exact name, and
  // since one was made before the other, neither age nor id order could give both answers.
  EXPECT_EQ(find(Name{"work"}), lower);
  EXPECT_EQ(find(Name{"Work"}), work);
  // No label is spelled like this, so the search falls back to the one that differs in case.
  EXPECT_EQ(find(Name{"TRAVEL"}), other);
  EXPECT_EQ(find(Name{"INBOX"}), std::nullopt) << "system labels are never user labels";
  EXPECT_EQ(find(Id{contract::ids::LabelId(work)}), work);
  // The role is checked for an id as well: the label exists in this account but is a system label.
  EXPECT_EQ(find(Id{contract::ids::LabelId(label("INBOX"))}), std::nullopt);
  // Another mailbox's label is found neither by its id nor by its name.
  add_account(2);
  // Account 1 has no label of this name in any case, so a hit could come from account 2 alone.
  const std::int64_t elsewhere = add_label(2, "Home");
  EXPECT_EQ(find(Id{contract::ids::LabelId(elsewhere)}), std::nullopt);
  EXPECT_EQ(find(Name{"Home"}), std::nullopt);
  EXPECT_EQ(find(Name{"home"}), std::nullopt);
}

// A label asked for by name in other letter case is found beyond ASCII too: the names differ
// only in case. ß has no single-letter upper-case form, so "STRASSE" is another name.
TEST_F(HelpersTest, UserLabelNamesIgnoreCaseBeyondAscii) {
  // The lower case of "İ" is "i" followed by a combining dot, so that pair matches although the
  // byte lengths differ. "STRAßE" keeps its ß and differs from "Straße" in the other letters' case
  // alone.
  const struct {
    const char* stored;
    const char* asked;
    bool found;
  } cases[] = {
      {"Été", "ÉTÉ", true},         {"Ärger", "ärger", true}, {"Σοφία", "ΣΟΦΊΑ", true},
      {"Дела", "ДЕЛА", true},       {"İzmir", "i̇zmir", true}, {"Straße", "STRAßE", true},
      {"Straße", "STRASSE", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    // Leaves one user label for each case; "Straße" is stored twice in the table and would
    // otherwise still be there from the case before.
    exec("DELETE FROM label WHERE role = 'user'");
    const std::int64_t id = add_label(1, c.stored);
    auto found = in_tx([&](store::WriteTx& tx) {
      return intents::user_label(tx.conn(), 1, contract::actions::label_ref::Name{c.asked});
    });
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, c.found ? std::optional<std::int64_t>(id) : std::nullopt);
  }
}

// The provider's label type counts as "user" whatever its case and the white space, of
// any kind, around it.
TEST_F(HelpersTest, UserLabelRoleIsTrimmedAndLowerCased) {
  struct Case {
    const char* role;
    bool user;
  };
  // Trimming covers the tab, the form feed and Unicode spaces such as the no-break and ideographic
  // ones, at either end. A space inside the word stays, and "users" shows that the whole word must
  // match.
  const Case cases[] = {
      {"user", true},       {" USER ", true},     {"\tUser\f", true}, {"\u00A0user\u3000", true},
      {"user\u2028", true}, {"\u0085user", true}, {"us er", false},   {"system", false},
      {"users", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    // A fresh name each time, because the labels of earlier cases stay in the account and must not
    // be found instead.
    const std::string name = "Role " + std::to_string(++n);
    const std::int64_t id = add_label(1, name);
    // add_label writes the role "user", so the case's role is put in afterwards.
    exec("UPDATE label SET role = '" + std::string(c.role) + "' WHERE id = " + std::to_string(id));
    auto found = in_tx([&](store::WriteTx& tx) {
      return intents::user_label(tx.conn(), 1, contract::actions::label_ref::Name{name});
    });
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, c.user ? std::optional<std::int64_t>(id) : std::nullopt);
  }
}

// A store job sent from inside a write job cannot queue behind itself: it fails at once as
// the plain store error, and the outer job rolls back with it.
TEST_F(HelpersTest, AJobFromInsideAWriteJobFailsAsStoreError) {
  const auto outer = in_tx([&](store::WriteTx& tx) -> Result<void> {
    // Written before the inner job is tried, so that the last check can tell whether the outer
    // transaction was undone.
    ORVEL_TRY_VOID_MAP(tx.conn().exec("UPDATE account SET sender_name = 'x' WHERE id = 1"),
                       db::sql);
    // The inner job does nothing and would succeed by itself; its error can come from the nesting
    // alone, and returning it makes the outer job fail too.
    return write_job(db(), [](store::WriteTx&) -> Result<void> { return {}; });
  });
  ASSERT_FALSE(outer.has_value());
  EXPECT_EQ(outer.error().code, ErrorCode::kInternal);
  EXPECT_EQ(outer.error().message, "store error");
  EXPECT_FALSE(outer.error().retryable);
  EXPECT_FALSE(outer.error().details.has_value());
  EXPECT_EQ(count("SELECT count(*) FROM account WHERE sender_name = 'x'"), 0);
}

TEST(IntentKey, ParsesTwoSignedIntegers) {
  using P = std::optional<std::pair<std::int64_t, std::int64_t>>;
  EXPECT_EQ(intents::parse_key("12:34"), (P{{12, 34}}));
  EXPECT_EQ(intents::parse_key("-5:+7"), (P{{-5, 7}}));
  EXPECT_EQ(
      intents::parse_key("-9223372036854775808:9223372036854775807"),
      (P{{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}}));
  // Besides missing parts and letters, this covers a doubled sign, a third part, a space within
  // the key, a sign without digits, and numbers one past either end of the signed 64-bit range.
  for (const char* bad : {"12:", ":34", "12", "a:1", "+-1:2", "1:2:3", "1 :2",
                          "9223372036854775808:1", "1:-9223372036854775809", "-:1"}) {
    EXPECT_EQ(intents::parse_key(bad), std::nullopt) << bad;
  }
}

TEST(StoredCodes, ReadCamelAndUpperCase) {
  using contract::error::ErrorCode;
  EXPECT_EQ(db::parse_code("sendOutcomeUnknown"), ErrorCode::kSendOutcomeUnknown);
  EXPECT_EQ(db::parse_code("approvalRequired"), ErrorCode::kApprovalRequired);
  EXPECT_EQ(db::parse_code("rate_limited"), ErrorCode::kRateLimited);
  EXPECT_EQ(db::parse_code("NOT_FOUND"), ErrorCode::kNotFound);
  // A leading capital is neither camel case nor all upper case, so it is refused even though a
  // code of that name exists.
  EXPECT_EQ(db::parse_code("Internal"), std::nullopt);
  EXPECT_EQ(db::parse_code("noSuchCode"), std::nullopt);
  EXPECT_EQ(db::json_str(std::nullopt), "null");
  EXPECT_EQ(db::json_str(std::string("a\"b")), "\"a\\\"b\"");
  // Broken JSON reads as null instead of raising an error.
  EXPECT_EQ(db::parse_json(std::string("{")), Json(nullptr));
}

// A stored JSON text reads with JSON's own white space about it and the shared nesting
// limit; a mark, a NUL or other white space about it makes it unreadable, hence null.
TEST(StoredJson, OnlyJsonTextReads) {
  // The cases below wrap both in one more pair of brackets: 101 levels must read and 201 must not,
  // so the nesting limit lies between them.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::string near = std::string(100, '[') + std::string(100, ']');
  struct Case {
    std::string text;
    Json value;
  };
  // The last case adds its NUL through std::string(1, '\0'), because a NUL inside a plain literal
  // would end the text there and hide the "x" behind it.
  const Case cases[] = {
      {" \t\r\n{\"a\":1}\r\n ", Json{{"a", 1}}},
      {"[" + near + "]", Json::parse("[" + near + "]")},
      {"[" + deep + "]", nullptr},
      {"{\"a\":1}\u3000", nullptr},
      {"{\"a\":1}\u00a0", nullptr},
      {"\u00a0{\"a\":1}", nullptr},
      {"\xEF\xBB\xBF{\"a\":1}", nullptr},
      {"{\"a\":1}" + std::string(1, '\0') + "x", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(db::parse_json(c.text), c.value) << c.text;
}

TEST_F(HelpersTest, SettingsAndDeviceIdReadLeniently) {
  auto read = [&](auto f) {
    return db().read(
        [&](const store::Connection& c) -> std::expected<decltype(f(c)), store::StoreError> {
          return f(c);
        });
  };
  // Makes sure that no id is stored, so "local" is the answer for a missing row.
  exec("DELETE FROM meta WHERE key = 'device_id'");
  EXPECT_EQ(read([](const store::Connection& c) { return db::device_id(c); }).value(), "local");
  exec("INSERT INTO meta(key, value) VALUES ('device_id', 'dev-9')");
  EXPECT_EQ(read([](const store::Connection& c) { return db::device_id(c); }).value(), "dev-9");
  exec(
      "INSERT INTO setting(scope, key, value_json, updated_at) VALUES "
      "('global', 'otp.autoArchiveMinutes', '2.9', 0), ('global', 'x.text', '\"30\"', 0), "
      "('global', 'x.flag', 'true', 0), ('global', 'x.past53', '9007199254740993', 0), "
      "('global', 'x.negative', '-2.9', 0), ('global', 'x.huge', '18446744073709551615', 0), "
      "('global', 'x.least', '-9223372036854775808', 0), ('global', 'x.far', '-1e300', 0)");
  // 77 is the fallback and no stored number converts to it, so reading 77 means that the setting
  // was not taken as a number.
  auto i64 = [&](const char* key) {
    return read([&](const store::Connection& c) { return db::setting_i64(c, key, 77); }).value();
  };
  // Fractions are cut toward zero: 2.9 gives 2, and -2.9 below gives -2, not -3.
  EXPECT_EQ(i64("otp.autoArchiveMinutes"), 2);
  EXPECT_EQ(i64("x.text"), 77);
  // Every number is read as a double first, so an integer past 2^53 takes its nearest double.
  EXPECT_EQ(i64("x.past53"), 9007199254740992);
  EXPECT_EQ(i64("x.negative"), -2);
  // Numbers beyond the signed range stop at its ends: 2^64 - 1 gives the greatest value and -1e300
  // the least. Converting such a double to an integer directly is undefined in C++.
  EXPECT_EQ(i64("x.huge"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(i64("x.least"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(i64("x.far"), std::numeric_limits<std::int64_t>::min());
  // The fallback is false, so true has to come from the stored setting.
  EXPECT_TRUE(read([](const store::Connection& c) {
                return db::setting_bool(c, "x.flag", false);
              }).value());
}

TEST(Plans, LabelOperationsInOrder) {
  using plan::LabelOp;
  // An action without a core plan gives an empty list; std::get throws if the plan is of another
  // kind than Labels.
  auto ops = [](contract::actions::ActionKind k) {
    auto p = plan::core_plan(k);
    return p ? std::get<plan::Labels>(*p).ops : std::vector<LabelOp>{};
  };
  // Comparing vectors checks the order too: the TRASH label is added before INBOX and SPAM are
  // removed.
  EXPECT_EQ(ops(kind::Trash{}), (std::vector<LabelOp>{{std::string("TRASH"), true},
                                                      {std::string("INBOX"), false},
                                                      {std::string("SPAM"), false}}));
  EXPECT_EQ(ops(kind::NotSpam{}),
            (std::vector<LabelOp>{{std::string("SPAM"), false}, {std::string("INBOX"), true}}));
  contract::actions::LabelRef a = contract::actions::label_ref::Name{"a"};
  contract::actions::LabelRef b = contract::actions::label_ref::Name{"b"};
  // Labels to add come before labels to remove, as in the two lists of the action.
  EXPECT_EQ(ops(kind::Label{{a}, {b}}), (std::vector<LabelOp>{{a, true}, {b, false}}));
  EXPECT_FALSE(plan::core_plan(kind::Vip{}).has_value());
  EXPECT_EQ(parse_remote_job_kind("rsvp_mail"), RemoteJobKind::kRsvpMail);
  // Job kinds are matched exactly, unlike the stored error codes, which also read in upper case.
  EXPECT_EQ(parse_remote_job_kind("RSVP_MAIL"), std::nullopt);
}

}  // namespace
}  // namespace orvel::actions::testing
