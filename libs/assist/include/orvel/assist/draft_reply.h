// Automatic reply drafts for received mail that seems to want an answer. One attempt row per
// message (assist_draft_attempt) is what stops a second model call: planning skips with a
// fixed reason, parks the message as deferred under the daily cap of automatic generations
// per conversation, or books a generation. The background job then drafts the reply without
// streaming, rechecks the message inside its final write and offers the stored draft as a
// "Reply drafted" suggestion. Also the one-time withdrawal of unusable AI drafts left by
// earlier versions.
//
//   ORVEL_TRY(auto plan, draft_reply::plan(tx, ports, message, account, conversation));
//   jobs->register_worker(kernel::JobKind::kDraftReply, std::make_shared<DraftReplyWorker>());
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "orvel/assist/db.h"
#include "orvel/assist/marker.h"
#include "orvel/contract/ids.h"
#include "orvel/kernel/jobs.h"

namespace orvel::store {
class Connection;
class Db;
class WriteTx;
}  // namespace orvel::store

namespace orvel::assist {

class Assist;
class AssistPorts;

namespace reply {
struct ReplyContext;
}

namespace ai_draft {
// The text of the message a reply answers: the asked one unless excluded, else the newest
// that is neither the owner's nor excluded.
[[nodiscard]] std::optional<std::string> check_target(const reply::ReplyContext& ctx);
// "no_reply:ack_only" for a prepared reply to a mere acknowledgement whose body is stored.
[[nodiscard]] std::optional<std::string> declined_before_model(const reply::ReplyContext& ctx);
// Why the (tidied) reply is not worth keeping: the model's no-reply reason, for a prepared
// reply "no_reply:not_addressed" when the owner was not in To and the model did not say the
// mail addresses them, else a verdict of draft_check::check; none when it is usable.
// `addressed_to_owner` is the model's answer; the interactive run passes none.
[[nodiscard]] std::optional<std::string> judge_reply(std::string_view text,
                                                     const std::optional<std::string>& no_reply,
                                                     std::optional<bool> addressed_to_owner,
                                                     const reply::ReplyContext& ctx);
// The reply without the signature block and the owner's name the model wrote at its end (the
// draft gets the real signature), compared with the context's known signatures; spans that
// end beyond the tidied text are dropped.
[[nodiscard]] std::pair<std::string, std::vector<MarkedSpan>> tidy_reply(
    std::string_view text, const std::vector<MarkedSpan>& spans, const reply::ReplyContext& ctx);
}  // namespace ai_draft

namespace draft_reply {

// Every attempt row carries this version of the reply prompt.
inline constexpr std::int64_t kPromptVersion = 5;
// The deferred sweep wakes at most this many messages per call.
inline constexpr std::int64_t kResumeBatch = 8;
// The mark of the one-time clean-up of unusable AI drafts.
inline constexpr std::string_view kCleanupMark = "assist.emptyAiDraftsCleanup.r4";

namespace plan_result {
struct Skip {
  std::string reason;
  friend bool operator==(const Skip&, const Skip&) = default;
};
struct Generate {
  friend bool operator==(const Generate&, const Generate&) = default;
};
struct ProposeExisting {
  contract::ids::DraftId draft;
  std::uint32_t rev = 0;
  friend bool operator==(const ProposeExisting&, const ProposeExisting&) = default;
};
}  // namespace plan_result
using ReplyPlan =
    std::variant<plan_result::Skip, plan_result::Generate, plan_result::ProposeExisting>;

// The newest open AI draft of a conversation.
struct OpenAiDraft {
  std::string draft_id;
  std::optional<std::int64_t> reply_to;
  std::string status;
  std::int64_t local_rev = 0;
};

// The decision for one received message; every write of it shares the caller's transaction.
[[nodiscard]] Result<ReplyPlan> plan(store::WriteTx& tx, std::int64_t message, std::int64_t account,
                                     std::int64_t conversation);
// The message checks in their fixed order; the first reason found, or none.
[[nodiscard]] Result<std::optional<std::string>> skip_reason(const store::Connection& conn,
                                                             std::int64_t message);
[[nodiscard]] Result<bool> answered_after(const store::Connection& conn, std::int64_t message);
[[nodiscard]] Result<bool> no_new_text(const store::Connection& conn, std::int64_t message);
[[nodiscard]] Result<std::optional<std::string>> not_for_a_reply(const store::Connection& conn,
                                                                 std::int64_t message);
[[nodiscard]] Result<bool> automatic_reply_declined(const store::Connection& conn,
                                                    std::int64_t conversation);
[[nodiscard]] Result<std::optional<OpenAiDraft>> open_ai_draft(const store::Connection& conn,
                                                               std::int64_t conversation);
// Whether a draft other than this message's own AI draft occupies the conversation.
[[nodiscard]] Result<bool> other_draft_exists(const store::Connection& conn,
                                              std::int64_t conversation, std::int64_t message);
// Upserts the message's attempt row (attempts and created_at of a row stay); writes nothing
// once the message row is gone, so an erase leaves no orphan row behind.
[[nodiscard]] Result<void> record_attempt(store::WriteTx& tx, std::int64_t message,
                                          std::int64_t account, std::int64_t conversation,
                                          std::string_view outcome,
                                          std::optional<std::string_view> reason);
// Wakes deferred messages whose conversation is below the cap again; how many were queued.
[[nodiscard]] Result<std::int64_t> resume_deferred(store::WriteTx& tx, AssistPorts& ports);
// Offers the finished AI draft as the pending "Reply drafted" suggestion of the thread.
[[nodiscard]] Result<void> propose(AssistPorts& ports, store::WriteTx& tx, std::int64_t account,
                                   std::int64_t conversation, const contract::ids::DraftId& draft,
                                   std::uint32_t rev);

// One automatic reply attempt for the message: the drafted (or proposed again) draft, or
// none. Only a retryable failure is an error, so that the job queue runs it again.
asio::awaitable<Result<std::optional<contract::ids::DraftId>>> run_for_message(
    std::int64_t message, kernel::Ctx ctx, std::shared_ptr<Assist> assist, const store::Db& db);

// The message id of a "msg:<id>" subject key; none for any other key.
[[nodiscard]] std::optional<std::int64_t> message_subject(std::string_view key);

// Withdraws, once, the untouched AI drafts whose text the draft checks find unusable; how
// many were withdrawn. Later calls find the mark and change nothing.
[[nodiscard]] Result<std::uint64_t> cleanup_empty_ai_drafts(store::WriteTx& tx, AssistPorts& ports);

}  // namespace draft_reply

// The worker of "draft_reply" jobs ("msg:" and a message id).
class DraftReplyWorker final : public kernel::JobWorker {
 public:
  asio::awaitable<std::expected<void, ApiError>> run(kernel::Ctx ctx,
                                                     kernel::JobLease lease) override;
};

}  // namespace orvel::assist
