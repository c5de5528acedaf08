// AI calendar events on a real encrypted database: letters and their records, the title
// measure and the rule judge, intake from classified mail, the listing with its read-time
// status, settling the model's answer, dismissal and restore, and the model's question.
#include <limits>

#include <nlohmann/json.hpp>

#include "../ai_fixture.h"
#include "orvel/kernel/llm_client.h"
#include "orvel/store/sqlx.h"
#include "orvel/store/write_tx.h"
#include "orvel/testing/stored_json.h"
#include "orvel/triage/ai_events.h"
#include "orvel/triage/extraction.h"

namespace orvel::triage::testing {
namespace {

using ::orvel::testing::ErrorIs;
using ::orvel::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using ai_events::AiEventStatus;
using ai_events::Candidate;
using ai_events::CandidateKind;
using contract::types::extraction::MeetingVariant;
using core::time::TimeZone;

// ---- the title measure ----------------------------------------------------------------------

TEST(AiEventTitles, SimilarityTable) {
  struct Case {
    const char* a;
    const char* b;
    float want;
  };
  const Case cases[] = {
      {"Weekly sync with Anna", "Anna weekly", 1.0F},  // stop words dropped
      {"Budget review", "Budget planning", 0.5F},      // review has no partner
      {"Budget review", "Budgeting", 1.0F},            // six shared leading characters
      {"Demo", "Demonstration", 1.0F},                 // a 4-character word prefixing
      {"Plan", "Planning", 1.0F},
      {"Prod", "Product launch", 1.0F},
      {"Demonstration", "Demon", 1.0F},         // five shared characters
      {"Dema", "Demonstration", 0.0F},          // only three shared
      {"Re: a call", "Anything at all", 0.0F},  // no words at all
      {"", "Budget", 0.0F},
      {"Встреча по бюджету", "бюджет", 1.0F},  // Cyrillic, lower-cased, prefix 6
      {"3 planning", "3 things", 0.5F},        // a one-digit word stays
      {"Demos", "Demonstration", 0.0F},        // four shared, but the shorter has five
      // With as many words on each side the first title's words are the ones matched.
      {"Budget budgets", "Budgeting zebra", 1.0F},
      {"Budgeting zebra", "Budget budgets", 0.5F},
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2", 1.0F},  // a final sigma
      {"Budget\u2028Review", "review\u0085BUDGET", 1.0F},              // line separators split
      {"Budget\tplan\fx", "planning\u2007budgets", 1.0F},
      {"\u00D6l-Preis STRASSE", "\u00F6l stra\u00DFenbau", 0.5F},  // ß is not ss
      {"\U0001D400\U0001D401\U0001D402\U0001D403x", "\U0001D400\U0001D401\U0001D402\U0001D403y",
       0.0F},  // four shared characters, not eight units
  };
  for (const auto& c : cases) {
    EXPECT_FLOAT_EQ(ai_events::title_similarity(c.a, c.b), c.want) << c.a << " / " << c.b;
  }
  EXPECT_THAT(ai_events::title_words("The Call: Budget, budget & 2 x"), ElementsAre("budget", "2"));
  // Stop words after full lower-casing, numerals of one character kept, any non-letter splits.
  EXPECT_THAT(ai_events::title_words("ÜBER REUNIÓN \u216B \u0663 \u00E9 Budget\u00A0review\u3000x"),
              ElementsAre("\u217B", "\u0663", "budget", "review"));
  // Vowel signs are alphabetic, so they hold a Devanagari word together.
  EXPECT_THAT(ai_events::title_words("\u092E\u0940\u091F\u093F\u0902\u0917 2027"),
              ElementsAre("\u092E\u0940\u091F\u093F\u0902\u0917", "2027"));
}

// ---- the judge ------------------------------------------------------------------------------

Candidate cal(std::int64_t id, std::int64_t at, std::string title = "Unrelated topic",
              std::vector<std::string> people = {}, bool guests = false) {
  Candidate c;
  c.kind = CandidateKind::kCalendarEvent;
  c.id = id;
  c.starts_at = at;
  c.title = std::move(title);
  c.people = std::move(people);
  c.has_guests = guests;
  return c;
}
Candidate ai(std::int64_t id, std::int64_t at, std::string title = "Unrelated topic",
             std::vector<std::int64_t> threads = {}, std::vector<std::string> people = {}) {
  Candidate c;
  c.kind = CandidateKind::kAiEvent;
  c.id = id;
  c.starts_at = at;
  c.title = std::move(title);
  c.threads = std::move(threads);
  c.people = std::move(people);
  c.has_guests = true;
  return c;
}

TEST(AiEventJudge, RuleTable) {
  const auto same_day = ai_events::same_day(TimeZone::utc());
  ai_events::Letter letter{.title = "Budget review",
                           .people = {"bob@example.com"},
                           .message = 1,
                           .account = 1,
                           .thread = 7,
                           .sent_at = kTwo - 24 * kHour,
                           .starts_at = kTwo};
  struct Case {
    const char* name;
    std::vector<Candidate> candidates;
    ai_events::Judgement want;
  };
  Candidate all_day = cal(1, kTwo, "Budget review");
  all_day.all_day = true;
  const std::vector<Case> cases = {
      {"time: close, no guests, unrelated title",
       {cal(1, kTwo + 20 * kMin)},
       ai_events::Matched{0, "time"}},
      {"ask: close, other guests",
       {cal(1, kTwo + 20 * kMin, "Unrelated", {"x@y.z"}, true)},
       ai_events::Ask{{0}}},
      {"new: 31 minutes away with a similar title",
       {cal(1, kTwo + 31 * kMin, "Budget review")},
       ai_events::New{}},
      {"calendar beats AI event at rule 2",
       {ai(5, kTwo, "Budget review"), cal(1, kTwo, "Budget review")},
       ai_events::Matched{1, "title"}},
      {"earlier of two equal calendar events",
       {cal(1, kTwo, "Budget"), cal(2, kTwo, "Budget")},
       ai_events::Matched{0, "title"}},
      {"people when a person is shared",
       {cal(1, kTwo + 10 * kMin, "x", {"bob@example.com"}, true)},
       ai_events::Matched{0, "people"}},
      {"during, shared, some title",
       {cal(1, kTwo - 50 * kMin, "Budget", {"bob@example.com"})},
       ai_events::Matched{0, "people"}},
      {"same day, shared, similar title",
       {cal(1, kTwo - 4 * kHour, "Budget", {"bob@example.com"})},
       ai_events::Matched{0, "title"}},
      {"thread rule across days",
       {ai(3, kTwo + 48 * kHour, "Other", {7})},
       ai_events::Matched{0, "thread"}},
      {"thread rule needs the mail before the start or the same day",
       {ai(3, kTwo - 72 * kHour, "Other", {7})},
       ai_events::New{}},
      {"all-day events never match nor are asked", {all_day}, ai_events::New{}},
      {"only five asked",
       {cal(1, kTwo, "a1", {}, true), cal(2, kTwo, "a2", {}, true), cal(3, kTwo, "a3", {}, true),
        cal(4, kTwo, "a4", {}, true), cal(5, kTwo, "a5", {}, true), cal(6, kTwo, "a6", {}, true),
        cal(7, kTwo, "a7", {}, true)},
       ai_events::Ask{{0, 1, 2, 3, 4}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ai_events::judge(letter, c.candidates, same_day), c.want) << c.name;
  }
}

// The edges of "close" (at most half an hour, both ways) and of "during" (from half an hour
// before the start up to, not at, the end; an end not after the start counts as an hour).
TEST(AiEventJudge, HalfHourAndDuringEdges) {
  const auto same_day = ai_events::same_day(TimeZone::utc());
  const ai_events::Letter letter{.title = "Budget review",
                                 .people = {"bob@example.com"},
                                 .message = 1,
                                 .account = 1,
                                 .thread = 7,
                                 .sent_at = kTwo - 24 * kHour,
                                 .starts_at = kTwo};
  const auto guests = [](std::int64_t at) { return cal(1, at, "Unrelated", {"x@y.z"}, true); };
  const auto shared = [](std::int64_t at, std::optional<std::int64_t> end) {
    Candidate c = cal(1, at, "Budget", {"bob@example.com"}, true);
    c.ends_at = end;
    return c;
  };
  struct Case {
    const char* name;
    Candidate candidate;
    ai_events::Judgement want;
  };
  const std::vector<Case> cases = {
      {"half an hour later is close", guests(kTwo + 30 * kMin), ai_events::Ask{{0}}},
      {"half an hour and a millisecond later is not", guests(kTwo + 30 * kMin + 1),
       ai_events::New{}},
      {"half an hour earlier is close", guests(kTwo - 30 * kMin), ai_events::Ask{{0}}},
      {"half an hour and a millisecond earlier is not", guests(kTwo - 30 * kMin - 1),
       ai_events::New{}},
      {"a half title match when close", cal(1, kTwo, "Budget planning", {}, true),
       ai_events::Matched{0, "title"}},
      {"during until the last millisecond", shared(kTwo - 50 * kMin, kTwo + 1),
       ai_events::Matched{0, "people"}},
      {"at the end is no longer during", shared(kTwo - 50 * kMin, kTwo),
       ai_events::Matched{0, "title"}},
      {"no end: an hour, the last millisecond", shared(kTwo - kHour + 1, std::nullopt),
       ai_events::Matched{0, "people"}},
      {"no end: an hour, not at its end", shared(kTwo - kHour, std::nullopt),
       ai_events::Matched{0, "title"}},
      {"an end before the start counts as an hour", shared(kTwo - 50 * kMin, kTwo - 2 * kHour),
       ai_events::Matched{0, "people"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ai_events::judge(letter, std::vector{c.candidate}, same_day), c.want) << c.name;
  }
  // Outside the date range an instant has no day: two such are one day, one alone is not.
  const auto far = core::time::kMaxMoment + 1;
  EXPECT_TRUE(same_day(far, far + 10 * kHour * 24));
  EXPECT_TRUE(same_day(core::time::kMinMoment - 1, far));
  EXPECT_FALSE(same_day(core::time::kMaxMoment, far));
  EXPECT_FALSE(ai_events::local_date(far, TimeZone::utc()).has_value());
}

// Instants at the clock's ends: gaps and the one-hour end stay in range instead of wrapping.
TEST(AiEventJudge, ClockEndsDoNotWrap) {
  constexpr std::int64_t kLow = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kHigh = std::numeric_limits<std::int64_t>::max();
  const auto same_day = ai_events::same_day(TimeZone::utc());
  const auto letter_at = [](std::int64_t at) {
    return ai_events::Letter{.title = "Budget review",
                             .people = {"bob@example.com"},
                             .message = 1,
                             .account = 1,
                             .thread = 7,
                             .sent_at = at,
                             .starts_at = at};
  };
  struct Case {
    const char* name;
    std::int64_t letter_at;
    Candidate candidate;
    ai_events::Judgement want;
  };
  const std::vector<Case> cases = {
      {"the widest gap is not close", kHigh, cal(1, kLow), ai_events::New{}},
      {"the widest gap the other way", kLow, cal(1, kHigh), ai_events::New{}},
      {"during an event whose hour runs past the end", kHigh - 1,
       cal(1, kHigh - 2'500'000, "Budget review", {"bob@example.com"}),
       ai_events::Matched{0, "people"}},
      {"the half hour before an event at the first instants", kLow + 3'000'000,
       cal(1, kLow + 1'000'000, "Budget review", {"bob@example.com"}),
       ai_events::Matched{0, "people"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ai_events::judge(letter_at(c.letter_at), std::vector{c.candidate}, same_day), c.want)
        << c.name;
  }
}

TEST(AiEventDays, BoundsAndTextInAZone) {
  const auto berlin = TimeZone::named("Europe/Berlin");
  ASSERT_TRUE(berlin.has_value());
  // 2027-01-15 23:30 UTC is already the 16th in Berlin.
  const std::int64_t late = kTwo + 9 * kHour + 30 * kMin;
  EXPECT_EQ(ai_events::local_text(late, *berlin), "2027-01-16 00:30");
  const auto [start, end] = ai_events::day_bounds(late, *berlin);
  EXPECT_EQ(start, kTwo + 9 * kHour);
  EXPECT_EQ(end - start, 24 * kHour);
  // Outside the date range: a day either side, and no text.
  const std::int64_t far = core::time::kMaxMoment + 1;
  EXPECT_EQ(ai_events::day_bounds(far, *berlin),
            std::make_pair(far - 24 * kHour, far + 24 * kHour));
  EXPECT_EQ(ai_events::local_text(far, *berlin), "");
  EXPECT_FALSE(ai_events::same_day(*berlin)(far, kTwo));
  EXPECT_TRUE(ai_events::same_day(*berlin)(far, far + 1));
  // At the clock's ends the day is cut at the end instead of wrapping around.
  constexpr std::int64_t kLow = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kHigh = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(ai_events::day_bounds(kLow + 5, *berlin), std::make_pair(kLow, kLow + 5 + 24 * kHour));
  EXPECT_EQ(ai_events::day_bounds(kHigh - 5, *berlin),
            std::make_pair(kHigh - 5 - 24 * kHour, kHigh));
}

// A local day runs from the first instant of its date to the first of the next: 23 or 25
// hours across a clock change, and at midnight changes the moment the gap ends or the
// earlier of the two midnights.
TEST(AiEventDays, ClockChangesAndTheDateRange) {
  const auto havana = TimeZone::named("America/Havana");
  ASSERT_TRUE(havana.has_value());
  struct Case {
    const char* name;
    std::int64_t at;
    std::int64_t start;
    std::int64_t end;
  };
  constexpr std::int64_t kMar13 = 1'804'914'000'000;  // 2027-03-13 00:00 -05:00
  constexpr std::int64_t kMar14 = 1'805'000'400'000;  // 00:00 skipped; 01:00 -04:00
  constexpr std::int64_t kMar15 = 1'805'083'200'000;  // 2027-03-15 00:00 -04:00
  constexpr std::int64_t kNov07 = 1'825'560'000'000;  // the first 2027-11-07 00:00 (-04:00)
  constexpr std::int64_t kNov08 = 1'825'650'000'000;  // 2027-11-08 00:00 -05:00
  const Case cases[] = {
      {"the day before the gap", kMar13 + 5 * kHour, kMar13, kMar14},
      {"the day that starts after the gap", kMar14 + kHour, kMar14, kMar15},
      {"the day's first instant", kMar14, kMar14, kMar15},
      {"the day with two midnights, in the second", kNov07 + 90 * kMin, kNov07, kNov08},
      {"the last instant before the next day", kNov08 - 1, kNov07, kNov08},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ai_events::day_bounds(c.at, *havana), std::make_pair(c.start, c.end)) << c.name;
  }
  // The date range's two ends are inside it; a millisecond before 1970 is still 1969.
  const auto utc = TimeZone::utc();
  const auto date = [&](std::int64_t at) { return ai_events::local_date(at, utc); };
  ASSERT_TRUE(date(core::time::kMinMoment).has_value());
  EXPECT_EQ(date(core::time::kMinMoment)->year, -9999);
  EXPECT_EQ(date(core::time::kMinMoment)->day, 2);
  EXPECT_FALSE(date(core::time::kMinMoment - 1).has_value());
  ASSERT_TRUE(date(core::time::kMaxMoment).has_value());
  EXPECT_EQ(date(core::time::kMaxMoment)->day, 30);
  ASSERT_TRUE(date(-1).has_value());
  EXPECT_EQ(date(-1)->year, 1969);
  EXPECT_EQ(date(-1)->day, 31);
  EXPECT_EQ(ai_events::local_text(-1, utc), "1969-12-31 23:59");
  EXPECT_EQ(ai_events::local_text(core::time::kMinMoment - 1, utc), "");
}

TEST(AiEventMatch, RequestAndSchema) {
  ai_events::Letter letter{.title = "Budget \"review\"",
                           .people = {"bob@example.com", "eve@example.com"},
                           .account = 3,
                           .starts_at = kTwo};
  Candidate e = cal(42, kTwo, "Planning", {"bob@example.com"});
  e.ends_at = kTwo + kHour;
  const std::vector<Candidate> cs = {e, ai(7, kTwo + 15 * kMin, "", {})};
  const auto request = ai_events::match_request(letter, cs, 9, TimeZone::utc());
  EXPECT_EQ(request.task, kernel::Task::kCalendarAi);
  EXPECT_EQ(request.context_group, 9);
  EXPECT_EQ(request.account, contract::ids::AccountId(3));
  EXPECT_EQ(request.max_output, 100U);
  EXPECT_EQ(request.prompt_version, 1U);
  EXPECT_EQ(request.timeout, std::chrono::seconds(30));
  EXPECT_EQ(request.instruction,
            "Is the meeting from the mail one of the candidates? Answer by calling match_event.");
  EXPECT_EQ(request.system.size(), 656U);
  ASSERT_EQ(request.untrusted.size(), 1U);
  EXPECT_EQ(request.untrusted[0].id, "events");
  EXPECT_EQ(request.untrusted[0].text,
            "Meeting from the mail: \"Budget \"review\"\" at 2027-01-15 14:00; people: "
            "bob@example.com, eve@example.com\n"
            "Candidates:\n"
            "e42 \u2014 \"Planning\" at 2027-01-15 14:00\u20132027-01-15 15:00; guests: "
            "bob@example.com\n"
            "a7 \u2014 \"\" at 2027-01-15 14:15; guests: (none)");
  ASSERT_TRUE(request.output.has_value());
  EXPECT_EQ(request.output->tool, "match_event");
  EXPECT_EQ(*request.output->schema, nlohmann::json::parse(R"({
    "type": "object",
    "properties": {"same_as": {"type": ["string", "null"], "enum": ["e42", "a7", null]}},
    "required": ["same_as"], "additionalProperties": false})"));

  const auto key = [](const char* text) {
    const auto v = nlohmann::json::parse(text);
    return ai_events::answer_key(&v);
  };
  EXPECT_EQ(key(R"({"same_as": "e42"})"), "e42");
  EXPECT_EQ(key(R"({"same_as": null})"), std::nullopt);
  EXPECT_EQ(key(R"({"same_as": 42})"), std::nullopt);
  EXPECT_EQ(key(R"({})"), std::nullopt);
  EXPECT_EQ(ai_events::answer_key(nullptr), std::nullopt);
}

// ---- on the database ------------------------------------------------------------------------

struct AiRow {
  std::string status;
  std::int64_t starts_at = 0;
  std::optional<std::int64_t> ends_at;
  std::string title;
  std::optional<std::int64_t> event_id;
  std::optional<std::string> match_json;
  std::optional<std::int64_t> dismissed_at;
};

class AiEventsTest : public AiTest {
 protected:
  // A classified mail whose verdict carried a meeting.
  Stored meet(Letter spec, std::optional<std::int64_t> when, std::optional<std::string> what) {
    const auto m = mail(spec);
    EXPECT_THAT(writing([&](store::WriteTx& tx) {
                  return extraction::upsert(tx, m.message, extraction::Kind::kMeeting,
                                            MeetingVariant{{when, std::move(what)}}, nullptr, true,
                                            std::nullopt);
                }),
                ::orvel::testing::IsOk());
    return m;
  }

  std::optional<std::int64_t> absorb(std::int64_t message) {
    auto r = writing([&](store::WriteTx& tx) -> Result<std::optional<std::int64_t>> {
      ORVEL_TRY(auto id, ai_events::absorb(tx, message, TimeZone::utc()));
      return id;
    });
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r ? *r : std::nullopt;
  }

  AiRow row(std::int64_t id) {
    return reading([&](const store::Connection& c) -> AiRow {
      auto st = sqlx::query(c,
                            "SELECT status, starts_at, ends_at, title, event_id, match_json, "
                            "dismissed_at FROM calendar_ai_event WHERE id = ?1",
                            id);
      EXPECT_TRUE(st.has_value());
      auto more = sqlx::step(*st);
      EXPECT_TRUE(more.has_value() && *more) << "no event " << id;
      if (!more || !*more) return {};
      return {st->column_text(0),   st->column_int64(1),   sqlx::opt_int(*st, 2),
              st->column_text(3),   sqlx::opt_int(*st, 4), sqlx::opt_text(*st, 5),
              sqlx::opt_int(*st, 6)};
    });
  }
  std::vector<std::int64_t> letters(std::int64_t id) {
    return reading([&](const store::Connection& c) {
             return sqlx::ints(c,
                               "SELECT message_id FROM calendar_ai_event_source WHERE "
                               "ai_event_id = ?1 ORDER BY message_id",
                               id);
           })
        .value_or(std::vector<std::int64_t>{});
  }
  std::int64_t added_at(std::int64_t message) {
    return reading([&](const store::Connection& c) {
             return sqlx::one_int(
                 c, "SELECT added_at FROM calendar_ai_event_source WHERE message_id = ?1", message);
           })
        .value_or(std::nullopt)
        .value_or(-1);
  }

  Result<ai_events::AiEvent> get(std::int64_t id) {
    return reading([&](const store::Connection& c) {
      return ai_events::get(c, store::AccountFilter::all(), id, TimeZone::utc());
    });
  }
  std::vector<std::int64_t> listed(std::int64_t from, std::int64_t to, bool all) {
    auto items = reading([&](const store::Connection& c) {
      return ai_events::list(c, store::AccountFilter::all(), from, to, all, TimeZone::utc());
    });
    EXPECT_TRUE(items.has_value());
    std::vector<std::int64_t> out;
    if (items) {
      for (const auto& e : *items) out.push_back(e.ai_event_id.value());
    }
    return out;
  }
  Result<ai_events::AiEventDismissOutput> dismiss(std::int64_t id, bool restore) {
    return writing([&](store::WriteTx& tx) {
      return ai_events::dismiss(tx, store::AccountFilter::all(), id, restore, TimeZone::utc());
    });
  }
};

TEST_F(AiEventsTest, LettersFillTheTitleAndMoveTheStartOnlyFromNewerMailOfTheThread) {
  const auto first = meet({.thread = "plan", .at = kNow}, kTwo, std::nullopt);
  const auto id = absorb(first.message);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(row(*id).title, "");
  EXPECT_EQ(row(*id).status, "proposed");
  EXPECT_EQ(row(*id).match_json, R"({"by":"new"})");
  exec("UPDATE calendar_ai_event SET ends_at = starts_at + 3600000 WHERE id = ?1", *id);

  // A newer letter of the thread with a title and a new start moves the event and its end.
  const auto second = meet({.thread = "plan", .at = kNow + kHour}, kTwo + kHour, "Budget");
  EXPECT_EQ(absorb(second.message), id);
  EXPECT_EQ(row(*id).title, "Budget");
  EXPECT_EQ(row(*id).starts_at, kTwo + kHour);
  EXPECT_EQ(row(*id).ends_at, kTwo + 2 * kHour);
  EXPECT_EQ(row(*id).match_json, R"({"by":"thread"})");

  // An older letter of the thread arriving late neither moves it back nor renames it.
  const auto late = meet({.thread = "plan", .at = kNow - kHour}, kTwo - kHour, "Other name");
  EXPECT_EQ(absorb(late.message), id);
  EXPECT_EQ(row(*id).starts_at, kTwo + kHour);
  EXPECT_EQ(row(*id).title, "Budget");

  // The first letter classified again joins by thread and keeps when it was first added.
  const std::int64_t first_added = added_at(first.message);
  clock_->advance(5 * kMin);
  EXPECT_EQ(absorb(first.message), id);
  EXPECT_EQ(added_at(first.message), first_added);
  EXPECT_THAT(letters(*id), ElementsAre(first.message, second.message, late.message));

  // A letter as new as the newest one is at least as new: it moves the event and its end.
  const auto tie = meet({.thread = "plan", .at = kNow + kHour}, kTwo + 3 * kHour, "Tie");
  EXPECT_EQ(absorb(tie.message), id);
  EXPECT_EQ(row(*id).starts_at, kTwo + 3 * kHour);
  EXPECT_EQ(row(*id).ends_at, kTwo + 4 * kHour);
  EXPECT_EQ(row(*id).title, "Budget");
}

// A joining letter sets only "by" of the match, fills a title that SQL trim finds empty (tabs
// are not trimmed), leaves a dismissed event dismissed and a missing end missing.
TEST_F(AiEventsTest, JoinKeepsTheAskATabTitleTheStatusAndANullEnd) {
  const auto first = meet({.thread = "plan", .at = kNow}, kTwo, std::nullopt);
  const auto id = absorb(first.message);
  ASSERT_TRUE(id.has_value());
  const struct {
    const char* stored_title;
    const char* stored_match;
    const char* title;
    const char* match;
  } cases[] = {
      {"\t", R"({"ask":["e1"]})", "\t", R"({"ask":["e1"],"by":"people"})"},
      {"  ", nullptr, "New", R"({"by":"people"})"},
      {"Old", "[1]", "Old", R"({"by":"people"})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    exec(
        "UPDATE calendar_ai_event SET title = ?1, match_json = ?2, ends_at = NULL, status = "
        "'dismissed' WHERE id = ?3",
        std::string(c.stored_title),
        c.stored_match ? std::optional<std::string>(c.stored_match) : std::nullopt, *id);
    ++n;
    const auto m = meet({.thread = "plan", .at = kNow + n * kHour}, kTwo + n * kHour, "New");
    auto letter =
        reading([&](const store::Connection& conn) { return ai_events::letter(conn, m.message); });
    ASSERT_TRUE(letter.has_value() && letter->has_value());
    ASSERT_TRUE(writing([&](store::WriteTx& tx) {
                  return ai_events::join(tx, *id, **letter, "people", kNow);
                }).has_value());
    EXPECT_EQ(row(*id).title, c.title);
    EXPECT_EQ(row(*id).match_json, c.match);
    EXPECT_EQ(row(*id).status, "dismissed");
    EXPECT_EQ(row(*id).starts_at, kTwo + n * kHour);
    EXPECT_FALSE(row(*id).ends_at);
  }
}

// The event's own thread counts as the same thread even when none of its letters is left.
TEST_F(AiEventsTest, JoinMovesByTheEventsOwnThreadWhenNoLetterIsLeft) {
  const auto first = meet({.thread = "plan", .at = kNow}, kTwo, "Plan");
  const auto id = absorb(first.message);
  ASSERT_TRUE(id.has_value());
  exec("DELETE FROM message WHERE id = ?1", first.message);
  ASSERT_TRUE(letters(*id).empty());
  const auto next = meet({.thread = "plan", .at = 1}, kTwo + 5 * kHour, std::nullopt);
  auto letter =
      reading([&](const store::Connection& conn) { return ai_events::letter(conn, next.message); });
  ASSERT_TRUE(letter.has_value() && letter->has_value());
  ASSERT_TRUE(writing([&](store::WriteTx& tx) {
                return ai_events::join(tx, *id, **letter, "thread", kNow);
              }).has_value());
  EXPECT_EQ(row(*id).starts_at, kTwo + 5 * kHour);
  EXPECT_EQ(row(*id).title, "Plan");
  EXPECT_THAT(letters(*id), ElementsAre(next.message));
}

TEST_F(AiEventsTest, IntakeLinksJoinsAsksAndSkips) {
  // A calendar event of that time without other guests: a new event, linked to it.
  const std::int64_t lunch = event({.title = "Lunch", .at = kTwo + 10 * kMin});
  const auto a = meet({.thread = "a", .at = kNow}, kTwo, "Something else");
  const auto linked = absorb(a.message);
  ASSERT_TRUE(linked);
  EXPECT_EQ(row(*linked).status, "linked");
  EXPECT_EQ(row(*linked).event_id, lunch);
  EXPECT_EQ(row(*linked).match_json, R"({"by":"time"})");

  // A calendar event created from an AI event: a matching letter joins that AI event.
  const auto origin = meet({.thread = "b", .at = kNow}, kTwo + 5 * kHour, "Dentist");
  const auto created = absorb(origin.message);
  event({.title = "Dentist", .at = kTwo + 5 * kHour, .ai_event = created});
  const auto other = meet({.thread = "c", .at = kNow}, kTwo + 5 * kHour, "Dentist visit");
  EXPECT_EQ(absorb(other.message), created);
  EXPECT_EQ(row(*created).status, "proposed");
  EXPECT_EQ(row(*created).match_json, R"({"by":"title"})");

  // A calendar event whose AI event no longer exists gets a new one, linked to it.
  const std::int64_t orphan =
      event({.title = "Physio", .at = kTwo + 3 * kHour, .ai_event = std::int64_t{999'999}});
  const auto lone = meet({.thread = "o", .at = kNow}, kTwo + 3 * kHour, "Physio");
  const auto relinked = absorb(lone.message);
  ASSERT_TRUE(relinked);
  EXPECT_NE(*relinked, 999'999);
  EXPECT_EQ(row(*relinked).status, "linked");
  EXPECT_EQ(row(*relinked).event_id, orphan);

  // A letter that only joins still reports its thread as changed.
  const auto joining = meet({.thread = "j", .at = kNow}, kTwo + 5 * kHour, "Dentist");
  std::set<std::int64_t> touched;
  ASSERT_THAT(writing([&](store::WriteTx& tx) -> Result<int> {
                ORVEL_TRY(auto id, ai_events::absorb(tx, joining.message, TimeZone::utc()));
                EXPECT_EQ(id, created);
                touched = tx.record().touched_conversations;
                return 0;
              }),
              ::orvel::testing::IsOk());
  EXPECT_TRUE(touched.contains(joining.conversation));

  // Close calls are stored for the model.
  const std::int64_t board =
      event({.title = "Board", .at = kTwo + 8 * kHour, .attendees = R"([{"email":"x@y.z"}])"});
  const auto q = meet({.thread = "d", .at = kNow}, kTwo + 8 * kHour, "Review");
  const auto asked = absorb(q.message);
  EXPECT_EQ(row(*asked).match_json, R"({"ask":["e)" + std::to_string(board) + R"("]})");

  // No letter: nothing happens.
  const auto none = meet({.thread = "e", .at = kNow}, std::nullopt, "No start");
  EXPECT_EQ(absorb(none.message), std::nullopt);
  const auto plain = mail({.thread = "f", .at = kNow});
  EXPECT_EQ(absorb(plain.message), std::nullopt);
  const auto gone = meet({.thread = "g", .at = kNow}, kTwo, "Gone");
  exec("UPDATE message SET deleted_at = 1 WHERE id = ?1", gone.message);
  EXPECT_EQ(absorb(gone.message), std::nullopt);
  // A stored meeting that does not read, or that holds another kind, is no letter either.
  for (const char* stored : {"{", R"({"paper":{"vendor":"V"}})", "[]"}) {
    const auto odd = meet({.thread = "h", .at = kNow}, kTwo, "Odd");
    exec("UPDATE extraction SET data_json = ?1 WHERE message_id = ?2", std::string(stored),
         odd.message);
    EXPECT_EQ(absorb(odd.message), std::nullopt) << stored;
  }

  // A dismissed event still takes its letters and stays dismissed.
  ASSERT_TRUE(dismiss(*created, false).has_value());
  const auto after = meet({.thread = "b", .at = kNow + kHour}, kTwo + 5 * kHour, "Dentist");
  EXPECT_EQ(absorb(after.message), created);
  EXPECT_EQ(row(*created).status, "dismissed");
}

// Only the calendar event's own link is followed: an AI event merely linked to it does not
// take a letter of another thread that matches both by the same rule.
TEST_F(AiEventsTest, ACalendarEventWinsOverAnAiEventLinkedToIt) {
  const std::int64_t dentist = event({.title = "Dentist", .at = kTwo});
  const auto first = absorb(meet({.thread = "x", .at = kNow}, kTwo, "Dentist").message);
  ASSERT_TRUE(first);
  EXPECT_EQ(row(*first).event_id, dentist);
  const auto second = absorb(meet({.thread = "y", .at = kNow}, kTwo, "Dentist").message);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(row(*second).status, "linked");
  EXPECT_EQ(row(*second).event_id, dentist);
  EXPECT_EQ(row(*second).match_json, R"({"by":"title"})");
}

TEST_F(AiEventsTest, CandidatesGatherTheGroupsPeopleWithoutTheOwner) {
  // Account 2 joins account 1's context group.
  exec("UPDATE account SET context_group_id = 1 WHERE id = 2");
  const auto one = meet({.account = 1,
                         .thread = "x",
                         .at = kNow,
                         .from = "ann@example.com",
                         .to = {"owner1@example.com", "Bob@Example.com"}},
                        kTwo, "Plan");
  const auto two = meet({.account = 2,
                         .thread = "y",
                         .at = kNow,
                         .from = "owner1@example.com",
                         .to = {"owner2@example.com", "cy@example.com"}},
                        kTwo, "Plan");
  const auto id = absorb(one.message);
  EXPECT_EQ(absorb(two.message), id);  // same title, same time
  auto facts = reading([&](const store::Connection& c) { return ai_events::source_facts(c, *id); });
  ASSERT_TRUE(facts.has_value());
  // Each letter leaves out its own account's address only.
  EXPECT_THAT(facts->people,
              ::testing::UnorderedElementsAre("ann@example.com", "bob@example.com",
                                              "owner1@example.com", "cy@example.com"));
  event({.account = 2,
         .title = "Sync",
         .at = kTwo,
         .attendees = R"([{"email":"owner2@example.com"},{"email":"Room@Res.com","resource":true},
                         {"email":"me@alias.com","self":true},{"email":"DANA@example.com"},7])",
         .organizer = "Owner2@example.com"});
  event({.account = 1, .title = "Declined", .at = kTwo, .status = "cancelled"});
  auto found = reading([&](const store::Connection& c) {
    auto l = ai_events::letter(c, one.message);
    return ai_events::candidates(c, **l, TimeZone::utc(), std::nullopt);
  });
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 2U);
  EXPECT_EQ((*found)[0].title, "Sync");
  EXPECT_THAT((*found)[0].people, ElementsAre("dana@example.com"));
  EXPECT_TRUE((*found)[0].has_guests);
  EXPECT_EQ((*found)[1].kind, CandidateKind::kAiEvent);

  // Unreadable attendees count as none; the organizer is a person of the event, lower-cased
  // beyond ASCII, but never makes it one with guests.
  exec("DELETE FROM calendar_event");
  event({.account = 1,
         .title = "Alone",
         .at = kTwo,
         .attendees = "[{",
         .organizer = "\u00d6LA@Example.com"});
  event({.account = 1,
         .title = "Mine",
         .at = kTwo + kHour,
         .attendees = R"([{"email":"OWNER1@example.com"},{"email":"x@y.com","self":true}])"});
  found = reading([&](const store::Connection& c) {
    return ai_events::calendar_candidates(c, std::vector<std::int64_t>{1}, kTwo - kHour,
                                          kTwo + 2 * kHour);
  });
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 2U);
  EXPECT_THAT((*found)[0].people, ElementsAre("\u00f6la@example.com"));
  EXPECT_FALSE((*found)[0].has_guests);
  EXPECT_THAT((*found)[1].people, ::testing::IsEmpty());
  EXPECT_FALSE((*found)[1].has_guests);
  // So do attendees in a text a document parser would take but that is no JSON text.
  for (const auto& d : ::orvel::testing::not_json_copies(R"([{"email":"dana@example.com"}])")) {
    exec("UPDATE calendar_event SET attendees_json = " + ::orvel::testing::sql_text(d.text) +
         " WHERE title = 'Alone'");
    found = reading([&](const store::Connection& c) {
      return ai_events::calendar_candidates(c, std::vector<std::int64_t>{1}, kTwo - kHour,
                                            kTwo + 2 * kHour);
    });
    ASSERT_TRUE(found.has_value() && !found->empty()) << d.what;
    EXPECT_THAT((*found)[0].people, ElementsAre("\u00f6la@example.com")) << d.what;
    EXPECT_FALSE((*found)[0].has_guests) << d.what;
  }
}

// A letter's people are lowered in ASCII only, the owner's address is left out whatever its
// ASCII case, and two addresses that differ beyond ASCII are two people.
TEST_F(AiEventsTest, LetterPeopleLowerAndCompareInAsciiOnly) {
  const auto m = meet({.account = 1,
                       .thread = "x",
                       .at = kNow,
                       .from = "ann@example.com",
                       .to = {"owner1@example.com", "ola@x.com", "olb@x.com", "ANN@example.com"}},
                      kTwo, "Plan");
  exec(
      "UPDATE participant SET value_norm = 'OWNER1@EXAMPLE.COM' WHERE value_norm = "
      "'owner1@example.com'");
  exec("UPDATE participant SET value_norm = '\u00d6LA@X.COM' WHERE value_norm = 'ola@x.com'");
  exec("UPDATE participant SET value_norm = '\u00f6la@x.com' WHERE value_norm = 'olb@x.com'");
  auto l = reading([&](const store::Connection& c) { return ai_events::letter(c, m.message); });
  ASSERT_TRUE(l.has_value() && l->has_value());
  EXPECT_THAT((*l)->people, ::testing::UnorderedElementsAre("ann@example.com", "\u00d6la@x.com",
                                                            "\u00f6la@x.com"));
  EXPECT_EQ((*l)->title, "Plan");
  EXPECT_EQ((*l)->starts_at, kTwo);
  EXPECT_EQ((*l)->sent_at, kNow);
}

// Which calendar events of the day are candidates: those overlapping it (a missing end
// counts as an hour), not cancelled, not declined and of no skipped type.
TEST_F(AiEventsTest, CalendarCandidatesOverlapTheDayAndSkipDeclinedAndSpecialEvents) {
  const std::int64_t day = kTwo - 14 * kHour;  // 2027-01-15 00:00 UTC
  struct Case {
    const char* title;
    std::int64_t at;
    std::optional<std::int64_t> ends_at;
    const char* set;  // more columns, or empty
    bool want;
  };
  const Case cases[] = {
      {"from yesterday into the day", day - kHour, day + 1, "", true},
      {"ends as the day starts", day - kHour, day, "", false},
      {"no end, 59 minutes before", day - 59 * kMin, std::nullopt, "", true},
      {"no end, an hour before", day - kHour, std::nullopt, "", false},
      {"starts as the next day starts", day + 24 * kHour, std::nullopt, "", false},
      {"last minute", day + 24 * kHour - kMin, std::nullopt, "", true},
      {"declined", kTwo, std::nullopt, "my_partstat = 'declined'", false},
      {"tentative", kTwo, std::nullopt, "my_partstat = 'tentative'", true},
      {"cancelled", kTwo, std::nullopt, "status = 'cancelled'", false},
      {"confirmed", kTwo, std::nullopt, "status = 'confirmed'", true},
      {"focus", kTwo, std::nullopt, "event_type = 'focusTime'", false},
      {"away", kTwo, std::nullopt, "event_type = 'outOfOffice'", false},
      {"office", kTwo, std::nullopt, "event_type = 'workingLocation'", false},
      {"birthday", kTwo, std::nullopt, "event_type = 'birthday'", false},
      {"from mail", kTwo, std::nullopt, "event_type = 'fromGmail'", true},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    const std::int64_t id = event({.title = c.title, .at = c.at, .ends_at = c.ends_at});
    if (*c.set != '\0') {
      exec("UPDATE calendar_event SET " + std::string(c.set) + " WHERE id = ?1", id);
    }
    if (c.want) want.emplace_back(c.title);
  }
  auto found = reading([&](const store::Connection& c) {
    return ai_events::calendar_candidates(c, std::vector<std::int64_t>{1}, day, day + 24 * kHour);
  });
  ASSERT_TRUE(found.has_value());
  std::vector<std::string> titles;
  for (const auto& c : *found) titles.push_back(c.title);
  EXPECT_THAT(titles, ::testing::UnorderedElementsAreArray(want));
}

TEST_F(AiEventsTest, ListingReportsTheStatusAtReadTime) {
  const auto m = meet({.thread = "t1", .at = kNow}, kTwo, "Budget");
  const auto id = *absorb(m.message);
  const std::int64_t day = kTwo - 14 * kHour;  // 2027-01-15 00:00 UTC
  EXPECT_THAT(listed(day, day + 24 * kHour, false), ElementsAre(id));
  // Half open: starting exactly at `to` is out, exactly at `from` is in.
  EXPECT_THAT(listed(kTwo + 1, kTwo + kHour, true), IsEmpty());
  EXPECT_THAT(listed(kTwo - kHour, kTwo, true), IsEmpty());
  EXPECT_THAT(listed(kTwo, kTwo + 1, true), ElementsAre(id));

  auto e = get(id);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->status, AiEventStatus::kProposed);
  EXPECT_THAT(e->source_message_ids, ElementsAre(contract::ids::MessageId(m.message)));
  EXPECT_THAT(e->source_thread_ids, ElementsAre(contract::ids::ThreadId(m.conversation)));
  ASSERT_TRUE(e->sender.has_value());
  EXPECT_EQ(e->sender->address, "ann@example.com");
  EXPECT_EQ(e->notes, std::nullopt);

  // Created in the owner's calendar from it: confirmed, and out of the plain listing.
  const std::int64_t made = event({.title = "Budget", .at = kTwo, .ai_event = id});
  EXPECT_EQ(get(id)->status, AiEventStatus::kConfirmed);
  EXPECT_EQ(get(id)->event_id, contract::ids::EventId(made));
  EXPECT_THAT(listed(day, day + 24 * kHour, false), IsEmpty());
  EXPECT_THAT(listed(day, day + 24 * kHour, true), ElementsAre(id));
  // Cancelled there: proposed again (the judge does not match a cancelled event).
  exec("UPDATE calendar_event SET status = 'cancelled' WHERE id = ?1", made);
  EXPECT_EQ(get(id)->status, AiEventStatus::kProposed);
  // An event naming the thread in another account's calendar was not made from this one.
  event({.account = 2, .title = "x", .at = kTwo + 9 * kHour, .orvel_thread = "t1"});
  EXPECT_EQ(get(id)->status, AiEventStatus::kProposed);
  // Two events created from its thread: the newer one is reported.
  event({.title = "x", .at = kTwo + 9 * kHour, .orvel_thread = "t1"});
  const std::int64_t newer = event({.title = "y", .at = kTwo + 9 * kHour, .orvel_thread = "t1"});
  EXPECT_EQ(get(id)->status, AiEventStatus::kConfirmed);
  EXPECT_EQ(get(id)->event_id, contract::ids::EventId(newer));
  exec("DELETE FROM calendar_event");
  // An event of the owner that the judge matches: linked, at read time only.
  const std::int64_t has = event({.title = "Budget talk", .at = kTwo + 10 * kMin});
  EXPECT_EQ(get(id)->status, AiEventStatus::kLinked);
  EXPECT_EQ(get(id)->event_id, contract::ids::EventId(has));
  EXPECT_EQ(row(id).status, "proposed");
  exec("DELETE FROM calendar_event");

  exec("UPDATE calendar_ai_event SET notes = ' \n ' WHERE id = ?1", id);
  EXPECT_EQ(get(id)->notes, std::nullopt);
  exec("UPDATE calendar_ai_event SET notes = ?2 WHERE id = ?1", id, std::string("\u00a0\u2003"));
  EXPECT_EQ(get(id)->notes, std::nullopt);
  exec("UPDATE calendar_ai_event SET notes = 'Bring ID' WHERE id = ?1", id);
  EXPECT_EQ(get(id)->notes, "Bring ID");

  // The mode: off by default and when AI is off; any other value suggests.
  const auto mode = [&] {
    return reading([](const store::Connection& c) { return ai_events::mode(c); });
  };
  EXPECT_EQ(mode(), ai_events::AiEventMode::kSuggest);
  set("calendar.ai.fromMail", 3);
  EXPECT_EQ(mode(), ai_events::AiEventMode::kSuggest);
  set("calendar.ai.fromMail", "create");
  EXPECT_EQ(mode(), ai_events::AiEventMode::kCreate);
  set("ai.enabled", false);
  EXPECT_EQ(mode(), ai_events::AiEventMode::kOff);
  EXPECT_THAT(listed(day, day + 24 * kHour, true), IsEmpty());
  EXPECT_TRUE(get(id).has_value());  // reading one does not consult the mode
  set("ai.enabled", true);
  set("calendar.ai.fromMail", "off");
  EXPECT_EQ(mode(), ai_events::AiEventMode::kOff);

  // Outside the caller's accounts it is not found.
  EXPECT_THAT(reading([&](const store::Connection& c) {
                return ai_events::get(c, store::AccountFilter::only({2}), id, TimeZone::utc());
              }),
              ErrorIs(ApiErrorIs(ErrorCode::kNotFound, "event not found")));
}

// The read-time status looks past the letters: a proposed event whose letters are gone is
// confirmed by a calendar event made from its own thread; the judge matches only events of
// the group's accounts that are not being removed; a dismissed event is never asked about.
TEST_F(AiEventsTest, ReadTimeStatusOwnThreadRemovedAccountsAndADismissedAsk) {
  exec(
      "UPDATE account SET context_group_id = (SELECT context_group_id FROM account WHERE id = 1) "
      "WHERE id = 2");
  const auto m = meet({.thread = "own", .at = kNow}, kTwo, "Budget");
  const auto id = *absorb(m.message);
  // The other account's event matches by title and time: linked while that account stays.
  const std::int64_t theirs = event({.account = 2, .title = "Budget talk", .at = kTwo});
  EXPECT_EQ(get(id)->status, AiEventStatus::kLinked);
  EXPECT_EQ(get(id)->event_id, contract::ids::EventId(theirs));
  exec("UPDATE account SET status = 'removing' WHERE id = 2");
  EXPECT_EQ(get(id)->status, AiEventStatus::kProposed);
  EXPECT_EQ(get(id)->event_id, std::nullopt);
  exec("UPDATE account SET status = 'ok' WHERE id = 2");
  exec("DELETE FROM calendar_event");

  // Without letters, its own thread still finds what was made from it; no sender then.
  exec("UPDATE calendar_ai_event SET thread_id = ?2, event_id = 77 WHERE id = ?1", id,
       m.conversation);
  exec("DELETE FROM calendar_ai_event_source WHERE ai_event_id = ?1", id);
  EXPECT_EQ(get(id)->status, AiEventStatus::kProposed);
  EXPECT_EQ(get(id)->event_id, contract::ids::EventId(77));
  EXPECT_EQ(get(id)->sender, std::nullopt);
  const std::int64_t made = event({.title = "x", .at = kTwo + 9 * kHour, .orvel_thread = "own"});
  EXPECT_EQ(get(id)->status, AiEventStatus::kConfirmed);
  EXPECT_EQ(get(id)->event_id, contract::ids::EventId(made));
  EXPECT_THAT(get(id)->source_thread_ids, IsEmpty());

  // An "ask" on a dismissed event is no question for the model.
  exec(
      "INSERT INTO calendar_ai_event_source(message_id, ai_event_id, thread_id, added_at) "
      "VALUES (?1, ?2, ?3, 0)",
      m.message, id, m.conversation);
  exec("UPDATE calendar_ai_event SET match_json = '{\"ask\":[\"e1\"]}' WHERE id = ?1", id);
  const auto pending = [&] {
    return reading([&](const store::Connection& c) {
      return ai_events::pending_for(c, m.message, TimeZone::utc());
    });
  };
  ASSERT_TRUE(pending().has_value());
  EXPECT_TRUE(pending()->has_value());
  ASSERT_TRUE(dismiss(id, false).has_value());
  EXPECT_THAT(pending(), IsOkAndHolds(std::nullopt));
}

TEST_F(AiEventsTest, LettersComeOldestFirstAndThreadsAtTheirFirstLetter) {
  const auto newest = meet({.thread = "a", .at = kNow, .from = "new@example.com"}, kTwo, "Plan");
  const auto id = *absorb(newest.message);
  // Added later but written earlier: the order is the letters' time, then their id.
  const auto other = mail({.thread = "b", .at = kNow - kHour, .from = "b@example.com"});
  const auto oldest = mail({.thread = "a", .at = kNow - 2 * kHour, .from = "old@example.com"});
  for (const auto& m : {other, oldest}) {
    exec(
        "INSERT INTO calendar_ai_event_source(message_id, ai_event_id, thread_id, added_at) "
        "VALUES (?1, ?2, ?3, 0)",
        m.message, id, m.conversation);
  }
  const auto e = get(id);
  ASSERT_TRUE(e.has_value());
  EXPECT_THAT(e->source_message_ids, ElementsAre(contract::ids::MessageId(oldest.message),
                                                 contract::ids::MessageId(other.message),
                                                 contract::ids::MessageId(newest.message)));
  EXPECT_THAT(e->source_thread_ids, ElementsAre(contract::ids::ThreadId(oldest.conversation),
                                                contract::ids::ThreadId(other.conversation)));
  ASSERT_TRUE(e->sender.has_value());
  EXPECT_EQ(e->sender->address, "new@example.com");
}

TEST_F(AiEventsTest, DismissAndRestoreEachStatus) {
  struct Case {
    const char* name;
    bool linked;
    bool confirmed;
    AiEventStatus restored;
  };
  const Case cases[] = {
      {"proposed", false, false, AiEventStatus::kProposed},
      // Restoring a linked event keeps it linked, so it is not offered as new a second time.
      {"linked", true, false, AiEventStatus::kLinked},
      {"confirmed", false, true, AiEventStatus::kConfirmed},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::int64_t at = kTwo + (++n) * 24 * kHour;
    const auto m = meet({.thread = c.name, .at = kNow}, at, c.name);
    const auto id = *absorb(m.message);
    std::optional<std::int64_t> cal_id;
    if (c.linked) {
      cal_id = event({.title = "elsewhere", .at = at + 12 * kHour});
      exec("UPDATE calendar_ai_event SET status = 'linked', event_id = ?2 WHERE id = ?1", id,
           *cal_id);
    }
    if (c.confirmed) cal_id = event({.title = c.name, .at = at, .ai_event = id});

    const auto out = dismiss(id, false);
    ASSERT_TRUE(out.has_value()) << c.name;
    EXPECT_EQ(out->item.status, AiEventStatus::kDismissed) << c.name;
    EXPECT_EQ(row(id).dismissed_at, kNow) << c.name;
    // Only a confirmed event hands back its calendar event; that event stays.
    EXPECT_EQ(out->provider_event_id,
              c.confirmed ? std::optional(contract::ids::EventId(*cal_id)) : std::nullopt)
        << c.name;

    const auto back = dismiss(id, true);
    ASSERT_TRUE(back.has_value()) << c.name;
    EXPECT_EQ(back->item.status, c.restored) << c.name;
    EXPECT_EQ(back->provider_event_id, std::nullopt) << c.name;
    EXPECT_EQ(row(id).dismissed_at, std::nullopt) << c.name;
    // Restoring what is not dismissed changes nothing.
    EXPECT_EQ(dismiss(id, true)->item.status, c.restored) << c.name;
  }
  EXPECT_THAT(dismiss(999, false), ErrorIs(ApiErrorIs(ErrorCode::kNotFound, "event not found")));
}

// A dismissal and its undo name every thread of the event's letters, its own thread, its
// account and the account topic as changed.
TEST_F(AiEventsTest, DismissalNamesTheThreadsAndTheAccount) {
  const auto m = meet({.thread = "own", .at = kNow}, kTwo, "Budget");
  const auto id = *absorb(m.message);
  const auto other = mail({.thread = "other", .at = kNow - kHour});
  exec(
      "INSERT INTO calendar_ai_event_source(message_id, ai_event_id, thread_id, added_at) "
      "VALUES (?1, ?2, ?3, 0)",
      other.message, id, other.conversation);
  for (const bool restore : {false, true}) {
    store::ChangeRecord seen;
    ASSERT_THAT(writing([&](store::WriteTx& tx) -> Result<int> {
                  ORVEL_TRY_VOID(ai_events::dismiss(tx, store::AccountFilter::all(), id, restore,
                                                    TimeZone::utc()));
                  seen = tx.record();
                  return 0;
                }),
                ::orvel::testing::IsOk());
    EXPECT_EQ(seen.touched_conversations,
              (std::set<std::int64_t>{m.conversation, other.conversation}))
        << restore;
    EXPECT_EQ(seen.accounts, std::set<std::int64_t>{1}) << restore;
    EXPECT_TRUE(seen.topics.contains(contract::enums::Topic::kAccount)) << restore;
  }
}

// The question leaves out what may not reach the model: everything when the mail is not
// eligible or one of its people is never given to AI, a candidate with such a guest, an AI
// event candidate with a letter that is not eligible, and the events of accounts with AI off.
TEST_F(AiEventsTest, TheQuestionLeavesOutWhatMayNotReachTheModel) {
  const std::int64_t board =
      event({.title = "Board", .at = kTwo, .attendees = R"([{"email":"x@y.z"}])"});
  exec(
      "UPDATE account SET context_group_id = (SELECT context_group_id FROM account WHERE id = 1) "
      "WHERE id = 2");
  const std::int64_t elsewhere =
      event({.account = 2, .title = "Sync", .at = kTwo, .attendees = R"([{"email":"q@r.s"}])"});
  const auto lunch =
      meet({.thread = "o", .at = kNow, .from = "bob@other.org"}, kTwo + 3 * kHour, "Lunch");
  const auto other = *absorb(lunch.message);
  const auto m = meet({.thread = "s", .at = kNow}, kTwo, "Review");
  const auto id = *absorb(m.message);
  const std::string e = "e" + std::to_string(board);
  const std::string e2 = "e" + std::to_string(elsewhere);
  const std::string a = "a" + std::to_string(other);
  exec("UPDATE calendar_ai_event SET match_json = ?2 WHERE id = ?1", id,
       R"({"ask":[")" + e + R"(",")" + e2 + R"(",")" + a + R"("]})");
  const auto keys = [&] {
    auto pending = reading([&](const store::Connection& c) {
      return ai_events::pending_for(c, m.message, TimeZone::utc());
    });
    EXPECT_TRUE(pending.has_value() && pending->has_value());
    std::vector<std::string> out;
    if (pending && *pending) {
      EXPECT_EQ((*pending)->event, id);
      for (const auto& c : (*pending)->candidates) out.push_back(c.key());
    }
    return out;
  };
  EXPECT_THAT(keys(), ElementsAre(e, e2, a));
  struct Case {
    const char* name;
    const char* change;
    const char* undo;
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {"a guest never given to AI",
       "INSERT INTO domain_policy(domain, never_ai) VALUES ('y.z', 1)",
       "DELETE FROM domain_policy",
       {e2, a}},
      {"the other account's AI is off",
       "UPDATE account SET ai_enabled = 0 WHERE id = 2",
       "UPDATE account SET ai_enabled = 1 WHERE id = 2",
       {e, a}},
      {"a letter of the other AI event is not eligible",
       "UPDATE message SET deleted_at = 1 WHERE conversation_id IN (SELECT id FROM conversation "
       "WHERE remote_id = 'o')",
       "UPDATE message SET deleted_at = NULL",
       {e, e2}},
      {"a person of the mail never given to AI",
       "INSERT INTO domain_policy(domain, never_ai) VALUES ('example.com', 1)",
       "DELETE FROM domain_policy",
       {}},
      {"the mail's account has AI off",
       "UPDATE account SET ai_enabled = 0 WHERE id = 1",
       "UPDATE account SET ai_enabled = 1 WHERE id = 1",
       {}},
  };
  for (const auto& c : cases) {
    exec(c.change);
    EXPECT_EQ(keys(), c.left) << c.name;
    exec(c.undo);
  }
  EXPECT_THAT(keys(), ElementsAre(e, e2, a));
}

TEST_F(AiEventsTest, SettleLinksMergesOrKeepsAsNew) {
  const auto settle = [&](std::int64_t id, std::optional<std::string> key,
                          const std::vector<Candidate>& cs) {
    ASSERT_THAT(writing([&](store::WriteTx& tx) { return ai_events::settle(tx, id, key, cs); }),
                ::orvel::testing::IsOk());
  };
  const std::int64_t board =
      event({.title = "Board", .at = kTwo, .attendees = R"([{"email":"x@y.z"}])"});
  const auto m = meet({.thread = "s", .at = kNow}, kTwo, "Review");
  const auto id = *absorb(m.message);
  ASSERT_EQ(row(id).match_json, R"({"ask":["e)" + std::to_string(board) + R"("]})");

  // The question's candidates are only the asked ones, and only while the mode is on.
  auto pending = reading([&](const store::Connection& c) {
    return ai_events::pending_for(c, m.message, TimeZone::utc());
  });
  ASSERT_TRUE(pending.has_value() && pending->has_value());
  EXPECT_EQ((*pending)->event, id);
  EXPECT_EQ((*pending)->group, 1);
  ASSERT_EQ((*pending)->candidates.size(), 1U);
  EXPECT_EQ((*pending)->candidates[0].key(), "e" + std::to_string(board));
  // An "ask" that is not a list of texts names no key: still pending, with no candidates.
  const std::string asked = *row(id).match_json;
  exec("UPDATE calendar_ai_event SET match_json = ?2 WHERE id = ?1", id,
       R"({"ask":[7,"e)" + std::to_string(board) + R"("]})");
  auto unreadable = reading([&](const store::Connection& c) {
    return ai_events::pending_for(c, m.message, TimeZone::utc());
  });
  ASSERT_TRUE(unreadable.has_value() && unreadable->has_value());
  EXPECT_TRUE((*unreadable)->candidates.empty());
  // Nor does an "ask" in a text a document parser would take but that is no JSON text.
  for (const auto& d : ::orvel::testing::not_json_copies(asked)) {
    exec("UPDATE calendar_ai_event SET match_json = " + ::orvel::testing::sql_text(d.text) +
             " WHERE id = ?1",
         id);
    auto damaged = reading([&](const store::Connection& c) {
      return ai_events::pending_for(c, m.message, TimeZone::utc());
    });
    ASSERT_TRUE(damaged.has_value()) << d.what;
    EXPECT_TRUE(!damaged->has_value() || (*damaged)->candidates.empty()) << d.what;
  }
  exec("UPDATE calendar_ai_event SET match_json = ?2 WHERE id = ?1", id, asked);
  set("calendar.ai.fromMail", "off");
  EXPECT_THAT(reading([&](const store::Connection& c) {
                return ai_events::pending_for(c, m.message, TimeZone::utc());
              }),
              IsOkAndHolds(std::nullopt));
  set("calendar.ai.fromMail", "suggest");

  // A key naming no candidate keeps the event as new; it is never asked about again.
  settle(id, "e999", (*pending)->candidates);
  EXPECT_EQ(row(id).match_json, R"({"by":"new"})");
  EXPECT_EQ(row(id).status, "proposed");
  EXPECT_THAT(reading([&](const store::Connection& c) {
                return ai_events::pending_for(c, m.message, TimeZone::utc());
              }),
              IsOkAndHolds(std::nullopt));

  // The calendar event named: linked; a dismissed event stays dismissed.
  settle(id, "e" + std::to_string(board), (*pending)->candidates);
  EXPECT_EQ(row(id).status, "linked");
  EXPECT_EQ(row(id).event_id, board);
  EXPECT_EQ(row(id).match_json, R"({"by":"model"})");
  ASSERT_TRUE(dismiss(id, false).has_value());
  settle(id, "e" + std::to_string(board), (*pending)->candidates);
  EXPECT_EQ(row(id).status, "dismissed");

  // Another AI event named: the letters move there and this one goes; a dismissed one makes
  // a proposed survivor dismissed, a linked survivor keeps its status.
  for (const bool linked_survivor : {false, true}) {
    const std::string thread = linked_survivor ? "k2" : "k1";
    const std::int64_t base = kTwo + (linked_survivor ? 30 : 300) * kHour;
    const auto keep = meet({.thread = thread, .at = kNow}, base, "Survivor");
    const auto survivor = *absorb(keep.message);
    if (linked_survivor)
      exec("UPDATE calendar_ai_event SET status = 'linked' WHERE id = ?1", survivor);
    const auto gone = meet({.thread = thread + "x", .at = kNow}, base + 48 * kHour, "Gone");
    const auto merged = *absorb(gone.message);
    ASSERT_TRUE(dismiss(merged, false).has_value());
    Candidate target;
    target.kind = CandidateKind::kAiEvent;
    target.id = survivor;
    clock_->advance(kMin);
    settle(merged, "a" + std::to_string(survivor), {target});
    EXPECT_THAT(letters(survivor), ElementsAre(keep.message, gone.message));
    EXPECT_EQ(row(survivor).match_json, R"({"by":"model"})");
    EXPECT_EQ(row(survivor).status, linked_survivor ? "linked" : "dismissed");
    EXPECT_EQ(row(survivor).dismissed_at,
              linked_survivor ? std::nullopt : std::optional<std::int64_t>(clock_->now()));
    EXPECT_THAT(get(merged), ErrorIs(ApiErrorIs(ErrorCode::kNotFound, "event not found")));
  }

  // Erasing an account removes its events and their letters.
  ASSERT_THAT(writing([&](store::WriteTx& tx) { return ai_events::erase_account(tx.conn(), 1); }),
              ::orvel::testing::IsOk());
  EXPECT_THAT(listed(0, kTwo * 2, true), IsEmpty());
  EXPECT_THAT(letters(id), IsEmpty());
}

}  // namespace
}  // namespace orvel::triage::testing
