// Keeping AI drafts in step with the facts they rest on. Inside synchronisation's write
// transaction, new mail and calendar changes mark the thread's open AI drafts stale: an
// untouched one is regenerated (a new generation and a queued "fact_refresh" job), one the
// owner edited, or one in a conversation that used up its automatic drafts today, only gets
// the "facts changed" mark. The owner's own sent reply withdraws untouched proposed drafts.
// The hooks only write rows and queue jobs; the model is called by the job's worker.
//
//   sync_hooks.add(std::make_shared<AssistIngest>(assist->ports()));
//   jobs->register_worker(kernel::JobKind::kFactRefresh, std::make_shared<FactRefreshWorker>());
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "orvel/assist/db.h"
#include "orvel/contract/ids.h"
#include "orvel/kernel/caller.h"
#include "orvel/kernel/ingest_hooks.h"
#include "orvel/kernel/jobs.h"
#include "orvel/kernel/op_frame.h"

namespace orvel::store {
class Connection;
class WriteTx;
}  // namespace orvel::store

namespace orvel::assist {

class Assist;
class AssistPorts;
struct AiDraftRefreshInput;
struct AiJobStarted;

namespace refresh {

// Calendar changes this far ahead of now touch drafts written from free/busy times.
inline constexpr std::int64_t kBusyWindowMs = 864'000'000;

struct OpenDraft {
  contract::ids::DraftId draft;
  bool untouched = false;
  std::int64_t updated_at = 0;  // of the AI record
};

[[nodiscard]] Result<std::optional<std::int64_t>> conversation_of(
    const store::Connection& conn, const contract::ids::DraftId& draft);
// The conversation's AI drafts still open for writing, with whether the owner left them as
// they were.
[[nodiscard]] Result<std::vector<OpenDraft>> conversation_ai_drafts(const store::Connection& conn,
                                                                    std::int64_t conversation);
// Regenerates each untouched draft (unless its conversation is capped) and marks the others.
[[nodiscard]] Result<void> refresh_or_flag(store::WriteTx& tx, AssistPorts& ports,
                                           const std::vector<OpenDraft>& drafts);
// For the owner's fresh outgoing message: how many untouched proposed drafts were withdrawn.
[[nodiscard]] Result<std::int64_t> withdraw_answered(store::WriteTx& tx, AssistPorts& ports,
                                                     const kernel::IngestedMessage& message);

// What "ai.draft.refresh" starts its job for.
struct Refreshed {
  std::int64_t account = 0;
  std::int64_t generation = 0;
  bool replace_text = false;  // the owner edited the draft
};
// The store step of "ai.draft.refresh": the checks, then a new generation.
[[nodiscard]] Result<Refreshed> refresh_step(store::WriteTx& tx, const kernel::Caller& caller,
                                             const contract::ids::DraftId& draft,
                                             std::uint32_t base_rev);

// "ai.draft.refresh": the store step, then the job for the new generation.
asio::awaitable<Result<AiJobStarted>> refresh_draft(kernel::frame::Call<Assist> call,
                                                    AiDraftRefreshInput input);

}  // namespace refresh

// The assist library's share of synchronisation's ingest hooks.
class AssistIngest final : public kernel::IngestHooks {
 public:
  explicit AssistIngest(std::shared_ptr<AssistPorts> ports) : ports_(std::move(ports)) {}

  std::expected<void, ApiError> on_message(store::WriteTx& tx,
                                           const kernel::IngestedMessage& message) override {
    return this->message(tx, message);
  }
  std::expected<void, ApiError> on_calendar_change(
      store::WriteTx& tx, std::span<const std::int64_t> event_ids) override {
    return calendar_from(tx, event_ids, {});
  }
  std::expected<void, ApiError> on_calendar_change_from(
      store::WriteTx& tx, std::span<const std::int64_t> event_ids,
      std::span<const kernel::PriorEvent> priors) override {
    return calendar_from(tx, event_ids, priors);
  }

  [[nodiscard]] Result<void> message(store::WriteTx& tx, const kernel::IngestedMessage& message);
  [[nodiscard]] Result<void> calendar_from(store::WriteTx& tx,
                                           std::span<const std::int64_t> event_ids,
                                           std::span<const kernel::PriorEvent> priors);

 private:
  std::shared_ptr<AssistPorts> ports_;
};

// The worker of "fact_refresh" jobs ("draft:" and a draft id): regenerates the draft while
// the job's generation is still the draft's and its conversation is below the daily cap.
class FactRefreshWorker final : public kernel::JobWorker {
 public:
  asio::awaitable<std::expected<void, ApiError>> run(kernel::Ctx ctx,
                                                     kernel::JobLease lease) override;
};

}  // namespace orvel::assist
