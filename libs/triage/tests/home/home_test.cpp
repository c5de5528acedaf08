// The Home brief on a real encrypted database in a fixed zone (Europe/Berlin): day bounds
// over both clock changes, the empty headline, block order and caps, the important sources,
// the digest line, tracking windows and mail back today, checked against golden JSON.
#include <limits>
#include <nlohmann/json.hpp>

#include "../actions_fixture.h"
#include "orvel/triage/digest.h"
#include "orvel/triage/extraction.h"
#include "orvel/triage/home.h"

namespace orvel::triage::testing {
namespace {

using ::testing::ElementsAre;

core::time::TimeZone home_zone() { return *core::time::TimeZone::named("Europe/Berlin"); }

TEST(HomeBounds, DaysAndWeeksFollowTheLocalCalendarOverClockChanges) {
  struct Case {
    const char* name;
    std::int64_t now;
    HomeBounds want;
  };
  constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();
  const Case cases[] = {
      {"friday", 1'800'000'000'000, {1'799'967'600'000, 1'800'054'000'000, 1'800'226'800'000}},
      {"saturday before spring",
       1'806'145'200'000,
       {1'806'102'000'000, 1'806'188'400'000, 1'806'271'200'000}},
      {"sunday of spring: 23 hours",
       1'806'228'000'000,
       {1'806'188'400'000, 1'806'271'200'000, 1'806'271'200'000}},
      {"sunday of autumn: 25 hours",
       1'824'980'400'000,
       {1'824'933'600'000, 1'825'023'600'000, 1'825'023'600'000}},
      {"beyond the calendar",
       core::time::kMaxMoment + 5,
       {core::time::kMaxMoment + 5, core::time::kMaxMoment + 5 + 86'400'000,
        core::time::kMaxMoment + 5 + 604'800'000}},
      // At the end of time the later bounds stop at its last moment.
      {"the end of time", kLast - 1000, {kLast - 1000, kLast, kLast}},
  };
  for (const auto& c : cases) {
    const auto got = home::bounds(c.now, home_zone());
    EXPECT_EQ(std::tie(got.today_start, got.tomorrow_start, got.next_week_start),
              std::tie(c.want.today_start, c.want.tomorrow_start, c.want.next_week_start))
        << c.name;
  }
}

// A local midnight that the clock skips starts the day at the first moment after the jump; one
// that comes twice starts it at the first of the two.
TEST(HomeBounds, AMidnightSkippedMovesOnAndOneTwiceTakesTheFirst) {
  struct Case {
    const char* zone;
    std::int64_t now;
    std::int64_t today_start;
  };
  const Case cases[] = {
      {"America/Sao_Paulo", 1'541'332'800'000, 1'541'300'400'000},  // 2018-11-04, 00:00 skipped
      {"America/Havana", 1'699'200'000'000, 1'699'156'800'000},     // 2023-11-05, 00:00 twice
  };
  for (const auto& c : cases) {
    EXPECT_EQ(home::bounds(c.now, *core::time::TimeZone::named(c.zone)).today_start, c.today_start)
        << c.zone;
  }
}

class HomeTest : public EffectsTest {
 protected:
  // The open digest of one list deal, with no important sources; the deal's mail.
  auto digest_of_one_deal() {
    set("home.importantSources", nlohmann::json::array());
    const auto junk = mail({.thread = "j",
                            .at = kNow - 100,
                            .from = "deals@shop.example",
                            .subject = "Deal",
                            .list_id = "<deals.shop.example>"});
    place(junk, "bullshit", "llm", false, std::nullopt, "A deal of the day");
    EXPECT_THAT(writing([&](store::WriteTx& tx) { return digest::ensure(tx, kNow, home_zone()); }),
                IsOk());
    return junk;
  }
  HomeBrief run(contract::types::triage::HomeBriefInput input = {},
                store::AccountFilter filter = store::AccountFilter::all()) {
    auto got = reading([&](const store::Connection& c) {
      return home::brief(c, filter, input, kNow, home_zone());
    });
    EXPECT_THAT(got, IsOk());
    return got ? std::move(*got) : HomeBrief{};
  }
  // The brief's JSON with its revision replaced, so goldens do not depend on it.
  std::string golden(const HomeBrief& b) {
    auto j = nlohmann::json::parse(home::to_json(b));
    j["rev"] = 0;
    return j.dump();
  }
  // "type:count" per block, counting rows (or today+week meetings) and the more count.
  std::vector<std::string> shape(const HomeBrief& b) {
    std::vector<std::string> out;
    const auto whole = nlohmann::json::parse(home::to_json(b));
    for (const auto& block : whole["blocks"]) {
      std::string line = block["type"].get<std::string>();
      for (const char* key : {"rows", "iOwe", "theyOwe", "today", "overdue", "week"}) {
        if (block.contains(key)) line += ":" + std::to_string(block[key].size());
      }
      if (block.contains("more")) line += "+" + std::to_string(block["more"].get<int>());
      out.push_back(line);
    }
    return out;
  }
};

TEST_F(HomeTest, NothingToShowGivesTheEmptyHeadline) {
  EXPECT_EQ(golden(run()), R"({"blocks":[],"emptyHeadline":"Suspiciously quiet","rev":0})");
  set("home.emptyHeadline", "  All calm  ");
  EXPECT_EQ(golden(run()), R"({"blocks":[],"emptyHeadline":"  All calm  ","rev":0})");
  set("home.emptyHeadline", "   ");
  EXPECT_EQ(run().empty_headline, "Suspiciously quiet");
  set("home.emptyHeadline", "\u00a0\u3000");
  EXPECT_EQ(run().empty_headline, "Suspiciously quiet");
  // Any white space counts, and a value that is not text degrades to the default.
  for (const nlohmann::json& blank :
       {nlohmann::json("\t\f\u0085\u2028\u2007"), nlohmann::json(""), nlohmann::json(7),
        nlohmann::json::array({"Calm"}), nlohmann::json(nullptr)}) {
    set("home.emptyHeadline", blank);
    EXPECT_EQ(run().empty_headline, "Suspiciously quiet") << blank.dump();
  }
  // A text with white space inside is returned as stored.
  set("home.emptyHeadline", "\u2028Calm\u3000here\t");
  EXPECT_EQ(run().empty_headline, "\u2028Calm\u3000here\t");
}

// Two copies of one meeting differ only in the case and white space of their titles: one
// is shown, whatever the script.
TEST_F(HomeTest, MeetingsOfTheSameTitleAndStartAreShownOnce) {
  exec(
      "INSERT INTO calendar(id, account_id, remote_id, name, is_primary, selected_home) VALUES "
      "(1, 1, 'c1', 'Main', 1, 1)");
  const std::string at = std::to_string(kNow + 3'600'000);
  exec(
      "INSERT INTO calendar_event(calendar_id, remote_id, title, starts_at, ends_at, all_day) "
      "VALUES (1, 'a', '\xD0\x92\xD1\x81\xD1\x82\xD1\x80\xD0\xB5\xD1\x87\xD0\xB0', " +
      at +
      ", NULL, 0), (1, 'b', '\xD0\x92\xD0\xA1\xD0\xA2\xD0\xA0\xD0\x95\xD0\xA7\xD0\x90\xC2\xA0', " +
      at + ", NULL, 0)");  // Встреча, ВСТРЕЧА and a no-break space
  const auto b = run();
  const auto whole = nlohmann::json::parse(home::to_json(b));
  std::size_t shown = 0;
  for (const auto& block : whole["blocks"]) {
    if (block["type"] == "meetings") shown += block["today"].size() + block["week"].size();
  }
  EXPECT_EQ(shown, 1U) << whole.dump();
}

// A stored title whose bytes are not UTF-8 (a row from an older version) is written with
// replacement characters; the brief itself still loads.
TEST_F(HomeTest, MeetingTitleNotUtf8IsWrittenReplaced) {
  exec(
      "INSERT INTO calendar(id, account_id, remote_id, name, is_primary, selected_home) VALUES "
      "(1, 1, 'c1', 'Main', 1, 1)");
  exec(
      "INSERT INTO calendar_event(calendar_id, remote_id, title, starts_at, ends_at, all_day) "
      "VALUES (1, 'a', CAST(X'5374616EFF' AS TEXT), " +
      std::to_string(kNow + 3'600'000) + ", NULL, 0)");  // "Stan" and a lone 0xFF
  const auto b = run();
  std::string text;
  ASSERT_NO_THROW(text = home::to_json(b));
  const auto whole = nlohmann::json::parse(text);
  std::vector<std::string> titles;
  for (const auto& block : whole["blocks"]) {
    if (block["type"] != "meetings") continue;
    for (const auto& m : block["today"]) titles.push_back(m["title"]);
  }
  EXPECT_THAT(titles, ::testing::ElementsAre("Stan\xEF\xBF\xBD")) << whole.dump();
}

// A timed meeting of today leaves once its end lies an hour back.
TEST_F(HomeTest, MeetingsThatEndedStayForAnHour) {
  exec(
      "INSERT INTO calendar(id, account_id, remote_id, name, is_primary, selected_home) VALUES "
      "(1, 1, 'c1', 'Main', 1, 1)");
  const std::string start = std::to_string(kNow - 7'200'000);
  for (const auto& [title, ended_ago] :
       {std::pair{"sixty-one", 61}, {"sixty", 60}, {"fifty-nine", 59}}) {
    exec(
        "INSERT INTO calendar_event(calendar_id, remote_id, title, starts_at, ends_at, all_day) "
        "VALUES (1, '" +
        std::string(title) + "', '" + title + "', " + start + ", " +
        std::to_string(kNow - static_cast<std::int64_t>(ended_ago) * 60'000) + ", 0)");
  }
  const auto whole = nlohmann::json::parse(home::to_json(run()));
  std::vector<std::string> today;
  for (const auto& block : whole["blocks"]) {
    if (block["type"] != "meetings") continue;
    for (const auto& m : block["today"]) today.push_back(m["title"]);
  }
  EXPECT_THAT(today, ::testing::UnorderedElementsAre("fifty-nine")) << whole.dump();
}

TEST_F(HomeTest, ImportantMailShowsThirtyAndCountsTheRest) {
  for (int i = 0; i < 45; ++i) mail({.thread = "p" + std::to_string(i), .at = kNow - 1000 + i});
  auto b = run();
  EXPECT_THAT(shape(b), ElementsAre("important:30+15"));
  EXPECT_EQ(b.rev, reading([](const store::Connection& c) { return db::rev(c); }));
  // The newest first.
  const auto& rows = std::get<home_block::Important>(b.blocks[0]).rows;
  ASSERT_FALSE(rows.empty());
  EXPECT_GT(rows.front().last_message_at.value(), rows.back().last_message_at.value());

  // Sources that are not names, twice, or unknown count once or not at all.
  set("home.importantSources", nlohmann::json::array({"vip", "vip", "nonsense", 3}));
  EXPECT_THAT(reading([](const store::Connection& c) { return home::important_sources(c); }),
              ElementsAre("vip"));
  EXPECT_THAT(shape(run()), ::testing::IsEmpty());
  set("home.importantSources", "primary");
  EXPECT_THAT(shape(run()), ::testing::IsEmpty());
}

// A reply owed ends once the owner answered after the last incoming message, also when the
// sent copy was deleted since: the answer went out all the same.
TEST_F(HomeTest, RepliesOwedEndWithAnyAnswerSentAfterTheLastIncomingMessage) {
  set("home.importantSources", nlohmann::json::array());
  struct Case {
    const char* thread;
    std::optional<bool> answer;  // none: no answer; else whether its sent copy was deleted
    bool owed;
  };
  const Case cases[] = {
      {"unanswered", std::nullopt, true},
      {"answered", false, false},
      {"answered, copy deleted", true, false},
  };
  std::vector<std::int64_t> want;
  std::int64_t at = kNow - 10'000;
  for (const auto& c : cases) {
    const auto in = mail({.thread = c.thread, .at = at});
    place(in, "primary", "llm");
    exec("UPDATE classification SET needs_reply = 1 WHERE message_id = " +
         std::to_string(in.message));
    if (c.answer) {
      const auto out = mail({.thread = c.thread, .at = at + 100, .outgoing = true});
      if (*c.answer) {
        exec("UPDATE message SET deleted_at = " + std::to_string(at + 200) +
             " WHERE id = " + std::to_string(out.message));
      }
    }
    if (c.owed) want.push_back(in.conversation);
    at += 1'000;
  }
  const auto whole = nlohmann::json::parse(home::to_json(run()));
  std::vector<std::int64_t> owed;
  for (const auto& block : whole["blocks"]) {
    if (block["type"] != "replies") continue;
    for (const auto& row : block["iOwe"]) owed.push_back(row["threadId"].get<std::int64_t>());
  }
  EXPECT_EQ(owed, want) << whole.dump();
}

TEST_F(HomeTest, BlocksComeInTheirOrderWithTheDigestLineTrackingAndMailBackToday) {
  set("home.importantSources", nlohmann::json::array());
  const auto tracked_soon = mail({.thread = "t1", .at = kNow - 500});
  const auto tracked_late = mail({.thread = "t2", .at = kNow - 400});
  const auto snoozed = mail({.thread = "s1", .at = kNow - 300});
  const auto snoozed_tomorrow = mail({.thread = "s2", .at = kNow - 200});
  const auto junk = mail({.thread = "j",
                          .at = kNow - 100,
                          .from = "deals@shop.example",
                          .subject = "Deal",
                          .list_id = "<deals.shop.example>"});
  place(junk, "bullshit", "llm", false, std::nullopt, "A deal of the day");
  ASSERT_THAT(writing([&](store::WriteTx& tx) { return digest::ensure(tx, kNow, home_zone()); }),
              IsOk());
  const std::int64_t hour = 3'600'000;
  exec(
      "INSERT INTO conversation_state(conversation_id, track_until, device_id, updated_at) "
      "VALUES (" +
      std::to_string(tracked_soon.conversation) + ", " + std::to_string(kNow + 2 * hour) +
      ", 'd', 0), (" + std::to_string(tracked_late.conversation) + ", " +
      std::to_string(kNow + 13 * hour) + ", 'd', 0)");
  exec("UPDATE conv_index SET tracked = 1 WHERE conversation_id IN (" +
       std::to_string(tracked_soon.conversation) + ", " +
       std::to_string(tracked_late.conversation) + ")");
  // Back at 23:59 local today, and at midnight.
  exec("UPDATE conv_index SET placement = 'snoozed', snoozed_until = " +
       std::to_string(1'800'054'000'000 - 60'000) +
       " WHERE conversation_id = " + std::to_string(snoozed.conversation));
  exec("UPDATE conv_index SET placement = 'snoozed', snoozed_until = " +
       std::to_string(1'800'054'000'000) +
       " WHERE conversation_id = " + std::to_string(snoozed_tomorrow.conversation));

  auto b = run();
  EXPECT_THAT(shape(b), ElementsAre("replies:0:2", "digest", "tracking:2+0", "backToday:1"));
  auto j = nlohmann::json::parse(home::to_json(b));
  auto digest_block = j["blocks"][1];
  digest_block.erase("digestId");
  EXPECT_EQ(digest_block.dump(), R"({"count":1,"headline":"A deal of the day","type":"digest"})");
  EXPECT_EQ(j["emptyHeadline"], nullptr);
  EXPECT_EQ(j["blocks"][3]["rows"][0]["threadId"], snoozed.conversation);

  struct Window {
    const char* setting;
    std::vector<std::string> want;
  };
  for (const Window& w : {Window{"12h", {"replies:0:2", "digest", "tracking:1+0", "backToday:1"}},
                          Window{"3d", {"replies:0:2", "digest", "tracking:2+0", "backToday:1"}}}) {
    set("home.trackingWindow", w.setting);
    EXPECT_EQ(shape(run()), w.want) << w.setting;
  }

  // A scope of another account sees none of its mail; the open digest keeps its empty block.
  contract::types::triage::HomeBriefInput other;
  other.scope = contract::types::common::AccountScope{
      std::vector<contract::ids::AccountId>{contract::ids::AccountId(2)}};
  EXPECT_THAT(shape(run(other)), ElementsAre("digest"));
}

// The open digest keeps its block when none of its items can be shown: its count is 0 and its
// line empty, for a caller whose accounts hold none of them as for items that left the Inbox.
TEST_F(HomeTest, DigestWithNothingToShowStillGivesItsBlock) {
  const auto junk = digest_of_one_deal();
  contract::types::triage::HomeBriefInput other;
  other.scope = contract::types::common::AccountScope{
      std::vector<contract::ids::AccountId>{contract::ids::AccountId(2)}};
  exec("UPDATE conv_index SET in_inbox = 0 WHERE conversation_id = " +
       std::to_string(junk.conversation));
  struct Case {
    const char* name;
    contract::types::triage::HomeBriefInput input;
  };
  for (const Case& c : {Case{"left the Inbox", {}}, Case{"another account", other}}) {
    auto j = nlohmann::json::parse(home::to_json(run(c.input)));
    ASSERT_EQ(j["blocks"].size(), 1U) << c.name << " " << j.dump();
    auto block = j["blocks"][0];
    EXPECT_TRUE(block["digestId"].is_number_integer()) << c.name;
    block.erase("digestId");
    EXPECT_EQ(block.dump(), R"({"count":0,"headline":"","type":"digest"})") << c.name;
    EXPECT_EQ(j["emptyHeadline"], nullptr) << c.name;
  }
}

// The digest line is its first item's one-liner cut to 140 characters, however many bytes
// each takes, and trimmed at any white space.
TEST_F(HomeTest, DigestLineKeepsAtMostOneHundredFortyCharacters) {
  digest_of_one_deal();
  const auto times = [](std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  struct Case {
    std::string one_liner;
    std::string headline;
  };
  const Case cases[] = {
      {times("\u00e9", 140), times("\u00e9", 140)},
      {times("\u00e9", 141), times("\u00e9", 139) + "\u2026"},
      {times("\u4e2d", 139), times("\u4e2d", 139)},
      {"\u3000" + times("a", 140) + "\u00a0\u2028", times("a", 140)},
      {times("a", 141), times("a", 139) + "\u2026"},
  };
  for (const auto& c : cases) {
    exec("UPDATE digest_item SET one_liner = '" + c.one_liner + "'");
    const auto b = run();
    ASSERT_EQ(b.blocks.size(), 1U);
    const auto* d = std::get_if<home_block::Digest>(&b.blocks[0]);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->headline, c.headline) << c.one_liner;
  }
}

// A reply to-do on a conversation that is both owed a reply and important is left to those
// blocks; on one that is only owed a reply, or with another task, it stays. Upcoming to-dos
// alone still give the block, counted but not listed unless asked for.
TEST_F(HomeTest, ReplyTodosOfImportantOwedMailAreLeftOutAndUpcomingOnesCounted) {
  const auto in = mail({.thread = "a", .at = kNow - 10'000});
  place(in, "primary", "llm");
  exec("UPDATE classification SET needs_reply = 1 WHERE message_id = " +
       std::to_string(in.message));
  const std::int64_t today = kNow + 3'600'000;
  const std::int64_t later = kNow + 3 * 86'400'000;
  const auto add = [&](const std::string& text, std::int64_t due) {
    exec(
        "INSERT INTO todo(account_id, message_id, text, due_at, owner, status, created_at) "
        "VALUES (1, " +
        std::to_string(in.message) + ", '" + text + "', " + std::to_string(due) +
        ", 'me', 'open', 0)");
  };
  add("Reply to Ann about the offer", today);
  add("Book the flight", today);
  const auto texts = [&](const HomeBrief& b, bool upcoming) {
    std::vector<std::string> out;
    for (const auto& block : b.blocks) {
      if (const auto* t = std::get_if<home_block::Todos>(&block)) {
        for (const auto& item : upcoming ? t->upcoming : t->today) out.push_back(item.text);
      }
    }
    return out;
  };
  EXPECT_THAT(texts(run(), false), ElementsAre("Book the flight"));
  set("home.importantSources", nlohmann::json::array({"vip"}));
  EXPECT_THAT(texts(run(), false),
              ::testing::UnorderedElementsAre("Reply to Ann about the offer", "Book the flight"));

  exec("DELETE FROM todo");
  add("Call the bank", later);
  const auto b = run();
  std::optional<home_block::Todos> block;
  for (const auto& x : b.blocks) {
    if (const auto* t = std::get_if<home_block::Todos>(&x)) block = *t;
  }
  ASSERT_TRUE(block.has_value());
  EXPECT_TRUE(block->today.empty() && block->overdue.empty() && block->upcoming.empty());
  EXPECT_EQ(block->upcoming_count, 1U);
  contract::types::triage::HomeBriefInput show;
  show.show_upcoming_todos = true;
  EXPECT_THAT(texts(run(show), true), ElementsAre("Call the bank"));
}

// A tracked conversation without a deadline is shown only without a window; one that came
// back by a track rule is shown while it is in the Inbox, whatever the window.
TEST_F(HomeTest, TrackingWithoutADeadlineNeedsTheWholeWindow) {
  set("home.importantSources", nlohmann::json::array());
  const auto open = mail({.thread = "open", .at = kNow - 500});
  const auto back = mail({.thread = "back", .at = kNow - 400});
  const auto gone = mail({.thread = "gone", .at = kNow - 300});
  exec("UPDATE conv_index SET tracked = 1 WHERE conversation_id = " +
       std::to_string(open.conversation));
  exec("UPDATE conv_index SET returned_flag = 'track' WHERE conversation_id IN (" +
       std::to_string(back.conversation) + ", " + std::to_string(gone.conversation) + ")");
  exec("UPDATE conv_index SET in_inbox = 0 WHERE conversation_id = " +
       std::to_string(gone.conversation));
  // Due in two days: inside "3d", outside "12h" and "24h".
  const auto due = mail({.thread = "due", .at = kNow - 200});
  exec("UPDATE conv_index SET tracked = 1 WHERE conversation_id = " +
       std::to_string(due.conversation));
  exec(
      "INSERT INTO conversation_state(conversation_id, track_until, track_status, device_id, "
      "updated_at) VALUES(" +
      std::to_string(due.conversation) + ", " + std::to_string(kNow + 2 * 86'400'000) +
      ", 'waiting', 'd', 0)");
  const auto tracked = [&] {
    std::vector<std::int64_t> out;
    for (const auto& block : run().blocks) {
      if (const auto* t = std::get_if<home_block::Tracking>(&block)) {
        for (const auto& r : t->rows) out.push_back(r.thread_id.value());
      }
    }
    return out;
  };
  struct Case {
    const char* setting;
    std::vector<std::int64_t> want;
  };
  for (const Case& c : {Case{"24h", {back.conversation}}, Case{"", {back.conversation}},
                        Case{"12h", {back.conversation}}, Case{"3D", {back.conversation}},
                        Case{"3d", {back.conversation, due.conversation}},
                        Case{"all", {open.conversation, back.conversation, due.conversation}}}) {
    set("home.trackingWindow", c.setting);
    EXPECT_EQ(tracked(), c.want) << c.setting;
  }
}

// Invitations in mail stand beside the calendar: one the calendar already lists by its UID,
// one that cannot be answered without a UID, one with a calendar entry's start and title, and
// one still waiting for the owner's answer are left out. The week holds its first five.
TEST_F(HomeTest, InvitationsInMailAndTheWeekBesideTheCalendar) {
  exec(
      "INSERT INTO calendar(id, account_id, remote_id, name, is_primary, selected_home) VALUES "
      "(1, 1, 'c1', 'Main', 1, 1)");
  const std::int64_t hour = 3'600'000;
  const auto event = [&](const std::string& title, std::int64_t at, const char* uid) {
    exec(
        "INSERT INTO calendar_event(calendar_id, remote_id, ical_uid, title, starts_at, "
        "all_day) VALUES (1, '" +
        title + "', " + (uid ? "'" + std::string(uid) + "'" : "NULL") + ", '" + title + "', " +
        std::to_string(at) + ", 0)");
  };
  const auto invite = [&](const std::string& title, std::int64_t at, const char* uid,
                          bool answerable, bool answered) {
    const auto m = mail({.thread = title, .at = kNow - hour});
    contract::types::extraction::InviteExtraction inv;
    inv.title = title;
    inv.starts_at = at;
    inv.rsvp_possible = answerable;
    if (answered) inv.my_status = contract::enums::PartStat::kAccepted;
    nlohmann::json extras = {{"method", "REQUEST"}};
    extras["uid"] = uid ? nlohmann::json(uid) : nlohmann::json(nullptr);
    ASSERT_THAT(writing([&](store::WriteTx& tx) {
                  return extraction::upsert(tx, m.message, extraction::Kind::kInvite,
                                            contract::types::extraction::InviteVariant{inv}, extras,
                                            true, std::nullopt);
                }),
                IsOk());
  };
  set("home.importantSources", nlohmann::json::array());
  event("Sync", kNow + 2 * hour, "u1");
  invite("Sync by mail", kNow + 3 * hour, "u1", true, true);
  invite("Sync", kNow + 2 * hour, nullptr, true, true);
  invite("Not answerable", kNow + 4 * hour, nullptr, false, false);
  invite("Waiting", kNow + 4 * hour, nullptr, true, false);
  invite("Answered", kNow + 5 * hour, nullptr, true, true);
  invite("Own UID", kNow + 6 * hour, "u2", false, false);
  // Saturday and Sunday, before the week that starts on Monday.
  const std::int64_t saturday = 1'800'054'000'000 + 9 * hour;
  for (int i = 0; i < 7; ++i) event("Week " + std::to_string(i), saturday + i * 5 * hour, nullptr);
  event("Next week", 1'800'226'800'000, nullptr);

  const auto whole = nlohmann::json::parse(home::to_json(run()));
  std::vector<std::string> today;
  std::vector<std::string> week;
  for (const auto& block : whole["blocks"]) {
    if (block["type"] != "meetings") continue;
    for (const auto& m : block["today"]) {
      today.push_back(m["title"].get<std::string>() + "/" + m["source"].get<std::string>());
    }
    for (const auto& m : block["week"]) week.push_back(m["title"]);
  }
  EXPECT_THAT(today, ElementsAre("Sync/calendar", "Answered/invite", "Own UID/invite"))
      << whole.dump();
  EXPECT_THAT(week, ElementsAre("Week 0", "Week 1", "Week 2", "Week 3", "Week 4"));
}

// Events the AI proposed from mail join the meetings after the calendar: one with a calendar
// entry's start and title is left out, one no longer proposed is left out, and each shown one
// names its own thread, else the first thread it was read from.
TEST_F(HomeTest, ProposedEventsBesideTheCalendar) {
  exec(
      "INSERT INTO calendar(id, account_id, remote_id, name, is_primary, selected_home) VALUES "
      "(1, 1, 'c1', 'Main', 1, 1)");
  const std::int64_t hour = 3'600'000;
  set("home.importantSources", nlohmann::json::array());
  set("calendar.ai.fromMail", "suggest");
  exec(
      "INSERT INTO calendar_event(calendar_id, remote_id, title, starts_at, all_day) VALUES "
      "(1, 'lunch', 'Lunch', " +
      std::to_string(kNow + 2 * hour) + ", 0)");
  const auto own = mail({.thread = "own", .at = kNow - hour});
  const auto read_from = mail({.thread = "read", .at = kNow - hour});
  const auto proposed = [&](std::int64_t id, const std::string& title, std::int64_t at,
                            std::optional<std::int64_t> thread, const char* status) {
    exec(
        "INSERT INTO calendar_ai_event(id, account_id, thread_id, title, starts_at, status, "
        "created_at, updated_at) VALUES (" +
        std::to_string(id) + ", 1, " + (thread ? std::to_string(*thread) : "NULL") + ", '" + title +
        "', " + std::to_string(at) + ", '" + status + "', 0, 0)");
  };
  proposed(1, "Lunch", kNow + 2 * hour, std::nullopt, "proposed");
  proposed(2, "Review", kNow + 3 * hour, own.conversation, "proposed");
  proposed(3, "Call", kNow + 2 * hour, std::nullopt, "proposed");
  proposed(4, "Gone", kNow + 4 * hour, std::nullopt, "dismissed");
  exec(
      "INSERT INTO calendar_ai_event_source(message_id, ai_event_id, thread_id, added_at) "
      "VALUES (" +
      std::to_string(read_from.message) + ", 3, " + std::to_string(read_from.conversation) +
      ", 0)");

  const auto whole = nlohmann::json::parse(home::to_json(run()));
  std::vector<std::string> today;
  for (const auto& block : whole["blocks"]) {
    if (block["type"] != "meetings") continue;
    for (const auto& m : block["today"]) {
      std::string line = m["title"].get<std::string>() + "/" + m["source"].get<std::string>();
      line += m["threadId"].is_null() ? "/-" : "/" + std::to_string(m["threadId"].get<int>());
      line += m.contains("aiEventId") ? "/ai" : "/-";
      line += m["fromMail"].get<bool>() ? "/mail" : "/-";
      today.push_back(line);
    }
  }
  EXPECT_THAT(today,
              ElementsAre("Lunch/calendar/-/-/-",
                          "Call/proposed/" + std::to_string(read_from.conversation) + "/ai/mail",
                          "Review/proposed/" + std::to_string(own.conversation) + "/ai/mail"))
      << whole.dump();
}

}  // namespace
}  // namespace orvel::triage::testing
