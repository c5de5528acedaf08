// AI draft jobs: the marker filter over streamed pieces, delta frames one block per line,
// commitments of a reply, frames as JSON, and attaching to a job with replay or snapshot.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "orvel/assist/ai_draft.h"
#include "orvel/assist/assist.h"
#include "orvel/assist/db.h"
#include "orvel/kernel/context.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/kernel/stream_jobs.h"
#include "orvel/testing/coroutine.h"

namespace orvel::assist {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;

// ---- marker filter ------------------------------------------------------------------------------

struct Released {
  std::vector<std::string> pieces;
  MarkerFilter filter;
};

Released feed(const std::vector<std::string>& pieces) {
  Released out;
  for (const auto& piece : pieces) out.pieces.push_back(out.filter.push(piece));
  return out;
}

TEST(MarkerFilter, CommitmentSplitAcrossPiecesIsRemovedAndRecorded) {
  auto run = feed({"Hello [", "[commit:Meeting]]Tuesday at 10", "[[/commit]] works"});
  EXPECT_THAT(run.pieces, ElementsAre("Hello ", "Tuesday at 10", " works"));
  EXPECT_EQ(run.filter.text(), "Hello Tuesday at 10 works");
  EXPECT_THAT(run.filter.spans(), ElementsAre(MarkedSpan{6, 19, "meeting"}));
}

TEST(MarkerFilter, MarkerTable) {
  struct Case {
    std::string input;
    std::string text;
    std::optional<std::string> no_reply;
    std::optional<bool> to_owner;
    std::vector<MarkedSpan> spans;
  };
  const Case cases[] = {
      {"[[no_reply: ack_only]]", "", "ack_only", {}, {}},
      // Any Unicode white space is trimmed around the content and the reason.
      {"[[\u3000No_Reply:\u00a0ack_only\u2028]]", "", "ack_only", {}, {}},
      {"[[addressed_to_owner:\u00a0yes\u0085]]", "", {}, true, {}},
      {"[[NO-REPLY reason=Quote-Echo]]", "", "quote_echo", {}, {}},
      {"[[no_reply]]", "", "other", {}, {}},
      {"[[no_reply: thanks2]]", "", "other", {}, {}},
      {"[[no_reply: " + std::string(33, 'a') + "]]", "", "other", {}, {}},
      {"[[no_reply:a]] x [[no_reply:b]]", " x ", "b", {}, {}},
      {"[[addressed_to_owner: yes]]", "", {}, true, {}},
      {"[[addressed-to-owner=no]]", "", {}, false, {}},
      // 18 bytes with nothing after the word read as false; 17 bytes are no marker.
      {"[[addressed_to_owner]]", "", {}, false, {}},
      {"[[addressed_to_owne]]", "[[addressed_to_owne]]", {}, {}, {}},
      // Every leading "no_reply", then "reason=", are dropped before the reason is read.
      {"[[no_replyno-reply = reason= thanks ]]", "", "thanks", {}, {}},
      // Only ASCII letters are lowered: the label keeps "É".
      {"[[COMMIT:DAT\u00c9]]x[[/commit]]", "x", {}, {}, {{0, 1, "dat\u00c9"}}},
      {"[[see note]] [[]] [[x]]", "[[see note]] [[]] [[x]]", {}, {}, {}},
      {"[[/commit]]a", "a", {}, {}, {}},
      {"[[commit:a]][[/commit]]b", "b", {}, {}, {}},
      {"a[[commit: date]]b c[[/commit]]", "ab c", {}, {}, {{1, 4, " date"}}},
      {"a[[commit:]]b[[\u00a0/COMMIT\u3000]]", "ab", {}, {}, {{1, 2, ""}}},
      {"[[no-reply]]", "", "other", {}, {}},
      {"[[no_reply:" + std::string(32, 'a') + "]]", "", std::string(32, 'a'), {}, {}},
      {"[[Addressed-To-Owner = TRUE ]]", "", {}, true, {}},
      {"[[addressed_to_owner: yes please]]", "", {}, false, {}},
      {"[[no_reply: \u00e4rger]]", "", "other", {}, {}},
      {"[[commit]]x", "[[commit]]x", {}, {}, {}},
      // A second opening discards the first.
      {"[[commit:date]]x[[commit:money]]y[[/commit]]", "xy", {}, {}, {{1, 2, "money"}}},
  };
  for (const auto& c : cases) {
    auto run = feed({c.input});
    run.filter.finish();
    EXPECT_EQ(run.filter.text(), c.text) << c.input;
    EXPECT_EQ(run.filter.no_reply(), c.no_reply) << c.input;
    EXPECT_EQ(run.filter.addressed_to_owner(), c.to_owner) << c.input;
    EXPECT_EQ(run.filter.spans(), c.spans) << c.input;
  }
}

TEST(MarkerFilter, HoldsAtMostAnUnfinishedMarkerOrOneBracket) {
  // 48 bytes pending after "[[" are held; one more without "]]" releases "[[" as text and
  // scans the rest again.
  MarkerFilter filter;
  const std::string opening = "[[" + std::string(46, 'x');
  EXPECT_EQ(filter.push(opening), "");
  EXPECT_EQ(filter.pending(), opening);
  EXPECT_EQ(filter.push("y"), opening + "y");
  EXPECT_EQ(filter.pending(), "");

  MarkerFilter bracket;
  EXPECT_EQ(bracket.push("a["), "a");
  EXPECT_EQ(bracket.push("b"), "[b");

  MarkerFilter open;
  EXPECT_EQ(open.push("ok [[commit: x"), "ok ");
  EXPECT_EQ(open.finish(), "[[commit: x");
  EXPECT_EQ(open.text(), "ok [[commit: x");
  EXPECT_EQ(open.pending(), "");
}

// Any chunking of the same answer gives the same text and records.
TEST(MarkerFilter, ChunkingDoesNotChangeTheResult) {
  const std::string answer =
      "Hi [[addressed_to_owner:yes]]Ann,\n[[commit:date]]Friday[[/commit]] suits me "
      "[[see]] and [[no_reply:ack]] [";
  MarkerFilter whole;
  whole.push(answer);
  whole.finish();
  for (std::size_t size = 1; size <= 7; ++size) {
    MarkerFilter chunked;
    for (std::size_t at = 0; at < answer.size(); at += size) chunked.push(answer.substr(at, size));
    chunked.finish();
    EXPECT_EQ(chunked.text(), whole.text()) << size;
    EXPECT_EQ(chunked.spans(), whole.spans()) << size;
    EXPECT_EQ(chunked.no_reply(), whole.no_reply()) << size;
    EXPECT_EQ(chunked.addressed_to_owner(), whole.addressed_to_owner()) << size;
  }
}

// ---- frames -------------------------------------------------------------------------------------

// A kernel job with nobody attached yet, and the frames it buffered.
struct BareJob {
  std::shared_ptr<kernel::Job> job = std::make_shared<kernel::Job>(
      kernel::JobId::generate(), kernel::Principal::user(), std::nullopt, "ai.job.attach", nullptr);
  std::shared_ptr<FrameEmitter> frames =
      std::make_shared<FrameEmitter>(kernel::FrameSender(std::weak_ptr<kernel::Job>(job)));
  std::shared_ptr<JobState> state =
      std::make_shared<JobState>(1, contract::ids::DraftId::generate(), job->token());

  std::vector<json> sent() const {
    auto [sink, rx] = kernel::ChannelSink::make();
    (void)job->attach(std::nullopt, sink);
    std::vector<json> out;
    for (auto& [id, item] : rx.drain()) {
      if (const auto* frame = std::get_if<kernel::StreamFrame>(&item)) out.push_back(*frame->value);
    }
    return out;
  }
};

json delta(std::string text, std::uint32_t block) {
  return {{"type", "delta"}, {"text", std::move(text)}, {"blockPath", {block}}};
}

TEST(DraftSink, ReleasedLinesBecomeDeltasOneBlockPerLine) {
  BareJob bare;
  DraftSink sink(bare.state, bare.frames);
  sink.text_delta("x\ny\n");      // two line feeds before the next piece
  sink.text_delta("a\nb");        // block 2, then 3
  sink.text_delta("\n");          // a lone line feed opens block 4 with an empty frame
  sink.text_delta("\nc[[no_re");  // no frame for the empty first part; "c" opens block 5
  sink.text_delta("ply]]");       // releases nothing: no frame
  EXPECT_THAT(bare.sent(), ElementsAre(delta("x", 0), delta("y", 1), delta("", 2), delta("a", 2),
                                       delta("b", 3), delta("", 4), delta("c", 5)));
  std::lock_guard lock(bare.state->mutex);
  EXPECT_EQ(bare.state->last_seq, 7u);
  EXPECT_EQ(bare.state->marker.no_reply(), "other");
}

TEST(DraftFrames, JsonFormsAndReadBack) {
  const auto draft = contract::ids::DraftId::generate();
  const auto job = kernel::JobId::generate();
  const json status =
      contract::to_value(DraftFrame(draft_frame::Status{AiJobStatus::kRunning, {}})).value();
  EXPECT_EQ(status, (json{{"type", "status"}, {"status", "running"}, {"messageKey", nullptr}}));
  const json done = contract::to_value(DraftFrame(draft_frame::Done{draft, 4})).value();
  EXPECT_EQ(done, (json{{"type", "done"}, {"draftId", draft.to_string()}, {"rev", 4}}));
  // Read back from an object or from the array form: the tag, then the fields in order.
  auto from_array = contract::from_value<DraftFrame>(json::array({"done", draft.to_string(), 4}));
  ASSERT_TRUE(from_array.has_value());
  EXPECT_EQ(std::get<draft_frame::Done>(*from_array), (draft_frame::Done{draft, 4}));
  EXPECT_FALSE(contract::from_value<DraftFrame>(json("done")).has_value());

  const AiJobResult result{job, draft, AiJobStatus::kCancelled, 9};
  auto value = contract::to_value(result).value();
  EXPECT_EQ(value, (json{{"jobId", job.to_string()},
                         {"draftId", draft.to_string()},
                         {"status", "cancelled"},
                         {"rev", 9}}));
  auto back = contract::from_value<AiJobResult>(
      json::array({job.to_string(), draft.to_string(), "cancelled", 9}));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, result);
}

TEST(DraftFrames, AttachInputsAreReadStrictly) {
  const std::string job = kernel::JobId::generate().to_string();
  struct Case {
    json in;
    std::optional<std::optional<std::uint64_t>> want;  // none: refused
  };
  const Case cases[] = {
      {{{"jobId", job}}, std::optional<std::uint64_t>{}},
      {{{"jobId", job}, {"fromSeq", nullptr}}, std::optional<std::uint64_t>{}},
      {{{"jobId", job}, {"fromSeq", 0}}, std::optional<std::uint64_t>{0}},
      {{{"jobId", job}, {"fromSeq", 12}}, std::optional<std::uint64_t>{12}},
      {json::array({job, 7}), std::optional<std::uint64_t>{7}},
      {json::array({job, nullptr}), std::optional<std::uint64_t>{}},
      {json::array({job}), std::nullopt},
      {json::array({job, 1, 2}), std::nullopt},
      {{{"jobId", job}, {"fromSeq", 1.0}}, std::nullopt},
      {{{"jobId", job}, {"fromSeq", 18446744073709551615ULL}},
       std::optional<std::uint64_t>{18446744073709551615ULL}},
      {{{"jobId", job}, {"fromSeq", -1}}, std::nullopt},
      {{{"jobId", job}, {"fromSeq", "3"}}, std::nullopt},
      {{{"jobId", job}, {"other", 1}}, std::nullopt},
      {{{"fromSeq", 1}}, std::nullopt},
      {{{"jobId", "not-a-uuid"}}, std::nullopt},
      {json(job), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = contract::from_value<AiJobAttachInput>(c.in);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.in.dump();
    if (got) {
      EXPECT_EQ(got->job_id.to_string(), job);
      EXPECT_EQ(got->from_seq, *c.want) << c.in.dump();
    }
  }
}

// ---- commitments --------------------------------------------------------------------------------

TEST(CommitmentSpans, MarkedFirstThenDetectedThatOverlapNothing) {
  const auto draft = contract::ids::DraftId::generate();
  const std::string text = "I will send **the contract** by Friday. We agreed to pay $400.";
  const auto marked_end = text.find(" by");
  auto spans = ai_draft::commitment_spans(draft, 1, text, {{7, marked_end, "agreement"}});
  ASSERT_TRUE(spans.has_value());
  ASSERT_FALSE(spans->records.empty());
  EXPECT_EQ(spans->records[0].kind, "agreement");
  EXPECT_EQ(spans->records[0].text, "send the contract");
  // The id is minted from its five parts in their order: the word, the draft, the
  // generation, the start and the span's text as written (Markdown included).
  const auto minted = mint_id({"commitment", draft.to_string(), "1", "7",
                               std::string_view(text).substr(7, marked_end - 7)});
  ASSERT_TRUE(minted.has_value());
  EXPECT_EQ(spans->records[0].commitment_id, minted->to_string());
  for (std::size_t i = 1; i < spans->ranges.size(); ++i) {
    EXPECT_LE(spans->ranges[i - 1].start, spans->ranges[i].start);
    // Nothing detected overlaps the marked span.
    EXPECT_GE(spans->ranges[i].start, marked_end);
  }
  // Ids are stable for the same draft, generation, start and text, and change with the
  // generation.
  auto again = ai_draft::commitment_spans(draft, 1, text, {{7, marked_end, "agreement"}});
  auto later = ai_draft::commitment_spans(draft, 2, text, {{7, marked_end, "agreement"}});
  EXPECT_EQ(again->records[0].commitment_id, spans->records[0].commitment_id);
  EXPECT_NE(later->records[0].commitment_id, spans->records[0].commitment_id);
  // Ranges outside the text or inside a character are skipped.
  auto skipped = ai_draft::commitment_spans(draft, 1, "caf\xc3\xa9", {{4, 5, "x"}, {2, 9, "y"}});
  ASSERT_TRUE(skipped.has_value());
  EXPECT_TRUE(skipped->records.empty());
}

// The tail is the body's part that compose keeps below an AI write: written with the text,
// the draft would show it twice.
TEST(PartialDoc, OpenCommitmentRunsToTheEndAndTheTailStaysOut) {
  BareJob bare;
  std::lock_guard lock(bare.state->mutex);
  bare.state->tail.content.push_back(contract::docv1::node::HorizontalRule{});
  bare.state->marker.push("Sure, [[commit:meeting]]see you then");
  auto [doc, commitments] = ai_draft::partial_doc(*bare.state, 1).value();
  ASSERT_EQ(commitments.records.size(), 1u);
  EXPECT_EQ(commitments.records[0].text, "see you then");
  EXPECT_EQ(commitments.ranges[0].end, bare.state->marker.text().size());
  ASSERT_EQ(doc.content.size(), 1u);
  EXPECT_FALSE(std::holds_alternative<contract::docv1::node::HorizontalRule>(doc.content[0]));

  // An opening at the very end of the text adds nothing.
  BareJob empty;
  std::lock_guard other(empty.state->mutex);
  empty.state->marker.push("Fine. [[commit:date]]");
  EXPECT_TRUE(ai_draft::partial_doc(*empty.state, 1)->second.records.empty());
}

// ---- attaching ---------------------------------------------------------------------------------

// Jobs registered as the job start registers them, with a body the test drives: it waits
// for `release`, then ends with the job's result (or `fail`'s error).
class AttachTest : public ::testing::Test {
 protected:
  struct Started {
    kernel::JobId id;
    std::shared_ptr<JobState> state;
    std::shared_ptr<FrameEmitter> frames;
    kernel::CancelToken release;
  };

  Started start(const kernel::Caller& caller, std::optional<ApiError> fail = std::nullopt) {
    auto job = streams_->make_job(caller, "ai.job.attach", nullptr);
    Started started{job->id(),
                    std::make_shared<JobState>(1, contract::ids::DraftId::generate(), job->token()),
                    std::make_shared<FrameEmitter>(kernel::FrameSender(std::weak_ptr(job))),
                    kernel::CancelToken()};
    auto body = [](Started s, std::optional<ApiError> fail) -> asio::awaitable<kernel::OpResult> {
      co_await s.release.wait();
      if (fail) co_return std::unexpected(*fail);
      if (s.state->token.cancelled())
        co_return std::unexpected(ApiError(ErrorCode::kInternal, "x"));
      AiJobResult result{s.id, s.state->draft_id, AiJobStatus::kDone, 3};
      co_return contract::to_value(result).value();
    };
    streams_->spawn(job, body(started, std::move(fail)));
    assist_->jobs().insert(started.id, started.state);
    return started;
  }

  static void deltas(const Started& job, int count, const std::string& prefix = "t") {
    for (int i = 0; i < count; ++i) {
      DraftSink(job.state, job.frames).text_delta(prefix + std::to_string(i) + "\n");
    }
  }

  // One attach call, its frames collected in a kernel job of its own.
  struct Attached {
    std::shared_ptr<kernel::Job> own;
    kernel::CancelToken cancel;
    std::shared_ptr<orvel::testing::Outcome<Result<AiJobResult>>> outcome;

    std::vector<json> frames() const {
      auto [sink, rx] = kernel::ChannelSink::make();
      (void)own->attach(std::nullopt, sink);
      std::vector<json> out;
      for (auto& [id, item] : rx.drain()) {
        if (const auto* f = std::get_if<kernel::StreamFrame>(&item)) out.push_back(*f->value);
      }
      return out;
    }
  };

  Attached attach(const kernel::Caller& caller, const kernel::JobId& id,
                  std::optional<std::uint64_t> from_seq) {
    Attached a;
    a.own = std::make_shared<kernel::Job>(kernel::JobId::generate(), caller.principal(),
                                          std::nullopt, "ai.job.attach", nullptr);
    kernel::frame::Call<Assist> call{kernel::frame::open_call(ctx_, caller), assist_};
    a.outcome = orvel::testing::spawn_on(
        io_, ai_draft::attach(std::move(call), AiJobAttachInput{id, from_seq},
                              kernel::FrameSender(std::weak_ptr(a.own)), a.cancel));
    settle();
    return a;
  }

  void settle() {
    io_.restart();
    io_.poll();
  }

  asio::io_context io_;
  std::shared_ptr<kernel::StreamJobs> streams_ =
      std::make_shared<kernel::StreamJobs>(io_.get_executor());
  std::shared_ptr<Assist> assist_ = std::make_shared<Assist>(nullptr, nullptr, nullptr);
  kernel::Ctx ctx_ = kernel::Ctx::builder().provide(streams_).provide(assist_).build();
  const kernel::Caller main_ = kernel::Caller::ui("main");
};

std::vector<std::string> texts(const std::vector<json>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) {
    out.push_back(f.at("type") == "delta" ? f.at("text").get<std::string>()
                                          : f.at("type").get<std::string>());
  }
  return out;
}

TEST_F(AttachTest, WithoutPositionReplaysEveryFrameThenLiveOnesThenTheResult) {
  auto job = start(main_);
  settle();
  deltas(job, 2);
  // Another window of the front end may follow the job.
  auto a = attach(kernel::Caller::ui("compose-7"), job.id, std::nullopt);
  deltas(job, 1, "live");
  settle();
  EXPECT_THAT(texts(a.frames()), ElementsAre("t0", "", "t1", "", "live0", ""));
  job.release.cancel();
  ASSERT_TRUE(orvel::testing::run_until(io_, [&] { return a.outcome->done; }));
  auto result = a.outcome->get();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, AiJobStatus::kDone);
  EXPECT_EQ(result->draft_id, job.state->draft_id);
  // The call numbers its own frames from 1.
  auto frames = a.frames();
  EXPECT_EQ(frames.size(), 6u);
}

TEST_F(AttachTest, SnapshotWhenAPositionIsGivenOrFramesWereDropped) {
  auto job = start(main_);
  settle();
  {
    std::lock_guard lock(job.state->mutex);
    job.state->tail.content.push_back(contract::docv1::node::HorizontalRule{});
    job.state->rev = 5;
    job.state->status = AiJobStatus::kRunning;
  }
  deltas(job, 300);  // 600 frames: more than the kernel keeps
  struct Case {
    std::optional<std::uint64_t> from_seq;
  };
  for (const auto& c : {Case{std::nullopt}, Case{0}, Case{599}}) {
    auto a = attach(main_, job.id, c.from_seq);
    DraftSink(job.state, job.frames).text_delta("after");
    settle();
    auto frames = a.frames();
    ASSERT_EQ(frames.size(), 2u);
    const auto& snapshot = frames[0];
    EXPECT_EQ(snapshot.at("type"), "snapshot");
    EXPECT_EQ(snapshot.at("rev"), 5);
    EXPECT_EQ(snapshot.at("status"), "running");
    EXPECT_EQ(snapshot.at("draftId"), job.state->draft_id.to_string());
    const auto& content = snapshot.at("body").at("content");
    EXPECT_EQ(content.back().at("type"), "horizontalRule");
    EXPECT_EQ(content.front().at("content").at(0).at("text"), "t0");
    EXPECT_EQ(frames[1], delta("after", 300));
    a.cancel.cancel();
    settle();
  }
}

TEST_F(AttachTest, SnapshotOfAnEmptyTextIsTheTailAlone) {
  auto job = start(main_);
  settle();
  {
    std::lock_guard lock(job.state->mutex);
    job.state->tail.content.push_back(contract::docv1::node::HorizontalRule{});
    job.state->marker.push("one\r\n\ntwo\n");
  }
  auto a = attach(main_, job.id, 0);
  auto content = a.frames().at(0).at("body").at("content");
  ASSERT_EQ(content.size(), 4u);
  EXPECT_EQ(content[0].at("content").at(0).at("text"), "one");
  EXPECT_FALSE(content[1].contains("content") && !content[1].at("content").empty());
  EXPECT_EQ(content[2].at("content").at(0).at("text"), "two");
  a.cancel.cancel();
  settle();

  auto bare = start(main_);
  settle();
  {
    std::lock_guard lock(bare.state->mutex);
    bare.state->tail.content.push_back(contract::docv1::node::HorizontalRule{});
  }
  auto b = attach(main_, bare.id, 0);
  EXPECT_EQ(b.frames().at(0).at("body").at("content").size(), 1u);
  b.cancel.cancel();
  settle();
}

TEST_F(AttachTest, FinishedJobsAnswerAtOnce) {
  auto done = start(main_);
  auto failed = start(main_, ApiError(ErrorCode::kProviderUnavailable, "model unavailable"));
  settle();
  deltas(done, 1);
  done.release.cancel();
  failed.release.cancel();
  settle();
  auto a = attach(main_, done.id, std::nullopt);
  ASSERT_TRUE(a.outcome->done);
  EXPECT_THAT(texts(a.frames()), ElementsAre("t0", ""));
  EXPECT_EQ(a.outcome->get()->status, AiJobStatus::kDone);
  auto b = attach(main_, failed.id, std::nullopt);
  ASSERT_TRUE(b.outcome->done);
  EXPECT_EQ(b.outcome->get().error().message, "model unavailable");
}

// A frame that is no draft frame is passed over; a final value that is no job result, and a
// context without the assist service, are internal errors.
TEST_F(AttachTest, WhatDoesNotReadAsTheJobsOwnIsSkippedOrRefused) {
  auto job = streams_->make_job(main_, "ai.job.attach", nullptr);
  auto state = std::make_shared<JobState>(1, contract::ids::DraftId::generate(), job->token());
  auto frames = std::make_shared<FrameEmitter>(kernel::FrameSender(std::weak_ptr(job)));
  kernel::CancelToken release;
  auto body = [](kernel::CancelToken release) -> asio::awaitable<kernel::OpResult> {
    co_await release.wait();
    co_return json("not a result");
  };
  streams_->spawn(job, body(release));
  assist_->jobs().insert(job->id(), state);
  settle();
  frames->emit(AiJobResult{job->id(), state->draft_id, AiJobStatus::kDone, 1});
  DraftSink(state, frames).text_delta("kept");
  auto a = attach(main_, job->id(), std::nullopt);
  release.cancel();
  ASSERT_TRUE(orvel::testing::run_until(io_, [&] { return a.outcome->done; }));
  EXPECT_THAT(texts(a.frames()), ElementsAre("kept"));
  EXPECT_THAT(a.outcome->get().error(),
              testing::ApiErrorIs(ErrorCode::kInternal, "job result decoding failed"));

  auto other = start(main_);
  settle();
  kernel::frame::Call<Assist> bare{kernel::frame::open_call(ctx_, main_), nullptr};
  auto unwired = orvel::testing::spawn_on(
      io_, ai_draft::attach(std::move(bare), AiJobAttachInput{other.id, std::nullopt},
                            kernel::FrameSender(std::weak_ptr(job)), kernel::CancelToken()));
  ASSERT_TRUE(orvel::testing::run_until(io_, [&] { return unwired->done; }));
  EXPECT_THAT(unwired->get().error(),
              testing::ApiErrorIs(ErrorCode::kInternal, "service not wired"));
  other.release.cancel();
  settle();
}

TEST_F(AttachTest, CancellingTheCallLeavesTheJobRunning) {
  auto job = start(main_);
  settle();
  auto a = attach(main_, job.id, std::nullopt);
  a.cancel.cancel();
  ASSERT_TRUE(orvel::testing::run_until(io_, [&] { return a.outcome->done; }));
  EXPECT_EQ(a.outcome->get().error().code, ErrorCode::kCancelled);
  EXPECT_FALSE(job.state->token.cancelled());
  deltas(job, 1);
  auto b = attach(main_, job.id, std::nullopt);
  EXPECT_THAT(texts(b.frames()), ElementsAre("t0", ""));
  job.release.cancel();
  ASSERT_TRUE(orvel::testing::run_until(io_, [&] { return b.outcome->done; }));
  EXPECT_TRUE(b.outcome->get().has_value());
}

// A later attach takes the job's sink; the earlier call, whose channel closed without a final
// item, answers with the job as it stands instead of waiting on.
TEST_F(AttachTest, AClosedChannelAnswersWithTheJobAsItStands) {
  auto job = start(main_);
  settle();
  {
    std::lock_guard lock(job.state->mutex);
    job.state->rev = 4;
    job.state->status = AiJobStatus::kRunning;
  }
  for (const std::optional<std::uint64_t> from_seq : {std::optional<std::uint64_t>(), {0}}) {
    auto a = attach(main_, job.id, from_seq);
    ASSERT_FALSE(a.outcome->done);
    auto b = attach(kernel::Caller::ui("compose-7"), job.id, std::nullopt);
    ASSERT_TRUE(a.outcome->done);
    auto result = a.outcome->get();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, (AiJobResult{job.id, job.state->draft_id, AiJobStatus::kRunning, 4}));
    EXPECT_FALSE(b.outcome->done);
    b.cancel.cancel();
    settle();
  }
  job.release.cancel();
  settle();
}

// A call cancelled after a later attach took the job's sink lets go of nothing: the later
// call stays attached and still gets the job's frames and result.
TEST_F(AttachTest, ACancelledEarlierCallLeavesTheLaterCallsSinkAttached) {
  auto job = start(main_);
  settle();
  auto a = attach(main_, job.id, std::nullopt);
  ASSERT_FALSE(a.outcome->done);
  // The later call starts, then the earlier one is cancelled, before either runs: the later
  // call takes the sink first, and the earlier one wakes to its cancellation.
  Attached b;
  b.own = std::make_shared<kernel::Job>(kernel::JobId::generate(), main_.principal(), std::nullopt,
                                        "ai.job.attach", nullptr);
  kernel::frame::Call<Assist> call{kernel::frame::open_call(ctx_, main_), assist_};
  b.outcome = orvel::testing::spawn_on(
      io_, ai_draft::attach(std::move(call), AiJobAttachInput{job.id, std::nullopt},
                            kernel::FrameSender(std::weak_ptr(b.own)), b.cancel));
  a.cancel.cancel();
  settle();
  ASSERT_TRUE(a.outcome->done);
  EXPECT_EQ(a.outcome->get().error().code, ErrorCode::kCancelled);
  EXPECT_FALSE(b.outcome->done);
  deltas(job, 1);
  job.release.cancel();
  ASSERT_TRUE(orvel::testing::run_until(io_, [&] { return b.outcome->done; }));
  auto result = b.outcome->get();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, AiJobStatus::kDone);
  EXPECT_THAT(texts(b.frames()), ElementsAre("t0", ""));
}

// Cancelling is for the job's own principal, and a caller limited to accounts finds a job only
// when every account of the job is among its own; a job of every account stays out of reach.
TEST_F(AttachTest, CancelFindsOnlyJobsOfTheSamePrincipalAndAccounts) {
  using kernel::AccountId;
  const auto mcp = [](std::vector<AccountId> accounts) {
    return kernel::Caller::mcp(5, {kernel::Scope::kDraft}, std::move(accounts));
  };
  struct Case {
    const char* name;
    kernel::Caller owner, canceller;
    bool found;
  };
  const std::vector<Case> cases = {
      {"the same client, more accounts", mcp({AccountId(1)}), mcp({AccountId(1), AccountId(2)}),
       true},
      {"the same client, other accounts", mcp({AccountId(1)}), mcp({AccountId(2)}), false},
      {"another client", mcp({AccountId(1)}),
       kernel::Caller::mcp(6, {kernel::Scope::kDraft}, {AccountId(1)}), false},
      {"a workflow", mcp({AccountId(1)}), kernel::Caller::workflow(5, {AccountId(1)}), false},
      {"another window", kernel::Caller::ui("compose-3"), main_, true},
      {"a job of every account", main_,
       [&] {
         auto limited = main_;
         limited.accounts = std::vector{AccountId(1)};
         return limited;
       }(),
       false},
  };
  for (const auto& c : cases) {
    auto job = start(c.owner);
    settle();
    auto cancelled = ai_draft::cancel(ctx_, c.canceller, job.id);
    EXPECT_EQ(cancelled.has_value(), c.found) << c.name;
    if (!c.found) {
      EXPECT_THAT(cancelled.error(),
                  testing::ApiErrorIs(ErrorCode::kNotFound, "stream job not found"))
          << c.name;
    }
    EXPECT_EQ(job.state->token.cancelled(), c.found) << c.name;
    job.release.cancel();
    settle();
  }
}

TEST_F(AttachTest, OtherCallersAndForgottenJobsAreNotFound) {
  auto job = start(main_);
  settle();
  const auto outsider = kernel::Caller::mcp(4, {kernel::Scope::kDraft}, {});
  auto a = attach(outsider, job.id, std::nullopt);
  ASSERT_TRUE(a.outcome->done);
  EXPECT_EQ(a.outcome->get().error().message, "stream job not found");
  auto refused = ai_draft::cancel(ctx_, outsider, job.id);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "stream job not found");
  EXPECT_FALSE(job.state->token.cancelled());

  // 64 later jobs push the first out of the table even while it runs.
  std::vector<Started> later;
  for (int i = 0; i < 64; ++i) later.push_back(start(main_));
  settle();
  auto gone = attach(main_, job.id, std::nullopt);
  ASSERT_TRUE(gone.outcome->done);
  EXPECT_EQ(gone.outcome->get().error().message, "stream job not found");
  EXPECT_NE(assist_->jobs().get(later.front().id), nullptr);

  // The owner's cancel reaches the job's token; the job ends CANCELLED whatever its run
  // reported.
  ASSERT_TRUE(ai_draft::cancel(ctx_, main_, job.id).has_value());
  EXPECT_TRUE(job.state->token.cancelled());
  settle();
  EXPECT_EQ(streams_->status(main_, job.id).value(), kernel::StreamStatus::kCancelled);

  const auto none = kernel::Ctx::builder().build();
  EXPECT_EQ(ai_draft::cancel(none, main_, job.id).error().message, "service not wired");
  for (auto& s : later) s.release.cancel();
  settle();
}

}  // namespace
}  // namespace orvel::assist
