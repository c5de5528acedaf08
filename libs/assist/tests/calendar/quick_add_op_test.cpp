// "calendar.quickAdd" and "calendar.eventFromMail" on a real encrypted database, the model
// behind the real LLM service against the fake model server: the AI gates that leave the
// note to the offline parser, the calendar and mailbox chosen, attendees resolved from the
// owner's correspondents with details from recent events, and what a mail bears out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "../assist_fixture.h"
#include "orvel/assist/assist.h"
#include "orvel/assist/inputs.h"
#include "orvel/assist/ops.h"
#include "orvel/assist/quick_add_proposal.h"
#include "orvel/kernel/registry.h"
#include "orvel/llm/service.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/fake_llm.h"
#include "orvel/testing/llm_service.h"
#include "orvel/testing/log_capture.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::assist {
namespace {

using nlohmann::json;
using testing::ApiErrorIs;
using ::testing::ElementsAre;

constexpr const char* kCalendarScope = "https://www.googleapis.com/auth/calendar";

// A full answer of "propose_event"; `with` replaces some fields.
json event_answer(json with) {
  json out = {{"title", "Lunch"},
              {"day", "tomorrow"},
              {"time", "13:00"},
              {"end_time", nullptr},
              {"duration_minutes", nullptr},
              {"all_day", false},
              {"time_zone", nullptr},
              {"people", json::array()},
              {"video", "unspecified"},
              {"video_url", nullptr},
              {"location", nullptr},
              {"notes", nullptr},
              {"confidence", 0.9},
              {"end_day", nullptr},
              {"end_day_included", true},
              {"show_as", "busy"},
              {"absence", false},
              {"calendar", nullptr},
              {"calendar_name", nullptr},
              {"context", "none"}};
  for (auto& [k, v] : with.items()) out[k] = v;
  return out;
}

json mail_answer(json with) {
  json out = {{"title", "Dentist"},
              {"day", nullptr},
              {"time", nullptr},
              {"end_time", nullptr},
              {"duration_minutes", nullptr},
              {"all_day", false},
              {"time_zone", nullptr},
              {"people", json::array()},
              {"video", "none"},
              {"video_url", nullptr},
              {"place", nullptr},
              {"place_tidy", nullptr},
              {"phone", nullptr},
              {"with", nullptr},
              {"reference", nullptr},
              {"manage_url", nullptr},
              {"notes", nullptr},
              {"confidence", 0.8}};
  for (auto& [k, v] : with.items()) out[k] = v;
  return out;
}

class QuickAddOp : public testing::AssistTest {
 protected:
  QuickAddOp()
      : tls_(orvel::testing::make_self_signed_cert(dir_.path())),
        model_(orvel::testing::FakeLlmServer::Kind::kAnthropic, tls_) {
    llm_ = orvel::testing::fake_llm_service(db(), clock_, orvel::testing::llm_peers(model_, tls_));
    assist_ =
        std::make_shared<Assist>(std::make_shared<KernelPorts>(nullptr, nullptr), llm_, nullptr);
    clock_->set_tz(date::locate_zone("Europe/Berlin"));
    ctx_ = kernel::Ctx::builder()
               .clock(clock_)
               .provide(std::make_shared<store::Db>(db()))
               .provide(assist_)
               .build();
    add_account(1);
    add_account(2);
    exec("UPDATE account SET granted_scopes = '" + std::string(kCalendarScope) + "'");
    exec("UPDATE account SET context_group_id = 1");
    exec(
        "INSERT INTO calendar(id, account_id, remote_id, name, is_primary, access_role) VALUES "
        "(10, 1, 'owner1@example.com', 'owner1@example.com', 1, 'owner'), "
        "(11, 1, 'team', 'Team', 0, 'writer'), "
        "(12, 1, 'holidays', 'Holidays', 0, 'reader'), "
        "(20, 2, 'owner2@example.com', 'owner2@example.com', 1, 'owner')");
  }

  Result<QuickAddProposal> quick_add(QuickAddInput input,
                                     kernel::Caller caller = kernel::Caller::ui("main")) {
    kernel::frame::Call<Assist> call{kernel::frame::open_call(ctx_, std::move(caller)), assist_};
    auto outcome =
        orvel::testing::spawn_on(io_, quick_add::quick_add_op(std::move(call), std::move(input)));
    EXPECT_TRUE(orvel::testing::run_until(io_, [&] { return outcome->done; }));
    return outcome->get();
  }
  Result<QuickAddProposal> from_mail(std::int64_t message,
                                     kernel::Caller caller = kernel::Caller::ui("main")) {
    kernel::frame::Call<Assist> call{kernel::frame::open_call(ctx_, std::move(caller)), assist_};
    auto outcome = orvel::testing::spawn_on(
        io_, event_from_mail::event_op(std::move(call),
                                       EventFromMailInput{contract::ids::MessageId(message)}));
    EXPECT_TRUE(orvel::testing::run_until(io_, [&] { return outcome->done; }));
    return outcome->get();
  }
  void tool(const char* name, json input) {
    model_.answer({.tool = name, .tool_input = {input.dump()}});
  }

  orvel::testing::TempDir dir_;
  orvel::testing::TlsFiles tls_;
  orvel::testing::FakeLlmServer model_;
  std::shared_ptr<llm::LlmService> llm_;
  std::shared_ptr<Assist> assist_;
  kernel::Ctx ctx_ = kernel::Ctx::builder().build();
};

TEST_F(QuickAddOp, TheNoteIsNormalisedAndLimitedInCharacters) {
  set("calendar.ai.quickAdd", false);
  auto empty = quick_add({" \t\n ", std::nullopt, std::nullopt});
  ASSERT_FALSE(empty.has_value());
  EXPECT_THAT(empty.error(), ApiErrorIs(ErrorCode::kValidationFailed, "text is empty"));
  std::string five_hundred;
  for (int i = 0; i < 500; ++i) five_hundred += "\xc3\xa9";  // two bytes each
  auto fits = quick_add({"  " + five_hundred + "  ", std::nullopt, std::nullopt});
  ASSERT_TRUE(fits.has_value()) << fits.error().message;
  auto over = quick_add({five_hundred + "e", std::nullopt, std::nullopt});
  ASSERT_FALSE(over.has_value());
  EXPECT_THAT(over.error(), ApiErrorIs(ErrorCode::kValidationFailed, "text is too long"));
  auto spaced = quick_add({"  Call \t  Bob   tomorrow  ", std::nullopt, std::nullopt});
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(spaced->title, "Call Bob");
  EXPECT_EQ(spaced->via, QuickAddVia::kOffline);
  // White space beyond ASCII is white space too: it pads, separates and alone is empty.
  auto wide =
      quick_add({"\u3000Call\u00a0\u2028 Bob\u0085tomorrow\u2007", std::nullopt, std::nullopt});
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(wide->title, "Call Bob");
  auto blank = quick_add({"\u3000\u00a0\u2028", std::nullopt, std::nullopt});
  ASSERT_FALSE(blank.has_value());
  EXPECT_THAT(blank.error(), ApiErrorIs(ErrorCode::kValidationFailed, "text is empty"));
  auto padded = quick_add({"\u3000" + five_hundred + "\u3000\u3000", std::nullopt, std::nullopt});
  EXPECT_TRUE(padded.has_value());
  EXPECT_TRUE(model_.requests().empty());
}

TEST_F(QuickAddOp, WithoutAiTheOfflineParserReadsTheNote) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::optional<std::int64_t> account;
  };
  const std::vector<Case> cases = {
      {"ai off globally", [this] { set("ai.enabled", false); }, std::nullopt},
      {"quick add's AI off", [this] { set("calendar.ai.quickAdd", false); }, std::nullopt},
      {"ai off for the chosen account", [this] { set("ai.enabled", false, 1); }, 1},
      {"the chosen account without AI",
       [this] { exec("UPDATE account SET ai_enabled = 0 WHERE id = 2"); }, 2},
      {"no account with AI", [this] { exec("UPDATE account SET ai_enabled = 0"); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM setting");
    exec("UPDATE account SET ai_enabled = 1");
    c.setup();
    std::optional<contract::ids::AccountId> account;
    if (c.account) account = contract::ids::AccountId(*c.account);
    auto proposal = quick_add({"Lunch with Anna tomorrow at 1pm", account, std::nullopt});
    ASSERT_TRUE(proposal.has_value()) << proposal.error().message;
    EXPECT_EQ(proposal->via, QuickAddVia::kOffline);
    EXPECT_EQ(proposal->title, "Lunch with Anna");
    EXPECT_FLOAT_EQ(proposal->confidence, 0.3F);
    EXPECT_EQ(proposal->busy, std::optional(true));
  }
  EXPECT_TRUE(model_.requests().empty());
}

TEST_F(QuickAddOp, TheModelsAnswerIsUsedAndAnUnofferedCalendarDropped) {
  add_account(3);  // another context group: its calendars stay out of the prompt
  exec("UPDATE account SET granted_scopes = '" + std::string(kCalendarScope) +
       "', context_group_id = 2 WHERE id = 3");
  exec(
      "INSERT INTO calendar(id, account_id, remote_id, name, is_primary, access_role) VALUES "
      "(30, 3, 'owner3@example.com', 'owner3@example.com', 1, 'owner')");
  // Only the boolean false turns the model off.
  set("ai.enabled", 0);
  set("calendar.ai.quickAdd", "off");
  tool("propose_event", event_answer({{"calendar", "c99"}, {"calendar_name", "Secret"}}));
  auto proposal = quick_add({"Lunch tomorrow at one", std::nullopt, std::nullopt});
  ASSERT_TRUE(proposal.has_value()) << proposal.error().message;
  EXPECT_EQ(proposal->via, QuickAddVia::kAi);
  EXPECT_EQ(proposal->title, "Lunch");
  EXPECT_EQ(proposal->calendar_id, std::optional(contract::ids::CalendarId(10)));
  EXPECT_EQ(proposal->time_zone, "Europe/Berlin");
  // 13:00 in Berlin (CET in the fixture's winter), tomorrow from the clock.
  const auto today = quick_add::today(kNow, *core::time::TimeZone::named("Europe/Berlin"));
  const auto tomorrow = *core::time::add_days(today, 1);
  EXPECT_EQ(
      proposal->starts_at,
      *quick_add::local_moment(tomorrow, {13, 0}, *core::time::TimeZone::named("Europe/Berlin")));
  EXPECT_EQ(proposal->ends_at - proposal->starts_at, 3'600'000);
  ASSERT_EQ(model_.requests().size(), 1u);
  const std::string body = model_.requests()[0].body;  // a copy: requests() answers by value
  EXPECT_THAT(body, ::testing::HasSubstr("Lunch tomorrow at one"));
  EXPECT_THAT(body, ::testing::HasSubstr("c11: \\\"Team\\\"; shared with the owner"));
  EXPECT_THAT(body, ::testing::Not(::testing::HasSubstr("c12:")));  // a reader's calendar
  // The calendars of every AI mailbox of the chosen mailbox's context group, no other.
  EXPECT_THAT(body, ::testing::HasSubstr("c20:"));
  EXPECT_THAT(body, ::testing::Not(::testing::HasSubstr("c30:")));
  // Not an interactive call: the ledger puts it in the classify lane.
  auto lanes = db().read([](const store::Connection& conn) {
    std::vector<std::string> out;
    auto st = conn.prepare("SELECT lane FROM llm_call ORDER BY id");
    if (!st) return std::expected<std::vector<std::string>, store::StoreError>(out);
    while (auto row = st->step()) {
      if (!*row) break;
      out.push_back(st->column_text(0));
    }
    return std::expected<std::vector<std::string>, store::StoreError>(out);
  });
  ASSERT_TRUE(lanes.has_value());
  EXPECT_THAT(*lanes, ElementsAre("classify"));

  EXPECT_EQ(proposal->busy, std::optional(true));

  // An offered block id, with white space, when the note names the calendar; shown as free.
  tool("propose_event",
       event_answer({{"calendar", " c11 "}, {"calendar_name", "team"}, {"show_as", "free"}}));
  proposal = quick_add({"Lunch tomorrow in the team calendar", std::nullopt, std::nullopt});
  ASSERT_TRUE(proposal.has_value());
  EXPECT_EQ(proposal->calendar_id, std::optional(contract::ids::CalendarId(11)));
  EXPECT_EQ(proposal->busy, std::optional(false));

  // A failed model call still gives a proposal.
  model_.answer({.status = 500, .error_body = R"({"type":"error"})"});
  model_.answer({.status = 500, .error_body = R"({"type":"error"})"});
  model_.answer({.status = 500, .error_body = R"({"type":"error"})"});
  proposal = quick_add({"Lunch tomorrow at 1pm", std::nullopt, std::nullopt});
  ASSERT_TRUE(proposal.has_value());
  EXPECT_EQ(proposal->via, QuickAddVia::kOffline);
}

// A model call that fails leaves the note to the offline parser and logs one information
// record with the model's error.
TEST_F(QuickAddOp, AFailedModelCallIsLoggedAndTheNoteReadOffline) {
  for (int i = 0; i < 3; ++i) model_.answer({.status = 500, .error_body = R"({"type":"error"})"});
  orvel::testing::LogCapture logs;
  auto proposal = quick_add({"Lunch with Anna tomorrow at 1pm", std::nullopt, std::nullopt});
  ASSERT_TRUE(proposal.has_value()) << proposal.error().message;
  EXPECT_EQ(proposal->via, QuickAddVia::kOffline);
  EXPECT_EQ(proposal->title, "Lunch with Anna");
  const auto record = logs.find("quick add: model call failed, offline parser used");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->level, log::Level::kInfo);
  EXPECT_EQ(record->target, "orvel_assist::quick_add");
  EXPECT_EQ(record->field("op"), "calendar.quickAdd");
  EXPECT_THAT(record->field("error").value_or(""), ::testing::Not(::testing::IsEmpty()));
  EXPECT_FALSE(logs.find("quick add: invalid answer").has_value());
}

// The assist component is optional here: without it (or without its model client) the note
// is read offline, and the note's own checks still come before any service is looked up.
TEST_F(QuickAddOp, WithoutTheComponentOrItsModelTheNoteIsReadOffline) {
  kernel::Registry registry;
  ops::register_operations(registry);
  const auto* entry = registry.find("calendar.quickAdd");
  ASSERT_NE(entry, nullptr);
  const auto& handler = *std::get<0>(entry->handler.fn);
  const auto store = std::make_shared<store::Db>(db());
  const auto no_model =
      std::make_shared<Assist>(std::make_shared<KernelPorts>(nullptr, nullptr), nullptr, nullptr);
  struct Case {
    const char* name;
    std::shared_ptr<Assist> assist;
    bool with_store;
    std::string text;
    std::optional<std::string> error;  // else an offline proposal
  };
  const std::vector<Case> cases = {
      {"no component", nullptr, true, "Lunch with Anna tomorrow at 1pm", std::nullopt},
      {"no model client", no_model, true, "Lunch with Anna tomorrow at 1pm", std::nullopt},
      {"no component, blank note", nullptr, true, " \u3000 ", "text is empty"},
      {"no component, long note", nullptr, true, std::string(501, 'a'), "text is too long"},
      {"no component, no store", nullptr, false, "Lunch", "service not wired"},
      {"no store, blank note", nullptr, false, "\t", "text is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto builder = kernel::Ctx::builder();
    builder.clock(clock_);
    if (c.with_store) builder.provide(store);
    if (c.assist) builder.provide(c.assist);
    auto out = orvel::testing::run(
        handler(builder.build(), kernel::Caller::ui("main"), json{{"text", c.text}}));
    if (!out.has_value()) {
      EXPECT_EQ(out.error().message, c.error.value_or("an offline proposal"));
    } else {
      EXPECT_EQ(c.error, std::nullopt);
      EXPECT_EQ((*out)["via"], "offline");
      EXPECT_EQ((*out)["title"], "Lunch with Anna");
    }
  }
  EXPECT_TRUE(model_.requests().empty());
}

// A statement that fails in either read ends the operation with the database error, before
// any model call when it is the first read's.
TEST_F(QuickAddOp, AFailingStatementEndsTheOperation) {
  exec("DROP TABLE calendar");
  for (const bool ai : {true, false}) {
    SCOPED_TRACE(ai ? "the calendars offered to the model" : "the proposal's calendars");
    set("calendar.ai.quickAdd", ai);
    auto proposal = quick_add({"Lunch tomorrow at one", std::nullopt, std::nullopt});
    ASSERT_FALSE(proposal.has_value());
    EXPECT_THAT(proposal.error(), ApiErrorIs(ErrorCode::kInternal, "database error"));
  }
  EXPECT_TRUE(model_.requests().empty());
}

// Settings that cannot be read do not count as their defaults: neither the note nor the mail
// reaches a model, and a hidden calendar is not offered as though none were hidden.
TEST_F(QuickAddOp, UnreadableSettingsEndTheOperation) {
  const auto m = mail({.thread = "unread", .to = {"owner1@example.com"}, .text = "Lunch at one"});
  exec("DROP TABLE setting");
  const auto error_of = [](const auto& got) -> std::optional<ApiError> {
    if (got) return std::nullopt;
    return got.error();
  };
  struct Case {
    const char* name;
    std::function<std::optional<ApiError>()> run;
  };
  const std::vector<Case> cases = {
      {"quick add's AI switches",
       [&] {
         tool("propose_event", event_answer({}));
         return error_of(quick_add({"Lunch tomorrow at one", std::nullopt, std::nullopt}));
       }},
      {"the mail's AI switches",
       [&] {
         tool("read_event", mail_answer({{"day", "tomorrow"}, {"time", "13:00"}}));
         return error_of(from_mail(m.message));
       }},
      {"the hidden calendars",
       [&] {
         auto got = db().read([](const store::Connection& conn) {
           return std::expected<Result<std::vector<quick_add::ActiveCalendar>>, store::StoreError>(
               quick_add::active_calendars(conn, {1}));
         });
         EXPECT_TRUE(got.has_value());
         return got ? error_of(*got) : std::nullopt;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto failure = c.run();
    ASSERT_TRUE(failure.has_value());
    EXPECT_THAT(*failure, ApiErrorIs(ErrorCode::kInternal, "database error"));
  }
  EXPECT_TRUE(model_.requests().empty());
}

// The AI mailbox: a hinted calendar whose mailbox has AI off leads to the first AI mailbox,
// not to the default calendar's; without a hint the default calendar's mailbox is used. An
// offered block id is taken trimmed of any white space, an unoffered one is dropped.
TEST_F(QuickAddOp, AHintedCalendarWithoutAiLeadsToTheFirstAiMailbox) {
  add_account(3);
  exec("UPDATE account SET granted_scopes = '" + std::string(kCalendarScope) +
       "', context_group_id = 2 WHERE id = 3");
  exec("UPDATE account SET ai_enabled = 0 WHERE id = 1");
  exec(
      "INSERT INTO calendar(id, account_id, remote_id, name, is_primary, access_role) VALUES "
      "(30, 3, 'owner3@example.com', 'owner3@example.com', 1, 'owner')");
  set("calendar.defaultCalendar", "30");
  struct Case {
    const char* name;
    std::optional<std::int64_t> hint;
    const char* offered;
    const char* hidden;
    std::int64_t account;
    std::int64_t calendar;
  };
  const std::vector<Case> cases = {
      {"a hint in a mailbox without AI", 11, "c20:", "c30:", 1, 11},
      {"no hint", std::nullopt, "c30:", "c20:", 3, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = model_.requests().size();
    tool("propose_event", event_answer({{"calendar", "\u3000c30\u00a0"}}));
    std::optional<contract::ids::CalendarId> hint;
    if (c.hint) hint = contract::ids::CalendarId(*c.hint);
    auto proposal = quick_add({"Lunch tomorrow at one", std::nullopt, hint});
    ASSERT_TRUE(proposal.has_value()) << proposal.error().message;
    EXPECT_EQ(proposal->via, QuickAddVia::kAi);
    ASSERT_EQ(model_.requests().size(), before + 1);
    const auto& body = model_.requests().back().body;
    EXPECT_THAT(body, ::testing::HasSubstr(c.offered));
    EXPECT_THAT(body, ::testing::Not(::testing::HasSubstr(c.hidden)));
    EXPECT_EQ(proposal->account_id.value(), c.account);
    EXPECT_EQ(proposal->calendar_id.transform([](auto id) { return id.value(); }),
              std::optional(c.calendar));
  }
}

// Without a calendar in any mailbox the model is told there is none and reads only the note,
// on one line; the proposal names no calendar, keeps the first mailbox and titles an absence
// as on the owner's primary calendar.
TEST_F(QuickAddOp, WithoutCalendarsTheProposalNamesNone) {
  exec("DELETE FROM calendar");
  exec("UPDATE account SET display_name = 'Anna'");
  tool("propose_event",
       event_answer({{"title", "Vacation"}, {"absence", true}, {"calendar", "c10"}}));
  auto proposal = quick_add({"Vacation\n\u2028 tomorrow\r\n", std::nullopt, std::nullopt});
  ASSERT_TRUE(proposal.has_value()) << proposal.error().message;
  EXPECT_EQ(proposal->via, QuickAddVia::kAi);
  EXPECT_EQ(proposal->calendar_id, std::nullopt);
  EXPECT_EQ(proposal->account_id.value(), 1);
  EXPECT_EQ(proposal->title, "Vacation");
  ASSERT_EQ(model_.requests().size(), 1u);
  const auto body = json::parse(model_.requests()[0].body);
  const auto& content = body.at("messages").at(0).at("content");
  ASSERT_EQ(content.size(), 2u);
  EXPECT_THAT(content[0].at("text").get<std::string>(),
              ::testing::HasSubstr("\">\nVacation tomorrow\n</document "));
  EXPECT_THAT(content[1].at("text").get<std::string>(),
              ::testing::StartsWith("The block \"note\" is what the owner typed. There is no "
                                    "block \"calendars\": calendar is null."));
}

// An absence on a shared calendar is titled with the owner's name: the display name when it
// is not blank once trimmed of any white space, else the sender name.
TEST_F(QuickAddOp, AnAbsenceNamesTheOwnerByANameThatIsNotBlank) {
  struct Case {
    std::string display_name;
    std::string sender_name;
    std::string title;
  };
  const std::vector<Case> cases = {
      {"\xC2\xA0", "Anna", "Vacation: Anna"},  // no-break space
      {"\t", "Anna", "Vacation: Anna"},        // tab
      {"\xE3\x80\x80", "\t", "Vacation"},      // ideographic space, then a tab
      {" Bea\xC2\xA0", "Anna", "Vacation: Bea"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title + " / " + c.display_name);
    exec("UPDATE account SET display_name = '" + c.display_name + "', sender_name = '" +
         c.sender_name + "' WHERE id = 1");
    tool("propose_event", event_answer({{"title", "Vacation"},
                                        {"absence", true},
                                        {"calendar", "c11"},
                                        {"calendar_name", "team"}}));
    auto proposal = quick_add({"Vacation in the team calendar", std::nullopt, std::nullopt});
    ASSERT_TRUE(proposal.has_value()) << proposal.error().message;
    EXPECT_EQ(proposal->calendar_id, std::optional(contract::ids::CalendarId(11)));
    EXPECT_EQ(proposal->title, c.title);
  }
}

// A note read as work or personal goes to a mailbox of that kind when the caller has both
// kinds; the hinted and default calendars count only when they lie in such a mailbox.
TEST_F(QuickAddOp, TheNotesKindOfMailboxIsPreferred) {
  exec("UPDATE account SET address = 'me@work.example' WHERE id = 1");
  exec("UPDATE account SET address = 'me@Gmail.COM' WHERE id = 2");
  struct Case {
    const char* name;
    const char* context;
    const char* default_calendar;
    std::optional<std::int64_t> input_calendar;
    std::int64_t account;
    std::int64_t calendar;
  };
  const std::vector<Case> cases = {
      {"personal over a default in the work mailbox", "personal", "10", {}, 2, 20},
      {"work over a default in the personal mailbox", "work", "20", {}, 1, 10},
      {"a default of the preferred kind", "personal", "20", {}, 2, 20},
      {"a hinted calendar of the other kind", "personal", "", 11, 2, 20},
      {"a hinted calendar of the preferred kind", "work", "20", 11, 1, 11},
      {"no kind read: the default", "none", "20", {}, 2, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set("calendar.defaultCalendar", c.default_calendar);
    tool("propose_event", event_answer({{"context", c.context}}));
    std::optional<contract::ids::CalendarId> input;
    if (c.input_calendar) input = contract::ids::CalendarId(*c.input_calendar);
    auto proposal = quick_add({"Lunch tomorrow at one", std::nullopt, input});
    ASSERT_TRUE(proposal.has_value()) << proposal.error().message;
    EXPECT_EQ(proposal->via, QuickAddVia::kAi);
    EXPECT_EQ(proposal->account_id.value(), c.account);
    EXPECT_EQ(proposal->calendar_id.transform([](auto id) { return id.value(); }),
              std::optional(c.calendar));
  }
  // Both mailboxes of one kind: nothing is preferred and the default holds.
  exec("UPDATE account SET address = 'you@work.example' WHERE id = 2");
  set("calendar.defaultCalendar", "20");
  tool("propose_event", event_answer({{"context", "work"}}));
  auto same = quick_add({"Lunch tomorrow at one", std::nullopt, std::nullopt});
  ASSERT_TRUE(same.has_value()) << same.error().message;
  EXPECT_EQ(same->account_id.value(), 2);
}

TEST_F(QuickAddOp, CalendarsAndMailboxesAreChosen) {
  set("calendar.ai.quickAdd", false);
  struct Case {
    const char* name;
    std::function<void()> setup;
    QuickAddInput input;
    std::int64_t account;
    std::optional<std::int64_t> calendar;
  };
  const std::vector<Case> cases = {
      {"the first account's primary calendar", [] {}, {"Standup", {}, {}}, 1, 10},
      {"a calendar the note names", [] {}, {"Standup in the team calendar", {}, {}}, 1, 11},
      {"a hidden calendar is not offered",
       [this] { set("calendar.hiddenCalendars", json::array({" 11 "})); },
       {"Standup in the team calendar", {}, {}},
       1,
       10},
      {"the default calendar of another account",
       [this] { set("calendar.defaultCalendar", "+20"); },
       {"Standup", {}, {}},
       2,
       20},
      {"a default calendar that does not read",
       [this] { set("calendar.defaultCalendar", "20a"); },
       {"Standup", {}, {}},
       1,
       10},
      {"the input account", [] {}, {"Standup", contract::ids::AccountId(2), {}}, 2, 20},
      {"the input calendar", [] {}, {"Standup", {}, contract::ids::CalendarId(11)}, 1, 11},
      // The calendar is named in the note as typed, not in the note as the model reads it.
      {"a calendar named by an address, spaced as typed",
       [this] { exec("UPDATE calendar SET name = 'Team  @ Home' WHERE id = 20"); },
       {"Standup in the Team  @ Home calendar", {}, {}},
       2,
       20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM setting WHERE key <> 'calendar.ai.quickAdd'");
    c.setup();
    auto proposal = quick_add(c.input);
    ASSERT_TRUE(proposal.has_value()) << proposal.error().message;
    EXPECT_EQ(proposal->account_id.value(), c.account);
    EXPECT_EQ(proposal->calendar_id.transform([](auto id) { return id.value(); }), c.calendar);
  }
  auto unknown = quick_add({"Standup", {}, contract::ids::CalendarId(77)});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_THAT(unknown.error(), ApiErrorIs(ErrorCode::kNotFound, "calendar not found"));
  auto hidden_account = quick_add({"Standup", contract::ids::AccountId(2), {}},
                                  kernel::Caller::workflow(1, {kernel::AccountId(1)}));
  ASSERT_FALSE(hidden_account.has_value());
  EXPECT_THAT(hidden_account.error(), ApiErrorIs(ErrorCode::kNotFound, "mailbox not found"));
  // A default calendar in a mailbox the caller cannot see is not usable.
  set("calendar.defaultCalendar", "20");
  auto unseen_default =
      quick_add({"Standup", {}, {}}, kernel::Caller::workflow(1, {kernel::AccountId(1)}));
  ASSERT_TRUE(unseen_default.has_value()) << unseen_default.error().message;
  EXPECT_EQ(unseen_default->account_id.value(), 1);
  EXPECT_EQ(unseen_default->calendar_id.transform([](auto id) { return id.value(); }),
            std::optional<std::int64_t>(10));
}

// A calendar's name is trimmed of any white space; a blank one shows its remote id.
TEST_F(QuickAddOp, CalendarNamesAreTrimmedOfAnyWhiteSpace) {
  exec("UPDATE calendar SET name = '\xC2\xA0\t' WHERE id = 10");
  exec("UPDATE calendar SET name = '\xE3\x80\x80Team\xE2\x80\x87' WHERE id = 11");
  exec("UPDATE calendar SET name = ' \t' WHERE id = 20");
  using Calendars = Result<std::vector<quick_add::ActiveCalendar>>;
  auto calendars = db().read([](const store::Connection& conn) {
    return std::expected<Calendars, store::StoreError>(quick_add::active_calendars(conn, {1, 2}));
  });
  ASSERT_TRUE(calendars.has_value());
  ASSERT_TRUE(calendars->has_value()) << (*calendars).error().message;
  std::vector<std::string> names;
  for (const auto& c : **calendars) names.push_back(c.name);
  EXPECT_THAT(names, ElementsAre("owner1@example.com", "Team", "owner2@example.com"));
}

// The calendars offered: the owner's account order, each account's primary first, then the
// provider's position (none last) and id; a reader's calendar, one of an account without
// calendar write access and a hidden one (a text entry, trimmed) are left out.
TEST_F(QuickAddOp, ActiveCalendarsComeInOrderWithoutUnwritableOrHiddenOnes) {
  add_account(3);
  exec("UPDATE account SET ord = 3 - id");
  exec(
      "UPDATE account SET granted_scopes = 'https://www.googleapis.com/auth/calendar.readonly' "
      "WHERE id = 3");
  exec("UPDATE calendar SET position = 9 WHERE id = 11");
  std::string accents;
  for (int i = 0; i < 150; ++i) accents += "\u00e9";  // two bytes each
  exec(
      "INSERT INTO calendar(id, account_id, remote_id, name, is_primary, access_role, position) "
      "VALUES (13, 1, 'n', 'No role', 0, NULL, 2), (14, 1, 'u', 'Unplaced', 0, 'owner', NULL), "
      "(15, 1, 'h', 'Hidden', 0, 'owner', 1), (16, 2, 'l', '" +
      accents + std::string(100, 'l') +
      "', 0, 'owner', 0), (30, 3, 'r', 'Read only', 1, 'owner', 0)");
  set("calendar.hiddenCalendars", json::array({"\u2003 15\u00a0", 13, 14}));
  using Calendars = Result<std::vector<quick_add::ActiveCalendar>>;
  auto calendars = db().read([](const store::Connection& conn) {
    return std::expected<Calendars, store::StoreError>(
        quick_add::active_calendars(conn, {1, 2, 3}));
  });
  ASSERT_TRUE(calendars.has_value());
  ASSERT_TRUE(calendars->has_value()) << (*calendars).error().message;
  std::vector<std::int64_t> ids;
  for (const auto& c : **calendars) ids.push_back(c.id);
  EXPECT_THAT(ids, ElementsAre(20, 16, 10, 13, 11, 14));
  EXPECT_EQ((**calendars)[1].name, accents + std::string(50, 'l'));
}

TEST_F(QuickAddOp, AttendeesAreResolvedAndDetailsFilledFromRecentEvents) {
  mail({.from = "anna.smith@example.com",
        .from_name = "Anna Smith",
        .to = {"owner1@example.com"},
        .text = "Hi"});
  mail({.thread = "t2",
        .from = "anna.jones@example.com",
        .from_name = "Anna Jones",
        .to = {"owner1@example.com"},
        .text = "Hi"});
  const auto meet = R"({"url":"https://meet.google.com/abc-defg-hij"})";
  const auto guests = R"([{"email":"Anna.Smith@example.com"}])";
  std::string rows;
  for (int i = 1; i <= 3; ++i) {
    const auto start = std::to_string(kNow - i * kDay);
    rows += std::string(rows.empty() ? "" : ", ") + "(" + std::to_string(100 + i) + ", 11, 'h" +
            std::to_string(i) + "', 'Sync with Anna', " + start + ", " + start +
            " + 1800000, 0, '" + guests + "', '" + (i < 3 ? meet : "{}") + "', 'Cafe')";
  }
  exec(
      "INSERT INTO calendar_event(id, calendar_id, remote_id, title, starts_at, ends_at, all_day, "
      "attendees_json, conference_json, location) VALUES " +
      rows);
  tool("propose_event",
       event_answer({{"title", ""}, {"people", {"Anna Smith", "owner2@example.com", "Anna"}}}));
  auto proposal = quick_add({"Sync with Anna Smith and Anna tomorrow at 1pm", {}, {}});
  ASSERT_TRUE(proposal.has_value()) << proposal.error().message;
  ASSERT_EQ(proposal->attendees.size(), 2u);  // the owner's own address is no attendee
  EXPECT_EQ(proposal->attendees[0].address, std::optional<std::string>("anna.smith@example.com"));
  EXPECT_TRUE(proposal->attendees[0].candidates.empty());
  EXPECT_EQ(proposal->attendees[1].name, "Anna");
  EXPECT_FALSE(proposal->attendees[1].address.has_value());
  EXPECT_EQ(proposal->attendees[1].candidates.size(), 2u);
  EXPECT_THAT(proposal->from_history,
              ElementsAre(QuickAddField::kDuration, QuickAddField::kCalendar, QuickAddField::kVideo,
                          QuickAddField::kTitle));
  EXPECT_EQ(proposal->ends_at - proposal->starts_at, 1'800'000);
  EXPECT_EQ(proposal->calendar_id, std::optional(contract::ids::CalendarId(11)));
  EXPECT_EQ(proposal->video, QuickAddVideo::kMeet);
  EXPECT_FALSE(proposal->location.has_value());  // a video call takes no remembered place
  EXPECT_EQ(proposal->title, "Sync with Anna");
  EXPECT_EQ(proposal->history_event_ids.size(), 3u);
  EXPECT_EQ(proposal->history_event_ids[0].value(), 101);
}

// A person is an address only when trimmed of any white space it has an "@" past its first
// character, a dot after it and no white space inside; it is then taken lower-cased in ASCII,
// the name as written. Anything else is a name to look up; the owner's own address in any
// ASCII case is no attendee.
TEST_F(QuickAddOp, APersonIsAnAddressOnlyInItsOwnShape) {
  struct Case {
    const char* person;
    const char* name;
    std::optional<std::string> address;
  };
  const std::vector<Case> cases = {
      {"Bo.Smith@Example.COM\u3000", "Bo.Smith@Example.COM", "bo.smith@example.com"},
      {"\u00a0\u00c9MILE@EXAMPLE.ORG\t", "\u00c9MILE@EXAMPLE.ORG", "\u00c9mile@example.org"},
      {"@bo.example", "@bo.example", std::nullopt},
      {"bo@example", "bo@example", std::nullopt},
      {"bo\u2007smith@example.org", "bo smith@example.org", std::nullopt},  // cleaned first
  };
  std::vector<std::string> people = {"OWNER1@Example.COM"};
  for (const auto& c : cases) people.emplace_back(c.person);
  tool("propose_event", event_answer({{"people", people}}));
  auto proposal = quick_add({"Lunch tomorrow at 1pm", {}, {}});
  ASSERT_TRUE(proposal.has_value()) << proposal.error().message;
  ASSERT_EQ(proposal->attendees.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].person);
    EXPECT_EQ(proposal->attendees[i].name, cases[i].name);
    EXPECT_EQ(proposal->attendees[i].address, cases[i].address);
    EXPECT_TRUE(proposal->attendees[i].candidates.empty());
  }
}

TEST_F(QuickAddOp, HistoryFindsGuestsWhoseAddressesDifferInCaseBeyondAscii) {
  const auto guests = R"([{"email":"\u00c9MILE@EX\u00c1MPLE.ORG"}])";
  const auto start = std::to_string(kNow - kDay);
  exec(
      "INSERT INTO calendar_event(id, calendar_id, remote_id, title, starts_at, ends_at, all_day, "
      "attendees_json, conference_json, location) VALUES (201, 11, 'h', 'Lunch with \u00c9mile', " +
      start + ", " + start + " + 2700000, 0, '" + guests + "', '{}', 'Cafe')");
  // The note's address keeps its letters beyond ASCII as written; the guest's is matched in
  // any case all the same.
  for (const char* person : {"\u00e9mile@ex\u00e1mple.org", "\u00c9MILE@EX\u00c1MPLE.ORG"}) {
    SCOPED_TRACE(person);
    tool("propose_event", event_answer({{"title", ""}, {"people", {person}}}));
    auto proposal = quick_add({"Lunch with " + std::string(person) + " tomorrow at 1pm", {}, {}});
    ASSERT_TRUE(proposal.has_value()) << proposal.error().message;
    ASSERT_EQ(proposal->history_event_ids.size(), 1u);
    EXPECT_EQ(proposal->history_event_ids[0].value(), 201);
    EXPECT_EQ(proposal->ends_at - proposal->starts_at, 2'700'000);
  }
}

// Guests that do not read (a damaged page, an older version's row, a guest that is no
// object) match no one: the history still finds the events beside them.
TEST_F(QuickAddOp, HistoryPassesOverGuestsThatDoNotRead) {
  const auto start = std::to_string(kNow - kDay);
  exec(
      "INSERT INTO calendar_event(id, calendar_id, remote_id, title, starts_at, ends_at, all_day, "
      "attendees_json, conference_json, location) VALUES (201, 11, 'h1', 'Walk with Bo', " +
      start + ", " + start + " + 2700000, 0, '[{\"email\":\"bo@example.org\"}]', '{}', 'Park'), " +
      "(202, 11, 'h2', 'Broken', " + start + " + 1, " + start + " + 3, 0, '{', '{}', 'Cafe'), " +
      "(203, 11, 'h3', 'Odd', " + start + " + 2, " + start + " + 3, 0, '[\"bo@example.org\"]', " +
      "'{}', 'Cafe')");
  tool("propose_event", event_answer({{"title", ""}, {"people", {"bo@example.org"}}}));
  auto proposal = quick_add({"Walk with bo@example.org tomorrow at 1pm", {}, {}});
  ASSERT_TRUE(proposal.has_value()) << proposal.error().message;
  ASSERT_EQ(proposal->history_event_ids.size(), 1u);
  EXPECT_EQ(proposal->history_event_ids[0].value(), 201);
}

// The history is the latest timed events of the group's calendars that started in the last
// 90 days up to now (both ends in), not cancelled, not declined by the owner, with a guest
// among the attendees in any case; the newest come first.
TEST_F(QuickAddOp, HistoryTakesOnlyRecentTimedEventsWithTheseGuests) {
  constexpr std::int64_t kWindow = 90 * kDay;
  struct Row {
    int id;
    int calendar;
    std::int64_t start;
    int all_day;
    const char* status;    // SQL text or NULL
    const char* partstat;  // SQL text or NULL
    const char* guest;
  };
  const std::vector<Row> rows = {
      {601, 11, kNow - kDay, 0, "NULL", "NULL", "bo@example.org"},
      {602, 11, kNow - kWindow, 0, "'confirmed'", "'accepted'", "bo@example.org"},
      {603, 11, kNow - kWindow - 1, 0, "NULL", "NULL", "bo@example.org"},
      {604, 11, kNow, 0, "NULL", "NULL", "bo@example.org"},
      {605, 11, kNow + 1, 0, "NULL", "NULL", "bo@example.org"},
      {606, 11, kNow - kDay, 0, "'cancelled'", "NULL", "bo@example.org"},
      {607, 11, kNow - kDay, 0, "NULL", "'declined'", "bo@example.org"},
      {608, 11, kNow - kDay, 1, "NULL", "NULL", "bo@example.org"},
      {609, 10, kNow - 2 * kDay, 0, "NULL", "'tentative'", "BO@Example.ORG"},
      {610, 11, kNow - kDay, 0, "NULL", "NULL", "al@example.org"},
      {611, 20, kNow - kDay, 0, "NULL", "NULL", "bo@example.org"},
  };
  for (const auto& r : rows) {
    exec(
        "INSERT INTO calendar_event(id, calendar_id, remote_id, title, starts_at, ends_at, "
        "all_day, status, my_partstat, attendees_json, conference_json, location) VALUES (" +
        std::to_string(r.id) + ", " + std::to_string(r.calendar) + ", 'h" + std::to_string(r.id) +
        "', 'Walk', " + std::to_string(r.start) + ", " + std::to_string(r.start) + " + 1800000, " +
        std::to_string(r.all_day) + ", " + r.status + ", " + r.partstat + ", '[{\"email\":\"" +
        r.guest + "\"}]', NULL, NULL)");
  }
  auto ids = db().read([](const store::Connection& conn)
                           -> std::expected<std::vector<std::int64_t>, store::StoreError> {
    auto found = quick_add::history(conn, {1}, {"bo@example.org"}, kNow);
    if (!found) return std::unexpected(store::StoreError::invalid("history"));
    std::vector<std::int64_t> out;
    for (const auto& e : *found) out.push_back(e.id);
    return out;
  });
  ASSERT_TRUE(ids.has_value());
  EXPECT_THAT(*ids, ElementsAre(604, 601, 609, 602));
}

// The conference data is JSON text: JSON's own white space about it reads as a Meet call;
// a mark, a NUL or other white space about it, or nesting past the shared limit, does not.
TEST_F(QuickAddOp, OnlyConferenceDataThatReadsAsJsonIsAMeetCall) {
  const std::string meet = R"({"url":"https://meet.google.com/abc-defg-hij")";
  struct Case {
    std::string sql;  // an SQL expression for conference_json
    bool meet;
  };
  const Case cases[] = {
      {"' \t\r\n" + meet + "}\r\n'", true},
      {"'" + meet + ",\"x\":" + std::string(100, '[') + std::string(100, ']') + "}'", true},
      {"'" + meet + ",\"x\":" + std::string(200, '[') + std::string(200, ']') + "}'", false},
      {"'" + meet + "}' || char(12288)", false},
      {"'" + meet + "}' || char(160)", false},
      {"char(65279) || '" + meet + "}'", false},
      {"'" + meet + "}' || char(0) || 'x'", false},
  };
  const auto start = std::to_string(kNow - kDay);
  for (const auto& c : cases) {
    exec("DELETE FROM calendar_event");
    exec(
        "INSERT INTO calendar_event(id, calendar_id, remote_id, title, starts_at, ends_at, "
        "all_day, attendees_json, conference_json, location) VALUES (501, 11, 'h', 'Call', " +
        start + ", " + start + " + 1800000, 0, '[{\"email\":\"bo@example.org\"}]', " + c.sql +
        ", NULL)");
    auto events =
        db().read([](const store::Connection& conn)
                      -> std::expected<std::vector<quick_add::HistoryEvent>, store::StoreError> {
          auto found = quick_add::history(conn, {1}, {"bo@example.org"}, kNow);
          if (!found) return std::unexpected(store::StoreError::invalid("history"));
          return *found;
        });
    ASSERT_TRUE(events.has_value()) << c.sql;
    ASSERT_EQ(events->size(), 1u) << c.sql;
    EXPECT_EQ(events->front().meet, c.meet) << c.sql;
  }
}

// A past event without a usable length lends none: one that ended before it started, however
// far before (the difference must not wrap into a long length), or lasted under a minute.
TEST_F(QuickAddOp, HistoryLendsNoLengthOfAnEventWithoutOne) {
  const auto start = kNow - kDay;
  const std::vector<std::pair<const char*, std::int64_t>> ends = {
      {"ended at the clock's first moment", std::numeric_limits<std::int64_t>::min()},
      {"ended a minute before it started", start - 60'000},
      {"lasted 59,999 ms", start + 59'999},
  };
  for (const auto& [name, end] : ends) {
    SCOPED_TRACE(name);
    exec("DELETE FROM calendar_event");
    exec(
        "INSERT INTO calendar_event(id, calendar_id, remote_id, title, starts_at, ends_at, "
        "all_day, attendees_json, conference_json, location) VALUES (401, 11, 'h', 'Walk', " +
        std::to_string(start) + ", " + std::to_string(end) +
        ", 0, '[{\"email\":\"bo@example.org\"}]', '{}', NULL)");
    tool("propose_event", event_answer({{"people", {"bo@example.org"}}}));
    auto proposal = quick_add({"Walk with bo@example.org tomorrow at 1pm", {}, {}});
    ASSERT_TRUE(proposal.has_value()) << proposal.error().message;
    ASSERT_EQ(proposal->history_event_ids.size(), 1u);
    EXPECT_THAT(proposal->from_history, ElementsAre(QuickAddField::kCalendar));
    EXPECT_EQ(proposal->ends_at - proposal->starts_at, 3'600'000);
  }
}

// A past event that runs to the clock's last moment lends its length; the new event then
// ends there too instead of wrapping to before its start.
TEST_F(QuickAddOp, ALengthToTheClocksEndEndsTheEventThere) {
  constexpr std::int64_t kHigh = std::numeric_limits<std::int64_t>::max();
  exec(
      "INSERT INTO calendar_event(id, calendar_id, remote_id, title, starts_at, ends_at, all_day, "
      "attendees_json, conference_json, location) VALUES (402, 11, 'h', 'Walk', " +
      std::to_string(kNow - kDay) + ", " + std::to_string(kHigh) +
      ", 0, '[{\"email\":\"bo@example.org\"}]', '{}', NULL)");
  tool("propose_event", event_answer({{"people", {"bo@example.org"}}}));
  auto proposal = quick_add({"Walk with bo@example.org tomorrow at 1pm", {}, {}});
  ASSERT_TRUE(proposal.has_value()) << proposal.error().message;
  EXPECT_THAT(proposal->from_history,
              ElementsAre(QuickAddField::kDuration, QuickAddField::kCalendar));
  EXPECT_EQ(proposal->ends_at, kHigh);
}

// At the clock's first moments the 90 days of history reach back to the clock's start
// instead of wrapping to its far end, where no event would fall in them.
TEST_F(QuickAddOp, HistoryAtTheClocksStartReachesBackToIt) {
  constexpr std::int64_t kLow = std::numeric_limits<std::int64_t>::min();
  const auto guests = R"([{"email":"bo@example.org"}])";
  const auto start = std::to_string(kLow + 10);
  exec(
      "INSERT INTO calendar_event(id, calendar_id, remote_id, title, starts_at, ends_at, all_day, "
      "attendees_json, conference_json, location) VALUES (301, 11, 'h', 'Walk with Bo', " +
      start + ", " + start + " + 2700000, 0, '" + guests + "', '{}', 'Park')");
  clock_->set(kLow + 1000);
  tool("propose_event", event_answer({{"title", ""}, {"people", {"bo@example.org"}}}));
  auto proposal = quick_add({"Walk with bo@example.org tomorrow at 1pm", {}, {}});
  ASSERT_TRUE(proposal.has_value()) << proposal.error().message;
  ASSERT_EQ(proposal->history_event_ids.size(), 1u);
  EXPECT_EQ(proposal->history_event_ids[0].value(), 301);
}

// ---- event from mail -------------------------------------------------------------------------

TEST_F(QuickAddOp, MailIsRefusedBeforeAnyModelCallInGateOrder) {
  exec("INSERT INTO domain_policy(domain, never_ai) VALUES('blocked.example', 1)");
  struct Case {
    const char* name;
    std::function<std::int64_t()> make;
    std::string message;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {"account AI flag off",
       [this] {
         exec("UPDATE account SET ai_enabled = 0 WHERE id = 2");
         set("calendar.ai.quickAdd", false);
         return mail({.account = 2, .to = {"owner2@example.com"}, .text = "See you"}).message;
       },
       "ai is disabled for this account", std::nullopt},
      {"ai switched off for the account",
       [this] {
         set("ai.enabled", false, 1);
         set("calendar.ai.quickAdd", false);
         return mail({.thread = "a", .to = {"owner1@example.com"}, .text = "See you"}).message;
       },
       "ai is disabled for this account", std::nullopt},
      {"ai switched off globally, the account holding no value of its own",
       [this] {
         set("ai.enabled", false);
         return mail({.thread = "g", .to = {"owner1@example.com"}, .text = "See you"}).message;
       },
       "ai is disabled for this account", std::nullopt},
      {"calendar AI off",
       [this] {
         set("calendar.ai.quickAdd", false);
         return mail({.thread = "b",
                      .from = "x@mail.blocked.example",
                      .to = {"owner1@example.com"},
                      .text = "See you"})
             .message;
       },
       "the calendar's AI is off in Settings", "calendarAiOff"},
      {"a never-AI domain's subdomain",
       [this] {
         return mail({.thread = "c",
                      .from = "x@mail.blocked.example",
                      .to = {"owner1@example.com"},
                      .text = "Your code is 482913"})
             .message;
       },
       "this mail's people are excluded from AI", "neverAi"},
      {"a copy to a never-AI domain's subdomain",
       [this] {
         return mail({.thread = "cc",
                      .to = {"owner1@example.com", "ann@mail.blocked.example"},
                      .text = "See you"})
             .message;
       },
       "this mail's people are excluded from AI", "neverAi"},
      {"a one-time code in the plain text",
       [this] {
         return mail({.thread = "d",
                      .subject = "Your verification code",
                      .to = {"owner1@example.com"},
                      .text = "Your verification code is 482913"})
             .message;
       },
       "one-time-code mail never goes to AI", "otp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM setting");
    exec("UPDATE account SET ai_enabled = 1");
    const auto message = c.make();
    auto refused = from_mail(message);
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error(), ApiErrorIs(ErrorCode::kPermissionDenied, c.message));
    if (c.reason) {
      ASSERT_TRUE(refused.error().details.has_value());
      const auto* fields = std::get_if<contract::error::details::Fields>(&*refused.error().details);
      ASSERT_NE(fields, nullptr);
      EXPECT_EQ(fields->fields,
                (std::vector<contract::error::FieldError>{{"messageId", *c.reason}}));
    }
  }
  EXPECT_TRUE(model_.requests().empty());
  auto outside =
      from_mail(mail({.thread = "e", .to = {"owner1@example.com"}, .text = "Hi"}).message,
                kernel::Caller::workflow(1, {kernel::AccountId(2)}));
  ASSERT_FALSE(outside.has_value());
  EXPECT_THAT(outside.error(), ApiErrorIs(ErrorCode::kNotFound, "message not found"));
}

TEST_F(QuickAddOp, AnAnswerThatDoesNotReadAsTheEventIsInvalidOutput) {
  const auto m = mail({.thread = "bad", .to = {"owner1@example.com"}, .text = "Lunch tomorrow"});
  struct Case {
    const char* name;
    orvel::testing::FakeAnswer answer;
    bool read;
  };
  auto untitled = mail_answer({});
  untitled.erase("title");
  const std::vector<Case> cases = {
      {"plain text, no tool call", {.text = {"Lunch tomorrow at one"}}, false},
      {"a title that is not text",
       {.tool = "read_event", .tool_input = {mail_answer({{"title", 7}}).dump()}},
       false},
      {"people that are not a list",
       {.tool = "read_event", .tool_input = {mail_answer({{"people", "Ann"}}).dump()}},
       false},
      {"all_day that is not a boolean",
       {.tool = "read_event", .tool_input = {mail_answer({{"all_day", "no"}}).dump()}},
       false},
      {"no title", {.tool = "read_event", .tool_input = {untitled.dump()}}, false},
      {"an extra key",
       {.tool = "read_event", .tool_input = {mail_answer({{"colour", 3}}).dump()}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model_.answer(c.answer);
    auto got = from_mail(m.message);
    if (c.read) {
      EXPECT_TRUE(got.has_value()) << got.error().message;
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_THAT(got.error(),
                  ApiErrorIs(ErrorCode::kLlmInvalidOutput, "the event could not be read"));
      EXPECT_FALSE(got.error().retryable);
      EXPECT_FALSE(got.error().details.has_value());
    }
  }
}

// A model call that fails ends the operation with that call's error, not with an unreadable
// answer; a refused key is not retried and a failing provider is, under the same error.
TEST_F(QuickAddOp, AFailedModelCallEndsTheMailsReadingWithItsOwnError) {
  const auto m = mail({.thread = "down", .to = {"owner1@example.com"}, .text = "Lunch at one"});
  struct Case {
    const char* name;
    std::vector<orvel::testing::FakeAnswer> answers;
    ErrorCode code;
  };
  const orvel::testing::FakeAnswer failing{.status = 500, .error_body = R"({"type":"error"})"};
  const std::vector<Case> cases = {
      {"the key refused",
       {{.status = 401, .error_body = R"({"type":"error"})"}},
       ErrorCode::kLlmNotConfigured},
      {"the provider failing", {failing, failing, failing}, ErrorCode::kProviderUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& a : c.answers) model_.answer(a);
    orvel::testing::LogCapture logs;
    auto got = from_mail(m.message);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, c.code) << got.error().message;
    EXPECT_FALSE(logs.find("event from mail: invalid answer").has_value());
  }
}

TEST_F(QuickAddOp, OnlyWhatTheMailHoldsIsKeptAndDaysCountFromItsDate) {
  // Friday 2027-01-15, 10:00 in Berlin.
  const auto friday = *quick_add::local_moment({2027, 1, 15}, {10, 0},
                                               *core::time::TimeZone::named("Europe/Berlin"));
  auto m = mail({.at = friday,
                 .from = "clinic@example.com",
                 .subject = "Your appointment",
                 .to = {"owner1@example.com"},
                 .text = "See you tomorrow at 9:30 at Hauptstrasse 5, Berlin. Call +49 30 1234567 "
                         "to move it. Booking ABC123. Manage: https://clinic.example.com/m/1"});
  tool("read_event", mail_answer({{"day", "tomorrow"},
                                  {"time", "09:30"},
                                  {"place", "Hauptstrasse 5, Berlin"},
                                  {"place_tidy", "Hauptstrasse 5, 10115 Berlin, Germany"},
                                  {"phone", "+49 30 1234567"},
                                  {"reference", "ABC123"},
                                  {"manage_url", "https://clinic.example.com/m/1"},
                                  {"people", {"Dr. Who"}}}));
  auto proposal = from_mail(m.message);
  ASSERT_TRUE(proposal.has_value()) << proposal.error().message;
  EXPECT_EQ(proposal->via, QuickAddVia::kAi);
  EXPECT_EQ(proposal->starts_at,
            *quick_add::local_moment({2027, 1, 16}, {9, 30},
                                     *core::time::TimeZone::named("Europe/Berlin")));
  EXPECT_EQ(proposal->location, std::optional<std::string>("Hauptstrasse 5, Berlin"));
  EXPECT_EQ(proposal->notes, std::optional<std::string>(
                                 "Phone: +49 30 1234567\nReference: ABC123\nChange or cancel: "
                                 "https://clinic.example.com/m/1"));
  EXPECT_TRUE(proposal->attendees.empty());  // a name the mail does not hold
  EXPECT_EQ(proposal->account_id.value(), 1);
  ASSERT_EQ(model_.requests().size(), 1u);
  EXPECT_THAT(model_.requests()[0].body,
              ::testing::HasSubstr("received 2027-01-15 (Friday) in Europe/Berlin"));

  // A place and a link the mail does not hold are dropped; a missing title is the subject.
  tool("read_event", mail_answer({{"title", " "},
                                  {"place", "Unter den Linden 1, Berlin"},
                                  {"video", "url"},
                                  {"video_url", "https://meet.example.com/other"},
                                  {"manage_url", "https://evil.example.com/x"}}));
  proposal = from_mail(m.message);
  ASSERT_TRUE(proposal.has_value()) << proposal.error().message;
  EXPECT_FALSE(proposal->location.has_value());
  EXPECT_EQ(proposal->video, QuickAddVideo::kNone);
  EXPECT_FALSE(proposal->notes.has_value());
  EXPECT_EQ(proposal->title, "Your appointment");
}

TEST_F(QuickAddOp, TheMailIsReadFromItsBestTextAndCutInCharacters) {
  std::string long_text;
  for (int i = 0; i < 12'001; ++i) long_text += "\u00e9";
  std::string long_subject;
  for (int i = 0; i < 301; ++i) long_subject += "\u00fc";
  auto m = mail({.thread = "long",
                 .subject = long_subject,
                 .snippet = "the snippet",
                 .to = {"owner1@example.com"},
                 .text = long_text});
  const auto read_mail = [&] {
    auto got = reading([&](const store::Connection& c) {
      return event_from_mail::mail(c, std::nullopt, m.message);
    });
    EXPECT_TRUE(got.has_value()) << got.error().message;
    return got.value_or(event_from_mail::Mail{});
  };
  auto read = read_mail();
  EXPECT_EQ(read.plain, long_text);
  EXPECT_EQ(read.text, long_text.substr(0, 24'000));
  const auto request = event_from_mail::request(read, 1, core::time::TimeZone::utc());
  ASSERT_EQ(request.untrusted.size(), 1u);
  EXPECT_EQ(request.untrusted[0].text,
            "Subject: " + long_subject.substr(0, 600) + "\n\n" + read.text);

  // A sanitised HTML that renders blank leaves the plain text; without a body the snippet.
  exec(
      "UPDATE message_body SET html_sanitized = ' <p> </p> ', text_plain = 'plain words' "
      "WHERE message_id = " +
      std::to_string(m.message));
  read = read_mail();
  EXPECT_EQ(read.text, "plain words");
  // The HTML's reading keeps each link's target after its text and leaves hidden text out.
  exec(
      "UPDATE message_body SET html_sanitized = '<p>Change it <a "
      "href=\"https://x.example/manage\">here</a><span data-orvel-hidden=\"1\">pre</span></p>' "
      "WHERE message_id = " +
      std::to_string(m.message));
  read = read_mail();
  EXPECT_EQ(read.text, "Change it here <https://x.example/manage>");
  exec("DELETE FROM message_body WHERE message_id = " + std::to_string(m.message));
  read = read_mail();
  EXPECT_EQ(read.text, "the snippet");
  EXPECT_EQ(read.plain, "the snippet");
}

}  // namespace
}  // namespace orvel::assist
