// Web research on a real encrypted database: the proposal reader and query cleaning, then whole
// runs through the LLM service and the fake model server (its web search scripted), with the
// owner's decision taken through the kernel's "approval.decide": approve, edit, reject and
// expire; a search that ran other queries; resuming; cancelling; an erased account; listing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../model_run_fixture.h"
#include "orvel/assist/research.h"
#include "orvel/base/utf8.h"
#include "orvel/kernel/approval.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/kernel/registry.h"
#include "orvel/kernel/stream_jobs.h"

namespace orvel::assist::research {
namespace {

using nlohmann::json;
using testing::ApiErrorIs;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::IsOk;
using Answer = orvel::testing::FakeAnswer;

// The thread's mail goes to the model in the same email block as for reply drafting: the
// header lines, then an empty line, then the text.
TEST(ResearchRequests, EmailBlocksSetTheTextOffByAnEmptyLine) {
  context::Account account{"me@example.com", 1, 7, true};
  context::ThreadMessage full;
  // Message id 3 becomes block id "m3", and the copy below with id 4 differs otherwise only in
  // being a preview, so a difference between the two texts comes from that flag.
  full.id = 3;
  full.from_address = "ann@example.com";
  full.from_name = "Ann";
  full.sent_at = 1000;
  full.subject = "Trip";
  full.text = "Flights to Oslo?";
  context::ThreadMessage preview = full;
  preview.id = 4;
  preview.preview_only = true;
  const std::string head = "From: Ann\nDate-ms: 1000\nSubject: Trip\n";
  const std::string note =
      "Text: preview only (the first line or two; the full message was not available)\n";
  // Both builders go through the same checks, which keeps the mail format of the proposal and of
  // the note alike. The note request appends a web block after the mail, hence "at least two"
  // blocks below.
  for (const auto& r : {propose_request(account, {full, preview}),
                        synth_request(account, {full, preview}, "", {})}) {
    ASSERT_GE(r.untrusted.size(), 2u);
    EXPECT_EQ(r.untrusted[0].id, "m3");
    // The head already ends in a line break, so the extra one here is the empty line before the
    // text. For the preview, the notice stands above that empty line, as one more header line.
    EXPECT_EQ(r.untrusted[0].text, head + "\nFlights to Oslo?");
    EXPECT_EQ(r.untrusted[1].text, head + note + "\nFlights to Oslo?");
  }
}

// The three prompts in characters, each request's fixed instruction, limits and tool.
TEST(ResearchRequests, PromptsLimitsAndTools) {
  context::Account account{"me@example.com", 1, 7, true};
  const auto propose = propose_request(account, {});
  const auto search = search_request(account, {"a b", "c"});
  const auto synth = synth_request(account, {}, "", {});
  // These counts pin the wording of the prompts, measured in characters and not in bytes. A
  // deliberate change to a prompt has to change its number here too.
  EXPECT_EQ(base::utf8_char_count(propose.system), 596u);
  EXPECT_EQ(base::utf8_char_count(search.system), 235u);
  EXPECT_EQ(base::utf8_char_count(synth.system), 295u);
  EXPECT_EQ(propose.instruction, "Propose web search queries.");
  // The queries are written as a compact JSON array, so the quotes show where each one starts and
  // ends even when it contains spaces, as "a b" does.
  EXPECT_EQ(search.instruction, R"(Search queries (run each verbatim): ["a b","c"])");
  EXPECT_EQ(synth.instruction, "Write the research note.");
  EXPECT_EQ(propose.max_output, 400u);
  EXPECT_EQ(search.max_output, 2'000u);
  EXPECT_EQ(synth.max_output, 1'200u);
  EXPECT_EQ(propose.timeout, std::chrono::seconds(60));
  EXPECT_EQ(search.timeout, std::chrono::seconds(120));
  EXPECT_EQ(synth.timeout, std::chrono::seconds(60));
  // The tool carries the exact list and a use limit equal to its length, here 2 for two queries.
  EXPECT_THAT(search.web_search, ElementsAre(kernel::WebSearchTool{{"a b", "c"}, 2}));
  EXPECT_TRUE(search.web_search_approved);
  EXPECT_TRUE(search.untrusted.empty());
  // The web block: the answer, then one numbered line per citation, cut to 24,000 characters.
  const std::vector<Citation> cited = {{"Fares", "https://a.example", {}},
                                       {"Times", "https://b.example", {}}};
  // The web block is the last one, after the mail, which is why back() finds it. Its citation
  // numbers start at 1 and follow the order of the list.
  const auto web = synth_request(account, {}, "Answer", cited).untrusted.back();
  EXPECT_EQ(web.id, "web");
  EXPECT_EQ(web.text,
            "Answer\n[1] Fares \u2014 https://a.example\n[2] Times \u2014 https://b.example");
  // Each character here takes two bytes in UTF-8, so 24,000 characters are 48,000 bytes. The cut
  // applies to the finished block: with an answer of 24,010 characters the citation lines, which
  // come last, fall off entirely.
  std::string wide;
  for (int i = 0; i < 24'010; ++i) wide += "\u00e9";
  EXPECT_EQ(synth_request(account, {}, wide, cited).untrusted.back().text, wide.substr(0, 48'000));
  // The newest six and four kept messages, in thread order; the forced tool and its schema.
  std::vector<context::ThreadMessage> seven(7);
  for (int i = 0; i < 7; ++i) seven[i].id = i + 1;
  const auto ids = [](const kernel::LlmRequest& r) {
    std::vector<std::string> out;
    for (const auto& b : r.untrusted) out.push_back(b.id);
    return out;
  };
  // Of ids 1 to 7 the proposal keeps the last six and so drops m1, while the note request keeps m4
  // to m7. The web block is added even when the answer is empty and nothing is cited.
  EXPECT_THAT(ids(propose_request(account, seven)),
              ElementsAre("m2", "m3", "m4", "m5", "m6", "m7"));
  EXPECT_THAT(ids(synth_request(account, seven, "", {})),
              ElementsAre("m4", "m5", "m6", "m7", "web"));
  ASSERT_TRUE(propose.output.has_value());
  EXPECT_EQ(propose.output->tool, "queries");
  // Comparing parsed JSON makes the order of keys irrelevant. The limits match those the readers
  // apply on their own: clean_queries keeps five queries of up to 200 characters, and
  // parse_proposed cuts a reason to 280.
  EXPECT_EQ(*propose.output->schema, json::parse(R"({"type": "object", "required": ["queries"],
      "properties": {"queries": {"type": "array", "maxItems": 5,
                                 "items": {"type": "string", "maxLength": 200}},
                     "reason": {"type": "string", "maxLength": 280, "description":
                                "Only with an empty list: why nothing needs looking up."}}})"));
  // Search and note answer in free text; the proposal alone is made to answer through a tool.
  EXPECT_FALSE(search.output.has_value());
  EXPECT_FALSE(synth.output.has_value());
  for (const auto* r : {&propose, &search, &synth}) {
    EXPECT_EQ(r->task, contract::enums::Task::kResearch);
    // The expected 7 is the third value of the account above, so each request carries its
    // account's context group.
    EXPECT_EQ(r->context_group, 7);
  }
}

TEST(ResearchRead, ParsesProposals) {
  using P = std::optional<Proposed>;
  struct Case {
    json answer;
    // No value means the answer could not be read. That differs from a value with an empty list,
    // which is a readable answer saying there is nothing to search.
    P want;
  };
  // A string that starts with "[" after trimming is read as a JSON list, and refused if it does
  // not parse; another non-blank string is one query. Items of a list that are not text are
  // skipped, so ["a", 1, "b"] gives a and b. Without a list, a usable reason is enough to make the
  // answer readable.
  const std::vector<Case> cases = {
      {{{"queries", {"a", 1, "b"}}}, P({{"a", "b"}, std::nullopt})},
      {{{"queries", "  one query "}}, P({{"one query"}, std::nullopt})},
      {{{"queries", R"(["x", "y"])"}}, P({{"x", "y"}, std::nullopt})},
      {{{"queries", "[not json"}}, std::nullopt},
      {{{"queries", json::array()}, {"reason", " Nothing to look up. "}},
       P({{}, std::string("Nothing to look up.")})},
      {{{"reason", 5}}, std::nullopt},
      {{{"reason", "why"}}, P({{}, std::string("why")})},
      {{{"queries", 3}}, std::nullopt},
      // A blank string is an empty list, with or without a reason; the trim is Unicode's.
      {{{"queries", " \u3000"}}, P({{}, std::nullopt})},
      {{{"queries", "\u00a0one query\u2028"}}, P({{"one query"}, std::nullopt})},
      {{{"queries", "  [\"x\", 2]"}}, P({{"x"}, std::nullopt})},
      {{{"queries", "[1]x"}}, std::nullopt},
      {json::array(), std::nullopt},
      // A reason that cleans to nothing is none; a null list counts as missing.
      {{{"reason", "\u200f\u3000\x07"}}, std::nullopt},
      {{{"queries", nullptr}, {"reason", "why"}}, P({{}, std::string("why")})},
      {{{"queries", nullptr}}, std::nullopt},
      {{{"queries", {"a"}}, {"reason", std::string(300, 'r')}}, P({{"a"}, std::string(280, 'r')})},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_proposed(&c.answer), c.want) << c.answer.dump();
  EXPECT_EQ(parse_proposed(nullptr), std::nullopt);

  // Both long queries are cut to the same 200 characters, and just one is kept. Repeats are
  // therefore judged after the cut, not on the text as the model sent it.
  const std::string long_one(250, 'q');
  EXPECT_THAT(
      clean_queries({"call 0123456789", "ann@example.com", "flight LH 4711", "flight LH 4711",
                     "two\nlines", "carriage\r\nreturn", long_one, long_one + "different tail"}),
      ElementsAre("flight LH 4711", "two lines", "carriage return", std::string(200, 'q')));
  // Seven acceptable queries come back as five, so the schema's limit holds even for a list that
  // was not checked against it.
  EXPECT_EQ(clean_queries({"a", "b", "c", "d", "e", "f", "g"}).size(), 5u);
  // More than six digits in a row is a number to keep out; six, or seven split, stay.
  EXPECT_THAT(clean_queries({"order 1234567", "order 123456", "order 123 4567"}),
              ElementsAre("order 123456", "order 123 4567"));
  // The tests look at the cleaned text: a bidirectional mark the cleaning removes joins a
  // digit run, and a query that only differs by such a mark or surrounding white space is a
  // repeat; a fullwidth at sign or fullwidth digits are not the ASCII ones.
  EXPECT_THAT(
      clean_queries({"call 123\u200e4567", "fares\u3000", "\u00a0far\u200fes", "mail a\uff20b",
                     "code \uff11\uff12\uff13\uff14\uff15\uff16\uff17", "\u2028\u0085"}),
      ElementsAre("fares", "mail a\uff20b", "code \uff11\uff12\uff13\uff14\uff15\uff16\uff17"));
}

// Runs research against a real store with a scripted model. Start, pump and decide work on one io
// context, so a test alternates between driving a run up to its proposal, queuing model answers
// and deciding the approval.
class ResearchRun : public testing::ModelRunTest {
 protected:
  ResearchRun() {
    auto ports = std::make_shared<KernelPorts>(nullptr, kernel_.approvals);
    assist_ = std::make_shared<Assist>(ports, llm_, nullptr);
    // Decisions made through decide() reach the notes by this handler, as in the running program;
    // the tests do not have to touch the note's status to approve it.
    kernel_.approvals->on_decided(kernel::ApprovalKind::kResearchQueries,
                                  decision_handler(assist_));
    ctx_ = kernel_
               .provide(kernel::Ctx::builder()
                            .clock(clock_)
                            .provide(std::make_shared<store::Db>(db()))
                            .provide(assist_))
               .build();
    kernel::Registry registry;
    kernel::register_approval_ops(registry);
    dispatcher_.emplace(std::move(registry), ctx_, io_.get_executor());
    set("ai.research", true);
    // One thread with mail is stored for every test. Its subject "Oslo trip" differs from the
    // usual query "flights to Oslo", so a test can tell mail text from query text in a request.
    thread_ = mail({.thread = "trip", .subject = "Oslo trip", .text = "Shall we fly to Oslo?"})
                  .conversation;
  }

  // Frames pile up over successive pumps of the same run, so indexes such as frames[1] count from
  // the start of the run. Cancelling the token stops a run that waits for its decision.
  struct Ran {
    std::shared_ptr<orvel::testing::Outcome<Result<ResearchNote>>> outcome;
    std::vector<json> frames;
    kernel::CancelToken token;
  };
  // Starts a run; `until` says when to stop driving (the run may still wait).
  std::shared_ptr<Ran> start(std::int64_t thread) {
    auto ran = std::make_shared<Ran>();
    auto [sink, rx] = kernel::ChannelSink::make();
    // There is one receiver for the whole fixture, and a new start replaces it. Finish the earlier
    // run first, or its remaining frames are lost to the test.
    rx_.emplace(std::move(rx));
    auto job = std::make_shared<kernel::Job>(kernel::JobId::generate(), kernel::Principal::user(),
                                             std::nullopt, "research.run", sink);
    // The fixture holds on to the jobs, so each lives until the test ends, whatever the run's own
    // sender does.
    jobs_.push_back(job);
    ran->token = job->token();
    ran->outcome = orvel::testing::spawn_on(
        io_, run(call(), {kernel::ThreadId(thread)}, kernel::FrameSender(job), job->token()));
    return ran;
  }
  // Frames are collected before `until` is asked, so the predicate sees the newest ones. A run
  // that never satisfies it becomes a test failure through the expectation on run_until.
  void pump(Ran& ran, const std::function<bool()>& until) {
    EXPECT_TRUE(orvel::testing::run_until(io_, [&] {
      for (auto& [unused, item] : rx_->drain()) {
        if (const auto* f = std::get_if<kernel::StreamFrame>(&item))
          ran.frames.push_back(*f->value);
      }
      return until();
    }));
  }
  void finish(Ran& ran) {
    pump(ran, [&] { return ran.outcome->done; });
  }
  // This also stops when the run ends early, so a caller that needs a waiting run asserts that the
  // outcome is not done. After "queriesProposed" the run waits, which makes that frame the last
  // one and frames.back() the place to find its ids.
  void until_frame(Ran& ran, const std::string& type) {
    pump(ran, [&] {
      return ran.outcome->done || std::any_of(ran.frames.begin(), ran.frames.end(),
                                              [&](const json& f) { return f.at("type") == type; });
    });
  }
  // The approval id is put into the given body, so callers pass just the decision and an edit, if
  // they have one. A waiting run shares the io context and may go on as soon as the decision is
  // taken, so its next model answers should be queued beforehand.
  kernel::OpResult decide(const std::string& approval, json body) {
    body["approvalId"] = approval;
    return drive(dispatcher_->call("approval.decide", kernel::Caller::ui("main"), std::move(body)));
  }
  static std::vector<std::string> types(const std::vector<json>& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames) out.push_back(f.at("type").get<std::string>());
    return out;
  }
  // The queries are sent as the arguments of the forced "queries" tool, so they pass through the
  // service's schema check, the reader and the cleaning like a real answer.
  void script_proposal(const std::vector<std::string>& queries) {
    model_.answer({.tool = "queries", .tool_input = {json{{"queries", queries}}.dump()}});
  }
  // Two searches are reported: one with the words usually proposed and one with "in May" added.
  // For an approved list holding just "flights to Oslo", the second is the one recorded as
  // reformulated.
  void script_search() {
    model_.answer(
        {.text = {"Oslo has an airport."},
         .searches = {{"flights to Oslo", {{"https://a.example/1", "Flights"}}},
                      {"flights to Oslo in May", {{"https://b.example/2", "May fares"}}}}});
  }
  void script_note() { model_.answer({.text = {"- Flights are frequent [1]"}}); }
  // Gives an empty text when there is no such note, so a missing row fails a comparison instead of
  // ending the test with an exception.
  std::string status(std::int64_t id) {
    return reading([&](const store::Connection& c) {
      return c.query_text("SELECT status FROM research_note WHERE id = " + std::to_string(id))
          .value()
          .value_or("");
    });
  }

  std::int64_t thread_ = 0;
  std::optional<kernel::Dispatcher> dispatcher_;
  std::optional<kernel::ChannelSink::Receiver> rx_;
  std::vector<std::shared_ptr<kernel::Job>> jobs_;
};

TEST_F(ResearchRun, ApprovedQueriesAreSearchedExactlyAndTheNoteIsWritten) {
  // Three proposed queries shrink to one: the repeat is dropped, and so is the mail address. The
  // frame below must show the cleaned list, since that is what the owner approves.
  script_proposal({"flights to Oslo", "flights to Oslo", "ann@example.com"});
  auto ran = start(thread_);
  until_frame(*ran, "queriesProposed");
  ASSERT_FALSE(ran->outcome->done);
  const auto proposed = ran->frames.back();
  EXPECT_EQ(proposed.at("queries"), json({"flights to Oslo"}));
  const auto id = proposed.at("researchId").get<std::int64_t>();
  EXPECT_EQ(status(id), "awaiting_approval");
  // Up to here the proposal is the only model call. The search must not start before the decision.
  EXPECT_EQ(model_.count(), 1u);

  script_search();
  script_note();
  ASSERT_THAT(decide(proposed.at("approvalId"), {{"decision", "approve"}}), IsOk());
  finish(*ran);
  auto note = ran->outcome->get();
  ASSERT_THAT(note, IsOk());
  EXPECT_EQ(note->status, ResearchStatus::kDone);
  EXPECT_EQ(note->summary, "- Flights are frequent [1]");
  // The search that matched the approved text is left out; the list holds just what the model
  // searched on its own account. Its citations are kept all the same, which is why two are
  // expected below.
  EXPECT_THAT(note->reformulated, ElementsAre("flights to Oslo in May"));
  ASSERT_EQ(note->citations.size(), 2u);
  EXPECT_EQ(note->citations[0].url, "https://a.example/1");
  EXPECT_THAT(types(ran->frames), ElementsAre("queriesProposed", "approved", "searching",
                                              "reformulated", "searching", "synthesising", "done"));

  const auto requests = bodies();
  ASSERT_EQ(requests.size(), 3u);
  // The search sees no mail: only the approved list, bound to a use limit of its size.
  const auto& search = requests[1];
  // The test looks for the mail's subject and not for "Oslo", because that word is part of the
  // approved query and is rightly in the request.
  EXPECT_THAT(user_text(search), ::testing::Not(HasSubstr("Oslo trip")));
  EXPECT_THAT(user_text(search),
              HasSubstr(R"(Search queries (run each verbatim): ["flights to Oslo"])"));
  // Stays false both when the search tool is missing and when its limit is not 1, the number of
  // approved queries.
  bool tool = false;
  for (const auto& t : search.at("tools")) {
    if (t.at("name") == "web_search") tool = t.at("max_uses") == 1;
  }
  EXPECT_TRUE(tool);
  EXPECT_THAT(user_text(requests[2]), HasSubstr("[1] Flights \u2014 https://a.example/1"));
  // The search answer is kept only to write the note from it; once the note is done the column is
  // NULL again.
  EXPECT_EQ(count("SELECT count(*) FROM research_note WHERE results_json IS NULL"), 1);
}

// Of many web results the first 20 are the note's citations, numbered in the note's request.
TEST_F(ResearchRun, TheFirstTwentyResultsAreCitedAndNumbered) {
  script_proposal({"flights to Oslo"});
  auto ran = start(thread_);
  until_frame(*ran, "queriesProposed");
  ASSERT_FALSE(ran->outcome->done);
  std::vector<std::pair<std::string, std::string>> results;
  // Of 35 results, 20 must remain in their original order. The last one kept is thus "Result 20",
  // and no [21] may appear in the request for the note.
  for (int i = 1; i <= 35; ++i) {
    results.emplace_back("https://r.example/" + std::to_string(i), "Result " + std::to_string(i));
  }
  // The first title is cut to 200 characters and loses its control character; the URL keeps
  // up to 2,000. A query the search made up is recorded each time it ran, cut the same way.
  std::string wide_title = "\x07";
  for (int i = 0; i < 250; ++i) wide_title += "\u00e9";
  // The prefix has 18 characters, so this address is 2,118 long and loses its last 118.
  const std::string long_url = "https://r.example/" + std::string(2'100, 'u');
  results.front() = {long_url, wide_title};
  std::string made_up = "flights to Oslo ";
  for (int i = 0; i < 250; ++i) made_up += "\u00f6";
  // The made-up query is reported twice without results, so it must appear twice in the note:
  // unlike proposals, reformulated queries are not reduced to distinct ones.
  model_.answer({.text = {"Oslo has an airport."},
                 .searches = {{"flights to Oslo", results}, {made_up, {}}, {made_up, {}}}});
  // The note is cleaned of a direction override and cut to 4,000 characters.
  std::string long_note = "\u202e";
  for (int i = 0; i < 4'001; ++i) long_note += "\u00df";
  model_.answer({.text = {long_note}});
  ASSERT_THAT(decide(ran->frames.back().at("approvalId"), {{"decision", "approve"}}), IsOk());
  finish(*ran);
  auto note = ran->outcome->get();
  ASSERT_THAT(note, IsOk());
  ASSERT_EQ(note->citations.size(), 20u);
  EXPECT_EQ(note->citations.back().title, "Result 20");
  EXPECT_EQ(note->citations.back().url, "https://r.example/20");
  EXPECT_EQ(note->citations.back().snippet, std::nullopt);
  // Offset 1 skips the control character, and 400 bytes are 200 characters of two bytes each.
  EXPECT_EQ(note->citations.front().title, wide_title.substr(1, 400));
  EXPECT_EQ(note->citations.front().url, long_url.substr(0, 2'000));
  // The limit is 200 characters: 16 from the ASCII prefix and 184 two-byte ones, which makes 16 +
  // 368 = 384 bytes.
  const std::string cut_query = made_up.substr(0, 16 + 184 * 2);
  EXPECT_THAT(note->reformulated, ElementsAre(cut_query, cut_query));
  // The direction override takes three bytes, so the expected text starts at offset 3. The
  // remaining 4,001 characters are cut to 4,000, or 8,000 bytes.
  EXPECT_EQ(note->summary, long_note.substr(3, 8'000));
  const auto asked = model_.requests().back().body;
  EXPECT_THAT(asked, HasSubstr("[20] Result 20 \u2014 https://r.example/20"));
  EXPECT_THAT(asked, ::testing::Not(HasSubstr("[21]")));
}

// The search answer is kept for the note cut to its first 24,000 characters.
TEST_F(ResearchRun, TheSearchAnswerIsKeptCutToItsCharacterLimit) {
  script_proposal({"flights to Oslo"});
  auto ran = start(thread_);
  until_frame(*ran, "queriesProposed");
  ASSERT_FALSE(ran->outcome->done);
  const auto id = ran->frames.back().at("researchId").get<std::int64_t>();
  std::string answer;
  // The answer is 30,000 characters of two bytes each, so a limit counted in bytes would keep only
  // half of what the last check expects.
  for (int i = 0; i < 30'000; ++i) answer += "\u00e9";
  model_.answer({.text = {answer}, .searches = {{"flights to Oslo", {}}}});
  // The note's call is refused, so the kept answer stays to be read.
  model_.answer({.status = 400, .error_body = R"({"type":"error"})"});
  ASSERT_THAT(decide(ran->frames.back().at("approvalId"), {{"decision", "approve"}}), IsOk());
  finish(*ran);
  EXPECT_FALSE(ran->outcome->get().has_value());
  // The column holds a JSON string; extracting '$' gives its plain text, free of quotes and
  // escapes. Unlike a finished note, this failed one still has its answer.
  const auto kept = reading([&](const store::Connection& c) {
    return c.query_text("SELECT json_extract(results_json, '$') FROM research_note WHERE id = " +
                        std::to_string(id));
  });
  ASSERT_TRUE(kept.has_value() && kept->has_value());
  EXPECT_EQ(**kept, answer.substr(0, 48'000));
}

// Where each stage's failure leaves the run: a refused proposal call or approval request
// writes nothing and sends no frame; a refused search or note call marks the note 'failed'
// and the last frame carries the error the call ends with.
TEST_F(ResearchRun, EachStageFailureEndsWhereItShould) {
  const Answer refused{.status = 400, .error_body = R"({"type":"error"})"};
  const struct {
    const char* name;
    int stage;         // the stage whose step fails: 1 the model call, 2 the approval request, 3, 4
    const char* note;  // the note's status after the run, or "" when no note remains
  } cases[] = {
      {"proposal call refused", 1, ""},
      {"approval request refused", 2, ""},
      {"search call refused", 3, "failed"},
      {"note call refused", 4, "failed"},
      // The failed mark cannot be written: the note keeps its stage, the call's error stands.
      {"note call refused, failed mark refused", 4, "synthesising"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without notes and without the triggers of the case before. An old note
    // could be resumed in place of a new proposal, and an old trigger would make the wrong step
    // fail.
    exec("DELETE FROM research_note");
    exec("DROP TRIGGER IF EXISTS refuse_approval");
    exec("DROP TRIGGER IF EXISTS refuse_failed");
    // The trigger refuses only the change to 'failed', so the earlier steps are stored normally
    // and the note stays in the stage it had reached when the model call failed.
    if (std::string(c.note) == "synthesising") {
      exec(
          "CREATE TRIGGER refuse_failed BEFORE UPDATE OF status ON research_note "
          "WHEN NEW.status = 'failed' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
    // Approvals are not deleted between cases, so a case that must write none compares with this
    // count and not with zero.
    const auto approvals = count("SELECT count(*) FROM approval");
    if (c.stage == 1) {
      model_.answer(refused);
    } else {
      script_proposal({"flights to Oslo"});
    }
    // The refusal comes from inside the database, after the proposal was read. It shows that no
    // note is left behind when its approval cannot be stored.
    if (c.stage == 2) {
      exec(
          "CREATE TRIGGER refuse_approval BEFORE INSERT ON approval BEGIN "
          "SELECT RAISE(ABORT, 'refused'); END");
    }
    auto ran = start(thread_);
    if (c.stage >= 3) {
      until_frame(*ran, "queriesProposed");
      ASSERT_FALSE(ran->outcome->done);
      if (c.stage == 3) {
        model_.answer(refused);
      } else {
        // For stage 4 the search has to succeed first; the refusal queued after it then meets the
        // note call.
        script_search();
        model_.answer(refused);
      }
      ASSERT_THAT(decide(ran->frames.back().at("approvalId"), {{"decision", "approve"}}), IsOk());
    }
    finish(*ran);
    const auto result = ran->outcome->get();
    ASSERT_FALSE(result.has_value());
    if (c.stage == 2) {
      EXPECT_THAT(result.error(), ApiErrorIs(ErrorCode::kConflict, "approval insert failed"));
    }
    if (c.stage <= 2) {
      // These two stages end before the owner was asked, so the run leaves no trace: no note, no
      // additional approval and no frame. The caller learns of the failure from the result alone.
      EXPECT_EQ(count("SELECT count(*) FROM research_note"), 0);
      EXPECT_EQ(count("SELECT count(*) FROM approval"), approvals);
      EXPECT_THAT(ran->frames, ::testing::IsEmpty());
    } else {
      EXPECT_EQ(
          count("SELECT count(*) FROM research_note WHERE status = '" + std::string(c.note) + "'"),
          1);
      ASSERT_FALSE(ran->frames.empty());
      const auto& last = ran->frames.back();
      EXPECT_EQ(last.at("type"), "failed");
      // The frame and the run's result must tell the same error. In the last case the failed mark
      // is refused by the database as well, and the check on "database error" makes sure that this
      // second error does not hide the first.
      EXPECT_EQ(last.at("error").at("code"),
                std::string(contract::error::wire_name(result.error().code)));
      EXPECT_EQ(last.at("error").at("message"), result.error().message);
      EXPECT_NE(result.error().message, "database error");
    }
  }
  exec("DROP TRIGGER IF EXISTS refuse_approval");
  exec("DROP TRIGGER IF EXISTS refuse_failed");
}

TEST_F(ResearchRun, EditedQueriesAreTheOnesSearched) {
  script_proposal({"flights to Oslo"});
  auto ran = start(thread_);
  until_frame(*ran, "queriesProposed");
  // Queued before the decision, because the waiting run may ask for them while the decision is
  // still being driven.
  script_search();
  script_note();
  ASSERT_THAT(
      decide(ran->frames.back().at("approvalId"),
             {{"decision", "approve"},
              {"edit", {{"type", "researchQueries"}, {"queries", {"Oslo weather", "ferry"}}}}}),
      IsOk());
  finish(*ran);
  auto note = ran->outcome->get();
  ASSERT_THAT(note, IsOk());
  // Index 1 is the frame after "queriesProposed". It already carries the edited list, and the
  // search request below must carry the same one in the same order.
  EXPECT_EQ(ran->frames[1].at("queries"), json({"Oslo weather", "ferry"}));
  EXPECT_THAT(user_text(bodies()[1]), HasSubstr(R"(["Oslo weather","ferry"])"));
  // Both searches the fake ran differ from the edited list.
  EXPECT_EQ(note->reformulated.size(), 2u);
}

TEST_F(ResearchRun, RejectedOrExpiredQueriesEndTheRun) {
  script_proposal({"flights to Oslo"});
  auto ran = start(thread_);
  until_frame(*ran, "queriesProposed");
  ASSERT_THAT(decide(ran->frames.back().at("approvalId"), {{"decision", "reject"}}), IsOk());
  finish(*ran);
  auto rejected = ran->outcome->get();
  // A rejection is a normal end: the result is a note with the status rejected, not an error.
  ASSERT_THAT(rejected, IsOk());
  EXPECT_EQ(rejected->status, ResearchStatus::kRejected);
  EXPECT_EQ(types(ran->frames).back(), "rejected");

  // A pending approval that expires: the next run's first check rejects the note.
  script_proposal({"ferry to Oslo"});
  auto waiting = start(thread_);
  until_frame(*waiting, "queriesProposed");
  // Cancelling ends only this run. The note keeps awaiting its decision and the approval stays
  // pending, which sets up the expiry below.
  waiting->token.cancel();
  finish(*waiting);
  EXPECT_THAT(waiting->outcome->get().error(), ApiErrorIs(ErrorCode::kCancelled, "cancelled"));
  const auto id = waiting->frames.back().at("researchId").get<std::int64_t>();
  EXPECT_EQ(status(id), "awaiting_approval");
  // One millisecond past the approval's life, so that it has expired however the exact boundary is
  // treated.
  clock_->advance(kApprovalLifeMs + 1);
  auto later = start(thread_);
  finish(*later);
  auto expired = later->outcome->get();
  ASSERT_THAT(expired, IsOk());
  EXPECT_EQ(expired->status, ResearchStatus::kRejected);
  // The later run takes up the stored note, which is why it announces the proposal again before
  // the rejection. The model count stays at two: one proposal for each of the two notes.
  EXPECT_THAT(types(later->frames), ElementsAre("queriesProposed", "rejected"));
  EXPECT_EQ(model_.count(), 2u);
}

// Near the end of time the proposed queries stay approvable until the last moment instead of
// expiring before they were asked.
TEST_F(ResearchRun, QueriesProposedNearTheEndOfTimeLastUntilTheLastMoment) {
  constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();
  // Only 1,000 ms remain before the largest 64-bit value, so adding a day would overflow. The
  // expected expiry is that largest value itself.
  clock_->set(kLast - 1000);
  script_proposal({"flights to Oslo"});
  auto ran = start(thread_);
  until_frame(*ran, "queriesProposed");
  const auto approval = ran->frames.back().at("approvalId").get<std::string>();
  EXPECT_EQ(count("SELECT expires_at FROM approval WHERE id = '" + approval + "'"), kLast);
  // The run still waits for a decision, so it is cancelled and driven to its end before the
  // fixture goes away.
  ran->token.cancel();
  finish(*ran);
}

TEST_F(ResearchRun, ACancelledWaitResumesAfterApproval) {
  script_proposal({"flights to Oslo"});
  auto ran = start(thread_);
  until_frame(*ran, "queriesProposed");
  const auto approval = ran->frames.back().at("approvalId").get<std::string>();
  ran->token.cancel();
  finish(*ran);
  // Nobody waits at this point. The decision handler moves the stored note by itself, and the run
  // started below picks it up from there.
  ASSERT_THAT(decide(approval, {{"decision", "approve"}}), IsOk());
  script_search();
  script_note();
  auto again = start(thread_);
  finish(*again);
  auto done = again->outcome->get();
  ASSERT_THAT(done, IsOk());
  EXPECT_EQ(done->status, ResearchStatus::kDone);
  EXPECT_EQ(types(again->frames).front(), "queriesProposed");
  // The three calls are the first run's proposal and the second run's search and note.
  EXPECT_EQ(model_.count(), 3u) << "the proposal is not repeated";
}

TEST_F(ResearchRun, ResumesStoredStagesWithoutRepeatingThem) {
  // A note whose search finished: only the note is written.
  exec(
      "INSERT INTO research_note(conversation_id, account_id, context_group_id, approval_id, "
      "status, queries_json, citations_json, results_json, created_at, updated_at) VALUES (" +
      std::to_string(thread_) +
      ", 1, 1, NULL, 'synthesising', '[\"q\"]', '[{\"title\":\"T\",\"url\":\"https://t.example\","
      "\"snippet\":null}]', '\"stored answer\"', 1, 1)");
  // One answer is enough, because the row above already holds the search result and its citation.
  // It has no approval id either, and the note can still be written: an approval is needed for the
  // search, not for this stage.
  script_note();
  auto ran = start(thread_);
  finish(*ran);
  ASSERT_THAT(ran->outcome->get(), IsOk());
  EXPECT_EQ(model_.count(), 1u);
  EXPECT_THAT(user_text(bodies()[0]), HasSubstr("stored answer\n[1] T \u2014 https://t.example"));
  EXPECT_THAT(types(ran->frames), ElementsAre("approved", "synthesising", "done"));

  // A 'searching' note whose approval is already used up never searches.
  script_proposal({"flights to Oslo"});
  auto first = start(thread_);
  until_frame(*first, "queriesProposed");
  const auto id = first->frames.back().at("researchId").get<std::int64_t>();
  script_search();
  script_note();
  ASSERT_THAT(decide(first->frames.back().at("approvalId"), {{"decision", "approve"}}), IsOk());
  finish(*first);
  ASSERT_THAT(first->outcome->get(), IsOk());
  // Puts the finished note back one stage while its approval stays consumed. The status alone now
  // says "search", and the used approval has to stop it.
  exec("UPDATE research_note SET status = 'searching' WHERE id = " + std::to_string(id));
  const auto before = model_.count();
  auto replay = start(thread_);
  finish(*replay);
  EXPECT_EQ(replay->outcome->get().error().code, ErrorCode::kApprovalRequired);
  // The refusal comes before the model is called, so the count is unchanged. The note ends as
  // failed instead of staying open to be tried again.
  EXPECT_EQ(model_.count(), before);
  EXPECT_EQ(status(id), "failed");
  EXPECT_EQ(types(replay->frames).back(), "failed");
}

TEST_F(ResearchRun, NothingToLookUpIsADoneNoteWithoutApproval) {
  // With an empty list there is nothing to approve, so the note is done at once and the model's
  // reason becomes its summary. The run sends the single frame "done".
  model_.answer({.tool = "queries",
                 .tool_input = {json{{"queries", json::array()}, {"reason", "A test."}}.dump()}});
  auto ran = start(thread_);
  finish(*ran);
  auto note = ran->outcome->get();
  ASSERT_THAT(note, IsOk());
  EXPECT_EQ(note->status, ResearchStatus::kDone);
  EXPECT_EQ(note->summary, "A test.");
  EXPECT_EQ(note->approval_id, std::nullopt);
  EXPECT_THAT(types(ran->frames), ElementsAre("done"));

  model_.answer({.tool = "queries", .tool_input = {R"({"queries": "[broken"})"}});
  auto unreadable = start(thread_);
  finish(*unreadable);
  // The service refuses an answer outside the tool's schema before it is read.
  EXPECT_EQ(unreadable->outcome->get().error().code, ErrorCode::kLlmInvalidOutput);
  // The one note is from the first run. The refused answer wrote nothing.
  EXPECT_EQ(count("SELECT count(*) FROM research_note"), 1);
}

TEST_F(ResearchRun, AnErasedAccountEndsAWaitingRun) {
  script_proposal({"flights to Oslo"});
  auto ran = start(thread_);
  until_frame(*ran, "queriesProposed");
  // The rows go first and the waiting run is woken second. When it looks again its note is gone,
  // and it ends with "thread not found" instead of waiting on.
  exec("DELETE FROM research_note WHERE account_id = 1");
  assist_->forget_account(1);
  finish(*ran);
  EXPECT_THAT(ran->outcome->get().error(), ApiErrorIs(ErrorCode::kNotFound, "thread not found"));
}

TEST_F(ResearchRun, GatesAndListing) {
  set("ai.research", false);
  auto off = start(thread_);
  finish(*off);
  EXPECT_THAT(off->outcome->get().error(),
              ApiErrorIs(ErrorCode::kPermissionDenied, "this AI feature is off in Settings"));
  EXPECT_EQ(model_.count(), 0u);
  set("ai.research", true);

  // The refused run above wrote no note, so these rows get the ids 1 to 25, which the checks below
  // rely on.
  for (int i = 0; i < 25; ++i) {
    exec(
        "INSERT INTO research_note(conversation_id, account_id, context_group_id, status, "
        "queries_json, created_at, updated_at) VALUES (" +
        std::to_string(thread_) + ", 1, 1, 'done', '[]', 1, 1)");
  }
  // This caller may see account 2 only, while the thread and all its notes belong to account 1.
  kernel::Caller limited = kernel::Caller::ui("mcp");
  limited.accounts = std::vector<kernel::AccountId>{kernel::AccountId(2)};
  auto list = [&](ResearchGetInput in, kernel::Caller caller = kernel::Caller::ui("main")) {
    return reading([&](const store::Connection& c) { return get(c, caller, in); });
  };
  auto by_thread = list({std::nullopt, kernel::ThreadId(thread_)});
  ASSERT_THAT(by_thread, IsOk());
  // The listing stops at 20 of the 25 notes. All share one creation time, so the newest id, 25,
  // must come first.
  ASSERT_EQ(by_thread->notes.size(), 20u);
  EXPECT_EQ(by_thread->notes[0].research_id.value(), 25);
  // When both ids are given the research id decides: thread 999 does not exist, and the note is
  // still found.
  auto one = list({4, kernel::ThreadId(999)});
  ASSERT_EQ(one->notes.size(), 1u);
  EXPECT_EQ(one->notes[0].research_id.value(), 4);
  EXPECT_TRUE(list({99, std::nullopt})->notes.empty());
  // Asking by research id for a note of another account gives an empty list, just like the unknown
  // id 99. Asking by thread gives the same error as for a thread that does not exist, so neither
  // answer reveals that the data is there.
  EXPECT_TRUE(list({4, std::nullopt}, limited)->notes.empty());
  EXPECT_THAT(list({std::nullopt, kernel::ThreadId(thread_)}, limited).error(),
              ApiErrorIs(ErrorCode::kNotFound, "thread not found"));
  EXPECT_THAT(list({std::nullopt, kernel::ThreadId(999)}).error(),
              ApiErrorIs(ErrorCode::kNotFound, "thread not found"));
  EXPECT_THAT(list({std::nullopt, std::nullopt}).error(),
              ApiErrorIs(ErrorCode::kValidationFailed, "researchId or threadId is required"));
}

// The gate's checks in their order: each refuses before any model call and writes nothing;
// the account's own switch counts even with AI on, and the setting is read in its scope.
TEST_F(ResearchRun, GateChecksInOrder) {
  add_account(2);
  // A thread in the second account, used with a caller limited to account 1. It exists, yet the
  // refusal must read like the one for a missing thread.
  const auto elsewhere =
      mail({.account = 2, .thread = "far", .subject = "Far", .text = "Shall we?"}).conversation;
  struct Case {
    std::string name;
    std::int64_t thread;
    kernel::Caller caller;
    // Runs just before its case. The changes stay in the database for the cases after it, so the
    // order of the table matters and a later case first undoes what an earlier one switched off.
    std::function<void()> arrange;
    ErrorCode code;
    std::string message;
  };
  kernel::Caller limited = kernel::Caller::ui("main");
  limited.accounts = std::vector<kernel::AccountId>{kernel::AccountId(1)};
  const Case cases[] = {
      {"missing thread", 999, kernel::Caller::ui("main"), [] {}, ErrorCode::kNotFound,
       "thread not found"},
      {"outside the caller's accounts", elsewhere, limited, [] {}, ErrorCode::kNotFound,
       "thread not found"},
      {"account switch off with AI on", thread_, kernel::Caller::ui("main"),
       [&] {
         set("ai.enabled", true);
         // The setting is on everywhere and only the flag in the account's row is off, so this
         // refusal can come from nothing but that flag.
         exec("UPDATE account SET ai_enabled = 0 WHERE id = 1");
       },
       ErrorCode::kPermissionDenied, "ai is disabled for this account"},
      {"AI off for the account only", thread_, kernel::Caller::ui("main"),
       [&] {
         // The reverse of the case before: the row's flag is on again, and the setting is off in
         // the scope of account 1 while the global value stays true. The narrower scope must win.
         exec("UPDATE account SET ai_enabled = 1 WHERE id = 1");
         set("ai.enabled", false, 1);
       },
       ErrorCode::kPermissionDenied, "ai is disabled for this account"},
      {"a never-AI sender before the feature switch", thread_, kernel::Caller::ui("main"),
       [&] {
         set("ai.enabled", true, 1);
         set("ai.research", false);
         // Two reasons to refuse now hold at once, the excluded domain and the research switch.
         // The expected message names the participant, which fixes the order of the two checks.
         exec("INSERT INTO domain_policy(domain, never_ai) VALUES ('example.com', 1)");
       },
       ErrorCode::kPermissionDenied, "a participant is excluded from AI"},
  };
  for (const auto& c : cases) {
    c.arrange();
    // No job or channel is needed here: the run is refused before it has a frame to send, so an
    // empty sender will do.
    auto refused = drive(run(call(c.caller), {kernel::ThreadId(c.thread)}, kernel::FrameSender(),
                             kernel::CancelToken()));
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error().code, c.code) << c.name;
    EXPECT_EQ(refused.error().message, c.message) << c.name;
  }
  EXPECT_EQ(model_.count(), 0u);
  EXPECT_EQ(count("SELECT count(*) FROM research_note"), 0);
}

// Stored rows read back as notes; an approval id or a JSON column that does not read ends the
// read; the open lookup skips finished notes.
TEST_F(ResearchRun, StoredRowsReadBackOrRefuse) {
  struct Case {
    const char* name;
    const char* status;
    // Goes into the statement as it stands, so a text value brings its own quotes and NULL has
    // none. The other columns are quoted where the statement is put together.
    const char* approval;  // SQL literal
    const char* queries;
    const char* content;
    const char* citations;
    const char* read_status;  // empty: the read fails with `error`
    const char* error;
  };
  // The JSON text null is refused in all three columns and is not taken for an empty value, and a
  // valid list followed by other text is refused as well. An approval id in upper case does read.
  const std::vector<Case> cases = {
      {"readable", "done", "NULL", "[\"a\"]", "\"\"", "[]", "done", ""},
      {"approval not a uuid", "done", "'not-a-uuid'", "[]", "\"\"", "[]", "", "bad approval id"},
      {"queries not a list", "done", "NULL", "{}", "\"\"", "[]", "", "stored json is invalid"},
      {"query not a text", "done", "NULL", "[1]", "\"\"", "[]", "", "stored json is invalid"},
      {"content not a JSON text", "done", "NULL", "[]", "plain", "[]", "",
       "stored json is invalid"},
      {"citations not a list", "done", "NULL", "[]", "\"\"", "{}", "", "stored json is invalid"},
      {"a citation as research writes it", "done", "NULL", "[]", "\"Note [1]\"",
       R"([{"title":"Oslo","url":"https://a.example/","snippet":null}])", "done", ""},
      {"a citation without a title", "done", "NULL", "[]", "\"\"",
       R"([{"url":"https://a.example/","snippet":null}])", "", "stored json is invalid"},
      {"queries null", "done", "NULL", "null", "\"\"", "[]", "", "stored json is invalid"},
      {"content null", "done", "NULL", "[]", "null", "[]", "", "stored json is invalid"},
      {"citations null", "done", "NULL", "[]", "\"\"", "null", "", "stored json is invalid"},
      {"queries with text after", "done", "NULL", "[\"a\"] x", "\"\"", "[]", "",
       "stored json is invalid"},
      {"upper-case approval id", "awaiting_approval", "'0190A5B2-7C3D-4E5F-8A9B-0C1D2E3F4A5B'",
       "[]", "\"\"", "[]", "awaiting_approval", ""},
  };
  for (const auto& c : cases) {
    exec(std::string("INSERT INTO research_note(conversation_id, account_id, context_group_id, "
                     "approval_id, status, queries_json, content_json, citations_json, "
                     "created_at, updated_at) VALUES (") +
         std::to_string(thread_) + ", 1, 1, " + c.approval + ", '" + c.status + "', '" + c.queries +
         "', '" + c.content + "', '" + c.citations + "', 1, 1)");
    // Earlier rows are deleted after each case, so the highest id is the row just inserted.
    auto read = reading([&](const store::Connection& conn) {
      auto id = conn.query_int64("SELECT MAX(id) FROM research_note").value().value();
      return note(conn, id);
    });
    // Tests the first character: an empty expected status marks the cases whose read must fail.
    if (*c.read_status != 0) {
      ASSERT_THAT(read, IsOk()) << c.name;
      ASSERT_TRUE(read->has_value()) << c.name;
      EXPECT_EQ(contract::to_value((*read)->note.status).value_or(json()), json(c.read_status))
          << c.name;
    } else {
      EXPECT_THAT(read.error(), ApiErrorIs(ErrorCode::kInternal, c.error)) << c.name;
    }
    exec("DELETE FROM research_note");
  }
  // The searching note goes in first and the three finished ones after it, so it is the oldest. A
  // lookup that took the newest row and then checked its status would find nothing.
  for (const char* status : {"searching", "done", "rejected", "failed"}) {
    exec(
        "INSERT INTO research_note(conversation_id, account_id, context_group_id, status, "
        "queries_json, created_at, updated_at) VALUES (" +
        std::to_string(thread_) + ", 1, 1, '" + status + "', '[]', 1, 1)");
  }
  auto open = reading([&](const store::Connection& conn) { return latest_open(conn, thread_); });
  ASSERT_THAT(open, IsOk());
  ASSERT_TRUE(open->has_value());
  EXPECT_EQ((*open)->note.status, ResearchStatus::kSearching);
}

// The owner's decision as the kernel hands it over, inside its write transaction: only an
// awaiting note of this approval moves; an approved list must hash to the decision's payload
// or the decision fails and the note stays; an edited list is stored as it was approved.
TEST_F(ResearchRun, DecisionsMoveOnlyAnAwaitingNoteAndCheckTheApprovedList) {
  const auto approval = kernel::ApprovalId::generate();
  const auto stored = std::vector<std::string>{"flights to Oslo"};
  // The accented letters check that an edited list is stored as plain UTF-8 and not with escapes,
  // because the stored text is compared literally below.
  const auto edited = std::vector<std::string>{"Oslo \u00e9t\u00e9", "ferry"};
  struct Case {
    const char* name;
    const char* status;
    kernel::ApprovalKind kind;
    kernel::ApprovalDecision decision;
    std::optional<std::vector<std::string>> edit;
    // The list the decision's payload hash is made from. A case in which it differs from the edit
    // stands for a list that is not the one approved.
    std::vector<std::string> hashed;
    const char* error;  // empty: success
    const char* status_after;
    const char* queries_after;
  };
  // A note that is no longer awaiting and an approval of another kind both count as success
  // without a change: the handler ignores what is not its own. Only an approved list that does not
  // match its hash is an error.
  const std::vector<Case> cases = {
      {"approved as stored", "awaiting_approval", kernel::ApprovalKind::kResearchQueries,
       kernel::ApprovalDecision::kApprove, std::nullopt, stored, "", "searching",
       R"(["flights to Oslo"])"},
      {"approved with an edit", "awaiting_approval", kernel::ApprovalKind::kResearchQueries,
       kernel::ApprovalDecision::kApprove, edited, edited, "", "searching",
       "[\"Oslo \u00e9t\u00e9\",\"ferry\"]"},
      {"edit that is not the approved payload", "awaiting_approval",
       kernel::ApprovalKind::kResearchQueries, kernel::ApprovalDecision::kApprove, edited, stored,
       "approved research queries do not match", "awaiting_approval", R"(["flights to Oslo"])"},
      {"rejected",
       "awaiting_approval",
       kernel::ApprovalKind::kResearchQueries,
       kernel::ApprovalDecision::kReject,
       std::nullopt,
       {},
       "",
       "rejected",
       R"(["flights to Oslo"])"},
      {"note no longer awaiting", "rejected", kernel::ApprovalKind::kResearchQueries,
       kernel::ApprovalDecision::kApprove, edited, edited, "", "rejected",
       R"(["flights to Oslo"])"},
      {"another kind of approval", "awaiting_approval", kernel::ApprovalKind::kMcpSend,
       kernel::ApprovalDecision::kApprove, edited, edited, "", "awaiting_approval",
       R"(["flights to Oslo"])"},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM research_note");
    exec(
        "INSERT INTO research_note(conversation_id, account_id, context_group_id, approval_id, "
        "status, queries_json, created_at, updated_at) VALUES (" +
        std::to_string(thread_) + ", 1, 1, '" + approval.to_string() + "', '" + c.status +
        "', '[\"flights to Oslo\"]', 1, 1)");
    // The decision is built by hand and given straight to the handler, which allows combinations
    // the approval operation would not produce in these tests, such as a list that does not match
    // its hash.
    kernel::ApprovalDecided decided;
    decided.approval_id = approval;
    decided.kind = c.kind;
    decided.decision = c.decision;
    decided.payload_hash = kernel::approval::research_queries_hash(c.hashed);
    decided.edited_queries = c.edit;
    Result<void> result;
    ASSERT_TRUE(db().write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
                      // The handler's result is kept aside and the transaction is told to succeed
                      // even when the handler failed. An unchanged note in the failing case is
                      // therefore the handler's own doing and not the effect of a rollback.
                      result = on_decided(tx, decided, assist_->waiters());
                      return {};
                    })
                    .has_value());
    if (*c.error == 0) {
      EXPECT_TRUE(result.has_value()) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_THAT(result.error(), ApiErrorIs(ErrorCode::kConflict, c.error)) << c.name;
    }
    EXPECT_EQ(count("SELECT count(*) FROM research_note WHERE status = '" +
                    std::string(c.status_after) + "'"),
              1)
        << c.name;
    // The stored list is checked in every case. It may change only when an edit was accepted; a
    // refused or ignored edit leaves the old text.
    EXPECT_EQ(
        reading([](const store::Connection& conn) {
          return conn.query_text("SELECT queries_json FROM research_note").value().value_or("");
        }),
        c.queries_after)
        << c.name;
  }
}

// The proposal's approval is asked for the thread's account, for 24 hours from the start, and
// the note is written at that same time; a 'synthesising' note whose kept answer is NULL is
// written from an empty answer text.
TEST_F(ResearchRun, TheApprovalLastsADayFromTheStartAndANullAnswerIsEmpty) {
  // A small round start time makes the expected expiry easy to check: 1,000,000 + 86,400,000 =
  // 87,400,000.
  clock_->set(1'000'000);
  script_proposal({"flights to Oslo"});
  auto ran = start(thread_);
  until_frame(*ran, "queriesProposed");
  const auto approval = ran->frames.back().at("approvalId").get<std::string>();
  EXPECT_EQ(count("SELECT count(*) FROM approval WHERE id = '" + approval +
                  "' AND kind = 'research_queries' AND account_id = 1 AND state = 'pending' AND "
                  "expires_at = 1000000 + 86400000"),
            1);
  // The note exists while the decision is still open, with an empty JSON string as its content and
  // not NULL. Reading it back depends on that, since content that is not a JSON text is refused.
  EXPECT_EQ(count("SELECT count(*) FROM research_note WHERE approval_id = '" + approval +
                  "' AND created_at = 1000000 AND updated_at = 1000000 AND content_json = '\"\"' "
                  "AND context_group_id = 1"),
            1);
  ran->token.cancel();
  finish(*ran);

  // The cancelled run left its note awaiting, and that is an open note. It is removed so that the
  // next run can find only the one inserted here.
  exec("DELETE FROM research_note");
  exec(
      "INSERT INTO research_note(conversation_id, account_id, context_group_id, status, "
      "queries_json, citations_json, results_json, created_at, updated_at) VALUES (" +
      std::to_string(thread_) + ", 1, 1, 'synthesising', '[\"q\"]', '[]', NULL, 1, 1)");
  script_note();
  auto resumed = start(thread_);
  finish(*resumed);
  auto note = resumed->outcome->get();
  ASSERT_THAT(note, IsOk());
  EXPECT_EQ(note->status, ResearchStatus::kDone);
  const std::string asked = user_text(bodies().back());
  const auto web = asked.find("<web_result");
  ASSERT_NE(web, std::string::npos);
  // The text starts at the line break that ends the opening tag. A second line break and the start
  // of the closing tag must follow directly, so between the tags there is one empty line and not a
  // word such as "null".
  EXPECT_EQ(asked.substr(asked.find('\n', web), 3), "\n\n<") << asked;
}

}  // namespace
}  // namespace orvel::assist::research
