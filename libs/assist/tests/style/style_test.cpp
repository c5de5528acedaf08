// Style profiles: scope keys and who may use them, the owner's edits, a build's write, and
// the guidance gathered for one reply, on a real encrypted database.
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "../assist_fixture.h"
#include "orvel/assist/assist.h"
#include "orvel/assist/ops.h"
#include "orvel/assist/proof.h"
#include "orvel/assist/style.h"
#include "orvel/kernel/registry.h"
#include "orvel/store/write_tx.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/stored_json.h"

namespace orvel::assist {
namespace {

using contract::wire::Patch;
using testing::ApiErrorIs;
using testing::AssistTest;
using testing::IsOk;

// Checks what style profiles store and how they are read back, mostly by calling the style
// functions directly inside the fixture's read and write transactions. Accounts 1 and 2 start with
// AI on and in group 3, and the expected groups, permissions and merged guidance follow from that.
// An owner's edit goes through update(), while build() stores a finished guide text without a
// model, so tests can mix the two on one row and see which fields each leaves alone. The later
// tests take the same functions through registered handlers, with JSON in and out, and through the
// inputs of a proof run.
StyleScope global() { return scope::Global{}; }
StyleScope account(std::int64_t id) { return scope::Account{contract::ids::AccountId(id)}; }
StyleScope recipient(std::int64_t participant, std::int64_t group) {
  return scope::Recipient{contract::ids::ParticipantId(participant),
                          contract::ids::ContextGroupId(group)};
}

class AssistStyle : public AssistTest {
 protected:
  // Both accounts share group 3, which lets a global guide be built and makes recipient profiles
  // of group 3 reachable from either account.
  void SetUp() override {
    add_account(1);
    add_account(2);
    exec("INSERT INTO context_group(id, name) VALUES (3, 'shared')");
    exec("UPDATE account SET ai_enabled = 1, context_group_id = 3");
  }
  Result<StyleProfile> update(StyleUpdateInput input) {
    return writing([&](store::WriteTx& tx) { return style::update(tx, input); });
  }
  // Stores the text as if a build had just written it, with a range from 1 to 2 and 9 samples.
  // Tests look for these numbers to tell build data from an edit's.
  Result<StyleProfile> build(const StyleScope& scope, const std::string& text) {
    return writing(
        [&](store::WriteTx& tx) { return style::store_built(tx, scope, text, 1, 2, 9); });
  }
  // Sets the phrases alone. The text and language patches stay unset, which update() takes as
  // leave unchanged, unlike a clear.
  StyleUpdateInput phrases(const StyleScope& scope, std::vector<std::string> list) {
    StyleUpdateInput in;
    in.scope = scope;
    in.never_phrases = Patch<std::vector<std::string>>::set(std::move(list));
    return in;
  }
  // Gathers the guidance for a reply from account 1. The read is dereferenced unchecked, so this
  // is for reads expected to succeed.
  style::ResolvedStyle resolve(std::int64_t group, std::vector<std::int64_t> participants = {}) {
    return *reading(
        [&](const store::Connection& c) { return style::resolve(c, 1, group, participants); });
  }
};

TEST_F(AssistStyle, ScopeKeysAndAuthorisation) {
  EXPECT_EQ(style::scope_key(global()), "global");
  EXPECT_EQ(style::scope_key(account(7)), "account:7");
  EXPECT_EQ(style::scope_key(recipient(42, 3)), "recipient:42@3");
  struct Case {
    kernel::Caller caller;
    StyleScope scope;
    bool allowed;
  };
  // This caller may act for account 2 only, so it reaches that account's profile but neither
  // account 1's nor the global one.
  const auto limited = kernel::Caller::workflow(1, {contract::ids::AccountId(2)});
  // A recipient scope is judged by its group. Account 2 is in group 3, so the limited caller may
  // use recipient 5 there. No account is in group 99, so even the user interface is refused that
  // one.
  const std::vector<Case> cases = {
      {kernel::Caller::ui("main"), global(), true},
      {limited, global(), false},
      {limited, account(2), true},
      {limited, account(1), false},
      {limited, recipient(5, 3), true},
      {kernel::Caller::ui("main"), recipient(5, 99), false},
      // An empty account list holds no account: nothing but a recipient of no group passes.
      {kernel::Caller::workflow(1, {}), global(), false},
      {kernel::Caller::workflow(1, {}), account(1), false},
      {kernel::Caller::workflow(1, {}), recipient(5, 3), false},
  };
  for (const auto& c : cases) {
    auto r = reading(
        [&](const store::Connection& conn) { return style::authorize(conn, c.caller, c.scope); });
    EXPECT_EQ(r.has_value(), c.allowed) << style::scope_key(c.scope);
    // Each refusal gives the same not-found error, so a caller cannot learn from it whether the
    // profile exists.
    if (!r) {
      EXPECT_THAT(r.error(), ApiErrorIs(ErrorCode::kNotFound, "style profile not found"));
    }
  }
}

TEST_F(AssistStyle, UpdatesApplyTheirPatches) {
  // A scope without a row is a successful read of an empty optional, not an error.
  auto got = reading([](const store::Connection& c) { return style::get(c, account(1)); });
  ASSERT_THAT(got, IsOk());
  EXPECT_FALSE(got->has_value());

  StyleUpdateInput in;
  in.scope = account(1);
  // One character over the limit: the text is cut to 12,000, not refused.
  in.text = Patch<std::string>::set(std::string(12'001, 'x'));
  // Language codes are stored in lower case, so this reads back as en-gb.
  in.preferred_language = Patch<std::string>::set("EN-gb");
  auto made = update(in);
  ASSERT_THAT(made, IsOk());
  EXPECT_EQ(made->text.size(), 12'000u);
  EXPECT_TRUE(made->edited_by_user);
  EXPECT_EQ(made->preferred_language, "en-gb");
  EXPECT_EQ(made->sample_count, 0u);
  EXPECT_FALSE(made->built_at.has_value());
  // The helper returns the number the query selects, so the 1 here is the account's id and not a
  // count of rows.
  EXPECT_EQ(count("SELECT account_id FROM style_profile WHERE scope = 'account:1'"), 1);

  // Phrases only: text, edited flag and language stay.
  auto again = update(phrases(account(1), {" Thanks!", "Thanks!", "", "\xe2\x80\x8fHi\x07",
                                           "\u00a0Thanks!\u3000", "\u2028"}));
  ASSERT_THAT(again, IsOk());
  // Six entries come down to two. Outer white space, including the no-break and ideographic
  // spaces, is trimmed, which makes three entries the same "Thanks!"; the invisible characters
  // around "Hi" are removed; and the entries left empty are dropped.
  EXPECT_EQ(again->never_phrases, (std::vector<std::string>{"Thanks!", "Hi"}));
  EXPECT_EQ(again->text.size(), 12'000u);
  EXPECT_TRUE(again->edited_by_user);
  // The same id shows that the edit changed the existing row and did not replace it.
  EXPECT_EQ(again->style_profile_id, made->style_profile_id);

  std::vector<std::string> fifty_one;
  for (int i = 0; i < 51; ++i) fifty_one.push_back("p" + std::to_string(i));
  EXPECT_THAT(update(phrases(account(1), fifty_one)).error(),
              ApiErrorIs(ErrorCode::kValidationFailed, "at most 50 never-use phrases"));
  // The list still has 51 entries but only 50 different ones. It passes, so duplicates are removed
  // before the limit is checked.
  fifty_one.back() = "p0";
  EXPECT_EQ(update(phrases(account(1), fifty_one))->never_phrases.size(), 50u);

  // One letter is too short and nine are too many, an underscore is no separator, and a region
  // written in digits is refused as well.
  for (const char* bad : {"e", "english_uk", "es-419", "abcdefghi"}) {
    StyleUpdateInput lang;
    lang.scope = account(1);
    lang.preferred_language = Patch<std::string>::set(bad);
    EXPECT_THAT(update(lang).error(), ApiErrorIs(ErrorCode::kValidationFailed,
                                                 "preferredLanguage must be a language code"))
        << bad;
  }
  // Both wrong at once: the phrases are checked first, and nothing is written.
  StyleUpdateInput both;
  both.scope = account(1);
  both.text = Patch<std::string>::set("never stored");
  both.never_phrases = Patch<std::vector<std::string>>::set(fifty_one);
  // Replacing the repeated p0 makes 51 different phrases again, over the limit.
  both.never_phrases.value.back() = "p50";
  both.preferred_language = Patch<std::string>::set("e");
  EXPECT_THAT(update(both).error(),
              ApiErrorIs(ErrorCode::kValidationFailed, "at most 50 never-use phrases"));
  // The text patch was valid by itself, so finding the old 12,000 characters shows that a refused
  // update writes none of its parts.
  auto kept = reading([](const store::Connection& c) { return style::get(c, account(1)); });
  ASSERT_THAT(kept, IsOk());
  EXPECT_EQ((*kept)->text.size(), 12'000u);

  // The text limit counts characters, not bytes of UTF-8.
  StyleUpdateInput wide;
  wide.scope = account(2);
  std::string long_text;
  // Each é takes two bytes in UTF-8. The text has 12,001 characters in 24,002 bytes, and keeping
  // 12,000 characters means keeping 24,000 bytes, a cut that never splits a character.
  for (int i = 0; i < 12'001; ++i) long_text += "\u00E9";
  wide.text = Patch<std::string>::set(long_text);
  auto wide_made = update(wide);
  ASSERT_THAT(wide_made, IsOk());
  EXPECT_EQ(wide_made->text, long_text.substr(0, 24'000));

  // Clearing the text also takes back the edited mark, while the phrases, which have no patch
  // here, keep their 50 entries.
  StyleUpdateInput clear;
  clear.scope = account(1);
  clear.text = Patch<std::string>::clear();
  clear.preferred_language = Patch<std::string>::clear();
  auto cleared = update(clear);
  ASSERT_THAT(cleared, IsOk());
  EXPECT_EQ(cleared->text, "");
  EXPECT_FALSE(cleared->edited_by_user);
  EXPECT_FALSE(cleared->preferred_language.has_value());
  EXPECT_EQ(cleared->never_phrases.size(), 50u);
}

TEST_F(AssistStyle, BuildsKeepPhrasesAndTieTheGlobalGuideToItsGroup) {
  // The phrases come first, so the row exists before the build and the build has something to
  // preserve.
  ASSERT_THAT(update(phrases(global(), {"Cheers"})), IsOk());
  auto built = build(global(), "Short and warm.");
  ASSERT_THAT(built, IsOk());
  EXPECT_EQ(built->text, "Short and warm.");
  EXPECT_EQ(built->never_phrases, (std::vector<std::string>{"Cheers"}));
  EXPECT_EQ(built->sample_count, 9u);
  EXPECT_EQ(built->built_at, kNow);
  // A build's text is not the owner's, so the mark that an edit sets stays off.
  EXPECT_FALSE(built->edited_by_user);
  // The global guide is written from the mail of accounts in group 3 and remembers that group,
  // which later decides whose replies may use it.
  EXPECT_EQ(*reading([](const store::Connection& c) { return style::stored_group(c, global()); }),
            3);
  // An edit of the phrases keeps the build data and the group.
  ASSERT_THAT(update(phrases(global(), {"Regards"})), IsOk());
  auto kept = reading([](const store::Connection& c) { return style::get(c, global()); });
  EXPECT_EQ((*kept)->sample_count, 9u);
  EXPECT_EQ(*reading([](const store::Connection& c) { return style::stored_group(c, global()); }),
            3);

  // Accounts in two AI groups cannot share a global guide.
  exec("INSERT INTO context_group(id, name) VALUES (8, 'other')");
  // Account 1 stays in group 3 and account 2 moves to 8, so no single group could own the guide.
  exec("UPDATE account SET context_group_id = 8 WHERE id = 2");
  auto mixed = build(global(), "x");
  ASSERT_FALSE(mixed.has_value());
  EXPECT_EQ(mixed.error().code, ErrorCode::kValidationFailed);
  ASSERT_TRUE(mixed.error().details.has_value());
  // With AI off everywhere no account is left to build from. That is a different error from the
  // one for mixed groups.
  exec("UPDATE account SET ai_enabled = 0");
  EXPECT_THAT(build(global(), "x").error(),
              ApiErrorIs(ErrorCode::kNotFound, "no account for this style scope"));
}

// An edit rewrites the profile but leaves a build's range, count and time and the row's
// account alone, and names its scope to the front end.
TEST_F(AssistStyle, AnEditKeepsTheBuildDataAndNamesItsScope) {
  ASSERT_THAT(build(account(1), "Built."), IsOk());
  // The build has just stamped the row with the fixture's clock. Setting the time to 0 means a
  // later match on kNow can only come from the edit.
  exec("UPDATE style_profile SET updated_at = 0");
  std::set<std::string> named;
  // The topics are read inside the write, where the transaction and its record are still at hand.
  // If the edit announced nothing, the set stays empty and the comparison below fails.
  auto edited = writing([&](store::WriteTx& tx) {
    auto out = style::update(tx, phrases(account(1), {"Yo"}));
    const auto& ids = tx.record().ids;
    if (auto it = ids.find(contract::enums::Topic::kSetting); it != ids.end()) named = it->second;
    return out;
  });
  ASSERT_THAT(edited, IsOk());
  EXPECT_EQ(named, (std::set<std::string>{"account:1"}));
  EXPECT_EQ(edited->built_at, kNow);
  EXPECT_EQ(edited->sample_count, 9u);
  EXPECT_EQ(edited->text, "Built.");
  // One query checks the account, range and time together. The range from 1 to 2 is the one the
  // build helper stored.
  EXPECT_EQ(count("SELECT COUNT(*) FROM style_profile WHERE scope = 'account:1' AND "
                  "account_id = 1 AND source_range_json = '{\"from\":1,\"to\":2}' AND "
                  "updated_at = " +
                  std::to_string(kNow)),
            1);
  // Only an account scope names its account.
  ASSERT_THAT(update(phrases(recipient(42, 3), {"Yo"})), IsOk());
  ASSERT_THAT(update(phrases(global(), {"Yo"})), IsOk());
  // The recipient and global rows were made by edits alone, so they carry no build data. The row
  // of account 1 has an account id and is not counted.
  EXPECT_EQ(count("SELECT COUNT(*) FROM style_profile WHERE account_id IS NULL AND "
                  "source_range_json IS NULL AND built_at IS NULL AND sample_count = 0"),
            2);
}

// A stored row that does not read in places never fails a read: the text is empty, the
// phrases none, the count 0 and the group none.
TEST_F(AssistStyle, UnreadableStoredRowsReadLeniently) {
  struct Case {
    std::string_view profile_json;
    // An empty string here puts SQL NULL in the row, a list that was never set, which is a
    // different state from unreadable JSON.
    std::string_view phrases_json;  // empty: SQL null
    std::string_view sample_count;
    std::string text;
    std::vector<std::string> phrases;
    std::uint32_t count;
    std::optional<std::int64_t> group;
  };
  // Each field is read by itself, so a bad one does not spoil its neighbours. The counts test the
  // ends of 32 unsigned bits: 4294967295 is kept, while -1 and 4294967296 read as 0. A group must
  // be a JSON integer that fits 64 signed bits: the string "3", the fraction form 3.0 and
  // 9223372036854775808 all give none, while -9223372036854775808, the lowest value, is kept.
  const Case cases[] = {
      {R"({"text":5,"group":"3"})", "[1]", "-1", "", {}, 0, std::nullopt},
      {"not json", "", "4294967296", "", {}, 0, std::nullopt},
      {R"({"text":"t","group":3.0})",
       R"(["a"])",
       "4294967295",
       "t",
       {"a"},
       4294967295U,
       std::nullopt},
      {R"({"text":"t","group":9223372036854775808})", "{}", "7", "t", {}, 7, std::nullopt},
      {R"({"text":"t","group":-9223372036854775808})",
       R"(["a","b"])",
       "0",
       "t",
       {"a", "b"},
       0,
       std::numeric_limits<std::int64_t>::min()},
      // A list with one element that is not text does not read as a list of text.
      {R"({"text":"t"})", R"(["a",null])", "1", "t", {}, 1, std::nullopt},
      {R"({"text":"t","group":3})", "not json", "2", "t", {}, 2, 3},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM style_profile");
    // The JSON goes between single quotes as it stands, so a new case must not contain one. The
    // sample count is written bare to be stored as a number.
    exec(
        "INSERT INTO style_profile(scope, profile_json, never_phrases_json, sample_count, "
        "updated_at) VALUES ('global', '" +
        std::string(c.profile_json) + "', " +
        (c.phrases_json.empty() ? std::string("NULL") : "'" + std::string(c.phrases_json) + "'") +
        ", " + std::string(c.sample_count) + ", 1)");
    auto got = reading([](const store::Connection& conn) { return style::get(conn, global()); });
    // The row still counts as a profile even when nothing in it could be read.
    ASSERT_TRUE(got.has_value() && got->has_value()) << c.profile_json;
    EXPECT_EQ((*got)->text, c.text) << c.profile_json;
    EXPECT_EQ((*got)->never_phrases, c.phrases) << c.profile_json;
    EXPECT_EQ((*got)->sample_count, c.count) << c.profile_json;
    EXPECT_EQ(
        *reading([](const store::Connection& conn) { return style::stored_group(conn, global()); }),
        c.group)
        << c.profile_json;
  }
}

// A stored profile that is not a JSON text reads as no guide and no group, as any other
// profile that does not read.
TEST_F(AssistStyle, StoredProfilesThatAreNotJsonReadAsNone) {
  // Undamaged, the text would read as "t" with group 3, so an empty guide and no group can only
  // come from what each copy changed.
  for (const auto& d : orvel::testing::not_json_copies(R"({"text":"t","group":3})")) {
    exec("DELETE FROM style_profile");
    exec(
        "INSERT INTO style_profile(scope, profile_json, sample_count, updated_at) "
        "VALUES ('global', " +
        orvel::testing::sql_text(d.text) + ", 1, 1)");
    auto got = reading([](const store::Connection& conn) { return style::get(conn, global()); });
    ASSERT_TRUE(got.has_value() && got->has_value()) << d.what;
    EXPECT_EQ((*got)->text, "") << d.what;
    EXPECT_EQ(
        *reading([](const store::Connection& conn) { return style::stored_group(conn, global()); }),
        std::nullopt)
        << d.what;
  }
}

TEST_F(AssistStyle, ResolveGathersGlobalAccountAndRecipientsInOrder) {
  // This build ties the global guide to group 3, which the two lookups below depend on.
  ASSERT_THAT(build(global(), "Global guide."), IsOk());
  StyleUpdateInput acc;
  acc.scope = account(1);
  acc.text = Patch<std::string>::set("Account guide.");
  acc.never_phrases = Patch<std::vector<std::string>>::set({"Best", "Cheers"});
  acc.preferred_language = Patch<std::string>::set("de");
  ASSERT_THAT(update(acc), IsOk());
  StyleUpdateInput rec;
  rec.scope = recipient(42, 3);
  // A text of nothing but white space, Unicode spaces included, is no guide, so this profile adds
  // phrases and a language but no text.
  rec.text = Patch<std::string>::set(" \u3000\u00a0\u2028\t");
  rec.never_phrases = Patch<std::vector<std::string>>::set({"Cheers", "Yo"});
  rec.preferred_language = Patch<std::string>::set("fr");
  ASSERT_THAT(update(rec), IsOk());
  // Changing just the phrases keeps the built text and its group.
  ASSERT_THAT(update(phrases(global(), {"Best"})), IsOk());

  // Participant 77 has no profile and adds nothing.
  const auto same_group = resolve(3, {42, 77});
  EXPECT_EQ(same_group.texts, (std::vector<std::string>{"Global guide.", "Account guide."}));
  // Phrases are joined from the widest scope to the narrowest and each is kept at its first place:
  // Best from global, Cheers from the account, then Yo from the recipient, whose own Cheers is a
  // repeat.
  EXPECT_EQ(same_group.never_phrases, (std::vector<std::string>{"Best", "Cheers", "Yo"}));
  // The narrowest scope that names a language wins, so the recipient's fr replaces the account's
  // de.
  EXPECT_EQ(same_group.preferred_language, "fr");

  // Another group: the global text is left out, its phrases still count; the recipient
  // profile of group 3 is not one of group 5's.
  const auto other_group = resolve(5, {42});
  EXPECT_EQ(other_group.texts, (std::vector<std::string>{"Account guide."}));
  // Yo is gone because it came from the recipient's profile in group 3; Best still arrives from
  // the global one.
  EXPECT_EQ(other_group.never_phrases, (std::vector<std::string>{"Best", "Cheers"}));
  EXPECT_EQ(other_group.preferred_language, "de");

  // Clearing the global text drops its group: an edited global guide applies everywhere.
  StyleUpdateInput clear;
  clear.scope = global();
  clear.text = Patch<std::string>::clear();
  ASSERT_THAT(update(clear), IsOk());
  // The new text is set as a second step, on a row that no longer has a group, so nothing limits
  // it to group 3.
  StyleUpdateInput own;
  own.scope = global();
  own.text = Patch<std::string>::set("Mine.");
  ASSERT_THAT(update(own), IsOk());
  EXPECT_EQ(resolve(5).texts, (std::vector<std::string>{"Mine.", "Account guide."}));
}

}  // namespace
}  // namespace orvel::assist

namespace orvel::assist {
namespace {

// The style operations through their registered handlers, on the fixture's database.
class AssistStyleOps : public AssistStyle {
 protected:
  AssistStyleOps() { ops::register_operations(registry_); }
  // Runs one operation from JSON to JSON as a given caller, with a new context each time over the
  // same database, so one call sees what the last one stored.
  kernel::OpResult call(const std::string& name, nlohmann::json input,
                        kernel::Caller caller = kernel::Caller::ui("main")) {
    auto builder = kernel::Ctx::builder();
    builder.clock(clock_);
    builder.provide(std::make_shared<store::Db>(db()));
    // Reading and editing a profile need none of the services that are null here; an operation
    // that calls the model could not run on this context.
    builder.provide(std::make_shared<Assist>(nullptr, nullptr, nullptr));
    // The lookup is dereferenced directly, so the name must be one of the registered operations.
    const auto& fn = *std::get<0>(registry_.find(name)->handler.fn);
    return orvel::testing::run(io_, fn(builder.build(), std::move(caller), std::move(input)));
  }
  kernel::Registry registry_;
};

TEST_F(AssistStyleOps, GetAndUpdateAnswerThroughTheFrame) {
  const nlohmann::json scope = {{"type", "account"}, {"accountId", 1}};
  auto empty = call("style.get", {{"scope", scope}});
  ASSERT_TRUE(empty.has_value());
  // A missing profile is answered as an explicit null, not as an error.
  EXPECT_EQ(empty->dump(), R"({"profile":null})");
  auto updated =
      call("style.update", {{"scope", scope}, {"text", {{"type", "set"}, {"value", "Warm."}}}});
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ((*updated)["text"], "Warm.");
  EXPECT_EQ((*updated)["scope"], scope);
  EXPECT_EQ((*updated)["builtAt"], nullptr);
  // Read back by a second call, so the edit was committed and not just echoed in its answer.
  EXPECT_EQ(call("style.get", {{"scope", scope}})->at("profile").at("editedByUser"), true);

  // Not the caller's account: as missing as a profile that does not exist.
  auto foreign = call("style.get", {{"scope", scope}},
                      kernel::Caller::workflow(3, {contract::ids::AccountId(2)}));
  // The profile of account 1 exists by now, but this workflow holds only account 2.
  ASSERT_FALSE(foreign.has_value());
  EXPECT_THAT(foreign.error(), ApiErrorIs(ErrorCode::kNotFound, "style profile not found"));

  // A stored value that is not UTF-8 cannot be answered; the store is left as it was.
  exec("UPDATE style_profile SET preferred_language = CAST(X'6566FF' AS TEXT)");
  // The last byte, FF, cannot occur in UTF-8. The row itself can be read, and the failure comes
  // when the answer is turned into JSON.
  auto broken = call("style.get", {{"scope", scope}});
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error(), ApiErrorIs(ErrorCode::kInternal, "output encoding failed"));
  // The same row would fail in the same way again, so the caller is not invited to retry.
  EXPECT_FALSE(broken.error().retryable);
}

// A proof run's guidance finds each recipient's own profile: recipients are stored lower-cased
// in full Unicode, so an address typed in capitals beyond ASCII still names its participant.
TEST_F(AssistStyle, ProofGuidanceFindsRecipientsWrittenInCapitals) {
  // The address is inserted already in lower case, the form a lookup has to arrive at, and its id
  // is the one the recipient profile below uses.
  exec(
      "INSERT INTO participant(id, kind, value_norm) VALUES (42, 'email', "
      "'j\u00f6rg@example.com')");
  ASSERT_THAT(update(phrases(recipient(42, 3), {"Yo"})), IsOk());
  // Lowering ASCII letters alone would leave the capital Ö in the second address and miss the
  // stored participant.
  const std::string addresses[] = {"j\u00f6rg@example.com", "J\u00d6RG@Example.com"};
  for (const auto& address : addresses) {
    context::DraftRow draft;
    // Account 1 is in group 3, so the recipient profile of that group is the one that applies.
    draft.account_id = 1;
    draft.kind = "new";
    draft.to = {{std::nullopt, address, std::nullopt}};
    auto inputs = reading([&](const store::Connection& c) {
      return proof::load_inputs(c, draft, 1'800'000'000'000, 0);
    });
    ASSERT_THAT(inputs, IsOk());
    // Looks for this one entry among the guidance, so other entries may stand beside it without
    // failing the test.
    EXPECT_THAT(inputs->guidance, ::testing::Contains(proof::Guidance{
                                      "never_use", "The user never uses these phrases: Yo"}))
        << address;
  }
}

}  // namespace
}  // namespace orvel::assist
