// The door through which new mail reaches triage: inside sync's own write transaction every
// incoming message with a body is searched for one-time codes, sign-in links and
// invitations (from the calendar parts sync read before its write, when it hands them
// over, and from the search of the body it made beside them, `prepare_content`), and every incoming
// inbox message inside the AI window gets one queued `classify` job (subject "msg:" + id), so a job
// exists exactly when the message row does. A newly sent message, or one that gets its sent label,
// gets one `auto_track` job when auto-track wants to decide it. Also the job subject key reader and
// the check whether a job should wait for a body sync is about to fetch.
//
//   auto hooks = std::make_shared<triage::TriageIngest>(kernel.jobs, kernel.clock);
//   engine_builder.hooks({hooks});
//   if (auto id = triage::hooks::parse_subject(lease.subject_key)) classify(*id);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/kernel/ingest_hooks.h"
#include "orvel/triage/db.h"

namespace orvel::kernel {
class Clock;
class JobsHost;
}  // namespace orvel::kernel

namespace orvel::triage {

class TriageIngest final : public kernel::IngestHooks {
 public:
  // Without a job queue nothing is queued and the hooks still succeed; without a clock the
  // owner's zone is UTC.
  explicit TriageIngest(std::shared_ptr<kernel::JobsHost> jobs,
                        std::shared_ptr<const kernel::Clock> clock = nullptr)
      : jobs_(std::move(jobs)), clock_(std::move(clock)) {}

  // The body's search for codes, links and invitations, ahead of the write.
  [[nodiscard]] std::shared_ptr<const kernel::PreparedContent> prepare_content(
      const kernel::MessageContent& content) const override;
  [[nodiscard]] std::expected<void, ApiError> on_message(
      store::WriteTx& tx, const kernel::IngestedMessage& message) override;
  [[nodiscard]] std::expected<void, ApiError> on_labels_observed(
      store::WriteTx& tx, const kernel::LabelsObserved& observed) override;

 private:
  // One auto_track job for a sent message that auto-track wants to decide.
  [[nodiscard]] std::expected<void, ApiError> queue_track(store::WriteTx& tx, std::int64_t account,
                                                          std::int64_t message,
                                                          std::int64_t message_time);

  std::shared_ptr<kernel::JobsHost> jobs_;
  std::shared_ptr<const kernel::Clock> clock_;
};

namespace hooks {

// "msg:" + the message id of the classify and auto_track jobs.
[[nodiscard]] std::string subject_key(std::int64_t message);
// The message id of a "msg:" subject key (optional sign, digits only, no overflow).
[[nodiscard]] std::optional<std::int64_t> parse_subject(std::string_view key);
// Whether the message still waits for a body sync will prefetch; false on any failure.
[[nodiscard]] bool body_expected(const store::Connection& conn, std::int64_t message,
                                 std::int64_t now);
// "ai.windowDays" in milliseconds: truncated, at least one day; 14 days when not a number.
[[nodiscard]] std::int64_t window_ms(const store::Connection& conn);

}  // namespace hooks

}  // namespace orvel::triage
