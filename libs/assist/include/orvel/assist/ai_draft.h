// Interactive AI reply drafts as jobs. Each job exists twice: as a kernel stream job, which
// buffers its frames and final result for whoever attaches, and as a JobState in the assist
// component's JobTable, which holds the draft being written. The model's text goes through
// the job's MarkerFilter (DraftSink) and out as numbered "delta" frames; an attach call
// replays the buffered frames, or sends a snapshot of the draft when frames were dropped or
// a position was given, then follows the job to its end.
//
//   auto state = std::make_shared<JobState>(account, draft, token);
//   auto sink = std::make_shared<DraftSink>(state, emitter);   // the model call's FrameSink
//   ai_draft::send_frame(*state, &emitter, draft_frame::Status{AiJobStatus::kRunning, {}});
//   auto [doc, commitments] = *ai_draft::partial_doc(*state, generation);  // lock held
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "orvel/assist/db.h"
#include "orvel/assist/doctext.h"
#include "orvel/assist/frames.h"
#include "orvel/assist/inputs.h"
#include "orvel/assist/job_state.h"
#include "orvel/assist/marker.h"
#include "orvel/assist/records.h"
#include "orvel/kernel/cancel.h"
#include "orvel/kernel/llm_client.h"
#include "orvel/kernel/op_frame.h"

namespace orvel::store {
class Db;
}

namespace orvel::assist::reply {
struct ReplyContext;
}

namespace orvel::assist {

class Assist;

// The model call's receiver for an interactive draft: every piece goes through the job's
// marker filter; what it releases goes out as "delta" frames, one block per line.
class DraftSink final : public kernel::FrameSink {
 public:
  DraftSink(std::shared_ptr<JobState> state, std::shared_ptr<FrameEmitter> frames)
      : state_(std::move(state)), frames_(std::move(frames)) {}
  void text_delta(std::string_view piece) override;
  void tool_delta(std::string_view /*piece*/) override {}

  // While the run writes a checkpoint the stream waits: the pieces given meanwhile are kept
  // as they came, unread by the filter, and `release` feeds them in order before any later
  // piece. Call `hold` with the state's mutex held, so that it starts with the checkpoint's
  // copy of the text; `release` takes the mutex itself.
  void hold() { holding_ = true; }
  void release();

 private:
  void feed(std::string_view piece);  // the state's mutex held

  std::shared_ptr<JobState> state_;
  std::shared_ptr<FrameEmitter> frames_;
  // Under the state's mutex.
  bool holding_ = false;
  std::vector<std::string> held_;
};

namespace ai_draft {

// The commitments of a reply: the marked spans, then each detected one that overlaps none of
// them, ordered by position; ids are minted from the draft, generation, start and text.
struct Commitments {
  std::vector<StoredCommitment> records;
  std::vector<doctext::Marked> ranges;
};
[[nodiscard]] Result<Commitments> commitment_spans(const contract::ids::DraftId& draft,
                                                   std::uint64_t generation, std::string_view text,
                                                   const std::vector<MarkedSpan>& marked);

// The draft document of the text released so far, with its decisions: what an AI write
// puts above the body's kept tail.
// Call with the state's mutex held.
[[nodiscard]] Result<std::pair<contract::docv1::DocV1, Commitments>> partial_doc(
    const JobState& state, std::uint64_t generation);

// Sends one frame of the job and records its number; nothing without a sender.
void send_frame(JobState& state, FrameEmitter* frames, const DraftFrame& frame);

// The snapshot body: one paragraph per line of the released text, then the tail. Call with
// the state's mutex held.
[[nodiscard]] contract::docv1::DocV1 snapshot_body(const JobState& state);

// ---- the run ----

// What one run is given: the draft it writes for the AI record generation it was started
// with, the job's state and frames (none for a background refresh), and its token.
struct RunInputs {
  kernel::Ctx ctx;
  std::shared_ptr<Assist> assist;
  const store::Db* db = nullptr;
  std::shared_ptr<JobState> state;
  kernel::CancelToken token;
  contract::ids::DraftId draft;
  std::uint64_t generation = 1;
  std::shared_ptr<FrameEmitter> frames;
  // Set when an AI draft the owner edited is refreshed: no checkpoints, and the final text
  // replaces the owner's.
  bool replace_text = false;
  // The accounts of a caller limited to some (a workflow, an MCP client): the run reads the
  // earlier mails and knowledge of those accounts only. Absent: every account.
  std::optional<std::vector<std::int64_t>> scope;
};

// The revision last written, and whether a write was refused because the draft changed
// under the run (the owner's edit, or a newer generation).
struct RunOutcome {
  std::uint32_t rev = 0;
  bool edited = false;
};

// Checkpoints are written at most this often while the model streams.
inline constexpr std::chrono::milliseconds kCheckpointEvery{500};

// Loads the context, streams the model's reply into the draft with checkpoints, then
// judges it and writes the final text, withdraws the draft or leaves it as it was.
asio::awaitable<Result<RunOutcome>> generate(RunInputs in);

// Fetches, through the mail ingest service, the bodies the context shows by their preview
// only (reply::missing_bodies), one provider call per account; answers how many arrived, so
// the caller reloads the context when any did. A failing account is logged and skipped.
// The system fetches them within `scope`, the accounts of the caller the run is for.
asio::awaitable<std::size_t> fetch_missing_bodies(
    const kernel::Ctx& ctx, const store::Db& db, const reply::ReplyContext& reply_ctx,
    const std::optional<std::vector<std::int64_t>>& scope = std::nullopt);

// One write job each; every one changes nothing once the AI record's generation moved on.
struct Written {
  bool written = false;
  std::uint32_t rev = 0;
};
enum class WritePath : std::uint8_t { kCheckpoint, kReplace };
asio::awaitable<Result<Written>> write_text(const RunInputs& in, std::uint32_t expected_rev,
                                            contract::docv1::DocV1 body,
                                            std::vector<StoredCommitment> commitments, bool final,
                                            bool used_calendar, WritePath path);
asio::awaitable<void> mark_status(const RunInputs& in, std::string status);
asio::awaitable<void> withdraw(const RunInputs& in, std::string status);
// Records the job as the draft's active job, or clears it while it is still this job.
asio::awaitable<void> set_active_job(const RunInputs& in, const kernel::JobId& job, bool set);

// Registers the job with the kernel's stream jobs and the job table and starts its task; the
// token is cancelled once the job is recorded as the draft's active job.
[[nodiscard]] Result<std::pair<kernel::JobId, kernel::CancelToken>> spawn_job(
    const kernel::Ctx& ctx, const std::shared_ptr<Assist>& assist, const kernel::Caller& caller,
    std::int64_t account, const contract::ids::DraftId& draft, std::uint64_t generation,
    bool replace_text);

// "ai.draft.start": the checks, the draft with its AI record, and the job.
asio::awaitable<Result<AiJobStarted>> start(kernel::frame::Call<Assist> call,
                                            AiDraftStartInput input);

// "ai.job.cancel": cancels the caller's job; NOT_FOUND "stream job not found" otherwise.
[[nodiscard]] Result<void> cancel(const kernel::Ctx& ctx, const kernel::Caller& caller,
                                  const contract::ids::JobId& job);

// "ai.job.attach": replay or snapshot, then the job's live frames until it ends.
asio::awaitable<Result<AiJobResult>> attach(kernel::frame::Call<Assist> call,
                                            AiJobAttachInput input, kernel::FrameSender frames,
                                            kernel::CancelToken token);

}  // namespace ai_draft
}  // namespace orvel::assist
