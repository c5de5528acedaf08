// Recipient suggestions over a real database: who is eligible, the order of matches by tier,
// sends and decayed weight, the account filters, and the snapshot cache's hits and misses
// on the revision, the filters and the 120-second age.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "orvel/contract/types/people.h"
#include "orvel/people/suggest.h"
#include "people_fixture.h"

namespace orvel::people::testing {
namespace {

using contract::types::people::ContactSuggestInput;
constexpr std::int64_t kSuggestDay = 86'400'000;

class Suggestions : public PeopleTest {
 protected:
  Suggestions() : cache_([this] { return instant_; }) {
    add_account(1);
    add_account(2);
  }

  // The user wrote to the address `count` times, last `days_ago` days ago.
  std::int64_t sent_to(const std::string& address, std::int64_t count, std::int64_t days_ago,
                       std::int64_t account = 1) {
    const auto p = participant(address);
    write_sql(
        "INSERT INTO sent_recipient(account_id, participant_id, first_at, last_at, count) "
        "VALUES (" +
        std::to_string(account) + ", " + std::to_string(p) + ", " +
        std::to_string(kNow - days_ago * kSuggestDay) + ", " +
        std::to_string(kNow - days_ago * kSuggestDay) + ", " + std::to_string(count) + ")");
    return p;
  }

  // Moves the store revision, as every real write does.
  void write_sql(const std::string& sql) {
    auto r = db().write([&](store::WriteTx& t) {
      t.mark_changed();
      return t.conn().exec(sql);
    });
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }

  Result<std::vector<suggest::Suggestion>> ask(
      ContactSuggestInput in, store::AccountFilter caller = store::AccountFilter::all()) {
    return look(
        [&](const store::Connection& c) { return suggest::suggest(c, caller, in, kNow, cache_); });
  }
  std::vector<std::string> addresses(ContactSuggestInput in,
                                     store::AccountFilter caller = store::AccountFilter::all()) {
    auto r = ask(std::move(in), std::move(caller));
    EXPECT_TRUE(r.has_value());
    std::vector<std::string> out;
    if (r) {
      for (const auto& s : *r) out.push_back(s.address);
    }
    return out;
  }

  suggest::Instant instant_ = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  suggest::SnapshotCache cache_;
};

TEST_F(Suggestions, OnlyCleanMailSendsContactsAndOwnAddressesMakeSomeoneSuggestible) {
  letter({.from = "junk@x.org", .thread = "j"});
  exec(
      "UPDATE conv_index SET placement='spam' WHERE conversation_id=(SELECT conversation_id "
      "FROM message WHERE from_participant=(SELECT id FROM participant WHERE "
      "value_norm='junk@x.org'))");
  letter({.from = "clean@x.org", .from_name = "Clean Person", .thread = "c"});
  const auto archived = participant("old@x.org");
  const auto blocked = participant("blocked@x.org");
  write_sql(
      "INSERT INTO received_archive(account_id, remote_id, participant_id, from_name, "
      "sent_at, internal_at, junk) VALUES (1, 'r1', " +
      std::to_string(archived) + ", 'Old Friend', 5, 5, 0), (1, 'r2', " + std::to_string(blocked) +
      ", 'B', 5, 5, 0)");
  write_sql("INSERT INTO sender_policy(participant_id, blocked, device_id, updated_at) VALUES (" +
            std::to_string(blocked) + ", 1, 'd', 1)");
  const auto confirmed = participant("card@x.org");
  ASSERT_THAT(tx([&](store::WriteTx& t) { return contacts::ensure_derived(t, confirmed, 1); }),
              IsOk());
  write_sql("UPDATE contact_address SET confirmed=1, user_confirmed=1 WHERE participant_id=" +
            std::to_string(confirmed));
  sent_to("friend@x.org", 1, 3);

  const auto all = addresses({.q = "x.org"});
  EXPECT_THAT(all, ::testing::UnorderedElementsAre("clean@x.org", "old@x.org", "card@x.org",
                                                   "friend@x.org"));
  // With no query only people written to recently are listed.
  EXPECT_EQ(addresses({.q = "  "}), std::vector<std::string>{"friend@x.org"});
  auto named = ask({.q = "old fr"});
  ASSERT_THAT(named, IsOk());
  ASSERT_EQ(named->size(), 1U);
  EXPECT_EQ(named->front().name, "Old Friend");
  // Own addresses only with a from address, and never the from address itself.
  const std::string own1 = text("SELECT address FROM account WHERE id=1");
  const std::string own2 = text("SELECT address FROM account WHERE id=2");
  participant(own1);
  participant(own2);
  write_sql("SELECT 1");
  EXPECT_THAT(addresses({.q = "owner"}), ::testing::IsEmpty());
  EXPECT_THAT(addresses({.q = "owner", .from_address = " " + own1 + " "}),
              ::testing::ElementsAre(own2));
}

// The from address is trimmed of Unicode white space and lowered like the query; one of
// white space alone counts as none, so no own address is offered.
TEST_F(Suggestions, TheFromAddressIsTrimmedAndLoweredAndBlankCountsAsNone) {
  const std::string own1 = text("SELECT address FROM account WHERE id=1");
  const std::string own2 = text("SELECT address FROM account WHERE id=2");
  participant(own1);
  participant(own2);
  write_sql("SELECT 1");
  std::string shouted = own1;
  for (auto& ch : shouted) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    std::string from;
    std::vector<std::string> listed;
  };
  const std::vector<Case> cases = {
      {"white space alone", "\u3000\u2028\u0085\t\f", {}},
      {"upper case inside Unicode white space", "\u00a0" + shouted + "\u2007", {own2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(addresses({.q = "owner", .from_address = c.from}), c.listed);
  }
}

// Own addresses as typed into identities and the extra-address setting match their
// participants, whose addresses are lower-cased beyond ASCII; an extra address stored with
// white space around it (as older settings may hold it) is trimmed of Unicode white space,
// as the store's own-address reader trims it.
TEST_F(Suggestions, OwnAddressesMatchIgnoringCaseBeyondAscii) {
  write_sql(
      "INSERT INTO identity(account_id, address, name, is_default, verified) VALUES "
      "(2, 'Øystein@Eksempel.no', 'Ø', 0, 1)");
  write_sql(
      "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('account:2', "
      "'account.extraAddresses', '[\"ÉMILE@Exemple.fr\", \"\\u00a0Tomás@Exemple.fr\\t\"]', 1)");
  const std::string own1 = text("SELECT address FROM account WHERE id=1");
  participant("øystein@eksempel.no");
  participant("émile@exemple.fr");
  participant("tomás@exemple.fr");
  write_sql("SELECT 1");
  // Own addresses are offered only when writing from another own address.
  EXPECT_THAT(addresses({.q = "emp"}), ::testing::IsEmpty());
  EXPECT_THAT(addresses({.q = "emp", .from_address = own1}),
              ::testing::UnorderedElementsAre("øystein@eksempel.no", "émile@exemple.fr",
                                              "tomás@exemple.fr"));
}

// The extra addresses are a list of texts: a lone text or an object holding one adds no own
// address, as the store's own-address reader has it.
TEST_F(Suggestions, OnlyAListOfExtraAddressesAddsOwnAddresses) {
  struct Case {
    const char* value;
    bool own;
  };
  const Case cases[] = {
      {R"(["solo@x.org"])", true},
      {R"("solo@x.org")", false},
      {R"({"a":"solo@x.org"})", false},
  };
  const std::string own1 = text("SELECT address FROM account WHERE id=1");
  participant("solo@x.org");
  for (const auto& c : cases) {
    write_sql("DELETE FROM setting WHERE key = 'account.extraAddresses'");
    write_sql(
        "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('account:2', "
        "'account.extraAddresses', '" +
        std::string(c.value) + "', 1)");
    EXPECT_EQ(addresses({.q = "solo", .from_address = own1}),
              c.own ? std::vector<std::string>{"solo@x.org"} : std::vector<std::string>{})
        << c.value;
  }
}

TEST_F(Suggestions, PrefixBeforeSubstringThenSendsThenWeight) {
  sent_to("zed.ann@x.org", 1, 400);  // a word prefix, old sends
  sent_to("bo.annex@x.org", 50, 1);  // a segment prefix, many sends
  sent_to("xannx@x.org", 500, 0);    // substring only
  letter({.from = "ann.never@x.org", .at = kNow - kSuggestDay, .thread = "n"});  // no sends
  sent_to("noreply-ann@x.org", 1, 1);                    // no-reply but written to: kept
  letter({.from = "ann-noreply@y.org", .thread = "q"});  // no-reply never written to: dropped
  const auto got = addresses({.q = "ANN "});
  EXPECT_EQ(got, (std::vector<std::string>{"bo.annex@x.org", "noreply-ann@x.org", "zed.ann@x.org",
                                           "ann.never@x.org", "xannx@x.org"}));
  // Equal tier, sends and score: the later contact, then the address.
  sent_to("ann.b@z.org", 2, 10);
  sent_to("ann.a@z.org", 2, 10);
  EXPECT_EQ(addresses({.q = "ann.", .limit = 2}),
            (std::vector<std::string>{"ann.a@z.org", "ann.b@z.org"}));
}

// A word of a name ends only at a character that is neither a letter nor a number in
// Unicode, and names match after full lower-casing.
TEST_F(Suggestions, NameWordsSplitOnlyAtNonLettersBeyondAscii) {
  struct Case {
    const char* from;
    const char* name;
    const char* q;
    bool prefix;
  };
  const std::vector<Case> cases = {
      {"a1@x.org", "Zoé\u00a0Smith", "smith", true}, {"a2@x.org", "ÉMILE", "mile", false},
      {"a3@x.org", "Jo\u3000ÖLUND", "ölund", true},  {"a4@x.org", "Jo·Kim", "kim", true},
      {"a5@x.org", "Ab٣lee", "lee", false},          {"a6@x.org", "Ann\u2028Lou", "lou", true},
      {"a7@x.org", "Ann\u0085Rex", "rex", true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.from);
    letter({.from = c.from, .from_name = c.name, .thread = "t" + std::to_string(i)});
    // A rival the user wrote to, matching only inside its address: it leads every
    // substring match without sends and follows every prefix match.
    sent_to(std::string("w") + c.q + std::to_string(i) + "@r.org", 5, 1);
    const auto got = addresses({.q = c.q});
    ASSERT_EQ(got.size(), 2U);
    EXPECT_EQ(got.front() == c.from, c.prefix);
  }
}

// A segment of an address is a prefix only in the local part: the domain's labels match as
// text inside the address and no more.
// A name and a query typed in capitals meet in their full lower case: a final sigma, a
// dotted capital I and a sharp s lower alike on both sides.
TEST_F(Suggestions, NamesAndQueriesLowerAlikeBeyondAscii) {
  letter({.from = "od@x.org", .from_name = "ΟΔΥΣΣΕΥΣ Πάππας", .thread = "g"});
  letter({.from = "il@x.org", .from_name = "İlkay Öztürk", .thread = "t"});
  letter({.from = "gr@x.org", .from_name = "Groß Straße", .thread = "d"});
  struct Case {
    std::string q;
    std::vector<std::string> found;
  };
  const std::vector<Case> cases = {
      {"ΟΔΥΣΣΕΥΣ", {"od@x.org"}}, {"ΠΆΠΠΑΣ", {"od@x.org"}}, {"\u00a0İLKAY\u3000", {"il@x.org"}},
      {"ÖZT", {"il@x.org"}},      {"STRASSE", {}},          {"STRAßE", {"gr@x.org"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q);
    EXPECT_EQ(addresses({.q = c.q}), c.found);
  }
}

TEST_F(Suggestions, AddressSegmentsAreThoseOfTheLocalPart) {
  struct Case {
    const char* address;
    const char* q;
    bool prefix;
  };
  const std::vector<Case> cases = {
      {"bo+kai@x.org", "kai", true},   {"bo_lex@x.org", "lex", true},
      {"bo-max@x.org", "max", true},   {"bo.ned.k@x.org", "ned.k", false},
      {"boola@ola.org", "ola", false}, {"bo@x.pia.org", "pia", false},
      {"bo@x.org+rue", "rue", false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.address);
    sent_to(c.address, 1, 300);
    // A rival the user wrote to far more, matching only inside its address.
    sent_to(std::string("zz") + c.q + "zz@r" + std::to_string(i) + ".org", 500, 1);
    const auto got = addresses({.q = c.q});
    ASSERT_EQ(got.size(), 2U);
    EXPECT_EQ(got.front() == c.address, c.prefix);
  }
}

// A name matches anywhere, however long it is.
TEST_F(Suggestions, ALongNameMatchesToItsEnd) {
  letter({.from = "long@x.org", .from_name = std::string(70'000, 'a') + " Zed", .thread = "l"});
  EXPECT_EQ(addresses({.q = "zed"}), std::vector<std::string>{"long@x.org"});
}

TEST_F(Suggestions, TheDecayAndTheSendEstimate) {
  // Two sends spread over 75 days weigh the mean of the curve; received mail counts once.
  const auto p = sent_to("w@x.org", 2, 0);
  write_sql("UPDATE sent_recipient SET first_at=" + std::to_string(kNow - 75 * kSuggestDay) +
            " WHERE participant_id=" + std::to_string(p));
  letter({.from = "w@x.org", .at = kNow - 150 * kSuggestDay - kSuggestDay / 2, .thread = "w"});
  auto snap = look([&](const store::Connection& c) {
    return suggest::build_snapshot(c, store::AccountFilter::all(), store::AccountFilter::all(),
                                   store::Rev(0), "", {});
  });
  ASSERT_THAT(snap, IsOk());
  ASSERT_EQ(snap->received_days.at(p).size(), 1U);
  // w: 3 x (2 x 108.2 x (1 - 0.5) / 75) = 4.33, and about 0.25 for the mail of 150 days ago;
  // v: 3 x 1 sent today = 3, then 3 x 2 = 6.
  sent_to("v@x.org", 1, 0);
  EXPECT_EQ(addresses({.q = "@x.org"}), (std::vector<std::string>{"w@x.org", "v@x.org"}));
  write_sql(
      "UPDATE sent_recipient SET count=2 WHERE participant_id=(SELECT id FROM participant "
      "WHERE value_norm='v@x.org')");
  EXPECT_EQ(addresses({.q = "@x.org"}), (std::vector<std::string>{"v@x.org", "w@x.org"}));
}

// A send stored far after the moment asked about is not aged by a difference that wraps: both
// sends lie ahead of `now` and weigh in full, so the later contact leads.
TEST_F(Suggestions, SendsFarAheadOfTheClocksStartWeighInFull) {
  constexpr std::int64_t kFirst = std::numeric_limits<std::int64_t>::min();
  const std::vector<std::pair<std::string, std::int64_t>> sends = {
      {"near@x.org", kFirst + 2000},
      {"far@x.org", kNow},
  };
  for (const auto& [address, at] : sends) {
    write_sql(
        "INSERT INTO sent_recipient(account_id, participant_id, first_at, last_at, count) "
        "VALUES (1, " +
        std::to_string(participant(address)) + ", " + std::to_string(at) + ", " +
        std::to_string(at) + ", 1)");
  }
  auto got = look([&](const store::Connection& c) {
    return suggest::suggest(c, store::AccountFilter::all(), {.q = "@x.org"}, kFirst + 1000, cache_);
  });
  ASSERT_THAT(got, IsOk());
  std::vector<std::string> order;
  for (const auto& s : *got) order.push_back(s.address);
  EXPECT_EQ(order, (std::vector<std::string>{"far@x.org", "near@x.org"}));
}

// One send dated centuries ahead (a bad clock, a forged date) sits in the same snapshot as
// everyone else; the others' weights at `now` still decide their order, not a tie.
TEST_F(Suggestions, ASendFarAheadLeavesTheOthersWeights) {
  sent_to("a@x.org", 3, 10);  // about 3 x 3 x 0.91: more weight, earlier contact
  sent_to("b@x.org", 1, 0);   // 3 x 1: the later contact
  const auto stray = sent_to("stray@y.org", 1, 0);
  constexpr std::int64_t kYear = 365 * kSuggestDay;
  const std::vector<std::pair<const char*, std::int64_t>> aheads = {
      {"today", 0},
      {"100 years", 100 * kYear},
      {"300 years", 300 * kYear},
      {"5000 years", 5000 * kYear},
      {"the last moment", std::numeric_limits<std::int64_t>::max() - kNow},
  };
  for (const auto& [label, ahead] : aheads) {
    write_sql("UPDATE sent_recipient SET first_at=" + std::to_string(kNow + ahead) + ", last_at=" +
              std::to_string(kNow + ahead) + " WHERE participant_id=" + std::to_string(stray));
    EXPECT_EQ(addresses({.q = "@x.org"}), (std::vector<std::string>{"a@x.org", "b@x.org"}))
        << label;
  }
}

TEST_F(Suggestions, LimitsQueryLengthAndAccountFilters) {
  for (int i = 0; i < 60; ++i) sent_to("p" + std::to_string(i) + "@x.org", 1, 1);
  EXPECT_EQ(addresses({.q = ""}).size(), 8U);
  EXPECT_EQ(addresses({.q = "", .limit = 0}).size(), 1U);
  EXPECT_EQ(addresses({.q = "", .limit = 51}).size(), 50U);
  EXPECT_THAT(ask({.q = std::string(200, 'a')}), IsOk());
  EXPECT_THAT(ask({.q = std::string(201, 'a')}),
              Fails(ErrorCode::kValidationFailed, "query too long"));
  EXPECT_THAT(ask({.q = " " + std::string(200, 'A') + " "}), IsOk());

  sent_to("two@y.org", 3, 1, 2);
  const auto only1 = store::AccountFilter::only({1});
  EXPECT_THAT(addresses({.q = "two"}, only1), ::testing::IsEmpty());
  EXPECT_THAT(addresses({.q = "two", .account_id = contract::ids::AccountId(2)}, only1),
              ::testing::IsEmpty());
  EXPECT_THAT(addresses({.q = "two", .account_ids = std::vector<contract::ids::AccountId>{}}),
              ::testing::IsEmpty());
  // Scoped to account 1, account 2's people are still found but count no sends.
  auto scoped = ask({.q = "two", .account_id = contract::ids::AccountId(1)});
  ASSERT_THAT(scoped, IsOk());
  ASSERT_EQ(scoped->size(), 1U);
  EXPECT_EQ(scoped->front().frequency, 0U);
  EXPECT_EQ(scoped->front().last_used, std::nullopt);
  auto unscoped = ask({.q = "two"});
  EXPECT_EQ(unscoped->front().frequency, 3U);
}

// The query limit counts characters of the trimmed and lowered text: white space beyond ASCII
// is trimmed, and a capital whose lower case is two characters counts two.
TEST_F(Suggestions, TheQueryLimitCountsCharactersAfterTrimmingAndLowering) {
  sent_to("p@x.org", 1, 1);
  const auto repeated = [](std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  struct Case {
    std::string q;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"\u3000" + repeated("\u00c9", 200) + "\u2028\u0085", true},
      {repeated("\u00e9", 201), false},
      {repeated("\u0130", 100), true},
      {repeated("\u0130", 101), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q.size());
    if (c.accepted) {
      EXPECT_THAT(ask({.q = c.q}), IsOk());
    } else {
      EXPECT_THAT(ask({.q = c.q}), Fails(ErrorCode::kValidationFailed, "query too long"));
    }
  }
  // White space alone, of any kind, is no query.
  EXPECT_EQ(addresses({.q = "\u00a0\u3000\t\u2007"}), std::vector<std::string>{"p@x.org"});
}

// With nothing typed, the last send may lie up to 730 days back, the last day included.
TEST_F(Suggestions, WithoutAQueryTheLastSendIsAtMost730DaysOld) {
  sent_to("edge@x.org", 1, 730);
  sent_to("past@x.org", 1, 731);
  const auto p = sent_to("late@x.org", 1, 730);
  write_sql("UPDATE sent_recipient SET last_at = last_at - 1 WHERE participant_id = " +
            std::to_string(p));
  sent_to("ahead@x.org", 1, -3);  // a clock that ran ahead
  EXPECT_THAT(addresses({.q = ""}), ::testing::UnorderedElementsAre("edge@x.org", "ahead@x.org"));
}

TEST_F(Suggestions, SendCountsPast64BitsHoldAtTheLargestFrequency) {
  sent_to("big@x.org", 6'000'000'000'000'000'000, 1, 1);
  sent_to("big@x.org", 6'000'000'000'000'000'000, 1, 2);
  auto listed = ask({.q = ""});
  ASSERT_THAT(listed, IsOk());
  ASSERT_EQ(listed->size(), 1U);
  EXPECT_EQ(listed->front().frequency, 4294967295U);
}

TEST_F(Suggestions, TheCacheKeysOnRevisionFiltersAndAge) {
  sent_to("a@x.org", 1, 1);
  EXPECT_EQ(addresses({.q = "a@"}), std::vector<std::string>{"a@x.org"});
  EXPECT_EQ(cache_.builds(), 1U);
  EXPECT_EQ(addresses({.q = "a@x"}), std::vector<std::string>{"a@x.org"});
  EXPECT_EQ(cache_.builds(), 1U);  // the next keystroke ranks the cached snapshot
  // Other filters build their own; the first stays.
  addresses({.q = "a", .account_id = contract::ids::AccountId(1)});
  addresses({.q = "a"}, store::AccountFilter::only({1}));
  EXPECT_EQ(cache_.builds(), 3U);
  EXPECT_EQ(cache_.size(), 3U);
  addresses({.q = "a"});
  EXPECT_EQ(cache_.builds(), 3U);
  // A write moves the revision: built again, and the answer shows it; the old entry goes.
  sent_to("ab@x.org", 1, 1);
  EXPECT_EQ(addresses({.q = "a"}), (std::vector<std::string>{"a@x.org", "ab@x.org"}));
  EXPECT_EQ(cache_.builds(), 4U);
  EXPECT_EQ(cache_.size(), 3U);
  // 119 seconds later still cached, at 120 built again.
  instant_ += std::chrono::seconds(119);
  addresses({.q = "a"});
  EXPECT_EQ(cache_.builds(), 4U);
  instant_ += std::chrono::seconds(1);
  addresses({.q = "a"});
  EXPECT_EQ(cache_.builds(), 5U);
  // Never more than four entries.
  for (std::int64_t a : {3, 4, 5, 6}) {
    addresses({.q = "a", .account_ids = std::vector{contract::ids::AccountId(a)}});
  }
  EXPECT_EQ(cache_.size(), 4U);
}

// Who a snapshot for one visible account holds: the first live contact of an address gives
// its id, an own address of an unseen account is marked as any account's own, and an address
// that is not an email address is no candidate.
TEST_F(Suggestions, TheSnapshotSkipsMergedContactsAndAddressesOfOtherKinds) {
  const auto shared = sent_to("shared@x.org", 1, 1);
  const auto merged = tx([&](store::WriteTx& t) {
    return contacts::insert_contact(t, std::string("Old Card"), std::nullopt, "manual",
                                    json::object());
  });
  const auto live = tx([&](store::WriteTx& t) {
    return contacts::insert_contact(t, std::string("Live Card"), std::nullopt, "manual",
                                    json::object());
  });
  ASSERT_TRUE(merged.has_value() && live.has_value());
  ASSERT_LT(*merged, *live);
  write_sql("UPDATE contact SET merged_into=" + std::to_string(*live) +
            " WHERE id=" + std::to_string(*merged));
  for (const auto c : {*merged, *live}) {
    write_sql(
        "INSERT INTO contact_address(contact_id, participant_id, confirmed, source_account_id) "
        "VALUES (" +
        std::to_string(c) + ", " + std::to_string(shared) + ", 1, 1)");
  }
  const std::string own2 = text("SELECT address FROM account WHERE id=2");
  const auto other_own = sent_to(own2, 1, 1);
  write_sql("INSERT INTO participant(kind, value_norm) VALUES ('phone', '+15550100')");
  const auto phone = n("SELECT id FROM participant WHERE kind='phone'");
  write_sql(
      "INSERT INTO sent_recipient(account_id, participant_id, first_at, last_at, count) VALUES "
      "(1, " +
      std::to_string(phone) + ", 1, 1, 1)");

  const auto snap = look([&](const store::Connection& c) {
    return suggest::build_snapshot(c, store::AccountFilter::only({1}),
                                   store::AccountFilter::only({1}), store::Rev(0), "", {});
  });
  ASSERT_THAT(snap, IsOk());
  std::map<std::int64_t, const suggest::Candidate*> by_id;
  for (const auto& c : snap->candidates) by_id[c.participant_id] = &c;
  ASSERT_TRUE(by_id.contains(shared));
  EXPECT_EQ(by_id[shared]->contact_id, std::optional<std::int64_t>(*live));
  EXPECT_EQ(by_id[shared]->name, std::optional<std::string>("Live Card"));
  ASSERT_TRUE(by_id.contains(other_own));
  EXPECT_TRUE(by_id[other_own]->own_any);
  EXPECT_FALSE(by_id[other_own]->own_visible);
  EXPECT_FALSE(by_id.contains(phone));
}

// Who one visible account's snapshot holds from archived mail and contact addresses alone:
// archived mail counts when any of it was clean and its sender is not blocked either way; an
// address counts when confirmed from a visible account, whichever contact row holds it.
TEST_F(Suggestions, TheSnapshotsEligibilityFromArchivedMailAndContactAddresses) {
  struct Case {
    std::string address;
    std::vector<std::pair<std::int64_t, int>> archived;  // (account, junk)
    std::optional<std::string> policy;                   // "blocked, gate_decision"
    std::optional<std::pair<int, std::optional<std::int64_t>>> address_row;  // confirmed, source
    bool merged = false;
    bool eligible;
  };
  const std::vector<Case> cases = {
      {"clean@a.org", {{1, 0}}, std::nullopt, std::nullopt, false, true},
      {"junk@a.org", {{1, 1}}, std::nullopt, std::nullopt, false, false},
      {"once@a.org", {{1, 1}, {1, 0}}, std::nullopt, std::nullopt, false, true},
      {"gated@a.org", {{1, 0}}, "0, 'blocked'", std::nullopt, false, false},
      {"approved@a.org", {{1, 0}}, "0, 'approved'", std::nullopt, false, true},
      {"marked@a.org", {{1, 0}}, "1, 'none'", std::nullopt, false, false},
      {"hidden@a.org", {{2, 0}}, std::nullopt, std::nullopt, false, false},
      {"card@a.org", {}, std::nullopt, std::pair{1, std::optional<std::int64_t>(1)}, false, true},
      {"merged@a.org", {}, std::nullopt, std::pair{1, std::optional<std::int64_t>(1)}, true, true},
      {"unsure@a.org",
       {},
       std::nullopt,
       std::pair{0, std::optional<std::int64_t>(1)},
       false,
       false},
      {"other@a.org", {}, std::nullopt, std::pair{1, std::optional<std::int64_t>(2)}, false, false},
      {"nosource@a.org",
       {},
       std::nullopt,
       std::pair{1, std::optional<std::int64_t>()},
       false,
       false},
  };
  std::vector<std::int64_t> ids;
  int row = 0;
  for (const auto& c : cases) {
    const auto p = participant(c.address);
    ids.push_back(p);
    for (const auto& [account, junk] : c.archived) {
      write_sql(
          "INSERT INTO received_archive(account_id, remote_id, participant_id, from_name, "
          "sent_at, internal_at, junk) VALUES (" +
          std::to_string(account) + ", 'r" + std::to_string(++row) + "', " + std::to_string(p) +
          ", NULL, 5, 5, " + std::to_string(junk) + ")");
    }
    if (c.policy) {
      write_sql(
          "INSERT INTO sender_policy(participant_id, blocked, gate_decision, device_id, "
          "updated_at) VALUES (" +
          std::to_string(p) + ", " + *c.policy + ", 'd', 1)");
    }
    if (c.address_row) {
      const auto contact = tx([&](store::WriteTx& t) {
        return contacts::insert_contact(t, std::string("Card"), std::nullopt, "manual",
                                        json::object());
      });
      ASSERT_THAT(contact, IsOk());
      if (c.merged) {
        const auto live = tx([&](store::WriteTx& t) {
          return contacts::insert_contact(t, std::string("Live"), std::nullopt, "manual",
                                          json::object());
        });
        ASSERT_THAT(live, IsOk());
        write_sql("UPDATE contact SET merged_into=" + std::to_string(*live) +
                  " WHERE id=" + std::to_string(*contact));
      }
      const auto source = c.address_row->second;
      write_sql(
          "INSERT INTO contact_address(contact_id, participant_id, confirmed, "
          "source_account_id) VALUES (" +
          std::to_string(*contact) + ", " + std::to_string(p) + ", " +
          std::to_string(c.address_row->first) + ", " +
          (source ? std::to_string(*source) : std::string("NULL")) + ")");
    }
  }
  const auto snap = look([&](const store::Connection& c) {
    return suggest::build_snapshot(c, store::AccountFilter::only({1}),
                                   store::AccountFilter::only({1}), store::Rev(0), "", {});
  });
  ASSERT_THAT(snap, IsOk());
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const auto found = std::find_if(snap->candidates.begin(), snap->candidates.end(),
                                    [&](const auto& c) { return c.participant_id == ids[k]; });
    EXPECT_EQ(found != snap->candidates.end(), cases[k].eligible) << cases[k].address;
    if (found != snap->candidates.end() && cases[k].merged) {
      EXPECT_EQ(found->contact_id, std::nullopt) << cases[k].address;
    }
  }
}

// A From name seen at the same moment in stored and archived mail: the stored one stays; a
// later one replaces it, whichever kind of mail it comes from.
TEST_F(Suggestions, TheSnapshotsReceivedNamesStoredFirstThenLater) {
  struct Case {
    std::string address;
    std::int64_t archived_at;
    std::string name;
  };
  const std::int64_t t = kNow - 5 * kSuggestDay;
  const std::vector<Case> cases = {
      {"tie@x.org", t, "Stored Name"},
      {"later@x.org", t + 1, "Archived Name"},
      {"earlier@x.org", t - 1, "Stored Name"},
  };
  int i = 0;
  for (const auto& c : cases) {
    letter({.from = c.address, .from_name = "Stored Name", .at = t, .thread = c.address});
    write_sql(
        "INSERT INTO received_archive(account_id, remote_id, participant_id, from_name, sent_at, "
        "internal_at, junk) VALUES (1, 'arch" +
        std::to_string(++i) + "', " + std::to_string(participant(c.address)) +
        ", 'Archived Name', " + std::to_string(c.archived_at) + ", " +
        std::to_string(c.archived_at) + ", 0)");
  }
  const auto snap = look([&](const store::Connection& c) {
    return suggest::build_snapshot(c, store::AccountFilter::all(), store::AccountFilter::all(),
                                   store::Rev(0), "", {});
  });
  ASSERT_THAT(snap, IsOk());
  for (const auto& c : cases) {
    const auto id = participant(c.address);
    const auto found = std::find_if(snap->candidates.begin(), snap->candidates.end(),
                                    [&](const auto& k) { return k.participant_id == id; });
    ASSERT_NE(found, snap->candidates.end()) << c.address;
    EXPECT_EQ(found->name, std::optional<std::string>(c.name)) << c.address;
  }
}

// Two names seen at the same moment on stored mail: the name is the one the database's grouped
// statement keeps beside MAX(sent_at), for From names and for names the user wrote to alike.
TEST_F(Suggestions, TheSnapshotsNamesOnEqualTimesAreTheGroupedStatementsOwn) {
  const std::int64_t t = kNow - 3 * kSuggestDay;
  letter({.from = "tie@x.org", .from_name = "First From", .at = t, .thread = "t1"});
  letter({.from = "tie@x.org", .from_name = "Second From", .at = t, .thread = "t2"});
  const auto bob = sent_to("bob@x.org", 1, 1);
  const std::string own = text("SELECT address FROM account WHERE id=1");
  for (const char* name : {"First To", "Second To"}) {
    letter({.from = own,
            .to = {{.address = "bob@x.org", .name = name}},
            .at = t,
            .outgoing = true,
            .thread = name});
  }
  const auto tie = participant("tie@x.org");
  const std::string from_name = text(
      "SELECT name FROM (SELECT m.from_participant AS p, m.from_name AS name, MAX(m.sent_at) "
      "FROM message m NOT INDEXED WHERE m.is_outgoing = 0 AND m.deleted_at IS NULL AND 1 AND "
      "trim(COALESCE(m.from_name, '')) <> '' GROUP BY m.from_participant) WHERE p=" +
      std::to_string(tie));
  const std::string to_name = text(
      "SELECT name FROM (SELECT mr.participant_id AS p, mr.name AS name, MAX(m.sent_at) FROM "
      "message m NOT INDEXED CROSS JOIN message_recipient mr ON mr.message_id = m.id WHERE "
      "m.is_outgoing = 1 AND m.deleted_at IS NULL AND 1 AND trim(COALESCE(mr.name, '')) <> '' "
      "GROUP BY mr.participant_id) WHERE p=" +
      std::to_string(bob));
  ASSERT_EQ(from_name, "First From");
  ASSERT_EQ(to_name, "First To");
  const auto snap = look([&](const store::Connection& c) {
    return suggest::build_snapshot(c, store::AccountFilter::all(), store::AccountFilter::all(),
                                   store::Rev(0), "", {});
  });
  ASSERT_THAT(snap, IsOk());
  std::map<std::int64_t, const suggest::Candidate*> by_id;
  for (const auto& c : snap->candidates) by_id[c.participant_id] = &c;
  ASSERT_TRUE(by_id.contains(tie) && by_id.contains(bob));
  EXPECT_EQ(by_id[tie]->name, std::optional<std::string>(from_name));
  EXPECT_EQ(by_id[bob]->name, std::optional<std::string>(to_name));
}

// Whether a contact's name outranks the From name: a hand-made card always, a derived or AI
// card only with "name" among its provenance's by-hand fields or with a provenance that does not
// read. The by-hand fields are a list: a lone "name" or an object holding it lists none.
TEST_F(Suggestions, TheSnapshotsContactNameIsAuthoritativeByItsSource) {
  struct Case {
    std::string source;
    std::optional<std::string> provenance;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"manual", "{", "Card Name"},
      {"derived", R"({"manual":["name"]})", "Card Name"},
      {"derived", "{}", "From Name"},
      {"derived", "{", "Card Name"},
      {"ai", std::nullopt, "From Name"},
      {"ai", "[1", "Card Name"},
      {"derived", R"({"manual":"name"})", "From Name"},
      {"derived", R"({"manual":{"f":"name"}})", "From Name"},
  };
  int i = 0;
  std::vector<std::int64_t> ids;
  for (const auto& c : cases) {
    const std::string address = "card" + std::to_string(++i) + "@x.org";
    letter({.from = address, .from_name = "From Name", .thread = address});
    const auto p = participant(address);
    ids.push_back(p);
    const auto contact = tx([&](store::WriteTx& t) {
      return contacts::insert_contact(t, std::string("Card Name"), std::nullopt, c.source,
                                      json::object());
    });
    ASSERT_THAT(contact, IsOk());
    write_sql("UPDATE contact SET provenance_json=" +
              (c.provenance ? "'" + *c.provenance + "'" : std::string("NULL")) +
              " WHERE id=" + std::to_string(*contact));
    write_sql(
        "INSERT INTO contact_address(contact_id, participant_id, confirmed, source_account_id) "
        "VALUES (" +
        std::to_string(*contact) + ", " + std::to_string(p) + ", 1, 1)");
  }
  const auto snap = look([&](const store::Connection& c) {
    return suggest::build_snapshot(c, store::AccountFilter::all(), store::AccountFilter::all(),
                                   store::Rev(0), "", {});
  });
  ASSERT_THAT(snap, IsOk());
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const auto found = std::find_if(snap->candidates.begin(), snap->candidates.end(),
                                    [&](const auto& c) { return c.participant_id == ids[k]; });
    ASSERT_NE(found, snap->candidates.end()) << k;
    EXPECT_EQ(found->name, std::optional<std::string>(cases[k].name))
        << cases[k].source << " " << cases[k].provenance.value_or("NULL");
  }
}

TEST_F(Suggestions, TheSnapshotCountsDaysPerAccountAndTakesTheLatestNames) {
  const auto day = [](std::int64_t at) { return at / kSuggestDay; };
  const std::int64_t d = kNow - 10 * kSuggestDay;
  letter({.from = "ann@x.org", .from_name = "Ann Old", .at = d, .thread = "a1"});
  letter({.from = "ann@x.org", .from_name = "Ann New", .at = d + 60'000, .thread = "a2"});
  letter({.account = 2,
          .from = "ann@x.org",
          .from_name = "Ann Two",
          .at = d - 5 * kSuggestDay,
          .thread = "a3"});
  // The newest letter has a blank name: counted, but its name is not taken.
  letter({.from = "ann@x.org", .from_name = "   ", .at = d + kSuggestDay, .thread = "a4"});
  const auto bob = sent_to("bob@x.org", 3, 1);
  const std::string own = text("SELECT address FROM account WHERE id=1");
  const std::int64_t e = kNow - 2 * kSuggestDay;
  // Bob twice on one message counts that message once for the day.
  letter({.from = own,
          .to = {{.address = "bob@x.org", .name = "Bob Early"},
                 {.address = "bob@x.org", .role = sync::RecipientRole::kCc}},
          .at = e,
          .outgoing = true,
          .thread = "b1"});
  letter({.from = own,
          .to = {{.address = "bob@x.org", .name = "Bob Latest", .role = sync::RecipientRole::kBcc}},
          .at = e + 60'000,
          .outgoing = true,
          .thread = "b2"});
  const auto ann = participant("ann@x.org");

  const auto build = [&](const store::AccountFilter& scope) {
    return look([&](const store::Connection& c) {
      return suggest::build_snapshot(c, store::AccountFilter::all(), scope, store::Rev(0), "", {});
    });
  };
  const auto name_of = [](const suggest::Snapshot& s, std::int64_t id) {
    for (const auto& c : s.candidates) {
      if (c.participant_id == id) return c.name.value_or("");
    }
    return std::string("<missing>");
  };
  using Days = suggest::DayCounts;
  auto same = build(store::AccountFilter::all());
  ASSERT_THAT(same, IsOk());
  // One filter for both: days of every account together, in day order.
  EXPECT_EQ(same->received_days.at(ann), (Days{{day(d) - 5, 1}, {day(d), 2}, {day(d) + 1, 1}}));
  EXPECT_EQ(same->sent_days.at(bob), (Days{{day(e), 2}}));
  EXPECT_EQ(name_of(*same, ann), "Ann New");
  EXPECT_EQ(name_of(*same, bob), "Bob Latest");
  // A narrower scope counts per account, account by account.
  auto both = build(store::AccountFilter::only({1, 2}));
  ASSERT_THAT(both, IsOk());
  EXPECT_EQ(both->received_days.at(ann), (Days{{day(d), 2}, {day(d) + 1, 1}, {day(d) - 5, 1}}));
  auto first = build(store::AccountFilter::only({1}));
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(first->received_days.at(ann), (Days{{day(d), 2}, {day(d) + 1, 1}}));
  EXPECT_EQ(name_of(*first, ann), "Ann New");
}

}  // namespace
}  // namespace orvel::people::testing
