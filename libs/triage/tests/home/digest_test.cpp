// The digest on a real encrypted database in a fixed zone (Europe/Berlin): the 07:00 local
// boundary and a clock change, building with its texts and the 200 cap, folding older open
// digests, a day whose digest was archived, "Archive all" as one undoable action, mail
// leaving through other actions and its undo, unsubscribe ways and marking seen.
#include <date/tz.h>
#include <limits>

#include "../actions_fixture.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/stored_json.h"
#include "orvel/triage/digest.h"
#include "orvel/triage/digest_due.h"

namespace orvel::triage::testing {
namespace {

using ::orvel::testing::ErrorIs;
using ::orvel::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Moments in UTC milliseconds.
constexpr std::int64_t kJan15At0659 = 1'799'992'740'000;  // 06:59 in Berlin (UTC+1)
constexpr std::int64_t kJan15At0700 = 1'799'992'800'000;
constexpr std::int64_t kJan16At0700 = 1'800'079'200'000;
constexpr std::int64_t kMar27At0700 = 1'806'127'200'000;  // the day before clocks go forward
constexpr std::int64_t kMar28At0700 = 1'806'210'000'000;  // 07:00 CEST, 23 hours later
constexpr std::int64_t kOct30At0700 = 1'824'872'400'000;  // the day before clocks go back
constexpr std::int64_t kOct31At0700 = 1'824'962'400'000;  // 07:00 CET, 25 hours later
constexpr std::int64_t kMinute = 60'000;

core::time::TimeZone berlin() { return *core::time::TimeZone::named("Europe/Berlin"); }

TEST(DigestTime, TheDayStartsAtSevenLocalTimeAlsoOnDaysTheClocksChange) {
  struct Case {
    std::int64_t now;
    std::optional<std::string> day;
    std::int64_t next;
  };
  const Case cases[] = {
      {kJan15At0659, std::nullopt, kJan15At0700},
      {kJan15At0700, "2027-01-15", kJan16At0700},
      {kJan16At0700 - 1, std::nullopt, kJan16At0700},
      {kMar27At0700, "2027-03-27", kMar28At0700},
      {kMar28At0700 - kMinute, std::nullopt, kMar28At0700},
      {kOct30At0700, "2027-10-30", kOct31At0700},
      {kOct31At0700 - kMinute, std::nullopt, kOct31At0700},
      // Beyond the calendar's range a build is simply a day later, and at the end of time
      // at its last moment.
      {core::time::kMaxMoment + 1, std::nullopt, core::time::kMaxMoment + 1 + 86'400'000},
      {std::numeric_limits<std::int64_t>::max() - 1000, std::nullopt,
       std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(digest::due_day(c.now, berlin()), c.day) << c.now;
    EXPECT_EQ(digest::next_build_at(c.now, berlin()), c.next) << c.now;
  }
  EXPECT_EQ(digest::built_at("2027-03-28"), 1'806'217'200'000);
  // The first and the last day a clock can show: 07:00 UTC of them lies outside the moments a
  // build runs at, and is still their time.
  const auto kiritimati = *core::time::TimeZone::named("Pacific/Kiritimati");
  const auto far_west = *core::time::TimeZone::named("Etc/GMT+12");
  ASSERT_EQ(digest::due_day(core::time::kMaxMoment, kiritimati), "9999-12-31");
  ASSERT_EQ(digest::due_day(core::time::kMinMoment, far_west), "-9999-01-01");
  EXPECT_EQ(digest::built_at("9999-12-31"), 253'402'239'600'000);
  EXPECT_EQ(digest::built_at("-9999-01-01"), -377'705'091'600'000);
  EXPECT_EQ(digest::built_at("0000-02-29"), -62'162'096'400'000);
  EXPECT_EQ(digest::built_at("2027-02-30"), 0);
  EXPECT_EQ(digest::built_at("yesterday"), 0);
  // Only a day written as the digest writes it reads as one.
  for (const char* bad : {" 2027-03-28", "+2027-03-28", "2027-3-28", "2027-03-28x", "2027-03- 8",
                          "2027-+3-28", "2027-03-28 ", "27-03-28"}) {
    EXPECT_EQ(digest::built_at(bad), 0) << bad;
  }
}

class DigestTest : public EffectsTest {
 protected:
  // Low-value list mail in the Inbox.
  Stored junk(std::string thread, std::int64_t at, std::string subject,
              std::optional<std::string> liner = std::nullopt, std::int64_t account = 1) {
    auto s = mail({.account = account,
                   .thread = std::move(thread),
                   .at = at,
                   .from = "deals@shop.example",
                   .subject = std::move(subject),
                   .list_id = "<deals.shop.example>"});
    place(s, "bullshit", "llm", false, std::nullopt, std::move(liner));
    return s;
  }

  Result<std::optional<std::int64_t>> ensure(std::int64_t now) {
    return writing([&](store::WriteTx& tx) { return digest::ensure(tx, now, berlin()); });
  }
  std::optional<DigestView> view(std::optional<std::int64_t> id = std::nullopt) {
    auto got = reading([&](const store::Connection& c) {
      return digest::get(c, store::AccountFilter::all(), id);
    });
    EXPECT_THAT(got, IsOk());
    return got ? *got : std::nullopt;
  }
  std::vector<std::string> lines(const std::optional<DigestView>& v) {
    std::vector<std::string> out;
    if (v) {
      for (const auto& e : v->items) out.push_back(e.one_liner);
    }
    return out;
  }
  auto archive_all(std::int64_t id,
                   const store::AccountFilter& filter = store::AccountFilter::all()) {
    return writing([&](store::WriteTx& tx) {
      return digest::archive(tx, filter, id, kJan15At0700, *actions_, kernel::Caller::ui("main"));
    });
  }
  std::vector<std::string> digests() {
    return texts(
        "SELECT day || ':' || (seen_at IS NOT NULL) || ':' || (archived_at IS NOT NULL) "
        "FROM digest ORDER BY id");
  }
};

TEST_F(DigestTest, BuildsFromSevenWithTheOneLinerOrTheSubject) {
  junk("a", kJan15At0659 - kDay, "Old sale", "Sale ends soon");
  junk("b", kJan15At0659 - 2 * kDay, std::string(150, 'x'), "  ");
  junk("c", kJan15At0659 - 3 * kDay, "", std::nullopt);
  junk("d", kJan15At0659 - 4 * kDay, "Blank in any script", "\u3000\u00a0\u2028");
  EXPECT_THAT(ensure(kJan15At0659), IsOkAndHolds(std::nullopt));
  EXPECT_THAT(digests(), IsEmpty());

  auto id = ensure(kJan15At0700);
  ASSERT_THAT(id, IsOk());
  ASSERT_TRUE(id->has_value());
  auto v = view();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->digest_id, **id);
  EXPECT_EQ(v->built_at, kJan15At0700 + 3'600'000);  // 07:00 UTC
  EXPECT_FALSE(v->seen);
  EXPECT_THAT(lines(v), ElementsAre("Sale ends soon", std::string(139, 'x') + "…", "",
                                    "Blank in any script"));
  EXPECT_EQ(v->items[0].sender.address, "deals@shop.example");
  EXPECT_EQ(v->items[0].subject, "Old sale");

  // Reading again the same day adds nothing new and keeps the digest.
  EXPECT_THAT(ensure(kJan15At0700 + kMinute), IsOkAndHolds(*id));
  EXPECT_THAT(digests(), ElementsAre("2027-01-15:0:0"));
  auto head = reading(
      [&](const store::Connection& c) { return digest::headline(c, store::AccountFilter::all()); });
  ASSERT_THAT(head, IsOk());
  EXPECT_EQ(*head, (DigestHeadline{"Sale ends soon", **id, 4}));
}

TEST_F(DigestTest, ANewDayFoldsTheOpenDigestAndKeepsItUnseenOrSeen) {
  junk("a", kJan15At0659 - kDay, "A", "first");
  auto first = ensure(kJan15At0700);
  ASSERT_TRUE(first.has_value() && first->has_value());
  // Seen yesterday and nothing new: today's digest holds yesterday's items and stays seen.
  ASSERT_THAT(writing([&](store::WriteTx& tx) { return digest::mark_seen(tx, **first, 1); }),
              IsOk());
  auto second = ensure(kJan16At0700);
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_NE(**second, **first);
  EXPECT_THAT(digests(), ElementsAre("2027-01-16:1:0"));
  EXPECT_THAT(lines(view()), ElementsAre("first"));
  EXPECT_THAT(writing([&](store::WriteTx& tx) { return digest::mark_seen(tx, **first, 2); }),
              ErrorIs(ApiErrorIs(ErrorCode::kNotFound, "digest not found")));
  // New mail makes it unseen again.
  junk("b", kJan16At0700 - kMinute, "B", "second");
  EXPECT_THAT(ensure(kJan16At0700 + kMinute), IsOkAndHolds(*second));
  EXPECT_THAT(digests(), ElementsAre("2027-01-16:0:0"));
  EXPECT_THAT(lines(view()), ElementsAre("second", "first"));
}

TEST_F(DigestTest, TheNewestTwoHundredComeFirstAndTheRestWithTheNextBuild) {
  for (int i = 0; i < 203; ++i) {
    junk("t" + std::to_string(i), kJan15At0659 - kDay + i, "s", "n" + std::to_string(i));
  }
  ASSERT_THAT(ensure(kJan15At0700), IsOk());
  auto v = view();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->items.size(), 200U);
  EXPECT_EQ(v->items.back().one_liner, "n3");
  ASSERT_THAT(ensure(kJan15At0700 + 1), IsOk());
  EXPECT_EQ(view()->items.size(), 203U);
}

TEST_F(DigestTest, ArchiveAllIsOneActionAndUndoReopensTheDigest) {
  junk("a", kJan15At0659 - kDay, "A", "a");
  junk("b", kJan15At0659 - 2 * kDay, "B", "b");
  auto id = ensure(kJan15At0700);
  ASSERT_TRUE(id.has_value() && id->has_value());
  auto done = archive_all(**id);
  ASSERT_THAT(done, IsOk());
  EXPECT_EQ(done->affected, 2U);
  EXPECT_THAT(digests(), ElementsAre("2027-01-15:1:1"));
  // An archived digest keeps its items and lists them though they left the Inbox.
  EXPECT_THAT(lines(view(**id)), ElementsAre("a", "b"));
  EXPECT_EQ(view(), std::nullopt);
  // A day whose digest was archived gets none again that day.
  junk("c", kJan15At0700, "C", "c");
  EXPECT_THAT(ensure(kJan15At0700 + kMinute), IsOkAndHolds(std::nullopt));
  EXPECT_THAT(archive_all(**id), ErrorIs(ApiErrorIs(ErrorCode::kNotFound, "digest not found")));

  ASSERT_THAT(undo(*done), IsOk());
  EXPECT_THAT(digests(), ElementsAre("2027-01-15:1:0"));
  EXPECT_THAT(lines(view()), ElementsAre("a", "b"));
}

TEST_F(DigestTest, ArchiveAllRefusesEmptyAndReadOnlyDigests) {
  add_account(3, /*writable=*/false);
  exec("UPDATE account SET ai_enabled = 1");
  junk("r", kJan15At0659 - kDay, "R", "r", 3);
  auto id = ensure(kJan15At0700);
  ASSERT_TRUE(id.has_value() && id->has_value());
  EXPECT_THAT(archive_all(**id, store::AccountFilter::only({1})),
              ErrorIs(ApiErrorIs(ErrorCode::kNotFound, "digest is empty")));
  EXPECT_THAT(archive_all(**id),
              ErrorIs(ApiErrorIs(ErrorCode::kReadOnlyAccount,
                                 "every message of the digest is in a read-only mailbox")));
  EXPECT_THAT(digests(), ElementsAre("2027-01-15:0:0"));
}

// Only the writable messages are archived; the digest stays open with the read-only ones.
TEST_F(DigestTest, ArchiveAllTakesTheWritableAndLeavesTheReadOnlyItems) {
  add_account(3, /*writable=*/false);
  exec("UPDATE account SET ai_enabled = 1");
  junk("w", kJan15At0659 - kDay, "W", "w");
  junk("r", kJan15At0659 - 2 * kDay, "R", "r", 3);
  auto id = ensure(kJan15At0700);
  ASSERT_TRUE(id.has_value() && id->has_value());
  auto done = archive_all(**id);
  ASSERT_THAT(done, IsOk());
  EXPECT_EQ(done->affected, 1U);
  EXPECT_THAT(digests(), ElementsAre("2027-01-15:0:0"));
  EXPECT_THAT(lines(view(**id)), ElementsAre("r"));
}

TEST_F(DigestTest, TrashingOneConversationTakesOnlyItsItemsAndUndoPutsThemBack) {
  const auto a = junk("a", kJan15At0659 - kDay, "A", "a");
  junk("b", kJan15At0659 - 2 * kDay, "B", "b");
  auto id = ensure(kJan15At0700);
  ASSERT_TRUE(id.has_value() && id->has_value());
  auto done =
      apply(act::kind::Trash{}, act::target::Threads{{contract::ids::ThreadId(a.conversation)}});
  ASSERT_THAT(done, IsOk());
  EXPECT_THAT(lines(view()), ElementsAre("b"));
  EXPECT_THAT(texts("SELECT entity_key || '=' || before_json FROM action_effect WHERE entity = "
                    "'triage.digest'"),
              ElementsAre(std::to_string(**id) + ":" + std::to_string(a.message) + "=\"a\""));
  ASSERT_THAT(undo(*done), IsOk());
  EXPECT_THAT(lines(view()), ElementsAre("a", "b"));
}

// A stored one-liner whose bytes are not UTF-8 (kept from an older version) is journaled with
// replacement characters; it must not fail the trashing it rides along with.
TEST_F(DigestTest, TrashingAnItemWhoseTextIsNotUtf8StillTrashes) {
  const auto a = junk("a", kJan15At0659 - kDay, "A", "a");
  junk("b", kJan15At0659 - 2 * kDay, "B", "b");
  auto id = ensure(kJan15At0700);
  ASSERT_TRUE(id.has_value() && id->has_value());
  exec("UPDATE digest_item SET one_liner = CAST(X'61FF' AS TEXT) WHERE message_id = " +
       std::to_string(a.message));
  auto done =
      apply(act::kind::Trash{}, act::target::Threads{{contract::ids::ThreadId(a.conversation)}});
  ASSERT_THAT(done, IsOk());
  EXPECT_THAT(lines(view()), ElementsAre("b"));
  EXPECT_THAT(texts("SELECT before_json FROM action_effect WHERE entity = 'triage.digest'"),
              ElementsAre("\"a\xEF\xBF\xBD\""));
}

TEST_F(DigestTest, ItemsOfferTheWaysTheirListAnnounces) {
  const auto mailto = junk("a", kJan15At0659 - kDay, "A", "a");
  const auto click = junk("b", kJan15At0659 - 2 * kDay, "B", "b");
  exec("UPDATE message SET list_unsubscribe = '<mailto:leave@shop.example>' WHERE id = " +
       std::to_string(mailto.message));
  exec(
      "UPDATE message SET list_unsubscribe = '<https://shop.example/u?x=1>', "
      "list_unsubscribe_post = 'List-Unsubscribe=One-Click' WHERE id = " +
      std::to_string(click.message));
  ASSERT_THAT(ensure(kJan15At0700), IsOk());
  auto v = view();
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->items.size(), 2U);
  EXPECT_EQ(v->items[0].unsubscribe,
            (DigestUnsubscribe{{"mailto"}, std::nullopt, "deals.shop.example"}));
  EXPECT_EQ(v->items[1].unsubscribe,
            (DigestUnsubscribe{{"one_click", "browser"}, "shop.example", "deals.shop.example"}));
}

// Undo of an item's removal puts it into its own open digest, else the latest open one, else
// its own reopened; an archive time comes back only as a 64-bit integer.
TEST_F(DigestTest, ARevertPutsTheItemWhereADigestCanTakeIt) {
  struct Case {
    const char* name;
    const char* digests;  // rows (id, day, archived_at) before the revert
    std::string key;
    std::string field;
    std::optional<std::string> before;
    std::vector<std::string> want;  // "id:archived:message=text" per digest and item
  };
  std::vector<Case> cases = {
      {"own open",
       "(1,'2027-01-10',NULL),(2,'2027-01-11',NULL)",
       "1:7",
       "item",
       "\"x\"",
       {"1:0:7=x", "2:0:-"}},
      {"own archived, another open",
       "(1,'2027-01-10',5),(2,'2027-01-11',NULL)",
       "1:7",
       "item",
       "\"x\"",
       {"1:1:-", "2:0:7=x"}},
      {"own gone, another open", "(2,'2027-01-11',NULL)", "1:7", "item", "\"x\"", {"2:0:7=x"}},
      {"own archived, none open", "(1,'2027-01-10',5)", "+1:7", "item", "\"x\"", {"1:0:7=x"}},
      {"own gone, none open", "(2,'2027-01-11',5)", "1:7", "item", "\"x\"", {"2:1:-"}},
      {"before not a text", "(1,'2027-01-10',NULL)", "1:7", "item", "7", {"1:0:-"}},
      {"key without a message", "(1,'2027-01-10',NULL)", "1", "item", "\"x\"", {"1:0:-"}},
      {"archive time", "(1,'2027-01-10',NULL)", "1", "archived_at", "123", {"1:1:-"}},
      {"archive time past 64 bits",
       "(1,'2027-01-10',5)",
       "1",
       "archived_at",
       "9223372036854775808",
       {"1:0:-"}},
      {"archive time absent", "(1,'2027-01-10',5)", "1", "archived_at", std::nullopt, {"1:0:-"}},
      {"another field", "(1,'2027-01-10',5)", "1", "seen_at", "null", {"1:1:-"}},
  };
  // A before text that is no JSON text restores neither an item nor an archive time.
  for (const auto& d : ::orvel::testing::not_json_copies("\"x\"")) {
    cases.push_back({d.what, "(1,'2027-01-10',NULL)", "1:7", "item", d.text, {"1:0:-"}});
  }
  for (const auto& d : ::orvel::testing::not_json_copies("123")) {
    cases.push_back({d.what, "(1,'2027-01-10',5)", "1", "archived_at", d.text, {"1:0:-"}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM digest");
    exec(std::string("INSERT INTO digest(id, day, archived_at, view_key) SELECT column1, "
                     "column2, column3, 'bullshit' FROM (VALUES ") +
         c.digests + ")");
    ASSERT_THAT(writing([&](store::WriteTx& tx) {
                  std::optional<std::string_view> before;
                  if (c.before) before = *c.before;
                  return digest::revert(tx, c.key, c.field, before);
                }),
                IsOk());
    EXPECT_EQ(texts("SELECT g.id || ':' || (g.archived_at IS NOT NULL) || ':' || "
                    "COALESCE(i.message_id || '=' || i.one_liner, '-') FROM digest g LEFT JOIN "
                    "digest_item i ON i.digest_id = g.id ORDER BY g.id, i.message_id"),
              c.want);
  }
}

TEST_F(DigestTest, TheTimerBuildsTheDayAndArmsItselfForTheNextMorning) {
  clock_->set_tz(date::locate_zone("Europe/Berlin"));
  clock_->set(kJan15At0659);
  const auto timer = [&] {
    return texts(
        "SELECT due_at || ':' || state FROM scheduled_job WHERE kind = 'digest_build' "
        "AND target = 'digest'");
  };
  // Start-up arms it once; a second start keeps the pending timer.
  ASSERT_THAT(writing([&](store::WriteTx& tx) {
                return digest::arm(tx, *kernel_.due, kJan15At0659, berlin());
              }),
              IsOk());
  ASSERT_THAT(writing([&](store::WriteTx& tx) {
                return digest::arm(tx, *kernel_.due, kJan15At0659 + kMinute, berlin());
              }),
              IsOk());
  EXPECT_THAT(timer(), ElementsAre(std::to_string(kJan15At0700) + ":pending"));

  junk("a", kJan15At0659 - kDay, "A", "a");
  clock_->set(kJan15At0700);
  auto ctx = kernel_.provide(kernel::Ctx::builder().clock(clock_).bus(bus_))
                 .provide<store::Db>(std::make_shared<store::Db>(db()))
                 .build();
  auto fired =
      orvel::testing::run(io_, DigestDue().fire(ctx, kernel::DueKind::kDigestBuild, "digest", 1));
  ASSERT_THAT(fired, IsOk());
  EXPECT_THAT(digests(), ElementsAre("2027-01-15:0:0"));
  EXPECT_THAT(timer(), ElementsAre(std::to_string(kJan16At0700) + ":pending"));

  // Without a scheduler the day is still built, and the timer is left as it is.
  exec("DELETE FROM digest_item; DELETE FROM digest");
  auto unscheduled = kernel::Ctx::builder()
                         .clock(clock_)
                         .bus(bus_)
                         .provide<store::Db>(std::make_shared<store::Db>(db()))
                         .build();
  EXPECT_THAT(orvel::testing::run(
                  io_, DigestDue().fire(unscheduled, kernel::DueKind::kDigestBuild, "digest", 1)),
              IsOk());
  EXPECT_THAT(digests(), ElementsAre("2027-01-15:0:0"));
  EXPECT_THAT(timer(), ElementsAre(std::to_string(kJan16At0700) + ":pending"));

  // Another kind is none of its business; without a store it is not wired.
  auto other =
      orvel::testing::run(io_, DigestDue().fire(ctx, kernel::DueKind::kSnoozeEnd, "digest", 1));
  EXPECT_THAT(other, IsOk());
  auto bare = kernel::Ctx::builder().clock(clock_).bus(bus_).build();
  EXPECT_THAT(
      orvel::testing::run(io_, DigestDue().fire(bare, kernel::DueKind::kDigestBuild, "digest", 1)),
      ErrorIs(::testing::Field(&ApiError::code, ErrorCode::kInternal)));
}

}  // namespace
}  // namespace orvel::triage::testing
