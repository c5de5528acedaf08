#include "orvel/assist/ai_draft.h"

#include <algorithm>
#include <limits>
#include <tuple>

#include <asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "orvel/assist/assist.h"
#include "orvel/assist/doctext.h"
#include "orvel/assist/markdown.h"
#include "orvel/base/ascii.h"
#include "orvel/extract/commitments.h"
#include "orvel/kernel/race.h"
#include "orvel/kernel/stream_jobs.h"

namespace orvel::assist {

namespace docv1 = contract::docv1;

void DraftSink::text_delta(std::string_view piece) {
  std::lock_guard lock(state_->mutex);
  if (holding_) {
    held_.emplace_back(piece);
    return;
  }
  feed(piece);
}

void DraftSink::release() {
  std::lock_guard lock(state_->mutex);
  holding_ = false;
  for (const auto& piece : held_) feed(piece);
  held_.clear();
}

void DraftSink::feed(std::string_view piece) {
  const auto before = state_->marker.text().size();
  const auto released = state_->marker.push(piece);
  if (!frames_ || released.empty()) return;
  const auto& text = state_->marker.text();
  const auto lines =
      std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(before), '\n');
  std::uint32_t block = static_cast<std::uint32_t>(
      std::min<std::int64_t>(lines, std::numeric_limits<std::uint32_t>::max()));
  // One block per line: a line feed opens the next block with a frame of its own, so the
  // front end can keep block b as the text between the b-th and (b+1)-th line feed.
  std::string_view rest = released;
  bool first = true;
  for (;;) {
    const auto feed = rest.find('\n');
    const auto part = rest.substr(0, feed);
    if (!first && block < std::numeric_limits<std::uint32_t>::max()) ++block;
    if (!first || !part.empty()) {
      const auto seq = frames_->emit(DraftFrame(draft_frame::Delta{std::string(part), {block}}));
      if (seq != 0) state_->last_seq = seq;
    }
    if (feed == std::string_view::npos) break;
    rest.remove_prefix(feed + 1);
    first = false;
  }
}

namespace ai_draft {
namespace {

bool on_boundary(std::string_view text, std::size_t at) {
  return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0U) != 0x80U;
}

std::string_view detected_kind(extract::commitments::Kind kind) {
  switch (kind) {
    case extract::commitments::Kind::kDate:
      return "date";
    case extract::commitments::Kind::kMoney:
      return "money";
    case extract::commitments::Kind::kMeeting:
      return "meeting";
    case extract::commitments::Kind::kAgreement:
      return "agreement";
  }
  return "date";
}

docv1::DocNode text_paragraph(std::string_view line) {
  docv1::node::Paragraph paragraph;
  if (!line.empty()) paragraph.content.emplace_back(docv1::node::Text{std::string(line), {}});
  return paragraph;
}

ApiError job_not_found() { return error(ErrorCode::kNotFound, "stream job not found"); }

}  // namespace

Result<Commitments> commitment_spans(const contract::ids::DraftId& draft, std::uint64_t generation,
                                     std::string_view text, const std::vector<MarkedSpan>& marked) {
  std::vector<MarkedSpan> spans = marked;
  const auto overlaps = [&spans](std::size_t start, std::size_t end) {
    return std::any_of(spans.begin(), spans.end(),
                       [&](const MarkedSpan& s) { return start < s.end && s.start < end; });
  };
  for (const auto& found : extract::commitments::detect(text)) {
    if (!overlaps(found.start, found.end)) {
      spans.push_back({found.start, found.end, std::string(detected_kind(found.kind))});
    }
  }
  std::stable_sort(spans.begin(), spans.end(), [](const MarkedSpan& a, const MarkedSpan& b) {
    return std::tie(a.start, a.end) < std::tie(b.start, b.end);
  });
  Commitments out;
  const auto draft_text = base::ascii_lower(draft.to_string());
  const auto generation_text = std::to_string(generation);
  for (const auto& span : spans) {
    if (span.start > span.end || span.end > text.size()) continue;
    if (!on_boundary(text, span.start) || !on_boundary(text, span.end)) continue;
    const auto phrase = text.substr(span.start, span.end - span.start);
    const auto start_text = std::to_string(span.start);
    ORVEL_TRY(auto id, mint_id({"commitment", draft_text, generation_text, start_text, phrase}));
    out.records.push_back({id.to_string(), span.label, markdown::inline_text(phrase)});
    out.ranges.push_back({contract::ids::CommitmentId(id), span.start, span.end});
  }
  return out;
}

Result<std::pair<docv1::DocV1, Commitments>> partial_doc(const JobState& state,
                                                         std::uint64_t generation) {
  const auto& text = state.marker.text();
  auto spans = state.marker.spans();
  // An open commitment runs to the current end of the text.
  if (const auto& open = state.marker.open_commit(); open && open->start < text.size()) {
    spans.push_back({open->start, text.size(), open->label});
  }
  ORVEL_TRY(auto commitments, commitment_spans(state.draft_id, generation, text, spans));
  docv1::DocV1 doc;
  doc.content = markdown::markdown_with_decisions(text, commitments.ranges, state.sources);
  // The tail stays out: the checkpoint write keeps the draft's own tail below the text, so a
  // copy here would be stored twice.
  return std::pair{std::move(doc), std::move(commitments)};
}

void send_frame(JobState& state, FrameEmitter* frames, const DraftFrame& frame) {
  if (frames == nullptr) return;
  std::lock_guard lock(state.mutex);
  if (const auto seq = frames->emit(frame); seq != 0) state.last_seq = seq;
}

docv1::DocV1 snapshot_body(const JobState& state) {
  docv1::DocV1 doc;
  std::string_view rest = state.marker.text();
  while (!rest.empty()) {
    const auto feed = rest.find('\n');
    auto line = rest.substr(0, feed);
    if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    doc.content.push_back(text_paragraph(line));
    if (feed == std::string_view::npos) break;
    rest.remove_prefix(feed + 1);
  }
  doc.content = doctext::with_tail(std::move(doc.content), state.tail);
  return doc;
}

Result<void> cancel(const kernel::Ctx& ctx, const kernel::Caller& caller,
                    const contract::ids::JobId& job) {
  auto streams = ctx.get<kernel::StreamJobs>();
  if (!streams) return std::unexpected(kernel::Ctx::not_wired());
  ORVEL_TRY(auto found, streams->lookup(caller, job));
  // The token reaches the model call and the run, which end the job.
  found->token().cancel();
  return {};
}

asio::awaitable<Result<AiJobResult>> attach(kernel::frame::Call<Assist> call,
                                            AiJobAttachInput input, kernel::FrameSender frames,
                                            kernel::CancelToken token) {
  using namespace asio::experimental::awaitable_operators;
  auto streams = call.ctx.get<kernel::StreamJobs>();
  if (!streams || !call.service) co_return std::unexpected(kernel::Ctx::not_wired());
  const auto& id = input.job_id;
  if (auto status = streams->status(call.caller, id); !status) {
    co_return std::unexpected(status.error());
  }
  auto state = call.service->jobs().get(id);
  if (!state) co_return std::unexpected(job_not_found());
  auto [sink, receiver] = kernel::ChannelSink::make();
  FrameEmitter emitter(std::move(frames));

  bool replaying = false;
  if (!input.from_seq) {
    auto attached = streams->attach(call.caller, id, std::nullopt, sink);
    if (!attached) co_return std::unexpected(attached.error());
    replaying = attached->kind == kernel::Attach::Kind::kAttached;
  }
  // A position given, or frames already dropped: the draft as the job has it, then only
  // frames numbered after it. No frame of the job is numbered between the two steps, as
  // numbering takes the same lock.
  std::uint64_t snapshot_at = 0;
  if (!replaying) {
    std::lock_guard lock(state->mutex);
    emitter.emit(DraftFrame(
        draft_frame::Snapshot{state->draft_id, state->rev, snapshot_body(*state), state->status}));
    snapshot_at = state->last_seq;
    auto attached = streams->attach(call.caller, id, snapshot_at, sink);
    if (!attached) co_return std::unexpected(attached.error());
  }
  // Only the job holds the sink from here, so its channel closes when the job lets go.
  const std::weak_ptr<kernel::ChannelSink> mine = sink;
  sink.reset();

  for (;;) {
    auto next = co_await kernel::on_strand(receiver.recv() || token.wait());
    if (next.index() == 1) {
      // A later attach that took the job's sink keeps it: only our own sink is let go.
      if (!mine.expired()) (void)streams->detach(call.caller, id);
      co_return std::unexpected(error(ErrorCode::kCancelled, "cancelled"));
    }
    if (!std::get<0>(next)) {
      // Closed without a final item (another caller attached, or the job was forgotten):
      // the job as it stands.
      std::lock_guard lock(state->mutex);
      co_return AiJobResult{id, state->draft_id, state->status, state->rev};
    }
    auto& item = std::get<0>(next)->second;
    if (const auto* frame = std::get_if<kernel::StreamFrame>(&item)) {
      if (frame->seq <= snapshot_at || !frame->value) continue;
      auto decoded = contract::from_value<DraftFrame>(*frame->value);
      if (decoded) emitter.emit(*decoded);
    } else if (const auto* done = std::get_if<kernel::StreamDone>(&item)) {
      std::optional<AiJobResult> result;
      if (done->value) {
        if (auto decoded = contract::from_value<AiJobResult>(*done->value)) result = *decoded;
      }
      if (!result) {
        co_return std::unexpected(error(ErrorCode::kInternal, "job result decoding failed"));
      }
      co_return *result;
    } else {
      co_return std::unexpected(std::get<kernel::StreamError>(item).error);
    }
  }
}

}  // namespace ai_draft
}  // namespace orvel::assist
