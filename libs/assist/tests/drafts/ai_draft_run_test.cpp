// Interactive AI reply drafts end to end: "ai.draft.start" through the real compose service
// and the LLM service against the fake model server on loopback, streaming into the draft
// with checkpoints; the owner's edit, a newer generation and a cancel stop a run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../assist_fixture.h"
#include "orvel/assist/ai_draft.h"
#include "orvel/assist/assist.h"
#include "orvel/assist/assist_ingest.h"
#include "orvel/assist/context.h"
#include "orvel/assist/doctext.h"
#include "orvel/assist/job_state.h"
#include "orvel/assist/ops.h"
#include "orvel/assist/refresh.h"
#include "orvel/assist/reply.h"
#include "orvel/base/utf8.h"
#include "orvel/compose/drafts_api.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/kernel/registry.h"
#include "orvel/kernel/stream_jobs.h"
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
using Answer = orvel::testing::FakeAnswer;
using std::chrono::milliseconds;

class AiDraftRun : public testing::AssistTest {
 protected:
  AiDraftRun()
      : tls_(orvel::testing::make_self_signed_cert(dir_.path())),
        model_(orvel::testing::FakeLlmServer::Kind::kAnthropic, tls_) {
    llm_ = orvel::testing::fake_llm_service(db(), clock_, orvel::testing::llm_peers(model_, tls_));
    auto ports = std::make_shared<KernelPorts>(
        nullptr, nullptr,
        std::make_shared<compose::ComposeDrafts>(std::make_shared<compose::Compose>()));
    assist_ = std::make_shared<Assist>(ports, llm_, nullptr);
    ctx_ = kernel::Ctx::builder()
               .clock(clock_)
               .provide(streams_)
               .provide(std::make_shared<store::Db>(db()))
               .provide(assist_)
               .build();
    add_account(1);
    set("ai.replyOnDemand", true);
    asked_ = mail({.to = {"me@example.com"}, .text = "Could we meet on Tuesday?"});
  }

  Result<AiJobStarted> start(AiDraftStartInput input,
                             kernel::Caller caller = kernel::Caller::ui("main")) {
    kernel::frame::Call<Assist> call{kernel::frame::open_call(ctx_, std::move(caller)), assist_};
    // Only until the start answers: the job it started runs on in the same context.
    auto outcome =
        orvel::testing::spawn_on(io_, ai_draft::start(std::move(call), std::move(input)));
    EXPECT_TRUE(orvel::testing::run_until(io_, [&] { return outcome->done; }));
    return outcome->get();
  }
  AiDraftStartInput reply_input() const {
    return {contract::ids::ThreadId(asked_.conversation), contract::ids::MessageId(asked_.message),
            std::nullopt};
  }

  // Runs the job to its end; its frames (JSON) and its final item.
  struct Ended {
    std::vector<json> frames;
    std::optional<kernel::StreamItem> end;
  };
  Ended finish(const kernel::JobId& job,
               const kernel::Caller& caller = kernel::Caller::ui("main")) {
    auto [sink, rx] = kernel::ChannelSink::make();
    EXPECT_TRUE(streams_->attach(caller, job, std::nullopt, sink).has_value());
    Ended out;
    EXPECT_TRUE(orvel::testing::run_until(io_, [&] {
      for (auto& [id, item] : rx.drain()) {
        if (const auto* f = std::get_if<kernel::StreamFrame>(&item)) {
          out.frames.push_back(*f->value);
        } else {
          out.end = item;
        }
      }
      return out.end.has_value();
    }));
    return out;
  }

  std::optional<context::DraftRow> draft(const contract::ids::DraftId& id) {
    return reading([&](const store::Connection& c) { return context::draft(c, id); }).value();
  }
  std::string status(const contract::ids::DraftId& id) {
    return reading([&](const store::Connection& c) {
             return c.query_text("SELECT status FROM assist_draft WHERE draft_id = '" +
                                 id.to_string() + "'");
           })
        .value()
        .value_or("");
  }
  std::string body_text(const contract::ids::DraftId& id) {
    return doctext::body_text(draft(id)->doc);
  }

  orvel::testing::TempDir dir_;
  orvel::testing::TlsFiles tls_;
  orvel::testing::FakeLlmServer model_;
  std::shared_ptr<llm::LlmService> llm_;
  std::shared_ptr<kernel::StreamJobs> streams_ =
      std::make_shared<kernel::StreamJobs>(io_.get_executor());
  std::shared_ptr<Assist> assist_;
  kernel::Ctx ctx_ = kernel::Ctx::builder().build();
  triage::testing::Stored asked_;
};

std::vector<std::string> kinds(const std::vector<json>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) {
    auto kind = f.at("type").get<std::string>();
    if (kind == "status") kind += ":" + f.at("status").get<std::string>();
    if (out.empty() || out.back() != kind) out.push_back(kind);
  }
  return out;
}

TEST_F(AiDraftRun, AFullDraftStreamsIntoTheDraftAndEndsDone) {
  model_.answer(
      {.text = {"Hi Ann,\n\n", "[[commit:meeting]]Tuesday at 10[[/commit]]", " works for me."},
       .gap = milliseconds(30)});
  auto started = start(reply_input());
  ASSERT_TRUE(started.has_value()) << started.error().message;
  auto ended = finish(started->job_id);
  EXPECT_THAT(kinds(ended.frames), ElementsAre("status:running", "delta", "done"));
  const auto* done = std::get_if<kernel::StreamDone>(&*ended.end);
  ASSERT_NE(done, nullptr);
  auto result = contract::from_value<AiJobResult>(*done->value);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, AiJobStatus::kDone);
  EXPECT_EQ(result->draft_id, started->draft_id);

  auto row = draft(started->draft_id);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->origin, "ai");
  EXPECT_EQ(row->local_rev, result->rev);
  EXPECT_THAT(body_text(started->draft_id), ::testing::HasSubstr("Tuesday at 10 works for me."));
  EXPECT_EQ(status(started->draft_id), "done");
  auto commitments = reading([&](const store::Connection& c) {
    return c.query_text("SELECT commitments_json FROM assist_draft");
  });
  EXPECT_THAT(commitments.value().value_or(""), ::testing::HasSubstr("Tuesday at 10"));
  EXPECT_EQ(count("SELECT count(*) FROM draft WHERE active_job_id IS NOT NULL"), 0);
  // The mail went to the model inside an envelope; the owner's instruction lines outside it.
  ASSERT_EQ(model_.requests().size(), 1u);
  EXPECT_THAT(model_.requests()[0].body, ::testing::HasSubstr("Could we meet on Tuesday?"));
  // The mail asks about a time: the owner's calendar went with the request, from the store.
  EXPECT_THAT(model_.requests()[0].body,
              ::testing::HasSubstr("My calendar (busy times, next 10 days, may be outdated"));
  EXPECT_EQ(count("SELECT used_calendar FROM assist_draft"), 1);
}

// The owner's instruction is cut to its first 2000 characters, not bytes, before the draft
// and its record are written; a draft asked without one keeps none.
TEST_F(AiDraftRun, ALongInstructionIsCutToItsFirstCharacters) {
  model_.answer({.text = {"Hi Ann,\n\n", "Tuesday at 10 works for me."}});
  std::string instruction;
  for (int i = 0; i < 2500; ++i) instruction += "\u00e9";
  auto input = reply_input();
  input.instruction = instruction;
  auto started = start(input);
  ASSERT_TRUE(started.has_value()) << started.error().message;
  auto stored = reading([&](const store::Connection& c) {
    return c.query_text("SELECT instruction FROM assist_draft");
  });
  EXPECT_EQ(stored.value().value_or(""), instruction.substr(0, 4000));
  auto ended = finish(started->job_id);
  const auto* failed = std::get_if<kernel::StreamError>(&*ended.end);
  EXPECT_EQ(failed, nullptr);

  model_.answer({.text = {"Hi Ann,\n\n", "Tuesday at 10 works for me."}});
  input.instruction.reset();
  auto bare = start(input);
  ASSERT_TRUE(bare.has_value()) << bare.error().message;
  auto none = reading([&](const store::Connection& c) {
    return c.query_text(
        "SELECT COALESCE(instruction, '(null)') FROM assist_draft WHERE draft_id = '" +
        bare->draft_id.to_string() + "'");
  });
  EXPECT_EQ(none.value().value_or(""), "(null)");
  (void)finish(bare->job_id);
}

// A workflow limited to one account has its draft written from that account's mail only,
// though another account of the same context group wrote to the correspondent too.
TEST_F(AiDraftRun, AScopedCallersDraftShowsOnlyItsAccountsEarlierMail) {
  add_account(2);
  exec("UPDATE account SET context_group_id = 1");
  for (const std::int64_t account : {1, 2}) {
    mail({.account = account,
          .thread = "earlier" + std::to_string(account),
          .at = 5,
          .outgoing = true,
          .labels = {"SENT"},
          .from = "me" + std::to_string(account) + "@example.com",
          .to = {"ann@example.com"},
          .text = "Hi Ann,\nwords of account " + std::to_string(account) + ".\nBest"});
  }
  model_.answer({.text = {"Tuesday works."}});
  const auto workflow = kernel::Caller::workflow(7, {kernel::AccountId(1)});
  auto started = start(reply_input(), workflow);
  ASSERT_TRUE(started.has_value()) << started.error().message;
  finish(started->job_id, workflow);
  ASSERT_EQ(model_.requests().size(), 1u);
  const auto sent = model_.requests()[0].body;
  EXPECT_THAT(sent, ::testing::HasSubstr("words of account 1."));
  EXPECT_THAT(sent, ::testing::Not(::testing::HasSubstr("words of account 2.")));
}

TEST_F(AiDraftRun, TheOwnersEditStopsTheRun) {
  model_.answer(
      {.text = {"Hello,", " one", " two", " three", " four", " five"}, .gap = milliseconds(300)});
  auto started = start(reply_input());
  ASSERT_TRUE(started.has_value());
  const auto id = started->draft_id;
  const auto first = draft(id)->local_rev;
  // Wait for a checkpoint, then edit as the owner would.
  ASSERT_TRUE(orvel::testing::run_until(io_, [&] { return draft(id)->local_rev > first; }));
  exec(
      "UPDATE draft SET local_rev = local_rev + 1, untouched_by_user = 0, "
      "doc_json = '{\"type\":\"doc\",\"content\":[{\"type\":\"paragraph\",\"content\":"
      "[{\"type\":\"text\",\"text\":\"Mine\"}]}]}' WHERE id = '" +
      id.to_string() + "'");
  const auto edited = draft(id)->local_rev;
  auto ended = finish(started->job_id);
  ASSERT_FALSE(ended.frames.empty());
  EXPECT_EQ(
      ended.frames.back(),
      (json{{"type", "status"}, {"status", "cancelled"}, {"messageKey", "ai.draft.userEdited"}}));
  const auto* done = std::get_if<kernel::StreamDone>(&*ended.end);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->value->at("status"), "cancelled");
  EXPECT_EQ(draft(id)->local_rev, edited);
  EXPECT_EQ(body_text(id), "Mine");
  EXPECT_EQ(status(id), "superseded");
}

TEST_F(AiDraftRun, ANewerGenerationRetiresTheOlderRun) {
  model_.answer({.text = {"Hello,", " one", " two", " three"}, .gap = milliseconds(300)});
  auto started = start(reply_input());
  ASSERT_TRUE(started.has_value());
  const auto id = started->draft_id;
  exec("UPDATE assist_draft SET generation = generation + 1");
  const auto before = draft(id)->local_rev;
  auto ended = finish(started->job_id);
  // A job that never ended (a stalled machine) leaves no frames: back() would read past them.
  ASSERT_FALSE(ended.frames.empty());
  EXPECT_EQ(ended.frames.back().at("messageKey"), "ai.draft.userEdited");
  // The older run wrote nothing at all.
  EXPECT_EQ(draft(id)->local_rev, before);
  EXPECT_EQ(status(id), "queued");
}

// A checkpoint that cannot be stored ends the run with the store's error, and the model call
// ends with the run: nothing streams on, and nothing more is spent, for a job that is over.
TEST_F(AiDraftRun, AFailedCheckpointEndsTheModelCallWithTheRun) {
  model_.answer(
      {.text = {"Hello,", " one", " two", " three", " four", " five"}, .gap = milliseconds(300)});
  exec(
      "CREATE TRIGGER no_checkpoint BEFORE UPDATE OF status ON assist_draft "
      "WHEN NEW.status = 'running' BEGIN SELECT RAISE(ABORT, 'no checkpoint'); END");
  ::orvel::testing::LogCapture logs;
  auto started = start(reply_input());
  ASSERT_TRUE(started.has_value());
  auto ended = finish(started->job_id);
  const auto* failed = std::get_if<kernel::StreamError>(&*ended.end);
  ASSERT_NE(failed, nullptr);
  EXPECT_NE(failed->error.code, ErrorCode::kCancelled);
  ASSERT_TRUE(orvel::testing::run_until(io_, [&] { return logs.find("llm call").has_value(); }));
  EXPECT_EQ(logs.find("llm call")->field("outcome"), "cancelled");
}

// A gate a server or store thread waits at until the test opens it; it opens at the latest
// when the test ends, so that no thread is left waiting on a test that stopped early.
class Gate {
 public:
  void open() {
    std::call_once(once_, [this] { promise_.set_value(); });
  }
  void wait() const { future_.wait(); }

 private:
  std::once_flag once_;
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
};

// The stream waits while a checkpoint is written: what the model sends meanwhile reaches the
// filter and the front end only once the write has ended, in order, and the final text holds
// all of it although the whole answer had streamed while the write still waited.
TEST_F(AiDraftRun, NothingStreamsOutWhileACheckpointIsBeingWritten) {
  const Answer answer{.text = {"Hi Ann,", " Tuesday at 10", " works for me."}};
  const auto events = orvel::testing::fake_llm_events(
      orvel::testing::FakeLlmServer::Kind::kAnthropic, answer, "model");
  const auto event_of = [&](const std::string& piece) {
    return static_cast<std::size_t>(
        std::find_if(events.begin(), events.end(),
                     [&](const std::string& e) { return e.find(piece) != std::string::npos; }) -
        events.begin());
  };
  const auto first = event_of(answer.text[0]);
  const auto rest = event_of(answer.text[1]);
  ASSERT_LT(first, rest);
  ASSERT_LT(rest, events.size());
  model_.answer(answer);

  auto writer = std::make_shared<Gate>();
  auto stream = std::make_shared<Gate>();
  struct OpenAtEnd {
    orvel::testing::FakeLlmServer& model;
    std::shared_ptr<Gate> writer;
    std::shared_ptr<Gate> stream;
    ~OpenAtEnd() {
      model.on_event_written({});
      stream->open();
      writer->open();
    }
  } open_at_end{model_, writer, stream};
  // Before the first piece leaves the server the store's writer is taken (the run's own
  // writes before the call are done by then), so the checkpoint of that piece waits behind
  // it; the rest of the answer leaves only once the test lets it.
  auto holding = std::make_shared<std::atomic<bool>>(false);
  model_.on_event_written([first, rest, writer, stream, holding, shared_db = db()](std::size_t i) {
    if (i == first) {
      shared_db.write_async(
          [holding, writer](store::WriteTx&) -> std::expected<void, store::StoreError> {
            *holding = true;
            writer->wait();
            return {};
          },
          [](const std::expected<void, store::StoreError>&) {});
      while (!*holding) std::this_thread::yield();
    } else if (i == rest) {
      stream->wait();
    }
  });

  auto started = start(reply_input());
  ASSERT_TRUE(started.has_value()) << started.error().message;
  auto [sink, rx] = kernel::ChannelSink::make();
  ASSERT_TRUE(streams_->attach(kernel::Caller::ui("main"), started->job_id, std::nullopt, sink)
                  .has_value());
  std::vector<std::string> deltas;
  std::optional<kernel::StreamItem> end;
  const auto drain = [&] {
    for (auto& [id, item] : rx.drain()) {
      if (const auto* f = std::get_if<kernel::StreamFrame>(&item)) {
        if (f->value->at("type") == "delta") {
          deltas.push_back(f->value->at("text").get<std::string>());
        }
      } else {
        end = item;
      }
    }
  };
  // The checkpoint of the first piece is queued for the held writer (what was queued before
  // the hold has run by then).
  ASSERT_TRUE(orvel::testing::run_until(io_, [&] {
    drain();
    return *holding && db().writes_waiting() >= 1;
  }));
  stream->open();
  // The rest streamed and the call is over: the call's budget settles behind the checkpoint.
  ASSERT_TRUE(orvel::testing::run_until(io_, [&] {
    drain();
    return db().writes_waiting() >= 2;
  }));
  drain();
  EXPECT_THAT(deltas, ElementsAre(answer.text[0])) << "a delta left during the checkpoint";

  writer->open();
  ASSERT_TRUE(orvel::testing::run_until(io_, [&] {
    drain();
    return end.has_value();
  }));
  EXPECT_THAT(deltas, ElementsAre(answer.text[0], answer.text[1], answer.text[2]));
  ASSERT_NE(std::get_if<kernel::StreamDone>(&*end), nullptr);
  EXPECT_EQ(status(started->draft_id), "done");
  EXPECT_THAT(body_text(started->draft_id),
              ::testing::HasSubstr("Hi Ann, Tuesday at 10 works for me."));
}

// Cancelling through "ai.job.cancel": the job ends with a Failed frame and CANCELLED; a
// draft that got no text yet is withdrawn, one with text keeps its last checkpoint.
struct CancelCase {
  std::vector<std::string> text;
  bool wait_for_text;
  std::string state;
  std::string status;
};

class AiDraftCancel : public AiDraftRun, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(AiDraftCancel, EndsTheJobAndKeepsOrWithdrawsTheDraft) {
  const auto& c = GetParam();
  model_.answer({.text = c.text, .gap = milliseconds(300)});
  auto started = start(reply_input());
  ASSERT_TRUE(started.has_value());
  const auto id = started->draft_id;
  if (c.wait_for_text) {
    ASSERT_TRUE(orvel::testing::run_until(io_, [&] { return body_text(id).starts_with("Sure"); }));
  }
  ASSERT_TRUE(ai_draft::cancel(ctx_, kernel::Caller::ui("main"), started->job_id).has_value());
  auto ended = finish(started->job_id);
  ASSERT_FALSE(ended.frames.empty());
  EXPECT_EQ(ended.frames.back().at("type"), "failed");
  const auto* failed = std::get_if<kernel::StreamError>(&*ended.end);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->error.code, ErrorCode::kCancelled);
  EXPECT_EQ(draft(id)->state, c.state);
  EXPECT_EQ(status(id), c.status);
  if (c.wait_for_text) {
    EXPECT_THAT(body_text(id), ::testing::StartsWith("Sure,"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    BeforeAndAfterText, AiDraftCancel,
    ::testing::Values(CancelCase{{"late"}, false, "discarded", "withdrawn:cancelled"},
                      CancelCase{{"Sure,", " I", " will", " look", " at", " it"},
                                 true,
                                 "ai_proposed",
                                 "cancelled"}));

// The active-job bookkeeping never fails a run; a draft that is gone is noted in the log, for
// the clear as for the set.
TEST_F(AiDraftRun, ActiveJobBookkeepingOnAMissingDraftIsLogged) {
  const auto gone = contract::ids::DraftId::generate();
  ai_draft::RunInputs in{ctx_,
                         assist_,
                         &db(),
                         std::make_shared<JobState>(1, gone, kernel::CancelToken()),
                         kernel::CancelToken(),
                         gone};
  const auto job = kernel::JobId::generate();
  for (const bool set : {true, false}) {
    orvel::testing::LogCapture logs(log::Level::kDebug);
    auto ran = orvel::testing::spawn_on(io_, ai_draft::set_active_job(in, job, set));
    ASSERT_TRUE(orvel::testing::run_until(io_, [&] { return ran->done; }));
    ran->get();
    const auto record = logs.find("active job bookkeeping skipped");
    ASSERT_TRUE(record.has_value()) << (set ? "set" : "clear");
    EXPECT_EQ(record->field("code"), "NOT_FOUND") << (set ? "set" : "clear");
  }
}

// A job's clear leaves the draft to another job that took it since; the owning job's clears it.
TEST_F(AiDraftRun, AClearLeavesAnotherJobsDraftAlone) {
  model_.answer({.text = {"Sure, Tuesday works."}});
  auto started = start(reply_input());
  ASSERT_TRUE(started.has_value());
  const auto first = finish(started->job_id);
  ASSERT_NE(std::get_if<kernel::StreamDone>(&*first.end), nullptr);
  const auto id = started->draft_id;
  ai_draft::RunInputs in{ctx_,
                         assist_,
                         &db(),
                         std::make_shared<JobState>(1, id, kernel::CancelToken()),
                         kernel::CancelToken(),
                         id};
  const auto owner = kernel::JobId::generate();
  const auto other = kernel::JobId::generate();
  const auto active = [&] {
    return reading([&](const store::Connection& c) {
             return c.query_text("SELECT active_job_id FROM draft WHERE id = '" + id.to_string() +
                                 "'");
           })
        .value()
        .value_or("<none>");
  };
  const auto step = [&](const kernel::JobId& job, bool set) {
    auto ran = orvel::testing::spawn_on(io_, ai_draft::set_active_job(in, job, set));
    ASSERT_TRUE(orvel::testing::run_until(io_, [&] { return ran->done; }));
    ran->get();
  };
  step(owner, true);
  EXPECT_EQ(active(), owner.to_string());
  step(other, false);
  EXPECT_EQ(active(), owner.to_string());
  step(owner, false);
  EXPECT_EQ(active(), "<none>");
}

// A model call that fails on a fresh draft marks the record failed and then withdraws the
// draft, which keeps saying why.
TEST_F(AiDraftRun, AFailedModelCallWithdrawsAFreshDraft) {
  model_.answer({.status = 400,
                 .error_body = R"({"type":"error","error":{"type":"invalid_request_error",)"
                               R"("message":"bad"}})"});
  auto started = start(reply_input());
  ASSERT_TRUE(started.has_value());
  auto ended = finish(started->job_id);
  const auto* failed = std::get_if<kernel::StreamError>(&*ended.end);
  ASSERT_NE(failed, nullptr);
  EXPECT_NE(failed->error.code, ErrorCode::kCancelled);
  EXPECT_EQ(draft(started->draft_id)->state, "discarded");
  EXPECT_EQ(status(started->draft_id), "withdrawn:failed");
}

// Through the dispatcher: a draft started in a compose window is followed and cancelled from
// the main window (same principal), while an MCP client cannot reach it.
TEST_F(AiDraftRun, AComposeWindowsJobIsFollowedAndCancelledFromTheMainWindow) {
  model_.answer(
      {.text = {"Sure,", " I", " will", " look", " at", " it"}, .gap = milliseconds(300)});
  kernel::Registry registry;
  ops::register_operations(registry);
  kernel::Dispatcher dispatcher(std::move(registry), ctx_, io_.get_executor());
  // Runs until the call answers, not until the job it started ends.
  const auto call = [&](const std::string& op, const kernel::Caller& caller, json input) {
    auto outcome = orvel::testing::spawn_on(io_, dispatcher.call(op, caller, std::move(input)));
    EXPECT_TRUE(orvel::testing::run_until(io_, [&] { return outcome->done; }));
    return outcome->get();
  };
  auto started = call("ai.draft.start", kernel::Caller::ui("compose-3"),
                      {{"threadId", asked_.conversation}, {"messageId", asked_.message}});
  ASSERT_TRUE(started.has_value()) << started.error().message;
  const auto job = started->at("jobId").get<std::string>();

  auto [sink, rx] = kernel::ChannelSink::make();
  ASSERT_TRUE(
      dispatcher.start_stream(kernel::Caller::ui("main"), "ai.job.attach", {{"jobId", job}}, sink)
          .has_value());
  const auto outsider = kernel::Caller::mcp(1, {kernel::Scope::kDraft}, {kernel::AccountId(1)});
  auto refused = call("ai.job.cancel", outsider, {{"jobId", job}});
  EXPECT_FALSE(refused.has_value());
  auto cancelled = call("ai.job.cancel", kernel::Caller::ui("main"), {{"jobId", job}});
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error().message;

  std::optional<kernel::StreamItem> end;
  std::vector<json> frames;
  EXPECT_TRUE(orvel::testing::run_until(io_, [&] {
    for (auto& [id, item] : rx.drain()) {
      if (const auto* f = std::get_if<kernel::StreamFrame>(&item)) {
        frames.push_back(*f->value);
      } else {
        end = item;
      }
    }
    return end.has_value();
  }));
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().at("type"), "failed");
  const auto* failed = std::get_if<kernel::StreamError>(&*end);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->error.code, ErrorCode::kCancelled);
}

TEST_F(AiDraftRun, NoUsableReplyWithdrawsAFreshDraft) {
  model_.answer({.text = {"[[no_reply: ack_only]]"}});
  orvel::testing::LogCapture logs(log::Level::kDebug);
  auto started = start(reply_input());
  ASSERT_TRUE(started.has_value());
  auto ended = finish(started->job_id);
  const auto judged = logs.find("ai draft: no usable reply");
  ASSERT_TRUE(judged.has_value());
  EXPECT_EQ(judged->target, "orvel_assist::ai_draft");
  EXPECT_EQ(judged->level, log::Level::kDebug);
  EXPECT_EQ(judged->field("code"), "no_reply:ack_only");
  const auto* failed = std::get_if<kernel::StreamError>(&*ended.end);
  ASSERT_NE(failed, nullptr);
  EXPECT_THAT(failed->error,
              ApiErrorIs(ErrorCode::kLlmInvalidOutput, "no usable reply (no_reply:ack_only)"));
  EXPECT_EQ(draft(started->draft_id)->state, "discarded");
  EXPECT_EQ(status(started->draft_id), "withdrawn");
}

// A later run over a draft that already holds a reply of its own and gets no usable reply:
// whether or not it checkpointed, the draft ends as it started and its record says done.
struct OwnTextCase {
  std::vector<std::string> text;
  bool checkpointed;  // the run wrote the draft before the answer was judged
};

class AiDraftNoReplyOverOwnText : public AiDraftRun,
                                  public ::testing::WithParamInterface<OwnTextCase> {};

TEST_P(AiDraftNoReplyOverOwnText, KeepsTheStartingBodyAndEndsDone) {
  model_.answer({.text = {"Sure, Tuesday works."}});
  auto started = start(reply_input());
  ASSERT_TRUE(started.has_value());
  const auto first = finish(started->job_id);
  ASSERT_NE(std::get_if<kernel::StreamDone>(&*first.end), nullptr);
  const auto id = started->draft_id;
  const auto before = body_text(id);
  ASSERT_THAT(before, ::testing::StartsWith("Sure, Tuesday works.\n"));
  const auto rev = draft(id)->local_rev;

  model_.answer({.text = GetParam().text, .gap = milliseconds(300)});
  exec("UPDATE assist_draft SET generation = 2");
  auto spawned = ai_draft::spawn_job(ctx_, assist_, kernel::Caller::ui("main"), 1, id, 2, false);
  ASSERT_TRUE(spawned.has_value());
  auto ended = finish(spawned->first);
  const auto* failed = std::get_if<kernel::StreamError>(&*ended.end);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->error.code, ErrorCode::kLlmInvalidOutput);
  EXPECT_EQ(draft(id)->state, "ai_proposed");
  EXPECT_EQ(body_text(id), before);
  EXPECT_EQ(status(id), "done");
  if (GetParam().checkpointed) {
    EXPECT_GT(draft(id)->local_rev, rev);
  } else {
    EXPECT_EQ(draft(id)->local_rev, rev);
  }
}

INSTANTIATE_TEST_SUITE_P(
    CheckpointedOrNot, AiDraftNoReplyOverOwnText,
    ::testing::Values(OwnTextCase{{"[[no_reply: ack_only]]"}, false},
                      OwnTextCase{{"\n", "\n", "\n", "\n", "\n", "[[no_reply: ack_only]]"}, true}));

// A model call that fails over a draft with a reply of its own marks the record failed and
// leaves the draft as it was; the run ends with the model's error, not a cancel.
TEST_F(AiDraftRun, AFailedModelCallKeepsADraftWithTextOfItsOwn) {
  model_.answer({.text = {"Sure, Tuesday works."}});
  auto started = start(reply_input());
  ASSERT_TRUE(started.has_value());
  const auto first = finish(started->job_id);
  ASSERT_NE(std::get_if<kernel::StreamDone>(&*first.end), nullptr);
  const auto id = started->draft_id;
  const auto before = body_text(id);
  const auto rev = draft(id)->local_rev;

  model_.answer({.status = 400,
                 .error_body = R"({"type":"error","error":{"type":"invalid_request_error",)"
                               R"("message":"bad"}})"});
  exec("UPDATE assist_draft SET generation = 2");
  auto spawned = ai_draft::spawn_job(ctx_, assist_, kernel::Caller::ui("main"), 1, id, 2, false);
  ASSERT_TRUE(spawned.has_value());
  auto ended = finish(spawned->first);
  const auto* failed = std::get_if<kernel::StreamError>(&*ended.end);
  ASSERT_NE(failed, nullptr);
  EXPECT_NE(failed->error.code, ErrorCode::kCancelled);
  EXPECT_EQ(draft(id)->state, "ai_proposed");
  EXPECT_EQ(draft(id)->local_rev, rev);
  EXPECT_EQ(body_text(id), before);
  EXPECT_EQ(status(id), "failed");
}

// A refresh of a draft the owner edited writes no checkpoints and replaces the owner's text
// once, at the end; an edit while the model writes still wins.
struct ReplaceCase {
  bool edit_during;
  std::string body;
  std::string status;
};

class AiDraftReplace : public AiDraftRun, public ::testing::WithParamInterface<ReplaceCase> {};

TEST_P(AiDraftReplace, TheOwnersTextIsReplacedOnlyAtTheEnd) {
  const auto& c = GetParam();
  model_.answer({.text = {"Sure, Tuesday works."}});
  auto started = start(reply_input());
  ASSERT_TRUE(started.has_value());
  const auto first = finish(started->job_id);
  ASSERT_NE(std::get_if<kernel::StreamDone>(&*first.end), nullptr);
  const auto id = started->draft_id;
  const auto owner_edit = [&](const std::string& text) {
    exec(
        "UPDATE draft SET local_rev = local_rev + 1, untouched_by_user = 0, "
        "doc_json = '{\"type\":\"doc\",\"content\":[{\"type\":\"paragraph\",\"content\":"
        "[{\"type\":\"text\",\"text\":\"" +
        text + "\"}]}]}' WHERE id = '" + id.to_string() + "'");
  };
  owner_edit("Mine");
  const auto rev = draft(id)->local_rev;

  model_.answer({.text = {"Tuesday", " at", " ten", " is", " fine."}, .gap = milliseconds(300)});
  exec("UPDATE assist_draft SET generation = 2");
  auto spawned = ai_draft::spawn_job(ctx_, assist_, kernel::Caller::ui("main"), 1, id, 2, true);
  ASSERT_TRUE(spawned.has_value());
  if (c.edit_during) {
    ASSERT_TRUE(orvel::testing::run_until(io_, [&] { return model_.requests().size() >= 2; }));
    owner_edit("Mine too");
  }
  auto ended = finish(spawned->first);
  ASSERT_TRUE(ended.end.has_value());
  EXPECT_THAT(body_text(id), ::testing::StartsWith(c.body));
  EXPECT_EQ(status(id), c.status);
  // One write at most: the run's own, at the end, or the owner's.
  EXPECT_EQ(draft(id)->local_rev, rev + 1);
}

INSTANTIATE_TEST_SUITE_P(AfterAndDuringTheRun, AiDraftReplace,
                         ::testing::Values(ReplaceCase{false, "Tuesday at ten is fine.", "done"},
                                           ReplaceCase{true, "Mine too", "superseded"}));

// The checks of "ai.draft.start" in their order; nothing is created when one refuses.
// A job that cannot start after the write answers its error; the draft and its record stay
// as committed, ready for a later refresh.
TEST_F(AiDraftRun, ADraftStaysWhenItsJobCannotStart) {
  ctx_ = kernel::Ctx::builder()
             .clock(clock_)
             .provide(std::make_shared<store::Db>(db()))
             .provide(assist_)
             .build();
  AiDraftStartInput input = reply_input();
  input.instruction = "be brief";
  auto refused = start(input);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error(), ApiErrorIs(ErrorCode::kInternal, "service not wired"));
  EXPECT_EQ(count("SELECT count(*) FROM draft WHERE origin = 'ai' AND state = 'ai_proposed'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM assist_draft WHERE generation = 1 AND status = 'queued' "
                  "AND instruction = 'be brief' AND reply_to_message_id = " +
                  std::to_string(asked_.message)),
            1);
}

// An account switch that cannot be read ends a start and a refresh with the store's error:
// counted as on, the refresh would send the thread to a model against the owner's choice.
TEST_F(AiDraftRun, UnreadableAiSwitchesEndStartAndRefresh) {
  model_.answer({.text = {"Sure, Tuesday works."}});
  auto started = start(reply_input());
  ASSERT_TRUE(started.has_value());
  const auto first = finish(started->job_id);
  ASSERT_NE(std::get_if<kernel::StreamDone>(&*first.end), nullptr);
  const auto id = started->draft_id;
  const auto rev = draft(id)->local_rev;
  const auto asked = model_.requests().size();
  exec("DROP TABLE setting");
  struct Case {
    const char* name;
    std::function<Result<AiJobStarted>()> run;
  };
  const std::vector<Case> cases = {
      {"start", [&] { return start(reply_input()); }},
      {"refresh",
       [&] {
         kernel::frame::Call<Assist> call{
             kernel::frame::open_call(ctx_, kernel::Caller::ui("main")), assist_};
         auto outcome = orvel::testing::spawn_on(
             io_, refresh::refresh_draft(std::move(call), AiDraftRefreshInput{id, rev}));
         EXPECT_TRUE(orvel::testing::run_until(io_, [&] { return outcome->done; }));
         return outcome->get();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model_.answer({.text = {"Tuesday is fine."}});
    auto refused = c.run();
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error(), ApiErrorIs(ErrorCode::kInternal, "database error"));
  }
  EXPECT_EQ(model_.requests().size(), asked);
}

TEST_F(AiDraftRun, StartChecksInOrder) {
  add_account(2);
  auto other = mail({.account = 2, .thread = "o", .to = {"me@example.com"}, .text = "Hi"});
  auto outsider = kernel::Caller::mcp(5, {kernel::Scope::kDraft}, {kernel::AccountId(2)});
  struct Case {
    std::string name;
    AiDraftStartInput input;
    kernel::Caller caller;
    std::function<void()> arrange;
    std::string message;
  };
  const auto thread = contract::ids::ThreadId(asked_.conversation);
  const Case cases[] = {
      {"missing thread",
       {contract::ids::ThreadId(999), {}, {}},
       kernel::Caller::ui("main"),
       [] {},
       "thread not found"},
      {"outside the caller's accounts", {thread, {}, {}}, outsider, [] {}, "thread not found"},
      {"message of another thread",
       {thread, contract::ids::MessageId(other.message), {}},
       kernel::Caller::ui("main"),
       [] {},
       "message not found"},
      {"account switch",
       {thread, {}, {}},
       kernel::Caller::ui("main"),
       [&] { exec("UPDATE account SET ai_enabled = 0 WHERE id = 1"); },
       "ai is disabled for this account"},
      {"master switch",
       {thread, {}, {}},
       kernel::Caller::ui("main"),
       [&] {
         exec("UPDATE account SET ai_enabled = 1 WHERE id = 1");
         set("ai.enabled", false, 1);
       },
       "ai is disabled for this account"},
      // The never-AI test comes before the feature switch, which is off here too.
      {"never-AI participant",
       {thread, {}, {}},
       kernel::Caller::ui("main"),
       [&] {
         set("ai.enabled", true, 1);
         set("ai.replyOnDemand", false);
         exec(
             "INSERT INTO sender_policy(participant_id, never_ai, device_id, updated_at) SELECT "
             "id, 1, 'd', 0 FROM participant WHERE value_norm = 'ann@example.com'");
       },
       "a participant is excluded from AI"},
      {"feature switch",
       {thread, {}, {}},
       kernel::Caller::ui("main"),
       [&] { exec("DELETE FROM sender_policy"); },
       "this AI feature is off in Settings"},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto refused = start(c.input, c.caller);
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error().message, c.message) << c.name;
  }
  EXPECT_EQ(count("SELECT count(*) FROM draft"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM assist_draft"), 0);
}

}  // namespace
}  // namespace orvel::assist

namespace orvel::assist {
namespace {

// The request of a reply, as records: blocks, their order and the instruction's lines.
class ReplyRequest : public testing::AssistTest {
 protected:
  void SetUp() override {
    add_account(1);
    set("ai.replyOnDemand", true);
  }
  reply::ReplyContext load(std::optional<std::int64_t> reply_to,
                           std::optional<std::string> instruction = std::nullopt) {
    const auto draft = contract::ids::DraftId::generate();
    exec(
        "INSERT INTO draft(id, account_id, conversation_id, kind, subject, to_json, cc_json, "
        "bcc_json, doc_json, doc_version, attachments_json, origin, state, remote_state, "
        "local_rev, updated_at) VALUES ('" +
        draft.to_string() + "', 1, " + std::to_string(thread_) +
        ", 'reply', 'Re', '[]', '[]', '[]', '{\"type\":\"doc\",\"content\":[]}', 1, '[]', 'ai', "
        "'ai_proposed', 'local_only', 1, 0)");
    Result<void> inserted;
    (void)db().write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      inserted = refresh::insert(tx, draft, 1, thread_, reply_to, instruction);
      return {};
    });
    EXPECT_TRUE(inserted.has_value());
    auto ctx =
        reading([&](const store::Connection& c) { return reply::load_context(c, draft, kNow); });
    EXPECT_TRUE(ctx.has_value()) << ctx.error().message;
    return *ctx;
  }
  std::vector<std::string> block_ids(const kernel::LlmRequest& request) {
    std::vector<std::string> out;
    for (const auto& b : request.untrusted) out.push_back(b.id);
    return out;
  }
  std::int64_t thread_ = 0;
};

TEST_F(ReplyRequest, LastEightMessagesTheTargetFirstAndTheInstructionLines) {
  std::vector<triage::testing::Stored> sent;
  for (int i = 0; i < 12; ++i) {
    sent.push_back(
        mail({.at = 10 + i, .to = {"owner1@example.com"}, .text = "mail " + std::to_string(i)}));
  }
  thread_ = sent[0].conversation;
  const auto m = [&](int i) { return "m" + std::to_string(sent[i].message); };

  // An old target comes first, then the last eight in thread order.
  auto old_target = reply::build_request(load(sent[1].message, std::string(2500, 'x')));
  EXPECT_THAT(block_ids(old_target),
              ElementsAre(m(1), m(4), m(5), m(6), m(7), m(8), m(9), m(10), m(11)));
  EXPECT_THAT(old_target.instruction,
              ::testing::StartsWith("Write the reply to email id=" + m(1) + ".\n"));
  EXPECT_THAT(old_target.instruction,
              ::testing::HasSubstr("User instruction: " + std::string(2000, 'x') + "\n"));
  EXPECT_THAT(old_target.instruction, ::testing::Not(::testing::HasSubstr(std::string(2001, 'x'))));
  EXPECT_EQ(old_target.task, kernel::Task::kDraftReply);
  EXPECT_TRUE(old_target.interactive);
  EXPECT_EQ(old_target.untrusted[0].kind, kernel::UntrustedKind::kEmail);
  EXPECT_THAT(old_target.untrusted[0].text, ::testing::HasSubstr("\n\nmail 1"));

  // A target among the last eight is not repeated; a blank instruction adds no line.
  auto recent = reply::build_request(load(sent[9].message, std::string("   ")));
  EXPECT_EQ(block_ids(recent).size(), 8u);
  EXPECT_THAT(recent.instruction, ::testing::Not(::testing::HasSubstr("User instruction")));

  // An excluded target falls back to the newest mail that is neither the owner's nor excluded.
  exec("INSERT INTO extraction(message_id, kind, data_json, trusted) VALUES (" +
       std::to_string(sent[11].message) + ", 'otp', '{}', 1)");
  auto fallback = load(sent[11].message);
  EXPECT_EQ(fallback.target, sent[10].message);
  EXPECT_THAT(block_ids(reply::build_request(fallback)),
              ::testing::Not(::testing::Contains(m(11))));
}

// A mail forwards another when one of its lines is a forward marker line, not when a marker
// stands inside a line of the writer's own text.
TEST(ReplyRequestLines, AForwardIsAMarkerLineOfItsOwn) {
  struct Case {
    std::string text;
    bool forwards;
  };
  for (const auto& c : std::vector<Case>{
           {"FYI\r\n---------- Forwarded message ---------\r\nFrom: Ann", true},
           {"See below.\n  Begin forwarded message:  \nHi", true},
           {"I wrote -- Forwarded message headers get lost, can you fix it?", false},
           {"Thanks. Begin forwarded message: is what Apple writes.", false},
       }) {
    reply::ReplyContext ctx;
    ctx.account.id = 1;
    context::ThreadMessage mail;
    mail.id = 7;
    mail.subject = "Question";
    mail.text = c.text;
    ctx.messages.push_back(mail);
    ctx.target = 7;
    EXPECT_EQ(reply::build_request(ctx).instruction.find("That email forwards another message") !=
                  std::string::npos,
              c.forwards)
        << c.text;
  }
}

// The lines and blocks that follow from the context alone, whatever the store holds.
TEST(ReplyRequestLines, CalendarOffsetsNotesAndTheSignatureLine) {
  reply::ReplyContext base;
  base.account.id = 1;
  context::ThreadMessage mail;
  mail.id = 7;
  mail.subject = "Lunch";
  mail.text = "\u3000\u00a0";
  mail.from_address = "ann@example.com";
  base.messages.push_back(mail);
  base.target = 7;

  struct Offset {
    std::int32_t minutes;
    bool fresh;
    std::string head;
  };
  for (const auto& c : std::vector<Offset>{
           {330, true, "My calendar (busy times, next 10 days, fresh; UTC+5h):\nno busy times\n"},
           {-210, false, "next 10 days, may be outdated; UTC-3h):\nno busy times\n"},
           {0, true, "; UTC+0h):\n"},
           {-30, true, "; UTC+0h):\n"},
       }) {
    const auto request = reply::build_request(base, reply::FreeBusy{{}, c.fresh}, c.minutes);
    EXPECT_THAT(request.instruction, ::testing::HasSubstr(c.head)) << c.minutes;
  }
  // A thread dated before 1970 still has its proposed times: the thread's last mail, not the
  // epoch, is the moment they must lie after.
  for (const std::int64_t sent :
       {std::int64_t{-10} * 86'400'000, std::int64_t{1'800'000'000'000}}) {
    auto early = base;
    early.messages[0].text = "Can we meet tomorrow at 10:00?";
    early.messages[0].sent_at = sent;
    const auto request = reply::build_request(early, reply::FreeBusy{{}, true}, 0);
    EXPECT_THAT(request.instruction,
                ::testing::HasSubstr("Times proposed in the email, checked against my calendar:"))
        << sent;
  }
  // A proposed time inside a busy interval is listed as BUSY after the busy lines, with the
  // rule never to accept it.
  {
    auto asked = base;
    asked.messages[0].text = "Can we meet tomorrow at 10:00?";
    asked.messages[0].sent_at = 1'805'101'200'000;  // Mon 2027-03-15 09:00 UTC
    const std::vector<availability::Busy> busy = {{1'805'187'600'000, 1'805'194'800'000}};
    const auto request = reply::build_request(asked, reply::FreeBusy{busy, true}, 0);
    EXPECT_THAT(request.instruction,
                ::testing::HasSubstr("UTC+0h):\nbusy 2027-03-16 09:00 \xe2\x80\x93 2027-03-16 "
                                     "11:00\nTimes proposed in the email, checked against my "
                                     "calendar:\nTue 2027-03-16 10:00 \xe2\x80\x93 "))
        << request.instruction;
    EXPECT_THAT(request.instruction,
                ::testing::HasSubstr(": BUSY\nNever accept a BUSY time: say that it does not work "
                                     "for me and offer free times from my calendar (wrapped as "
                                     "[[commit:meeting]]\xe2\x80\xa6[[/commit]]), or ask which "
                                     "other time suits them.\n"))
        << request.instruction;
  }
  // A text of wide spaces only is a mail that adds nothing of its own.
  EXPECT_THAT(reply::build_request(base).instruction,
              ::testing::HasSubstr("That email adds no text of its own"));

  std::string long_note;
  for (int i = 0; i < 2500; ++i) long_note += "\u0436";
  auto notes = base;
  notes.knowledge = {{3, long_note}};
  notes.research = {{4, long_note}};
  const auto with_notes = reply::build_request(notes);
  ASSERT_EQ(with_notes.untrusted.size(), 3u);
  EXPECT_EQ(with_notes.untrusted[1].id, "k3");
  EXPECT_EQ(with_notes.untrusted[1].text, long_note.substr(0, 4000));
  EXPECT_EQ(with_notes.untrusted[2].id, "r4");
  EXPECT_EQ(with_notes.untrusted[2].text, long_note);

  struct Signed {
    std::string owner;
    std::string signature;
    bool line;
  };
  for (const auto& c : std::vector<Signed>{
           {"J.\u00a0\u00dcnal", "Best,\nJ. \u00dcNAL", true},
           {"J Roe", "Best,\nroe", true},
           {"J Roe", "j", false},
           // A one-letter initial stays one letter, though İ lowers to two code points.
           {"\u0130 Y\u0131lmaz", "Best,\n\u0130.", false},
           {"\u0130 Y\u0131lmaz", "Best,\nY\u0131LMAZ", true},
       }) {
    auto signed_ctx = base;
    signed_ctx.owner_name = c.owner;
    signed_ctx.signature_text = c.signature;
    EXPECT_EQ(reply::build_request(signed_ctx).instruction.find("My signature follows") !=
                  std::string::npos,
              c.line)
        << c.owner;
  }
}

// A thread with no mail to answer (every mail the owner's or excluded) keeps the role and the
// asked-or-prepared lines but none about a target; the owner's name in the addressed test is
// cut to its first characters; an excluded mail of the owner's still counts as written to.
TEST(ReplyRequestLines, WithoutATargetTheRoleAndPreparedLinesStay) {
  reply::ReplyContext ctx;
  ctx.account.id = 1;
  context::ThreadMessage mine;
  mine.id = 3;
  mine.subject = "Fwd: plan";
  mine.text = "";
  mine.from_me = true;
  context::ThreadMessage hidden;
  hidden.id = 4;
  hidden.subject = "Code";
  hidden.text = "";
  hidden.excluded = true;
  ctx.messages = {mine, hidden};
  ctx.attachment_lines[3] = "forwarded email a.eml";
  ctx.my_role = "cc";
  ctx.prepared = true;
  ctx.history_on = true;
  std::string name;
  for (int i = 0; i < 100; ++i) name += "\u00e9";
  ctx.owner_name = name;
  const auto request = reply::build_request(ctx);
  EXPECT_THAT(request.untrusted, ::testing::SizeIs(1));
  const std::string& got = request.instruction;
  EXPECT_TRUE(got.starts_with(
      "That email was addressed to others; I was only in Cc. Answer only for my own part; the "
      "addressees answer for theirs \xe2\x80\x94 never say what they will do.\nBecause I was not "
      "in To, first decide whether that email plainly addresses me personally (my name: " +
      name.substr(0, 160) + "): it greets me by name"))
      << got;
  EXPECT_THAT(got, ::testing::HasSubstr("\nI did not ask for this reply: it is prepared in "
                                        "advance."));
  for (const char* absent :
       {"Write the reply to email", "forwards another message", "has attachments",
        "adds no text of its own", "I have not written to this person before"}) {
    EXPECT_THAT(got, ::testing::Not(::testing::HasSubstr(absent))) << absent;
  }
  // With only the excluded mail the owner's, nobody written to shows: the first-contact line.
  ctx.messages[0].from_me = false;
  ctx.messages[0].excluded = true;
  ctx.messages[1].from_me = true;
  EXPECT_THAT(reply::build_request(ctx).instruction,
              ::testing::Not(::testing::HasSubstr("I have not written to this person before")));
  ctx.messages[1].from_me = false;
  EXPECT_THAT(reply::build_request(ctx).instruction,
              ::testing::HasSubstr("I have not written to this person before"));
}

// An old target's block is cut to its characters before its attachment names are added, and
// it goes first; the sources are every piece the model was shown, each on its own line.
TEST(ReplyRequestLines, ATargetBlockIsCutBeforeItsAttachmentsAndSourcesKeepTheirOrder) {
  reply::ReplyContext ctx;
  ctx.account.id = 1;
  ctx.account.address = "me@example.com";
  for (std::int64_t id = 1; id <= 11; ++id) {
    context::ThreadMessage mail;
    mail.id = id;
    mail.subject = "S" + std::to_string(id);
    mail.text = "T" + std::to_string(id);
    mail.from_address = "a" + std::to_string(id) + "@example.com";
    mail.excluded = id == 11;
    ctx.messages.push_back(mail);
  }
  for (int i = 0; i < 30'000; ++i) ctx.messages[0].text += "\u0436";
  ctx.messages[0].to = {"b@example.com", "c@example.com"};
  ctx.messages[0].cc = {"d@example.com"};
  ctx.attachment_lines[1] = "Attachments (names only, contents not read): a.pdf";
  ctx.target = 1;
  const auto request = reply::build_request(ctx);
  ASSERT_EQ(request.untrusted.size(), 9u);
  EXPECT_EQ(request.untrusted[0].id, "m1");
  EXPECT_EQ(request.untrusted[1].id, "m3");
  EXPECT_EQ(request.untrusted[8].id, "m10");
  const std::string tail = "\n" + ctx.attachment_lines[1];
  const auto& first = request.untrusted[0].text;
  ASSERT_TRUE(first.ends_with(tail));
  EXPECT_EQ(base::utf8_char_count(std::string_view(first).substr(0, first.size() - tail.size())),
            24'000u);

  reply::ReplyContext small;
  small.account.address = "me@example.com";
  context::ThreadMessage shown;
  shown.subject = "Lunch";
  shown.text = "Friday?";
  shown.from_address = "ann@example.com";
  shown.to = {"me@example.com", "bo@example.com"};
  shown.cc = {"cy@example.com"};
  context::ThreadMessage hidden = shown;
  hidden.subject = "Hidden";
  hidden.excluded = true;
  small.messages = {shown, hidden};
  small.instruction = " short ";
  small.knowledge = {{1, "Office at 5th"}};
  small.research = {{2, "Cafe opens at 9"}};
  history::HistoryMail earlier;
  earlier.text = "Hi Ann";
  small.history = {earlier};
  small.signature_text = "Bo";
  EXPECT_EQ(reply::link_sources(small),
            "Lunch\nFriday?\nann@example.com\nme@example.com\nbo@example.com\ncy@example.com\n"
            " short \nOffice at 5th\nCafe opens at 9\nHi Ann\nBo\nme@example.com\n");
}

}  // namespace
}  // namespace orvel::assist
