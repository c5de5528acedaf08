// The proof operations on a real encrypted database, drafts written by the compose code and
// the LLM service against the fake model server on loopback: frames and summary of
// "proof.run", what a run remembers for "proof.presend", the model passes' retries and
// failures, the sender-mailbox verdicts, busy time, and the language feedback rows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../assist_fixture.h"
#include "orvel/assist/assist.h"
#include "orvel/assist/language.h"
#include "orvel/assist/ops.h"
#include "orvel/assist/proof.h"
#include "orvel/compose/drafts.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/kernel/registry.h"
#include "orvel/kernel/stream_jobs.h"
#include "orvel/llm/service.h"
#include "orvel/store/write_tx.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/fake_llm.h"
#include "orvel/testing/llm_service.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::assist::proof {
namespace {

using nlohmann::json;
using testing::ApiErrorIs;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using Answer = orvel::testing::FakeAnswer;

// Serialises the input as the single chunk of the scripted tool call. A JSON object value holds
// each key once, so the tests that need a repeated key, broken JSON or a cut-off answer build an
// Answer by hand with a raw string instead of calling this.
Answer tool(const std::string& name, const json& input) {
  return {.tool = name, .tool_input = {input.dump()}};
}

// Builds a document with one paragraph for each text, in order. An empty text gives a paragraph
// without a "content" key, which still takes up its place: for {"Hi Ann,", "", "Their going
// home."} the last paragraph stays at path [2], the index the grammar tests expect in the request
// and in the finding.
json paragraphs(const std::vector<std::string>& texts) {
  json content = json::array();
  for (const auto& t : texts) {
    json p = {{"type", "paragraph"}};
    if (!t.empty()) p["content"] = json::array({{{"type", "text"}, {"text", t}}});
    content.push_back(p);
  }
  return {{"type", "doc"}, {"content", content}};
}

// Runs the registered proof operations against one database, one scripted model server and one
// event loop. A test sets switches, stores a draft with put_draft, queues model answers in the
// order the calls will ask for them, and then uses run for the streaming "proof.run" or call for
// the operations that give a single result.
class ProofRun : public testing::AssistTest {
 protected:
  // The certificate is written under dir_ and then handed to the server, so these initialisers
  // rely on dir_, tls_ and model_ being declared in that order. The service, the context and the
  // registry are filled in the body, once the server exists.
  ProofRun()
      : tls_(orvel::testing::make_self_signed_cert(dir_.path())),
        model_(orvel::testing::FakeLlmServer::Kind::kAnthropic, tls_) {
    // The model service gets its peers from the loopback server and its certificate, so what the
    // passes send ends up in model_.requests(), where the tests count and read it.
    llm_ = orvel::testing::fake_llm_service(db(), clock_, orvel::testing::llm_peers(model_, tls_));
    assist_ = std::make_shared<Assist>(nullptr, llm_, nullptr);
    // Replaces the empty context made at the member's declaration. The operations are given the
    // same database that the helpers write to, so a row stored by exec or put_draft is there for
    // the next call.
    ctx_ = kernel::Ctx::builder()
               .clock(clock_)
               .provide(std::make_shared<store::Db>(db()))
               .provide(assist_)
               .build();
    ops::register_operations(registry_);
    add_account(1);
    // Opens the account's half of the AI allowance for every test. The feature switch
    // "ai.proofread" stays at its default, off, so a test that expects the model to be asked has
    // to turn it on itself; otherwise its model checks report "proof.llm.unavailable".
    exec("UPDATE account SET ai_enabled = 1");
  }

  // Runs the statement in a write transaction of its own, so its effect is there for the operation
  // called next. The ASSERT leaves only this helper when the statement fails: the test is marked
  // as failed but goes on with its next line.
  void exec(const std::string& sql) {
    auto r = db().write([&](store::WriteTx& tx) { return tx.conn().exec(sql); });
    ASSERT_TRUE(r.has_value()) << sql;
  }
  // A query that yields no value reads as -1, which can't be mistaken for a count of zero. A read
  // that fails outright throws from value() and ends the test.
  std::int64_t count(const std::string& sql) {
    return reading([&](const store::Connection& c) { return c.query_int64(sql); })
        .value()
        .value_or(-1);
  }

  // A draft written the way the composer writes one.
  contract::ids::DraftId put_draft(const json& body, std::vector<std::string> to = {},
                                   compose::ReplyMode kind = compose::ReplyMode::kNew,
                                   std::int64_t account = 1) {
    compose::DraftRow row;
    row.id = contract::ids::DraftId::generate();
    row.account_id = account;
    row.kind = kind;
    row.subject = "Plans";
    for (auto& a : to) row.to.push_back({std::nullopt, std::move(a)});
    row.doc = *contract::from_value<contract::docv1::DocV1>(body);
    // Revision 1 is also what run_input sends unless told otherwise, so a fresh draft can be run
    // at once. Each edit_draft adds one, and the caller then has to pass the new number.
    row.local_rev = 1;
    auto r = writing([&](store::WriteTx& tx) { return compose::drafts::insert(tx, row, "local"); });
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and so fit only
    // void functions. The message on the right is evaluated only when the check fails, so error()
    // isn't called on a good result.
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return row.id;
  }
  // Loads, changes and saves the row in one write transaction and raises the revision with the
  // body. Without the new revision a run for the old one would still match, and the stale-revision
  // test would have nothing to detect.
  void edit_draft(const contract::ids::DraftId& id, const json& body) {
    auto r = writing([&](store::WriteTx& tx) -> kernel::ApiResult<void> {
      ORVEL_TRY(auto row, compose::drafts::load(tx.conn(), id));
      row->doc = *contract::from_value<contract::docv1::DocV1>(body);
      ++row->local_rev;
      return compose::drafts::save(tx, *row);
    });
    ASSERT_TRUE(r.has_value());
  }

  // Runs a coroutine to its end on the fixture's loop and hands back its result. The loop turns
  // only inside run_until, so nothing the task waits for on io_ advances before this call or after
  // it.
  template <class T>
  T drive(asio::awaitable<T> task) {
    auto outcome = orvel::testing::spawn_on(io_, std::move(task));
    EXPECT_TRUE(orvel::testing::run_until(io_, [&] { return outcome->done; }));
    return outcome->get();
  }

  // Keeps the final result next to the streamed frames, since a failure can show in both or in
  // one: a stale revision gives an error and a "failed" frame, a cancelled run gives an error and
  // no frame.
  struct Ran {
    kernel::ApiResult<json> out;
    std::vector<json> frames;
  };
  // Calls the streaming handler the way a job would: the frames go through a channel sink, and the
  // job supplies both the sender and the cancellation token. The checks pass or fail on the
  // collected frames, so the order in which they were sent is kept.
  Ran run(const json& input, bool cancelled = false) {
    auto [sink, rx] = kernel::ChannelSink::make();
    auto job = std::make_shared<kernel::Job>(kernel::JobId::generate(), kernel::Principal::user(),
                                             std::nullopt, "proof.run", sink);
    // Cancelled before the handler is spawned, so the run meets a cancelled token from its first
    // step and the outcome doesn't depend on timing.
    if (cancelled) job->token().cancel();
    const auto& fn = *std::get<1>(registry_.find("proof.run")->handler.fn);
    auto outcome = orvel::testing::spawn_on(
        io_, fn(ctx_, kernel::Caller::ui("main"), input, kernel::FrameSender(job), job->token()));
    std::vector<json> frames;
    // Moves what the channel holds into the list, skipping items that aren't stream frames. It
    // runs each time the loop's condition is tested and once more after the loop, so frames still
    // queued when waiting ends are collected too.
    auto take = [&] {
      for (auto& [unused, item] : rx.drain()) {
        if (const auto* f = std::get_if<kernel::StreamFrame>(&item)) frames.push_back(*f->value);
      }
    };
    EXPECT_TRUE(orvel::testing::run_until(io_, [&] {
      take();
      return outcome->done;
    }));
    take();
    return {outcome->get(), std::move(frames)};
  }
  // The counterpart of run for operations that answer once: their function is the handler's
  // alternative 0, while the streaming one is alternative 1. The name has to be registered, as the
  // lookup is dereferenced directly. The caller can be replaced to try a workflow limited to
  // certain accounts.
  kernel::ApiResult<json> call(std::string_view name, const json& input,
                               const kernel::Caller& caller = kernel::Caller::ui("main")) {
    const auto& fn = *std::get<0>(registry_.find(name)->handler.fn);
    return drive(fn(ctx_, caller, input));
  }

  // A null "checks" leaves the key out, which isn't the same as an empty list: an empty list asks
  // for no check at all, as the run-read test shows.
  json run_input(const contract::ids::DraftId& id, json checks = nullptr, std::uint32_t rev = 1) {
    json in = {{"draftId", id.to_string()}, {"rev", rev}};
    if (!checks.is_null()) in["checks"] = std::move(checks);
    return in;
  }

  // The confirmation requests' warnings parts from the given request on, sorted (the two
  // passes ask in either order).
  std::vector<std::string> warnings_parts(std::size_t from) {
    std::vector<std::string> out;
    // requests() answers by value; the reference keeps that one copy alive for the whole loop, so
    // size and elements come from the same snapshot.
    const auto& requests = model_.requests();
    for (std::size_t i = from; i < requests.size(); ++i) {
      const auto body = json::parse(requests[i].body);
      // In a confirmation request, content 0 is the draft and content 1 the warnings. Cutting at
      // "Recipients: " drops the opening line before it. If the marker is missing, find gives npos
      // and substr throws, so a request of another kind stops the test instead of being compared.
      const auto text = body.at("messages").at(0).at("content").at(1).at("text").get<std::string>();
      out.push_back(text.substr(text.find("Recipients: ")));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The declaration order is the construction order: the certificate needs the directory's path
  // and the server needs the certificate. Destruction runs the other way round, so the directory
  // outlives both.
  orvel::testing::TempDir dir_;
  orvel::testing::TlsFiles tls_;
  orvel::testing::FakeLlmServer model_;
  std::shared_ptr<llm::LlmService> llm_;
  std::shared_ptr<Assist> assist_;
  kernel::Registry registry_;
  // Empty only until the constructor's body, where the assist service that the real context
  // provides has been made.
  kernel::Ctx ctx_ = kernel::Ctx::builder().build();
};

// "type" and check (or key) of each frame.
std::vector<std::string> shape(const std::vector<json>& frames) {
  // Shortens frames to strings that can be compared as a list: a grammar finding becomes
  // "grammar:proof.grammar.fix", its end "grammar" with count 1 becomes "done:grammar=1", and
  // other frames give their bare type. A finding with a null message key, such as a model's free
  // comment, shows "-". A missing field makes at() throw.
  std::vector<std::string> out;
  for (const auto& f : frames) {
    const auto type = f.at("type").get<std::string>();
    if (type == "finding") {
      const auto& key = f.at("messageKey");
      out.push_back(f.at("check").get<std::string>() + ":" +
                    (key.is_null() ? std::string("-") : key.get<std::string>()));
    } else if (type == "checkDone") {
      out.push_back("done:" + f.at("check").get<std::string>() + "=" +
                    std::to_string(f.at("count").get<int>()));
    } else {
      out.push_back(type);
    }
  }
  return out;
}

TEST_F(ProofRun, FramesInCheckOrderWithoutTheModel) {
  set("ai.proofread", false);
  // No recipient is given, which is what yields the one recipients finding; the two model checks
  // then add one "unavailable" finding each, 3 in all.
  const auto id = put_draft(paragraphs({"Hi Ann", "see you"}));
  // The request names the checks in the wrong order and one of them twice. The frames below still
  // come as recipients, grammar, reasonableness, once each, so the order belongs to the run and
  // not to the caller.
  const auto ran = run(run_input(id, {"reasonableness", "recipients", "grammar", "recipients"}));
  ASSERT_TRUE(ran.out.has_value()) << ran.out.error().message;
  EXPECT_THAT(shape(ran.frames),
              ElementsAre("recipients:proof.recipients.none", "done:recipients=1",
                          "grammar:proof.llm.unavailable", "done:grammar=1",
                          "reasonableness:proof.llm.unavailable", "done:reasonableness=1", "done"));
  EXPECT_EQ(*ran.out, (json{{"rev", 1}, {"findings", 3}, {"blocking", 0}}));
  // The last frame repeats the returned summary under the type "done", so a reader of the stream
  // alone learns the same totals as the caller who gets the result.
  EXPECT_EQ(ran.frames.back(),
            (json{{"type", "done"}, {"rev", 1}, {"findings", 3}, {"blocking", 0}}));
  const auto& finding = ran.frames[0];
  EXPECT_EQ(finding.size(), 13U);  // "type" and the twelve keys, nulls written out
  EXPECT_TRUE(finding.at("replacement").is_null());
  EXPECT_TRUE(model_.requests().empty());
}

// The model is used only with every allowance: the account's AI, its own "ai.enabled" and
// no never-AI recipient; without one the model checks report it unavailable.
TEST_F(ProofRun, TheModelWaitsForEveryAllowance) {
  set("ai.proofread", true);
  struct Case {
    const char* name;
    std::string setup;
    std::string to;
  };
  const Case cases[] = {
      {"the account's AI is off", "UPDATE account SET ai_enabled = 0", "ann@client.example"},
      {"the account turned AI off",
       "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('account:1', "
       "'ai.enabled', 'false', 0)",
       "ann@client.example"},
      {"a recipient is never to meet the model",
       "INSERT INTO domain_policy(domain, never_ai) VALUES ('blocked.example', 1)",
       "bob@blocked.example"},
  };
  for (const auto& c : cases) {
    // Undoes what the case before set up. Without this the second case would run with the column
    // still at 0 and would pass even if the account's setting were ignored.
    exec("UPDATE account SET ai_enabled = 1");
    exec("DELETE FROM setting WHERE scope = 'account:1'");
    exec("DELETE FROM domain_policy");
    exec(c.setup);
    const auto id = put_draft(paragraphs({"Hi"}), {c.to});
    const auto ran = run(run_input(id, {"grammar"}));
    ASSERT_TRUE(ran.out.has_value()) << c.name << ": " << ran.out.error().message;
    EXPECT_THAT(shape(ran.frames),
                ElementsAre("grammar:proof.llm.unavailable", "done:grammar=1", "done"))
        << c.name;
  }
  // Checked after the loop, so it covers all cases together: none of them may have sent the draft
  // to the server, not even when the findings look right.
  EXPECT_TRUE(model_.requests().empty());
}

TEST_F(ProofRun, StaleRevisionFailsWithAFrame) {
  const auto id = put_draft(paragraphs({"x"}));
  // Moves the stored draft to revision 2, while the run below still asks for revision 1.
  edit_draft(id, paragraphs({"y"}));
  const auto ran = run(run_input(id, json::array({"recipients"}), 1));
  ASSERT_FALSE(ran.out.has_value());
  EXPECT_THAT(ran.out.error(), ApiErrorIs(ErrorCode::kConflict, "draft revision changed"));
  // The one frame is the failure itself: the revision is compared before any check reports, so a
  // client never gets findings for a text that has changed under it.
  ASSERT_EQ(ran.frames.size(), 1U);
  EXPECT_EQ(ran.frames[0].at("type"), "failed");
  EXPECT_EQ(ran.frames[0].at("error").at("code"), "CONFLICT");
}

// The run's read: requested checks in their own order once each, a run over blocks without
// the recipient and old-thread checks, and each AI switch only closing the model's door.
TEST_F(ProofRun, TheRunReadChoosesChecksAndWhetherTheModelMayBeAsked) {
  using C = ProofCheck;
  const auto id = put_draft(paragraphs({"x"}), {"ann@client.example"});
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::optional<std::vector<C>> requested;
    bool blocks;
    std::vector<C> checks;
    bool ai;
  };
  // The first case asks for availability, grammar, availability and gets grammar, availability. In
  // the last three cases grammar stays in the list although AI is not allowed: the check still
  // runs and reports the model as unavailable, rather than vanishing without a word.
  const std::vector<Case> cases = {
      {"a repeated request",
       [] {},
       std::vector{C::kAvailability, C::kGrammar, C::kAvailability},
       false,
       {C::kGrammar, C::kAvailability},
       true},
      {"an empty request", [] {}, std::vector<C>{}, false, {}, true},
      {"blocks",
       [] {},
       std::vector{C::kOldThread, C::kRecipients, C::kGrammar},
       true,
       {C::kGrammar},
       true},
      {"the account's flag off",
       [this] { exec("UPDATE account SET ai_enabled = 0"); },
       std::vector{C::kGrammar},
       false,
       {C::kGrammar},
       false},
      {"the account's own ai.enabled false",
       [this] { set("ai.enabled", false, 1); },
       std::vector{C::kGrammar},
       false,
       {C::kGrammar},
       false},
      {"the feature off",
       [this] { set("ai.proofread", false); },
       std::vector{C::kGrammar},
       false,
       {C::kGrammar},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the settings of every scope, the account's own "ai.enabled" included, before the case
    // arranges its state, so each case starts with all doors open and closes at most one.
    exec("DELETE FROM setting");
    exec("UPDATE account SET ai_enabled = 1");
    set("ai.proofread", true);  // off by default
    c.arrange();
    // Without a value the run covers the whole draft. {{0}} is a list with one path, the path of
    // the first top-level block.
    std::optional<std::vector<std::vector<std::uint32_t>>> paths;
    if (c.blocks) paths = std::vector<std::vector<std::uint32_t>>{{0}};
    auto load = reading([&](const store::Connection& conn) {
      return run_load(conn, kernel::Caller::ui("main"), id, 1, c.requested, paths, 0, 0);
    });
    ASSERT_TRUE(load.has_value()) << load.error().message;
    EXPECT_EQ(load->checks, c.checks);
    EXPECT_EQ(load->ai_allowed, c.ai);
    // The selection has to reach the checks unchanged: an absent one must stay absent, since an
    // empty list of blocks would be a different request.
    EXPECT_EQ(load->inputs.blocks, paths);
  }
}

TEST_F(ProofRun, CancelledRunSendsNoFrame) {
  const auto id = put_draft(paragraphs({"x"}));
  const auto ran = run(run_input(id), /*cancelled=*/true);
  ASSERT_FALSE(ran.out.has_value());
  EXPECT_THAT(ran.out.error(), ApiErrorIs(ErrorCode::kCancelled, "cancelled"));
  // Unlike the stale revision, a cancelled run sends no "failed" frame: whoever cancelled learns
  // of it from the returned error alone.
  EXPECT_TRUE(ran.frames.empty());
}

TEST_F(ProofRun, PresendSkipsWhatAFullRunChecked) {
  set("ai.proofread", false);
  set("proof.checks", json{{"grammar", false}, {"reasonableness", false}});
  // The text names a time so that availability has something to look at, and the recipient gives
  // the sender-mailbox check someone to judge by.
  const auto id = put_draft(paragraphs({"Call tomorrow at 15:00"}), {"ann@client.example"});
  const json presend_in = {{"draftId", id.to_string()}, {"rev", 1}};
  // The feature switch off leaves availability to Proof alone.
  auto before = call("proof.presend", presend_in);
  ASSERT_TRUE(before.has_value()) << before.error().message;
  // "checked" lists what this call did itself, not what is clean: here the mailbox check ran, and
  // availability was left out because the feature is off.
  EXPECT_EQ(before->at("checked"), json::array({"sender_mailbox"}));
  set("ai.proofread", true);
  before = call("proof.presend", presend_in);
  EXPECT_EQ(before->at("checked"), json::array({"sender_mailbox", "availability"}));

  // A run over some blocks remembers nothing; one over the whole draft does.
  auto partial = run_input(id);
  // "blocks" is a list of paths and each path is itself a list, so [[0]] selects the first block.
  // That block is the draft's entire text here, and the run still counts as partial.
  partial["blocks"] = json::array({json::array({0})});
  const auto part = run(partial);
  ASSERT_TRUE(part.out.has_value());
  for (const auto& s : shape(part.frames)) {
    EXPECT_FALSE(s.starts_with("done:recipients") || s.starts_with("done:old_thread")) << s;
  }
  // Still two checks to do, the mailbox and availability: the partial run has not spared presend
  // either of them.
  EXPECT_EQ(call("proof.presend", presend_in)->at("checked").size(), 2U);
  ASSERT_TRUE(run(run_input(id)).out.has_value());
  // After a full run of the same body there is nothing left for presend to do, so both lists are
  // empty. The empty warnings therefore don't stem from a check made now.
  EXPECT_EQ(*call("proof.presend", presend_in),
            (json{{"warnings", json::array()}, {"checked", json::array()}}));
  // Another body makes both count as not run.
  edit_draft(id, paragraphs({"Call tomorrow at 16:00"}));
  // The edit raised the revision to 2, so the input has to name 2; with 1 the call would be asking
  // about a draft that no longer exists in that form.
  EXPECT_EQ(call("proof.presend", {{"draftId", id.to_string()}, {"rev", 2}})->at("checked").size(),
            2U);
  set("compose.checkSenderMailbox", false);
  EXPECT_EQ(call("proof.presend", {{"draftId", id.to_string()}, {"rev", 2}})->at("checked"),
            json::array({"availability"}));
}

TEST_F(ProofRun, BusyConflictsNameTheStoredEvent) {
  set("ai.proofread", true);
  exec(
      "INSERT INTO calendar(id, account_id, remote_id, selected_availability) VALUES (1, 1, "
      "'primary', 1)");
  // Takes the start of the current UTC day, goes one day on and adds fifteen hours, so the
  // expected instants follow from the test clock's kNow and not from the real date.
  const std::int64_t tomorrow15 = kNow - kNow % kDay + kDay + 15 * 3'600'000;
  // The event runs from 15:30 to 17:00 tomorrow, so it begins inside the hour proposed at 15:00
  // and ends before the other proposal at 18:00. One draft thus holds one busy time and one free
  // one.
  exec(
      "INSERT INTO calendar_event(calendar_id, remote_id, title, starts_at, ends_at, all_day) "
      "VALUES "
      "(1, 'e1', 'Dentist', " +
      std::to_string(tomorrow15 + 1'800'000) + ", " + std::to_string(tomorrow15 + 2 * 3'600'000) +
      ", 0)");
  const auto id = put_draft(paragraphs({"Call tomorrow at 15:00", "Or tomorrow at 18:00"}));
  auto out = call("proof.presend", {{"draftId", id.to_string()}, {"rev", 1}});
  ASSERT_TRUE(out.has_value()) << out.error().message;
  // The mail names only a start; the end comes out one hour later, 16:00, and overlaps the event
  // from 15:30 on. The time at 18:00 gives no warning, as presend reports conflicts and keeps
  // quiet about free times.
  EXPECT_EQ(out->at("warnings"), json::array({{{"type", "busy"},
                                               {"startsAt", tomorrow15},
                                               {"endsAt", tomorrow15 + 3'600'000},
                                               {"eventTitle", "Dentist"},
                                               {"eventStartsAt", tomorrow15 + 1'800'000},
                                               {"eventEndsAt", tomorrow15 + 2 * 3'600'000}}}));
  // Proof sees the same busy time; the calendars were never synchronised, so the free
  // claim is marked as unsure.
  const auto ran = run(run_input(id, json::array({"availability"})));
  EXPECT_THAT(shape(ran.frames),
              ElementsAre("availability:proof.availability.busy",
                          "availability:proof.availability.stale", "done:availability=2", "done"));

  // Synchronised just now, the free claim is trusted; a calendar of the context group last
  // synchronised two hours ago makes it unsure again.
  const auto synced = [&](std::int64_t account, std::int64_t at) {
    // An account may already have a cursor row, so the statement updates the time in place when
    // the insert meets one. It can be called for any account without caring whether the row
    // exists.
    exec(
        "INSERT INTO sync_cursor(account_id, phase, engine_version, calendars_synced_at) "
        "VALUES (" +
        std::to_string(account) + ", 'idle', 1, " + std::to_string(at) +
        ") ON CONFLICT(account_id) DO UPDATE SET calendars_synced_at = "
        "excluded.calendars_synced_at");
  };
  synced(1, kNow);
  EXPECT_THAT(shape(run(run_input(id, json::array({"availability"}))).frames),
              ElementsAre("availability:proof.availability.busy", "done:availability=1", "done"));
  add_account(2);
  // Without a WHERE this puts both accounts into group 1, which makes the second account's
  // calendar part of the first one's availability.
  exec("UPDATE account SET context_group_id = 1");
  exec(
      "INSERT INTO calendar(id, account_id, remote_id, selected_availability) VALUES (2, 2, "
      "'team', 1)");
  // Account 1 was synchronised at kNow and account 2 two hours before. The older of the two times
  // decides, so one lagging calendar in the group is enough to bring the "stale" finding back,
  // while the busy finding stays as it was.
  synced(2, kNow - 2 * 3'600'000);
  EXPECT_THAT(shape(run(run_input(id, json::array({"availability"}))).frames),
              ElementsAre("availability:proof.availability.busy",
                          "availability:proof.availability.stale", "done:availability=2", "done"));
}

TEST_F(ProofRun, SenderMailboxByHistoryDomainAndContent) {
  add_account(2);
  // Ordering by id fixes owner1 before owner2. AI has to be on for the second account as well,
  // since it was added after the fixture switched the first one on.
  exec("UPDATE account SET ai_enabled = 1, ord = id");
  // Stores n outgoing mails from one mailbox to one address, each in a thread of its own, so that
  // the counts compared below are plain numbers of messages.
  auto sent = [&](std::int64_t account, const std::string& to, int n) {
    for (int i = 0; i < n; ++i) {
      mail({.account = account,
            .thread = "s" + std::to_string(account) + to + std::to_string(i),
            .at = 10,
            .outgoing = true,
            .from = "owner" + std::to_string(account) + "@example.com",
            .to = {to}});
    }
  };
  // Makes a new draft for every question, written from account 1, so the current address is owner1
  // each time and no verdict of an earlier run is reused.
  const auto verdict = [&](const std::string& to) {
    const auto id = put_draft(paragraphs({"Invoice for the project"}), {to});
    auto out = call("proof.presend", {{"draftId", id.to_string()}, {"rev", 1}});
    EXPECT_TRUE(out.has_value()) << out.error().message;
    return out->at("warnings");
  };
  // Ann has 5 mails from owner2 against 2 from owner1, and that is enough for a suggestion. Bob
  // has 5 against 3, and that is not: a lead alone doesn't do it, it has to be clear.
  sent(2, "ann@client.example", 5);
  sent(1, "ann@client.example", 2);
  sent(2, "bob@client2.example", 5);
  sent(1, "bob@client2.example", 3);
  EXPECT_EQ(verdict("ann@client.example"), json::array({{{"type", "senderMailbox"},
                                                         {"current", "owner1@example.com"},
                                                         {"suggested", "owner2@example.com"},
                                                         {"suggestedAccountId", 2},
                                                         {"recipient", "ann@client.example"},
                                                         {"basis", "history"}}}));
  EXPECT_EQ(verdict("bob@client2.example"), json::array());
  // Carol has no mail of her own, so the verdict falls back to her domain, where the mails to Ann
  // count 5 against 2. The basis tells the reader that it is the weaker evidence.
  EXPECT_EQ(verdict("carol@client.example").at(0).at("basis"), "domain");
  // History settles the matter locally; the model is a last resort for recipients with no history
  // by address or domain.
  EXPECT_TRUE(model_.requests().empty());
  // No history at all: the model judges the content when another mailbox has a purpose and
  // proofreading is on.
  set("ai.proofread", true);
  set("account.purpose", "clients, projects and invoices", 2);
  model_.answer(tool("mailbox", {{"mailbox", "a2"}, {"confident", true}}));
  EXPECT_EQ(verdict("new@stranger.example").at(0).at("basis"), "content");
  ASSERT_EQ(model_.requests().size(), 1U);
  const auto request = model_.requests()[0].json();
  EXPECT_THAT(request.dump(), ::testing::HasSubstr("[current From]"));
  EXPECT_THAT(request.dump(), ::testing::HasSubstr("Invoice for the project"));
  // Proof asks the same question as one of its model passes.
  const auto id = put_draft(paragraphs({"Invoice for the project"}), {"other@stranger.example"});
  model_.answer(tool("mailbox", {{"mailbox", "a2"}, {"confident", true}}));
  const auto ran = run(run_input(id, json::array({"sender_mailbox"})));
  ASSERT_THAT(shape(ran.frames), ElementsAre("sender_mailbox:proof.senderMailbox.content",
                                             "done:sender_mailbox=1", "done"));
  EXPECT_EQ(ran.frames[0].at("text"), "owner2@example.com");
  EXPECT_EQ(ran.frames[0].at("actions").at(0).at("kind"), "change_from");
}

// What the judgement reads: only new mail (and replies outside any conversation), the
// recipients outside the owner's mailboxes, each sent message counted once (the local copy
// and an archived one with its Message-ID alike, Gmail drafts not at all), purposes cut to
// 300 characters and a label for the first recipient. An address that cannot be written as
// JSON finds no history instead of failing the load.
TEST_F(ProofRun, SenderMailboxLoadCountsEachSentMessageOnce) {
  add_account(2);
  exec("UPDATE account SET ai_enabled = 1, ord = id");
  std::string purpose;
  // 400 letters make 800 bytes. The purpose is cut at 300 characters, so 600 bytes are expected
  // further down; a cut at 300 bytes would leave only 150 letters. The white space put around it,
  // an ideographic space in front and a plain one behind, has to go before the cut.
  for (int i = 0; i < 400; ++i) purpose += "\xd0\xb6";  // U+0436, two bytes each
  set("account.purpose", "\xe3\x80\x80" + purpose + " ", 2);
  // The one live message that counts. Its recipient and sender rows are also the source of the
  // archived copies below, so those point to the same two people.
  const auto sent = mail({.account = 2,
                          .thread = "a",
                          .outgoing = true,
                          .labels = {"SENT"},
                          .from = "owner2@example.com",
                          .to = {"ann@client.example"}});
  mail({.account = 2,
        .thread = "d",
        .outgoing = true,
        .labels = {"DRAFT"},
        .from = "owner2@example.com",
        .to = {"ann@client.example"}});
  const std::string m = std::to_string(sent.message);
  exec("UPDATE message SET rfc_message_id = '<one@x>' WHERE id = " + m);
  // The first archived row carries the live message's Message-ID and adds nothing; the second has
  // one of its own and adds one. With the Gmail draft left out, owner2 has written to Ann 1 + 1 =
  // 2 times.
  for (const char* archived : {"'gone-1', '<one@x>'", "'gone-2', '<two@x>'"}) {
    exec(std::string("INSERT INTO sent_archive(account_id, remote_id, rfc_message_id, ") +
         "participant_id, role, from_participant, draft, sent_at, internal_at, archived_at) "
         "SELECT 2, " +
         archived +
         ", mr.participant_id, 'to', m.from_participant, 0, 1, 1, 1 FROM message_recipient mr "
         "JOIN message m ON m.id = mr.message_id WHERE m.id = " +
         m);
  }
  using contract::types::common::AddressRef;
  // Builds the draft row in memory, as the load reads the stored history but takes the draft from
  // its argument. That allows rows the composer would hardly write, such as addresses with invalid
  // UTF-8.
  const auto load = [&](std::string kind, std::optional<std::int64_t> conversation,
                        std::vector<AddressRef> to, std::vector<AddressRef> cc,
                        std::vector<AddressRef> bcc) {
    context::DraftRow draft;
    draft.account_id = 1;
    draft.kind = std::move(kind);
    draft.conversation_id = conversation;
    draft.to = std::move(to);
    draft.cc = std::move(cc);
    draft.bcc = std::move(bcc);
    return reading([&](const store::Connection& c) {
      // The result has two layers: an error when the read fails, and an empty optional when there
      // is nothing to judge, as for a forward, a reply in a conversation or a draft to the owner
      // alone.
      return sender_mailbox::load(c, kernel::Caller::ui("main"), draft);
    });
  };
  using History = std::vector<std::pair<std::string, std::uint32_t>>;
  const History by_owner2 = {{"owner2@example.com", 2}};
  struct Case {
    std::string name;
    std::string kind;
    std::optional<std::int64_t> conversation;
    std::vector<AddressRef> to;
    bool judged;
    History by_address;
    History by_domain;
    std::string recipient;
    std::vector<AddressRef> cc = {};
    std::vector<AddressRef> bcc = {};
  };
  // At most one of the two histories is filled: an address with mail of its own gives by_address,
  // and the domain is used only when that is empty. In the "\xff" address the domain is still
  // readable, so its history counts 2; with the bad byte in the domain both stay empty, yet the
  // draft is judged.
  const std::vector<Case> cases = {
      {"forward", "forward", std::nullopt, {{std::nullopt, "ann@client.example"}}, false},
      {"reply in a conversation", "reply", 5, {{std::nullopt, "ann@client.example"}}, false},
      {"own address only", "new", std::nullopt, {{std::nullopt, "OWNER2@example.com"}}, false},
      {"by address",
       "new",
       std::nullopt,
       {{" Ann Example\t", " ANN@client.example"}},
       true,
       by_owner2,
       {},
       "Ann Example"},
      {"reply outside a conversation",
       "reply",
       std::nullopt,
       {{"ann@client.example", "ann@client.example"}},
       true,
       by_owner2,
       {},
       "ann@client.example"},
      {"by domain",
       "new",
       std::nullopt,
       {{std::nullopt, "carol@client.example"}},
       true,
       {},
       by_owner2,
       "carol@client.example"},
      {"address not writable as JSON",
       "new",
       std::nullopt,
       {{std::nullopt, "ann\xff@client.example"}},
       true,
       {},
       by_owner2,
       "ann\xff@client.example"},
      // Cc counts after To; Bcc is not looked at.
      {"by a Cc recipient",
       "new",
       std::nullopt,
       {{std::nullopt, "owner2@example.com"}},
       true,
       by_owner2,
       {},
       "ann@client.example",
       {{std::nullopt, "ann@client.example"}}},
      {"a Bcc recipient only",
       "new",
       std::nullopt,
       {{std::nullopt, "owner2@example.com"}},
       false,
       {},
       {},
       "",
       {},
       {{std::nullopt, "ann@client.example"}}},
      {"a long name is cut in characters",
       "new",
       std::nullopt,
       {{"\u00c5" + std::string(100, 'n'), "ann@client.example"}},
       true,
       by_owner2,
       {},
       "\u00c5" + std::string(79, 'n')},
      {"domain not writable as JSON",
       "new",
       std::nullopt,
       {{std::nullopt, "ann@client\xff.example"}},
       true,
       {},
       {},
       "ann@client\xff.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = load(c.kind, c.conversation, c.to, c.cc, c.bcc);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    ASSERT_EQ(got->has_value(), c.judged);
    // An empty optional has no facts behind it, so the comparisons below must be skipped.
    if (!c.judged) continue;
    const auto& facts = **got;
    EXPECT_EQ(facts.from_address, "owner1@example.com");
    EXPECT_EQ(facts.by_address, c.by_address);
    EXPECT_EQ(facts.by_domain, c.by_domain);
    EXPECT_EQ(facts.recipient, c.recipient);
    ASSERT_EQ(facts.mailboxes.size(), 2U);
    EXPECT_EQ(facts.mailboxes[1].purpose, purpose.substr(0, 600));
  }
  // A draft sent from an identity goes out from its address, lower-cased; an identity that is
  // gone leaves the account's own address. The identity is one of the owner's addresses.
  exec(
      "INSERT INTO identity(id, account_id, address, is_default, verified) VALUES "
      "(50, 1, 'Sales@Example.COM', 0, 1)");
  // Identity 50 exists and 51 doesn't. The fallback to the account's address is this load's own
  // rule: load_inputs, tested next, reports no address at all for a missing identity.
  for (const auto& [identity, from] : std::vector<std::pair<std::int64_t, std::string>>{
           {50, "sales@example.com"}, {51, "owner1@example.com"}}) {
    context::DraftRow draft;
    draft.account_id = 1;
    draft.kind = "new";
    draft.identity_id = identity;
    draft.to = {{std::nullopt, "ann@client.example"}};
    auto got = reading([&](const store::Connection& c) {
      return sender_mailbox::load(c, kernel::Caller::ui("main"), draft);
    });
    ASSERT_TRUE(got.has_value()) << got.error().message;
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->from_address, from);
    // Written with other capitals than the stored identity, so the comparison has to ignore case.
    // The address is the owner's whichever identity the draft uses, so both rounds expect nothing
    // to judge.
    draft.to = {{std::nullopt, "SALES@example.com"}};
    auto own = reading([&](const store::Connection& c) {
      return sender_mailbox::load(c, kernel::Caller::ui("main"), draft);
    });
    ASSERT_TRUE(own.has_value()) << own.error().message;
    EXPECT_FALSE(own->has_value());
  }
}

// The address a draft goes out from: its identity's, lower-cased in full as participant
// addresses are (an Ö too), else the account's with only A to Z lowered; an identity that
// is gone gives none.
TEST_F(ProofRun, FromAddressOfTheIdentityOrTheAccount) {
  exec(
      "INSERT INTO identity(id, account_id, address, is_default, verified) VALUES "
      "(60, 1, 'Sales@Example.COM', 0, 1), (61, 1, 'J\u00d6RG@Example.DE', 0, 1)");
  struct Case {
    const char* name;
    std::optional<std::int64_t> identity;
    std::string account_address;
    std::optional<std::string> from;
  };
  const std::vector<Case> cases = {
      {"ASCII identity", 60, "owner1@example.com", "sales@example.com"},
      {"identity with a capital \u00d6", 61, "owner1@example.com", "j\u00f6rg@example.de"},
      {"identity that is gone", 62, "owner1@example.com", std::nullopt},
      {"account address, ASCII letters only", std::nullopt, "\u00d6.Owner@Example.COM",
       "\u00d6.owner@example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("UPDATE account SET address = '" + c.account_address + "' WHERE id = 1");
    context::DraftRow draft;
    draft.account_id = 1;
    draft.kind = "new";
    draft.identity_id = c.identity;
    auto got =
        reading([&](const store::Connection& conn) { return load_inputs(conn, draft, 0, 0); });
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->from_address, c.from);
  }
}

// The mailboxes the judgement weighs: writable accounts in the store's order that the caller
// may see, AI on only where both the column and the account's setting allow it, and a purpose
// that is not a JSON text read as none.
TEST_F(ProofRun, SenderMailboxesFollowOrderRestrictionAndSettings) {
  for (std::int64_t id : {2, 3, 4, 5}) add_account(id);
  // Reverses the order: account 5 gets 5 and account 1 gets 9, so the list runs 5, 4, 3, 2, 1. An
  // implementation that sorts by id would fail here.
  exec("UPDATE account SET ai_enabled = 1, ord = 10 - id");
  // Account 4 is off in the column and also in its setting, account 3 only in its setting. Both
  // must read as off, so neither source may override the other.
  exec("UPDATE account SET ai_enabled = 0 WHERE id = 4");
  exec("UPDATE account SET can_write = 0 WHERE id = 5");
  set("ai.enabled", false, 3);
  set("ai.enabled", false, 4);
  set("account.purpose", 7, 2);
  set("account.purpose", "\u2028 work \u00a0", 1);
  const auto read = [&](const kernel::Caller& caller) {
    auto got =
        reading([&](const store::Connection& c) { return sender_mailbox::mailboxes(c, caller); });
    EXPECT_TRUE(got.has_value());
    std::vector<std::tuple<std::int64_t, bool, std::string>> rows;
    if (got) {
      for (const auto& m : *got) rows.emplace_back(m.id, m.ai_enabled, m.purpose);
    }
    return rows;
  };
  using T = std::tuple<std::int64_t, bool, std::string>;
  // Account 5 is missing because it can't write. Account 2's purpose was stored as the number 7
  // and reads as empty, and account 1's loses the line separator and the no-break space around
  // "work".
  EXPECT_THAT(read(kernel::Caller::ui("main")),
              ElementsAre(T{4, false, ""}, T{3, false, ""}, T{2, true, ""}, T{1, true, "work"}));
  // The restricted caller gets the same rows in the same order, 3 before 1, with the others left
  // out.
  EXPECT_THAT(read(kernel::Caller::workflow(1, {kernel::AccountId(1), kernel::AccountId(3)})),
              ElementsAre(T{3, false, ""}, T{1, true, "work"}));
}

TEST_F(ProofRun, GrammarRetriesACutOffAnswerAtDoubleSize) {
  set("ai.proofread", true);
  const auto id = put_draft(paragraphs({"Hi Ann,", "", "Their going home."}));
  // The stop reason "length" marks the answer as cut off by the output limit; the half-written
  // JSON could not be read anyway. It triggers the second call, which takes the next queued
  // answer.
  model_.answer({.tool = "corrections", .tool_input = {"{\"blocks\":["}, .stop = "length"});
  model_.answer(
      tool("corrections",
           {{"blocks", json::array({{{"index", 2},
                                     {"corrected", "They're going home."},
                                     {"lang", "en"},
                                     {"fixes", json::array({{{"from", "Their"},
                                                             {"to", "They're"},
                                                             {"category", "grammar"},
                                                             {"why", "contraction"}}})}}})}}));
  const auto ran = run(run_input(id, json::array({"grammar"})));
  ASSERT_TRUE(ran.out.has_value()) << ran.out.error().message;
  ASSERT_EQ(model_.requests().size(), 2U);
  const auto first = model_.requests()[0].json();
  EXPECT_EQ(first.at("max_tokens"), 4096);
  EXPECT_EQ(model_.requests()[1].json().at("max_tokens"), 8192);
  // The lines are numbered by paragraph, blank ones included, so the third paragraph is [2]. The
  // model answers with that number, and it has to lead back to block path [2].
  EXPECT_THAT(first.dump(), ::testing::HasSubstr("[2] Their going home."));
  ASSERT_THAT(shape(ran.frames),
              ElementsAre("grammar:proof.grammar.fix", "done:grammar=1", "done"));
  const auto& fix = ran.frames[0];
  // The finding covers only the changed word, not the whole line: the corrected line is compared
  // with the original and the difference becomes the replacement.
  EXPECT_EQ(fix.at("expectedText"), "Their");
  EXPECT_EQ(fix.at("replacement"), "They're");
  EXPECT_EQ(fix.at("blockPath"), json::array({2}));
  // The fix shown is kept for language advice.
  EXPECT_EQ(count("SELECT COUNT(*) FROM language_feedback WHERE verdict = 'shown' AND original = "
                  "'Their' AND corrected = 'They''re' AND category = 'grammar' AND finding_id = '" +
                  fix.at("id").get<std::string>() + "'"),
            1);
  // The owner accepts it; an unknown id changes nothing.
  const json verdict = {
      {"draftId", id.to_string()},
      {"findingIds", json::array({fix.at("id"), contract::ids::DraftId::generate().to_string()})},
      {"verdict", "accepted"}};
  // The verdict succeeds with an empty object although one of its two ids matches no row; the
  // count below shows that the known one was still recorded.
  EXPECT_EQ(*call("proof.feedback", verdict), json::object());
  EXPECT_EQ(count("SELECT COUNT(*) FROM language_feedback WHERE verdict = 'accepted'"), 1);
  // "ignored" is not for the owner to give. It is set when a draft is sent with fixes still
  // unanswered, so the operation's schema refuses it before anything is written.
  const auto ignored =
      call("proof.feedback",
           {{"draftId", id.to_string()}, {"findingIds", json::array()}, {"verdict", "ignored"}});
  ASSERT_FALSE(ignored.has_value());
  EXPECT_THAT(ignored.error(), ApiErrorIs(ErrorCode::kValidationFailed,
                                          "input does not match the operation schema"));
}

// The output limit counts the numbered draft's characters, not its bytes; the draft part is
// its first 24,000 characters; a cut-off answer is asked once more at double size, up to the
// cap, and a call already at the cap is not repeated.
TEST_F(ProofRun, GrammarSizesItsCallsInCharactersUpToTheCap) {
  set("ai.proofread", true);
  std::string cyrillic;
  for (int i = 0; i < 3000; ++i) cyrillic += "\u0436";
  // The draft part starts with "[0] ", four characters, and 4 + 23,996 = 24,000. The last "a" is
  // therefore the last character that fits, and not one "b" may be sent.
  const std::string long_text = std::string(23'996, 'a') + std::string(6004, 'b');
  struct Case {
    const char* name;
    std::string text;
    std::vector<int> max_tokens;  // of each call
  };
  // 3000 letters take 6000 bytes, so a limit counted in bytes would come out above 5052. Its
  // double, 10,104, is still below the cap of 16,000 and is asked for; the long text starts at the
  // cap and gets a single call.
  const std::vector<Case> cases = {
      {"3000 two-byte characters", cyrillic, {5052, 10'104}},
      {"30,000 characters", long_text, {16'000}},
  };
  const Answer cut = {.tool = "corrections", .tool_input = {"{"}, .stop = "length"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = put_draft(paragraphs({c.text}));
    // Queues exactly as many cut-off answers as calls are expected, so none is left over to be
    // served to the next case.
    for (std::size_t i = 0; i < c.max_tokens.size(); ++i) model_.answer(cut);
    // The server keeps the requests of the earlier cases, so this case's own begin at this index.
    const auto asked = model_.requests().size();
    const auto ran = run(run_input(id, json::array({"grammar"})));
    ASSERT_TRUE(ran.out.has_value()) << ran.out.error().message;
    ASSERT_EQ(model_.requests().size() - asked, c.max_tokens.size());
    for (std::size_t i = 0; i < c.max_tokens.size(); ++i) {
      EXPECT_EQ(model_.requests()[asked + i].json().at("max_tokens"), c.max_tokens[i]);
    }
    const std::string body = model_.requests()[asked].body;  // a copy: requests() answers by value
    EXPECT_THAT(body, ::testing::HasSubstr("[0] " + c.text.substr(0, 1000)));
    if (c.text == long_text) {
      const auto at = body.find("[0] a");
      ASSERT_NE(at, std::string::npos);
      // Starts at the first "a" after the four characters of "[0] " and finds the first character
      // that isn't one. The distance from there is the number of letters sent.
      const auto run_end = body.find_first_not_of('a', at + 4);
      EXPECT_EQ(run_end - at - 4, 23'996U) << body.substr(run_end, 200);
    }
    ASSERT_FALSE(ran.frames.empty());
    // Both cases end with the same finding, whether the second try was cut off as well or no
    // second try was allowed.
    EXPECT_EQ(shape(ran.frames)[0], "grammar:proof.llm.tooLong");
  }
}

// An answer with a blank line is asked again once; the second answer adds only the lines of
// indexes the first did not keep, and the findings come in line order.
TEST_F(ProofRun, GrammarAsksAgainForBlankLines) {
  set("ai.proofread", true);
  const auto id = put_draft(paragraphs({"Their going home.", "", "I saw teh cat."}));
  auto line = [](int index, std::string corrected) {
    return json{{"index", index}, {"corrected", std::move(corrected)}};
  };
  model_.answer(
      tool("corrections",
           {{"blocks", json::array({line(2, "\u00a0"), line(0, "They're going home.")})}}));
  model_.answer(tool("corrections", {{"blocks", json::array({line(0, "There going home."),
                                                             line(2, "I saw the cat."),
                                                             line(2, "I saw a cat.")})}}));
  const auto ran = run(run_input(id, json::array({"grammar"})));
  ASSERT_TRUE(ran.out.has_value()) << ran.out.error().message;
  ASSERT_EQ(model_.requests().size(), 2U);
  EXPECT_THAT(model_.requests()[0].body, ::testing::HasSubstr("Return the corrected lines."));
  EXPECT_THAT(model_.requests()[1].body,
              ::testing::HasSubstr("Each corrected line is the line's FULL text with the fixes, "
                                   "never empty; leave out the lines that need no fix."));
  ASSERT_THAT(shape(ran.frames),
              ElementsAre("grammar:proof.grammar.fix", "grammar:proof.grammar.fix",
                          "done:grammar=2", "done"));
  EXPECT_EQ(ran.frames[0].at("replacement"), "They're");
  EXPECT_EQ(ran.frames[0].at("blockPath"), json::array({0}));
  EXPECT_EQ(ran.frames[1].at("replacement"), "the");
  EXPECT_EQ(ran.frames[1].at("blockPath"), json::array({2}));
}

// A second answer that fails or does not read leaves the first answer's usable lines; an
// index outside the draft counts as blank and asks again.
TEST_F(ProofRun, AFailedReaskKeepsTheFirstAnswersLines) {
  set("ai.proofread", true);
  const auto id = put_draft(paragraphs({"Their going home.", "", "I saw teh cat."}));
  const json first = {{"blocks", json::array({{{"index", 99}, {"corrected", "x"}},
                                              {{"index", 2}, {"corrected", "I saw the cat."}}})}};
  const std::vector<Answer> seconds = {
      {.status = 400,
       .error_body =
           R"({"type":"error","error":{"type":"invalid_request_error","message":"bad"}})"},
      {.tool = "corrections",
       .tool_input = {R"({"blocks":[{"index":0,"index":0,"corrected":"They're going home."}]})"}},
  };
  // The first follow-up is refused by the server, the second repeats the key "index" and doesn't
  // read. In both cases "Their" stays uncorrected, even though the second answer holds a fitting
  // text for it.
  for (const auto& second : seconds) {
    model_.answer(tool("corrections", first));
    model_.answer(second);
    const auto asked = model_.requests().size();
    const auto ran = run(run_input(id, json::array({"grammar"})));
    ASSERT_TRUE(ran.out.has_value()) << ran.out.error().message;
    EXPECT_EQ(model_.requests().size(), asked + 2);
    ASSERT_THAT(shape(ran.frames),
                ElementsAre("grammar:proof.grammar.fix", "done:grammar=1", "done"));
    EXPECT_EQ(ran.frames[0].at("replacement"), "the");
  }
}

TEST_F(ProofRun, ModelFailuresBecomeFindingsOfTheirPass) {
  set("ai.proofread", true);
  struct Case {
    std::string check;
    std::vector<Answer> answers;
    std::string key;
  };
  const Answer cut = {.tool = "corrections", .tool_input = {"{"}, .stop = "length"};
  const std::vector<Case> cases = {
      {"grammar", {{.status = 500, .error_body = R"({"type":"error"})"}}, "proof.llm.failed"},
      {"grammar", {tool("corrections", {{"blocks", "no"}})}, "proof.llm.failed"},
      {"reasonableness",
       {tool("review", {{"comments", json::array({{{"note", "x"}}})}})},
       "proof.llm.failed"},
      {"grammar", {cut, cut}, "proof.llm.tooLong"},
      // A key the model gives twice, at any depth, makes the answer unreadable.
      {"grammar",
       {{.tool = "corrections",
         .tool_input = {R"({"blocks":[],"blocks":[{"index":0,"corrected":"the"}]})"}}},
       "proof.llm.failed"},
      {"reasonableness",
       {{.tool = "review", .tool_input = {R"({"comments":[{"index":0,"note":"x","note":"y"}]})"}}},
       "proof.llm.failed"},
  };
  // A cut-off answer is asked once more at double size; a second cut-off is final.
  const auto id = put_draft(paragraphs({std::string(5000, 'a') + " teh"}));
  // One answer is queued for each call the case should cause, two for the cut-off one. The run
  // itself succeeds every time: a failed pass becomes a finding with a "retry" action and doesn't
  // take the rest of the run down.
  for (const auto& c : cases) {
    for (const auto& a : c.answers) model_.answer(a);
    const auto ran = run(run_input(id, json::array({c.check})));
    ASSERT_TRUE(ran.out.has_value()) << c.check;
    ASSERT_FALSE(ran.frames.empty());
    EXPECT_EQ(shape(ran.frames)[0], c.check + ":" + c.key);
    EXPECT_EQ(ran.frames[0].at("actions").at(0).at("kind"), "retry");
  }
  // Rows for language advice come from fixes that were shown. None of the failed answers led to
  // one, so the table is still empty after all the cases.
  EXPECT_EQ(count("SELECT COUNT(*) FROM language_feedback"), 0);
}

TEST_F(ProofRun, DoubtfulWarningsWaitForConfirmation) {
  set("ai.proofread", true);
  // The draft raises one doubt of each kind: it greets Mary but goes to John, it speaks of
  // something enclosed without an attachment, and it names an address at another domain.
  const auto id =
      put_draft(paragraphs({"Hi Mary,", "see enclosed file", "Ask sales@rival.example"}),
                {"john@client.example"});
  // Confirmation answers come in the order the passes ask; both passes get the same script
  // so that the order does not matter: the greeting and the attachment are real, the
  // mention is not.
  const auto confirm = tool("confirm", {{"confirm", json::array({{{"id", 0}, {"issue", true}}})}});
  // Warnings are numbered from 0 within each pass, so the same script serves both. For the mailbox
  // pass 0 is the greeting, which stays, and 1 the foreign address, which is not named and goes;
  // for the attachment pass 0 is its only warning.
  model_.answer(confirm);
  model_.answer(confirm);
  const auto ran = run(run_input(id, json::array({"right_mailbox", "missing_attachment"})));
  ASSERT_TRUE(ran.out.has_value());
  EXPECT_THAT(shape(ran.frames),
              ElementsAre("right_mailbox:proof.mailbox.greeting", "done:right_mailbox=1",
                          "missing_attachment:proof.attachment.missing",
                          "done:missing_attachment=1", "done"));
  // Each warning is shown by its number, its message key and the text it is anchored at,
  // under the recipients by name or by the part of the address before the at sign.
  EXPECT_THAT(warnings_parts(0),
              ElementsAre(StartsWith("Recipients: john\nWarnings:\n0: proof.attachment.missing "
                                     "\"enclosed\"\n</email"),
                          StartsWith("Recipients: john\nWarnings:\n0: proof.mailbox.greeting "
                                     "\"Mary\"\n1: proof.mailbox.otherDomain "
                                     "\"sales@rival.example\"\n</email")));
  // A failed confirmation keeps the mailbox warnings and drops the attachment ones.
  model_.answer({.status = 500, .error_body = R"({"type":"error"})"});
  model_.answer({.status = 500, .error_body = R"({"type":"error"})"});
  // The two passes fail in opposite directions: right_mailbox ends with 2 findings although
  // neither was confirmed, missing_attachment with 0 although its suspicion stands.
  const auto failed = run(run_input(id, json::array({"right_mailbox", "missing_attachment"})));
  EXPECT_THAT(
      shape(failed.frames),
      ElementsAre("right_mailbox:proof.mailbox.greeting", "right_mailbox:proof.mailbox.otherDomain",
                  "done:right_mailbox=2", "done:missing_attachment=0", "done"));
  // So does an answer that repeats a key: it does not read, whatever its last value says.
  const Answer repeated = {.tool = "confirm",
                           .tool_input = {R"({"confirm":[{"id":0,"issue":true,"issue":false}]})"}};
  model_.answer(repeated);
  model_.answer(repeated);
  const auto unread = run(run_input(id, json::array({"right_mailbox", "missing_attachment"})));
  EXPECT_THAT(
      shape(unread.frames),
      ElementsAre("right_mailbox:proof.mailbox.greeting", "right_mailbox:proof.mailbox.otherDomain",
                  "done:right_mailbox=2", "done:missing_attachment=0", "done"));
}

// Only the warnings that an item numbers with issue true stay; an answer that does not read
// (a negative or overlarge number, an item without "issue") leaves the mailbox warnings
// standing. The draft part keeps blank lines.
TEST_F(ProofRun, ConfirmationAnswersKeepTheWarningsNamedAsIssues) {
  set("ai.proofread", true);
  const auto id =
      put_draft(paragraphs({"Hi Mary,", "", "Ask sales@rival.example"}), {"john@client.example"});
  const std::vector<std::string> both = {"right_mailbox:proof.mailbox.greeting",
                                         "right_mailbox:proof.mailbox.otherDomain",
                                         "done:right_mailbox=2", "done"};
  struct Case {
    std::string answer;
    std::vector<std::string> frames;
  };
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit number holds. In the readable
  // answers one item with "issue" true is enough, even after a false one for the same number, and
  // number 7 matches no warning. An empty list, or no "confirm" at all, reads as nothing being
  // wrong and clears both warnings.
  const std::vector<Case> cases = {
      {R"({"confirm":[{"id":-1,"issue":true}]})", both},
      {R"({"confirm":[{"id":18446744073709551616,"issue":true}]})", both},
      {R"({"confirm":[{"id":0}]})", both},
      {R"({"confirm":"0"})", both},
      {R"({"confirm":[0]})", both},
      {R"({"confirm":[{"id":1,"issue":false},{"id":1,"issue":true},{"id":7,"issue":true}]})",
       {"right_mailbox:proof.mailbox.otherDomain", "done:right_mailbox=1", "done"}},
      {R"({"confirm":[]})", {"done:right_mailbox=0", "done"}},
      {R"({})", {"done:right_mailbox=0", "done"}},
  };
  for (const auto& c : cases) {
    const auto before = model_.requests().size();
    model_.answer({.tool = "confirm", .tool_input = {c.answer}});
    const auto ran = run(run_input(id, json::array({"right_mailbox"})));
    ASSERT_TRUE(ran.out.has_value()) << c.answer;
    EXPECT_EQ(shape(ran.frames), c.frames) << c.answer;
    // One request for each case: an answer that doesn't read is not asked for again, unlike in the
    // grammar pass.
    ASSERT_EQ(model_.requests().size(), before + 1) << c.answer;
    const auto body = json::parse(model_.requests().back().body);
    EXPECT_THAT(body.at("messages").at(0).at("content").at(0).at("text").get<std::string>(),
                ::testing::HasSubstr("\nHi Mary,\n\nAsk sales@rival.example\n</email"));
  }
}

TEST_F(ProofRun, ConfirmationListsRecipientsByNameOrByLocalPart) {
  set("ai.proofread", true);
  const auto id =
      put_draft(paragraphs({"Hi Mary,", "see enclosed file", "Ask sales@rival.example"}),
                {"john@client.example"});
  const auto confirm = tool("confirm", {{"confirm", json::array({{{"id", 0}, {"issue", true}}})}});
  // Adds a named Cc and a nameless Bcc and returns the new revision, which the run has to name.
  // ORVEL_TRY passes an error out of the lambda, hence the explicit return type.
  auto named = writing([&](store::WriteTx& tx) -> kernel::ApiResult<std::uint32_t> {
    ORVEL_TRY(auto row, compose::drafts::load(tx.conn(), id));
    row->cc.push_back({std::string("Ann Roe"), "ann@client.example"});
    row->bcc.push_back({std::nullopt, "local"});
    ++row->local_rev;
    ORVEL_TRY_VOID(compose::drafts::save(tx, *row));
    return row->local_rev;
  });
  ASSERT_TRUE(named.has_value()) << named.error().message;
  const auto asked = model_.requests().size();
  model_.answer(confirm);
  model_.answer(confirm);
  const auto again =
      run(run_input(id, json::array({"right_mailbox", "missing_attachment"}), *named));
  ASSERT_TRUE(again.out.has_value()) << again.out.error().message;
  EXPECT_EQ(model_.requests().size(), asked + 2);
  for (const auto& part : warnings_parts(asked)) {
    EXPECT_THAT(part, StartsWith("Recipients: john, Ann Roe, local\nWarnings:\n0: "));
  }
}

// The confirmation pass on its own: a draft that is all signature still asks, with an empty
// draft part; a warning without a message key shows its number and anchored text only; the
// warnings part is cut in characters; no warnings, no call.
TEST_F(ProofRun, ConfirmationPartsFromTheBlocksAndWarningsItIsGiven) {
  // Calls llm_confirm directly with made-up inputs, because a warning without a message key or
  // with a text of 24,001 characters isn't something the checks would be expected to produce from
  // a simple draft.
  auto inputs = std::make_shared<ProofInputs>();
  inputs->account = {.address = "me@example.com", .id = 1, .context_group_id = 1};
  inputs->draft.to.push_back({std::nullopt, "john@client.example"});
  auto signed_off = std::make_shared<std::vector<TextBlock>>();
  for (const char* line : {"--", "", "Anna"}) {
    // All three lines are marked as signature, the blank one too, so no text is left for the draft
    // part. The request must go out all the same, as the warnings still need their answer.
    signed_off->push_back({.path = {0}, .text = line, .in_signature = true});
  }
  auto warning = [](ProofCheck check, std::optional<std::string_view> key, std::string text) {
    F f = F::make(check, "", FindingSeverity::kWarning);
    f.message_key = key;
    f.expected_text = std::move(text);
    return f;
  };
  // 24,001 two-byte characters: the part keeps the first 24,000 characters of its text.
  std::string wide;
  for (int i = 0; i < 24'001; ++i) wide += "\u00e9";
  const std::string head = "Recipients: john\nWarnings:\n0: proof.mailbox.greeting \"";
  std::string cut = head;
  // The head is plain ASCII, so its size in bytes is also its number of characters, and each round
  // adds one character of two bytes. The result is exactly 24,000 characters long; the closing
  // quote after the text falls behind the cut.
  for (std::size_t i = head.size(); i < 24'000; ++i) cut += "\u00e9";
  struct Case {
    const char* label;
    std::vector<F> warnings;
    std::size_t calls;
    std::size_t kept;
    std::string warnings_part;
  };
  const Case cases[] = {
      {"all signature",
       {warning(ProofCheck::kRightMailbox, std::nullopt, "Mary")},
       1,
       1,
       "Recipients: john\nWarnings:\n0:  \"Mary\""},
      {"cut in characters",
       {warning(ProofCheck::kRightMailbox, "proof.mailbox.greeting", wide)},
       1,
       1,
       cut},
      {"no warnings", {}, 0, 0, ""},
  };
  for (const auto& c : cases) {
    const auto before = model_.requests().size();
    if (c.calls > 0) {
      model_.answer(tool("confirm", {{"confirm", json::array({{{"id", 0}, {"issue", true}}})}}));
    }
    const auto kept = drive(llm_confirm(c.warnings, llm_, inputs, signed_off, {}));
    EXPECT_EQ(kept.size(), c.kept) << c.label;
    ASSERT_EQ(model_.requests().size(), before + c.calls) << c.label;
    // With no warnings no request was made, so there is no body to read; back() would give the one
    // of the case before.
    if (c.calls == 0) continue;
    const auto body = json::parse(model_.requests().back().body);
    const auto& content = body.at("messages").at(0).at("content");
    const auto draft = content.at(0).at("text").get<std::string>();
    const auto warnings = content.at(1).at("text").get<std::string>();
    // Each part stands between its opening line and its closing tag.
    auto inside = [](const std::string& text) {
      // The opening line ends with ">" and a line break, and another line break stands before the
      // closing tag. For an empty part the two positions meet and the length is 0. The closing tag
      // is looked for from the end, so a similar text inside the part would not cut it short.
      const auto start = text.find(">\n") + 2;
      return text.substr(start, text.rfind("\n</email") - start);
    };
    EXPECT_EQ(inside(draft), "") << c.label;
    EXPECT_EQ(inside(warnings), c.warnings_part) << c.label;
  }
}

// A number the model writes as text ("0") or with a fraction (0.0) is repaired into a plain
// integer on the way in; a block index or warning number of that kind still reads.
TEST_F(ProofRun, RepairedNumbersInReviewAndConfirmationAnswersRead) {
  set("ai.proofread", true);
  const auto id = put_draft(paragraphs({"Hi Mary,", "see enclosed file"}), {"john@client.example"});
  // Covers both forms with the same value, 0, which must lead to the first block in the review and
  // to the first warning in the confirmation.
  for (const json& number : {json("0"), json(0.0)}) {
    model_.answer(
        tool("review", {{"comments", json::array({{{"index", number}, {"note", "n"}}})}}));
    const auto reviewed = run(run_input(id, json::array({"reasonableness"})));
    ASSERT_TRUE(reviewed.out.has_value()) << number;
    EXPECT_THAT(shape(reviewed.frames),
                ElementsAre("reasonableness:-", "done:reasonableness=1", "done"))
        << number;
    model_.answer(tool("confirm", {{"confirm", json::array({{{"id", number}, {"issue", true}}})}}));
    // The greeting to Mary would be doubtful too, but only the attachment check is requested, so a
    // single confirmation is asked and one queued answer is enough.
    const auto confirmed = run(run_input(id, json::array({"missing_attachment"})));
    ASSERT_TRUE(confirmed.out.has_value()) << number;
    EXPECT_THAT(shape(confirmed.frames), ElementsAre("missing_attachment:proof.attachment.missing",
                                                     "done:missing_attachment=1", "done"))
        << number;
  }
}

TEST_F(ProofRun, LanguageFeedbackRowsAcrossRunsAndSending) {
  const auto draft = put_draft(paragraphs({"x"}));
  const auto d = draft.to_string();
  auto note = [](std::string id, std::string from, std::string to) {
    return language::GrammarNote{std::move(id), std::move(from),       std::move(to),
                                 "ctx",         std::string(100, 'm'), "en",
                                 std::nullopt,  std::nullopt};
  };
  // "replace" tells whether the notes take the place of the draft's unanswered ones or are added
  // to them. An empty id stands for the test's own draft; the one call that passes an id uses a
  // draft that was never stored.
  auto record = [&](std::vector<language::GrammarNote> notes, bool replace, std::string id = "") {
    auto r = writing([&](store::WriteTx& tx) {
      return language::record(tx, id.empty() ? d : id, 1, notes, replace, kNow);
    });
    ASSERT_TRUE(r.has_value());
  };
  record({note("f1", "teh", "the"), note("f2", "recieve", "receive")}, true);
  // f3 has the same wrong and corrected text as f1 and takes its place, though "replace" is false:
  // a fix is kept once for a draft, under its newest id.
  record({note("f3", "teh", "the")}, false);  // the same fix under another id
  EXPECT_EQ(reading([&](const store::Connection& c) {
              return c.query_text("SELECT group_concat(finding_id, ',') FROM language_feedback");
            }).value(),
            "f2,f3");
  // The note's model name has 100 characters, and the row keeps the first 80.
  EXPECT_EQ(count("SELECT length(model) FROM language_feedback WHERE finding_id = 'f3'"), 80);
  auto verdict = writing(
      [&](store::WriteTx& tx) { return language::set_verdict(tx, d, {"f2"}, false, kNow + 1); });
  // The result is the number of rows changed. The flag false stands for acceptance, as the stored
  // verdict below shows.
  EXPECT_EQ(verdict.value_or(-1), 1);
  record({note("f4", "a", "b")}, true);  // replaces the unanswered f3, keeps accepted f2
  EXPECT_EQ(reading([&](const store::Connection& c) {
              return c.query_text(
                  "SELECT group_concat(finding_id || '=' || verdict, ',') FROM language_feedback");
            }).value(),
            "f2=accepted,f4=shown");
  // A finding recorded again keeps its row, with its spans and its verdict.
  record({note("f2", "x", "y")}, false);
  EXPECT_EQ(count("SELECT COUNT(*) FROM language_feedback WHERE finding_id = 'f2' AND original = "
                  "'recieve' AND verdict = 'accepted'"),
            1);
  // A draft gone before the write leaves no row.
  record({note("g1", "a", "b")}, true, contract::ids::DraftId::generate().to_string());
  EXPECT_EQ(count("SELECT COUNT(*) FROM language_feedback WHERE finding_id = 'g1'"), 0);
  // Sending links the rows and turns the unanswered one into 'ignored'; later verdicts and
  // sends change nothing.
  const auto outbox_id = kernel::OutboxId::generate();
  const auto outbox = outbox_id.to_string();
  // The sending hook gets only the outbox id and has to find the draft and the Message-ID through
  // this row, so it must exist before on_sent is called.
  exec(
      "INSERT INTO outbox(id, draft_id, draft_rev, account_id, identity_id, rfc_message_id, "
      "send_id, payload_hash, send_at, state, action_id, created_at) VALUES ('" +
      outbox + "', '" + d + "', 1, 1, 1, '<m1@x>', 's1', x'00', 0, 'sent', 'a1', 0)");
  language::LanguageHooks hooks(clock_);
  auto sent = writing(
      [&](store::WriteTx& tx) { return hooks.on_sent(tx, outbox_id, kernel::MessageId(77)); });
  ASSERT_TRUE(sent.has_value());
  // In SQL, joining text with NULL gives NULL, and group_concat leaves NULLs out. A row that had
  // not received both message ids would therefore be missing from the string, not just incomplete.
  EXPECT_EQ(reading([&](const store::Connection& c) {
              return c.query_text(
                  "SELECT group_concat(finding_id || '=' || verdict || '@' || "
                  "message_id || rfc_message_id, ',') FROM language_feedback");
            }).value(),
            "f2=accepted@77<m1@x>,f4=ignored@77<m1@x>");
  verdict = writing([&](store::WriteTx& tx) {
    return language::set_verdict(tx, d, {"f2", "f4"}, true, kNow + 2);
  });
  // Zero rows: once the draft is sent, neither the accepted nor the ignored fix can be judged any
  // more.
  EXPECT_EQ(verdict.value_or(-1), 0);
  auto unknown = writing([&](store::WriteTx& tx) {
    return hooks.on_sent(tx, kernel::OutboxId::generate(), std::nullopt);
  });
  // An outbox id without a row is no error, so a message sent without any draft known here can't
  // make the sending transaction fail.
  EXPECT_TRUE(unknown.has_value());
}

// The owner's verdict reaches only a draft the caller may see; finding ids are matched in
// their lower-case form, and an empty list changes nothing.
TEST_F(ProofRun, LanguageFeedbackVerdictsByCallerAndIdForm) {
  const auto draft = put_draft(paragraphs({"x"}));
  const auto finding = contract::ids::DraftId::generate().to_string();
  auto kept = writing([&](store::WriteTx& tx) {
    return language::record(
        tx, draft.to_string(), 1,
        {{finding, "teh", "the", "", "m", std::nullopt, std::nullopt, std::nullopt}}, true, kNow);
  });
  ASSERT_TRUE(kept.has_value());
  std::string upper = finding;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string draft;
    json ids;
    std::string verdict;
    kernel::Caller caller;
    bool found;
    std::string stored;
  };
  // The cases share one row and run in order. The first three must leave it at "shown"; then the
  // upper-case id dismisses it, and the last case shows that a verdict can still be changed before
  // sending. The workflow limited to account 3 gets the same "draft not found" as an unknown draft
  // and so learns nothing of its existence.
  const Case cases[] = {
      {contract::ids::DraftId::generate().to_string(), json::array({finding}), "accepted",
       kernel::Caller::ui("main"), false, "shown"},
      {draft.to_string(), json::array({finding}), "accepted",
       kernel::Caller::workflow(1, {kernel::AccountId(3)}), false, "shown"},
      {draft.to_string(), json::array(), "accepted", kernel::Caller::ui("main"), true, "shown"},
      {draft.to_string(), json::array({upper}), "dismissed",
       kernel::Caller::workflow(1, {kernel::AccountId(1)}), true, "dismissed"},
      {draft.to_string(), json::array({finding}), "accepted", kernel::Caller::ui("main"), true,
       "accepted"},
  };
  for (const auto& c : cases) {
    const auto out =
        call("proof.feedback",
             {{"draftId", c.draft}, {"findingIds", c.ids}, {"verdict", c.verdict}}, c.caller);
    if (c.found) {
      // A failed call turns into a null value, which differs from {}, so the check fails with a
      // readable message instead of an exception from reading a missing result.
      EXPECT_EQ(out.value_or(json()), json::object()) << c.ids;
    } else {
      EXPECT_THAT(out.error(), ApiErrorIs(ErrorCode::kNotFound, "draft not found")) << c.draft;
    }
    EXPECT_EQ(reading([&](const store::Connection& conn) {
                return conn.query_text("SELECT verdict FROM language_feedback");
              }).value(),
              c.stored)
        << c.ids;
  }
}

// Spans are cut by characters, not bytes, and the same fix is recognised by its cut text; an
// empty model name is kept as none.
TEST_F(ProofRun, LanguageFeedbackCutsSpansByCharacters) {
  const auto d = put_draft(paragraphs({"x"})).to_string();
  auto repeat = [](std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  const auto record = [&](std::string id, std::string original) {
    // Every text is longer than its limit and made of two-byte letters: 201 for the correction,
    // 450 for the context, 161 for the explanation. A cut by bytes would leave about half the
    // characters or split a letter.
    const language::GrammarNote fix{
        std::move(id), std::move(original), repeat("\u00fc", 201), repeat("\u00df", 450), "",
        std::nullopt,  std::nullopt,        repeat("\u00f6", 161)};
    auto r =
        writing([&](store::WriteTx& tx) { return language::record(tx, d, 1, {fix}, false, kNow); });
    ASSERT_TRUE(r.has_value());
  };
  record("f8", repeat("\u00e9", 250));
  // SQLite's length() counts the characters of a text, not its bytes, so the figures are the
  // limits themselves. The model name was given as an empty string and stored as NULL, which
  // COALESCE shows as "none".
  EXPECT_EQ(reading([&](const store::Connection& c) {
              return c.query_text(
                  "SELECT length(original) || '/' || length(corrected) || '/' || length(context) "
                  "|| '/' || length(explanation) || '/' || COALESCE(model, 'none') FROM "
                  "language_feedback");
            }).value(),
            "200/200/400/160/none");
  // This original differs from that of f8 only after its 200th character. Cut to the same 200
  // letters it is the same fix, so f9 replaces f8; comparing the texts before the cut would keep
  // both rows.
  record("f9", repeat("\u00e9", 200) + "tail");
  EXPECT_EQ(reading([&](const store::Connection& c) {
              return c.query_text("SELECT group_concat(finding_id, ',') FROM language_feedback");
            }).value(),
            "f9");
}

}  // namespace
}  // namespace orvel::assist::proof
